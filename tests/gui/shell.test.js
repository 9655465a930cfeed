// The shell in a real window: the embedded page under its security policy, the script bridge, the
// permission check, events, a second start handing over a launch link, and the window's close
// ending the process. The probe program (shell_probe.cpp) plays the agent.
'use strict';

const assert = require('node:assert/strict');
const http = require('node:http');
const { after, before, test } = require('node:test');
const h = require('./harness');

const PROBE = process.env.ONDREL_SHELL_PROBE;
let driver;
let session;
let server;
const serverHits = [];

before(async () => {
  assert.ok(PROBE, 'ONDREL_SHELL_PROBE names the probe program');
  server = http.createServer((req, res) => {
    serverHits.push(req.url);
    res.writeHead(200, { 'Content-Type': req.url.endsWith('.css') ? 'text/css' : 'text/javascript', 'Access-Control-Allow-Origin': '*' });
    res.end(req.url.endsWith('.css') ? 'body { outline: 7px solid red; }' : 'window.__foreign = true;');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  driver = await h.WebDriver.start();
  session = await session_start();
});

async function session_start() {
  const s = await h.WebDriver.prototype.newSession.call(driver, PROBE, ['--shell-automation']);
  await h.waitFor(() => s.execute("return document.readyState === 'complete' && !document.getElementById('screen-idle').hidden"), 15000, 'the idle screen');
  return s;
}

after(async () => {
  if (driver) await driver.stop();
  if (server) server.close();
});

const base = () => `http://127.0.0.1:${server.address().port}`;

test('the page is served from the embedded table as a secure context with the bridge in place', async () => {
  assert.equal(await session.url(), 'ondrel-app://localhost/index.html');
  const page = await session.execute(`return {
    secure: window.isSecureContext,
    shell: typeof window.__SHELL__.invoke === 'function' && typeof window.__SHELL__.event.listen === 'function' && typeof window.__SHELL__.window.close === 'function',
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    styled: getComputedStyle(document.body).fontFamily !== '',
  }`);
  assert.deepEqual(page, { secure: true, shell: true, dark: false, styled: true });
  // The page's start-up went through the bridge: the probe saw its calls.
  for (const name of ['agent_info', 'check_update', 'take_pending_url', 'diagnostics'])
    await driver.proc.waitLine(new RegExp(`^command ${name} `), 5000);
  await h.windowScreenshot('^Ondrel', 'shell-idle-window.png');
  // The window of the configuration: its title, 520 by 640, centred on the 1280x1024 screen.
  const id = await h.windowId('^Ondrel');
  assert.equal((await h.run('xdotool', ['getwindowname', id], 5000)).toString(), 'Ondrel — Assinatura digital\n');
  const geometry = (await h.run('xdotool', ['getwindowgeometry', id], 5000)).toString();
  assert.match(geometry, /Position: 380,192 .*\n.*Geometry: 520x640/);
});

test('commands answer once through the bridge; the shell refuses what it must', async () => {
  const cases = [
    ['echo', { text: 'olá "mundo" </script>' }, { ok: { text: 'olá "mundo" </script>', from: 'worker' } }],
    ['echo', {}, { err: 'comando echo: falta o argumento obrigatório text' }],
    ['echo', { text: 3 }, { err: 'comando echo: o argumento text deve ser um texto' }],
    ['nope', {}, { err: 'comando nope desconhecido' }],
    ['drop', {}, { err: 'comando drop: ficou sem resposta' }],
    ['open_request', { url: 'x' }, { err: { code: 'invalid_launch_url', message: 'link de teste', reason: null } }],
    ['plugin:window|hide', {}, { err: 'comando plugin:window|hide: não permitido nesta janela' }],
    ['plugin:opener|open_path', { path: '/' }, { err: 'comando plugin:opener|open_path: não permitido nesta janela' }],
    ['plugin:deep-link|register', {}, { err: 'comando plugin:deep-link|register: não permitido nesta janela' }],
    ['plugin:tray|new', {}, { err: 'comando plugin:tray|new: não disponível nesta versão' }],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }, { err: 'comando plugin:opener|open_url: endereço fora do escopo permitido' }],
    ['plugin:app|version', {}, { ok: '0.1.3' }],
  ];
  for (const [name, args, expected] of cases) {
    const got = await session.executeAsync(
      'const done = arguments[2]; window.__SHELL__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err }));',
      [name, args]);
    assert.deepEqual(got, expected, name);
  }
});

test('an event reaches the listener as a JSON value', async () => {
  const got = await session.executeAsync(`const done = arguments[0];
    window.__SHELL__.event.listen('probe://event', (e) => done(e)).then(() =>
      window.__SHELL__.invoke('emit_test', { event: 'probe://event', payload: JSON.stringify({ a: [1, "');</script>\\u2028"], b: null }) }));`);
  assert.equal(got.event, 'probe://event');
  assert.equal(typeof got.id, 'number');
  assert.deepEqual(got.payload, { a: [1, "');</script>\u2028"], b: null });
});

test('an event the page fails to take is logged, not counted as delivered', async () => {
  // A page whose Map no longer works makes the shell's dispatcher throw: the script call fails.
  await session.executeAsync(`const done = arguments[0];
    window.__mapGet = Map.prototype.get;
    Map.prototype.get = function () { throw new Error('página sem Map'); };
    window.__SHELL__.invoke('emit_test', { event: 'probe://broken', payload: '1' }).finally(() => done());`);
  const said = () => [...driver.proc.lines, ...driver.proc.stderr.split('\n')];
  try {
    await h.waitFor(() => said().some((l) => /emit: .*página sem Map/.test(l)), 10000, 'the warning of the failed event');
  } finally {
    // Only once the event has failed: the page works again for the tests after this one.
    await session.execute('Map.prototype.get = window.__mapGet; return true');
  }
});

test('the security policy refuses foreign scripts, styles and connections but admits data: images', async () => {
  const got = await session.executeAsync(`const done = arguments[1]; const base = arguments[0];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const loaded = (el) => new Promise((resolve) => { el.onload = () => resolve('loaded'); el.onerror = () => resolve('refused'); });
    const script = document.createElement('script'); script.src = base + '/x.js';
    const style = document.createElement('link'); style.rel = 'stylesheet'; style.href = base + '/x.css';
    const img = document.createElement('img');
    img.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=';
    const foreignImg = document.createElement('img'); foreignImg.src = base + '/x.png';
    const waits = [loaded(script), loaded(style), loaded(img), loaded(foreignImg)];
    document.head.append(script, style); document.body.append(img, foreignImg);
    const fetched = fetch(base + '/f').then(() => 'loaded', () => 'refused');
    const own = fetch('/app.js').then(() => 'loaded', () => 'refused');
    Promise.all([...waits, fetched, own]).then((r) => setTimeout(() => done({ r, foreign: window.__foreign === true, violations }), 200));`, [base()]);
  assert.deepEqual(got.r, ['refused', 'refused', 'loaded', 'refused', 'refused', 'refused']);
  assert.equal(got.foreign, false);
  assert.deepEqual([...new Set(got.violations)].sort(), ['connect-src', 'img-src', 'script-src-elem', 'style-src-elem']);
  assert.deepEqual(serverHits, []);
});

test('navigation away from the page is refused', async () => {
  await session.execute('location.href = arguments[0] + "/away"', [base()]);
  await h.sleep(500);
  assert.equal(await session.url(), 'ondrel-app://localhost/index.html');
  assert.deepEqual(serverHits, []);
});

test('a second start hands its launch link to the running instance and exits 0', async () => {
  await session.execute(`window.__links = []; window.__SHELL__.event.listen('ondrel://open-url', (e) => window.__links.push(e.payload));`);
  await h.sleep(200);
  const link = 'ondrel-sign://sign?origin=https%3A%2F%2Fapp.ondrel.com.br&request=abc';
  const second = h.spawnProgram(PROBE, [link], { cwd: '/' });
  assert.equal(await second.waitExit(15000), 0);
  assert.ok(!second.lines.includes('setup'), 'the second start never runs the set-up hook');
  const line = await driver.proc.waitLine(/^second-instance /, 5000);
  assert.equal(line, `second-instance ${JSON.stringify([PROBE, link])} /`);
  const links = await h.waitFor(() => session.execute('return window.__links.length ? window.__links : null'), 5000, 'the link event');
  assert.deepEqual(links, [link]);

  // A second start without a link, or with another scheme, only reaches the callback.
  const plain = h.spawnProgram(PROBE, ['https://example.com/'], { cwd: '/' });
  assert.equal(await plain.waitExit(15000), 0);
  await h.waitFor(() => driver.proc.lines.filter((l) => l.startsWith('second-instance ')).length === 2, 5000, 'the second callback');
  await h.sleep(300);
  assert.deepEqual(await session.execute('return window.__links'), [link]);
});

test('closing the window through the page ends the process', async () => {
  const pid = Number((await driver.proc.waitLine(/^pid \d+$/, 1000)).split(' ')[1]);
  assert.ok(h.alive(pid));
  await session.execute('window.__SHELL__.window.close(); return 1;').catch(() => {});
  assert.equal(await driver.proc.waitLine(/^exit /, 10000), 'exit 0');
  await h.waitFor(() => !h.alive(pid), 10000, 'the process to end');
});
