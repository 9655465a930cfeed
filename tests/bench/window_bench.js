// Start-up and memory of the real window: prints, for a program on the shell (the GUI probe of
// tests/gui, which serves the real page), the time from process start to the page's first command
// (median of several starts) and the PSS of all its processes (main, web, network) with the page
// loaded. Measures and prints only; run it on a release build:
//
//   dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' \
//     node tests/bench/window_bench.js build/release/tests/gui/ondrel_shell_probe [runs]
'use strict';

const fs = require('node:fs');
const h = require('../gui/harness');

const binary = process.argv[2];
const runs = Number(process.argv[3] || 7);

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

(async () => {
  if (!binary) throw new Error('usage: window_bench.js PROGRAM [runs]');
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
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
