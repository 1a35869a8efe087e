// The PC's settings and office tools against the real program: documents folder, backup
// destination with a real backup and restore copy, program check, daily history, device
// check, the shared archive across two real instances, the update tools as the server
// answers them, the installation overlay (progress answers routed by the test), the
// keyboard shortcuts and screenshots of the settings view (kept under the build folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startOrvanta, launchBrowser, artefactDir, until, openSettingsView } from './support.mjs';

let app;
let browser;
const shots = artefactDir();
const scratch = mkdtempSync(join(tmpdir(), 'orvanta-admin-'));
// The program looks for updates on a loopback feed where nothing listens: the check answers
// at once with the reason, wherever the test runs.
const feed = 'http://127.0.0.1:9/update.json';
process.env.ORVANTA_UPDATE_FEED = feed;
// The operator reads what happened and what to do; the system's text (the address, the
// download library's words) is kept for the assistance.
const noUpdate = /^Controllo online non riuscito: il server degli aggiornamenti non risponde\. Controlla la connessione a Internet e riprova più tardi\./;
const noUpdateDetail = /^Online: Server aggiornamenti online non raggiungibile: Get "http:\/\/127\.0\.0\.1:9\/update\.json": .+\. Server ufficio: .+/;

before(async () => {
  app = await startOrvanta();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// The PC window on the dashboard's settings view, 900 pixels high unless told; every
// confirmation is accepted unless `page.refuse` is set.
const openSettings = ({ height = 900, ...options } = {}) => openSettingsView(browser, app, { height, ...options });

const text = (page, sel) => page.textContent(sel);

// Clicks `button` and waits until `line` shows a settled result (not the busy state).
async function press(page, button, line) {
  // The panel may rewrite the line soon after the reply (it reads the settings again), so
  // the outcome is taken at the moment the button is given back, where it had been taken.
  await page.evaluate(([b, l]) => {
    const btn = document.querySelector(b);
    const el = document.querySelector(l);
    window.__ovOutcome = null;
    window.__ovWasBusy = false;
    window.__ovButtonWatch?.disconnect();
    window.__ovButtonWatch = new MutationObserver(() => {
      if (btn.disabled) window.__ovWasBusy = true;
      else if (window.__ovWasBusy && !window.__ovOutcome) {
        window.__ovOutcome = { text: el.textContent.trim(), state: el.getAttribute('data-state') };
      }
    });
    window.__ovButtonWatch.observe(btn, { attributes: true, attributeFilter: ['disabled'] });
  }, [button, line]);
  await page.click(button);
  await page.waitForFunction(([b, l]) => {
    const el = document.querySelector(l);
    return !document.querySelector(b).disabled && el.dataset.state !== 'busy' && el.textContent.trim() !== '';
  }, [button, line]);
  const taken = await page.evaluate(() => {
    window.__ovButtonWatch.disconnect();
    return window.__ovOutcome;
  });
  if (taken && taken.state !== 'busy' && taken.text !== '') return taken;
  return { text: (await text(page, line)).trim(), state: await page.getAttribute(line, 'data-state') };
}

// A folder that exists but takes no new file: for root (who ignores permissions) a folder
// of sysfs, otherwise a folder without write permission.
function unwritable() {
  if (process.getuid?.() === 0) return '/sys/kernel';
  const dir = join(scratch, 'sola-lettura');
  mkdirSync(dir);
  chmodSync(dir, 0o555);
  return dir;
}

async function setField(page, sel, value) {
  await page.fill(sel, value);
}

test('the documents folder is checked by the server and the next practice lands in the new one', async () => {
  const page = await openSettings();
  assert.equal(await page.inputValue('#ovExportDir'), app.exportDir);
  assert.equal(await text(page, '#ovFolderStatus'), 'Cartella attuale: ' + app.exportDir);
  assert.equal(await page.getAttribute('#ovExportDir', 'placeholder'), '\\\\SERVER\\Condivisione\\RINNOVO PATENTE');
  assert.equal(await page.getAttribute('#ovExportDir', 'spellcheck'), 'false');

  const aFile = join(scratch, 'not-a-folder.txt');
  writeFileSync(aFile, 'x');
  const cases = [
    ['', /^Inserisci il percorso della cartella condivisa$/],
    ['Documents', /^Inserisci un percorso completo \(es\. \\\\SERVER\\Condivisione\\RINNOVO PATENTE\)$/],
    [aFile, /^Cartella non raggiungibile: /],
    [join(aFile, 'RINNOVO PATENTE'), /^Cartella non raggiungibile: /],
    [unwritable(), /^La cartella non è scrivibile: /],
  ];
  for (const [value, want] of cases) {
    await setField(page, '#ovExportDir', value);
    const r = await press(page, '#ovSaveFolderBtn', '#ovFolderStatus');
    assert.match(r.text, want, value);
    assert.equal(r.state, 'error');
  }

  // A new folder (its parents made by the server), written with spaces around it.
  const target = join(scratch, 'nuova', 'RINNOVO PATENTE');
  await setField(page, '#ovExportDir', `  ${target}  `);
  const r = await press(page, '#ovSaveFolderBtn', '#ovFolderStatus');
  assert.equal(r.text, '✓ Cartella configurata: ' + target);
  assert.equal(r.state, 'ok');
  assert.equal(await page.inputValue('#ovExportDir'), target);
  assert.equal(JSON.parse(readFileSync(join(app.root, 'config.json'), 'utf8')).export_dir, target);
  await app.makePractice('Luca', 'Verdi');
  assert.ok(existsSync(join(target, 'FOTO LUCA VERDI.jpg')), readdirSync(target).join(', '));
  assert.ok(existsSync(join(target, 'FIRMA LUCA VERDI.jpg')));
  app.exportDir = target;
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a field typed into while the configuration loads keeps the typed text, and that is what is saved', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'it-IT' });
  const page = await ctx.newPage();
  page.errors = [];
  page.confirms = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('dialog', (d) => { page.confirms.push(d.message()); return d.accept(); });
  // Every read of the configuration is held until the test lets it go.
  let release;
  const held = new Promise((r) => { release = r; });
  let reads = 0;
  await page.route('**/api/config', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    reads += 1;
    await held;
    return route.continue();
  });
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovLanShellHost .ovs', { state: 'visible' });
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('#ovExportDir', { state: 'visible' });
  await until(() => reads > 0, 20000, 'a configuration read');
  // Nothing can be saved before the panel knows the settings.
  assert.equal(await page.isDisabled('#ovSaveFolderBtn'), true);
  assert.equal(await page.isDisabled('#ovBackupBtn'), true);
  assert.equal(await text(page, '#ovFolderStatus'), 'Caricamento configurazione…');
  assert.equal(await page.getAttribute('#ovFolderStatus', 'data-state'), 'busy');
  await page.screenshot({ path: join(shots, 'settings-loading.png') });

  const typed = join(scratch, 'digitata', 'RINNOVO PATENTE');
  await page.fill('#ovExportDir', typed);
  release();
  await page.waitForSelector('#ovSaveFolderBtn:enabled');
  assert.equal(await text(page, '#ovFolderStatus'), 'Cartella attuale: ' + app.exportDir);
  assert.equal(await page.inputValue('#ovExportDir'), typed);
  assert.equal(await page.inputValue('#ovBackupDir'), '');
  // Opening the settings again reads them again: the typed text still stays.
  const before = reads;
  await page.click('[data-nav="dashboard"]');
  await page.click('[data-nav="settings"]');
  await until(() => reads > before, 20000, 'another configuration read');
  await page.evaluate(() => window.OVAdmin.loadConfig());
  assert.equal(await page.inputValue('#ovExportDir'), typed);

  // The typed folder does not exist: created once the operator confirms its path; the
  // current folder holds a practice's documents, so the panel asks whether to move them.
  const r = await press(page, '#ovSaveFolderBtn', '#ovFolderStatus');
  assert.equal(r.text, 'Scegli se spostare i documenti prima di cambiare cartella.');
  assert.match(page.confirms.at(-1), /^La cartella .*digitata.* non esiste\./);
  assert.match(await text(page, '#ovMoveQuestion'), /^1 pratica ha i documenti nella cartella attuale \(2 file\)\./);
  assert.equal(JSON.parse(readFileSync(join(app.root, 'config.json'), 'utf8')).export_dir, app.exportDir);
  await page.click('#ovKeepBtn');
  await page.waitForFunction((want) => document.getElementById('ovFolderStatus').textContent === want,
                             '✓ Cartella configurata: ' + typed);
  assert.equal(JSON.parse(readFileSync(join(app.root, 'config.json'), 'utf8')).export_dir, typed);

  // Once saved, the field is the PC's again: the earlier folder back, written with spaces.
  await page.fill('#ovExportDir', `  ${app.exportDir} `);
  const back = await press(page, '#ovSaveFolderBtn', '#ovFolderStatus');
  assert.equal(back.text, '✓ Cartella configurata: ' + app.exportDir);
  await page.waitForFunction((dir) => document.getElementById('ovExportDir').value === dir, app.exportDir);
  assert.equal(JSON.parse(readFileSync(join(app.root, 'config.json'), 'utf8')).export_dir, app.exportDir);
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

test('backup destination, a real backup, the program check and a restore copy', async () => {
  const page = await openSettings({ advanced: true });
  assert.equal(await page.getAttribute('#ovBackupDir', 'placeholder'), 'Percorso di una cartella già esistente');

  const cases = [
    ['relativa', /^Inserisci un percorso completo già esistente$/],
    [join(scratch, 'manca'), /^Destinazione backup non raggiungibile$/],
    [app.exportDir, /./],
  ];
  for (const [value, want] of cases) {
    await setField(page, '#ovBackupDir', value);
    const r = await press(page, '#ovBackupBtn', '#ovBackupStatus');
    assert.match(r.text, want, value);
    assert.equal(r.state, 'error', `${value}: ${r.text}`);
  }

  const dest = join(scratch, 'backup');
  mkdirSync(dest);
  await setField(page, '#ovBackupDir', dest);
  const set = await press(page, '#ovBackupBtn', '#ovBackupStatus');
  assert.equal(set.text, 'Destinazione separata impostata; verifica il primo backup.');
  assert.equal(JSON.parse(readFileSync(join(app.root, 'config.json'), 'utf8')).backup_dir, dest);
  await until(() => readdirSync(dest).length > 0, 60000, 'a backup in the destination');

  // The program check: the five self-test rows, then the backup verified.
  let check;
  await until(async () => {
    check = await press(page, '#ovSelfCheckBtn', '#ovSelfCheckResult');
    return check.text.includes('Backup documenti locale: ');
  }, 60000, 'a verified backup in the program check');
  const rows = await page.$$eval('#ovSelfCheckResult li', (li) => li.map((x) => [x.textContent, x.dataset.state]));
  assert.deepEqual(rows.map((r) => r[0].split(' — ')[0]), ['JPEG foto', 'Firma sintetica', 'Motore AI offline', 'QR Android', 'Archivio']);
  assert.ok(rows[0][0].startsWith('JPEG foto — OK'), rows[0][0]);
  assert.equal(rows[0][1], 'ok');
  assert.match(check.text, /Cartella: Cartella scrivibile · Archivio: \d+ pratiche/);
  assert.match(check.text, /Tempo cartella: \d+ ms · Memoria backend: \d+ MB/);
  assert.match(check.text, /Backup documenti locale: \d+ JPEG verificati · \d\d\/\d\d\/\d{4}/);

  const restored = await press(page, '#ovRestoreBtn', '#ovRestoreStatus');
  assert.equal(page.confirms.at(-1), 'Creare una copia di ripristino locale separata, senza modificare RINNOVO PATENTE?');
  const m = /^Copia di ripristino creata e verificata: (.+)$/.exec(restored.text);
  assert.equal(await page.isVisible('#ovRestoreOpenBtn'), true);
  assert.ok(m, restored.text);
  assert.ok(m[1].includes('Ripristino-'));
  const files = readdirSync(m[1], { recursive: true }).map(String);
  assert.ok(files.some((f) => f.endsWith('FOTO LUCA VERDI.jpg')), files.join(', '));

  // Back to the default local backup.
  await setField(page, '#ovBackupDir', '');
  assert.equal((await press(page, '#ovBackupBtn', '#ovBackupStatus')).text, 'Backup locale ripristinato.');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('daily history for today and a past day, and the device check', async () => {
  const hb = await fetch(app.base + '/api/lan/heartbeat', {
    method: 'POST',
    headers: { Authorization: `Bearer ${app.config.capture_key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'ab'.repeat(16), client: 'web', version: '1.0', pending: 0 }),
  });
  assert.equal(hb.status, 200);
  const page = await openSettings();
  const today = await page.inputValue('#ovHistoryDate');
  assert.equal(today, await page.evaluate(() => window.OVOfficeLogic.localDay(new Date())));

  await page.click('#ovHistoryBtn');
  await page.waitForFunction(() => document.querySelector('#ovHistoryResult p')?.textContent.includes('pratiche'));
  assert.equal(await text(page, '#ovHistoryResult p'), '1 pratiche · solo questa postazione');
  assert.match(await text(page, '#ovHistoryResult li'), /^Luca Verdi — \d\d:\d\d$/);

  await page.fill('#ovHistoryDate', '2020-02-03');
  await page.click('#ovHistoryBtn');
  await page.waitForFunction(() => document.querySelector('#ovHistoryResult p')?.textContent.startsWith('0 '));
  assert.equal(await page.$$eval('#ovHistoryResult li', (l) => l.length), 0);

  const r = await press(page, '#ovDevicesBtn', '#ovDevicesStatus');
  assert.equal(r.text, 'PC 0.9.13 · 1 tablet rilevati · 0 non attivi.');
  assert.equal(await text(page, '#ovOfficeGroup .ov-admin-note'), 'Scorciatoie: Alt+N nuova pratica PC · Alt+I impostazioni');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('interrupted editor saves are counted, recovered and discarded through the save bridge', async () => {
  const page = await openSettings({ advanced: true });
  assert.equal(await text(page, '#ovRecoveryStatus'), 'Nessun invio in attesa.');
  assert.equal(await page.isDisabled('#ovRecoverBtn'), true);
  // A stand-in for the editor's save bridge with two saves waiting.
  await page.evaluate(() => {
    const queue = ['a', 'b'];
    window.OVLANBridge = {
      pending: async () => (window.__broken ? Promise.reject(new Error('coda illeggibile')) : queue.slice()),
      recover: async () => { const n = queue.length; queue.length = 0; return n; },
      discard: async () => { queue.length = 0; },
    };
    window.dispatchEvent(new Event('ov:editor-queue-changed'));
  });
  await page.waitForFunction(() => document.getElementById('ovRecoveryStatus').textContent.startsWith('2 '));
  assert.equal(await text(page, '#ovRecoveryStatus'), '2 invii da confermare (coda cifrata, 30 minuti).');
  await page.click('#ovRecoverBtn');
  await page.waitForFunction(() => document.getElementById('ovRecoveryStatus').textContent === 'Nessun invio in attesa.');
  assert.equal(page.confirms.at(-1), 'Riprovare gli invii già confermati dall’operatore, senza creare nuove pratiche?');
  assert.equal(await page.isDisabled('#ovRecoverBtn'), true);

  await page.evaluate(() => { window.__broken = true; window.dispatchEvent(new Event('ov:editor-queue-changed')); });
  await page.waitForFunction(() => document.getElementById('ovRecoveryStatus').textContent.startsWith('Recupero'));
  assert.equal(await text(page, '#ovRecoveryStatus'), 'Recupero non disponibile: coda illeggibile');
  await page.evaluate(() => { window.__broken = false; });
  await page.click('#ovDiscardBtn');
  await page.waitForFunction(() => document.getElementById('ovRecoveryStatus').textContent === 'Nessun invio in attesa.');
  assert.equal(page.confirms.at(-1), 'Eliminare soltanto la coda locale non confermata? I documenti già archiviati rimangono invariati.');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('Alt+N opens a new practice and Alt+I the settings, but not while typing', async () => {
  const page = await openSettings();
  await page.click('[data-nav="dashboard"]');
  await page.keyboard.press('Alt+N');
  await page.waitForFunction(() => document.getElementById('ovsNewDialog').open);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('ovsNewDialog').open);

  await page.keyboard.press('Alt+I');
  await page.waitForSelector('[data-view="settings"]', { state: 'visible' });
  await page.focus('#ovExportDir');
  const before = await page.inputValue('#ovExportDir');
  await page.keyboard.press('Alt+N');
  await page.keyboard.press('Alt+I');
  assert.equal(await page.evaluate(() => document.getElementById('ovsNewDialog').open), false);
  assert.equal(await page.inputValue('#ovExportDir'), before);

  // The panel's controls are reached by keyboard, with a visible focus ring.
  await page.keyboard.press('Tab');
  const ring = await page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    return [el.id, style.outlineStyle, parseFloat(style.outlineWidth) > 0];
  });
  assert.deepEqual(ring, ['ovSaveFolderBtn', 'solid', true]);

  // From the Home view with the focus on a button, Alt+I goes to the settings again.
  await page.click('[data-nav="dashboard"]');
  await page.focus('#ovsHeroImport');
  await page.keyboard.press('Alt+I');
  await page.waitForSelector('[data-view="settings"]', { state: 'visible' });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the update tools show the server’s answers', async () => {
  const page = await openSettings({ advanced: true });
  const r = await press(page, '#updateCheckBtn', '#ovUpdateMessage');
  assert.match(r.text, noUpdate);
  assert.equal(r.state, '');
  assert.match(await text(page, '#ovUpdateDetail'), noUpdateDetail);
  assert.equal(await page.isVisible('#ovUpdateDetail'), false);  // inside the closed "Dettagli per l’assistenza"
  assert.equal(await page.isVisible('#ovInstallBtn'), false);
  assert.equal(await text(page, '#ovsSideUpdate'), 'Aggiornamenti app');

  let published = 0;
  page.on('request', (q) => { if (q.url().includes('/api/update/publish')) published += 1; });
  const exe = join(scratch, 'orvanta-vazazovav-lan-9.9.9-windows.exe');
  writeFileSync(exe, 'not a package');
  const bad = join(scratch, 'Orvanta-Vazazovav-LAN-9.9-Windows.exe');
  writeFileSync(bad, 'MZ');
  const manifest = join(scratch, 'update.json');
  writeFileSync(manifest, '{"version":"9.9.9"}');
  const big = join(scratch, 'big-update.json');
  writeFileSync(big, 'x'.repeat(32769));
  const select = 'Seleziona il file .exe e il corrispondente update.json firmato (max 32 KB).';
  const cases = [
    [[], [], select],
    [[exe], [big], select],
    [[bad], [manifest], 'Il nome del file non corrisponde a Orvanta originale'],
    [[exe], [manifest], 'Aggiornamento non pubblicato: Nome/versione del file non validi: serve una versione più recente del programma'],
  ];
  for (const [e, m, want] of cases) {
    await page.setInputFiles('#ovPublishExe', e);
    await page.setInputFiles('#ovPublishManifest', m);
    const out = await press(page, '#ovPublishBtn', '#ovPublishStatus');
    assert.equal(out.text, want);
    assert.equal(out.state, 'error');
  }
  assert.equal(published, 1);
  assert.equal(page.confirms.at(-1), 'Pubblicare orvanta-vazazovav-lan-9.9.9-windows.exe nella cartella condivisa degli aggiornamenti?');

  const ai = await press(page, '#ovAiCheckBtn', '#ovAiStatus');
  assert.match(ai.text, /^(Segmentazione inizializzata da risorse locali\. Verifica una foto di prova\.|Motore AI non disponibile: .+)$/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an offered update installs with its progress overlay, and every refusal is shown', async () => {
  const page = await openSettings();
  // No feed reachable and nothing in the office folder: the reason the server gives.
  const reason = 'Aggiornamento online non raggiungibile e nessun pacchetto nella cartella ufficio';
  await page.route('**/api/update', (route) => route.fulfill({ json: { available: false, version: '0.9.13', reason,
    online_feed: 'https://aggiornamenti.orvanta.invalid/lan/update.json', path: join(app.root, 'Aggiornamenti') } }));
  const none = await press(page, '#updateCheckBtn', '#ovUpdateMessage');
  assert.equal(none.text, reason);
  assert.equal(await page.isVisible('#ovInstallBtn'), false);
  assert.equal(await text(page, '#ovsSideUpdate'), 'Aggiornamenti app');
  await page.unroute('**/api/update');

  const offer = { available: true, version: '0.9.14', source: 'online', notes: 'Correzioni di stabilità.',
                  online_feed: 'https://aggiornamenti.orvanta.invalid/lan/update.json', path: join(app.root, 'Aggiornamenti') };
  await page.route('**/api/update', (route) => route.fulfill({ json: offer }));
  let progress = { phase: 'downloading', percent: 0, received: 0, total: 31457280 };
  await page.route('**/api/update/progress', (route) => route.fulfill({ json: progress }));
  let installReply = null;
  let release;
  await page.route('**/api/update/install', async (route) => {
    if (installReply) return route.fulfill(installReply);
    await new Promise((r) => { release = r; });
    return route.fulfill({ json: { message: 'Aggiornamento 0.9.14 verificato e avviato. Orvanta verrà riaperto.' } });
  });

  const check = await press(page, '#updateCheckBtn', '#ovUpdateMessage');
  assert.equal(check.text, 'Nuova versione 0.9.14 disponibile (online). Correzioni di stabilità.');
  assert.equal(await text(page, '#ovInstallBtn'), 'Installa versione 0.9.14');
  assert.equal(await text(page, '#ovsSideUpdate'), 'Aggiornamento 0.9.14 disponibile');
  assert.equal(await page.getAttribute('#ovsSideUpdate', 'title'), 'Nuova versione 0.9.14 disponibile');
  // The built-in placeholder address names no channel.
  assert.equal(await text(page, '#ovChannelLine'), `Canale online: non configurato · Alternativa LAN: ${offer.path}`);

  const refusals = [
    [409, 'Aggiornamento già in corso'],
    [409, 'Una pratica è in fase di salvataggio: riprova quando è terminata'],
    [409, 'Tablet con documenti in attesa: completa la pratica prima di aggiornare'],
    [409, 'Ci sono pratiche in attesa di associazione: completale prima di aggiornare'],
    [400, 'Nessun aggiornamento disponibile online né nella cartella ufficio'],
    [500, 'Aggiornamento online non installato: download interrotto'],
  ];
  for (const [status, error] of refusals) {
    installReply = { status, json: { error } };
    const out = await press(page, '#ovInstallBtn', '#ovUpdateMessage');
    assert.equal(out.text, error);
    assert.equal(out.state, 'error');
    assert.equal(await page.isVisible('#ovUpdateOverlay'), false);
    assert.equal(await page.isVisible('#ovUpdateProgress'), false);
  }
  assert.equal(page.confirms.at(-1), 'Installare la versione verificata? Orvanta si riavvierà e manterrà le impostazioni.');

  // Not while a practice dialog is open.
  await page.evaluate(() => document.getElementById('previewDialog').showModal());
  await page.evaluate(() => document.getElementById('ovInstallBtn').click());
  assert.equal(await text(page, '#ovUpdateMessage'), 'Chiudi o salva la pratica prima di aggiornare.');
  await page.evaluate(() => document.getElementById('previewDialog').close());

  installReply = null;
  await page.click('#ovInstallBtn');
  const overlayText = (t) => page.waitForFunction((want) => document.getElementById('ovUpdateOverlayText').textContent === want, t);
  await page.waitForSelector('#ovUpdateOverlay', { state: 'visible' });
  await overlayText('Scaricamento: 0% · 0.00 / 30.00 MB');
  assert.equal(await page.isDisabled('#ovInstallBtn'), true);
  await page.screenshot({ path: join(shots, 'update-overlay-0.png') });
  progress = { phase: 'downloading', percent: 55, received: 17301504, total: 31457280 };
  await overlayText('Scaricamento: 55% · 16.50 / 30.00 MB');
  assert.equal(await page.evaluate(() => document.getElementById('ovUpdateOverlayBar').value), 55);
  await page.screenshot({ path: join(shots, 'update-overlay-mid.png') });
  progress = { phase: 'verified', percent: 100, received: 31457280, total: 31457280 };
  await overlayText('File verificato. Preparazione riavvio…');
  release();
  await overlayText('Aggiornamento 0.9.14 verificato e avviato. Orvanta verrà riaperto.');
  assert.equal(await page.evaluate(() => document.getElementById('ovUpdateOverlayBar').value), 100);
  assert.equal(await text(page, '#ovUpdateMessage'), 'Aggiornamento 0.9.14 verificato e avviato. Orvanta verrà riaperto.');
  await page.screenshot({ path: join(shots, 'update-overlay-done.png') });
  // The panel keeps nothing in browser storage beyond the sign-in and the preferences.
  const stored = await page.evaluate(() => [Object.keys(localStorage).sort(), sessionStorage.length]);
  assert.ok(stored[0].every((k) => ['ov-device-token', 'ov-role', 'ov43-ux15-prefs'].includes(k)), stored[0].join(', '));
  assert.equal(stored[1], 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('documents no practice names are listed, and removed only once the operator confirms them', async () => {
  const lost = ['FOTO ORFANO PRIMO.jpg', 'FIRMA ORFANO PRIMO.jpg', 'FOTO ORFANO SECONDO.jpg'];
  for (const [i, name] of lost.entries()) writeFileSync(join(app.exportDir, name), 'x'.repeat(2048 * (i + 1)));
  const page = await openSettings({ advanced: true, height: 1400 });
  assert.equal(await text(page, '#ovLeftoversTitle'), 'Documenti non collegati');
  const found = await press(page, '#ovLeftoversBtn', '#ovLeftoversStatus');
  assert.equal(found.text, '3 documenti non collegati a nessuna pratica: foto o firme rimaste da un’interruzione, ' +
    'oppure salvate da sole dall’editor. Seleziona quelli da rimuovere.');
  const rows = await page.$$eval('#ovLeftoversList label', (l) => l.map((x) => x.textContent));
  assert.deepEqual(rows.map((r) => r.split(' · ').slice(0, 2)),
    [['FIRMA ORFANO PRIMO.jpg', '4,0 KB'], ['FOTO ORFANO PRIMO.jpg', '2,0 KB'], ['FOTO ORFANO SECONDO.jpg', '6,0 KB']]);
  for (const r of rows) assert.match(r.split(' · ')[2], /^\d\d\/\d\d\/\d{4}, \d\d:\d\d$/);
  // The practice's own documents are never offered.
  assert.ok(!rows.some((r) => r.includes('LUCA VERDI')), rows.join(' | '));
  assert.equal(await page.isDisabled('#ovLeftoversRemoveBtn'), true);
  await page.check('#ovLeftoversList input[value="FOTO ORFANO PRIMO.jpg"]');
  await page.check('#ovLeftoversList input[value="FIRMA ORFANO PRIMO.jpg"]');
  assert.equal(await page.isDisabled('#ovLeftoversRemoveBtn'), false);
  for (const light of [false, true]) {
    if (light) await page.click('#ovsPrefTheme');
    await page.locator('#ovLeftovers').scrollIntoViewIfNeeded();
    // The picture once the theme's colour transitions have ended.
    await page.waitForFunction(() => document.getAnimations()
      .every((a) => a.effect?.getTiming().iterations === Infinity || a.playState !== 'running'));
    await page.screenshot({ path: join(shots, `leftovers-${light ? 'light' : 'dark'}.png`) });
  }

  // Refused: nothing is sent, nothing removed.
  let removals = 0;
  page.on('request', (q) => { if (q.url().includes('/leftovers/remove')) removals += 1; });
  page.refuse = true;
  await page.click('#ovLeftoversRemoveBtn');
  page.refuse = false;
  assert.equal(removals, 0);
  assert.match(page.confirms.at(-1), /^Rimuovere definitivamente questi 2 documenti dalla cartella RINNOVO PATENTE\?\n\nFIRMA ORFANO PRIMO\.jpg\nFOTO ORFANO PRIMO\.jpg\n\n/);
  assert.ok(lost.every((n) => existsSync(join(app.exportDir, n))));

  // After a removal the list is read again with nothing selected: the button is not given
  // back, so the outcome is awaited on the line.
  const outcome = async (want) => {
    await page.click('#ovLeftoversRemoveBtn');
    await page.waitForFunction((w) => document.getElementById('ovLeftoversStatus').textContent === w, want);
    return page.getAttribute('#ovLeftoversStatus', 'data-state');
  };
  assert.equal(await outcome('2 documenti rimossi.'), 'ok');
  assert.equal(removals, 1);
  assert.ok(!existsSync(join(app.exportDir, lost[0])) && !existsSync(join(app.exportDir, lost[1])));
  assert.ok(existsSync(join(app.exportDir, lost[2])));
  assert.deepEqual(await page.$$eval('#ovLeftoversList input', (l) => l.map((x) => x.value)), ['FOTO ORFANO SECONDO.jpg']);
  await page.screenshot({ path: join(shots, 'leftovers-removed.png') });

  // The last one: a practice takes its name before the removal is confirmed.
  await page.check('#ovLeftoversList input[value="FOTO ORFANO SECONDO.jpg"]');
  await page.route('**/api/maintenance/leftovers/remove', (route) => route.continue({
    postData: JSON.stringify({ names: ['FOTO ORFANO SECONDO.jpg', 'FOTO LUCA VERDI.jpg', '../config.json'] }) }));
  const mixed = '1 documento rimosso. Non rimossi: FOTO LUCA VERDI.jpg (Documento ora collegato a una pratica: ' +
    'non rimosso); ../config.json (Nome di documento non valido: nulla rimosso).';
  assert.equal(await outcome(mixed), 'error');
  assert.ok(existsSync(join(app.exportDir, 'FOTO LUCA VERDI.jpg')));
  assert.ok(existsSync(join(app.root, 'config.json')));
  assert.equal(await page.isVisible('#ovLeftoversRemoveBtn'), false);
  assert.equal(await text(page, '#ovLeftoversStatus'), mixed);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('screenshots of the settings view, dark and light, essential and advanced', async () => {
  for (const [light, advanced, name] of [[false, false, 'dark'], [false, true, 'dark-advanced'], [true, false, 'light'], [true, true, 'light-advanced']]) {
    // Tall enough for the whole view, so that the fixed sidebar spans it.
    const page = await openSettings({ light, advanced, height: advanced ? 2000 : 900 });
    if (advanced) await press(page, '#ovSelfCheckBtn', '#ovSelfCheckResult');
    await page.screenshot({ path: join(shots, `settings-${name}.png`) });
    await page.context().close();
  }
});

test('on the classic archive screen the panel opens with its toggle and the update button checks', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 }, locale: 'it-IT' });
  const page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.route(/\/(index\.html)?(\?.*)?$/, async (route) => {
    const res = await route.fetch();
    const body = (await res.text()).replace(/<template id="ovLanShellTemplate">[\s\S]*?<\/template>/, '');
    await route.fulfill({ response: res, body });
  });
  await page.goto(app.adminURL());
  await page.waitForSelector('#archiveScreen', { state: 'visible' });
  assert.equal(await page.isVisible('#settingsPanel'), false);
  await page.click('#settingsToggle');
  await page.waitForSelector('#ovExportDir', { state: 'visible' });
  assert.equal(await page.getAttribute('#settingsToggle', 'aria-expanded'), 'true');
  await until(async () => (await page.inputValue('#ovExportDir')) === app.exportDir, 20000, 'the folder field');
  await page.click('#settingsToggle');
  assert.equal(await page.isVisible('#settingsPanel'), false);
  assert.equal(await page.getAttribute('#settingsToggle', 'aria-expanded'), 'false');

  await page.click('#updatesBtn');
  await page.waitForSelector('#updateCheckBtn', { state: 'visible' });
  await page.waitForFunction((pattern) => new RegExp(pattern).test(document.getElementById('ovUpdateMessage').textContent),
                             noUpdate.source);
  // Alt+I on the classic screen toggles the panel.
  await page.focus('#refreshBtn');
  await page.keyboard.press('Alt+I');
  assert.equal(await page.isVisible('#settingsPanel'), false);
  await page.keyboard.press('Alt+I');
  await page.waitForSelector('#settingsPanel', { state: 'visible' });
  await page.screenshot({ path: join(shots, 'settings-classic.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

test('the shared archive joins two PCs on one folder, and a missing acknowledgement is refused', async () => {
  // The folder of the first test, which already holds this PC's documents.
  const shared = app.exportDir;
  const join1 = async (page) => {
    await setField(page, '#ovExportDir', shared);
    assert.equal((await press(page, '#ovSaveFolderBtn', '#ovFolderStatus')).state, 'ok');
  };

  let page = await openSettings({ advanced: true });
  await join1(page);
  assert.equal(await text(page, '#ovSharedStatus'), 'Archivio locale: attivare soltanto a migrazione coordinata.');
  assert.equal(await page.isDisabled('#ovSharedBtn'), false);
  await app.makePractice('Primo', 'Ufficio');

  // The acknowledgement left empty or mistyped on its way: the server's answer is shown.
  for (const wrong of ['', 'TUTTE-LE-POSTAZIONI-AGGIORNATE']) {
    await page.route('**/api/shared/enable', (route) => route.continue({ postData: JSON.stringify({ confirm: wrong }) }));
    const r = await press(page, '#ovSharedBtn', '#ovSharedStatus');
    assert.equal(r.text, 'Conferma aggiornamento di tutte le postazioni obbligatoria');
    assert.equal(r.state, 'error');
    await page.unroute('**/api/shared/enable');
  }
  // Refused by the operator: nothing is sent.
  page.refuse = true;
  await page.click('#ovSharedBtn');
  assert.equal(await page.isDisabled('#ovSharedBtn'), false);
  page.refuse = false;

  await page.click('#ovSharedBtn');
  await page.waitForFunction(() => document.getElementById('ovSharedStatus').textContent.startsWith('Archivio condiviso attivo'));
  assert.match(page.confirms.at(-1), /^Tutti i PC devono essere aggiornati e tutte le acquisizioni sospese\./);
  assert.equal(await text(page, '#ovSharedStatus'), 'Archivio condiviso attivo: 2 pratiche.');
  assert.equal(await page.isDisabled('#ovSharedBtn'), true);
  assert.equal(JSON.parse(readFileSync(join(app.root, 'config.json'), 'utf8')).shared_archive, true);
  await page.context().close();
  const firstDir = app.dir;
  await app.stop({ keep: true });

  // The second PC, with its own data folder, joins the same folder.
  app = await startOrvanta();
  page = await openSettings({ advanced: true });
  await join1(page);
  await page.click('#ovSharedBtn');
  await page.waitForFunction(() => document.getElementById('ovSharedStatus').textContent.startsWith('Archivio condiviso attivo'));
  assert.equal(await text(page, '#ovSharedStatus'), 'Archivio condiviso attivo: 2 pratiche.');
  await app.makePractice('Secondo', 'Ufficio');
  // The recent practices, read until they are `n`.
  const names = (p, n) => until(async () => {
    await p.click('[data-nav="archive"]');
    await p.waitForSelector('#ovsRecentList .ovs-recent-item');
    const list = await p.$$eval('#ovsRecentList .ovs-recent-item', (b) => b.map((x) => x.textContent.split('·')[0].trim()));
    return list.length === n && list.sort();
  }, 20000, `${n} recent practices`);
  const second = await names(page, 3);
  assert.deepEqual(second, ['Luca Verdi', 'Primo Ufficio', 'Secondo Ufficio']);
  await page.context().close();
  await app.stop();

  // The first PC again: it lists the second PC's practice too.
  app = await startOrvanta({ dir: firstDir });
  page = await openSettings();
  assert.equal(await text(page, '#ovSharedStatus'), 'Archivio unico attivo su questo PC.');
  assert.deepEqual(await names(page, 3), second);
  // With the shared archive on, another documents folder is refused.
  await page.click('[data-nav="settings"]');
  await setField(page, '#ovExportDir', join(scratch, 'altrove'));
  const moved = await press(page, '#ovSaveFolderBtn', '#ovFolderStatus');
  assert.equal(moved.text, 'Archivio unico attivo: cambio cartella bloccato');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
