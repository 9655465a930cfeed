// Figures of the demo road in the real window beside the same requests and token calls made bare:
//   launch link handed over  → the page shows the server's request;
//   Enter on the PIN         → the server has verified the signature.
// Prints medians side by side with their ratios; asserts nothing. Run under a fresh display and bus:
//   ONDREL_AGENT=build/debug/app/ondrel_signing_agent DEMO_SERVER=build/debug/demo/ondrel_demo_server \
//   DEMO_BARE_BENCH=build/debug/tests/bench/demo_bare_bench \
//   dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' node tests/bench/demo_bench.js [RUNS]
// The agent must be a debug build (the page is watched through WebDriver); the bare bench gets the
// same demo token.
// The origin is listed in the agent's settings, so no confirmation stands between link and request.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const h = require('../gui/harness');
const road = require('../gui/demo_road');

const RUNS = Number(process.argv[2] || 5);

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// The time of the server's log line for this operation's signature request (written once the
// answer has gone out).
function verifiedAt(serverProc, token) {
  const line = serverProc.stderr.split('\n').find((l) => l.includes(`${token.slice(0, 6)}…/signature`));
  return line && Date.parse(line.split(' ')[0]);
}

async function main() {
  const conf = await road.demoToken(path.join(h.OUTPUT_DIR, 'demo-token'));
  process.env.SOFTHSM2_CONF = conf;  // for the bare bench, which inherits it
  const server = await road.startServer(process.env.DEMO_SERVER);
  const home = path.join(h.OUTPUT_DIR, 'demo-bench-home');
  fs.rmSync(home, { recursive: true, force: true });
  const env = road.agentEnv(conf, home, `allowed_origins = ["${server.origin}"]\n`);
  const driver = await h.WebDriver.start({ env });
  const handover = [];
  const shown = [];
  const verified = [];
  try {
    const session = await driver.newSession(process.env.ONDREL_AGENT, ['--shell-automation']);
    const screens = new road.PageScreens(session);
    const keyboard = new road.Keyboard(await h.windowId(road.TITLE));
    const demo = new road.DemoServer(server.origin);
    await screens.wait('idle');
    // A click into the page gives it the keyboard; the page then puts the focus in the PIN field.
    await keyboard.clickAt(...road.TITLE_SPOT);
    for (let run = 0; run <= RUNS; run += 1) {  // run 0 warms up
      if (run > 0) await screens.wait('done');
      const operation = await demo.create();
      await session.execute(`window.__shownAt = 0;
        const el = document.getElementById('screen-request');
        const seen = new MutationObserver(() => { if (!el.hidden) { window.__shownAt = Date.now(); seen.disconnect(); } });
        seen.observe(el, { attributes: true, attributeFilter: ['hidden'] });`);
      const t0 = Date.now();
      await road.openLink(process.env.ONDREL_AGENT, env, operation.link);
      const t1 = Date.now();
      const shownAt = await h.waitFor(() => session.execute('return window.__shownAt'), 20000, 'the request screen');
      await screens.wait('request');
      await keyboard.type(road.PIN);
      await keyboard.focus();
      const t2 = Date.now();
      await h.run('xdotool', ['key', 'Return'], 5000);
      await demo.waitStage(operation.token, 'valid');
      const doneAt = await h.waitFor(() => verifiedAt(server.proc, operation.token), 5000, 'the log line');
      if (run > 0) {
        handover.push(t1 - t0);
        shown.push(shownAt - t0);
        verified.push(doneAt - t2);
      }
    }
    await session.end();
  } finally {
    await driver.stop();
  }
  const bare = await h.run(process.env.DEMO_BARE_BENCH, ['--origin', server.origin, '--runs', String(RUNS * 4)], 120000)
    .then((b) => b.toString());
  server.proc.kill();
  const figure = (re) => Number(bare.match(re)[1]);
  const bareLoad = figure(/request loaded: ([\d.]+) ms/);
  const bareSign = figure(/signature verified: ([\d.]+) ms/);
  const row = (name, win, b) => console.log(`${name.padEnd(44)} ${win.toFixed(1).padStart(9)} ms ${b.toFixed(1).padStart(9)} ms ${(win / b).toFixed(1).padStart(7)}×`);
  console.log(`${''.padEnd(44)} ${'window'.padStart(12)} ${'bare'.padStart(12)} ${'ratio'.padStart(8)}`);
  row('link handed over -> page shows the request', median(shown), bareLoad);
  row('Enter on the PIN -> server verified', median(verified), bareSign);
  console.log(`(median of ${RUNS}; of the first stretch, the second start that hands the link over took ${median(handover)} ms)`);
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
