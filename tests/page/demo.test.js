// The demo signing server's page in Chromium: the button creates an operation and offers its launch
// link, and the page follows the server's view of the operation. Texts that come from a posted
// certificate are shown as text: markup in them neither renders nor runs.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const SERVER = process.env.DEMO_SERVER;
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function startServer() {
  assert.ok(SERVER, 'DEMO_SERVER names the demo server program');
  const child = spawn(SERVER, ['--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    lines.once('line', (origin) => resolve({ child, origin }));
  });
}

// An RSA certificate whose common name carries markup, made with the openssl command.
function hostileCertificate(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '1', '-subj', `/CN=${HOSTILE}:12345678909`, '-config', '/dev/null'], { stdio: 'ignore' });
  return { key: fs.readFileSync(key, 'utf8'), pem: fs.readFileSync(cert, 'utf8') };
}

test('the page follows an operation and shows a hostile name as text', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-page-'));
  const { child, origin } = await startServer();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    });
    await page.goto(origin + '/');
    assert.equal(await page.textContent('h1'), 'Documento de exemplo');
    await page.click('#assinar');
    await page.waitForFunction(() => document.getElementById('link').textContent !== '');
    const link = await page.textContent('#link');
    const token = new URL(link).searchParams.get('request');
    assert.equal(link, 'ondrel-sign://sign?origin=' + encodeURIComponent(origin) + '&request=' + token);
    assert.equal(await page.getAttribute('#link', 'href'), link);
    await page.waitForFunction(() => document.getElementById('estado').dataset.stage === 'created');
    assert.equal(await page.textContent('#estado'), 'aguardando o Ondrel Signing Agent');

    // The agent's side, spoken directly.
    const api = origin + '/api/signing-agent/requests/' + token;
    assert.equal((await fetch(api)).status, 200);
    const { key, pem } = hostileCertificate(dir);
    const prepared = await (await fetch(api + '/certificate', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ certificate: pem, chain: [] }),
    })).json();
    await page.waitForFunction(() => document.getElementById('estado').dataset.stage === 'prepared');
    assert.equal(await page.textContent('#estado'),
      `certificado recebido (${HOSTILE}, emitido por ${HOSTILE}:12345678909); aguardando a assinatura`);

    const signature = crypto.sign('sha256', Buffer.from(prepared.bytes_to_sign, 'base64'), key).toString('base64');
    const completed = await (await fetch(api + '/signature', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ signature_value: signature }),
    })).json();
    assert.equal(completed.signature.validation_status, 'valid');
    await page.waitForFunction(() => document.getElementById('estado').dataset.stage === 'valid');
    assert.match(await page.textContent('#estado'), /^assinatura válida nº 1: <img src=x onerror=/);
    assert.equal(await page.isEnabled('#assinar'), true);

    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
