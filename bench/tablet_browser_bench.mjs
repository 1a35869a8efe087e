// Benchmark in Chromium against the real program (fixed ports: run it in a private network
// namespace): a full synchronisation of eight queued captures once the PC is back, and the
// time from the shutter to the framed preview for a 1920 × 1080 camera frame.
import { performance } from 'node:perf_hooks';
import {
  startTablet, openCapture, prepareCapture, sendCapture, portraitFile,
} from '../tests/web/tablet_support.mjs';

if (!process.env.ORVANTA_BINARY) process.env.ORVANTA_BINARY = new URL('../build/orvanta', import.meta.url).pathname;
if (!process.env.ORVANTA_SOURCE_DIR) process.env.ORVANTA_SOURCE_DIR = new URL('..', import.meta.url).pathname;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const t = await startTablet();
try {
  const { page } = await t.newTablet({ width: 800, height: 1280 });
  const photo = portraitFile(t.home);
  // Recovery kept, as the freshly paired tablet recommends.
  await openCapture(t, page, t.link, { recovery: 'yes' });

  // Shutter to framed preview, five times.
  await page.fill('#cap-surname', 'Bench');
  await page.fill('#cap-name', 'Mario');
  await page.click('#cap-to-photo');
  const shutter = [];
  for (let i = 0; i < 5; i++) {
    await page.click(i === 0 ? '#cap-start' : '#cap-retake');
    await page.waitForFunction(() => document.querySelector('#cap-video').videoWidth >= 1920 &&
      !document.querySelector('#cap-shoot').disabled);
    shutter.push(await page.evaluate(() => new Promise((resolve) => {
      const state = document.querySelector('#cap-state');
      const t0 = performance.now();
      document.querySelector('#cap-shoot').click();
      const poll = () => (state.textContent && !/Controllo qualità/.test(state.textContent) && !document.querySelector('#cap-editor').hidden
        ? resolve(performance.now() - t0) : requestAnimationFrame(poll));
      requestAnimationFrame(poll);
    })));
  }
  console.log(`shutter to framed preview (1920 × 1080)    median ${median(shutter).toFixed(0)} ms   all ${shutter.map((x) => x.toFixed(0)).join(' ')}`);
  await page.click('#cap-back-1');

  // Eight captures queued while the PC is away, then one synchronisation.
  t.wifi.down();
  for (let i = 0; i < 8; i++) {
    await prepareCapture(page, photo, 'Coda' + 'ABCDEFGH'[i], 'Cliente');
    await sendCapture(page);
    await page.click('#cap-again');
  }
  t.wifi.up();
  const t0 = performance.now();
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await page.waitForFunction(() => document.querySelector('#cap-banner').hidden, null, { timeout: 120000, polling: 20 });
  console.log(`synchronisation of 8 queued captures         ${(performance.now() - t0).toFixed(0)} ms`);
} finally {
  await t.close();
}
