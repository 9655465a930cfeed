// Listing the certificates and waiting for a token. The page runs on a fake clock here, so that
// each 2-second pause passes when the test says so.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { LINK_2, CERT_A, CERT_B, err, signingScript } = require('./fixtures');

test.after(h.closeAll);

const NO_DRIVER = 'Nenhum driver de token encontrado nesta máquina. Instale o software do fabricante do seu token.';

const withPage = (script, body) => h.withPage({ script, clock: true }, body);

const rescans = async (page) => (await h.callNames(page)).filter((n) => n === 'rescan_certificates').length;

// One attempt: the pause passes, then the rescan is answered.
async function attempt(page, n) {
  await page.clock.runFor(2000);
  await h.waitCall(page, 'rescan_certificates', n);
  await h.settle(page);
}

for (const [name, listing] of [['an empty list', { ok: [] }], ['no_token', err('no_token', 'nenhum token')], ['module_not_found', err('module_not_found', 'nenhum módulo')]]) {
  test('a listing with ' + name + ' begins the token wait; certificates end it', async () => {
    const script = signingScript({
      list_certificates: listing,
      rescan_certificates: [{ ok: [] }, err('no_token', 'x'), err('module_not_found', 'y'), { ok: [] }, { ok: [CERT_A, CERT_B] }],
    });
    await withPage(script, async (page) => {
      await h.waitScreen(page, 'screen-token');
      assert.equal(await h.text(page, 'token-hint'), 'Procurando…');
      // The first rescan waits for the pause.
      await page.clock.runFor(1999);
      await h.settle(page);
      assert.equal(await rescans(page), 0);
      const hints = [];
      for (let n = 1; n <= 4; n += 1) {
        await attempt(page, n);
        hints.push(await h.text(page, 'token-hint'));
      }
      assert.deepEqual(hints, ['Procurando… (1)', 'Procurando… (2)', NO_DRIVER, 'Procurando… (4)']);
      assert.equal(await h.visibleScreen(page), 'screen-token');
      await attempt(page, 5);
      await h.waitScreen(page, 'screen-request');
      assert.equal(await page.evaluate(() => document.querySelectorAll('#cert-list .cert').length), 2);
      // The wait is over: no further rescan however long the page stays.
      await page.clock.runFor(10000);
      await h.settle(page);
      assert.equal(await rescans(page), 5);
    });
  });
}

test('any other rescan failure ends the wait on the error screen', async () => {
  const script = signingScript({ list_certificates: { ok: [] }, rescan_certificates: [{ ok: [] }, err('pkcs11', 'C_GetSlotList falhou: CKR_GENERAL_ERROR')] });
  await withPage(script, async (page) => {
    await h.waitScreen(page, 'screen-token');
    await attempt(page, 1);
    await attempt(page, 2);
    await h.waitScreen(page, 'screen-error');
    assert.equal(await h.text(page, 'error-text'), 'C_GetSlotList falhou: CKR_GENERAL_ERROR');
    await page.clock.runFor(10000);
    await h.settle(page);
    assert.equal(await rescans(page), 2);
  });
});

test('"Cancelar" while a rescan is on its way ends the wait; the late reply draws nothing', async () => {
  const script = signingScript({ list_certificates: { ok: [] }, rescan_certificates: { hold: true } });
  await withPage(script, async (page) => {
    await h.waitScreen(page, 'screen-token');
    await page.clock.runFor(2000);
    await h.waitHeld(page, 'rescan_certificates');
    await page.click('#token-cancel');
    await h.waitCall(page, 'diagnostics');
    const names = await h.callNames(page);
    assert.deepEqual(names.slice(names.indexOf('rescan_certificates')), ['rescan_certificates', 'cancel', 'plugin:window|close', 'diagnostics']);
    await h.waitScreen(page, 'screen-idle');
    await h.release(page, 'rescan_certificates', { ok: [CERT_A] });
    await h.settle(page);
    assert.equal(await h.visibleScreen(page), 'screen-idle');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#cert-list .cert').length), 0);
    assert.equal(await h.text(page, 'token-hint'), 'Procurando…');
    await page.clock.runFor(10000);
    await h.settle(page);
    assert.equal(await rescans(page), 1);
  });
});

test('"Cancelar" during the pause calls no further rescan', async () => {
  const script = signingScript({ list_certificates: { ok: [] }, rescan_certificates: { ok: [] } });
  await withPage(script, async (page) => {
    await h.waitScreen(page, 'screen-token');
    await attempt(page, 1);
    await page.click('#token-cancel');
    await h.waitCall(page, 'diagnostics');
    await page.clock.runFor(10000);
    await h.settle(page);
    assert.equal(await rescans(page), 1);
  });
});

test('a new link during a rescan ends the wait: its late certificates are not drawn over the new operation', async () => {
  const script = signingScript({
    list_certificates: [{ ok: [] }, { hold: true }],
    rescan_certificates: { hold: true },
  });
  await withPage(script, async (page) => {
    await h.waitScreen(page, 'screen-token');
    await page.clock.runFor(2000);
    await h.waitHeld(page, 'rescan_certificates');
    await h.emit(page, LINK_2);
    await h.waitHeld(page, 'list_certificates');
    await h.release(page, 'rescan_certificates', { ok: [CERT_A] });
    await h.settle(page);
    assert.equal(await h.visibleScreen(page), 'screen-request');
    assert.equal(await h.html(page, 'cert-list'), '<div class="cert-empty muted">Procurando certificados no token…</div>');
    await h.release(page, 'list_certificates', { ok: [CERT_B] });
    await h.settle(page);
    const ids = await page.evaluate(() => [...document.querySelectorAll('#cert-list input')].map((i) => i.value));
    assert.deepEqual(ids, [CERT_B.id]);
  });
});

test('an earlier wait does not go on when the new operation begins its own wait during the pause', async () => {
  const script = signingScript({ list_certificates: { ok: [] }, rescan_certificates: { ok: [] } });
  await withPage(script, async (page) => {
    await h.waitScreen(page, 'screen-token');
    await page.clock.runFor(1000);
    await h.emit(page, LINK_2);
    await h.waitCall(page, 'list_certificates', 2);
    await h.settle(page);
    assert.equal(await h.visibleScreen(page), 'screen-token');
    // The first wait's pause ends here, the second's a second later: only the second rescans.
    await page.clock.runFor(1000);
    await h.settle(page);
    assert.equal(await rescans(page), 0);
    await page.clock.runFor(1000);
    await h.waitCall(page, 'rescan_certificates', 1);
    await page.clock.runFor(2000);
    await h.waitCall(page, 'rescan_certificates', 2);
    await h.settle(page);
    assert.equal(await rescans(page), 2);
    assert.equal(await h.text(page, 'token-hint'), 'Procurando… (2)');
  });
});

test('any other listing failure stays on the request screen with the message and the hint of its code', async () => {
  const cases = [
    [err('token_removed', 'token removido <agora>', 'network'), 'O token foi removido. Conecte-o e comece de novo a partir do Ondrel.'],
    [err('internal', 'falha interna', 'network'), ''],
    [{ err: 'plain <text>' }, ''],
  ];
  for (const [answer, hint] of cases) {
    await withPage(signingScript({ list_certificates: answer }), async (page) => {
      await h.waitScreen(page, 'screen-request');
      await h.settle(page);
      const message = typeof answer.err === 'string' ? answer.err : answer.err.message;
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#cert-list > *')].map((e) => [e.tagName, e.className, e.textContent])),
        [['DIV', 'cert-empty error', message]]);
      assert.equal(await h.text(page, 'cert-hint'), hint);
      assert.equal(await h.isDisabled(page, 'btn-sign'), true);
      assert.equal(await h.isDisabled(page, 'btn-cancel'), false);
      await page.fill('#pin', '1234');
      await page.press('#pin', 'Enter');
      await h.settle(page);
      assert.equal(await h.submits(page), 0);
      assert.ok(!(await h.callNames(page)).includes('choose_certificate'));
      await page.click('#btn-cancel');
      await h.waitCall(page, 'cancel');
    });
  }
});
