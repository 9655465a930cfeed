// Shared helpers of the page tests: Debian's Chromium through playwright-core, the page served
// from ui/ by a loopback server with a strict security policy, and a stand-in for the shell's
// global API object that records every call and answers from a per-test script.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const UI_DIR = path.resolve(__dirname, '..', '..', 'ui');
const OUTPUT_DIR = process.env.PAGE_TEST_OUTPUT ||
  path.resolve(__dirname, '..', '..', 'build', 'page-tests');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync',
];

// Stricter than the agent's own policy (no inline style either), so that any inline script, style
// attribute or foreign resource shows up as a violation.
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'";

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function startServer() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname;
    if (name === '/blank.html') {
      // Where a reused tab waits between tests, on the page's origin.
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>blank</title>');
      return;
    }
    const file = path.join(UI_DIR, path.normalize(name));
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(UI_DIR + path.sep) || !type || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Answers of the commands a test does not script. A command without any answer rejects with a
// text that the test can see in `unscripted`.
const DEFAULT_SCRIPT = {
  agent_info: { ok: { version: '0.1.3', dev: false, known_origins: ['https://app.ondrel.com.br'], log_path: '/home/u/.local/share/ondrel/logs/agent.log' } },
  check_update: { ok: null },
  take_pending_url: { ok: null },
  diagnostics: { ok: { modules: [], missing: [], tokens: [], config_path: '/home/u/.config/ondrel/agent.toml' } },
  cancel: { ok: null },
  'plugin:event|listen': { ok: 1 },
  'plugin:window|close': { ok: null },
};

// Runs in the page before any of its scripts. The test leaves its script in the tab's session
// storage: it maps a command name to one answer or a list of answers used in order (the last one
// repeats). An answer is {ok: value}, {err: value} or {hold: true}; a held call waits until the
// test releases it. Without a script (a plain browser) nothing is installed.
function installShell() {
  if (location.pathname !== '/index.html') return;
  const stored = sessionStorage.getItem('__shell_script');
  if (stored === null || stored === 'none') return;
  const queues = JSON.parse(stored);
  const state = { calls: [], held: [], handlers: {}, unscripted: [], violations: [], console: [] };
  window.__test = state;
  // Every screen that the page shows, in order: the setter of `hidden` is watched on sections.
  state.shown = [];
  const hiddenProp = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'hidden');
  Object.defineProperty(HTMLElement.prototype, 'hidden', {
    configurable: true,
    get() { return hiddenProp.get.call(this); },
    set(v) {
      if (!v && this.classList.contains('screen')) state.shown.push(this.id);
      hiddenProp.set.call(this, v);
    },
  });
  state.submits = 0;
  document.addEventListener('submit', () => { state.submits += 1; }, true);
  document.addEventListener('securitypolicyviolation', (e) => {
    state.violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });

  function settle(answer, resolve, reject) {
    if ('err' in answer) reject(answer.err);
    else resolve(answer.ok);
  }

  function call(name, args) {
    state.calls.push(args === undefined ? { name } : { name, args: JSON.parse(JSON.stringify(args)) });
    return new Promise((resolve, reject) => {
      let q = queues[name];
      if (q === undefined) {
        state.unscripted.push(name);
        reject('unscripted ' + name);
        return;
      }
      const answer = Array.isArray(q) ? (q.length > 1 ? q.shift() : q[0]) : q;
      if (answer.hold) state.held.push({ name, resolve, reject });
      else settle(answer, resolve, reject);
    });
  }

  state.release = (name, answer) => {
    const i = state.held.findIndex((h) => h.name === name);
    if (i < 0) throw new Error('no held call of ' + name);
    const [h] = state.held.splice(i, 1);
    settle(answer, h.resolve, h.reject);
  };
  state.emit = (event, payload) => {
    for (const h of state.handlers[event] || []) h({ event, id: 1, payload });
  };

  window.__SHELL__ = {
    invoke: (name, args) => call(name, args),
    event: {
      listen: async (event, handler) => {
        await call('plugin:event|listen', { event });
        (state.handlers[event] = state.handlers[event] || []).push(handler);
        return () => {};
      },
    },
    window: { close: () => call('plugin:window|close') },
  };
}

let browserPromise = null;
function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  }
  return browserPromise;
}

let serverPromise = null;
function server() {
  if (!serverPromise) serverPromise = startServer();
  return serverPromise;
}

async function closeAll() {
  sharedTabs.clear();
  if (browserPromise) await (await browserPromise).close();
  if (serverPromise) (await serverPromise).close();
  browserPromise = serverPromise = null;
}

async function newTab(clock) {
  const b = await browser();
  const srv = await server();
  const context = await b.newContext({ viewport: { width: 520, height: 640 } });
  const page = await context.newPage();
  page.base = 'http://127.0.0.1:' + srv.address().port + '/';
  page.on('request', (r) => page.requests.push(r.url()));
  page.on('console', (m) => page.consoleLines.push(m.text()));
  page.on('pageerror', (e) => page.pageErrors.push(String(e)));
  await page.addInitScript(installShell);
  if (clock) {
    // Paused: time moves only when a test runs it forward.
    await page.clock.install({ time: new Date('2026-12-17T05:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-17T05:00:01Z'));
  }
  return page;
}

// A new renderer costs more than a navigation, so the tests share one tab (one more for those on
// a fake clock); each opening passes through a blank page first, which drops everything the
// previous test left, its pending timers included.
const sharedTabs = new Map();

// Opens the page with the stand-in shell. Options: `script` (merged over the defaults), `shell`
// false for a plain browser, `colorScheme`, `clock` (fake timers for the token wait), `viewport`.
async function openPage(opts = {}) {
  const clock = Boolean(opts.clock);
  if (!sharedTabs.has(clock)) sharedTabs.set(clock, newTab(clock));
  const page = await sharedTabs.get(clock);
  page.requests = [];
  page.consoleLines = [];
  page.pageErrors = [];
  await page.setViewportSize(opts.viewport || { width: 520, height: 640 });
  await page.emulateMedia({ colorScheme: opts.colorScheme || 'light' });
  await page.goto(page.base + 'blank.html');
  const script = opts.shell === false ? 'none' : JSON.stringify({ ...DEFAULT_SCRIPT, ...(opts.script || {}) });
  await page.evaluate((s) => sessionStorage.setItem('__shell_script', s), script);
  page.requests = [];
  page.consoleLines = [];
  page.pageErrors = [];
  await page.goto(page.base + 'index.html');
  return page;
}

// The tab stays for the next test; its page is left as it is until then.
async function closePage() {}

const submits = (page) => page.evaluate(() => window.__test.submits);
const shown = (page) => page.evaluate(() => window.__test.shown);
const calls = (page) => page.evaluate(() => window.__test.calls);
const callNames = async (page) => (await calls(page)).map((c) => c.name);

// Waits until the page has made `count` calls of `name`.
function waitCall(page, name, count = 1) {
  return page.waitForFunction(([n, c]) => window.__test.calls.filter((x) => x.name === n).length >= c, [name, count]);
}

function waitHeld(page, name) {
  return page.waitForFunction((n) => window.__test.held.some((h) => h.name === n), name);
}

function release(page, name, answer) {
  return page.evaluate(([n, a]) => window.__test.release(n, a), [name, answer]);
}

function emit(page, payload, event = 'ondrel://open-url') {
  return page.evaluate(([e, p]) => window.__test.emit(e, p), [event, payload]);
}

// The one section that is displayed, or a list when not exactly one is.
function visibleScreen(page) {
  return page.evaluate(() => {
    const shown = [...document.querySelectorAll('main > section.screen')].filter((s) => !s.hidden && getComputedStyle(s).display !== 'none');
    return shown.length === 1 ? shown[0].id : shown.map((s) => s.id);
  });
}

function waitScreen(page, id) {
  return page.waitForFunction((i) => {
    const shown = [...document.querySelectorAll('main > section.screen')].filter((s) => !s.hidden);
    return shown.length === 1 && shown[0].id === i;
  }, id);
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const html = (page, id) => page.evaluate((i) => document.getElementById(i).innerHTML, id);
const isHidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const isDisabled = (page, id) => page.evaluate((i) => document.getElementById(i).disabled, id);

// Lets every answer and handler that is already due run (no timers involved).
// Each evaluation is a task of its own, and the stand-in answers through promises (micro-tasks),
// so a few round trips let every chain of already-answered calls finish, fake clock or not.
async function settle(page) {
  for (let i = 0; i < 3; i += 1) await page.evaluate(() => 0);
}

async function screenshot(page, name) {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(OUTPUT_DIR, name + '.png'), fullPage: true });
}

// Opens a page, runs `body` on it, checks that the page threw nothing, and always closes it.
async function withPage(opts, body) {
  const page = await openPage(opts);
  try {
    await body(page);
    assert.deepEqual(page.pageErrors, [], 'no uncaught error in the page');
  } finally {
    await closePage(page);
  }
}

module.exports = {
  withPage,
  CSP, OUTPUT_DIR, shown, submits, DEFAULT_SCRIPT, openPage, closePage, closeAll, calls, callNames, waitCall, waitHeld,
  release, emit, visibleScreen, waitScreen, text, html, isHidden, isDisabled, settle, screenshot,
};
