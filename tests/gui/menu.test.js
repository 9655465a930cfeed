// The window's context menu and downloads in a debug build, under WebDriver with the probe playing
// the agent: the engine's own menu only in development mode (release builds never show it:
// release/menu.test.js), and a download the page starts is cancelled, so that nothing is written
// into the user's folders.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');
const road = require('./demo_road');

const PROBE = process.env.ONDREL_SHELL_PROBE;

// The probe on its idle screen under a WebDriver session, with `env` added to the test's own.
async function withProbe(env, body) {
  assert.ok(PROBE, 'ONDREL_SHELL_PROBE names the probe program');
  const driver = await h.WebDriver.start({ env });
  let session;
  try {
    session = await driver.newSession(PROBE, ['--shell-automation']);
    await h.waitFor(() => session.execute("return document.readyState === 'complete' && !document.getElementById('screen-idle').hidden"), 15000, 'the idle screen');
    await body(session, driver);
  } finally {
    // Also after a failure: a probe left running would take the next one's start as a second start.
    if (session) await session.end();
    await driver.stop();
  }
}

for (const { dev, menu } of [{ dev: '', menu: false }, { dev: '1', menu: true }]) {
  test(`a right-click ${menu ? "shows the engine's menu in development mode" : 'shows nothing outside development mode'}`, async () => {
    await withProbe({ ONDREL_AGENT_DEV: dev }, async () => {
      const id = await h.windowId(road.TITLE);
      const screens = new road.PixelScreens(id);
      const keyboard = new road.Keyboard(id);
      const shown = await screens.still();
      await keyboard.clickAt(...road.TITLE_SPOT, 3);
      // A menu expected is waited for; where none is, the window is looked at once it has stayed still.
      const clicked = menu ? await screens.changedFrom(shown, "the engine's menu") : await screens.still();
      await road.shot(`menu-debug-dev${dev || '0'}.png`);
      // A menu holds the keyboard and pointer until it is closed.
      await keyboard.press('Escape');
      assert.equal(clicked !== shown, menu);
    });
  });
}

// The engine's menu on a link offers Download Linked File, which fetched the link past the
// navigation policy and saved it into the home folder without asking. A debug build in development
// mode keeps the menu, so the road is there to take: a link put into the page for the test, to a
// server of the test's own, right-clicked and its third item chosen.
test('Download Linked File from the menu saves nothing', async () => {
  const root = path.join(h.OUTPUT_DIR, 'download');
  fs.rmSync(root, { recursive: true, force: true });
  const home = path.join(root, 'home');
  fs.mkdirSync(home, { recursive: true });
  // The engine's own data and caches go elsewhere: the home folder is where a download lands.
  const env = {
    ONDREL_AGENT_DEV: '1',
    HOME: home,
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
  };
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    res.end('conteúdo do arquivo');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const written = () => fs.readdirSync(home, { recursive: true });
  try {
    await withProbe(env, async (session, driver) => {
      const rect = await session.execute(`const a = document.createElement('a');
        a.href = arguments[0]; a.id = 'baixar'; a.textContent = 'arquivo';
        a.style = 'position: fixed; left: 200px; top: 400px; font-size: 30px';
        document.body.append(a);
        const r = a.getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`, [`http://127.0.0.1:${server.address().port}/arquivo.bin`]);
      const id = await h.windowId(road.TITLE);
      const screens = new road.PixelScreens(id);
      const keyboard = new road.Keyboard(id);
      const shown = await screens.still();
      await keyboard.clickAt(...rect, 3);
      // The keys below are for the menu: sent before it is up, they would go to the page.
      await screens.changedFrom(shown, 'the menu of the link');
      await road.shot('menu-debug-link.png');
      await keyboard.press('Down', 'Down', 'Down', 'Return');
      const refused = () => driver.proc.lines.some((l) => l.includes('download recusado'));
      await h.waitFor(() => refused() || written().length > 0, 20000, 'the download refused or written');
      assert.deepEqual(written(), []);
      assert.ok(refused());
      assert.equal(await session.url(), 'ondrel-app://localhost/index.html');
      assert.equal(await session.execute("return document.getElementById('screen-idle').hidden"), false);
    });
  } finally {
    server.close();
  }
});
