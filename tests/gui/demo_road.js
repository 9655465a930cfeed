// The demo road in the real window, driven as a person would: the launch link handed to the agent,
// the server confirmed, the certificate chosen, the PIN typed and Enter pressed, through the X
// server's mouse and keyboard (xdotool), while the demo signing server tells what it has seen and
// verified. A module of the GUI tests (a WebDriver session watches the page), of `scripts/demo
// --headless` (a release build, watched through the window's pixels) and of the window bench; they
// run under `dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24'`.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const ROOT = path.resolve(__dirname, '..', '..');
const PIN = '1234';
const TITLE = '^Ondrel';
// A point on the heading of every screen of the 520-pixel-wide window.
const TITLE_SPOT = [130, 86];

// The demo token of `dir` (made once; demo/make-token keeps an existing one).
async function demoToken(dir) {
  await h.run(path.join(ROOT, 'demo', 'make-token'), [dir], 60000);
  return path.join(dir, 'softhsm2.conf');
}

async function startServer(binary) {
  const proc = h.spawnProgram(binary, ['--port', '0']);
  const origin = await proc.waitLine(/^http:\/\/127\.0\.0\.1:\d+$/, 10000);
  return { proc, origin };
}

// The demo token (made in `tokenDir`) and the demo server that a test file's tests share: made before
// them, the server stopped after them. Its `conf` and `server` are set once the set-up has run.
function useDemoServer(tokenDir) {
  const { after, before } = require('node:test');
  const demo = { conf: null, server: null };
  before(async () => {
    demo.conf = await demoToken(tokenDir);
    demo.server = await startServer(process.env.DEMO_SERVER);
  });
  after(async () => {
    if (demo.server) {
      demo.server.proc.kill();
      await demo.server.proc.waitExit(5000).catch(() => demo.server.proc.kill('SIGKILL'));
    }
  });
  return demo;
}

// The agent's environment: the demo token, development mode (the demo server speaks plain HTTP on
// 127.0.0.1) and files of its own under `home`, so that the user's settings, trusted servers and
// log play no part. The settings file is written only when `settings` is given. The text caret
// does not blink (a GTK setting of that private folder), so that a screen that waits for the
// keyboard keeps one image.
function agentEnv(conf, home, settings) {
  fs.mkdirSync(path.join(home, 'log'), { recursive: true });
  fs.mkdirSync(path.join(home, 'config', 'gtk-3.0'), { recursive: true });
  fs.writeFileSync(path.join(home, 'config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\n');
  const env = {
    SOFTHSM2_CONF: conf,
    ONDREL_AGENT_DEV: '1',
    XDG_CONFIG_HOME: path.join(home, 'config'),
    ONDREL_AGENT_CONFIG: path.join(home, 'agent.toml'),
    ONDREL_AGENT_TRUSTED: path.join(home, 'trusted_origins.toml'),
    ONDREL_AGENT_LOG_DIR: path.join(home, 'log'),
  };
  if (settings !== undefined) fs.writeFileSync(env.ONDREL_AGENT_CONFIG, settings);
  return env;
}

class DemoServer {
  constructor(origin) {
    this.origin = origin;
  }

  async create() {
    const res = await fetch(this.origin + '/demo/operations', { method: 'POST', body: '' });
    if (res.status !== 201) throw new Error(`create: HTTP ${res.status}`);
    return res.json();
  }

  async view(token) {
    const res = await fetch(this.origin + '/demo/operations/' + token);
    if (!res.ok) throw new Error(`view: HTTP ${res.status}`);
    return res.json();
  }

  // The operation's view once it is in `stage`; an operation that ended otherwise fails at once.
  waitStage(token, stage, ms = 20000) {
    return h.waitFor(async () => {
      const v = await this.view(token);
      if (v.stage === stage) return v;
      if (['valid', 'invalid', 'cancelled', 'expired'].includes(v.stage)) {
        throw new Error(`the server's operation ended ${v.stage} (${v.text}) instead of ${stage}`);
      }
      return false;
    }, ms, `the server's stage ${stage}`);
  }
}

// The X keyboard, into the agent's window once it has the focus.
class Keyboard {
  constructor(windowId) {
    this.windowId = windowId;
  }

  async focus() {
    await h.run('timeout', ['10', 'xdotool', 'windowfocus', '--sync', this.windowId], 11000);
  }

  async keys(...names) {
    await this.focus();
    await this.press(...names);
  }

  // Keys to whatever holds the keyboard now, such as a menu (giving the window the focus would close it).
  async press(...names) {
    for (const name of names) await h.run('xdotool', ['key', '--clearmodifiers', name], 5000);
  }

  // A click at (x, y) of the window, as on a plain text: the page has the keyboard, no control has.
  // Button 3 is the right one.
  async clickAt(x, y, button = 1) {
    await this.focus();
    await h.run('xdotool', ['mousemove', '--window', this.windowId, String(x), String(y), 'click', String(button)], 5000);
  }

  async type(text) {
    await this.focus();
    await h.run('xdotool', ['type', '--delay', '30', text], 10000);
  }
}

// What makes a screen ready for the keyboard beyond being shown: the request screen lists the
// certificates after it appears, and only then puts the focus in the PIN field.
const READY = {
  // "Confiar e continuar" takes no key for a moment after the screen appears.
  origin: "!document.getElementById('origin-accept').disabled",
  request: "document.querySelector('#cert-list .cert') !== null && document.activeElement.id === 'pin'",
};

// How long the keys sent through the X server may take to move the focus, on a busy machine.
const FOCUS_MS = 10000;

// Watches the page through a WebDriver session: exact screens and the focused control.
class PageScreens {
  constructor(session) {
    this.session = session;
  }

  wait(id, ms = 20000) {
    const ready = READY[id] || 'true';
    return h.waitFor(() => this.session.execute(`return !document.getElementById('screen-${id}').hidden && ${ready}`), ms, `the screen ${id}`);
  }

  text(id) {
    return this.session.execute('return document.getElementById(arguments[0]).textContent', [id]);
  }

  // Waits until the control `id` has the keyboard focus, so that a key is not pressed blind: the keys
  // sent through the X server before it may still be on their way to the page. A control without an
  // id is named by its tag and name, as `input[name=cert]`. Throws if the focus stays elsewhere.
  async checkFocus(id, ms = FOCUS_MS) {
    const end = Date.now() + ms;
    for (;;) {
      const focused = await this.session.execute(`const el = document.activeElement;
        if (!el) return null;
        return el.id || (el.name ? el.tagName.toLowerCase() + '[name=' + el.name + ']' : el.tagName.toLowerCase());`);
      if (focused === id) return;
      if (Date.now() > end) throw new Error(`the focus is on ${JSON.stringify(focused)}, not on ${id}`);
      await h.sleep(50);
    }
  }
}

// Watches the window's pixels, for builds without automation, as a person looks at the screen: a
// new screen is there once the window's image differs from the last screen's and has stayed the
// same for STILL_MS (a spinner never does, and the certificate list comes in well within it). The
// server's confirmation changes its look once more when its button becomes active, a second after
// it appears, so it must stay still for longer than that.
const STILL_MS = 800;
const STILL_MS_OF = { origin: 1500 };

class PixelScreens {
  constructor(windowId) {
    this.windowId = windowId;
    this.last = null;
  }

  async image() {
    const xwd = await h.run('timeout', ['10', 'xwd', '-silent', '-id', this.windowId], 11000);
    return crypto.createHash('sha256').update(xwd).digest('hex');
  }

  async wait(id, ms = 30000) {
    this.last = await this.changedFrom(this.last, `the screen ${id}`, ms, STILL_MS_OF[id] ?? STILL_MS);
  }

  // The window's image once it differs from `image` and has stayed the same for STILL_MS: what an
  // action sent through the X server that should change the window led to, once it has arrived.
  changedFrom(image, what, ms = 30000, stillMs = STILL_MS) {
    return this.settle((now) => now !== image, stillMs, ms, what);
  }

  // The window's image once it has stayed the same for STILL_MS, whatever it shows: what an action
  // that should change nothing left on the screen.
  still(ms = 30000) {
    return this.settle(() => true, STILL_MS, ms, 'a still window');
  }

  async settle(accept, stillMs, ms, what) {
    let previous = null;
    let since = 0;
    await h.waitFor(async () => {
      const now = await this.image();
      if (now !== previous) {
        previous = now;
        since = Date.now();
      }
      return accept(now) && Date.now() - since >= stillMs;
    }, ms, what);
    return previous;
  }
}

// Hands the launch link to the running agent as a browser does: a second start of the program with
// the link, which passes it over and ends.
async function openLink(agent, env, link) {
  const second = h.spawnProgram(agent, [link], { env });
  const code = await second.waitExit(30000);
  if (code !== 0) throw new Error(`the second start ended with ${code}: ${second.stderr}`);
}

function shot(name) {
  return h.windowScreenshot(TITLE, name);
}

// Keys pressed after a look at the focus where the screens can tell it (a WebDriver session).
async function pressOn(screens, keyboard, id, ...names) {
  if (screens.checkFocus) await screens.checkFocus(id);
  await keyboard.keys(...names);
}

// From the launch link to the request screen with the certificate chosen and the PIN field
// focused. The agent runs, showing its idle screen. Returns the operation and the screenshots.
async function openAndChoose({ server, agent, env, screens, keyboard, prefix }) {
  const shots = [];
  const operation = await server.create();
  await openLink(agent, env, operation.link);
  await screens.wait('origin');
  shots.push(await shot(`${prefix}-1-servidor.png`));
  // A click on the screen's title, then "Confiar e continuar" is the third control.
  await keyboard.clickAt(...TITLE_SPOT);
  await keyboard.keys('Tab', 'Tab', 'Tab');
  await pressOn(screens, keyboard, 'origin-accept', 'Return');
  await server.waitStage(operation.token, 'fetched');
  await screens.wait('request');
  // The PIN field has the focus; the certificate before it is chosen with the space bar. The PIN
  // field has it to begin with, so the focus is seen to leave it before it is seen to come back.
  await keyboard.keys('shift+Tab');
  if (screens.checkFocus) await screens.checkFocus('input[name=cert]');
  await keyboard.keys('space', 'Tab');
  if (screens.checkFocus) await screens.checkFocus('pin');
  shots.push(await shot(`${prefix}-2-certificado.png`));
  return { operation, shots };
}

// Types the PIN, presses Enter and waits for the server's verdict and the done screen.
async function signWith({ server, screens, keyboard, prefix }, operation, shots, pin = PIN) {
  await keyboard.type(pin);
  await pressOn(screens, keyboard, 'pin', 'Return');
  const view = await server.waitStage(operation.token, 'valid');
  await screens.wait('done');
  shots.push(await shot(`${prefix}-3-assinado.png`));
  return view;
}

// The whole road in a release build, which has no automation: the agent started on its idle screen,
// watched through its window's pixels, then opened, confirmed, signed. Ends the agent it started.
// `prefix` names the screenshots and the agent's folder; `onRequest`, when given, is called with the
// screens and the keyboard on the request screen, before the PIN is typed, and leaves the PIN field
// focused. Returns the server's view of the signed operation and the screenshots, in order.
async function pixelRoad({ agent, origin, conf, out, prefix = 'demo', onRequest }) {
  const home = path.join(out, prefix === 'demo' ? 'agent-home' : `${prefix}-home`);
  fs.rmSync(home, { recursive: true, force: true });
  const env = agentEnv(conf, home);
  const proc = h.spawnProgram(agent, [], { env });
  try {
    const id = await h.windowId(TITLE, 30000);
    const screens = new PixelScreens(id);
    const keyboard = new Keyboard(id);
    await screens.wait('idle');
    const idle = await shot(`${prefix}-0-inicio.png`);
    const ctx = { server: new DemoServer(origin), agent, env, screens, keyboard, prefix };
    const { operation, shots } = await openAndChoose(ctx);
    if (onRequest) await onRequest(screens, keyboard);
    const view = await signWith(ctx, operation, shots);
    return { view, shots: [idle, ...shots] };
  } catch (e) {
    const failure = await shot(`${prefix}-falha.png`).catch(() => null);
    e.message += `${failure ? ` (tela: ${failure})` : ''} (registro do agente: ${path.join(home, 'log')})`;
    throw e;
  } finally {
    proc.kill();
    await proc.waitExit(10000).catch(() => proc.kill('SIGKILL'));
  }
}

module.exports = { PIN, TITLE, TITLE_SPOT, demoToken, startServer, useDemoServer, agentEnv, DemoServer, Keyboard, PageScreens, PixelScreens, openLink, shot, pressOn, openAndChoose, signWith, pixelRoad };
