// The documents' quality and the photo cleanup's time, measured in Debian's Chromium on the
// real program's page with the cases of the browser test (tests/web/document_quality_cases.mjs):
// the portrait's person (pinned mask) over a plain wall, a mottled wall, a bright window and
// a cluttered room, framed from the detector and the person mask and cleaned by the AI
// engine; pen signatures drawn on photographed paper (shadow, grain, the sheet's edge,
// perspective, dust, a thin light pen) and a tablet pad's signature.
// Goals: background left ≤ 1 % and subject lost ≤ 1 % on every composite; detection + AI
// cleanup of the framed 780 × 945 photo ≤ 150 ms (median of the runs); the crown never in
// the top 3 %; chin to crown 70–80 %; ink precision and recall ≥ 0.9 on every sheet, no paper
// pixel made darker by "Rimuovi sfondo firma", the pad's signature unchanged.
// Run by scripts/run-bench.sh; it starts build/orvanta on its fixed ports.
import { startOrvanta, launchBrowser } from '../tests/web/support.mjs';
import { openEngines } from '../tests/web/engines_page.mjs';
import { addQualityCases } from '../tests/web/document_quality_cases.mjs';

const RUNS = Number(process.env.ORVANTA_BENCH_RUNS) || 15;
let missed = 0;
const pct = (v) => `${(100 * v).toFixed(2).padStart(6)} %`;
const mark = (ok) => {
  if (!ok) missed++;
  return ok ? '' : '  MISSED';
};
function stats(times) {
  const s = [...times].sort((a, b) => a - b);
  return { median: s[s.length >> 1], max: s[s.length - 1] };
}

if (!process.env.ORVANTA_BINARY) {
  console.log('== document quality: skipped (ORVANTA_BINARY not set)');
  process.exit(0);
}
const app = await startOrvanta();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEngines(browser, app.base);
  await addQualityCases(page);
  // The models are loaded once before anything is timed.
  const first = await page.evaluate(async () => {
    const t0 = performance.now();
    await OVLocalPhoto.detectFace(T.canvas(64, 64));
    await OVLocalPhoto.segmenter();
    return performance.now() - t0;
  });
  const photos = (await page.evaluate((runs) => Q.photoSheet(runs), RUNS)).out;
  console.log(`== photos: 780 × 945 framed crops of the 512 × 512 portrait, ${RUNS} cleanups each (models loaded in ${first.toFixed(0)} ms)`);
  console.log(`${'background'.padEnd(20)} ${'left'.padStart(8)} ${'lost'.padStart(8)} ${'crown'.padStart(8)} ${'head'.padStart(8)}  framing ms  cleanup ms (median / max)`);
  for (const c of photos) {
    if (c.error) {
      console.log(`${c.name.padEnd(20)} ${c.error}  MISSED`);
      missed++;
      continue;
    }
    const t = stats(c.cleanupMs);
    const ok = c.engine === 'ai' && c.left <= 0.01 && c.lost <= 0.01 && c.crownAt >= 0.03 && c.head >= 0.7 && c.head <= 0.8 && t.median <= 150;
    console.log(`${c.name.padEnd(20)} ${pct(c.left)} ${pct(c.lost)} ${pct(c.crownAt)} ${pct(c.head)}  ${c.framingMs.toFixed(1).padStart(10)}  ${t.median.toFixed(1).padStart(7)} / ${t.max.toFixed(1).padStart(7)}  ${c.engine}${mark(ok)}`);
  }
  console.log('goals: left ≤ 1 %, lost ≤ 1 %, crown ≥ 3 % from the top, head 70–80 %, detection + AI cleanup ≤ 150 ms');
  const signatures = (await page.evaluate(() => Q.signatureSheet())).out;
  const pad = signatures.pop();
  console.log('== signatures: photographed sheets, the ink against the drawn strokes');
  console.log(`${'sheet'.padEnd(42)} precision  recall  darker  grey  standard grey  ink px  findInk ms  removal ms`);
  for (const c of signatures) {
    const ok = c.precision >= 0.9 && c.recall >= 0.9 && c.darker === 0;
    const faint = c.inkPixels < 12 ? '  (too faint for the PC)' : '';
    console.log(`${c.what.padEnd(42)} ${c.precision.toFixed(3).padStart(9)} ${c.recall.toFixed(3).padStart(7)} ${String(c.darker).padStart(7)} ${String(c.grey).padStart(5)} ${String(c.blotches).padStart(14)} ${String(c.inkPixels).padStart(7)} ${c.inkMs.toFixed(1).padStart(11)} ${c.cleanMs.toFixed(1).padStart(11)}${mark(ok)}${faint}`);
  }
  console.log(`${pad.what.padEnd(42)} recognised as drawn: ${pad.drawn}, standard crop unchanged: ${pad.standardSame}, removal unchanged: ${pad.cleanSame}${mark(pad.drawn && pad.standardSame && pad.cleanSame)}`);
  console.log('goals: precision and recall ≥ 0.9, no paper pixel darker; (grey: paper pixels of the removal not white; standard grey: below 245 in the standard crop; ink px: pixels of the removal below 145, what the PC counts as ink, of which it needs 12)');
  if (problems.length) console.log('page problems:', problems);
  console.log(missed ? `== ${missed} goal(s) MISSED` : '== every goal met');
} finally {
  await browser.close();
  await app.stop();
}
