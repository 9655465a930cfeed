// The idle screen's diagnostics card and hint lines.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { LINK, LOG, err, signingScript } = require('./fixtures');

test.after(h.closeAll);

const token = (over = {}) => ({
  label: 'Meu token', module_name: 'SafeNet', manufacturer: 'Thales', model: 'eToken 5110',
  certificates: 2, user_pin_locked: false, user_pin_final_try: false, error: null, ...over,
});
const module_ = (name, test_only = false) => ({ name, path: '/x/' + name, test_only });

// Each row as [subject text, class of the state, state text].
function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#diag > .diag-row')].map((r) => {
    const spans = [...r.children];
    if (spans.length !== 2 || spans.some((s) => s.tagName !== 'SPAN')) return ['bad row', r.outerHTML];
    return [spans[0].textContent, spans[1].className, spans[1].textContent];
  }));
}

async function idleWith(report, agentInfo) {
  const script = { diagnostics: report };
  if (agentInfo) script.agent_info = agentInfo;
  const page = await h.openPage({ script });
  await h.waitCall(page, 'diagnostics');
  await h.settle(page);
  return page;
}

const rowCases = [
  {
    name: 'all lists empty: one no-driver row',
    report: { modules: [], missing: [], tokens: [], config_path: null },
    rows: [['Nenhum driver de token encontrado', 'diag-bad', 'instale o driver do fabricante']],
  },
  {
    name: 'two missing paths and no module',
    report: { modules: [], missing: [{ path: 'C:\\a.dll', source: 'agent.toml' }, { path: '/b.so', source: 'ONDREL_PKCS11_MODULE' }], tokens: [], config_path: null },
    rows: [
      ['C:\\a.dll (agent.toml)', 'diag-bad', 'caminho não encontrado'],
      ['/b.so (ONDREL_PKCS11_MODULE)', 'diag-bad', 'caminho não encontrado'],
      ['Nenhum driver de token encontrado', 'diag-bad', 'instale o driver do fabricante'],
    ],
  },
  {
    name: 'modules without token, one test-only; missing absent',
    report: { modules: [module_('SafeNet'), module_('SoftHSM', true)], tokens: [], config_path: null },
    rows: [
      ['SafeNet', 'diag-ok', 'driver carregado'],
      ['SoftHSM (teste)', 'diag-ok', 'driver carregado'],
      ['Nenhum token conectado', 'muted', 'conecte o token USB ou cartão'],
    ],
  },
  {
    name: 'tokens with every PIN state, a failed probe between them; missing null',
    report: {
      modules: [module_('SafeNet')], missing: null, config_path: null,
      tokens: [
        token({ label: 'A', user_pin_locked: true, user_pin_final_try: true }),
        token({ label: '', module_name: '/usr/lib/bad.so', manufacturer: '', model: '', certificates: 0, error: 'falha ao carregar' }),
        token({ label: 'B', user_pin_final_try: true }),
        token({ label: 'C', certificates: 0 }),
      ],
    },
    rows: [
      ['SafeNet', 'diag-ok', 'driver carregado'],
      ['A (Thales eToken 5110)', 'diag-bad', '2 certificado(s) · PIN bloqueado'],
      ['/usr/lib/bad.so', 'diag-bad', 'falha ao carregar'],
      ['B (Thales eToken 5110)', 'diag-ok', '2 certificado(s) · última tentativa de PIN'],
      ['C (Thales eToken 5110)', 'diag-ok', '0 certificado(s)'],
    ],
  },
];

for (const c of rowCases) {
  test('diagnostics rows: ' + c.name, async () => {
    const page = await idleWith({ ok: c.report });
    try {
      assert.deepEqual(await rows(page), c.rows);
      assert.equal(await page.evaluate(() => document.getElementById('diag').className), 'card');
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await h.closePage(page);
    }
  });
}

test('the subject markup: muted source and maker, emphasised test mark', async () => {
  const report = {
    modules: [module_('SoftHSM', true)], missing: [{ path: '/b.so', source: 'agent.toml' }], config_path: null,
    tokens: [token()],
  };
  const page = await idleWith({ ok: report });
  try {
    const subjects = await page.evaluate(() => [...document.querySelectorAll('#diag .diag-row > span:first-child')].map((s) => s.innerHTML));
    assert.deepEqual(subjects, [
      '/b.so <span class="muted">(agent.toml)</span>',
      'SoftHSM <em>(teste)</em>',
      'Meu token <span class="muted">(Thales eToken 5110)</span>',
    ]);
  } finally {
    await h.closePage(page);
  }
});

test('hostile texts of the report show as text, never as markup', async () => {
  const evil = '<img src=x id=pwn>&amp;"\'';
  const report = {
    modules: [module_(evil)], missing: [{ path: evil, source: evil }], config_path: evil,
    tokens: [token({ label: evil, manufacturer: evil, model: evil }), token({ module_name: evil, error: evil })],
  };
  const page = await idleWith({ ok: report });
  try {
    assert.equal(await page.evaluate(() => document.querySelectorAll('#diag img, #pwn').length), 0);
    assert.deepEqual(await rows(page), [
      [evil + ' (' + evil + ')', 'diag-bad', 'caminho não encontrado'],
      [evil, 'diag-ok', 'driver carregado'],
      [evil + ' (' + evil + ' ' + evil + ')', 'diag-ok', '2 certificado(s)'],
      [evil, 'diag-bad', evil],
    ]);
    assert.equal(await h.text(page, 'diag-config'), 'Configuração: ' + evil + '\nLog (mande ao suporte se algo falhar): ' + LOG);
    assert.deepEqual(page.requests.filter((u) => u.endsWith('/x')), []);
  } finally {
    await h.closePage(page);
  }
});

test('configuration and log lines: none, log only, both', async () => {
  const base = { modules: [], missing: [], tokens: [] };
  const noLog = { ok: { version: '0.1.3', dev: false, known_origins: [], log_path: null } };
  const cases = [
    [{ ...base, config_path: null }, noLog, ''],
    [{ ...base, config_path: '' }, undefined, 'Log (mande ao suporte se algo falhar): ' + LOG],
    [{ ...base, config_path: '/c/agent.toml' }, undefined, 'Configuração: /c/agent.toml\nLog (mande ao suporte se algo falhar): ' + LOG],
  ];
  for (const [report, info, expected] of cases) {
    const page = await idleWith({ ok: report }, info);
    try {
      assert.equal(await h.text(page, 'diag-config'), expected);
      // One line per line feed on screen.
      const lines = await page.evaluate(() => document.getElementById('diag-config').innerText);
      assert.equal(lines, expected);
    } finally {
      await h.closePage(page);
    }
  }
});

test('a failing diagnostics call shows its message in the muted card; a failing build too', async () => {
  const cases = [
    [err('internal', 'tarefa de diagnóstico falhou'), 'tarefa de diagnóstico falhou'],
    [{ ok: { modules: null, missing: [], tokens: [], config_path: '/c' } }, /null/],
  ];
  for (const [answer, message] of cases) {
    const page = await idleWith(answer);
    try {
      if (typeof message === 'string') assert.equal(await h.text(page, 'diag'), message);
      else assert.match(await h.text(page, 'diag'), message);
      assert.equal(await page.evaluate(() => document.getElementById('diag').className), 'card muted');
      assert.equal(await h.text(page, 'diag-config'), '');
      assert.equal(await h.visibleScreen(page), 'screen-idle');
    } finally {
      await h.closePage(page);
    }
  }
});

test('a diagnostics answer that arrives during an operation fills the card and keeps the screen', async () => {
  const page = await h.openPage({ script: signingScript({ take_pending_url: { ok: null }, diagnostics: { hold: true } }) });
  try {
    await h.waitHeld(page, 'diagnostics');
    await h.emit(page, LINK);
    await h.waitScreen(page, 'screen-request');
    await h.release(page, 'diagnostics', { ok: { modules: [], missing: [], tokens: [], config_path: null } });
    await h.settle(page);
    assert.equal(await h.visibleScreen(page), 'screen-request');
    assert.deepEqual(await rows(page), [['Nenhum driver de token encontrado', 'diag-bad', 'instale o driver do fabricante']]);
  } finally {
    await h.closePage(page);
  }
});
