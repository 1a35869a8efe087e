// Readability of the PC's screens against the real program: axe-core (from npm) finds no
// violation on Home, the new-practice dialog, the pairing view, the practice preview, the
// editor's three tabs and the classic shell (archive screen and sign-in), each in the dark
// and the light theme; one of each control on Home; toggles that say their state; paths that
// break at separators; a dark start-up. Screenshots of every screen at 1280 × 800 are kept
// under the build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOrvanta, launchBrowser, artefactDir, sourceDir, openPCPage } from './support.mjs';

const axeSource = readFileSync(join(sourceDir, 'node_modules/axe-core/axe.min.js'), 'utf8');
const shots = artefactDir();
const THEMES = ['dark', 'light'];
let app, browser;

before(async () => {
  app = await startOrvanta();
  browser = await launchBrowser();
  await app.makePractice('Mario', 'Rossi');
  await app.makePractice('Anna', 'Bianchi');
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// A page at 1280 × 800 whose dashboard preference is `theme`; `classic` serves the page
// without the dashboard's template (the classic shell stays in use).
const openPage = (theme, { classic = false } = {}) => openPCPage(browser, { height: 800, theme, classic });

async function openDashboard(theme) {
  const page = await openPage(theme);
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovsSign:not([hidden])');
  await page.waitForFunction(() => document.getElementById('ovsTabletLine').textContent !== 'Verifica tablet in corso');
  return page;
}

// axe-core's violations on the page as it stands, one line each (rule, impact, where, why).
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => v.nodes.map((n) => `${v.id} (${v.impact}) ${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`)).flat();
  });
  return found;
}

// The screen is axe-clean and photographed as `name`-`theme`.
async function check(page, name, theme, found) {
  await page.screenshot({ path: join(shots, `pc-${name}-${theme}.png`) });
  found.push(...(await violations(page)).map((v) => `${name}/${theme}: ${v}`));
}

for (const theme of THEMES) {
  test(`the dashboard's screens have no axe-core violation (${theme})`, async () => {
    const page = await openDashboard(theme);
    assert.equal(await page.evaluate(() => document.body.classList.contains('ov43-ux-dark')), theme === 'dark');
    const found = [];
    await check(page, 'home', theme, found);

    await page.click('[data-nav="new"]');
    await page.waitForSelector('#ovsNewDialog[open]');
    await check(page, 'new-practice', theme, found);
    await page.click('#ovsNewClose');

    await page.click('[data-nav="devices"]');
    await page.waitForFunction(() => document.getElementById('ovsQr').naturalWidth > 0);
    await page.waitForFunction(() => document.getElementById('ovsPairUrl').textContent !== 'Caricamento…');
    await check(page, 'pairing', theme, found);

    const newest = (await (await app.api('/api/jobs')).json()).jobs[0];
    await page.evaluate((job) => window.OVApp.openPreview(job), newest);
    await page.waitForSelector('#previewSign:not([hidden])');
    await page.waitForSelector('#previewPhoto:not([hidden])');
    await check(page, 'preview', theme, found);
    await page.click('#closePreviewBtn');

    await page.click('[data-nav="dashboard"]');
    await page.click('#ovsHeroImport');
    await page.waitForSelector('#ovPcImportDialog[open]');
    for (const tab of ['photo', 'sign', 'save']) {
      await page.click(`#ovpiTab-${tab}`);
      await check(page, `editor-${tab}`, theme, found);
    }
    assert.deepEqual(found, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test(`the classic shell has no axe-core violation (${theme})`, async () => {
    const page = await openPage(theme, { classic: true });
    await page.goto(app.adminURL());
    await page.waitForSelector('#latestPhoto:not([hidden])');
    await page.waitForFunction(() => document.getElementById('pairQr').naturalWidth > 0);
    const found = [];
    await check(page, 'shell-archive', theme, found);
    await page.click('.job-row');
    await page.waitForSelector('#previewSign:not([hidden])');
    await check(page, 'shell-preview', theme, found);
    await page.context().close();

    const login = await openPage(theme);
    await login.goto(app.base + '/#admin=revoked-key');
    await login.waitForSelector('#loginScreen:not([hidden])');
    await check(login, 'shell-sign-in', theme, found);
    assert.deepEqual(found, []);
    assert.deepEqual([...page.errors, ...login.errors], []);
    await login.context().close();
  });
}

test('Home offers each control once; the preference toggles say their state', async () => {
  const page = await openDashboard('dark');
  await page.click('[data-nav="settings"]');
  const labels = () => page.evaluate(() => ['ovsPrefTheme', 'ovsPrefMode', 'ovsPrefWide']
    .map((id) => document.getElementById(id)).map((b) => `${b.textContent}|${b.getAttribute('aria-pressed')}`));
  assert.deepEqual(await labels(), ['Tema scuro|true', 'Modalità avanzata|false', 'Editor grande|true']);
  await page.screenshot({ path: join(shots, 'pc-toggles-dark.png') });
  await page.click('#ovsPrefTheme');
  await page.click('#ovsPrefMode');
  await page.click('#ovsPrefWide');
  assert.deepEqual(await labels(), ['Tema scuro|false', 'Modalità avanzata|true', 'Editor grande|false']);
  assert.equal(await page.evaluate(() => document.body.classList.contains('ov43-ux-dark')), false);
  await page.screenshot({ path: join(shots, 'pc-toggles-light.png') });

  // Advanced mode shows everything Home has: still each text and each control once.
  await page.click('[data-nav="dashboard"]');
  await page.waitForSelector('#ovsSign:not([hidden])');
  const seen = await page.evaluate(() => {
    const shown = (el) => el.getClientRects().length > 0;
    const host = document.getElementById('ovLanShellHost');
    const texts = [...host.querySelectorAll('p, span, h1, h2')].filter(shown).map((e) => e.textContent);
    const buttons = [...document.querySelectorAll('button')].filter(shown).map((b) => b.textContent.trim());
    return { last: texts.filter((t) => t.startsWith('Ultima acquisizione')).length,
      updates: buttons.filter((t) => /^Aggiornament/.test(t)).length, buttons };
  });
  assert.equal(seen.last, 1, 'one "Ultima acquisizione" on Home');
  assert.equal(seen.updates, 1, seen.buttons.join(' | '));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('paths break at their separators, not inside a word', async () => {
  const page = await openDashboard('dark');
  await page.click('[data-nav="devices"]');
  await page.waitForFunction(() => document.getElementById('ovsPairUrl').textContent !== 'Caricamento…');
  // The address as the dashboard wrote it: breakable after its separators, the same text.
  assert.deepEqual(await page.$eval('#ovsPairUrl', (el) => [el.textContent, el.querySelectorAll('.ov-path-piece').length]),
    ['https://192.168.50.10:18886/', 2]);
  // A long address and a long Windows path in a narrow card: each line ends at a separator,
  // never inside a word.
  const linesOf = (text) => page.$eval('#ovsPairUrl', (el, t) => {
    el.style.width = '190px';
    window.OVApp.showPath(el, t);
    const out = [];
    let top = null;
    for (const piece of el.childNodes) {
      const node = piece.firstChild;
      for (let i = 0; i < node.length; i += 1) {
        const r = document.createRange();
        r.setStart(node, i); r.setEnd(node, i + 1);
        const y = Math.round(r.getBoundingClientRect().top);
        if (top === null || y > top + 2) { out.push(''); top = y; }
        out[out.length - 1] += node.data[i];
      }
    }
    return out;
  }, text);
  for (const text of ['https://192.168.50.10:18886/archivio/RINNOVO-PATENTE/documenti-del-giorno/pratiche/',
    'C:\\Users\\Segreteria\\Documents\\RINNOVO-PATENTE\\archivio-2027\\']) {
    const lines = await linesOf(text);
    assert.ok(lines.length > 2, lines.join(' | '));
    for (const line of lines) assert.match(line, /[/\\]$/, lines.join(' | '));
  }
  await page.context().close();
});

test('the PC window starts dark before any script of the dashboard runs', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  // Scripts are held back: what shows is the page's own first paint.
  await page.route(/\.js(\?.*)?$/, (route) => (/startup\.js/.test(route.request().url()) ? route.continue() : route.abort()));
  await page.goto(app.adminURL('?ovwin=abc'));
  const colours = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor,
    getComputedStyle(document.documentElement).colorScheme]);
  assert.deepEqual(colours, ['rgb(17, 29, 45)', 'dark']);
  await ctx.close();
});
