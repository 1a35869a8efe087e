// Benchmarks of the PC import editor in Debian's Chromium on the real program's page: a
// 12-megapixel JPEG from file chosen to framed preview (target under 1 s), one cleanup at
// each strength, one brush stroke with its undo, and a save through the bridge to the real
// server. Prints the median and the slowest of each. Run by scripts/run-bench.sh; it starts
// build/orvanta on its fixed ports.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startOrvanta, launchBrowser, sourceDir } from '../tests/web/support.mjs';

const stats = (t) => { const s = [...t].sort((a, b) => a - b); return { median: s[s.length >> 1], max: s[s.length - 1] }; };
function line(name, times, target) {
  const st = stats(times);
  const t = target ? `  (target < ${target} ms${st.median < target ? '' : ' MISSED'})` : '';
  console.log(`${name.padEnd(44)} median ${st.median.toFixed(1).padStart(8)} ms   max ${st.max.toFixed(1).padStart(8)} ms${t}`);
}

const work = mkdtempSync(join(tmpdir(), 'orvanta-import-bench-'));
const big = join(work, 'foto-12mp.jpg');
execFileSync('/usr/bin/convert', [join(sourceDir, 'tests/fixtures/astronaut.png'), '-resize', '4000x3000!', '-quality', '92', big]);

const app = await startOrvanta();
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext({ viewport: { width: 1366, height: 900 } })).newPage();
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovsHeroImport', { state: 'visible' });
  await page.click('#ovsHeroImport');
  const framed = () => page.waitForFunction(() => /^Ritaglio proposto|^Volto non/.test(document.getElementById('ovpiPhotoStatus').textContent));
  const loads = [];
  for (let i = 0; i < 6; i++) {
    await page.$eval('#ovpiPhotoStatus', (el) => { el.textContent = ''; });
    await page.setInputFiles('#ovpiPhotoFile', []);
    const t0 = Date.now();
    await page.setInputFiles('#ovpiPhotoFile', big);
    await framed();
    loads.push(Date.now() - t0);
  }
  line('12 MP JPEG: file chosen to framed preview', loads.slice(1), 1000);
  for (const profile of ['gentle', 'standard', 'strong']) {
    const t = [];
    for (let i = 0; i < 4; i++) {
      t.push(await page.evaluate(async (p) => {
        const E = OVImportEditor;
        E.state.profile = p;
        const t0 = performance.now();
        await E.removeBackground();
        return performance.now() - t0;
      }, profile));
    }
    line(`cleanup ${profile} 780x945`, t);
  }
  const strokes = [];
  for (let i = 0; i < 5; i++) {
    await page.click('#ovpiBrushErase');
    const box = await page.locator('#ovpiPhotoPreview').boundingBox();
    const t0 = Date.now();
    await page.mouse.move(box.x + 20, box.y + 30);
    await page.mouse.down();
    await page.mouse.move(box.x + 80, box.y + 40, { steps: 10 });
    await page.mouse.up();
    await page.click('#ovpiUndo');
    strokes.push(Date.now() - t0);
  }
  line('brush stroke (10 moves) and undo', strokes);
  await page.click('#ovpiTab-sign');
  await page.fill('#ovpiName', 'Bench');
  await page.fill('#ovpiSurname', 'Foto');
  const saves = [];
  for (let i = 0; i < 5; i++) {
    await page.evaluate(() => { OVImportEditor.state.mode = 'original'; });
    saves.push(await page.evaluate(async () => {
      const t0 = performance.now();
      await OVLANBridge.save(['photo'], OVImportEditor.state, { name: document.getElementById('ovpiName'),
        surname: document.getElementById('ovpiSurname') }, (c, m, s) => OVImportImaging.jpeg(c, m, s), () => {});
      return performance.now() - t0;
    }));
  }
  line('photo save through the bridge', saves);
} finally {
  await browser.close();
  await app.stop();
}
