// Closing the real window ends the agent at once, whatever it still runs: a signing server that took
// the page's request and never answers it, or a token driver whose call never returns. Each agent is
// started with a launch link to a loopback server; the page opens the operation and loads it. The
// window is closed as a person closes it (WM_DELETE_WINDOW); the agent must be gone well before this
// test's own time-out (the transfer's own time-out is 120 s, a stuck driver's none), and the server
// must have received nothing after the close.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const h = require('./harness');

const AGENT = process.env.ONDREL_AGENT_PROGRAM;
const CLOSE_WINDOW = process.env.ONDREL_CLOSE_WINDOW;
const FAULT_MODULE = process.env.ONDREL_FAULT_MODULE;
const REQUEST_INFO = JSON.stringify({
  request_id: 'r-42', status: 'pending', expires_at: '2026-12-31T00:00:00Z',
  document: { name: 'Contrato.pdf', version_number: 3 }, project: { name: 'Obra' }, user: { name: 'Ana' },
  meaning: 'aprovação', agent: null,
});
// Far below the 120 s after which a hung transfer would end by itself, and below the test's limit.
const GONE_MS = 20000;

let server;
let home;
let hang = false;  // the server takes requests and never answers them
const hits = [];
const held = [];

before(async () => {
  assert.ok(AGENT && CLOSE_WINDOW && FAULT_MODULE, 'ONDREL_AGENT_PROGRAM, ONDREL_CLOSE_WINDOW and ONDREL_FAULT_MODULE name the programs');
  server = http.createServer((req, res) => {
    hits.push(`${req.method} ${req.url}`);
    if (hang) {
      held.push(res);
      return;
    }
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(req.method === 'GET' ? REQUEST_INFO : '{"ok":true}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-stop-'));
  fs.writeFileSync(path.join(home, 'agent.toml'), `allowed_origins = ["${origin()}"]\nallow_insecure_localhost = true\n`);
});

after(() => {
  for (const res of held) res.destroy();
  if (server) server.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const origin = () => `http://127.0.0.1:${server.address().port}`;
const link = (token) => `ondrel-sign://sign?origin=${encodeURIComponent(origin())}&request=${token}`;

// The agent's files in the test's home, its log in `logs`.
const agentEnv = (logs) => ({
  XDG_CONFIG_HOME: path.join(home, 'config'),
  ONDREL_AGENT_CONFIG: path.join(home, 'agent.toml'),
  ONDREL_AGENT_TRUSTED: path.join(home, 'trusted_origins.toml'),
  ONDREL_AGENT_LOG_DIR: logs,
});

// Starts the agent on `token`'s link, waits for `ready`, closes the window and checks how it ended.
async function closeWhile(name, token, extraEnv, ready) {
  const logs = path.join(home, `${name}-logs`);
  const agent = h.spawnProgram(AGENT, [link(token)], { cwd: home, env: { ...agentEnv(logs), ...extraEnv } });
  try {
    await ready(agent);
    const id = await h.windowId('^Ondrel');
    const before = hits.length;
    await h.run(CLOSE_WINDOW, [id], 5000);
    // Resolves with the exit status; a time-out error here is the failure this test is about.
    assert.equal(await agent.waitExit(GONE_MS), 0);
    await h.sleep(500);
    assert.deepEqual(hits.slice(before), [], 'requests after the close');
    const log = fs.readFileSync(path.join(logs, 'agent.log'), 'utf8');
    assert.match(log, / INFO janela fechada; encerrando o Ondrel Signing Agent\n/);
  } finally {
    agent.kill('SIGKILL');
  }
}

test('a request the server never answers does not keep the closed agent alive', { timeout: 90000 }, async () => {
  hang = true;
  try {
    await closeWhile('http', 'parado', {}, async () => {
      await h.waitFor(() => hits.includes('GET /api/signing-agent/requests/parado'), 30000, "the page's fetch_request");
    });
  } finally {
    hang = false;
  }
});

test('a driver call that never returns does not keep the closed agent alive', { timeout: 90000 }, async () => {
  // The page lists the certificates once the operation is loaded; the driver holds that listing.
  await closeWhile('driver', 'driver', { ONDREL_PKCS11_MODULE: FAULT_MODULE, ONDREL_FAULT: 'hang=GetSlotList' }, async (agent) => {
    await h.waitFor(() => agent.stderr.includes('ondrel_fault: C_GetSlotList hangs'), 30000, 'the listing stuck in the driver');
  });
});

test('a second start that hands its link over ends nothing and logs no stop', { timeout: 90000 }, async () => {
  const logs = path.join(home, 'second-logs');
  const env = agentEnv(logs);
  const stops = () => fs.readFileSync(path.join(logs, 'agent.log'), 'utf8').split('\n')
    .filter((l) => l.includes('janela fechada; encerrando o Ondrel Signing Agent')).length;
  const first = h.spawnProgram(AGENT, [link('primeira')], { cwd: home, env });
  try {
    await h.waitFor(() => hits.includes('GET /api/signing-agent/requests/primeira'), 30000, 'the first link loaded');
    const second = h.spawnProgram(AGENT, [link('segunda')], { cwd: home, env });
    assert.equal(await second.waitExit(30000), 0, 'the second start hands over and exits');
    // The running agent took the link over and is still there.
    await h.waitFor(() => hits.includes('GET /api/signing-agent/requests/segunda'), 30000, 'the handed-over link loaded');
    assert.ok(h.alive(first.pid), 'the first agent runs on');
    assert.equal(stops(), 0, 'no stop logged by the second start');

    await h.run(CLOSE_WINDOW, [await h.windowId('^Ondrel')], 5000);
    assert.equal(await first.waitExit(GONE_MS), 0);
    assert.equal(stops(), 1);
  } finally {
    first.kill('SIGKILL');
  }
});
