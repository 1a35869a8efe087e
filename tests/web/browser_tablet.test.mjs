// A tablet on the TLS listener, trusting the program's own authority (ca-per-tablet.crt in
// the browser's certificate store): pairing from the link, the offline shell of the
// service worker, and reloading with the PC switched off, with and without a stored role.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startOrvanta, launchBrowser } from './support.mjs';

let app;
let browser;
let home;
let running = false;

before(async () => {
  app = await startOrvanta();
  running = true;
  home = mkdtempSync(join(tmpdir(), 'orvanta-tablet-home-'));
  const db = join(home, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'Orvanta tablet CA',
    '-i', join(app.root, 'certs', 'ca-per-tablet.crt')]);
  browser = await launchBrowser({ env: { ...process.env, HOME: home } });
});

after(async () => {
  await browser?.close();
  if (running) await app.stop();
  rmSync(home, { recursive: true, force: true });
});

// The pairing link, addressed to this machine's loopback name (the server certificate
// names 127.0.0.1 beside the office address).
async function pairingLink() {
  const r = await app.api('/api/pairing');
  assert.equal(r.status, 200);
  const url = new URL((await r.json()).url);
  assert.equal(url.hostname, '192.168.50.10');
  url.hostname = '127.0.0.1';
  return url.toString();
}

test('the administrator key is refused on the tablet port and forgotten', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(`${app.tls}/#admin=${app.config.admin_key}`);
  await page.waitForSelector('#loginScreen:not([hidden])');
  assert.equal(await page.textContent('#loginError'), 'Tablet non associato');
  assert.equal(await page.evaluate(() => localStorage.getItem('ov-device-token')), null);
  await ctx.close();
});

test('a paired tablet opens capture mode, and offline keeps its shell but never an /api/ reply', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1024, height: 768 }, hasTouch: true });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const link = await pairingLink();
  assert.match(link, /#pair=/);
  await page.goto(link);
  await page.waitForFunction(() => !document.getElementById('captureScreen').hidden);
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('ov-device-token')), app.config.capture_key);
  assert.equal(await page.evaluate(() => localStorage.getItem('ov-role')), 'capture');
  assert.equal(await page.isVisible('#modeSwitch'), false, 'no mode switch for a tablet');
  assert.equal(await page.isVisible('#signOutBtn'), true);
  assert.equal(await page.isVisible('#ovLanShellHost'), false, 'tablets never see the dashboard');
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 20000 });
  const cached = await page.evaluate(async () => {
    const names = await caches.keys();
    const out = { names, paths: [] };
    for (const n of names) {
      for (const req of await (await caches.open(n)).keys()) out.paths.push(new URL(req.url).pathname);
    }
    return out;
  });
  assert.deepEqual(cached.names, ['orvanta-shell-lan-0912']);
  assert.ok(cached.paths.includes('/app.js'));
  assert.ok(cached.paths.every((p) => !p.startsWith('/api/')), cached.paths.join(' '));

  // The PC is switched off: the page and its scripts come from the cache.
  await app.stop();
  running = false;
  await page.reload();
  await page.waitForFunction(() => !document.getElementById('captureScreen').hidden);
  await page.waitForFunction(() => document.getElementById('toast').textContent ===
    'Offline: verifica lo stato del recupero delle acquisizioni.');
  assert.equal(await page.textContent('#connText'), 'PC non raggiungibile');
  const probes = await page.evaluate(async () => {
    const ask = (p) => fetch(p, { cache: 'no-store' }).then((r) => r.status, () => 'failed');
    return [await ask('/app.js'), await ask('/read-cache.js'), await ask('/api/health'), await ask('/api/session')];
  });
  assert.deepEqual(probes, [200, 200, 'failed', 'failed'], 'the shell offline, never an /api/ path');
  assert.equal(await page.evaluate(() => localStorage.getItem('ov-device-token')), app.config.capture_key);

  // Without a stored role the same tablet shows the sign-in screen and keeps its key.
  await page.evaluate(() => localStorage.removeItem('ov-role'));
  await page.reload();
  await page.waitForSelector('#loginScreen:not([hidden])');
  assert.equal(await page.textContent('#loginError'), 'PC non raggiungibile. Controlla la rete Wi-Fi.');
  assert.equal(await page.evaluate(() => localStorage.getItem('ov-device-token')), app.config.capture_key);
  const stored = await page.evaluate(() => Object.keys(localStorage).sort());
  assert.deepEqual(stored, ['ov-device-token', 'ov-heartbeat-id']); // the key and the tablet's heartbeat identifier
  assert.deepEqual(errors, []);
  await ctx.close();
});
