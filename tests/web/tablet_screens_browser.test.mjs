// Every step of the tablet's capture on one screen, at the counter's three sizes (1280 × 800
// and 800 × 1280, and a 10-inch 1920 × 1200 tablet): the camera, the framing, the cleanup,
// the signature and the confirmations fit without scrolling, and axe-core finds nothing on
// any of them. A screenshot of each step at each size is left under
// build/test-artefacts/tablet-steps/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startTablet, openCapture, drawSignature, photoReady, issueCode, openSettings, closeSettings, axeViolations, artefactsDir,
} from './tablet_support.mjs';

let t;
before(async () => { t = await startTablet(); });
after(async () => { await t?.close(); });

const SIZES = [{ width: 1280, height: 800 }, { width: 800, height: 1280 }, { width: 1920, height: 1200 }];

// The page's own size against the window's: nothing to scroll either way.
async function fits(page, what) {
  const m = await page.evaluate(() => ({
    width: document.scrollingElement.scrollWidth, height: document.scrollingElement.scrollHeight,
    innerWidth, innerHeight,
    // where the capture screen's own content ends
    content: Math.ceil(document.querySelector('#captureScreen').getBoundingClientRect().bottom),
  }));
  assert.ok(m.height <= m.innerHeight && m.width <= m.innerWidth, `${what}: page ${m.width} × ${m.height}, window ${m.innerWidth} × ${m.innerHeight}`);
  return m;
}

for (const size of SIZES) {
  const tag = `${size.width}x${size.height}`;
  test(`one screen per step, nothing for axe (${tag})`, async () => {
    const { context, page } = await t.newTablet(size, { bypassCSP: true });
    const dir = artefactsDir('tablet-steps');
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    const heights = {};
    const step = async (name, { fit = true } = {}) => {
      await page.screenshot({ path: join(dir, `${tag}-${name}.png`) });
      if (fit) heights[name] = (await fits(page, name)).content;
      assert.deepEqual(await axeViolations(page), [], `${name} at ${tag}`);
    };
    try {
      await openCapture(t, page, t.link, { recovery: null });
      await page.locator('#cap-ask').waitFor({ state: 'visible' });
      await step('0-domanda-recupero');
      await page.click('#cap-ask-keep');
      await page.locator('#cap-ask').waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.querySelector('#cap-choice').textContent.includes('attivo'));

      const code = await issueCode(t.app, 'Maria Grazia', 'De Luca');
      await page.fill('#cap-code', code);
      await page.click('#cap-claim');
      await page.waitForFunction(() => document.querySelector('#cap-code-status').textContent.startsWith('Pratica associata'));
      await step('1-cliente');

      await page.click('#cap-to-photo');
      await page.click('#cap-start');
      await page.waitForFunction(() => document.querySelector('#cap-video').videoWidth > 0 && !document.querySelector('#cap-shoot').disabled);
      await step('2-fotocamera');
      await page.click('#cap-shoot');
      await photoReady(page);
      await step('3-inquadratura');

      await page.click('#cap-clean');
      await page.waitForFunction(() => !document.querySelector('#cap-clean').disabled);
      assert.equal(await page.isVisible('#cap-compare'), true, 'before and after shown');
      await step('4-pulizia');

      await page.check('#cap-icao');
      await step('5-conferma-icao');
      await page.click('#cap-to-sign');
      await page.locator('#cap-pad').waitFor({ state: 'visible' });
      await page.waitForFunction(() => document.querySelector('#cap-pad').width > 300);
      await drawSignature(page);
      await step('6-firma');

      await page.click('#cap-send');
      await page.getByText('Pratica salvata sul PC').waitFor({ state: 'visible' });
      await step('7-salvata');

      await openSettings(page);
      await step('8-impostazioni');
      await closeSettings(page);

      // A capture the PC has not taken: the waiting screen with its named list.
      await page.click('#cap-again');
      await page.fill('#cap-surname', 'Bianchi');
      await page.fill('#cap-name', 'Luca');
      await page.click('#cap-to-photo');
      await page.click('#cap-start');
      await page.waitForFunction(() => document.querySelector('#cap-video').videoWidth > 0 && !document.querySelector('#cap-shoot').disabled);
      await page.click('#cap-shoot');
      await photoReady(page);
      await page.check('#cap-icao');
      t.wifi.down();
      await page.click('#cap-to-sign');
      await page.locator('#cap-pad').waitFor({ state: 'visible' });
      await page.waitForFunction(() => document.querySelector('#cap-pad').width > 300);
      await drawSignature(page);
      await page.click('#cap-send');
      await page.waitForFunction(() => !document.querySelector('[data-pane="4"]').hidden &&
        document.querySelector('#cap-t4').textContent === 'In attesa del PC');
      await page.waitForFunction(() => document.querySelector('#cap-banner').open);
      await step('9-in-attesa');
      t.wifi.up();
      await page.waitForFunction(() => document.querySelector('#cap-banner').hidden, null, { timeout: 60000 });
      assert.deepEqual(errors.filter((e) => /XNNPACK/.test(e)), [], 'the face library\'s notice is no console error');
      // Where each step's content ends, for the record.
      writeFileSync(join(dir, `${tag}-heights.json`), JSON.stringify(heights, null, 2) + '\n');
      assert.deepEqual(page.problems, []);
    } finally {
      t.wifi.up();
      await context.close();
    }
  });
}
