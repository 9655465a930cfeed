// Answers of the agent's commands that several page tests share.
'use strict';

const LINK = 'ondrel-sign://sign?origin=https%3A%2F%2Fassina.exemplo.com.br&request=tok-1';
const LINK_2 = 'ondrel-sign://sign?origin=https%3A%2F%2Foutro.exemplo.com.br&request=tok-2';
const ORIGIN = 'https://assina.exemplo.com.br';
const LOG = '/home/u/.local/share/ondrel/logs/agent.log';

const INFO = {
  request_id: 'req-1', status: 'pending', expires_at: '2026-12-17T06:00:00Z',
  document: { name: 'Contrato de prestação.pdf', version_number: 3 },
  project: { name: 'Projeto Alfa' }, user: { name: 'Maria Souza' },
  meaning: 'Aprovação', agent: null,
};

function cert(over = {}) {
  return {
    id: 'a'.repeat(64), name: 'MARIA SOUZA', document: '***.456.789-**', kind: 'e-CPF',
    issuer: 'AC Certisign RFB G5', not_after: '2027-03-31', valid: true, token_label: 'SafeNet eToken',
    module: 'C:\\Windows\\System32\\eTPKCS11.dll', chain_len: 2, test_only: false, ...over,
  };
}

const CERT_A = cert();
const CERT_B = cert({ id: 'b'.repeat(64), name: 'EMPRESA LTDA', document: '12.345.678/0001-90', kind: 'e-CNPJ' });
const EXPIRED = cert({ id: 'c'.repeat(64), name: 'MARIA ANTIGA', valid: false, not_after: '2020-01-31' });

const err = (code, message, reason = null) => ({ err: { code, message, reason } });
// The answer of open_request: the agent's name for the operation it opened comes last.
const opened = (origin, known, operation = 'op-1') => ({ ok: { origin, origin_known: known, operation } });

// A launch link pending at start-up whose origin is trusted and whose operation loads.
function signingScript(over = {}) {
  return {
    take_pending_url: { ok: LINK },
    open_request: opened(ORIGIN, true),
    fetch_request: { ok: INFO },
    list_certificates: { ok: [CERT_A] },
    ...over,
  };
}

module.exports = { LINK, LINK_2, ORIGIN, LOG, INFO, cert, CERT_A, CERT_B, EXPIRED, err, opened, signingScript };
