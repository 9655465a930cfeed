// The release agent, what users run, in its real window: the demo road from the launch link to a
// signature the demo server verified, driven with the X keyboard and watched through the window's
// pixels alone, since a release build has no automation.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { after, before, test } = require('node:test');
const h = require('../harness');
const road = require('../demo_road');

let server;
let conf;

before(async () => {
  assert.ok(process.env.ONDREL_AGENT_PROGRAM && process.env.DEMO_SERVER, 'ONDREL_AGENT_PROGRAM and DEMO_SERVER name the programs');
  conf = await road.demoToken(path.join(h.OUTPUT_DIR, 'demo-token'));
  server = await road.startServer(process.env.DEMO_SERVER);
});

after(async () => {
  if (server) {
    server.proc.kill();
    await server.proc.waitExit(5000).catch(() => server.proc.kill('SIGKILL'));
  }
});

test('the release window signs through the server confirmation, the certificate and the PIN', async () => {
  const { view, shots } = await road.pixelRoad({ agent: process.env.ONDREL_AGENT_PROGRAM, origin: server.origin, conf, out: h.OUTPUT_DIR });
  assert.equal(view.stage, 'valid');
  assert.match(view.text, /^assinatura válida nº \d+: MARIA DEMONSTRAÇÃO DA SILVA/);
  assert.equal(shots.length, 4);
});
