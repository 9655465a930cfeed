// Confirming the signature: busy state, PIN handling, failures by code, and the done screen.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { LINK, LINK_2, LOG, ORIGIN, INFO, CERT_A, CERT_B, EXPIRED, err, opened, signingScript } = require('./fixtures');

test.after(h.closeAll);

const CHOSEN = { ok: { signer_name: 'MARIA SOUZA', policy_id: null, bytes_to_sign_len: 32 } };
const signed = (signature) => ({ ok: { status: 'completed', signature } });
const SIGNED = signed({ sequence: 7, validation_status: 'valid', signer_name: 'MARIA SOUZA' });

function withRequest(over, body, opts = {}) {
  const script = signingScript({ choose_certificate: CHOSEN, sign: SIGNED, ...over });
  return h.withPage({ ...opts, script }, async (page) => {
    await h.waitScreen(page, 'screen-request');
    await page.waitForSelector('#cert-list .cert.selected');
    await body(page);
  });
}

const flowCalls = async (page) => (await h.calls(page)).filter((c) => ['choose_certificate', 'sign', 'list_certificates', 'cancel'].includes(c.name));

test('signing: busy while the calls run, the PIN field emptied first, then the done screen', async () => {
  await withRequest({ sign: { hold: true } }, async (page) => {
    await page.fill('#pin', '12 34');
    await page.click('#btn-sign');
    await h.waitHeld(page, 'sign');
    assert.equal(await page.inputValue('#pin'), '');
    assert.equal(await h.text(page, 'btn-sign'), 'Assinando…');
    assert.equal(await h.isDisabled(page, 'btn-sign'), true);
    assert.equal(await h.isDisabled(page, 'btn-cancel'), true);
    // Neither Enter nor a click submits a second time.
    await page.fill('#pin', '5');
    await page.press('#pin', 'Enter');
    await h.settle(page);
    assert.equal(await h.submits(page), 1);
    await h.release(page, 'sign', SIGNED);
    await h.waitScreen(page, 'screen-done');
    assert.deepEqual(await flowCalls(page), [
      { name: 'list_certificates' },
      { name: 'choose_certificate', args: { certId: CERT_A.id, operation: 'op-1' } },
      { name: 'sign', args: { pin: '12 34', operation: 'op-1' } },
    ]);
    assert.equal(await h.text(page, 'done-text'), 'Assinatura 7 de MARIA SOUZA registrada (validação válida).');
    assert.equal(await h.isHidden(page, 'done-update'), true);
    assert.equal(await h.text(page, 'btn-sign'), 'Assinar');
    assert.equal(await h.isDisabled(page, 'btn-sign'), false);
    assert.equal(await h.isDisabled(page, 'btn-cancel'), false);
  });
});

test('the chosen card is the one sent', async () => {
  await withRequest({ list_certificates: { ok: [CERT_A, CERT_B] } }, async (page) => {
    await page.click('text=EMPRESA LTDA');
    await page.fill('#pin', '1');
    await page.press('#pin', 'Enter');
    await h.waitScreen(page, 'screen-done');
    assert.deepEqual((await flowCalls(page)).find((c) => c.name === 'choose_certificate').args, { certId: CERT_B.id, operation: 'op-1' });
  });
});

test('an empty PIN is refused by the field itself; "Cancelar" never submits', async () => {
  await withRequest({}, async (page) => {
    await page.click('#btn-sign');
    await h.settle(page);
    assert.equal(await h.submits(page), 0);
    await page.click('#btn-cancel');
    await h.waitCall(page, 'diagnostics');
    assert.equal(await h.submits(page), 0);
    assert.deepEqual((await flowCalls(page)).map((c) => c.name), ['list_certificates', 'cancel']);
  });
});

test('a wrong PIN keeps the operation prepared: the next confirmation calls only sign', async () => {
  const wrong = err('pin_incorrect', 'PIN incorreto — atenção: última tentativa antes do bloqueio');
  await withRequest({ list_certificates: { ok: [CERT_A, CERT_B] }, sign: [wrong, SIGNED] }, async (page) => {
    await page.click('text=EMPRESA LTDA');
    await page.fill('#pin', '0000');
    await page.click('#btn-sign');
    await page.waitForSelector('#sign-error:not([hidden])');
    assert.equal(await h.text(page, 'sign-error'), 'PIN incorreto — atenção: última tentativa antes do bloqueio');
    assert.equal(await h.visibleScreen(page), 'screen-request');
    assert.equal(await page.inputValue('#pin'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pin');
    assert.equal(await page.evaluate(() => document.querySelector('.cert.selected input').value), CERT_B.id);
    assert.equal(await h.isDisabled(page, 'btn-sign'), false);
    assert.equal(await h.text(page, 'btn-sign'), 'Assinar');
    await page.fill('#pin', '1234');
    await page.press('#pin', 'Enter');
    await h.waitScreen(page, 'screen-done');
    assert.deepEqual((await flowCalls(page)).map((c) => [c.name, c.args]), [
      ['list_certificates', undefined],
      ['choose_certificate', { certId: CERT_B.id, operation: 'op-1' }],
      ['sign', { pin: '0000', operation: 'op-1' }],
      ['sign', { pin: '1234', operation: 'op-1' }],
    ]);
  });
});

test('certificate_not_found from choose_certificate reloads the list; the next confirmation chooses again', async () => {
  const gone = err('certificate_not_found', 'certificado não encontrado no token: o token foi removido?');
  const over = { list_certificates: [{ ok: [CERT_A, CERT_B] }, { ok: [CERT_B] }], choose_certificate: [gone, CHOSEN] };
  await withRequest(over, async (page) => {
    await page.fill('#pin', '1');
    await page.click('#btn-sign');
    await h.waitCall(page, 'list_certificates', 2);
    await page.waitForFunction(() => document.querySelectorAll('#cert-list .cert').length === 1);
    assert.equal(await h.text(page, 'sign-error'), 'certificado não encontrado no token: o token foi removido?');
    assert.equal(await h.isHidden(page, 'sign-error'), false);
    assert.equal(await h.isDisabled(page, 'btn-sign'), false);
    await page.fill('#pin', '2');
    await page.click('#btn-sign');
    await h.waitScreen(page, 'screen-done');
    assert.deepEqual((await flowCalls(page)).map((c) => [c.name, c.args]), [
      ['list_certificates', undefined],
      ['choose_certificate', { certId: CERT_A.id, operation: 'op-1' }],
      ['list_certificates', undefined],
      ['choose_certificate', { certId: CERT_B.id, operation: 'op-1' }],
      ['sign', { pin: '2', operation: 'op-1' }],
    ]);
  });
});

test('no_private_key from sign reloads the list; a reload without valid certificate keeps "Assinar" disabled', async () => {
  const over = { list_certificates: [{ ok: [CERT_A] }, { ok: [EXPIRED] }], sign: err('no_private_key', 'chave privada ausente') };
  await withRequest(over, async (page) => {
    await page.fill('#pin', '1');
    await page.click('#btn-sign');
    await h.waitCall(page, 'list_certificates', 2);
    await page.waitForSelector('#cert-list .cert.disabled');
    await h.settle(page);
    assert.equal(await h.text(page, 'sign-error'), 'chave privada ausente');
    assert.equal(await h.isDisabled(page, 'btn-sign'), true);
    assert.equal(await h.text(page, 'btn-sign'), 'Assinar');
    assert.equal(await h.isDisabled(page, 'btn-cancel'), false);
  });
});

test('a reload that shows a listing error keeps "Assinar" disabled', async () => {
  const over = { list_certificates: [{ ok: [CERT_A] }, err('internal', 'falha interna')], choose_certificate: err('certificate_not_found', 'sumiu') };
  await withRequest(over, async (page) => {
    await page.fill('#pin', '1');
    await page.click('#btn-sign');
    await page.waitForSelector('#cert-list .cert-empty.error');
    await h.settle(page);
    assert.equal(await h.isDisabled(page, 'btn-sign'), true);
    assert.equal(await h.isDisabled(page, 'btn-cancel'), false);
  });
});

test('other failures go to the error screen, the hint by reason before code, then the log line', async () => {
  const cases = [
    ['sign', err('pin_locked', 'PIN bloqueado'), 'Desbloqueie o PIN com o software do fabricante do token.'],
    ['sign', err('token_removed', 'token removido'), 'O token foi removido. Conecte-o e comece de novo a partir do Ondrel.'],
    ['sign', err('server', 'encerrada', 'request_closed'), 'Esta operação já foi concluída ou cancelada. Volte ao Ondrel e comece outra.'],
    ['choose_certificate', err('network', 'sem rede', 'request_expired'), 'Volte ao Ondrel e clique em Assinar de novo: a operação expirou.'],
    ['choose_certificate', err('invalid_state', 'estado inválido da operação: nenhuma operação aberta'), null],
  ];
  for (const [where, answer, hint] of cases) {
    await withRequest({ [where]: answer }, async (page) => {
      await page.fill('#pin', '1');
      await page.click('#btn-sign');
      await h.waitScreen(page, 'screen-error');
      assert.equal(await h.text(page, 'error-text'), answer.err.message);
      const support = 'Detalhes para o suporte: ' + LOG;
      assert.equal(await h.text(page, 'error-hint'), hint ? hint + '\n' + support : support);
      assert.equal(await page.evaluate(() => document.getElementById('error-hint').innerText), hint ? hint + '\n' + support : support);
    });
  }
});

const doneCases = [
  [{ sequence: null, validation_status: 'valid', signer_name: 'Ana' }, 'Assinatura  de Ana registrada (validação válida).'],
  [{ sequence: 0, validation_status: 'invalid', signer_name: 'Ana' }, 'Assinatura  de Ana registrada (validação INVÁLIDA).'],
  [{ validation_status: 'indeterminate', signer_name: null }, 'Assinatura  de Maria Souza registrada (validação indeterminada).'],
  [{ sequence: 12, validation_status: 'pending_review', signer_name: '' }, 'Assinatura 12 de Maria Souza registrada (validação pending_review).'],
  [{ sequence: 3, validation_status: null, signer_name: '<b>B</b>' }, 'Assinatura 3 de <b>B</b> registrada (validação ).'],
];

test('the done screen texts', async () => {
  for (const [signature, expected] of doneCases) {
    await withRequest({ sign: signed(signature) }, async (page) => {
      await page.fill('#pin', '1');
      await page.click('#btn-sign');
      await h.waitScreen(page, 'screen-done');
      assert.equal(await h.text(page, 'done-text'), expected);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#done-text *').length), 0);
    });
  }
});

test('"Fechar" on the done screen closes the window', async () => {
  await withRequest({}, async (page) => {
    await page.fill('#pin', '1');
    await page.click('#btn-sign');
    await h.waitScreen(page, 'screen-done');
    await page.click('#btn-close-done');
    await h.waitCall(page, 'plugin:window|close');
    await h.settle(page);
    assert.deepEqual((await h.callNames(page)).slice(-2), ['sign', 'plugin:window|close']);
  });
});

test('a new link during a signature: the late answer shows no done screen and the form is usable again', async () => {
  const over = { sign: { hold: true }, list_certificates: [{ ok: [CERT_A] }, { ok: [CERT_B] }] };
  await withRequest(over, async (page) => {
    await page.fill('#pin', '1');
    await page.click('#btn-sign');
    await h.waitHeld(page, 'sign');
    await h.emit(page, LINK_2);
    await h.waitCall(page, 'list_certificates', 2);
    await page.waitForFunction((id) => document.querySelector('.cert.selected input')?.value === id, CERT_B.id);
    await h.release(page, 'sign', SIGNED);
    await h.settle(page);
    assert.equal(await h.visibleScreen(page), 'screen-request');
    assert.equal(await h.text(page, 'btn-sign'), 'Assinar');
    assert.equal(await h.isDisabled(page, 'btn-cancel'), false);
    // "Assinar" came up where the earlier one was: held for a moment, then usable.
    await page.waitForFunction(() => !document.getElementById('btn-sign').disabled);
  });
});

test('a new link while choose_certificate runs: the earlier confirmation does not go on to sign', async () => {
  await withRequest({ choose_certificate: { hold: true } }, async (page) => {
    await page.fill('#pin', '1');
    await page.click('#btn-sign');
    await h.waitHeld(page, 'choose_certificate');
    await h.emit(page, LINK_2);
    await h.waitCall(page, 'list_certificates', 2);
    await h.release(page, 'choose_certificate', CHOSEN);
    await h.settle(page);
    assert.ok(!(await h.callNames(page)).includes('sign'));
    assert.equal(await h.visibleScreen(page), 'screen-request');
  });
});

// The agent acts on a step only for the operation it names, so every step names the operation of
// the screen the page shows: after a new link, the new one, also while a step of the earlier one is
// still on its way.
test('each step names the operation of its screen; after a new link, the new operation', async () => {
  const script = signingScript({
    open_request: [opened(ORIGIN, true, 'op-1'), opened('https://outro.exemplo.com.br', true, 'op-2')],
    fetch_request: [{ hold: true }, { ok: INFO }],
    cancel: { ok: null },
  });
  await h.withPage({ script }, async (page) => {
    await h.waitHeld(page, 'fetch_request');
    await h.emit(page, LINK_2);
    await h.waitScreen(page, 'screen-request');
    await page.waitForSelector('#cert-list .cert.selected');
    await h.release(page, 'fetch_request', { ok: INFO });
    await h.settle(page);
    await page.click('#btn-cancel');
    await h.waitCall(page, 'diagnostics');
    const steps = (await h.calls(page)).filter((c) => ['fetch_request', 'cancel'].includes(c.name));
    assert.deepEqual(steps, [
      { name: 'fetch_request', args: { operation: 'op-1' } },
      { name: 'fetch_request', args: { operation: 'op-2' } },
      { name: 'cancel', args: { operation: 'op-2' } },
    ]);
  });
});

// A link the agent refused opened nothing, and the agent keeps the operation under way open: the
// refused link's error screen stands for that operation, and "Fechar" ends it as closing the
// operation's own screen would. Refused on the idle screen, or after an operation ended on its done
// or error screen, the link stands for none: "Fechar" sends no cancel.
test('"Fechar" after a refused link cancels the operation under way that it displaced, and no other', async () => {
  const refused = err('invalid_launch_url', 'URL de lançamento inválida: x');
  const LINK_3 = 'ondrel-sign://sign?origin=https%3A%2F%2Fterceiro.exemplo.com.br&request=tok-3';
  const onRequest = (page) => page.waitForSelector('#cert-list .cert.selected');
  const then = (open, over = {}) => ({ open_request: [open, refused], choose_certificate: CHOSEN, sign: SIGNED, ...over });
  const cases = [
    { name: 'the first link', over: { open_request: refused }, links: [], cancels: [] },
    { name: 'on the origin screen', over: then(opened(ORIGIN, false, 'op-1')),
      before: (page) => h.waitScreen(page, 'screen-origin'), links: [LINK_2], cancels: ['op-1'] },
    { name: 'while the operation loads', over: then(opened(ORIGIN, true, 'op-1'), { fetch_request: { hold: true } }),
      before: (page) => h.waitHeld(page, 'fetch_request'), links: [LINK_2], cancels: ['op-1'] },
    { name: 'on the request screen', over: then(opened(ORIGIN, true, 'op-1')),
      before: onRequest, links: [LINK_2], cancels: ['op-1'] },
    { name: 'on the token wait screen', clock: true,
      over: then(opened(ORIGIN, true, 'op-1'), { list_certificates: err('no_token', 'nenhum token'), rescan_certificates: err('no_token', 'nenhum token') }),
      before: (page) => h.waitScreen(page, 'screen-token'), links: [LINK_2], cancels: ['op-1'] },
    { name: 'on the error screen of a refused link', over: then(opened(ORIGIN, true, 'op-1')),
      before: onRequest, links: [LINK_2, LINK_3], cancels: ['op-1'] },
    { name: 'on the done screen', over: then(opened(ORIGIN, true, 'op-1')),
      before: async (page) => {
        await onRequest(page);
        await page.fill('#pin', '1');
        await page.press('#pin', 'Enter');
        await h.waitScreen(page, 'screen-done');
      },
      links: [LINK_2], cancels: [] },
    { name: 'on the error screen', over: then(opened(ORIGIN, true, 'op-1'), { fetch_request: err('server', 'fechada', 'request_closed') }),
      before: (page) => h.waitScreen(page, 'screen-error'), links: [LINK_2], cancels: [] },
    { name: 'on the idle screen after a cancel', over: then(opened(ORIGIN, true, 'op-1')),
      before: async (page) => {
        await onRequest(page);
        await page.click('#btn-cancel');
        await h.waitScreen(page, 'screen-idle');
      },
      links: [LINK_2], cancels: [] },
  ];
  for (const c of cases) {
    await h.withPage({ script: signingScript(c.over), clock: c.clock }, async (page) => {
      if (c.before) await c.before(page);
      for (const [i, link] of c.links.entries()) {
        await h.emit(page, link);
        await h.waitCall(page, 'open_request', i + 2);
        await h.settle(page);
      }
      await h.waitScreen(page, 'screen-error');
      assert.equal(await h.text(page, 'error-text'), 'URL de lançamento inválida: x', c.name);
      const idles = (await h.callNames(page)).filter((n) => n === 'diagnostics').length;
      await page.click('#btn-close-error');
      await h.waitCall(page, 'diagnostics', idles + 1);
      const calls = await h.calls(page);
      const after = calls.slice(calls.map((x) => x.name).lastIndexOf('open_request') + 1);
      assert.deepEqual(after, [
        ...c.cancels.map((operation) => ({ name: 'cancel', args: { operation } })),
        { name: 'plugin:window|close' },
        { name: 'diagnostics' },
      ], c.name);
      await h.waitScreen(page, 'screen-idle');
    });
  }
});

// A double click on the web application's button hands the same link over twice, at once or after
// the operation has loaded. While that operation is under way the page keeps its screen, with the
// certificate chosen and the PIN typed, and calls nothing again; once it has ended (done or error
// screen) the same link starts anew, as any link does.
test('the same link again keeps an operation under way and starts an ended one anew', async () => {
  const unknown = opened(ORIGIN, false);
  const cases = [
    { name: 'while open_request runs', over: { open_request: { hold: true } }, kept: true,
      before: async (page) => h.waitHeld(page, 'open_request'),
      after: async (page) => {
        await h.release(page, 'open_request', opened(ORIGIN, true));
        await h.waitScreen(page, 'screen-request');
      } },
    { name: 'on the origin screen', over: { open_request: unknown }, kept: true,
      before: async (page) => h.waitScreen(page, 'screen-origin'), screen: 'screen-origin' },
    { name: 'on the request screen with a PIN typed', over: {}, kept: true,
      before: async (page) => {
        await h.waitScreen(page, 'screen-request');
        await page.waitForSelector('#cert-list .cert.selected');
        await page.fill('#pin', '12');
      },
      screen: 'screen-request', pin: '12' },
    { name: 'on the done screen', over: {}, kept: false,
      before: async (page) => {
        await page.waitForSelector('#cert-list .cert.selected');
        await page.fill('#pin', '1');
        await page.press('#pin', 'Enter');
        await h.waitScreen(page, 'screen-done');
      } },
    { name: 'on the error screen', over: { fetch_request: [err('server', 'fechado'), { ok: INFO }] }, kept: false,
      before: async (page) => h.waitScreen(page, 'screen-error') },
  ];
  for (const c of cases) {
    const script = signingScript({ choose_certificate: CHOSEN, sign: SIGNED, ...c.over });
    await h.withPage({ script }, async (page) => {
      await c.before(page);
      const opensBefore = (await h.callNames(page)).filter((n) => n === 'open_request').length;
      await h.emit(page, LINK);
      if (c.after) await c.after(page);
      await h.settle(page);
      const names = await h.callNames(page);
      const opens = names.filter((n) => n === 'open_request').length;
      if (c.kept) {
        assert.equal(opens, opensBefore, c.name);
        assert.equal(names.filter((n) => n === 'fetch_request').length, c.screen === 'screen-origin' ? 0 : 1, c.name);
        if (c.screen) assert.equal(await h.visibleScreen(page), c.screen, c.name);
        if (c.pin) assert.equal(await page.inputValue('#pin'), c.pin, c.name);
      } else {
        await h.waitCall(page, 'open_request', opensBefore + 1);
      }
    });
  }
});
