// Beginning an operation: origin confirmation, the facts of the operation and the error screen.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { LINK, LINK_2, LOG, ORIGIN, INFO, CERT_A, err, opened, signingScript } = require('./fixtures');

test.after(h.closeAll);

const UNKNOWN = opened(ORIGIN, false);

const { withPage } = h;

test('a trusted origin goes from checking to loading without the origin screen', async () => {
  await withPage({ script: signingScript({ open_request: { hold: true }, fetch_request: { hold: true } }) }, async (page) => {
    await h.waitHeld(page, 'open_request');
    assert.equal(await h.visibleScreen(page), 'screen-loading');
    assert.equal(await h.text(page, 'loading-text'), 'Verificando o pedido…');
    await h.release(page, 'open_request', opened(ORIGIN, true));
    await h.waitHeld(page, 'fetch_request');
    assert.equal(await h.text(page, 'loading-text'), 'Carregando a operação…');
    await h.release(page, 'fetch_request', { ok: INFO });
    await h.waitScreen(page, 'screen-request');
    // loadRequest shows the request screen, and drawing the cards shows it again.
    assert.deepEqual(await h.shown(page), ['screen-loading', 'screen-loading', 'screen-request', 'screen-request']);
  });
});

test('confirming an unknown origin without remembering it calls no trust_origin', async () => {
  await withPage({ script: signingScript({ open_request: UNKNOWN }) }, async (page) => {
    await h.waitScreen(page, 'screen-origin');
    assert.equal(await h.text(page, 'origin-unknown'), ORIGIN);
    assert.equal(await page.isChecked('#origin-remember'), false);
    await page.click('#origin-accept');
    await h.waitScreen(page, 'screen-request');
    const names = await h.callNames(page);
    assert.ok(!names.includes('trust_origin'));
    assert.deepEqual(names.slice(names.indexOf('open_request')), ['open_request', 'fetch_request', 'list_certificates']);
  });
});

test('remembering the origin (ticked by a click on the text) calls trust_origin first', async () => {
  await withPage({ script: signingScript({ open_request: UNKNOWN, trust_origin: { ok: null } }) }, async (page) => {
    await h.waitScreen(page, 'screen-origin');
    await page.click('text=Confiar sempre neste servidor e não perguntar de novo');
    assert.equal(await page.isChecked('#origin-remember'), true);
    await page.click('#origin-accept');
    await h.waitScreen(page, 'screen-request');
    const calls = await h.calls(page);
    const from = calls.findIndex((c) => c.name === 'open_request');
    assert.deepEqual(calls.slice(from + 1, from + 3),
      [{ name: 'trust_origin', args: { origin: ORIGIN } }, { name: 'fetch_request', args: { operation: 'op-1' } }]);
  });
});

test('a failing trust_origin is written to the console and the operation still loads', async () => {
  const script = signingScript({ open_request: UNKNOWN, trust_origin: err('config', 'falha ao gravar o arquivo') });
  await withPage({ script }, async (page) => {
    await h.waitScreen(page, 'screen-origin');
    await page.check('#origin-remember');
    await page.click('#origin-accept');
    await h.waitScreen(page, 'screen-request');
    assert.ok(page.consoleLines.some((l) => l.startsWith('trust_origin:')), page.consoleLines.join('\n'));
    assert.equal(await h.text(page, 'req-user'), 'Maria Souza');
  });
});

test('a new unknown origin never finds the box ticked by an earlier one', async () => {
  const script = signingScript({ open_request: UNKNOWN, trust_origin: { ok: null }, fetch_request: { hold: true } });
  await withPage({ script }, async (page) => {
    await h.waitScreen(page, 'screen-origin');
    await page.check('#origin-remember');
    await page.click('#origin-accept');
    await h.waitHeld(page, 'fetch_request');
    await h.emit(page, LINK_2);
    await h.waitCall(page, 'open_request', 2);
    await h.waitScreen(page, 'screen-origin');
    assert.equal(await page.isChecked('#origin-remember'), false);
  });
});

test('"Cancelar" on the origin screen cancels, closes the window and, left open, draws the idle screen', async () => {
  await withPage({ script: signingScript({ open_request: UNKNOWN }) }, async (page) => {
    await h.waitScreen(page, 'screen-origin');
    await page.click('#origin-reject');
    await h.waitCall(page, 'diagnostics');
    const names = await h.callNames(page);
    assert.deepEqual(names.slice(names.indexOf('open_request')), ['open_request', 'cancel', 'plugin:window|close', 'diagnostics']);
    assert.equal(await h.visibleScreen(page), 'screen-idle');
  });
});

test('cancelling ignores failures of cancel and of closing the window', async () => {
  const script = signingScript({ open_request: UNKNOWN, cancel: err('internal', 'x'), 'plugin:window|close': { err: 'não pode fechar' } });
  await withPage({ script }, async (page) => {
    await h.waitScreen(page, 'screen-origin');
    await page.click('#origin-reject');
    await h.waitCall(page, 'diagnostics');
    await h.waitScreen(page, 'screen-idle');
  });
});

const factCases = [
  ['version 3 and a meaning', INFO, ['Contrato de prestação.pdf (versão 3)', 'Projeto Alfa', 'Maria Souza'], 'Aprovação'],
  ['no version, empty project, null meaning', { ...INFO, document: { name: 'a.pdf', version_number: null }, project: { name: '' }, meaning: null },
    ['a.pdf', '(não informado)', 'Maria Souza'], null],
  ['version 0, missing user name, empty meaning', { ...INFO, document: { name: 'b.pdf', version_number: 0 }, user: {}, meaning: '' },
    ['b.pdf', 'Projeto Alfa', '(não informado)'], null],
  ['missing version member, empty document name', { ...INFO, document: { name: '' }, meaning: undefined },
    ['(não informado)', 'Projeto Alfa', 'Maria Souza'], null],
  ['markup in names stays text', { ...INFO, document: { name: '<b>x</b>', version_number: 12 }, meaning: '<i>m</i>' },
    ['<b>x</b> (versão 12)', 'Projeto Alfa', 'Maria Souza'], '<i>m</i>'],
];

test('the facts of the operation', async () => {
  for (const [name, info, [doc, project, user], meaning] of factCases) {
    await withPage({ script: signingScript({ fetch_request: { ok: info } }) }, async (page) => {
      await h.waitScreen(page, 'screen-request');
      assert.equal(await h.text(page, 'req-origin'), ORIGIN, name);
      assert.equal(await h.text(page, 'req-document'), doc, name);
      assert.equal(await h.text(page, 'req-project'), project, name);
      assert.equal(await h.text(page, 'req-user'), user, name);
      assert.equal(await h.isHidden(page, 'req-meaning-label'), meaning === null, name);
      assert.equal(await h.isHidden(page, 'req-meaning'), meaning === null, name);
      assert.equal(await h.text(page, 'req-meaning'), meaning === null ? '' : meaning, name);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#screen-request b, #screen-request i').length), 0, name);
    });
  }
});

// [what fails, its answer, message, hint line or null]
const errorCases = [
  ['open_request', err('invalid_launch_url', 'URL de lançamento inválida: x'), 'URL de lançamento inválida: x', null],
  ['open_request', err('origin_not_allowed', 'origem não reconhecida: y'), 'origem não reconhecida: y', 'O Agent só conversa com servidores Ondrel por HTTPS.'],
  ['fetch_request', err('server', 'expirou', 'request_expired'), 'expirou', 'Volte ao Ondrel e clique em Assinar de novo: a operação expirou.'],
  ['fetch_request', err('server', 'fechada', 'request_closed'), 'fechada', 'Esta operação já foi concluída ou cancelada. Volte ao Ondrel e comece outra.'],
  ['fetch_request', err('server', 'token inválido', 'invalid_token'), 'token inválido', 'O pedido não é válido. Volte ao Ondrel e clique em Assinar de novo.'],
  ['fetch_request', err('network', 'sem rede', 'invalid_token'), 'sem rede', 'O pedido não é válido. Volte ao Ondrel e clique em Assinar de novo.'],
  ['fetch_request', err('server', 'algoritmo', 'unsupported_algorithm'), 'algoritmo', null],
  ['fetch_request', err('server', 'protótipo', 'constructor'), 'protótipo', null],
  ['fetch_request', err('agent_outdated', 'versão antiga'), 'versão antiga', 'Baixe a versão mais recente do Ondrel Signing Agent em https://ondrel.com.br.'],
  ['fetch_request', err('invalid_response', 'resposta inválida'), 'resposta inválida', 'O servidor respondeu em um formato que este Agent não entende. Pode ser uma versão diferente do Ondrel: mande o arquivo de log ao suporte.'],
  ['fetch_request', err('network', 'falha de rede'), 'falha de rede', 'Verifique a conexão com a internet e se o servidor está acessível.'],
  ['fetch_request', { err: 'command fetch_request not allowed' }, 'command fetch_request not allowed', null],
  ['fetch_request', { err: { code: 'network', message: '' } }, '[object Object]', null],
];

test('failures of open_request and fetch_request go to the error screen with hint and log line', async () => {
  for (const [where, answer, message, hint] of errorCases) {
    await withPage({ script: signingScript({ [where]: answer }) }, async (page) => {
      await h.waitScreen(page, 'screen-error');
      assert.equal(await h.text(page, 'error-text'), message, message);
      const support = 'Detalhes para o suporte: ' + LOG;
      assert.equal(await h.text(page, 'error-hint'), hint === null ? support : hint + '\n' + support, message);
    });
  }
});

test('the error screen without hint and without log path leaves the hint paragraph empty', async () => {
  const script = signingScript({
    agent_info: { ok: { version: '0.1.3', dev: false, known_origins: [], log_path: '' } },
    fetch_request: err('server', 'x', 'unexpected'),
  });
  await withPage({ script }, async (page) => {
    await h.waitScreen(page, 'screen-error');
    assert.equal(await h.text(page, 'error-hint'), '');
  });
});

test('"Fechar" on the error screen cancels, closes and draws the idle screen', async () => {
  await withPage({ script: signingScript({ fetch_request: err('network', 'sem rede') }) }, async (page) => {
    await h.waitScreen(page, 'screen-error');
    await page.click('#btn-close-error');
    await h.waitCall(page, 'diagnostics');
    const names = await h.callNames(page);
    assert.deepEqual(names.slice(names.indexOf('fetch_request')), ['fetch_request', 'cancel', 'plugin:window|close', 'diagnostics']);
    await h.waitScreen(page, 'screen-idle');
  });
});

test('answers of a cancelled operation change nothing on the idle screen drawn after it', async () => {
  await withPage({ script: signingScript({ list_certificates: { hold: true } }) }, async (page) => {
    await h.waitHeld(page, 'list_certificates');
    await page.click('#btn-cancel');
    await h.waitCall(page, 'diagnostics');
    await h.waitScreen(page, 'screen-idle');
    await h.release(page, 'list_certificates', { ok: [CERT_A] });
    await h.settle(page);
    assert.equal(await h.visibleScreen(page), 'screen-idle');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#cert-list .cert').length), 0);
  });
});

test('a link that arrives while "Cancelar" waits for cancel keeps the window open on the new operation', async () => {
  const script = signingScript({ open_request: [UNKNOWN, opened('https://b.example', true, 'op-2')], cancel: { hold: true } });
  await withPage({ script }, async (page) => {
    await h.waitScreen(page, 'screen-origin');
    await page.click('#origin-reject');
    await h.waitHeld(page, 'cancel');
    await h.emit(page, LINK_2);
    await h.waitScreen(page, 'screen-request');
    await h.release(page, 'cancel', { ok: null });
    await h.settle(page);
    const names = await h.callNames(page);
    assert.ok(!names.includes('plugin:window|close'));
    assert.ok(!names.includes('diagnostics'));
    assert.equal(await h.visibleScreen(page), 'screen-request');
    assert.equal(await h.text(page, 'req-origin'), 'https://b.example');
  });
});
