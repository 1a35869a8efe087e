// Without the camera permission the tablet still captures through the upload path.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startTablet, openCapture, uploadAndSign, pcJobs, portraitFile } from './tablet_support.mjs';

let t;
before(async () => { t = await startTablet({ grantCamera: false }); });
after(async () => { await t?.close(); });

const visible = (page, text) => page.getByText(text, { exact: false }).first().waitFor({ state: 'visible' });

test('camera permission denied: the upload path still works', async () => {
  // A high-density screen as well: the pad takes at most twice its displayed size in pixels.
  const { context, page } = await t.newTablet({ width: 1280, height: 800 }, { deviceScaleFactor: 3 });
  try {
    const cdp = await context.newCDPSession(page);
    const { targetInfo } = await cdp.send('Target.getTargetInfo');
    await cdp.send('Browser.setPermission', { permission: { name: 'camera' }, setting: 'denied',
      origin: t.origin, browserContextId: targetInfo.browserContextId });
    await openCapture(t, page);
    await page.fill('#cap-surname', 'Verdi');
    await page.fill('#cap-name', 'Anna');
    await page.click('#cap-to-photo');
    await page.click('#cap-start');
    await visible(page, 'Fotocamera non accessibile: verifica il permesso, oppure carica una fotografia.');
    assert.equal(await page.isDisabled('#cap-shoot'), true);
    await uploadAndSign(page, portraitFile(t.home, 'anna.jpg', '1600x1200'));
    const pad = await page.evaluate(() => {
      const c = document.querySelector('#cap-pad');
      const box = c.getBoundingClientRect();
      return { width: c.width, height: c.height, css: box.width, cssHeight: box.height };
    });
    assert.equal(pad.width, Math.round(pad.css * 2));
    assert.equal(pad.height, Math.round(pad.cssHeight * 2));
    assert.equal(pad.cssHeight, 260, 'a wide window gets the tallest pad');
    await page.click('#cap-send');
    await visible(page, 'Pratica salvata sul PC');
    assert.ok((await pcJobs(t.app)).some((j) => j.surname === 'Verdi'));
  } finally {
    await context.close();
  }
});
