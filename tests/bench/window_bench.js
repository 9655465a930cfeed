// Start-up and memory of the real window: prints, for a program on the shell (the GUI probe of
// tests/gui, which serves the real page), the time from process start to the page's first command
// (median of several starts) and the PSS of all its processes (main, web, network) with the page
// loaded. Measures and prints only; run it on a release build:
//
//   dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' \
//     node tests/bench/window_bench.js build/release/tests/gui/ondrel_shell_probe [runs] \
//       [build/release/app/ondrel_signing_agent build/release/tests/gui/ondrel_close_window]
//
// With the agent and the window closer it also prints the time from the window's close to the
// agent's process gone: once while the page's request waits on a server that answers, once while it
// waits on one that never answers.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const h = require('../gui/harness');

const binary = process.argv[2];
const runs = Number(process.argv[3] || 7);
const agentBinary = process.argv[4];
const closeWindow = process.argv[5];

function children(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(name));
    } catch { /* gone meanwhile */ }
  }
  return out;
}

function descendants(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i += 1) all.push(...children(all[i]));
  return all;
}

function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function comm(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Close -> process gone, ms, for each run: the agent opened on a launch link to a loopback server that
// answers the page's load, or (hung) takes it and never answers.
async function closeToGone(hung) {
  const held = [];
  let loads = 0;
  const server = http.createServer((req, res) => {
    if (req.method === 'GET') loads += 1;
    if (hung) {
      held.push(res);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(req.method === 'GET' ? JSON.stringify({
      request_id: 'r', status: 'pending', expires_at: '2099-01-01T00:00:00Z', document: { name: 'd.pdf', version_number: 1 },
      project: { name: 'p' }, user: { name: 'u' }, meaning: 'm', agent: null,
    }) : '{}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-bench-close-'));
  fs.writeFileSync(path.join(home, 'agent.toml'), `allowed_origins = ["${origin}"]\nallow_insecure_localhost = true\n`);
  const times = [];
  try {
    for (let i = 0; i < runs; i += 1) {
      const before = loads;
      const p = h.spawnProgram(agentBinary, [`ondrel-sign://sign?origin=${encodeURIComponent(origin)}&request=b${i}`], {
        cwd: home,
        env: {
          XDG_CONFIG_HOME: path.join(home, 'config'), ONDREL_AGENT_CONFIG: path.join(home, 'agent.toml'),
          ONDREL_AGENT_TRUSTED: path.join(home, 'trusted.toml'), ONDREL_AGENT_LOG_DIR: path.join(home, 'logs'),
        },
      });
      await h.waitFor(() => loads > before, 30000, "the page's load");
      await h.sleep(500);
      const id = await h.windowId('^Ondrel');
      const start = performance.now();
      await h.run(closeWindow, [id], 5000);
      await p.waitExit(180000);
      times.push(performance.now() - start);
    }
  } finally {
    for (const res of held) res.destroy();
    server.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
  return times;
}

(async () => {
  if (!binary) throw new Error('usage: window_bench.js PROGRAM [runs] [AGENT CLOSE_WINDOW]');
  const firstCommand = [];
  const totals = [];
  let last = [];
  for (let i = 0; i < runs; i += 1) {
    const p = h.spawnProgram(binary, []);
    const line = await p.waitLine(/^command agent_info /, 30000);
    firstCommand.push(Number(line.split(' ')[2]));
    await p.waitLine(/^command diagnostics /, 30000);
    await h.sleep(1500); // the page has settled on its idle screen
    const pids = descendants(p.pid);
    last = pids.map((pid) => ({ pid, name: comm(pid), pss: pssKiB(pid) }));
    totals.push(last.reduce((s, x) => s + x.pss, 0));
    p.kill();
    await p.waitExit(10000);
    // WebKit's helpers outlive the program by a moment; the next start must not count them.
    await h.waitFor(() => pids.every((pid) => !h.alive(pid)), 15000, 'WebKit helpers to end');
  }
  console.log(`process start -> first command (agent_info), ms: ${firstCommand.map((x) => x.toFixed(0)).join(' ')}`);
  console.log(`  median ${median(firstCommand).toFixed(0)} ms`);
  console.log(`PSS with the page loaded, all processes: median ${(median(totals) / 1024).toFixed(1)} MiB`);
  for (const part of last) console.log(`  ${part.name.padEnd(18)} ${(part.pss / 1024).toFixed(1)} MiB`);
  if (agentBinary && closeWindow) {
    for (const hung of [false, true]) {
      const times = await closeToGone(hung);
      console.log(`window closed -> agent gone, ${hung ? 'request hung on its server' : 'nothing pending'}, ms: ${times.map((x) => x.toFixed(0)).join(' ')}`);
      console.log(`  median ${median(times).toFixed(0)} ms`);
    }
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
