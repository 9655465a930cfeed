// The headless demo of `scripts/demo`: the release agent in a real window under Xvfb, driven from
// the launch link to the demo server's verdict with the X keyboard, watched through the window's
// pixels (a release build has no automation). Prints the verdict and the screenshots; ends the
// agent it started. Run it under a fresh display and session bus:
//   dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' \
//     node demo_headless.js --agent PROGRAM --origin http://127.0.0.1:PORT --conf SOFTHSM2_CONF --out DIR
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const road = require('./demo_road');

function options() {
  const out = {};
  const args = process.argv.slice(2);
  for (let i = 0; i + 1 < args.length; i += 2) out[args[i].replace(/^--/, '')] = args[i + 1];
  for (const name of ['agent', 'origin', 'conf', 'out']) {
    if (!out[name]) throw new Error(`falta --${name}`);
  }
  return out;
}

async function main() {
  const o = options();
  const home = path.join(o.out, 'agent-home');
  fs.rmSync(home, { recursive: true, force: true });
  const env = road.agentEnv(o.conf, home);
  const agent = h.spawnProgram(o.agent, [], { env });
  try {
    const id = await h.windowId(road.TITLE, 30000);
    const screens = new road.PixelScreens(id);
    const keyboard = new road.Keyboard(id);
    await screens.wait('idle');
    const idle = await road.shot('demo-0-inicio.png');
    const ctx = { server: new road.DemoServer(o.origin), agent: o.agent, env, screens, keyboard, prefix: 'demo' };
    console.log('Abrindo o link de lançamento no agente: confirmar o servidor, escolher o certificado, digitar o PIN, Enter…');
    const { operation, shots } = await road.openAndChoose(ctx);
    const view = await road.signWith(ctx, operation, shots);
    console.log(`\nO servidor de demonstração diz: ${view.text}`);
    console.log('Telas do agente:');
    for (const file of [idle, ...shots]) console.log(`  ${file}`);
  } catch (e) {
    console.error(`O percurso sem tela falhou: ${e.message}`);
    await road.shot('demo-falha.png').then((f) => console.error(`Tela no momento da falha: ${f}`), () => {});
    console.error(`Registro do agente: ${path.join(home, 'log')}`);
    process.exitCode = 1;
  } finally {
    agent.kill();
    await agent.waitExit(10000).catch(() => agent.kill('SIGKILL'));
  }
}

main();
