// The headless demo of `scripts/demo`: the release agent in a real window under Xvfb, driven from
// the launch link to the demo server's verdict with the X keyboard, watched through the window's
// pixels (a release build has no automation). Prints the verdict and the screenshots; ends the
// agent it started. Run it under a fresh display and session bus:
//   dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' \
//     node demo_headless.js --agent PROGRAM --origin http://127.0.0.1:PORT --conf SOFTHSM2_CONF --out DIR
'use strict';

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
  console.log('Abrindo o link de lançamento no agente: confirmar o servidor, escolher o certificado, digitar o PIN, Enter…');
  try {
    const { view, shots } = await road.pixelRoad(o);
    console.log(`\nO servidor de demonstração diz: ${view.text}`);
    console.log('Telas do agente:');
    for (const file of shots) console.log(`  ${file}`);
  } catch (e) {
    console.error(`O percurso sem tela falhou: ${e.message}`);
    process.exitCode = 1;
  }
}

main();
