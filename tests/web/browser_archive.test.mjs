// The whole archive from the PC's window, against the real program: 2,000 practices filed
// through the API (then dated over two years in the archive file, the program stopped), one
// of them found by surname and by day on the dashboard and on the classic screen, previewed,
// downloaded and removed; the pages, the count, the keyboard, axe-core in both themes, the
// day history page by page, and screenshots at 1280 × 800 and 1920 × 1080 (kept under the
// build folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { startOrvanta, launchBrowser, artefactDir, postPractice, sourceDir, until } from './support.mjs';

const require = createRequire(join(sourceDir, 'package.json'));
const axePath = require.resolve('axe-core/axe.min.js');

let app;
let browser;
let target;        // the practice looked for
const shots = artefactDir();
const TOTAL = 2000;
const TODAY = 100; // the newest practices keep their real time: today's history
const TARGET_DAY = '2025-03-14';

const NAMES = ['Mario', 'Anna', 'Giuseppe', 'Francesca', 'Luca', 'Chiara', 'Marco', 'Sara', 'Paolo', 'Elena',
  'Andrea', 'Giulia', 'Stefano', 'Laura', 'Davide', 'Silvia', 'Matteo', 'Valentina', 'Simone', 'Federica',
  'Roberto', 'Alessia', 'Fabio', 'Martina', 'Nicola', 'Ilaria', 'Antonio', 'Marta', 'Carlo', 'Beatrice',
  'Enrico', 'Claudia', 'Giorgio', 'Serena', 'Riccardo', 'Paola', 'Tommaso', 'Irene', 'Pietro', 'Noemi'];
const SURNAMES = ['Rossi', 'Russo', 'Ferrari', 'Esposito', 'Bianchi', 'Romano', 'Colombo', 'Ricci', 'Marino', 'Greco',
  'Bruno', 'Gallo', 'Conti', 'De Luca', 'Mancini', 'Costa', 'Giordano', 'Rizzo', 'Lombardi', 'Moretti',
  'Barbieri', 'Fontana', 'Santoro', 'Mariani', 'Rinaldi', 'Caruso', 'Ferrara', 'Galli', 'Martini', 'Leone',
  'Longo', 'Gentile', 'Martinelli', 'Vitale', 'Lombardo', 'Serra', 'Coppola', 'De Santis', 'D’Angelo', 'Marchetti',
  'Parisi', 'Villa', 'Conte', 'Ferraro', 'Ferri', 'Fabbri', 'Bianco', 'Marini', 'Grasso', 'Valentini'];

// Posts `jobs` ([name, surname] pairs) with `width` requests in flight at a time.
async function seed(jobs, width) {
  const made = [];
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const i = next++;
      made[i] = await postPractice(app, ...jobs[i]);
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
  return made;
}

before(async () => {
  app = await startOrvanta();
  const wanted = [];
  for (let i = 0; i < TOTAL - 1; i += 1) wanted.push([NAMES[i % 40], SURNAMES[Math.floor(i / 40) % 50]]);
  wanted.splice(137, 0, ['Ludovica', 'D’Àlessio']);
  const started = Date.now();
  await seed(wanted, 12);
  console.log(`# ${TOTAL} practices filed through the API in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  await app.stop({ keep: true });
  // The practices older than today's, dated three a day from 6 January 2025 on, the one
  // looked for put on a day with three others; the documents stay as filed.
  const file = join(app.root, 'archive.json');
  const records = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(records.length, TOTAL);
  const start = Date.UTC(2025, 0, 6, 9, 0, 0);
  records.forEach((r, i) => {
    if (i >= TOTAL - TODAY) return;
    r.created_at = new Date(start + i * 8 * 3600 * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
  });
  target = records.find((r) => r.surname === 'D’Àlessio');
  target.created_at = `${TARGET_DAY}T10:15:00Z`;
  writeFileSync(file, JSON.stringify(records, null, 2));
  app = await startOrvanta({ dir: app.dir });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function openDashboard({ width = 1280, height = 800, theme = 'dark' } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height }, acceptDownloads: true });
  await ctx.addInitScript((t) => localStorage.setItem('ov43-ux15-prefs', JSON.stringify({ theme: t })), theme);
  const page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovsPhoto:not([hidden])');
  await page.click('[data-nav="archive"]');
  await page.waitForSelector('.ovs-recent-row');
  return page;
}

const text = (page, sel) => page.textContent(sel);
const names = (page) => page.$$eval('.ovs-recent-item', (b) => b.map((x) => x.textContent.split('  ·  ')[0]));

// Waits until the dashboard's count line reads `count`.
async function counted(page, count) {
  let shown = '';
  await until(async () => (shown = await text(page, '#ovsArchiveCount')) === count, 15000, `"${count}"`)
    .catch((err) => { throw new Error(err.message + `, shown "${shown}"`); });
}

// The axe-core violations inside `selector`, as "rule: target" lines.
async function axeViolations(page, selector) {
  // Evaluated through the browser's debugging channel, which the page's own policy (scripts
  // of its origin only) does not govern.
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(readFileSync(axePath, 'utf8'));
  const found = await page.evaluate(async (sel) => {
    const r = await window.axe.run(document.querySelector(sel), { resultTypes: ['violations'] });
    return r.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
  }, selector);
  return found;
}

test('the dashboard finds a practice among 2,000 by surname and by day, previews and downloads it', async () => {
  const page = await openDashboard();
  await counted(page, '2.000 pratiche');
  assert.equal(await text(page, '#ovsPageText'), 'Pagina 1 di 40 · pratiche 1–50');
  assert.equal((await names(page)).length, 50);
  assert.equal(await page.isDisabled('#ovsPagePrev'), true);

  // By surname, typed in another case and without the accent and the apostrophe.
  await page.fill('#ovsSearchText', 'dalessio');
  await counted(page, '1 di 2.000');
  assert.deepEqual(await names(page), ['Ludovica D’Àlessio']);
  assert.equal(await page.isVisible('#ovsPager'), false, 'one page: no page buttons');
  await page.screenshot({ path: join(shots, 'archive-search-1280.png') });
  await page.click('[aria-label="Anteprima di Ludovica D’Àlessio"]');
  await page.waitForSelector('#previewSign:not([hidden])');
  await page.waitForSelector('#previewPhoto:not([hidden])');
  assert.equal(await text(page, '#previewName'), 'Ludovica D’Àlessio');
  assert.equal(await page.$eval('#previewPhoto', (i) => i.naturalWidth + 'x' + i.naturalHeight), '260x315');
  await page.screenshot({ path: join(shots, 'archive-preview-1280.png') });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#zipBtn')]);
  assert.equal(download.suggestedFilename(), 'Ludovica D’Àlessio.zip');
  const zip = readFileSync(await download.path());
  assert.equal(zip.subarray(0, 2).toString(), 'PK');
  assert.ok(zip.includes(Buffer.from(target.photo_filename)), target.photo_filename);
  await page.click('#closePreviewBtn');

  // Name and surname in any order, with accents, and a name that is nobody's.
  for (const [q, count] of [['LUDOVICA d’àlessio', '1 di 2.000'], ['àlessio ludo', '1 di 2.000'], ['Rossi', '40 di 2.000'],
    ['mario rossi', '1 di 2.000'], ['nessuno', '0 di 2.000']]) {
    await page.fill('#ovsSearchText', q);
    await counted(page, count);
  }
  assert.match(await text(page, '#ovsRecentList'), /^Nessun risultato\./);

  // By day: the four practices of that day, the one looked for among them.
  await page.click('#ovsSearchClear');
  await counted(page, '2.000 pratiche');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ovsSearchText');
  await page.fill('#ovsSearchFrom', TARGET_DAY);
  await page.fill('#ovsSearchTo', TARGET_DAY);
  await page.dispatchEvent('#ovsSearchTo', 'change');
  await counted(page, '4 di 2.000');
  assert.ok((await names(page)).includes('Ludovica D’Àlessio'));
  await page.screenshot({ path: join(shots, 'archive-day-1280.png') });
  // A range the wrong way round is said, and asks nothing of the PC.
  await page.fill('#ovsSearchFrom', '2025-03-20');
  await page.dispatchEvent('#ovsSearchFrom', 'change');
  await counted(page, 'La data iniziale è successiva alla data finale.');
  assert.equal(await page.$eval('#ovsArchiveCount', (p) => p.classList.contains('error')), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('pages of the whole archive: forward and back by keyboard, every control reached and named', async () => {
  const page = await openDashboard();
  await counted(page, '2.000 pratiche');
  const first = await names(page);
  await page.focus('#ovsPageNext');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('ovsPageText').textContent.startsWith('Pagina 2 di 40'));
  assert.equal(await text(page, '#ovsPageText'), 'Pagina 2 di 40 · pratiche 51–100');
  const second = await names(page);
  assert.equal(second.length, 50);
  assert.notDeepEqual(second, first);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ovsPageNext', 'the focus stays on the button');
  await page.focus('#ovsPagePrev');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.getElementById('ovsPageText').textContent.startsWith('Pagina 1 di 40'));
  assert.deepEqual(await names(page), first);
  // Forward to the last page, which ends with the oldest practice.
  for (let i = 0; i < 39; i += 1) {
    await page.click('#ovsPageNext');
    await page.waitForFunction((n) => document.getElementById('ovsPageText').textContent.startsWith(`Pagina ${n} di 40`), i + 2);
  }
  assert.equal(await text(page, '#ovsPageText'), 'Pagina 40 di 40 · pratiche 1.951–2.000');
  assert.equal(await page.isDisabled('#ovsPageNext'), true);
  await page.click('#ovsPagePrev');
  await page.waitForFunction(() => document.getElementById('ovsPageText').textContent.startsWith('Pagina 39 di 40'));

  // Tab goes through every control of the view in order, from the search field on.
  await page.focus('#ovsSearchText');
  const reached = [];
  for (let i = 0; i < 250 && !String(reached.at(-1)).startsWith('Anteprima di '); i += 1) {
    reached.push(await page.evaluate(() => {
      const a = document.activeElement;
      return a.id || a.getAttribute('aria-label') || a.className;
    }));
    await page.keyboard.press('Tab');
  }
  for (const id of ['ovsSearchText', 'ovsSearchFrom', 'ovsSearchTo', 'ovsSearchGo', 'ovsSearchClear', 'ovsPagePrev', 'ovsPageNext']) {
    assert.ok(reached.includes(id), id + ' is reached: ' + reached.join(' '));
  }
  // The page buttons come before the rows.
  assert.ok(reached.indexOf('ovsPageNext') < reached.findIndex((r) => String(r).startsWith('Anteprima di ')));
  for (const theme of ['dark', 'light']) {
    await page.evaluate(() => window.scrollTo(0, 0));
    assert.deepEqual(await axeViolations(page, '[data-view="archive"]'), [], theme);
    await page.screenshot({ path: join(shots, `archive-${theme}-1280.png`) });
    if (theme === 'dark') {
      await page.click('[data-nav="settings"]');
      // The theme's toggle names its setting and is pressed while the dark theme is on.
      assert.equal(await page.getAttribute('#ovsPrefTheme', 'aria-pressed'), 'true');
      await page.click('#ovsPrefTheme');
      assert.equal(await page.getAttribute('#ovsPrefTheme', 'aria-pressed'), 'false');
      await page.click('[data-nav="archive"]');
      await page.waitForSelector('.ovs-recent-row');
    }
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('at 1920 × 1080 in both themes, with a search, and no axe-core violation', async () => {
  for (const theme of ['dark', 'light']) {
    const page = await openDashboard({ width: 1920, height: 1080, theme });
    await page.fill('#ovsSearchText', 'rossi');
    await counted(page, '40 di 2.000');
    assert.deepEqual(await axeViolations(page, '[data-view="archive"]'), [], theme);
    await page.screenshot({ path: join(shots, `archive-${theme}-1920.png`) });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 1920));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('the classic screen searches the whole archive too, by names and days, with pages', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  const page = await ctx.newPage();
  await page.route(/\/(index\.html)?(\?.*)?$/, async (route) => {
    const res = await route.fetch();
    const body = (await res.text()).replace(/<template id="ovLanShellTemplate">[\s\S]*?<\/template>/, '');
    await route.fulfill({ response: res, body });
  });
  await page.goto(app.adminURL());
  await page.waitForSelector('.job-row');
  const rows = () => page.$$eval('.job-row strong', (s) => s.map((x) => x.textContent));
  const count = (c) => until(async () => (await text(page, '#listCount')) === c, 15000, `"${c}"`);
  await count('2.000 pratiche');
  assert.equal(await text(page, '#statTotal'), '2.000');
  assert.equal(await text(page, '#statToday'), String(TODAY));
  assert.equal(await text(page, '#pageText'), 'Pagina 1 di 40 · pratiche 1–50');
  await page.click('#pageNext');
  await page.waitForFunction(() => document.getElementById('pageText').textContent.startsWith('Pagina 2 '));
  await page.fill('#searchInput', "d'alessio");
  await count('1 di 2.000');
  assert.deepEqual(await rows(), ['Ludovica D’Àlessio']);
  // The latest pictures stay those of the newest practice of all.
  await page.waitForSelector('#latestPhoto:not([hidden])');
  assert.notEqual(await text(page, '#latestStatus'), 'Ludovica D’Àlessio');
  await page.fill('#searchInput', '');
  await page.fill('#searchFrom', TARGET_DAY);
  await page.fill('#searchTo', TARGET_DAY);
  await page.dispatchEvent('#searchTo', 'change');
  await count('4 di 2.000');
  assert.ok((await rows()).includes('Ludovica D’Àlessio'));
  await page.screenshot({ path: join(shots, 'archive-classic-1280.png') });
  assert.deepEqual(await axeViolations(page, '.list-card'), []);
  await ctx.close();
});

test('a practice found by a search is removed from the dashboard, and the count follows', async () => {
  const page = await openDashboard();
  await page.fill('#ovsSearchText', 'ludovica');
  await counted(page, '1 di 2.000');
  await page.click('[aria-label="Anteprima di Ludovica D’Àlessio"]');
  await page.waitForSelector('#previewPhoto:not([hidden])');
  page.once('dialog', (d) => d.accept());
  await page.click('#deleteBtn');
  await counted(page, '0 di 1.999');
  const left = await (await app.api('/api/jobs?q=ludovica')).json();
  assert.equal(left.matched, 0);
  assert.equal(left.total, TOTAL - 1);
  await page.fill('#ovsSearchText', '');
  await counted(page, '1.999 pratiche');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the day history shows 10 practices at a time with its own page buttons', async () => {
  const page = await openDashboard();
  await page.click('[data-nav="settings"]');
  await page.click('#ovHistoryBtn');
  await page.waitForFunction(() => document.querySelector('#ovHistoryResult p')?.textContent.includes('pratiche'));
  assert.equal(await text(page, '#ovHistoryResult p'), `${TODAY} pratiche · solo questa postazione`);
  assert.equal(await page.$$eval('#ovHistoryResult li', (l) => l.length), 10);
  const pageLine = () => page.$eval('#ovHistoryResult .ov-history-pager span', (s) => s.textContent);
  assert.equal(await pageLine(), 'Pagina 1 di 10 · 1–10');
  const firstPage = await page.$$eval('#ovHistoryResult li', (l) => l.map((x) => x.textContent));
  await page.click('#ovHistoryResult button:has-text("Successive")');
  await until(async () => (await pageLine()) === 'Pagina 2 di 10 · 11–20', 10000, 'the second page');
  const secondPage = await page.$$eval('#ovHistoryResult li', (l) => l.map((x) => x.textContent));
  assert.equal(secondPage.length, 10);
  assert.notDeepEqual(secondPage, firstPage);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Successive ›', 'the focus stays on the button');
  const height = await page.$eval('#ovHistoryResult', (e) => e.getBoundingClientRect().height);
  assert.ok(height < 420, `the history stays short: ${height}px`);
  await page.screenshot({ path: join(shots, 'history-page-1280.png') });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
