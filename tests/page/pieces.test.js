// The script's shared pieces, called directly in the page: escaping, error description, screen
// switching, the progress text and closing the window.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

test.after(h.closeAll);

test('esc, describeError, show, setLoading and closeWindow', async () => {
  const page = await h.openPage({ script: { diagnostics: { hold: true }, 'plugin:window|close': { err: 'não pode fechar' } } });
  try {
    await h.waitHeld(page, 'diagnostics');
    const got = await page.evaluate(async () => {
      const noProto = Object.create(null);
      const out = {
        esc: [null, undefined, 0, 12, false, '&amp;<a href="x">\'', noProto, 'plain'].map(esc),
        describe: [
          { code: 'pin_locked', message: 'PIN bloqueado', reason: null },
          { code: '', message: 'm', reason: 'request_expired' },
          { message: 'm' },
          { code: 'x', message: '' },
          'texto simples',
          null,
          undefined,
          42,
          noProto,
        ].map(describeError),
      };
      show('nenhuma');
      out.showUnknown = [...document.querySelectorAll('section.screen')].filter((s) => !s.hidden).length;
      show('done');
      out.showDone = [...document.querySelectorAll('section.screen')].filter((s) => !s.hidden).map((s) => s.id);
      setLoading('');
      out.loadingEmpty = [document.getElementById('loading-text').textContent, document.getElementById('screen-loading').hidden];
      setLoading();
      out.loadingMissing = document.getElementById('loading-text').textContent;
      setLoading('Enviando…');
      out.loadingText = document.getElementById('loading-text').textContent;
      out.close = await closeWindow();
      return out;
    });
    assert.deepEqual(got.esc, ['', '', '0', '12', 'false', '&amp;amp;&lt;a href=&quot;x&quot;&gt;&#39;', '[object Object]', 'plain']);
    assert.deepEqual(got.describe, [
      { message: 'PIN bloqueado', code: 'pin_locked', reason: '' },
      { message: 'm', code: '', reason: 'request_expired' },
      { message: 'm', code: '', reason: '' },
      { message: '[object Object]', code: '', reason: '' },
      { message: 'texto simples', code: '', reason: '' },
      { message: 'null', code: '', reason: '' },
      { message: 'undefined', code: '', reason: '' },
      { message: '42', code: '', reason: '' },
      { message: '[object Object]', code: '', reason: '' },
    ]);
    assert.equal(got.showUnknown, 0);
    assert.deepEqual(got.showDone, ['screen-done']);
    assert.deepEqual(got.loadingEmpty, ['Carregando…', false]);
    assert.equal(got.loadingMissing, 'Carregando…');
    assert.equal(got.loadingText, 'Enviando…');
    assert.equal(got.close, undefined);
    assert.deepEqual((await h.callNames(page)).slice(-1), ['plugin:window|close']);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await h.closePage(page);
  }
});
