// The release agent, what users run, in its real window: the demo road from the launch link to a
// signature the demo server verified, driven with the X keyboard and watched through the window's
// pixels alone, since a release build has no automation.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { before, test } = require('node:test');
const h = require('../harness');
const road = require('../demo_road');

before(() => {
  assert.ok(process.env.ONDREL_AGENT_PROGRAM && process.env.DEMO_SERVER, 'ONDREL_AGENT_PROGRAM and DEMO_SERVER name the programs');
});
const demo = road.useDemoServer(path.join(h.OUTPUT_DIR, 'demo-token'));

test('the release window signs through the server confirmation, the certificate and the PIN', async () => {
  const { view, shots } = await road.pixelRoad({ agent: process.env.ONDREL_AGENT_PROGRAM, origin: demo.server.origin, conf: demo.conf, out: h.OUTPUT_DIR });
  assert.equal(view.stage, 'valid');
  assert.match(view.text, /^assinatura válida nº \d+: MARIA DEMONSTRAÇÃO DA SILVA/);
  assert.equal(shots.length, 4);
});
