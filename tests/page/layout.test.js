// The document as loaded and its style: ids, static texts, attributes, palettes and layout rules.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { cert, signingScript } = require('./fixtures');

test.after(h.closeAll);

// The document before any script ran: the page opened in a plain browser.
async function withLoaded(body, opts = {}) {
  const page = await h.openPage({ shell: false, ...opts });
  try {
    await body(page);
  } finally {
    await h.closePage(page);
  }
}

test('head, body frame and the script element', async () => {
  await withLoaded(async (page) => {
    const head = await page.evaluate(() => [...document.head.children].map((e) => e.outerHTML));
    assert.deepEqual(head, [
      '<meta charset="utf-8">',
      '<meta name="viewport" content="width=device-width, initial-scale=1">',
      '<title>Ondrel Signing Agent</title>',
      '<link rel="stylesheet" href="style.css">',
    ]);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'pt-BR');
    assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat');
    const body = await page.evaluate(() => [...document.body.children].map((e) => e.tagName + '#' + e.id + '.' + e.className));
    assert.deepEqual(body, ['HEADER#.topbar', 'MAIN#app.', 'SCRIPT#.']);
    const script = await page.evaluate(() => [...document.scripts].map((s) => [...s.attributes].map((a) => a.name + '=' + a.value)));
    assert.deepEqual(script, [['src=app.js']]);
    assert.deepEqual(page.requests.map((u) => new URL(u).pathname), ['/index.html', '/style.css', '/app.js']);
  });
});

test('no inline handlers or styles; aria-hidden marks the four decorative elements', async () => {
  await withLoaded(async (page) => {
    const bad = await page.evaluate(() => [...document.querySelectorAll('*')].flatMap((e) =>
      [...e.attributes].filter((a) => a.name.startsWith('on') || a.name === 'style').map((a) => e.tagName + ' ' + a.name)));
    assert.deepEqual(bad, []);
    const decorative = await page.evaluate(() => [...document.querySelectorAll('[aria-hidden]')].map((e) => e.className + '=' + e.getAttribute('aria-hidden')));
    assert.deepEqual(decorative, ['logo=true', 'spinner=true', 'spinner=true', 'check=true']);
  });
});

test('top bar and the seven screens with their comments, headings and visibility at load', async () => {
  await withLoaded(async (page) => {
    const topbar = await page.evaluate(() => document.querySelector('header.topbar').innerHTML.replace(/\s+/g, ' ').trim());
    assert.equal(topbar, '<div class="brand"> <span class="logo" aria-hidden="true"></span> <div> <div class="brand-name">Ondrel Signing Agent</div> <div class="brand-sub" id="agent-version"></div> </div> </div> <span class="badge" id="dev-badge" hidden="">modo dev</span>');
    const sections = await page.evaluate(() => {
      const out = [];
      let comment = null;
      for (const n of document.getElementById('app').childNodes) {
        if (n.nodeType === Node.COMMENT_NODE) comment = n.data.trim();
        if (n.nodeType === Node.ELEMENT_NODE) {
          const h1 = n.querySelector('h1');
          out.push([n.tagName, n.className, n.id, comment, n.hidden, h1 ? h1.textContent : null]);
          comment = null;
        }
      }
      return out;
    });
    assert.deepEqual(sections, [
      ['SECTION', 'screen', 'screen-idle', 'Ocioso: aberto sem URL', false, 'Pronto para assinar'],
      ['SECTION', 'screen', 'screen-origin', 'Origem desconhecida', true, 'Confirmar servidor'],
      ['SECTION', 'screen', 'screen-token', 'Esperando o token', true, 'Conecte o seu token'],
      ['SECTION', 'screen', 'screen-loading', 'Carregando', true, null],
      ['SECTION', 'screen', 'screen-request', 'Operação', true, 'Assinar digitalmente'],
      ['SECTION', 'screen', 'screen-done', 'Concluído', true, 'Documento assinado'],
      ['SECTION', 'screen', 'screen-error', 'Erro', true, 'Não foi possível assinar'],
    ]);
    // Only the idle screen takes room; hidden sections are out of the layout.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('section')].map((s) => getComputedStyle(s).display)),
      ['block', 'none', 'none', 'none', 'none', 'none', 'none']);
  });
});

// Each screen's children in document order: tag, id, class, hidden, and its text with spaces folded.
const CHILDREN = {
  'screen-idle': [
    'H1||||Pronto para assinar',
    'P||muted||Este aplicativo é aberto pelo Ondrel quando você escolhe assinar com token ou cartão (A3). Pode deixá-lo fechado: o Ondrel o abre quando precisar.',
    'H2||||Nesta máquina',
    'DIV|diag|card muted||Verificando drivers e tokens…',
    'P|diag-config|hint||',
    'DIV|update-box|card update|hidden|Nova versão disponível: Atualizar agora',
  ],
  'screen-origin': [
    'H1||||Confirmar servidor',
    'P||||Um site pediu para assinar um documento em um servidor Ondrel que não está na sua lista de servidores conhecidos:',
    'DIV|origin-unknown|card origin||',
    'P||muted||Só continue se você reconhece este endereço (por exemplo, o Ondrel da sua organização). Para não perguntar de novo, adicione-o em allowed_origins no agent.toml.',
    'LABEL||remember||Confiar sempre neste servidor e não perguntar de novo',
    'DIV||actions||Cancelar Confiar e continuar',
  ],
  'screen-token': [
    'H1||||Conecte o seu token',
    'P||muted||Ligue o token USB na porta, ou encaixe o cartão na leitora. O Agent segue sozinho assim que encontrar.',
    'DIV||spinner||',
    'P|token-hint|hint||Procurando…',
    'DIV||actions||Cancelar',
  ],
  'screen-loading': ['DIV||spinner||', 'P|loading-text|muted||Carregando a operação…'],
  'screen-request': [
    'H1||||Assinar digitalmente',
    'DL||facts||Servidor Documento Projeto Usuário Significado',
    'H2||||Certificado',
    'DIV|cert-list|cert-list||',
    'P|cert-hint|hint||',
    'FORM|sign-form|||PIN do token Cancelar Assinar',
  ],
  'screen-done': [
    'DIV||check||✓',
    'H1||||Documento assinado',
    'P|done-text|||',
    'P||muted||Volte ao navegador: o Ondrel já reflete a assinatura. Você pode fechar esta janela.',
    'DIV|done-update|card update|hidden|Há uma versão nova do Agent: Atualizar agora',
    'DIV||actions||Fechar',
  ],
  'screen-error': [
    'H1||||Não foi possível assinar',
    'DIV|error-text|card error||',
    'P|error-hint|hint||',
    'DIV||actions||Fechar',
  ],
};

test('every screen\'s children, ids, classes and static texts', async () => {
  await withLoaded(async (page) => {
    for (const [id, expected] of Object.entries(CHILDREN)) {
      const got = await page.evaluate((i) => [...document.getElementById(i).children].map((e) =>
        [e.tagName, e.id, e.className, e.hidden ? 'hidden' : '', e.textContent.replace(/\s+/g, ' ').trim()].join('|')), id);
      assert.deepEqual(got, expected, id);
    }
    // Exact inner markup where spaces and nesting matter.
    const inner = await page.evaluate(() => ({
      originNote: document.querySelector('#screen-origin p.muted').innerHTML,
      remember: document.querySelector('label.remember').innerHTML,
      updateLine: document.querySelector('#update-box > div').innerHTML,
      doneUpdateLine: document.querySelector('#done-update > div').innerHTML,
      facts: document.querySelector('dl.facts').innerHTML.replace(/>\s+</g, '><').trim(),
    }));
    assert.deepEqual(inner, {
      originNote: 'Só continue se você reconhece este endereço (por exemplo, o Ondrel da sua organização). Para não perguntar de novo, adicione-o em <code>allowed_origins</code> no <code>agent.toml</code>.',
      remember: '<input type="checkbox" id="origin-remember">Confiar sempre neste servidor e não perguntar de novo',
      updateLine: '<strong>Nova versão disponível:</strong> <span id="update-version"></span>',
      doneUpdateLine: '<strong>Há uma versão nova do Agent:</strong> <span id="done-update-version"></span>',
      facts: '<dt>Servidor</dt><dd id="req-origin"></dd><dt>Documento</dt><dd id="req-document"></dd><dt>Projeto</dt><dd id="req-project"></dd><dt>Usuário</dt><dd id="req-user"></dd><dt id="req-meaning-label" hidden="">Significado</dt><dd id="req-meaning" hidden=""></dd>',
    });
  });
});

test('buttons, the PIN form and its field', async () => {
  await withLoaded(async (page) => {
    const buttons = await page.evaluate(() => [...document.querySelectorAll('button')].map((b) =>
      [b.id, b.className, b.getAttribute('type'), b.textContent, b.closest('form') ? 'form' : '']));
    assert.deepEqual(buttons, [
      ['btn-update', 'primary', null, 'Atualizar agora', ''],
      ['origin-reject', 'secondary', null, 'Cancelar', ''],
      ['origin-accept', 'primary', null, 'Confiar e continuar', ''],
      ['token-cancel', 'secondary', null, 'Cancelar', ''],
      ['btn-cancel', 'secondary', 'button', 'Cancelar', 'form'],
      ['btn-sign', 'primary', 'submit', 'Assinar', 'form'],
      ['btn-update-done', 'primary', null, 'Atualizar agora', ''],
      ['btn-close-done', 'primary', null, 'Fechar', ''],
      ['btn-close-error', 'primary', null, 'Fechar', ''],
    ]);
    const form = await page.evaluate(() => {
      const f = document.getElementById('sign-form');
      const pin = document.getElementById('pin');
      return {
        form: [...f.attributes].map((a) => a.name + '=' + a.value),
        label: [document.querySelector('#sign-form label').htmlFor, document.querySelector('#sign-form label').textContent],
        pin: [...pin.attributes].map((a) => a.name + '=' + a.value).sort(),
        checkbox: [...document.getElementById('origin-remember').attributes].map((a) => a.name + '=' + a.value),
        signError: [...document.getElementById('sign-error').attributes].map((a) => a.name + '=' + a.value).sort(),
      };
    });
    assert.deepEqual(form, {
      form: ['id=sign-form', 'autocomplete=off'],
      label: ['pin', 'PIN do token'],
      pin: ['autocomplete=off', 'id=pin', 'inputmode=numeric', 'name=pin', 'required=', 'type=password'],
      checkbox: ['type=checkbox', 'id=origin-remember'],
      signError: ['class=error', 'hidden=', 'id=sign-error'],
    });
  });
});

const PALETTE = {
  '--bg': ['#f6f5f9', '#17131f'],
  '--card': ['#ffffff', '#211b2d'],
  '--text': ['#1f1a2e', '#efeaf7'],
  '--muted': ['#6b6480', '#a79fb8'],
  '--border': ['#e3e0ea', '#352d47'],
  '--primary': ['#2b1e4f', '#8b6ad6'],
  '--primary-hover': ['#3b2a6b', '#9f82e3'],
  '--accent': ['#bb3e70', '#bb3e70'],
  '--error': ['#b3261e', '#b3261e'],
  '--error-bg': ['#fdecea', '#3a1f1f'],
  '--ok': ['#1b7f4b', '#1b7f4b'],
  '--radius': ['10px', '10px'],
};

// The primary colour mixed 25 % with transparency, as Chromium writes a color-mix() result.
const mixed = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  const c = (v) => String(Number((v / 255).toFixed(6)));
  return `color(srgb ${c(n >> 16)} ${c((n >> 8) & 255)} ${c(n & 255)} / 0.25)`;
};

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

for (const [scheme, index] of [['light', 0], ['dark', 1]]) {
  test(`the ${scheme} palette and the colours it gives`, async () => {
    await withLoaded(async (page) => {
      const vars = await page.evaluate((names) => names.map((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim()), Object.keys(PALETTE));
      assert.deepEqual(vars, Object.values(PALETTE).map((v) => v[index]));
      const p = (name) => rgb(PALETTE[name][index]);
      const colours = await page.evaluate(() => {
        const cs = (sel, prop, pseudo) => getComputedStyle(document.querySelector(sel), pseudo).getPropertyValue(prop);
        document.getElementById('dev-badge').hidden = false;
        return {
          body: cs('body', 'background-color'),
          text: cs('body', 'color'),
          topbar: cs('.topbar', 'background-color'),
          logo: cs('.logo', 'background-color'),
          logoMark: cs('.logo', 'border-right-color', '::after'),
          badge: [cs('.badge', 'background-color'), cs('.badge', 'color')],
          card: cs('#diag', 'background-color'),
          muted: cs('#diag', 'color'),
          primary: [cs('#btn-update', 'background-color'), cs('#btn-update', 'color')],
          secondary: [cs('#btn-cancel', 'background-color'), cs('#btn-cancel', 'color'), cs('#btn-cancel', 'border-top-color')],
          errorCard: [cs('#error-text', 'background-color'), cs('#error-text', 'color'), cs('#error-text', 'border-top-color')],
          check: [cs('.check', 'background-color'), cs('.check', 'color')],
          pin: [cs('#pin', 'background-color'), cs('#pin', 'color')],
          updateBorder: cs('#update-box', 'border-top-color'),
        };
      });
      assert.deepEqual(colours, {
        body: p('--bg'),
        text: p('--text'),
        topbar: p('--card'),
        logo: p('--primary'),
        logoMark: 'rgb(255, 255, 255)',
        badge: [p('--accent'), 'rgb(255, 255, 255)'],
        card: p('--card'),
        muted: p('--muted'),
        primary: [p('--primary'), 'rgb(255, 255, 255)'],
        secondary: ['rgba(0, 0, 0, 0)', p('--text'), p('--border')],
        errorCard: [p('--error-bg'), p('--error'), p('--error')],
        check: [p('--ok'), 'rgb(255, 255, 255)'],
        pin: [p('--card'), p('--text')],
        updateBorder: p('--primary'),
      });
    }, { colorScheme: scheme });
  });
}

test('rules of the elements that the script creates, in the dark scheme too', async () => {
  for (const scheme of ['light', 'dark']) {
    await withLoaded(async (page) => {
      const got = await page.evaluate(() => {
        const host = document.getElementById('cert-list');
        host.innerHTML = '<label class="cert selected"><input type="radio"><div><div class="cert-name">N <span class="badge-test">token de teste</span></div><div class="cert-meta">m <span class="warn">expirado</span></div></div></label>' +
          '<label class="cert disabled"><input type="radio" disabled><div></div></label><div class="cert-empty muted">x</div>';
        document.getElementById('screen-request').hidden = false;
        document.getElementById('diag').innerHTML = '<div class="diag-row"><span>a</span><span class="diag-ok">b</span></div><div class="diag-row"><span>c</span><span class="diag-bad">d</span></div>';
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        const pick = (sel, props) => props.map((p) => cs(sel).getPropertyValue(p));
        const certs = pick('.cert.selected', ['display', 'grid-template-columns', 'border-top-color', 'box-shadow', 'cursor', 'margin-bottom', 'font-weight']);
        certs[1] = certs[1].startsWith('22px ') ? '22px 1fr' : certs[1];
        return {
          certSelected: certs,
          badgeTest: pick('.badge-test', ['background-color', 'color', 'text-transform', 'font-size', 'font-weight', 'border-radius', 'display']),
          certDisabled: pick('.cert.disabled', ['opacity', 'cursor']),
          warn: pick('.cert-meta .warn', ['color', 'font-weight']),
          certEmpty: pick('.cert-empty', ['padding-top', 'text-align']),
          diagRow: pick('.diag-row', ['display', 'justify-content', 'border-bottom-style', 'border-bottom-width']),
          diagRowLast: pick('.diag-row:last-child', ['border-bottom-width']),
          ok: pick('.diag-ok', ['color']),
          bad: pick('.diag-bad', ['color']),
        };
      });
      const dark = scheme === 'dark';
      assert.deepEqual(got, {
        badgeTest: ['rgb(253, 230, 138)', 'rgb(120, 53, 15)', 'uppercase', '11px', '700', '4px', 'inline-block'],
        certSelected: ['grid', '22px 1fr', rgb(dark ? '#8b6ad6' : '#2b1e4f'), mixed(dark ? '#8b6ad6' : '#2b1e4f') + ' 0px 0px 0px 2px', 'pointer', '6px', '500'],
        certDisabled: ['0.55', 'not-allowed'],
        warn: ['rgb(179, 38, 30)', '600'],
        certEmpty: ['14px', 'center'],
        diagRow: ['flex', 'space-between', 'dashed', '1px'],
        diagRowLast: ['0px'],
        ok: ['rgb(27, 127, 75)'],
        bad: ['rgb(179, 38, 30)'],
      }, scheme);
    }, { colorScheme: scheme });
  }
});

test('text, frame and control rules', async () => {
  await withLoaded(async (page) => {
    const got = await page.evaluate(() => {
      for (const s of document.querySelectorAll('section')) s.hidden = false;
      const btn = document.getElementById('btn-sign');
      btn.disabled = true;
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      const pick = (sel, props) => props.map((p) => cs(sel).getPropertyValue(p));
      return {
        root: pick(':root', ['font-size']).concat([cs(':root').fontFamily]),
        body: pick('body', ['display', 'flex-direction', 'margin-top']),
        main: pick('main', ['overflow-y', 'padding-top', 'padding-right', 'padding-bottom', 'flex-grow']),
        topbar: pick('.topbar', ['display', 'justify-content', 'padding-top', 'padding-left', 'border-bottom-width']),
        logo: pick('.logo', ['width', 'height', 'border-radius']),
        badge: pick('.badge', ['text-transform', 'border-radius', 'font-size']),
        h1: pick('h1', ['font-size', 'margin-bottom']),
        h2: pick('h2', ['font-size', 'text-transform', 'margin-top']),
        hint: pick('.hint', ['white-space', 'overflow-wrap', 'font-size']),
        code: pick('code', ['font-size', 'border-radius']),
        origin: pick('.card.origin', ['font-size', 'word-break']),
        facts: pick('.facts', ['display', 'row-gap', 'column-gap']),
        actions: pick('.actions', ['display', 'justify-content', 'margin-top']),
        disabled: pick('#btn-sign', ['opacity', 'cursor']),
        button: pick('#btn-cancel', ['font-size', 'font-weight', 'padding-top', 'border-top-left-radius']),
        pin: pick('#pin', ['font-size', 'letter-spacing', 'border-top-left-radius']),
        spinner: pick('.spinner', ['animation-name', 'animation-duration', 'animation-iteration-count', 'animation-timing-function', 'width']),
        check: pick('.check', ['width', 'font-size', 'font-weight', 'display']),
        centred: [cs('#screen-done').textAlign, cs('#screen-loading').textAlign, cs('#screen-idle').textAlign],
        remember: pick('.remember', ['display', 'cursor', 'margin-top']),
        form: pick('form', ['margin-top']),
        label: pick('#sign-form label', ['display', 'font-weight', 'margin-bottom']),
      };
    });
    assert.deepEqual(got, {
      root: ['14px', '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif'],
      body: ['flex', 'column', '0px'],
      main: ['auto', '20px', '22px', '24px', '1'],
      topbar: ['flex', 'space-between', '12px', '18px', '1px'],
      logo: ['28px', '28px', '7px'],
      badge: ['uppercase', '999px', '11px'],
      h1: ['20px', '8px'],
      h2: ['13px', 'uppercase', '18px'],
      hint: ['pre-line', 'anywhere', '12px'],
      code: ['12px', '4px'],
      origin: ['15px', 'break-all'],
      facts: ['grid', '4px', '14px'],
      actions: ['flex', 'flex-end', '16px'],
      disabled: ['0.5', 'progress'],
      button: ['14px', '600', '9px', '8px'],
      pin: ['18px', '4.5px', '8px'],
      spinner: ['spin', '0.9s', 'infinite', 'linear', '32px'],
      check: ['56px', '30px', '700', 'flex'],
      centred: ['center', 'center', 'start'],
      remember: ['flex', 'pointer', '16px'],
      form: ['18px'],
      label: ['block', '500', '6px'],
    });
  });
});

test('many certificates: the screens\' area scrolls and the top bar stays', async () => {
  const many = Array.from({ length: 12 }, (_, i) => cert({ id: String(i).padStart(64, '0'), name: 'TITULAR ' + i }));
  const page = await h.openPage({ script: signingScript({ list_certificates: { ok: many } }) });
  try {
    await page.waitForSelector('.cert.selected');
    const before = await page.evaluate(() => {
      const main = document.querySelector('main');
      return [main.scrollHeight > main.clientHeight, document.scrollingElement.scrollHeight <= window.innerHeight];
    });
    assert.deepEqual(before, [true, true]);
    const after = await page.evaluate(() => {
      const main = document.querySelector('main');
      main.scrollTop = main.scrollHeight;
      return [main.scrollTop > 0, document.querySelector('.topbar').getBoundingClientRect().top];
    });
    assert.deepEqual(after, [true, 0]);
    // Consecutive cards stand 14 px apart: the list's gap and the label's bottom margin.
    const gap = await page.evaluate(() => {
      const [a, b] = document.querySelectorAll('.cert');
      return b.getBoundingClientRect().top - a.getBoundingClientRect().bottom;
    });
    assert.equal(gap, 14);
  } finally {
    await h.closePage(page);
  }
});
