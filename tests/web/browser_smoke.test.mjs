// The real program serves its page to a real browser under its security policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startOrvanta, launchBrowser } from './support.mjs';

test('the page loads in Chromium with no policy violation and every file it names is served', async () => {
  const app = await startOrvanta();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    page.on('pageerror', (e) => problems.push(String(e)));
    const missing = [];
    page.on('response', (r) => { if (r.status() >= 400) missing.push(r.url()); });
    page.on('requestfailed', (r) => missing.push(r.url()));
    const reply = await page.goto(app.base + '/');
    assert.equal(reply.status(), 200);
    assert.equal(reply.headers()['content-security-policy'].includes("frame-ancestors 'none'"), true);
    assert.equal(await page.title(), 'Orvanta \u2014 Acquisizione rapida');
    await page.waitForSelector('#loginScreen:not([hidden])');
    assert.equal(await page.textContent('#loginTitle'), 'Orvanta');
    assert.equal(await page.getAttribute('html', 'lang'), 'it');
    // Every file of the page is served with its type, and nothing the page asks for is missing.
    const types = { js: 'text/javascript; charset=utf-8', css: 'text/css; charset=utf-8', png: 'image/png',
      html: 'text/html; charset=utf-8', webmanifest: 'application/manifest+json' };
    for (const p of ['/index.html', '/startup.js', '/pc-startup-guard.js', '/window-title.js', '/app.js',
      '/app-rules.js', '/archive-screen.js', '/capture-rules.js', '/capture-screen.js', '/capture-screen.css',
      '/read-cache.js', '/sw.js', '/manifest.webmanifest', '/ov-lan-shell.js', '/local-photo.js',
      '/draft-vault.js', '/capture-vault.js', '/ov-pc-import-7743.js', '/ov43-ux15-editor.js',
      '/lan-editor-bridge.js', '/lan-admin.js', '/office-operations.js', '/styles.css', '/ov-lan-shell.css',
      '/pc-clean-ui.css', '/ov43-ux15.css', '/icons/icon-192.png', '/icons/icon-512.png']) {
      const r = await fetch(app.base + p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers.get('content-type'), types[p.split('.').pop()], p);
    }
    assert.deepEqual(missing, []);
    const health = await page.evaluate(async () => (await fetch('/api/health')).json());
    assert.equal(health.version, '0.9.13');
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});
