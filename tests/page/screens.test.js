// Each screen in the light and the dark scheme, as a user reaches it: a screenshot of each goes to
// the test output folder, and no screen loads anything but the page's three files or breaks the
// security policy.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { cert, CERT_A, CERT_B, EXPIRED, err, opened, signingScript } = require('./fixtures');

test.after(h.closeAll);

const UPDATE = { ok: { version: '0.2.0', current_version: '0.1.3', notes: 'Suporte a novos tokens e correções.' } };

const DIAGNOSTICS = {
  ok: {
    modules: [{ name: 'SafeNet eToken', path: '/x', test_only: false }, { name: 'SoftHSM', path: '/y', test_only: true }],
    missing: [{ path: 'C:\\drivers\\ausente.dll', source: 'agent.toml' }],
    tokens: [
      { label: 'Token da Maria', module_name: 'SafeNet eToken', manufacturer: 'Thales', model: 'eToken 5110', certificates: 2, user_pin_locked: false, user_pin_final_try: true, error: null },
      { label: '', module_name: '/usr/lib/quebrado.so', manufacturer: '', model: '', certificates: 0, user_pin_locked: false, user_pin_final_try: false, error: 'falha ao carregar o módulo' },
    ],
    config_path: 'C:\\Users\\maria\\AppData\\Roaming\\ondrel\\agent.toml',
  },
};

const SIGNED = { ok: { status: 'completed', signature: { sequence: 42, validation_status: 'valid', signer_name: 'MARIA SOUZA' } } };

// How to reach each screen: the script of the shell and the user's steps.
const SCREENS = {
  idle: {
    script: { diagnostics: DIAGNOSTICS, check_update: UPDATE, agent_info: { ok: { version: '0.1.3', dev: true, known_origins: [], log_path: 'C:\\Users\\maria\\AppData\\Local\\ondrel\\logs\\agent.log' } } },
    reach: async (page) => {
      await page.waitForSelector('#update-box:not([hidden])');
      await page.waitForSelector('#diag .diag-row');
    },
  },
  origin: {
    script: signingScript({ open_request: opened('https://assinaturas.uma-organizacao-com-nome-bem-comprido.exemplo.com.br:8443', false) }),
    reach: async (page) => {
      await h.waitScreen(page, 'screen-origin');
      await page.check('#origin-remember');
    },
  },
  token: {
    script: signingScript({ list_certificates: err('no_token', 'nenhum token'), rescan_certificates: { hold: true } }),
    reach: (page) => h.waitScreen(page, 'screen-token'),
  },
  loading: {
    script: signingScript({ fetch_request: { hold: true } }),
    reach: (page) => h.waitHeld(page, 'fetch_request'),
  },
  request: {
    script: signingScript({
      list_certificates: { ok: [CERT_A, CERT_B, EXPIRED, cert({ id: 'f'.repeat(64), name: 'TESTE SOFTHSM', test_only: true, module: '/usr/lib/softhsm/libsofthsm2.so' })] },
      choose_certificate: { ok: {} },
      sign: err('pin_incorrect', 'PIN incorreto — atenção: última tentativa antes do bloqueio'),
    }),
    reach: async (page) => {
      await page.waitForSelector('.cert.selected');
      await page.fill('#pin', '0000');
      await page.click('#btn-sign');
      await page.waitForSelector('#sign-error:not([hidden])');
      await page.fill('#pin', '12');
    },
  },
  done: {
    script: signingScript({ check_update: UPDATE, choose_certificate: { ok: {} }, sign: SIGNED }),
    reach: async (page) => {
      await page.waitForSelector('.cert.selected');
      await page.fill('#pin', '1234');
      await page.click('#btn-sign');
      await h.waitScreen(page, 'screen-done');
    },
  },
  error: {
    script: signingScript({ fetch_request: err('server', 'pedido expirado', 'request_expired') }),
    reach: (page) => h.waitScreen(page, 'screen-error'),
  },
};

for (const scheme of ['light', 'dark']) {
  for (const [name, { script, reach }] of Object.entries(SCREENS)) {
    test(`screen ${name}, ${scheme} scheme`, async () => {
      const page = await h.openPage({ script, colorScheme: scheme });
      try {
        await reach(page);
        await h.settle(page);
        assert.equal(await h.visibleScreen(page), 'screen-' + name);
        await h.screenshot(page, `${name}-${scheme}`);
        if (name === 'request') {
          // The focused PIN field scrolled the screens' area; its top holds the facts.
          await page.evaluate(() => { document.querySelector('main').scrollTop = 0; });
          await h.screenshot(page, `${name}-top-${scheme}`);
        }
        assert.deepEqual(page.requests.map((u) => new URL(u).pathname), ['/index.html', '/style.css', '/app.js']);
        assert.deepEqual(await page.evaluate(() => window.__test.violations), []);
        assert.deepEqual(await page.evaluate(() => window.__test.unscripted), []);
        assert.deepEqual(page.pageErrors, []);
        // Nothing wider than the window: long origins and paths wrap.
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      } finally {
        await h.closePage(page);
      }
    });
  }
}
