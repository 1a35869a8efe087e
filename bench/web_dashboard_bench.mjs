// Benchmark of the PC's window against the real program: time from page load to the
// dashboard's first render with 0, 1,000 and 50,000 practices in the archive, the bytes
// loaded before that render, and the script time the list refresh costs per 4 s tick
// at 50,000 practices. Run by `make bench` (inside a private network namespace, since it
// uses the program's fixed ports).
import { startOrvanta, launchBrowser, syntheticArchive } from '../tests/web/support.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const TICKS = Number(process.env.BENCH_TICKS ?? 3);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function firstRender(browser, app) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const page = await ctx.newPage();
  await page.goto(app.adminURL());
  await page.waitForFunction(() => {
    const line = document.getElementById('ovsTabletLine');
    return line && line.textContent !== 'Verifica tablet in corso';
  });
  const out = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const res = performance.getEntriesByType('resource');
    const api = res.filter((r) => new URL(r.name).pathname.startsWith('/api/'));
    const files = res.filter((r) => !new URL(r.name).pathname.startsWith('/api/'));
    const sum = (list) => list.reduce((s, r) => s + r.encodedBodySize, 0);
    return { ms: performance.now() - nav.startTime, fileBytes: nav.encodedBodySize + sum(files), apiBytes: sum(api) };
  });
  return { ...out, page, ctx };
}

async function tickCost(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const before = await metric();
  await page.waitForTimeout(TICKS * 4000);
  const after = await metric();
  return {
    scriptMs: ((after.ScriptDuration - before.ScriptDuration) * 1000) / TICKS,
    taskMs: ((after.TaskDuration - before.TaskDuration) * 1000) / TICKS,
  };
}

const browser = await launchBrowser();
try {
  for (const n of [0, 1000, 50000]) {
    const app = await startOrvanta({ archive: syntheticArchive(n) });
    try {
      const runs = [];
      let last = null;
      for (let i = 0; i < RUNS; i += 1) {
        if (last) await last.ctx.close();
        last = await firstRender(browser, app);
        runs.push(last);
      }
      const ms = median(runs.map((r) => r.ms));
      console.log(`first_render practices=${n} median_ms=${ms.toFixed(1)} runs=${RUNS} ` +
        `file_bytes=${last.fileBytes} api_bytes=${last.apiBytes}`);
      if (n === 50000) {
        const cost = await tickCost(last.page);
        console.log(`refresh_tick practices=${n} script_ms_per_tick=${cost.scriptMs.toFixed(2)} ` +
          `task_ms_per_tick=${cost.taskMs.toFixed(2)} ticks=${TICKS}`);
      }
      await last.ctx.close();
    } finally {
      await app.stop();
    }
  }
} finally {
  await browser.close();
}
