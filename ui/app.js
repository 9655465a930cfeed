// The page of the Ondrel Signing Agent: one plain script, no modules, no build step.
// It reaches the agent only through the shell's global API object. That object is read in the very
// first statement, so that in a plain browser (no shell) the script stops here and nothing runs.
const shellApi = window.__SHELL__,
  invoke = shellApi.invoke.bind(shellApi),
  listen = shellApi.event.listen.bind(shellApi.event),
  closeCurrentWindow = shellApi.window.close.bind(shellApi.window);

// ---------------------------------------------------------------------------------------------
// Shared state, screens and errors
// ---------------------------------------------------------------------------------------------

const screens = ['idle', 'origin', 'token', 'loading', 'request', 'done', 'error'];

// Where users download the agent; ends the hint for an outdated agent.
const SITE = 'https://ondrel.com.br';

// Keys are error codes and server reasons; showError looks up the reason first, then the code.
const HINTS = Object.freeze({
  invalid_response: 'O servidor respondeu em um formato que este Agent não entende. Pode ser uma versão diferente do Ondrel: mande o arquivo de log ao suporte.',
  request_expired: 'Volte ao Ondrel e clique em Assinar de novo: a operação expirou.',
  request_closed: 'Esta operação já foi concluída ou cancelada. Volte ao Ondrel e comece outra.',
  invalid_token: 'O pedido não é válido. Volte ao Ondrel e clique em Assinar de novo.',
  agent_outdated: 'Baixe a versão mais recente do Ondrel Signing Agent em ' + SITE + '.',
  origin_not_allowed: 'O Agent só conversa com servidores Ondrel por HTTPS.',
  no_token: 'Conecte o token ou cartão e tente de novo a partir do Ondrel.',
  module_not_found: 'Instale o driver do seu token (SafeNet, Watchdata, …) e tente de novo.',
  pin_locked: 'Desbloqueie o PIN com o software do fabricante do token.',
  token_removed: 'O token foi removido. Conecte-o e comece de novo a partir do Ondrel.',
  network: 'Verifique a conexão com a internet e se o servidor está acessível.',
});

// The operation on screen: url (its launch link), operation (the agent's name for it), origin, info,
// certs, selectedId, prepared, and prior (see `start`).
let current = null;
// This start's update offer, once check_update has found one.
let atualizacao = null;
// True while a token wait runs.
let esperandoToken = false;
// The agent's log file, for the support lines.
let logPath = '';

// What the flow itself asks of "Assinar": disabled while busy, without a valid certificate or after
// a listing error. A confirmation guard only ever adds to it.
let assinarBloqueado = false;

// The operation whose answers may still change the page. `start` sets it; cancelling (or closing
// the error screen) clears it, so that late answers of that operation are dropped.
let emCurso = null;
// The token wait that runs now; a wait that is no longer this one has ended.
let esperaAtual = null;

function $(id) {
  return document.getElementById(id);
}

// True while `op` is the operation on screen and has not been cancelled: only then may the
// answers of its calls change the page.
function vigente(op) {
  return op !== null && op === current && op === emCurso;
}

function show(name) {
  for (const s of screens) $('screen-' + s).hidden = s !== name;
}

function setLoading(text) {
  $('loading-text').textContent = text || 'Carregando…';
  show('loading');
}

// Own keys only: a server reason such as "constructor" must not find anything.
function hintFor(key) {
  return key !== '' && Object.prototype.hasOwnProperty.call(HINTS, key) ? HINTS[key] : '';
}

// A value's text form that never throws (an object without a prototype has no toString).
function textOf(v) {
  try {
    return String(v);
  } catch (_) {
    return Object.prototype.toString.call(v);
  }
}

function optionalText(v) {
  return v === undefined || v === null || v === '' ? '' : textOf(v);
}

function describeError(e) {
  try {
    if (e !== null && typeof e === 'object' && typeof e.message === 'string' && e.message !== '') {
      return { message: e.message, code: optionalText(e.code), reason: optionalText(e.reason) };
    }
  } catch (_) {
    // A hostile getter: fall through to the text form.
  }
  return { message: textOf(e), code: '', reason: '' };
}

function showError(e) {
  const d = describeError(e);
  $('error-text').textContent = d.message;
  const lines = [];
  const hint = hintFor(d.reason) || hintFor(d.code);
  if (hint) lines.push(hint);
  if (logPath) lines.push('Detalhes para o suporte: ' + logPath);
  $('error-hint').textContent = lines.join('\n');
  show('error');
}

async function closeWindow() {
  try {
    await closeCurrentWindow();
  } catch (_) {
    // A window that stays open is no failure for the user: the caller goes on.
  }
}

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(v) {
  if (v === null || v === undefined) return '';
  return textOf(v).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---------------------------------------------------------------------------------------------
// Confirmation guards
// ---------------------------------------------------------------------------------------------

// A link can arrive while the pointer rests on a confirming button, or while the user is about to
// press it, and the new screen comes up at once in the same place: a click aimed at the earlier
// server would confirm the new one. As browsers do with their permission prompts, a confirming
// button that has just appeared takes no activation for this long.
const GUARD_MS = 1000;

// Holds the button `id` inactive for `op` during GUARD_MS. The guard lives in the operation's own
// record and each arming has its own token, so a timer of an earlier operation, or of an earlier
// arming, never frees the button for a later one.
function armGuard(op, id) {
  const token = {};
  op.guards[id] = token;
  renderConfirmButtons();
  setTimeout(() => {
    if (op.guards[id] !== token) return;
    delete op.guards[id];
    if (op === current) renderConfirmButtons();
  }, GUARD_MS);
}

function guarded(op, id) {
  return op !== null && op.guards[id] !== undefined;
}

// A guarded button is disabled, so that neither a click nor Enter or Space reaches it (nor, for
// "Assinar", Enter in the PIN field, which submits through it); its class gives it the look of a
// button not active yet, unlike the faded look of a busy one.
function renderConfirmButtons() {
  const accept = $('origin-accept');
  const acceptHeld = guarded(current, 'origin-accept');
  accept.disabled = acceptHeld;
  accept.classList.toggle('guarded', acceptHeld);
  const sign = $('btn-sign');
  const signHeld = guarded(current, 'btn-sign');
  sign.disabled = assinarBloqueado || signHeld;
  sign.classList.toggle('guarded', signHeld && !assinarBloqueado);
}

function setSignDisabled(disabled) {
  assinarBloqueado = disabled;
  renderConfirmButtons();
}

// Shows the request screen. When it comes up for an operation that replaced another one on screen,
// "Assinar" appears where the earlier screen's buttons were, so it is guarded.
function showRequest(op) {
  const appears = $('screen-request').hidden;
  show('request');
  if (appears && op.replaced) armGuard(op, 'btn-sign');
}

// ---------------------------------------------------------------------------------------------
// The signing flow
// ---------------------------------------------------------------------------------------------

// Whether `op`, the operation on screen, is still under way: not cancelled, nor ended on its done or
// error screen.
function emAndamento(op) {
  return vigente(op) && $('screen-done').hidden && $('screen-error').hidden;
}

async function start(url) {
  // The agent keeps the operation of a link it is given again (a double click on the web application's
  // button hands it over twice), and so does the page while it is under way: starting it over would
  // load it from its server again and drop the certificate chosen or the PIN being typed.
  if (emAndamento(current) && current.url === url) return;
  esperandoToken = false;
  // Replacing an operation whose screen is still up (a cancelled one included, until the idle
  // screen is drawn): its buttons may be under the pointer.
  const replaced = current !== null && $('screen-idle').hidden;
  // The screen this link replaces, while it stands for an operation under way: one not ended on its
  // done or error screen, or a link not answered yet, or one the agent refused (which stands for
  // the operation that its own screen replaced). Should the agent refuse this link too, it opens
  // nothing and keeps that operation open: this link's error screen then stands for it.
  const prior = emAndamento(current) || (vigente(current) && typeof current.operation !== 'string') ? current : null;
  const op = { url, selectedId: null, guards: {}, replaced, prior };
  current = op;
  emCurso = op;
  // A confirmation of an earlier operation may still be waiting; its form state must not stay.
  setBusy(false);
  setLoading('Verificando o pedido…');
  try {
    const reply = await invoke('open_request', { url });
    // Every step names this operation: the agent then never applies a step of this screen to an
    // operation that another link opened meanwhile. Kept also when a later link has replaced this
    // screen, whose "Fechar" may then have to end it; the operation it replaced is no longer open.
    op.operation = reply.operation;
    op.prior = null;
    if (!vigente(op)) return;
    op.origin = reply.origin;
    if (reply.origin_known !== true) {
      $('origin-unknown').textContent = optionalText(op.origin);
      // "Always trust" is the user's choice for this server alone, never carried over.
      $('origin-remember').checked = false;
      show('origin');
      armGuard(op, 'origin-accept');
      return;
    }
  } catch (e) {
    if (vigente(op)) showError(e);
    return;
  }
  await loadRequest(op);
}

async function acceptOrigin() {
  const op = current;
  if (!vigente(op) || guarded(op, 'origin-accept')) return;
  if ($('origin-remember').checked && op.origin) {
    try {
      await invoke('trust_origin', { origin: op.origin });
    } catch (e) {
      // Not remembered: the user is simply asked again next time.
      console.error('trust_origin:', e);
    }
    if (!vigente(op)) return;
  }
  await loadRequest(op);
}

function nameOrUnknown(v) {
  return v === undefined || v === null || v === '' ? '(não informado)' : textOf(v);
}

async function loadRequest(op = current) {
  if (!vigente(op)) return;
  setLoading('Carregando a operação…');
  try {
    const info = await invoke('fetch_request', { operation: op.operation });
    if (!vigente(op)) return;
    op.info = info;
    const doc = (info && info.document) || {};
    let docText = nameOrUnknown(doc.name);
    const version = doc.version_number;
    if (version !== undefined && version !== null && version !== 0) docText += ' (versão ' + version + ')';
    $('req-origin').textContent = optionalText(op.origin);
    $('req-document').textContent = docText;
    $('req-project').textContent = nameOrUnknown(info.project && info.project.name);
    $('req-user').textContent = nameOrUnknown(info.user && info.user.name);
    const meaning = info.meaning;
    const hasMeaning = typeof meaning === 'string' && meaning !== '';
    $('req-meaning-label').hidden = !hasMeaning;
    $('req-meaning').hidden = !hasMeaning;
    $('req-meaning').textContent = hasMeaning ? meaning : '';
    $('sign-error').hidden = true;
    $('pin').value = '';
    showRequest(op);
  } catch (e) {
    if (vigente(op)) showError(e);
    return;
  }
  await loadCertificates(op);
}

async function loadCertificates(op = current) {
  if (!vigente(op)) return;
  $('cert-list').innerHTML = '<div class="cert-empty muted">Procurando certificados no token…</div>';
  $('cert-hint').textContent = '';
  let certs;
  try {
    certs = await invoke('list_certificates');
  } catch (e) {
    if (!vigente(op)) return;
    const d = describeError(e);
    if (d.code === 'no_token' || d.code === 'module_not_found') {
      // A token not plugged in yet is no failure: wait for it.
      await esperarToken(op);
      return;
    }
    $('cert-list').innerHTML = '<div class="cert-empty error">' + esc(d.message) + '</div>';
    $('cert-hint').textContent = hintFor(d.code);
    setSignDisabled(true);
    return;
  }
  if (!vigente(op)) return;
  if (Array.isArray(certs) && certs.length > 0) {
    mostrarCertificados(certs);
  } else {
    await esperarToken(op);
  }
}

function certCard(c) {
  const valid = c.valid === true;
  let name = esc(c.name) + ' <span class="muted">' + esc(c.kind) + '</span>';
  if (c.test_only === true) name += ' <span class="badge-test">token de teste</span>';
  let meta = '';
  if (c.document !== undefined && c.document !== null && c.document !== '') meta += esc(c.document) + ' · ';
  meta += esc(c.issuer) + ' · válido até ' + esc(c.not_after);
  if (!valid) meta += ' · <span class="warn">expirado</span>';
  const where = esc(c.token_label) + ' · ' + esc(c.module);
  return '<label class="cert' + (valid ? '' : ' disabled') + '">' +
    '<input type="radio" name="cert" value="' + esc(c.id) + '"' + (valid ? '' : ' disabled') + '>' +
    '<div>' +
    '<div class="cert-name">' + name + '</div>' +
    '<div class="cert-meta">' + meta + '</div>' +
    '<div class="cert-meta">' + where + '</div>' +
    '</div></label>';
}

function mostrarCertificados(certs) {
  showRequest(current);
  current.certs = certs;
  $('cert-hint').textContent = '';
  const list = $('cert-list');
  list.innerHTML = '';
  for (const c of certs) {
    list.insertAdjacentHTML('beforeend', certCard(c));
    if (c.valid === true) list.lastElementChild.addEventListener('click', () => select(c.id));
  }
  const first = certs.find((c) => c.valid === true);
  setSignDisabled(!first);
  if (first) select(first.id);
  let hint = '';
  if (certs.length > 1) hint = 'Escolha o certificado com o qual deseja assinar.';
  if (certs.some((c) => c.test_only === true)) {
    hint = 'Atenção: este é um token de teste. A assinatura não terá validade jurídica.';
  }
  $('cert-hint').textContent = hint;
  $('pin').focus();
}

function select(id) {
  current.selectedId = id;
  for (const card of document.querySelectorAll('.cert')) {
    const radio = card.querySelector('input');
    const chosen = radio !== null && radio.value === id;
    if (radio !== null) radio.checked = chosen;
    card.classList.toggle('selected', chosen);
  }
}

async function esperarToken(op = current) {
  const espera = {};
  esperaAtual = espera;
  esperandoToken = true;
  show('token');
  let tentativas = 0;
  // Ended by its own steps, by the token screen's "Cancelar", or by a new link (which begins another
  // operation and perhaps another wait before this one's pause is over).
  const running = () => esperandoToken && esperaAtual === espera && vigente(op);
  while (running()) {
    await pause(2000);
    if (!running()) return;
    tentativas += 1;
    let certs;
    try {
      certs = await invoke('rescan_certificates');
    } catch (e) {
      if (!running()) return;
      const d = describeError(e);
      if (d.code === 'module_not_found') {
        $('token-hint').textContent = 'Nenhum driver de token encontrado nesta máquina. Instale o software do fabricante do seu token.';
      } else if (d.code === 'no_token') {
        $('token-hint').textContent = 'Procurando… (' + tentativas + ')';
      } else {
        esperandoToken = false;
        showError(e);
        return;
      }
      continue;
    }
    if (!running()) return;
    if (Array.isArray(certs) && certs.length > 0) {
      esperandoToken = false;
      mostrarCertificados(certs);
      return;
    }
    $('token-hint').textContent = 'Procurando… (' + tentativas + ')';
  }
}

const VALIDATION_WORDS = Object.freeze({ valid: 'válida', invalid: 'INVÁLIDA', indeterminate: 'indeterminada' });

function fillDone(op, reply) {
  $('done-update').hidden = atualizacao === null;
  const s = (reply && reply.signature) || {};
  const sequence = s.sequence === undefined || s.sequence === null || s.sequence === 0 ? '' : textOf(s.sequence);
  const signer = optionalText(s.signer_name) || optionalText(op.info && op.info.user && op.info.user.name);
  const status = s.validation_status;
  let word = '';
  if (status !== undefined && status !== null) {
    word = Object.prototype.hasOwnProperty.call(VALIDATION_WORDS, status) ? VALIDATION_WORDS[status] : textOf(status);
  }
  $('done-text').textContent = 'Assinatura ' + sequence + ' de ' + signer + ' registrada (validação ' + word + ').';
}

async function submitSign(ev) {
  ev.preventDefault();
  const op = current;
  const pin = $('pin').value;
  if (op === null || op.selectedId === null || op.selectedId === undefined || pin === '') return;
  if (!vigente(op) || guarded(op, 'btn-sign')) return;
  $('sign-error').hidden = true;
  setBusy(true);
  // The PIN leaves the page's fields before any command is called.
  $('pin').value = '';
  let reloaded = false;
  try {
    if (op.prepared === undefined || op.prepared === null) {
      const chosen = await invoke('choose_certificate', { certId: op.selectedId, operation: op.operation });
      if (!vigente(op)) return;
      op.prepared = chosen;
    }
    const reply = await invoke('sign', { pin, operation: op.operation });
    if (!vigente(op)) return;
    fillDone(op, reply);
    show('done');
  } catch (e) {
    if (!vigente(op)) return;
    const d = describeError(e);
    if (d.code === 'pin_incorrect') {
      // The operation stays prepared: the next confirmation calls only `sign`.
      $('sign-error').textContent = d.message;
      $('sign-error').hidden = false;
      $('pin').focus();
    } else if (d.code === 'certificate_not_found' || d.code === 'no_private_key') {
      op.prepared = null;
      $('sign-error').textContent = d.message;
      $('sign-error').hidden = false;
      reloaded = true;
      await loadCertificates(op);
      if (!vigente(op)) return;
    } else {
      showError(e);
    }
  }
  // A reloaded list decides about `btn-sign` itself (no valid certificate, or a listing error).
  const signDisabled = assinarBloqueado;
  setBusy(false);
  if (reloaded) setSignDisabled(signDisabled);
}

function setBusy(busy) {
  setSignDisabled(busy);
  $('btn-cancel').disabled = busy;
  $('btn-sign').textContent = busy ? 'Assinando…' : 'Assinar';
}

// The operation that closing the screen of `op` ends: its own, or, for a link the agent refused
// (which opened nothing), the one under way whose screen that link replaced; none when the link
// came on the idle screen or after an ended operation.
function operationToEnd(op) {
  for (let rec = op; rec !== null && rec !== undefined; rec = rec.prior) {
    if (typeof rec.operation === 'string') return rec.operation;
  }
  return null;
}

async function cancelFlow() {
  const op = current;
  emCurso = null;
  const operation = operationToEnd(op);
  if (operation !== null) {
    try {
      await invoke('cancel', { operation });
    } catch (_) {
      // The window closes all the same.
    }
  }
  // A link that arrived meanwhile began another operation: its screens stay, the window open.
  if (current !== op) return;
  await closeWindow();
  if (current !== op) return;
  renderIdle();
}

// ---------------------------------------------------------------------------------------------
// The idle screen and updates
// ---------------------------------------------------------------------------------------------

function diagRow(subject, stateClass, state) {
  return '<div class="diag-row"><span>' + subject + '</span><span class="' + stateClass + '">' + state + '</span></div>';
}

async function renderIdle() {
  show('idle');
  const diag = $('diag');
  try {
    const report = await invoke('diagnostics');
    const missing = report.missing === undefined || report.missing === null ? [] : report.missing;
    const modules = report.modules;
    const tokens = report.tokens;
    const rows = [];
    for (const m of missing) {
      rows.push(diagRow(esc(m.path) + ' <span class="muted">(' + esc(m.source) + ')</span>', 'diag-bad', 'caminho não encontrado'));
    }
    if (modules.length === 0) {
      rows.push(diagRow('Nenhum driver de token encontrado', 'diag-bad', 'instale o driver do fabricante'));
    }
    for (const m of modules) {
      rows.push(diagRow(esc(m.name) + (m.test_only === true ? ' <em>(teste)</em>' : ''), 'diag-ok', 'driver carregado'));
    }
    if (modules.length > 0 && tokens.length === 0) {
      rows.push(diagRow('Nenhum token conectado', 'muted', 'conecte o token USB ou cartão'));
    }
    for (const t of tokens) {
      if (t.error !== undefined && t.error !== null && t.error !== '') {
        rows.push(diagRow(esc(t.module_name), 'diag-bad', esc(t.error)));
        continue;
      }
      const locked = t.user_pin_locked === true;
      let mark = '';
      if (locked) mark = ' · PIN bloqueado';
      else if (t.user_pin_final_try === true) mark = ' · última tentativa de PIN';
      rows.push(diagRow(
        esc(t.label) + ' <span class="muted">(' + esc(t.manufacturer) + ' ' + esc(t.model) + ')</span>',
        locked ? 'diag-bad' : 'diag-ok',
        esc(Number(t.certificates)) + ' certificado(s)' + mark));
    }
    const lines = [];
    if (report.config_path !== undefined && report.config_path !== null && report.config_path !== '') {
      lines.push('Configuração: ' + report.config_path);
    }
    if (logPath) lines.push('Log (mande ao suporte se algo falhar): ' + logPath);
    diag.innerHTML = rows.join('');
    diag.classList.remove('muted');
    $('diag-config').textContent = lines.join('\n');
  } catch (e) {
    diag.textContent = describeError(e).message;
  }
}

async function checkUpdate() {
  try {
    const info = await invoke('check_update');
    if (info === null || info === undefined) return;
    atualizacao = info;
    const text = optionalText(info.version) + ' (instalada: ' + optionalText(info.current_version) + ')';
    $('update-version').textContent = text;
    $('update-notes').textContent = optionalText(info.notes);
    $('update-box').hidden = false;
    $('done-update-version').textContent = text;
  } catch (_) {
    // No offer, silently: an agent without network or update endpoint shows nothing.
  }
}

async function installFromIdle() {
  const btn = $('btn-update');
  btn.disabled = true;
  btn.textContent = 'Baixando…';
  try {
    // On success the installer starts and the program ends without answering.
    await invoke('install_update');
  } catch (e) {
    $('update-notes').textContent = describeError(e).message;
    btn.disabled = false;
    btn.textContent = 'Tentar de novo';
  }
}

async function installFromDone() {
  const btn = $('btn-update-done');
  btn.disabled = true;
  btn.textContent = 'Baixando…';
  try {
    await invoke('install_update');
  } catch (e) {
    // The done screen offers no second attempt: the button keeps the message, disabled.
    btn.textContent = describeError(e).message;
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

document.addEventListener('DOMContentLoaded', async () => {
  $('sign-form').addEventListener('submit', submitSign);
  $('btn-cancel').addEventListener('click', cancelFlow);
  $('origin-reject').addEventListener('click', cancelFlow);
  $('origin-accept').addEventListener('click', acceptOrigin);
  $('token-cancel').addEventListener('click', () => {
    esperandoToken = false;
    cancelFlow();
  });
  $('btn-update-done').addEventListener('click', installFromDone);
  $('btn-close-done').addEventListener('click', () => closeWindow());
  $('btn-update').addEventListener('click', installFromIdle);
  // Cancel the operation, close the window, and draw the idle screen where the window stays open.
  $('btn-close-error').addEventListener('click', cancelFlow);

  try {
    const info = await invoke('agent_info');
    $('agent-version').textContent = 'versão ' + optionalText(info.version);
    $('dev-badge').hidden = info.dev !== true;
    logPath = optionalText(info.log_path);
  } catch (_) {
    // Without an answer the version line stays empty and the support lines are left out.
  }

  // The agent keeps a link pending also when it sends it as the event, so a link that arrives
  // between the listener's registration and the answer of take_pending_url comes twice. The pending
  // answer is then that same link, or an older one that the newer link replaced: either way it is
  // not started again, and the idle screen is not drawn over the running operation.
  let pendingTaken = false;
  let linksBeforeTaken = 0;
  try {
    await listen('ondrel://open-url', (event) => {
      if (!pendingTaken) linksBeforeTaken += 1;
      start(event ? event.payload : undefined);
    });
  } catch (_) {
    return;
  }

  checkUpdate();

  let url;
  try {
    url = await invoke('take_pending_url');
  } catch (_) {
    pendingTaken = true;
    return;
  }
  pendingTaken = true;
  if (linksBeforeTaken > 0) return;
  if (typeof url === 'string' && url !== '') start(url);
  else renderIdle();
});
