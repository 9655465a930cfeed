// The demo road in the real window: the agent (debug build, watched through WebDriver) opened by a
// launch link of the demo signing server, driven with the X keyboard, the server telling what it
// saw. Screenshots of each screen and the agent's log stay in the build folder; a failing road adds
// a screenshot of the window as it was and names the log.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { before, test } = require('node:test');
const h = require('./harness');
const road = require('./demo_road');

const AGENT = process.env.ONDREL_AGENT_PROGRAM;
const CLOSE_WINDOW = process.env.ONDREL_CLOSE_WINDOW;
const ROAD_MS = 90000;
const SIGNER = 'MARIA DEMONSTRAÇÃO DA SILVA, CPF ***.533.447-**, emitido por AC Ondrel Demonstração';
before(() => {
  assert.ok(AGENT && process.env.DEMO_SERVER && CLOSE_WINDOW, 'ONDREL_AGENT_PROGRAM, DEMO_SERVER and ONDREL_CLOSE_WINDOW name the programs');
});
const demo = road.useDemoServer(path.join(h.OUTPUT_DIR, 'demo-token'));

// The server's log lines about one operation (its token appears shortened in them).
const serverLines = (token) => demo.server.proc.stderr.split('\n').filter((l) => l.includes(`${token.slice(0, 6)}…`));

// The server's log lines of the agent's own requests about one operation, without their times.
const agentRequests = (token) => serverLines(token).filter((l) => l.includes(' /api/signing-agent/')).map((l) => l.slice(l.indexOf(' ') + 1));

// Runs `body` with the agent in its window on its idle screen, then ends the agent.
async function withAgent(name, body) {
  const home = path.join(h.OUTPUT_DIR, `demo-${name}-home`);
  fs.rmSync(home, { recursive: true, force: true });
  // A run's screenshots only: none of an earlier run stays beside them.
  for (const file of fs.readdirSync(h.OUTPUT_DIR)) {
    if (file.startsWith(`demo-${name}-`) && file.endsWith('.png')) fs.rmSync(path.join(h.OUTPUT_DIR, file));
  }
  const env = road.agentEnv(demo.conf, home);
  const driver = await h.WebDriver.start({ env });
  let session;
  let pid;
  try {
    session = await driver.newSession(AGENT, ['--shell-automation']);
    const screens = new road.PageScreens(session);
    await screens.wait('idle');
    const id = await h.windowId(road.TITLE);
    pid = Number((await h.run('xdotool', ['getwindowpid', id], 5000)).toString().trim());
    const ctx = { server: new road.DemoServer(demo.server.origin), agent: AGENT, env, screens, keyboard: new road.Keyboard(id), prefix: `demo-${name}` };
    await body(ctx, { id, pid });
  } catch (e) {
    await road.shot(`demo-${name}-falha.png`).catch(() => {});
    e.message += `\n(screenshots in ${h.OUTPUT_DIR}, the agent's log in ${env.ONDREL_AGENT_LOG_DIR})`;
    throw e;
  } finally {
    if (session) await session.end();
    await driver.stop();
    // One agent per session bus: the next test's would hand its start over to this one.
    if (pid && h.alive(pid)) {
      await h.waitFor(() => !h.alive(pid), 5000, 'the agent to end').catch(() => process.kill(pid, 'SIGKILL'));
    }
  }
}

test('from the launch link to a signature the server verified', { timeout: ROAD_MS }, async () => {
  await withAgent('assinatura', async (ctx) => {
    const { operation, shots } = await road.openAndChoose(ctx);
    assert.equal(await ctx.screens.text('req-origin'), demo.server.origin);
    assert.equal(await ctx.screens.text('req-document'), 'Documento de exemplo (versão 1)');
    assert.equal(await ctx.screens.text('req-meaning'), 'Aprovação do documento');
    const view = await road.signWith(ctx, operation, shots);
    const [, sequence] = view.text.match(/^assinatura válida nº (\d+): (.*)$/) || [];
    assert.equal(view.text, `assinatura válida nº ${sequence}: ${SIGNER}`);
    // The window shows the server's answer: its number for this signature and its verdict.
    assert.equal(await ctx.screens.text('done-text'), `Assinatura ${sequence} de MARIA DEMONSTRAÇÃO DA SILVA registrada (validação válida).`);
    // What the server logged of the agent's requests: one load, the certificate, the signature.
    const t = `${operation.token.slice(0, 6)}…`;
    assert.deepEqual(agentRequests(operation.token), [
      `200 GET /api/signing-agent/requests/${t} estado=fetched`,
      `200 POST /api/signing-agent/requests/${t}/certificate estado=prepared`,
      `200 POST /api/signing-agent/requests/${t}/signature estado=valid`,
    ]);
    assert.equal(shots.length, 3);
  });
});

test('a wrong PIN is told in the window and the right one then signs', { timeout: ROAD_MS }, async () => {
  await withAgent('pin', async (ctx) => {
    const { operation, shots } = await road.openAndChoose(ctx);
    await ctx.keyboard.type('0000');
    await road.pressOn(ctx.screens, ctx.keyboard, 'pin', 'Return');
    await h.waitFor(() => ctx.screens.session.execute("return !document.getElementById('sign-error').hidden"), 20000, 'the PIN error');
    assert.equal(await ctx.screens.text('sign-error'), 'PIN incorreto');
    // The certificate went to the server; no signature did.
    assert.equal((await ctx.server.view(operation.token)).stage, 'prepared');
    shots.push(await road.shot('demo-pin-2b-pin-errado.png'));
    // The field is empty again and has the focus: the person types the right PIN at once.
    assert.equal(await ctx.screens.session.execute("return document.getElementById('pin').value"), '');
    const view = await road.signWith(ctx, operation, shots);
    assert.match(view.text, /^assinatura válida nº \d+: /);
  });
});

test('cancel in the window reaches the server and closes the window', { timeout: ROAD_MS }, async () => {
  await withAgent('cancelar', async (ctx, { pid }) => {
    const { operation } = await road.openAndChoose(ctx);
    // From the PIN field, the next control is "Cancelar".
    await ctx.keyboard.keys('Tab');
    await road.pressOn(ctx.screens, ctx.keyboard, 'btn-cancel', 'Return');
    const view = await ctx.server.waitStage(operation.token, 'cancelled');
    assert.equal(view.text, 'cancelada pelo agente (motivo: user_cancelled)');
    await h.waitFor(() => !h.alive(pid), 15000, 'the agent to end with its window');
  });
});

test('closing the window mid-operation ends the agent and sends the server nothing', { timeout: ROAD_MS }, async () => {
  await withAgent('fechar', async (ctx, { id, pid }) => {
    const { operation } = await road.openAndChoose(ctx);
    await h.run(CLOSE_WINDOW, [id], 5000);
    await h.waitFor(() => !h.alive(pid), 15000, 'the agent to end');
    await h.sleep(500);
    // The load that opened the operation, and nothing after it: no cancel, no certificate.
    assert.deepEqual(agentRequests(operation.token), [`200 GET /api/signing-agent/requests/${operation.token.slice(0, 6)}… estado=fetched`]);
    assert.equal((await ctx.server.view(operation.token)).stage, 'fetched');
  });
});
