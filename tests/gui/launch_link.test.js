// The real agent in a real window: a launch link on the command line of the first start, and on the
// command line of a second start, reaches the page, which opens the operation and loads it from a
// loopback signing server; the second link replaces the first operation, which is cancelled there.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const h = require('./harness');

const AGENT = process.env.ONDREL_AGENT_PROGRAM;
const REQUEST_INFO = JSON.stringify({
  request_id: 'r-42', status: 'pending', expires_at: '2026-12-31T00:00:00Z',
  document: { name: 'Contrato.pdf', version_number: 3 }, project: { name: 'Obra' }, user: { name: 'Ana' },
  meaning: 'aprovação', agent: null,
});

let server;
let home;
let first;
const hits = [];

before(async () => {
  assert.ok(AGENT, 'ONDREL_AGENT_PROGRAM names the agent program');
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      hits.push(`${req.method} ${req.url} ${body}`.trim());
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(req.method === 'GET' ? REQUEST_INFO : '{"ok":true}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-launch-'));
  fs.writeFileSync(path.join(home, 'agent.toml'),
    `allowed_origins = ["${origin()}"]\nallow_insecure_localhost = true\n`);
});

after(() => {
  if (first) first.kill();
  if (server) server.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const origin = () => `http://127.0.0.1:${server.address().port}`;
const link = (token) => `ondrel-sign://sign?origin=${encodeURIComponent(origin())}&request=${token}`;
// Added to the test's own environment, in which no pending link or extra module is set.
const env = () => ({
  XDG_CONFIG_HOME: path.join(home, 'config'),
  ONDREL_AGENT_CONFIG: path.join(home, 'agent.toml'),
  ONDREL_AGENT_TRUSTED: path.join(home, 'trusted_origins.toml'),
  ONDREL_AGENT_LOG_DIR: path.join(home, 'logs'),
});
const loaded = (token) => hits.includes(`GET /api/signing-agent/requests/${token}`);

test('a launch link of the first start reaches the page, which opens and loads the operation', async () => {
  first = h.spawnProgram(AGENT, [link('primeiro')], { env: env(), cwd: home });
  await h.waitFor(() => loaded('primeiro'), 30000, 'the page loading the first operation');
  // The page shows what the server described.
  await h.sleep(500);
  const shot = await h.windowScreenshot('^Ondrel', 'launch_link_first_start.png');
  assert.ok(fs.statSync(shot).size > 0);
  assert.equal(first.exitCode, undefined, 'the first instance keeps running');
});

test('a launch link of a second start reaches the running page and replaces the operation', async () => {
  const second = h.spawnProgram(AGENT, [link('segundo')], { env: env(), cwd: '/' });
  assert.equal(await second.waitExit(20000), 0);
  await h.waitFor(() => loaded('segundo'), 30000, 'the page loading the second operation');
  // The first operation was loaded, so its replacement cancels it on its server first.
  const cancel = hits.findIndex((x) => x.startsWith('POST /api/signing-agent/requests/primeiro/cancel'));
  assert.ok(cancel >= 0, hits.join('\n'));
  assert.match(hits[cancel], /"reason":"user_cancelled"/);
  assert.ok(cancel < hits.indexOf('GET /api/signing-agent/requests/segundo'));
  await h.sleep(500);
  await h.windowScreenshot('^Ondrel', 'launch_link_second_start.png');

  const log = fs.readFileSync(path.join(home, 'logs', 'agent.log'), 'utf8');
  assert.equal(log.split('\n').filter((l) => l.endsWith(' INFO URL de lançamento recebido')).length, 2, log);
  assert.ok(!log.includes('primeiro') && !log.includes('segundo'), 'no link in the log');
  assert.equal(first.exitCode, undefined);
});
