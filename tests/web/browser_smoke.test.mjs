// The real program serves its page to a real browser under its security policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startOrvanta, launchBrowser } from './support.mjs';

test('the page loads in Chromium with no policy violation', async () => {
  const app = await startOrvanta();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    page.on('pageerror', (e) => problems.push(String(e)));
    const reply = await page.goto(app.base + '/');
    assert.equal(reply.status(), 200);
    assert.equal(reply.headers()['content-security-policy'].includes("frame-ancestors 'none'"), true);
    assert.equal(await page.title(), 'Orvanta \u2014 Acquisizione rapida');
    await page.waitForSelector('#loginScreen:not([hidden])');
    assert.equal(await page.textContent('#loginTitle'), 'Orvanta');
    assert.equal(await page.getAttribute('html', 'lang'), 'it');
    const health = await page.evaluate(async () => (await fetch('/api/health')).json());
    assert.equal(health.version, '0.9.13');
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});
