// Drives a program of ours in a real window, for GUI tests and benchmarks. Run the test under
// `dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' node …`, so that DISPLAY and the
// session bus are fresh and private. Nothing here ends a process that it did not start, and every
// wait has a time limit.
//
//   const h = require('./harness');
//   const p = h.spawnProgram(binary, args, {env});     // a process with its stdout lines
//   await p.waitLine(/^setup$/, 10000);                // a line matching, or a time-out error
//   const d = await h.WebDriver.start({env});          // WebKitWebDriver on a free loopback port
//   const s = await d.newSession(binary, ['--shell-automation']);   // program started by the driver
//   await s.execute('return document.title');  await s.executeAsync('arguments[0](1)');
//   await h.windowScreenshot('^Ondrel', 'name.png');   // xwd of the window (WebKitGTK's WebDriver
//                                                       // screenshot does not answer with our view)
//   await d.stop();  p.kill();
'use strict';

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const OUTPUT_DIR = process.env.GUI_TEST_OUTPUT || path.resolve(__dirname, '..', '..', 'build', 'gui-tests');

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves with the value of `fn()` once it is truthy; rejects after `ms`.
async function waitFor(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

// A started process whose stdout is kept as lines (stderr is passed through for the test log).
class Program {
  constructor(child) {
    this.child = child;
    this.pid = child.pid;
    this.lines = [];
    this.exitCode = undefined;
    let rest = '';
    child.stdout.on('data', (chunk) => {
      rest += chunk;
      const parts = rest.split('\n');
      rest = parts.pop();
      this.lines.push(...parts);
    });
    child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.stderr = '';
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
      this.exitCode = code === null ? signal : code;
      resolve(this.exitCode);
    }));
  }

  // The first line (from the start) matching `re`.
  waitLine(re, ms) {
    return waitFor(() => this.lines.find((l) => re.test(l)), ms, `a line matching ${re}`);
  }

  async waitExit(ms) {
    let timer;
    const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`process ${this.pid} still running after ${ms} ms`)), ms); });
    try {
      return await Promise.race([this.exited, limit]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Ends the process by its id, if it still runs.
  kill(signal = 'SIGTERM') {
    if (this.exitCode === undefined) {
      try { process.kill(this.pid, signal); } catch { /* already gone */ }
    }
  }
}

function spawnProgram(binary, args = [], opts = {}) {
  const child = spawn(binary, args, { env: { ...process.env, ...(opts.env || {}) }, cwd: opts.cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  return new Program(child);
}

// Whether a process id is still alive (not a zombie either).
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// WebKitWebDriver speaking W3C WebDriver over loopback HTTP.
class WebDriver {
  static async start(opts = {}) {
    const port = await freePort();
    const proc = spawnProgram('WebKitWebDriver', [`--port=${port}`], opts);
    const d = new WebDriver(proc, `http://127.0.0.1:${port}`);
    await waitFor(async () => {
      try {
        return (await fetch(d.base + '/status')).ok;
      } catch {
        return false;
      }
    }, 10000, 'WebKitWebDriver');
    return d;
  }

  constructor(proc, base) {
    this.proc = proc;
    this.base = base;
  }

  async request(method, url, body, ms = 20000) {
    const res = await fetch(this.base + url, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(ms),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // Starts `binary` with `args` under automation and opens a session on its web view.
  async newSession(binary, args) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    }, 30000);
    return new Session(this, value.sessionId);
  }

  // Ends the driver (the program it started goes with the session or by its own id).
  async stop() {
    this.proc.kill();
    await this.proc.waitExit(5000).catch(() => this.proc.kill('SIGKILL'));
  }
}

class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  cmd(method, what, body, ms) {
    return this.driver.request(method, `/session/${this.id}${what}`, body, ms);
  }

  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // `script` calls its last argument with the result.
  executeAsync(script, args = [], ms = 20000) {
    return this.cmd('POST', '/execute/async', { script, args }, ms);
  }

  url() {
    return this.cmd('GET', '/url');
  }

  async findCss(selector) {
    const el = await this.cmd('POST', '/element', { using: 'css selector', value: selector });
    return Object.values(el)[0];
  }

  click(elementId) {
    return this.cmd('POST', `/element/${elementId}/click`, {});
  }

  end() {
    return this.cmd('DELETE', '', undefined, 10000).catch(() => {});
  }
}

function writeShot(name, bytes) {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  const file = path.join(OUTPUT_DIR, name);
  fs.writeFileSync(file, bytes);
  return file;
}

function run(cmd, args, ms, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(cmd, args, { timeout: ms, encoding: 'buffer', maxBuffer: 64 << 20 }, (err, stdout) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message}`));
      else resolve(stdout);
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

// The id of the visible top-level window whose title matches `titleRegex` (xdotool's syntax).
async function windowId(titleRegex, ms = 10000) {
  const out = await run('timeout', [String(Math.ceil(ms / 1000)), 'xdotool', 'search', '--sync', '--onlyvisible', '--name', titleRegex], ms + 1000);
  const id = out.toString().trim().split('\n')[0];
  if (!/^\d+$/.test(id)) throw new Error(`no window ${titleRegex}`);
  return id;
}

// The whole window as the X server shows it (xwd), as PNG under the output folder.
async function windowScreenshot(titleRegex, name) {
  const id = await windowId(titleRegex);
  const xwd = await run('timeout', ['10', 'xwd', '-silent', '-id', id], 11000);
  const png = await run('timeout', ['10', '/usr/bin/convert', 'xwd:-', 'png:-'], 11000, xwd);
  return writeShot(name, png);
}

module.exports = { OUTPUT_DIR, sleep, waitFor, spawnProgram, alive, freePort, WebDriver, windowId, windowScreenshot, run };
