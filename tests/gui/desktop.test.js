// The window within the desktop: GTK's dark preference reaches the page, and links for the opener
// go to the system's default application (here a stand-in handler that records its URL) while the
// page stays where it is.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const h = require('./harness');

const PROBE = process.env.ONDREL_SHELL_PROBE;
let driver;
let session;
let home;
let opened;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-gui-'));
  opened = path.join(home, 'opened.txt');
  const apps = path.join(home, 'data', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.mkdirSync(path.join(home, 'config'));
  const handler = path.join(home, 'browser.sh');
  fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(apps, 'ondrel-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${handler} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  fs.writeFileSync(path.join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=ondrel-test-browser.desktop\nx-scheme-handler/https=ondrel-test-browser.desktop\n');
  driver = await h.WebDriver.start({
    env: { GTK_THEME: 'Adwaita:dark', XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_DIRS: '/usr/share' },
  });
  session = await driver.newSession(PROBE, ['--shell-automation']);
  await h.waitFor(() => session.execute("return !document.getElementById('screen-idle').hidden"), 15000, 'the idle screen');
});

after(async () => {
  if (driver) await driver.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("the page follows GTK's dark preference", async () => {
  assert.equal(await session.execute("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
  await h.windowScreenshot('^Ondrel', 'shell-idle-window-dark.png');
});

test('a link with its own target opens in the default application, not in the window', async () => {
  await session.execute(`for (const [id, target] of [['ext', '_blank'], ['same', '']]) {
    const a = document.createElement('a'); a.id = id; a.textContent = id; a.href = 'https://example.com/' + id;
    if (target) a.target = target;
    document.body.prepend(a);
  }`);
  await session.click(await session.findCss('#ext'));
  const text = await h.waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8'), 10000, 'the handler');
  assert.equal(text, 'https://example.com/ext\n');
  await session.click(await session.findCss('#same'));
  await h.sleep(700);
  assert.equal(fs.readFileSync(opened, 'utf8'), 'https://example.com/ext\n', 'a plain link opens nothing');
  assert.equal(await session.url(), 'ondrel-app://localhost/index.html');
});

test('the agent ends the process with a status of its own', async () => {
  await session.execute("window.__SHELL__.invoke('exit_with', { status: '7' }); return 1;").catch(() => {});
  assert.equal(await driver.proc.waitLine(/^exit /, 10000), 'exit 7');
});

test('without a session bus each start warns once and runs on its own', async () => {
  const env = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/ondrel-test-bus' };
  const first = h.spawnProgram(PROBE, [], { env });
  const second = h.spawnProgram(PROBE, ['ondrel-sign://sign?x=1'], { env });
  try {
    await first.waitLine(/^setup$/, 30000);
    await second.waitLine(/^setup$/, 30000);
    for (const p of [first, second]) {
      const output = p.lines.join('\n') + p.stderr;
      assert.equal(output.split('instância única desativada').length - 1, 1, output);
    }
  } finally {
    first.kill();
    second.kill();
    await Promise.all([first.waitExit(10000), second.waitExit(10000)]);
  }
});
