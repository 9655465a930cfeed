// Confirming buttons that appear under the user's pointer: "Confiar e continuar" whenever the
// origin screen shows a server, and "Assinar" when a link replaced the request on screen, take no
// activation for a second. The page runs on a fake clock, so that "at once" and "250 ms later" are
// exact.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { LINK_2, INFO, CERT_A, CERT_B, EXPIRED, opened, signingScript } = require('./fixtures');

test.after(h.closeAll);

const withPage = (script, body) => h.withPage({ script, clock: true }, body);

const B = 'https://b.exemplo.com.br';
const E = 'https://e.exemplo.com.br';
// The agent's operation of each server.
const OP = { [B]: 'op-b', [E]: 'op-e' };
const unknown = (origin) => opened(origin, false, OP[origin]);
const known = (origin) => opened(origin, true, OP[origin]);
const CHOSEN = { ok: { signer_name: 'MARIA SOUZA', policy_id: null, bytes_to_sign_len: 32 } };
const SIGNED = { ok: { status: 'completed', signature: { sequence: 7, validation_status: 'valid', signer_name: 'MARIA SOUZA' } } };

// The ways a user confirms. A forced click is the real pointer pressed where the button is, without
// Playwright's wait for the button to become enabled.
const ORIGIN_ACTIVATIONS = {
  click: (page) => page.click('#origin-accept', { force: true }),
  Enter: async (page) => {
    await page.focus('#origin-accept');
    await page.keyboard.press('Enter');
  },
  Space: async (page) => {
    await page.focus('#origin-accept');
    await page.keyboard.press('Space');
  },
};

const SIGN_ACTIVATIONS = {
  click: (page) => page.click('#btn-sign', { force: true }),
  'Enter in the PIN field': (page) => page.press('#pin', 'Enter'),
  Space: async (page) => {
    await page.focus('#btn-sign');
    await page.keyboard.press('Space');
  },
};

const namesOf = async (page, wanted) => (await h.calls(page)).filter((c) => wanted.includes(c.name));

// Runs the fake clock forward and lets the answers that this makes due arrive.
async function advance(page, ms) {
  await page.clock.runFor(ms);
  await h.settle(page);
}

// Server B's confirmation shown long enough to be active, then a link for E replaces it.
async function swapOrigin(page) {
  await h.waitScreen(page, 'screen-origin');
  await advance(page, 1000);
  assert.equal(await h.isDisabled(page, 'origin-accept'), false);
  await h.emit(page, LINK_2);
  await page.waitForFunction((e) => document.getElementById('origin-unknown').textContent === e, E);
  await h.settle(page);
}

const ORIGIN_SCRIPT = signingScript({ open_request: [unknown(B), unknown(E)], trust_origin: { ok: null } });

test('after a link swaps the server, "Confiar e continuar" confirms nothing for a second, then E', async () => {
  for (const [how, activate] of Object.entries(ORIGIN_ACTIVATIONS)) {
    await withPage(ORIGIN_SCRIPT, async (page) => {
      await swapOrigin(page);
      assert.equal(await h.isDisabled(page, 'origin-accept'), true, how);
      assert.equal(await page.evaluate(() => document.getElementById('origin-accept').classList.contains('guarded')), true, how);
      await activate(page);
      await h.settle(page);
      await advance(page, 250);
      await activate(page);
      await h.settle(page);
      await advance(page, 749);
      await activate(page);
      await h.settle(page);
      assert.deepEqual(await namesOf(page, ['trust_origin', 'fetch_request']), [], how);
      assert.equal(await h.visibleScreen(page), 'screen-origin', how);
      await advance(page, 1);
      assert.equal(await h.isDisabled(page, 'origin-accept'), false, how);
      assert.equal(await page.evaluate(() => document.getElementById('origin-accept').className), 'primary', how);
      await page.check('#origin-remember');
      await activate(page);
      await h.waitScreen(page, 'screen-request');
      assert.deepEqual(await namesOf(page, ['trust_origin', 'fetch_request']),
        [{ name: 'trust_origin', args: { origin: E } }, { name: 'fetch_request', args: { operation: OP[E] } }], how);
    });
  }
});

test('the first confirmation shown is guarded as well', async () => {
  await withPage(signingScript({ open_request: unknown(B) }), async (page) => {
    await h.waitScreen(page, 'screen-origin');
    await h.screenshot(page, 'origin-guarded-light');
    await ORIGIN_ACTIVATIONS.click(page);
    await advance(page, 999);
    await ORIGIN_ACTIVATIONS.click(page);
    await h.settle(page);
    assert.deepEqual(await namesOf(page, ['fetch_request']), []);
    await advance(page, 1);
    await ORIGIN_ACTIVATIONS.click(page);
    await h.waitScreen(page, 'screen-request');
    assert.equal(await h.text(page, 'req-origin'), B);
  });
});

test('the timer of an earlier server never frees the button for the later one', async () => {
  await withPage(ORIGIN_SCRIPT, async (page) => {
    await h.waitScreen(page, 'screen-origin');
    await advance(page, 600);
    await h.emit(page, LINK_2);
    await page.waitForFunction((e) => document.getElementById('origin-unknown').textContent === e, E);
    // B's second ends here, E's only 600 ms later.
    await advance(page, 400);
    assert.equal(await h.isDisabled(page, 'origin-accept'), true);
    await ORIGIN_ACTIVATIONS.click(page);
    await advance(page, 599);
    await ORIGIN_ACTIVATIONS.click(page);
    await h.settle(page);
    assert.deepEqual(await namesOf(page, ['fetch_request']), []);
    await advance(page, 1);
    await ORIGIN_ACTIVATIONS.click(page);
    await h.waitScreen(page, 'screen-request');
    assert.equal(await h.text(page, 'req-origin'), E);
  });
});

// B's request on screen, then a link whose (trusted) operation E replaces it.
async function swapRequest(page) {
  await h.waitScreen(page, 'screen-request');
  await page.waitForSelector('#cert-list .cert.selected');
  await advance(page, 1000);
  await h.emit(page, LINK_2);
  await h.waitCall(page, 'list_certificates', 2);
  await h.settle(page);
  assert.equal(await h.visibleScreen(page), 'screen-request');
  assert.equal(await h.text(page, 'req-origin'), E);
}

const SIGN_SCRIPT = signingScript({
  open_request: [known(B), known(E)],
  fetch_request: { ok: INFO },
  list_certificates: [{ ok: [CERT_A] }, { ok: [CERT_B] }],
  choose_certificate: CHOSEN,
  sign: SIGNED,
});

test('after a link replaces the request, "Assinar" confirms nothing for a second, then signs E', async () => {
  for (const [how, activate] of Object.entries(SIGN_ACTIVATIONS)) {
    await withPage(SIGN_SCRIPT, async (page) => {
      await swapRequest(page);
      assert.equal(await h.isDisabled(page, 'btn-sign'), true, how);
      for (const wait of [0, 250]) {
        await advance(page, wait);
        await page.fill('#pin', '1234');
        await activate(page);
        await h.settle(page);
      }
      assert.deepEqual(await namesOf(page, ['choose_certificate', 'sign']), [], how);
      assert.equal(await h.text(page, 'btn-sign'), 'Assinar', how);
      await advance(page, 750);
      assert.equal(await h.isDisabled(page, 'btn-sign'), false, how);
      await page.fill('#pin', '1234');
      await activate(page);
      await h.waitScreen(page, 'screen-done');
      assert.deepEqual(await namesOf(page, ['choose_certificate', 'sign']),
        [
          { name: 'choose_certificate', args: { certId: CERT_B.id, operation: OP[E] } },
          { name: 'sign', args: { pin: '1234', operation: OP[E] } },
        ], how);
    });
  }
});

// "Cancelar" is never held back: a user who sees a server or request they did not expect leaves at once.
const CANCELS = [
  { screen: 'a swapped origin screen', script: () => ORIGIN_SCRIPT, swap: (page) => swapOrigin(page), button: 'origin-reject', confirming: ['trust_origin', 'fetch_request'] },
  { screen: 'a replaced request', script: () => SIGN_SCRIPT, swap: (page) => swapRequest(page), button: 'btn-cancel', confirming: ['choose_certificate', 'sign'] },
];
for (const { screen, script, swap, button, confirming } of CANCELS) {
  test(`"Cancelar" on ${screen} works at once`, async () => {
    await withPage(script(), async (page) => {
      await swap(page);
      await page.click(`#${button}`);
      await h.waitCall(page, 'cancel');
      assert.deepEqual((await h.callNames(page)).filter((n) => ['cancel', ...confirming].includes(n)), ['cancel']);
    });
  });
}

test('the end of the guard leaves "Assinar" disabled when the new list has no valid certificate', async () => {
  const script = { ...SIGN_SCRIPT, list_certificates: [{ ok: [CERT_A] }, { ok: [EXPIRED] }] };
  await withPage(script, async (page) => {
    await swapRequest(page);
    await advance(page, 1000);
    assert.equal(await h.isDisabled(page, 'btn-sign'), true);
    await page.fill('#pin', '1234');
    await page.press('#pin', 'Enter');
    await h.settle(page);
    assert.deepEqual(await namesOf(page, ['choose_certificate', 'sign']), []);
  });
});

test('a replacing request that comes back from the token screen is guarded again', async () => {
  const script = { ...SIGN_SCRIPT, list_certificates: [{ ok: [CERT_A] }, { ok: [] }], rescan_certificates: { ok: [CERT_B] } };
  await withPage(script, async (page) => {
    await h.waitScreen(page, 'screen-request');
    await page.waitForSelector('#cert-list .cert.selected');
    await h.emit(page, LINK_2);
    await h.waitScreen(page, 'screen-token');
    await advance(page, 2000);
    await page.waitForSelector('#cert-list .cert.selected');
    await page.fill('#pin', '1234');
    await SIGN_ACTIVATIONS.click(page);
    await h.settle(page);
    assert.deepEqual(await namesOf(page, ['choose_certificate', 'sign']), []);
    await advance(page, 1000);
    await SIGN_ACTIVATIONS.click(page);
    await h.waitScreen(page, 'screen-done');
  });
});
