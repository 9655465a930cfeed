// The update check and both offers (idle screen and done screen), with their failures.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { err, signingScript } = require('./fixtures');

test.after(h.closeAll);

const UPDATE = { ok: { version: '0.2.0', current_version: '0.1.3', notes: 'Correções <b>importantes</b>' } };
const SIGNED = { ok: { status: 'completed', signature: { sequence: 1, validation_status: 'valid', signer_name: 'A' } } };
const signingWith = (over) => signingScript({ choose_certificate: { ok: {} }, sign: SIGNED, ...over });

const withPage = (script, body) => h.withPage({ script }, body);

async function signToDone(page) {
  await h.waitScreen(page, 'screen-request');
  await page.waitForSelector('.cert.selected');
  await page.fill('#pin', '1');
  await page.click('#btn-sign');
  await h.waitScreen(page, 'screen-done');
}

test('no update (null or a failing check): no offer on either screen', async () => {
  for (const answer of [{ ok: null }, err('internal', 'x'), { err: 'refused' }]) {
    await withPage(signingWith({ check_update: answer, take_pending_url: { ok: null } }), async (page) => {
      await h.waitCall(page, 'diagnostics');
      await h.settle(page);
      assert.equal(await h.isHidden(page, 'update-box'), true);
      assert.equal(await h.text(page, 'update-version'), '');
      assert.equal(await h.text(page, 'done-update-version'), '');
    });
  }
  await withPage(signingWith({ check_update: err('internal', 'x') }), async (page) => {
    await signToDone(page);
    assert.equal(await h.isHidden(page, 'done-update'), true);
  });
});

test('an update fills both offers as text; the idle box shows at once', async () => {
  await withPage({ check_update: UPDATE }, async (page) => {
    await h.waitCall(page, 'diagnostics');
    await page.waitForSelector('#update-box:not([hidden])');
    assert.equal(await h.text(page, 'update-version'), '0.2.0 (instalada: 0.1.3)');
    assert.equal(await h.text(page, 'update-notes'), 'Correções <b>importantes</b>');
    assert.equal(await h.text(page, 'done-update-version'), '0.2.0 (instalada: 0.1.3)');
    assert.equal(await h.isHidden(page, 'done-update'), true);
  });
  await withPage({ check_update: { ok: { version: '0.2.0', current_version: '0.1.3', notes: null } } }, async (page) => {
    await page.waitForSelector('#update-box:not([hidden])');
    assert.equal(await h.text(page, 'update-notes'), '');
  });
});

test('the check runs once also when the page opens into an operation, and the done screen offers it', async () => {
  await withPage(signingWith({ check_update: UPDATE }), async (page) => {
    await signToDone(page);
    assert.equal(await h.isHidden(page, 'done-update'), false);
    assert.equal(await h.text(page, 'done-update-version'), '0.2.0 (instalada: 0.1.3)');
    assert.equal((await h.callNames(page)).filter((n) => n === 'check_update').length, 1);
  });
});

test('an update found after the done screen was filled fills its version but does not show it', async () => {
  await withPage(signingWith({ check_update: { hold: true } }), async (page) => {
    await signToDone(page);
    await h.release(page, 'check_update', UPDATE);
    await h.settle(page);
    assert.equal(await h.text(page, 'done-update-version'), '0.2.0 (instalada: 0.1.3)');
    assert.equal(await h.isHidden(page, 'done-update'), true);
  });
});

test('installing from the idle offer: "Baixando…" while it runs', async () => {
  await withPage({ check_update: UPDATE, install_update: { hold: true } }, async (page) => {
    await page.waitForSelector('#update-box:not([hidden])');
    await page.click('#btn-update');
    await h.waitHeld(page, 'install_update');
    assert.equal(await h.text(page, 'btn-update'), 'Baixando…');
    assert.equal(await h.isDisabled(page, 'btn-update'), true);
  });
});

test('an idle installation failure replaces the notes and offers "Tentar de novo", which calls again', async () => {
  const script = {
    check_update: UPDATE,
    install_update: [err('update_failed', 'falha ao instalar a atualização: assinatura inválida'), err('no_update', 'nenhuma atualização pendente')],
  };
  await withPage(script, async (page) => {
    await page.waitForSelector('#update-box:not([hidden])');
    await page.click('#btn-update');
    await page.waitForFunction(() => document.getElementById('btn-update').textContent === 'Tentar de novo');
    assert.equal(await h.text(page, 'update-notes'), 'falha ao instalar a atualização: assinatura inválida');
    assert.equal(await h.isDisabled(page, 'btn-update'), false);
    await page.click('#btn-update');
    await h.waitCall(page, 'install_update', 2);
    await page.waitForFunction(() => document.getElementById('update-notes').textContent === 'nenhuma atualização pendente');
    assert.equal(await h.text(page, 'btn-update'), 'Tentar de novo');
    assert.equal(await h.isDisabled(page, 'btn-update'), false);
  });
});

test('installing from the done offer: "Baixando…", and a failure stays on the disabled button', async () => {
  await withPage(signingWith({ check_update: UPDATE, install_update: { hold: true } }), async (page) => {
    await signToDone(page);
    await page.click('#btn-update-done');
    await h.waitHeld(page, 'install_update');
    assert.equal(await h.text(page, 'btn-update-done'), 'Baixando…');
    assert.equal(await h.isDisabled(page, 'btn-update-done'), true);
    await h.release(page, 'install_update', err('update_failed', 'falha ao instalar a atualização: rede'));
    await page.waitForFunction(() => document.getElementById('btn-update-done').textContent !== 'Baixando…');
    assert.equal(await h.text(page, 'btn-update-done'), 'falha ao instalar a atualização: rede');
    assert.equal(await h.isDisabled(page, 'btn-update-done'), true);
    assert.equal(await h.text(page, 'update-notes'), 'Correções <b>importantes</b>');
  });
});
