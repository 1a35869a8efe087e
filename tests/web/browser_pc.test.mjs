// The PC's window against the real program on the loopback listener: sign-in from the
// fragment, the dashboard and its views, the new-practice codes, the classic archive
// screen with preview, ZIP download and removal, a PC that goes away, and the screenshots
// of every screen (kept under the build folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startOrvanta, launchBrowser, artefactDir, until, openPCPage } from './support.mjs';

let app;
let browser;
const shots = artefactDir();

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

// A page that records script errors, where downloads are accepted; `classic` serves the
// page without the dashboard template, so the dashboard cannot start and the classic
// archive screen is used.
const openPage = ({ width = 1280, height = 820, classic = false, context } = {}) =>
  openPCPage(browser, { width, height, classic, context, contextOptions: { acceptDownloads: true } });

// The dashboard signed in from the fragment, once it shows the newest photo.
async function openDashboard(options) {
  const page = await openPage(options);
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovsPhoto:not([hidden])');
  return page;
}

// No script error happened on the page; its context is closed.
async function finish(page) {
  assert.deepEqual(page.errors, []);
  await page.context().close();
}

const visible = (page, sel) => page.isVisible(sel);
const text = (page, sel) => page.textContent(sel);

async function captureKeyHeartbeat(id) {
  const r = await fetch(app.base + '/api/lan/heartbeat', {
    method: 'POST',
    headers: { Authorization: `Bearer ${app.config.capture_key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id, client: 'web', version: '1.0', pending: 0 }),
  });
  assert.equal(r.status, 200);
}

test('the PC window signs in from its fragment and the dashboard takes over before the mask lifts', async () => {
  const page = await openPage();
  await page.addInitScript(() => {
    window.__boot = {};
    document.addEventListener('DOMContentLoaded', () => {
      window.__boot.maskedAtParse = document.documentElement.classList.contains('ov-pc-boot');
    });
    window.addEventListener('ov:route', () => {
      if (window.__boot.route) return;
      const appShell = document.getElementById('appShell');
      window.__boot.route = 'seen';
      Promise.resolve().then(() => {
        window.__boot.shellFirst = !document.getElementById('ovLanShellHost').hidden &&
          getComputedStyle(appShell).display === 'none';
      });
    });
  });
  await page.goto(app.adminURL('?ovwin=abc'));
  await page.waitForSelector('#ovsPhoto:not([hidden])');
  const boot = await page.evaluate(() => window.__boot);
  assert.equal(boot.maskedAtParse, true, 'the classic screens are masked while the page starts');
  assert.equal(boot.shellFirst, true, 'the dashboard is in place when the first route event has been handled');
  assert.equal(await page.evaluate(() => document.documentElement.className), '');
  assert.equal(await page.evaluate(() => location.hash), '', 'the key leaves the address');
  assert.equal(await page.evaluate(() => location.search), '?ovwin=abc');
  assert.equal(await page.title(), 'Orvanta \u2014 Acquisizione rapida', 'a three-character marker sets no title');
  assert.equal(await page.evaluate(() => localStorage.getItem('ov-device-token')), app.config.admin_key);
  assert.equal(await page.evaluate(() => localStorage.getItem('ov-role')), 'admin');
  assert.equal(await visible(page, '#appShell'), false);
  assert.equal(await page.evaluate(() => navigator.serviceWorker.getRegistrations().then((r) => r.length)), 0,
    'the loopback page registers no service worker');
  await finish(page);
});

test('Home shows the newest practice, the tablets online and each new arrival once', async () => {
  const page = await openDashboard();
  assert.equal(await text(page, '#ovsLastLine'), 'Ultima acquisizione: Anna Bianchi');
  assert.equal(await page.$eval('#ovsPhoto', (i) => i.naturalWidth + 'x' + i.naturalHeight), '260x315');
  await page.waitForSelector('#ovsSign:not([hidden])');
  assert.equal(await page.$eval('#ovsSign', (i) => i.naturalWidth + 'x' + i.naturalHeight), '236x47');
  assert.equal(await text(page, '#ovsPhotoChip'), 'Ricevuta');
  assert.equal(await text(page, '#ovsSignChip'), 'Ricevuta');
  assert.equal(await text(page, '#ovsTabletLine'), 'Nessun tablet collegato');
  assert.equal(await text(page, '#ovsConnText'), 'Connesso');
  assert.equal(await visible(page, '#ovsArrival'), false, 'the first list announces nothing');
  assert.equal(await page.getAttribute('[data-nav="dashboard"]', 'aria-current'), 'page');

  await captureKeyHeartbeat('a'.repeat(32));
  await captureKeyHeartbeat('b'.repeat(32));
  await page.waitForFunction(() => document.getElementById('ovsTabletLine').textContent === '2 tablet collegati');
  assert.equal(await text(page, '#ovsTabletBtn'), 'Gestisci tablet');

  await app.makePractice('Luca', 'Verdi');
  await page.waitForSelector('#ovsArrival:not([hidden])');
  assert.equal(await text(page, '#ovsArrival'), 'Nuova foto e firma ricevute');
  await page.waitForFunction(() => document.getElementById('ovsLastLine').textContent === 'Ultima acquisizione: Luca Verdi');
  assert.equal(await text(page, '#ovsPhotoFoot'), '260 × 315 px · JPEG', 'the newest practice is named once, above the cards');
  await page.click('#ovsArrival');
  assert.equal(await visible(page, '#ovsArrival'), false);
  await finish(page);
});

test('the new-practice dialog issues a six-digit code that a tablet claims once', async () => {
  const page = await openDashboard();
  await page.click('[data-nav="new"]');
  assert.equal(await visible(page, '#ovsNewDialog'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ovsNewName');
  await page.click('#ovsNewSubmit');
  assert.equal(await text(page, '#ovsNewStatus'), '', 'an empty form is not sent');
  await page.keyboard.type('Giulia');
  await page.keyboard.press('Tab');
  await page.keyboard.type('De Santis');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /^Codice: /.test(document.getElementById('ovsNewStatus').textContent));
  const status = await text(page, '#ovsNewStatus');
  const m = /^Codice: (\d{6}) · valido 15 minuti\. Inseriscilo sul tablet\. Una sola associazione\.$/.exec(status);
  assert.ok(m, status);
  assert.equal(await page.inputValue('#ovsNewName'), '');
  assert.equal(await page.inputValue('#ovsNewSurname'), '');
  const claim = async () => fetch(app.base + '/api/lan/claim', {
    method: 'POST',
    headers: { Authorization: `Bearer ${app.config.capture_key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ code: m[1] }),
  });
  const first = await claim();
  assert.equal(first.status, 200);
  const entry = await first.json();
  assert.deepEqual([entry.name, entry.surname], ['Giulia', 'De Santis']);
  assert.equal((await claim()).status, 400, 'a code works once');

  await page.fill('#ovsNewName', 'Mario<script>');
  await page.fill('#ovsNewSurname', 'Rossi');
  await page.click('#ovsNewSubmit');
  await page.waitForFunction(() => document.getElementById('ovsNewStatus').textContent === 'Nome o cognome non valido');
  assert.equal(await page.isEnabled('#ovsNewSubmit'), true);
  await page.click('#ovsNewClose');
  assert.equal(await visible(page, '#ovsNewDialog'), false);
  await page.click('#ovsHeroNew');
  assert.equal(await text(page, '#ovsNewStatus'), '', 'opening clears the status line');
  await page.click('#ovsNewPair');
  await page.waitForSelector('[data-view="devices"]:not([hidden])');
  await finish(page);
});

test('views: pairing, recent practices and settings with their preferences', async () => {
  const page = await openPage({ width: 900, height: 760 });
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('ov43-ux15-prefs', '{not json');
    }
  });
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovsPhoto:not([hidden])');
  const body = () => page.evaluate(() => [...document.body.classList].filter((c) => c.startsWith('ov')).sort().join(' '));
  assert.equal(await body(), 'ov-clean-089 ov-lan-native ov43-ux-dark ov43-ux-essential ovs-body',
    'unreadable preferences give dark, essential mode');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 900), 'no sideways scrolling at 900 px');

  // Keyboard: the first Tab lands on the sidebar, with a visible focus ring.
  await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    return [el.dataset.nav, style.outlineStyle, parseFloat(style.outlineWidth) > 0];
  });
  assert.deepEqual(focused, ['dashboard', 'solid', true]);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#ovsNewDialog[open]');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#ovsNewDialog'), false);

  await page.click('[data-nav="devices"]');
  await page.waitForFunction(() => document.getElementById('ovsQr').naturalWidth > 0);
  const address = await text(page, '#ovsPairUrl');
  assert.equal(address, 'https://192.168.50.10:18886/');
  assert.equal(await page.getAttribute('[data-nav="devices"]', 'aria-current'), 'page');
  assert.equal(await visible(page, '[data-view="dashboard"]'), false);

  await page.click('[data-nav="archive"]');
  await page.waitForSelector('.ovs-recent-item');
  const labels = await page.$$eval('.ovs-recent-item', (b) => b.map((x) => x.textContent));
  assert.equal(labels.length, 3);
  assert.match(labels[0], /^Luca Verdi  ·  \d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d$/);
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  await page.click('.ovs-recent-item');
  assert.equal(asked, 'Vuoi aprire la cartella RINNOVO PATENTE per visualizzare i file di Luca Verdi?');

  // "Importa dal PC" opens the import editor, which closes again; the documents folder is
  // asked of the PC with its three controls disabled meanwhile, and the answer is notified.
  await page.click('[data-nav="dashboard"]');
  await page.click('#ovsHeroImport');
  await page.waitForSelector('#ovPcImportDialog[open]');
  await page.click('#ovpiClose');
  await page.waitForSelector('#ovPcImportDialog:not([open])', { state: 'attached' });
  const folderReply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/open-folder');
  await page.click('#ovsOpenFolder');
  const reply = await folderReply;
  await page.waitForFunction(() => !document.getElementById('ovsNotice').hidden);
  const notice = await text(page, '#ovsNotice');
  if (reply.status() === 200) assert.equal(notice, 'Apertura della cartella richiesta.');
  else assert.equal(notice, (await reply.json()).error);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-ov-folder]')].every((b) => !b.disabled));
  assert.equal(await page.$$eval('[data-ov-folder]', (b) => b.length), 3);

  await page.click('[data-nav="settings"]');
  const pref = (id) => page.$eval(id, (b) => [b.textContent, b.getAttribute('aria-pressed'), b.title].join('|'));
  assert.equal(await pref('#ovsPrefTheme'), 'Tema scuro|true|Tema scuro');
  assert.equal(await pref('#ovsPrefMode'), 'Modalità avanzata|false|Modalità avanzata');
  assert.equal(await pref('#ovsPrefWide'), 'Editor grande|true|Editor grande');
  assert.equal(await visible(page, '#ovsDiag'), false, 'diagnostics only in advanced mode');
  await page.click('#ovsPrefTheme');
  await page.click('#ovsPrefMode');
  await page.click('#ovsPrefWide');
  assert.equal(await pref('#ovsPrefTheme'), 'Tema scuro|false|Tema scuro');
  assert.equal(await pref('#ovsPrefMode'), 'Modalità avanzata|true|Modalità avanzata');
  assert.equal(await pref('#ovsPrefWide'), 'Editor grande|false|Editor grande');
  assert.equal(await body(), 'ov-clean-089 ov-lan-native ovs-body');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('ov43-ux15-prefs'))),
    { theme: 'light', advanced: true, wide: false });
  await page.click('#ovsDiag summary');
  await page.waitForFunction(() => document.getElementById('ovsVersion').textContent === 'Versione 0.9.13');
  // What the dashboard shows of the other modules: the settings panel handed over by the
  // archive screen, its assistance groups (the engine's label hidden), the editor's entry.
  const placed = await page.evaluate(() => ({
    panel: document.getElementById('settingsPanel').parentElement.id,
    tools: [...document.getElementById('ovsToolsSlot').children].map((e) => e.id),
    engineHidden: document.getElementById('ovEngineLabel').hidden,
    entry: document.getElementById('ovPcImportEntry').parentElement.id,
    version: document.getElementById('ovInstalledVersion').textContent,
  }));
  assert.deepEqual(placed, {
    panel: 'ovsSettingsSlot', tools: ['ovPublishTools', 'ovAiCheck', 'ovRecoveryGroup', 'ovSharedGroup', 'ovSelfCheckGroup'],
    engineHidden: true, entry: 'ovsEditorSlot', version: 'Versione 0.9.13',
  });
  await page.click('[data-nav="dashboard"]');
  await page.waitForFunction(() => document.getElementById('ovsReceiving').textContent === 'In ascolto');
  // A refresh may be under way, showing its interim "—": wait for its outcome.
  await page.waitForFunction(() => document.getElementById('ovsTabletCount').textContent === '2');
  await page.waitForFunction(() => document.getElementById('ovsStatusMain').textContent === 'Postazione connessa');
  await page.waitForFunction(() => document.getElementById('ovsFolderHealth').textContent === 'Cartella server scrivibile');

  await page.reload();
  await page.waitForSelector('#ovsPhoto:not([hidden])');
  assert.equal(await body(), 'ov-clean-089 ov-lan-native ovs-body', 'preferences survive a reload');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 900));
  await finish(page);
});

test('classic archive screen: search, preview, ZIP download, removal and a missing image', async () => {
  const page = await openPage({ classic: true });
  await page.goto(app.adminURL());
  await page.waitForSelector('.job-row');
  assert.equal(await visible(page, '#archiveScreen'), true, 'without its template the dashboard steps aside');
  assert.equal(await text(page, '#statTotal'), '3');
  assert.equal(await text(page, '#statToday'), '3');
  await page.waitForSelector('#latestPhoto:not([hidden])');
  assert.equal(await text(page, '#latestStatus'), 'Luca Verdi');
  assert.ok((await text(page, '#pairUrl')).startsWith('https://192.168.50.10:18886'));
  assert.equal(await text(page, '#exportFolder'), app.exportDir);

  const rows = () => page.$$eval('.job-row strong', (s) => s.map((x) => x.textContent));
  const search = [['rossi mario', ['Mario Rossi']], ['mario rossi', ['Mario Rossi']], ['ross', ['Mario Rossi']],
    ['BIANCHI', ['Anna Bianchi']], ['', ['Luca Verdi', 'Anna Bianchi', 'Mario Rossi']], ['zzz', []]];
  // The PC searches the whole archive: the rows follow once its answer is in.
  const showing = (want) => until(async () => JSON.stringify(await rows()) === JSON.stringify(want), 10000, String(want));
  for (const [q, want] of search) {
    await page.fill('#searchInput', q);
    await showing(want);
    assert.deepEqual(await rows(), want, q);
  }
  assert.equal(await text(page, '#listEmptyTitle'), 'Nessun risultato');
  assert.equal(await text(page, '#listEmptyText'), 'Nessuna pratica corrisponde alla ricerca: prova con un altro nome o altre date.');
  assert.equal(await text(page, '#listCount'), '0 di 3');
  await page.fill('#searchInput', '');
  await showing(['Luca Verdi', 'Anna Bianchi', 'Mario Rossi']);
  assert.equal(await text(page, '#listCount'), '3 pratiche');
  const row = await page.$('.job-row');
  assert.match(await row.getAttribute('title'), /^FOTO .*\.jpg e FIRMA .*\.jpg$/);
  assert.match(await row.$eval('small', (s) => s.textContent), /^\d\d [a-z]{3} \d{4}, \d\d:\d\d$/);
  assert.equal(await row.$eval('.avatar', (s) => s.textContent), 'LV');

  await page.click('#refreshBtn');
  await page.waitForFunction(() => /^Elenco aggiornato · 3 pratiche · \d\d:\d\d:\d\d$/.test(document.getElementById('archiveStatus').textContent));
  assert.equal(await text(page, '#toast'), 'Elenco aggiornato: 3 pratiche');

  // Preview and ZIP download of Mario Rossi.
  await page.fill('#searchInput', 'mario');
  await showing(['Mario Rossi']);
  await page.click('.job-row');
  await page.waitForSelector('#previewPhoto:not([hidden])');
  await page.waitForSelector('#previewSign:not([hidden])');
  assert.equal(await text(page, '#previewName'), 'Mario Rossi');
  assert.equal(await page.$eval('#previewPhoto', (i) => i.naturalWidth + 'x' + i.naturalHeight), '260x315');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#zipBtn')]);
  assert.equal(download.suggestedFilename(), 'Mario Rossi.zip');
  const zip = readFileSync(await download.path());
  assert.equal(zip.subarray(0, 2).toString(), 'PK');
  assert.ok(zip.includes(Buffer.from('FOTO MARIO ROSSI.jpg')));

  // Removal: asked first; declined keeps the practice, accepted removes it.
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  await page.click('#deleteBtn');
  assert.equal(asked, 'Eliminare definitivamente FOTO e FIRMA di Mario Rossi dal PC?');
  assert.equal(await visible(page, '#previewDialog'), true);
  page.once('dialog', (d) => d.accept());
  await page.click('#deleteBtn');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Pratica eliminata.');
  assert.equal(await visible(page, '#previewDialog'), false);
  await page.fill('#searchInput', '');
  await page.waitForFunction(() => document.querySelectorAll('.job-row').length === 2);
  assert.deepEqual(await rows(), ['Luca Verdi', 'Anna Bianchi']);
  assert.equal(await text(page, '#statTotal'), '2');
  const list = await (await app.api('/api/jobs')).json();
  assert.deepEqual(list.jobs.map((j) => j.surname), ['Verdi', 'Bianchi']);
  assert.equal(existsSync(join(app.exportDir, 'FOTO MARIO ROSSI.jpg')), false);

  // A practice whose photo file is gone shows its placeholder, not a broken image.
  const anna = list.jobs[1];
  unlinkSync(join(app.exportDir, anna.photo_filename));
  await page.click('.job-row >> nth=1');
  await page.waitForSelector('#previewSign:not([hidden])');
  await page.waitForFunction(() => document.getElementById('previewPhotoEmpty').textContent === 'Foto non disponibile');
  assert.equal(await visible(page, '#previewPhoto'), false);
  assert.equal(await visible(page, '#previewPhotoEmpty'), true);
  assert.equal(await text(page, '#toast'), 'File non trovato sul server');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#previewDialog'), false);

  // The newest practice's photo is missing: the latest panel drops the older pictures.
  const ugo = await app.makePractice('Ugo', 'Foscolo');
  unlinkSync(join(app.exportDir, ugo.photo_filename));
  await page.waitForFunction(() => document.getElementById('latestStatus').textContent ===
    'Anteprima non disponibile: File non trovato sul server');
  assert.equal(await visible(page, '#latestPhoto'), false);
  assert.equal(await visible(page, '#latestSign'), false);
  assert.equal(await visible(page, '#latestPhotoEmpty'), true);
  await page.click('.job-row');
  assert.equal(await text(page, '#previewName'), 'Ugo Foscolo');
  page.once('dialog', (d) => d.accept());
  await page.click('#deleteBtn');
  await page.waitForFunction(() => document.querySelectorAll('.job-row').length === 2);
  await page.waitForSelector('#latestSign:not([hidden])');
  assert.equal(await text(page, '#latestStatus'), 'Luca Verdi');
  await finish(page);
});

test('a PC that goes away turns the indicator orange within a tick and keeps what is shown', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const classic = await openPage({ classic: true, context: ctx });
  await classic.goto(app.adminURL());
  await classic.waitForSelector('.job-row');
  await classic.waitForSelector('#latestPhoto:not([hidden])');
  const dash = await openPage({ context: ctx });
  await dash.goto(app.base + '/');
  await dash.waitForSelector('#ovsSign:not([hidden])');

  await ctx.route('**/api/**', (route) => route.abort('connectionrefused'));
  await classic.waitForSelector('#connState.offline');
  assert.equal(await text(classic, '#connText'), 'PC non raggiungibile');
  assert.equal(await text(classic, '#statSync'), 'Non collegato');
  assert.equal(await text(classic, '#archiveStatus'), 'Impossibile aggiornare l’elenco: PC non raggiungibile. Controlla la rete.');
  assert.equal(await classic.$$eval('.job-row', (r) => r.length), 2, 'the list stays');
  assert.equal(await visible(classic, '#latestPhoto'), true, 'the images stay');
  await dash.waitForFunction(() => document.getElementById('ovsConnText').textContent === 'Non connesso');
  assert.equal(await text(dash, '#ovsTabletLine'), 'Stato tablet non disponibile');
  assert.match(await text(dash, '#ovsLastLine'), /^Ultima acquisizione: Luca Verdi · anteprima non aggiornata$/);
  assert.equal(await visible(dash, '#ovsSign'), true);

  await ctx.unroute('**/api/**');
  await classic.waitForSelector('#connState:not(.offline)');
  assert.equal(await text(classic, '#archiveStatus'), 'Archivio in ascolto · Le pratiche vengono aggiornate automaticamente.');
  await dash.waitForFunction(() => document.getElementById('ovsConnText').textContent === 'Connesso');
  assert.deepEqual([...classic.errors, ...dash.errors], []);
  await ctx.close();
});

test('read cache in the page: one request for two refreshes within 350 ms, another key its own', async () => {
  const page = await openPage();
  await page.goto(app.base + '/');
  await page.waitForSelector('#loginScreen:not([hidden])');
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/jobs') seen.push(r.headers().authorization); });
  const results = await page.evaluate(async (key) => {
    const a = await OVReadCache.json('/api/jobs', key);
    const b = await OVReadCache.json('/api/jobs', key);
    const wrong = await OVReadCache.json('/api/jobs', 'another-key').then(() => 'ok', (e) => e.message);
    return [a === b, a.total, wrong];
  }, app.config.admin_key);
  assert.deepEqual(results, [true, 2, 'Dispositivo non abbinato']);
  assert.deepEqual(seen, [`Bearer ${app.config.admin_key}`, 'Bearer another-key']);
  await page.context().close();
});

test('a wrong key is forgotten with the PC’s message; the form signs in; sign-out forgets all', async () => {
  let page = await openPage({ classic: true });
  await page.goto(app.adminURL());
  await page.waitForSelector('.job-row');
  const first = page;
  page = await openPage({ classic: true, context: first.context() });
  await first.close();
  await page.goto(app.base + '/#admin=not-the-key');
  await page.waitForSelector('#loginScreen:not([hidden])');
  assert.equal(await text(page, '#loginError'), 'Dispositivo non abbinato');
  assert.equal(await page.evaluate(() => localStorage.getItem('ov-device-token')), null);
  assert.equal(await visible(page, '#topBar'), false);

  await page.click('#loginBtn');
  assert.equal(await text(page, '#loginError'), 'Inserisci il codice di accesso.');
  await page.fill('#loginCode', 'still-wrong');
  await page.press('#loginCode', 'Enter');
  await page.waitForFunction(() => document.getElementById('loginError').textContent === 'Dispositivo non abbinato');
  await page.fill('#loginCode', `  ${app.config.admin_key}  `);
  await page.click('#loginBtn');
  await page.waitForSelector('.job-row');
  assert.equal(await page.inputValue('#loginCode'), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('ov-role')), 'admin');

  await page.click('#modeSwitch');
  assert.equal(await page.$eval('#captureScreen', (e) => !e.hidden), true);
  assert.equal(await visible(page, '#archiveScreen'), false);
  assert.equal(await text(page, '#modeSwitch'), 'Archivio PC');
  await page.click('#modeSwitch');
  assert.equal(await visible(page, '#archiveScreen'), true);

  await page.click('#signOutBtn');
  await page.waitForSelector('#loginScreen:not([hidden])');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('ov-device-token'), localStorage.getItem('ov-role')]), [null, null]);
  assert.equal(await page.$$eval('.job-row', (r) => r.length), 0, 'nothing of the session stays on screen');
  await finish(page);
});

test('the frame’s named actions reach the dashboard while it covers the classic screens, else the archive screen', async () => {
  // Update checks asked of the PC: one, silent, when the archive screen is first current;
  // then one for every `openUpdates`.
  const countChecks = (page) => {
    const seen = { n: 0 };
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/update') seen.n += 1; });
    return seen;
  };
  const page = await openPage();
  const checks = countChecks(page);
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovsPhoto:not([hidden])');
  await until(async () => checks.n === 1, 20000, 'the first, silent update check');
  const configRead = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/config' && r.method() === 'GET');
  await page.evaluate(() => window.OVApp.openSettings());
  await configRead;
  await page.waitForSelector('[data-view="settings"]:not([hidden])');
  assert.equal(await page.getAttribute('[data-nav="settings"]', 'aria-current'), 'page');
  assert.equal(await page.evaluate(() => window.OVApp.newPractice()), true);
  await page.waitForSelector('#ovsNewDialog[open]');
  await page.click('#ovsNewClose');
  await page.click('[data-nav="dashboard"]');
  await page.evaluate(() => window.OVApp.openUpdates());
  await page.waitForSelector('[data-view="settings"]:not([hidden])');
  await until(async () => checks.n === 2, 20000, 'the update check asked by openUpdates');
  await finish(page);

  const classic = await openPage({ classic: true, width: 1280, height: 900 });
  const classicChecks = countChecks(classic);
  await classic.goto(app.adminURL());
  await classic.waitForSelector('#archiveScreen:not([hidden])');
  await until(async () => classicChecks.n === 1, 20000, 'the first, silent update check');
  assert.equal(await classic.evaluate(() => window.OVApp.newPractice()), false);
  await classic.evaluate(() => window.OVApp.openSettings());
  await classic.waitForSelector('#settingsPanel:not([hidden])');
  assert.equal(await classic.getAttribute('#settingsToggle', 'aria-expanded'), 'true');
  await classic.evaluate(() => window.OVApp.toggleSettings(false));
  await classic.evaluate(() => window.OVApp.openUpdates());
  await classic.waitForSelector('#settingsPanel:not([hidden])');
  await until(async () => classicChecks.n === 2, 20000, 'the update check asked by openUpdates');
  await finish(classic);
});

test('signing out of the dashboard’s classic layer hides the dashboard again', async () => {
  const page = await openDashboard();
  await page.evaluate(() => document.getElementById('signOutBtn').click());
  await page.waitForSelector('#loginScreen:not([hidden])');
  assert.equal(await visible(page, '#ovLanShellHost'), false);
  assert.equal(await page.evaluate(() => document.body.classList.contains('ov-lan-native')), false);
  await page.context().close();
});

test('screens of the PC: dashboard dark and light, archive screen, pairing view and sign-in', async () => {
  await app.makePractice('Chiara', 'Esposito');
  const page = await openPage({ width: 1280, height: 820 });
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovsPhoto:not([hidden])');
  await page.waitForSelector('#ovsSign:not([hidden])');
  await page.evaluate(() => localStorage.setItem('ov43-ux15-prefs', '{"theme":"dark"}'));
  await page.reload();
  await page.waitForSelector('#ovsSign:not([hidden])');
  await page.waitForFunction(() => document.getElementById('ovsTabletLine').textContent !== 'Verifica tablet in corso');
  await page.screenshot({ path: join(shots, 'dashboard-dark.png') });
  await page.click('[data-nav="settings"]');
  await page.click('#ovsPrefTheme');
  await page.click('[data-nav="dashboard"]');
  await page.waitForSelector('#ovsSign:not([hidden])');
  await page.screenshot({ path: join(shots, 'dashboard-light.png') });
  await page.click('[data-nav="devices"]');
  await page.waitForFunction(() => document.getElementById('ovsQr').naturalWidth > 0);
  await page.screenshot({ path: join(shots, 'pairing.png') });
  await page.click('[data-nav="archive"]');
  await page.waitForSelector('.ovs-recent-row');
  await page.screenshot({ path: join(shots, 'recent.png') });
  await page.click('.ovs-recent-preview');
  await page.waitForSelector('#previewSign:not([hidden])');
  await page.screenshot({ path: join(shots, 'dashboard-preview.png') });
  await page.context().close();

  const classic = await openPage({ classic: true, width: 1280, height: 900 });
  await classic.goto(app.adminURL());
  await classic.waitForSelector('#latestPhoto:not([hidden])');
  await classic.waitForFunction(() => document.getElementById('pairQr').naturalWidth > 0);
  await classic.screenshot({ path: join(shots, 'archive.png') });
  await classic.click('.job-row');
  await classic.waitForSelector('#previewSign:not([hidden])');
  await classic.screenshot({ path: join(shots, 'preview.png') });
  await classic.context().close();

  const login = await openPage({ width: 1280, height: 820 });
  await login.goto(app.base + '/#admin=revoked-key');
  await login.waitForSelector('#loginScreen:not([hidden])');
  await login.screenshot({ path: join(shots, 'sign-in.png') });
  await login.context().close();
  for (const f of ['dashboard-dark', 'dashboard-light', 'pairing', 'recent', 'dashboard-preview', 'archive', 'preview', 'sign-in']) {
    assert.ok(existsSync(join(shots, f + '.png')), f);
  }
});

test('no document data in the page’s local storage after a session with practices', async () => {
  const page = await openDashboard();
  await page.click('[data-nav="archive"]');
  await page.waitForSelector('.ovs-recent-item');
  const stored = await page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
  assert.deepEqual(Object.keys(stored).sort(), ['ov-device-token', 'ov-role']);
  const all = JSON.stringify(stored);
  for (const word of ['Chiara', 'Esposito', 'Verdi', 'data:image', 'FOTO']) assert.equal(all.includes(word), false, word);
  assert.deepEqual(await page.evaluate(() => caches.keys()), []);
  await page.context().close();
});

test('Home: an unreadable office status and a missing signature, retried at the next refresh', async () => {
  const job = await app.makePractice('Sara', 'Neri');
  unlinkSync(join(app.exportDir, job.signature_filename));
  const page = await openPage();
  await page.route('**/api/office/status', (route) => route.fulfill({ status: 500, body: 'guasto' }));
  const signatureReads = [];
  page.on('request', (r) => { if (r.url().endsWith(`/api/jobs/${job.id}/signature`)) signatureReads.push(r.url()); });
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovsPhoto:not([hidden])');
  await page.waitForFunction(() => document.getElementById('ovsPhotoChip').textContent === 'Verifica anteprima');
  assert.equal(await text(page, '#ovsSignChip'), 'In attesa');
  assert.equal(await visible(page, '#ovsSign'), false);
  assert.equal(await visible(page, '#ovsSignEmpty'), true, 'the placeholder, not a broken image');
  assert.equal(await text(page, '#ovsTabletLine'), 'Stato tablet non disponibile');
  assert.equal(await text(page, '#ovsLastLine'), 'Ultima acquisizione: Sara Neri');
  assert.equal(await text(page, '#ovsConnText'), 'Connesso');
  const first = signatureReads.length;
  await page.waitForRequest((r) => r.url().endsWith(`/api/jobs/${job.id}/signature`), { timeout: 15000 });
  assert.ok(signatureReads.length > first, 'the failed image is asked for again');
  await finish(page);
});

test('from the dashboard’s recent practices: preview, ZIP download and removal', async () => {
  const page = await openDashboard();
  await page.click('[data-nav="archive"]');
  await page.waitForSelector('.ovs-recent-row');
  const names = () => page.$$eval('.ovs-recent-item', (b) => b.map((x) => x.textContent.split('  ·  ')[0]));
  assert.deepEqual(await names(), ['Sara Neri', 'Chiara Esposito', 'Luca Verdi', 'Anna Bianchi']);
  await page.click('[aria-label="Anteprima di Chiara Esposito"]');
  await page.waitForSelector('#previewSign:not([hidden])');
  assert.equal(await visible(page, '#previewPhoto'), true);
  assert.equal(await text(page, '#previewName'), 'Chiara Esposito');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#zipBtn')]);
  assert.equal(download.suggestedFilename(), 'Chiara Esposito.zip');
  page.once('dialog', (d) => d.accept());
  await page.click('#deleteBtn');
  await page.waitForFunction(() => document.getElementById('ovsNotice').textContent === 'Pratica eliminata.');
  assert.equal(await visible(page, '#previewDialog'), false);
  await page.waitForFunction(() => document.querySelectorAll('.ovs-recent-row').length === 3);
  assert.deepEqual(await names(), ['Sara Neri', 'Luca Verdi', 'Anna Bianchi']);
  const list = await (await app.api('/api/jobs')).json();
  assert.deepEqual(list.jobs.map((j) => j.name), ['Sara', 'Luca', 'Anna']);
  await finish(page);
});
