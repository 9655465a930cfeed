// A real update end to end: the agent installed into a temporary prefix (its name holds a space, and
// other programs' files lie in it) and started from it finds a newer version on a loopback HTTPS server
// (test CA, package signed at test time by minisign with a key made for the test), installs it through
// the page's commands and starts again from the new version; every other program's file is still
// there byte for byte, and the previous version goes once the new program has started. GIO loads the
// installed .desktop file and gives the program's path as one argument. A second installation whose
// download stalls half-way is closed by its user: nothing is installed and nothing is started. The
// agent's log stays in the build folder when the test fails.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const h = require('./harness');

const BUILD_DIR = process.env.ONDREL_BUILD_DIR;
const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const LOG_DIR = path.join(h.OUTPUT_DIR, 'update-end-to-end-logs');
const STALL_LOG_DIR = path.join(h.OUTPUT_DIR, 'update-stalled-logs');
// A file only the new version holds, relative to a version's folder.
const MARKER = path.join('share', 'ondrel-update-test', 'tree.txt');
const OWNED = path.join('lib', 'ondrel-signing-agent');
// Other programs' files under the same prefix, with their modes.
const FOREIGN = [
  [path.join('bin', 'other-tool'), '#!/bin/sh\necho other\n', 0o755],
  [path.join('share', 'keyrings', 'login.keyring'), 'segredo do usuário\n', 0o600],
  [path.join('share', 'other-app', 'data.txt'), 'dados de outro programa\n', 0o644],
];

let work;
let prefix;
let stalledPrefix;  // a second installation, whose download never ends
let server;
let driver;
let driverEnv;
let stall = false;  // the server sends half of each package and holds the rest
const held = [];
let passed = 0;

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });

// A CA and a server certificate for 127.0.0.1 signed by it.
function makeCertificates(dir) {
  const p = (name) => path.join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2',
    '-subj', '/CN=Ondrel update test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign']);
  run('openssl', ['req', ...ec, '-keyout', p('server.key'), '-out', p('server.csr'), '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(p('server.ext'),
    'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run('openssl', ['x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-out', p('server.pem'), '-days', '2', '-extfile', p('server.ext')]);
}

// Every line of the agent's log, or none before it exists.
function logLines(dir = LOG_DIR) {
  const file = path.join(dir, 'agent.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n') : [];
}

// The processes started by `pid` (the driver starts the agent).
function children(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).flatMap((t) =>
      fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
  } catch {
    return [];
  }
}

before(async () => {
  assert.ok(BUILD_DIR, 'ONDREL_BUILD_DIR names the build folder');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-update-'));
  for (const dir of [LOG_DIR, STALL_LOG_DIR]) fs.rmSync(dir, { recursive: true, force: true });
  prefix = path.join(work, 'prefixo do usuário');
  stalledPrefix = path.join(work, 'parado');
  for (const [file, text, mode] of FOREIGN) {
    fs.mkdirSync(path.dirname(path.join(prefix, file)), { recursive: true });
    fs.writeFileSync(path.join(prefix, file), text, { mode });
  }
  const next = path.join(work, 'next');
  for (const dir of [prefix, next, stalledPrefix]) run('cmake', ['--install', BUILD_DIR, '--prefix', dir]);
  const nextVersion = path.join(next, OWNED, 'current');
  fs.mkdirSync(path.dirname(path.join(nextVersion, MARKER)), { recursive: true });
  fs.writeFileSync(path.join(nextVersion, MARKER), 'new tree 0.2.0\n');

  makeCertificates(work);
  run('minisign', ['-G', '-W', '-p', path.join(work, 'test.pub'), '-s', path.join(work, 'test.key')]);

  server = https.createServer({
    key: fs.readFileSync(path.join(work, 'server.key')),
    cert: fs.readFileSync(path.join(work, 'server.pem')),
  }, (req, res) => {
    const name = req.url === '/agent/latest.json' ? 'latest.json' : path.basename(req.url);
    const file = path.join(work, 'out', name);
    if (!req.url.startsWith('/agent/') || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const bytes = fs.readFileSync(file);
    if (stall && name !== 'latest.json') {
      res.writeHead(200, { 'Content-Length': bytes.length });
      res.write(bytes.subarray(0, bytes.length >> 1));
      held.push(res);
      return;
    }
    res.writeHead(200);
    res.end(bytes);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `https://127.0.0.1:${server.address().port}/agent`;
  run(path.join(SOURCE_DIR, 'scripts', 'publish-update'), ['--tree', next, '--version', '0.2.0', '--base-url', base,
    '--secret-key', path.join(work, 'test.key'), '--out', path.join(work, 'out'), '--notes', 'Teste']);

  const home = path.join(work, 'home');
  fs.mkdirSync(home);
  fs.writeFileSync(path.join(home, 'agent.toml'), '');
  driverEnv = {
    XDG_CONFIG_HOME: path.join(home, 'config'),
    ONDREL_AGENT_CONFIG: path.join(home, 'agent.toml'),
    ONDREL_AGENT_TRUSTED: path.join(home, 'trusted_origins.toml'),
    ONDREL_AGENT_LOG_DIR: LOG_DIR,
    ONDREL_UPDATE_TEST_ENDPOINT: `${base}/latest.json`,
    ONDREL_UPDATE_TEST_PUBKEY: fs.readFileSync(path.join(work, 'test.pub')).toString('base64'),
    ONDREL_UPDATE_TEST_CA_FILE: path.join(work, 'ca.pem'),
  };
  driver = await h.WebDriver.start({ env: driverEnv });
});

after(async () => {
  if (driver) {
    const agents = children(driver.proc.pid);
    await driver.stop();
    for (const pid of agents) if (h.alive(pid)) process.kill(pid, 'SIGKILL');
  }
  for (const res of held) res.destroy();
  if (server) server.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
  if (passed === 2) for (const dir of [LOG_DIR, STALL_LOG_DIR]) fs.rmSync(dir, { recursive: true, force: true });
  else console.error(`the agents' logs stay in ${LOG_DIR} and ${STALL_LOG_DIR}`);
});

test('closing the window while the package downloads installs nothing and starts nothing', async () => {
  const owned = path.join(stalledPrefix, OWNED);
  const own = await h.WebDriver.start({ env: { ...driverEnv, ONDREL_AGENT_LOG_DIR: STALL_LOG_DIR } });
  let agent;
  try {
    const session = await own.newSession(path.join(stalledPrefix, 'bin', 'ondrel_signing_agent'), ['--shell-automation']);
    await h.waitFor(() => session.execute('return !!window.__SHELL__'), 15000, 'the page');
    [agent] = children(own.proc.pid);
    assert.ok(agent, 'the driver started the agent');
    const info = await session.executeAsync(
      "window.__SHELL__.invoke('check_update').then(arguments[0], (e) => arguments[0]({ error: e }))", [], 30000);
    assert.equal(info.version, '0.2.0', JSON.stringify(info));

    stall = true;
    await session.execute("window.__SHELL__.invoke('install_update'); return true");
    await h.waitFor(() => held.length > 0, 30000, 'the package download under way');
    await h.run(process.env.ONDREL_CLOSE_WINDOW, [await h.windowId('^Ondrel')], 5000);
    // Well before the transfer's own time-out, which is far longer than this test's.
    await h.waitFor(() => !h.alive(agent), 20000, 'the closed agent gone');

    assert.equal(fs.readlinkSync(path.join(owned, 'current')), '0.1.3');
    assert.ok(!fs.existsSync(path.join(owned, '0.2.0')), 'no new version in place');
    const lines = logLines(STALL_LOG_DIR);
    assert.ok(lines.some((l) => l.includes('janela fechada; encerrando o Ondrel Signing Agent')), lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('atualização instalada')), lines.join('\n'));
    assert.equal(lines.filter((l) => l.includes('Ondrel Signing Agent iniciado')).length, 1, 'started once, never again');
    passed += 1;
  } finally {
    stall = false;
    const agents = children(own.proc.pid);
    await own.stop();
    for (const pid of [agent, ...agents]) if (pid && h.alive(pid)) process.kill(pid, 'SIGKILL');
  }
});

test('GIO loads the installed .desktop file and runs the program under a prefix with a space', () => {
  const desktop = path.join(prefix, 'share', 'applications', 'br.com.ondrel.SigningAgent.desktop');
  const args = run(process.env.ONDREL_DESKTOP_ENTRY_PROBE, [desktop]).toString().split('\n');
  assert.deepEqual(args.slice(0, 2), [path.join(prefix, 'bin', 'ondrel_signing_agent'), '%u']);
  // The icon it names is one the installation put where the desktop looks.
  assert.equal(args[2], 'Icon=br.com.ondrel.SigningAgent');
  for (const size of ['32x32', '128x128', '256x256'])
    assert.ok(fs.existsSync(path.join(prefix, 'share', 'icons', 'hicolor', size, 'apps', 'br.com.ondrel.SigningAgent.png')), size);
  assert.equal(fs.readlinkSync(path.join(prefix, 'bin', 'ondrel_signing_agent')),
    path.join('..', OWNED, 'current', 'bin', 'ondrel_signing_agent'));
});

test('check_update then install_update make the new version current, touch nothing else, and start it', async () => {
  const program = path.join(prefix, 'bin', 'ondrel_signing_agent');
  const owned = path.join(prefix, OWNED);
  const session = await driver.newSession(program, ['--shell-automation']);
  await h.waitFor(() => session.execute('return !!window.__SHELL__'), 15000, 'the page');
  const [agent] = children(driver.proc.pid);
  assert.ok(agent, 'the driver started the agent');

  const info = await session.executeAsync(
    "window.__SHELL__.invoke('check_update').then(arguments[0], (e) => arguments[0]({ error: e }))", [], 30000);
  assert.equal(info.version, '0.2.0', JSON.stringify(info));
  assert.equal(info.current_version, '0.1.3');
  assert.equal(fs.readlinkSync(path.join(owned, 'current')), '0.1.3');
  assert.equal(fs.existsSync(path.join(owned, 'current', MARKER)), false, 'nothing installed by the check');

  // The call never answers: the agent replaces itself once the new tree is in place.
  await session.execute("window.__SHELL__.invoke('install_update'); return true");
  await h.waitFor(() => {
    const lines = logLines();
    const installed = lines.findIndex((l) => l.includes('atualização instalada; reiniciando'));
    return installed >= 0 && lines.slice(installed + 1).some((l) => l.includes('Ondrel Signing Agent iniciado'));
  }, 60000, 'the start after "atualização instalada; reiniciando" in the log');

  assert.equal(fs.readlinkSync(path.join(owned, 'current')), '0.2.0');
  assert.equal(fs.readFileSync(path.join(owned, 'current', MARKER), 'utf8'), 'new tree 0.2.0\n');
  // The same process, now running the new version's program (exec keeps the id).
  assert.ok(h.alive(agent), 'the restarted agent runs');
  assert.equal(fs.readlinkSync(`/proc/${agent}/exe`), path.join(owned, '0.2.0', 'bin', 'ondrel_signing_agent'));
  // Every other program's file as it was.
  for (const [file, text, mode] of FOREIGN) {
    assert.equal(fs.readFileSync(path.join(prefix, file), 'utf8'), text, file);
    assert.equal(fs.statSync(path.join(prefix, file)).mode & 0o7777, mode, file);
  }
  // The new program has started, so the previous version goes; nothing of the updater's is left. The
  // start-up tidy removes the version first and then writes the mark through a work file of its own:
  // its end is when both are done.
  const tidied = () => !fs.existsSync(path.join(owned, '0.1.3')) && !fs.readdirSync(owned).some((n) => n.startsWith('.update-'));
  await h.waitFor(tidied, 15000, 'the previous version removed and the mark rewritten');
  assert.deepEqual(fs.readdirSync(owned).sort(), ['.ondrel-installation', '0.2.0', 'current']);
  assert.deepEqual(fs.readdirSync(work).filter((n) => n.startsWith('prefixo')), ['prefixo do usuário']);
  const mark = fs.readFileSync(path.join(owned, '.ondrel-installation'), 'utf8').split('\n');
  assert.equal(mark[0], 'ondrel-signing-agent installation');
  assert.ok(mark.includes('0.2.0/bin/ondrel_signing_agent') && mark.includes(`0.2.0/${MARKER}`), mark.join('\n'));
  assert.ok(!mark.some((l) => l.startsWith('0.1.3')), mark.join('\n'));
  passed += 1;
});
