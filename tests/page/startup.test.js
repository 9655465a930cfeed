// Start-up: wiring order, version line, badge, log path, the pending link and the launch-link event.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { LINK, LINK_2, LOG, err, opened, signingScript } = require('./fixtures');

test.after(h.closeAll);

const { withPage } = h;

test('in a plain browser the script stops at its first statement and the loaded idle screen stays', async () => {
  const page = await h.openPage({ shell: false });
  try {
    assert.equal(page.pageErrors.length, 1);
    assert.match(page.pageErrors[0], /TypeError/);
    assert.match(page.pageErrors[0], /invoke/);
    assert.equal(await h.visibleScreen(page), 'screen-idle');
    assert.equal(await h.text(page, 'diag'), 'Verificando drivers e tokens…');
    assert.equal(await h.text(page, 'agent-version'), '');
    assert.equal(await h.isHidden(page, 'dev-badge'), true);
    // Nothing was wired: submitting the form would navigate if a handler did not stop it, and
    // the hidden screens' buttons do nothing; the origin screen stays hidden after a click.
    await page.evaluate(() => document.getElementById('origin-accept').click());
    assert.equal(await h.visibleScreen(page), 'screen-idle');
    assert.equal(await page.evaluate(() => window.__test), undefined);
  } finally {
    await h.closePage(page);
  }
});

test('start-up asks agent_info, listens, checks for an update, then takes the pending link', async () => {
  await withPage({}, async (page) => {
    await h.waitCall(page, 'diagnostics');
    assert.deepEqual(await h.calls(page), [
      { name: 'agent_info' },
      { name: 'plugin:event|listen', args: { event: 'ondrel://open-url' } },
      { name: 'check_update' },
      { name: 'take_pending_url' },
      { name: 'diagnostics' },
    ]);
    assert.equal(await h.text(page, 'agent-version'), 'versão 0.1.3');
    assert.equal(await h.isHidden(page, 'dev-badge'), true);
    assert.equal(await h.text(page, 'diag-config'),
      'Configuração: /home/u/.config/ondrel/agent.toml\nLog (mande ao suporte se algo falhar): ' + LOG);
    assert.deepEqual(await h.shown(page), ['screen-idle']);
  });
});

test('the development badge follows `dev`', async () => {
  for (const [dev, hidden] of [[true, false], [false, true], ['true', true]]) {
    await withPage({ script: { agent_info: { ok: { version: '9.9.9', dev, known_origins: [], log_path: null } } } }, async (page) => {
      await h.waitCall(page, 'diagnostics');
      assert.equal(await h.isHidden(page, 'dev-badge'), hidden, 'dev=' + dev);
      assert.equal(await h.text(page, 'agent-version'), 'versão 9.9.9');
      // Shown through the style in capitals, while the document keeps its text.
      assert.equal(await h.text(page, 'dev-badge'), 'modo dev');
      if (!hidden) assert.equal(await page.evaluate(() => document.getElementById('dev-badge').innerText), 'MODO DEV');
    });
  }
});

test('without agent_info (failure or null log path) the error screen shows the hint alone', async () => {
  const cases = [
    ['failure', err('internal', 'falhou')],
    ['null log path', { ok: { version: '0.1.3', dev: false, known_origins: [], log_path: null } }],
  ];
  for (const [name, agentInfo] of cases) {
    await withPage({ script: signingScript({ agent_info: agentInfo, open_request: err('origin_not_allowed', 'origem não reconhecida: x') }) }, async (page) => {
      await h.waitScreen(page, 'screen-error');
      if (name === 'failure') {
        assert.equal(await h.text(page, 'agent-version'), '', name);
        assert.equal(await h.isHidden(page, 'dev-badge'), true, name);
      }
      assert.equal(await h.text(page, 'error-text'), 'origem não reconhecida: x', name);
      assert.equal(await h.text(page, 'error-hint'), 'O Agent só conversa com servidores Ondrel por HTTPS.', name);
      assert.deepEqual((await h.callNames(page)).slice(0, 5),
        ['agent_info', 'plugin:event|listen', 'check_update', 'take_pending_url', 'open_request'], name);
    });
  }
});

test('a failing listener registration stops the start-up before the update check', async () => {
  await withPage({ script: { 'plugin:event|listen': { err: 'permission refused' } } }, async (page) => {
    await h.waitCall(page, 'plugin:event|listen');
    await h.settle(page);
    assert.deepEqual(await h.callNames(page), ['agent_info', 'plugin:event|listen']);
    assert.equal(await h.text(page, 'diag'), 'Verificando drivers e tokens…');
    assert.equal(await h.text(page, 'agent-version'), 'versão 0.1.3');
  });
});

test('a failing take_pending_url leaves the idle screen unfilled; the listener still starts links', async () => {
  await withPage({ script: signingScript({ take_pending_url: { err: 'broken' } }) }, async (page) => {
    await h.waitCall(page, 'take_pending_url');
    await h.settle(page);
    assert.deepEqual(await h.callNames(page), ['agent_info', 'plugin:event|listen', 'check_update', 'take_pending_url']);
    assert.equal(await h.text(page, 'diag'), 'Verificando drivers e tokens…');
    await h.emit(page, LINK_2);
    await h.waitScreen(page, 'screen-request');
    assert.deepEqual((await h.calls(page)).find((c) => c.name === 'open_request'), { name: 'open_request', args: { url: LINK_2 } });
  });
});

test('a pending link is started once; null or an empty text draws the idle screen', async () => {
  await withPage({ script: signingScript() }, async (page) => {
    await h.waitScreen(page, 'screen-request');
    const names = await h.callNames(page);
    assert.deepEqual(names.filter((n) => n === 'open_request'), ['open_request']);
    assert.ok(!names.includes('diagnostics'));
    assert.deepEqual((await h.calls(page)).find((c) => c.name === 'open_request').args, { url: LINK });
  });
  for (const pending of [null, '']) {
    await withPage({ script: { take_pending_url: { ok: pending } } }, async (page) => {
      await h.waitCall(page, 'diagnostics');
      assert.equal(await h.visibleScreen(page), 'screen-idle');
      assert.ok(!(await h.callNames(page)).includes('open_request'));
    });
  }
});

test('a link that arrives as event before the pending link is taken starts once', async () => {
  // The agent keeps the link pending and sends the event: the page sees it twice.
  await withPage({ script: signingScript({ take_pending_url: { hold: true } }) }, async (page) => {
    await h.waitHeld(page, 'take_pending_url');
    await h.emit(page, LINK);
    await h.release(page, 'take_pending_url', { ok: LINK });
    await h.waitScreen(page, 'screen-request');
    await h.settle(page);
    const names = await h.callNames(page);
    assert.equal(names.filter((n) => n === 'open_request').length, 1);
    assert.ok(!names.includes('diagnostics'), 'no idle screen drawn over the operation');
    // A link that comes after the pending one was taken is started as well, once.
    await h.emit(page, LINK_2);
    await h.waitCall(page, 'open_request', 2);
    await h.waitScreen(page, 'screen-request');
    const opens = (await h.calls(page)).filter((c) => c.name === 'open_request').map((c) => c.args.url);
    assert.deepEqual(opens, [LINK, LINK_2]);
  });
});

test('an event during an operation starts the new link at once, on any screen', async () => {
  // The first operation waits on the origin screen; the second one loads straight away.
  const script = signingScript({
    open_request: [opened('https://a.example', false, 'op-1'), opened('https://b.example', true, 'op-2')],
  });
  await withPage({ script }, async (page) => {
    await h.waitScreen(page, 'screen-origin');
    await h.emit(page, LINK_2);
    await h.waitScreen(page, 'screen-request');
    assert.equal(await h.text(page, 'req-origin'), 'https://b.example');
  });
});
