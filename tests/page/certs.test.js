// The certificate cards: default selection, expired certificates, test tokens, hints and escaping.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { cert, CERT_A, CERT_B, EXPIRED, signingScript } = require('./fixtures');

test.after(h.closeAll);

const CHOOSE = 'Escolha o certificado com o qual deseja assinar.';
const TEST_WARNING = 'Atenção: este é um token de teste. A assinatura não terá validade jurídica.';

function withCerts(certs, body) {
  return h.withPage({ script: signingScript({ list_certificates: { ok: certs } }) }, async (page) => {
    await h.waitScreen(page, 'screen-request');
    await page.waitForSelector('#cert-list .cert');
    await body(page);
  });
}

// Per card: [classes, radio value, radio checked, radio disabled, the three lines as text].
function cards(page) {
  return page.evaluate(() => [...document.querySelectorAll('#cert-list > *')].map((card) => {
    const radio = card.querySelector('input');
    const lines = [...card.querySelectorAll(':scope > div > div')].map((d) => d.textContent);
    return [card.tagName + '.' + card.className, radio.type + ':' + radio.name + ':' + radio.value, radio.checked, radio.disabled, lines];
  }));
}

const selectedId = (page) => page.evaluate(() => {
  const s = [...document.querySelectorAll('.cert.selected')];
  return s.length === 1 ? s[0].querySelector('input').value : s.length;
});

test('one valid certificate of an ordinary token: selected, no hint, its lines exact, PIN focused', async () => {
  await withCerts([CERT_A], async (page) => {
    assert.deepEqual(await cards(page), [[
      'LABEL.cert selected', 'radio:cert:' + CERT_A.id, true, false,
      ['MARIA SOUZA e-CPF', '***.456.789-** · AC Certisign RFB G5 · válido até 2027-03-31', 'SafeNet eToken · C:\\Windows\\System32\\eTPKCS11.dll'],
    ]]);
    assert.equal(await h.text(page, 'cert-hint'), '');
    assert.equal(await h.isDisabled(page, 'btn-sign'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pin');
    assert.equal(await page.evaluate(() => document.querySelector('.cert-name').innerHTML), 'MARIA SOUZA <span class="muted">e-CPF</span>');
  });
});

test('an expired first certificate: the second is the default, the expired card cannot be chosen', async () => {
  const noDocument = cert({ id: 'd'.repeat(64), document: null });
  await withCerts([EXPIRED, noDocument], async (page) => {
    const [expired, valid] = await cards(page);
    assert.deepEqual(expired, ['LABEL.cert disabled', 'radio:cert:' + EXPIRED.id, false, true,
      ['MARIA ANTIGA e-CPF', '***.456.789-** · AC Certisign RFB G5 · válido até 2020-01-31 · expirado', 'SafeNet eToken · C:\\Windows\\System32\\eTPKCS11.dll']]);
    assert.deepEqual(valid[4][1], 'AC Certisign RFB G5 · válido até 2027-03-31');
    assert.equal(await page.evaluate(() => document.querySelector('.cert.disabled .cert-meta .warn').textContent), 'expirado');
    assert.equal(await selectedId(page), noDocument.id);
    assert.equal(await h.text(page, 'cert-hint'), CHOOSE);
    // A click on the expired card changes nothing.
    await page.click('.cert.disabled', { force: true });
    assert.equal(await selectedId(page), noDocument.id);
    assert.deepEqual((await cards(page)).map((c) => c[2]), [false, true]);
  });
});

test('clicking another valid card moves the selection', async () => {
  await withCerts([CERT_A, CERT_B], async (page) => {
    assert.equal(await selectedId(page), CERT_A.id);
    await page.click('text=EMPRESA LTDA');
    assert.equal(await selectedId(page), CERT_B.id);
    assert.deepEqual((await cards(page)).map((c) => c[2]), [false, true]);
    assert.equal(await h.text(page, 'cert-hint'), CHOOSE);
  });
});

test('only expired certificates: nothing selected, "Assinar" disabled, Enter does not submit', async () => {
  await withCerts([EXPIRED, cert({ id: 'e'.repeat(64), valid: false })], async (page) => {
    assert.equal(await selectedId(page), 0);
    assert.equal(await h.isDisabled(page, 'btn-sign'), true);
    await page.fill('#pin', '1234');
    await page.press('#pin', 'Enter');
    await page.click('#btn-sign', { force: true });
    await h.settle(page);
    assert.equal(await h.submits(page), 0);
    assert.ok(!(await h.callNames(page)).includes('choose_certificate'));
  });
});

test('a test token: its badge, and the warning in place of the choice hint', async () => {
  const testCert = cert({ id: 'f'.repeat(64), name: 'TESTE', test_only: true });
  for (const list of [[testCert], [CERT_A, testCert]]) {
    await withCerts(list, async (page) => {
      assert.equal(await h.text(page, 'cert-hint'), TEST_WARNING);
      const badges = await page.evaluate(() => [...document.querySelectorAll('.cert-name .badge-test')].map((b) => [b.textContent, b.innerText]));
      assert.deepEqual(badges, [['token de teste', 'TOKEN DE TESTE']]);
      const name = await page.evaluate((id) => document.querySelector(`input[value="${id}"]`).closest('.cert').querySelector('.cert-name').textContent, testCert.id);
      assert.equal(name, 'TESTE e-CPF token de teste');
    });
  }
});

test('markup in certificate values shows as text on the card', async () => {
  const evil = cert({
    id: 'x"><img src=x id=pwn>', name: '<b>Fulano</b> & "Cia"', document: "<i>1</i>", kind: '<u>k</u>',
    issuer: '<script>alert(1)</script>', not_after: "'2030'", token_label: '<em>t</em>', module: '<a href=x>m</a>',
  });
  await withCerts([evil], async (page) => {
    assert.equal(await page.evaluate(() => document.querySelectorAll('#cert-list img, #cert-list b, #cert-list i, #cert-list u, #cert-list script, #cert-list a, #cert-list em, #pwn').length), 0);
    assert.deepEqual((await cards(page))[0], [
      'LABEL.cert selected', 'radio:cert:' + evil.id, true, false,
      ['<b>Fulano</b> & "Cia" <u>k</u>', "<i>1</i> · <script>alert(1)</script> · válido até '2030'", '<em>t</em> · <a href=x>m</a>'],
    ]);
    // The radio's value is the id as given, so the selection sends it back unchanged.
    await page.fill('#pin', '1');
    assert.equal(await selectedId(page), evil.id);
  });
});
