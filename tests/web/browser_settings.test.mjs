// The settings view's everyday work against the real program: a fresh install opens with no
// alarm (the default documents folder made at start-up, "Apri cartella" working, the first
// backup complete); the update check's failure told in Italian with the system's text kept
// for the assistance; a change of the documents folder that moves 1,000 practices, the
// program killed in the middle of the move and started again, after which every practice
// previews and the backup is complete; "Esegui backup ora" with its progress; screenshots of
// the settings view at 1280 × 800 in both themes and both modes, each with zero axe-core
// violations.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { startOrvanta, launchBrowser, artefactDir, until, sourceDir, openSettingsView } from './support.mjs';

const require = createRequire(join(sourceDir, 'package.json'));
const axePath = require.resolve('axe-core/axe.min.js');

let browser;
const shots = artefactDir();
const scratch = mkdtempSync(join(tmpdir(), 'orvanta-settings-'));

// A file manager that only records what it was asked to open: the program's "Apri
// cartella" runs xdg-open, found on PATH.
const opened = join(scratch, 'opened.txt');
const bin = join(scratch, 'bin');
mkdirSync(bin);
writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(join(bin, 'xdg-open'), 0o755);
process.env.PATH = bin + ':' + process.env.PATH;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = async (page, sel) => (await page.textContent(sel)).trim();

// The PC window on the settings view at 1280 × 800; every confirmation is accepted.
// `bypassCSP` lets the test add axe-core's script to the page (the page's own policy admits
// only its own files).
const openSettings = (app, options = {}) => openSettingsView(browser, app, { ...options, contextOptions: { bypassCSP: true } });

// The axe-core violations of the settings view as it stands.
async function axeViolations(page) {
  await page.addScriptTag({ path: axePath });
  return page.evaluate(async () => {
    const r = await window.axe.run({ include: [['[data-view="settings"]']] }, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(' ') + ' ' + n.failureSummary) }));
  });
}

async function backupStatus(app) { return (await app.api('/api/backup/status')).json(); }

// ── A fresh install ──

test('a fresh install opens calm: the default folder exists, "Apri cartella" works, the backup completes', async () => {
  const app = await startOrvanta();
  try {
    const docs = join(app.dir, 'Documents', 'RINNOVO PATENTE');
    assert.equal(app.exportDir, docs);
    assert.ok(existsSync(docs), 'the default documents folder is made at start-up');
    assert.deepEqual(readdirSync(docs), []);  // the writability probe left nothing
    await until(async () => (await (await app.api('/api/office/folder')).json()).state === 'writable', 20000,
                'the folder probe');

    const page = await openSettings(app);
    await page.click('[data-nav="dashboard"]');
    await page.waitForFunction(() => /scrivibile/.test(document.getElementById('ovsFolderHealth')?.textContent || ''));
    const body = await page.evaluate(() => document.body.innerText);
    assert.ok(!body.includes('Cartella documenti non disponibile'), body);
    assert.equal(await page.isVisible('#ovsFolderAlert'), false);
    await page.click('#ovsOpenFolder');
    await until(() => existsSync(opened) && readFileSync(opened, 'utf8').includes(docs), 20000, 'the folder opened');

    // The first backup run is complete, and the settings view says so.
    await until(async () => (await backupStatus(app)).state === 'verified', 60000, 'the first backup');
    await page.click('[data-nav="settings"]');
    await page.waitForFunction(() => /completo e verificato/.test(document.getElementById('ovBackupSummary').textContent));
    assert.match(await text(page, '#ovBackupSummary'), /^Ultimo backup: \d\d\/\d\d\/\d{4},? \d\d:\d\d · 0 pratiche · completo e verificato\.$/);
    // The built-in placeholder feed is shown as no channel, nowhere as an address.
    assert.match(await text(page, '#ovChannelLine'), /^Canale online: non configurato · /);
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('.invalid'));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await app.stop();
  }
});

// ── 1,000 practices on disk ──

// The two documents of the fixture, made once; each practice's copies carry a comment of
// their own, so that every document has its own bytes.
function baseDocuments() {
  const photo = execFileSync('/usr/bin/convert', [join(sourceDir, 'tests/fixtures/astronaut.png'), '-crop',
    '300x364+106+0', '+repage', '-resize', '260x315!', '-quality', '90', 'jpg:-']);
  const signature = execFileSync('/usr/bin/convert', ['-size', '236x47', 'xc:white', '-stroke', '#1e1e1e',
    '-strokewidth', '3', '-fill', 'none', '-draw', 'line 20,10 210,36', '-quality', '92', 'jpg:-']);
  return { photo, signature };
}

function withComment(jpeg, note) {
  const payload = Buffer.from(note, 'latin1');
  const head = Buffer.from([0xff, 0xfe, (payload.length + 2) >> 8, (payload.length + 2) & 0xff]);
  return Buffer.concat([jpeg.subarray(0, 2), head, payload, jpeg.subarray(2)]);
}

// Writes `n` practices with their documents into `docs` and returns the archive's records
// with the bytes of each document.
function officeOf(n, docs) {
  mkdirSync(docs, { recursive: true });
  const base = baseDocuments();
  const records = [];
  const bytes = new Map();
  const start = Date.UTC(2025, 0, 1);
  for (let i = 0; i < n; i += 1) {
    const name = 'Nome' + i;
    const surname = 'Cognome' + i;
    const photoName = `FOTO ${name.toUpperCase()} ${surname.toUpperCase()}.jpg`;
    const signName = `FIRMA ${name.toUpperCase()} ${surname.toUpperCase()}.jpg`;
    const photo = withComment(base.photo, 'pratica ' + i);
    const signature = withComment(base.signature, 'pratica ' + i);
    writeFileSync(join(docs, photoName), photo);
    writeFileSync(join(docs, signName), signature);
    bytes.set(photoName, photo);
    bytes.set(signName, signature);
    records.push({
      id: (0x2000000000000000n + BigInt(i)).toString(16), surname, name,
      created_at: new Date(start + i * 60000).toISOString().replace(/\.\d{3}Z$/, 'Z'),
      photo_filename: photoName, signature_filename: signName,
      photo_bytes: photo.length, signature_bytes: signature.length, warnings: null,
    });
  }
  return { records, bytes };
}

// Every document byte for byte in `folder`; with `only`, none of them anywhere else.
function everyDocumentIn(folder, bytes) {
  for (const [name, want] of bytes) {
    const p = join(folder, name);
    if (!existsSync(p)) return `${name} missing in ${folder}`;
    if (!readFileSync(p).equals(want)) return `${name} differs in ${folder}`;
  }
  return '';
}

function noDocumentIn(folder, bytes) {
  for (const name of bytes.keys()) if (existsSync(join(folder, name))) return `${name} left in ${folder}`;
  return '';
}

const configOf = (app) => JSON.parse(readFileSync(join(app.root, 'config.json'), 'utf8'));

test('a move of 1,000 practices, killed half-way and resumed at the next start, keeps every practice', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'orvanta-move-'));
  const oldDocs = join(dir, 'Documents', 'RINNOVO PATENTE');
  const newDocs = join(dir, 'Nuova sede', 'RINNOVO PATENTE');
  const { records, bytes } = officeOf(1000, oldDocs);
  // The update check finds nothing listening on its feed: it fails at once, in Italian.
  process.env.ORVANTA_UPDATE_FEED = 'http://127.0.0.1:9/update.json';
  let app = await startOrvanta({ dir, archive: records });
  try {
    assert.equal(app.exportDir, oldDocs);
    let page = await openSettings(app);

    // The update check's failure: what happened and what to do; the address and the
    // download library's words only in the assistance details.
    await page.click('#updateCheckBtn');
    await page.waitForFunction(() => document.getElementById('ovUpdateMessage').dataset.state !== 'busy' &&
      !document.getElementById('updateCheckBtn').disabled);
    assert.equal(await text(page, '#ovUpdateMessage'),
      'Controllo online non riuscito: il server degli aggiornamenti non risponde. Controlla la connessione a Internet ' +
      'e riprova più tardi. Nella cartella aggiornamenti dell’ufficio non c’è una nuova versione.'.replace(/’/g, "'"));
    assert.match(await page.textContent('#ovUpdateDetail'), /127\.0\.0\.1:9/);
    assert.equal(await page.isVisible('#ovUpdateDetail'), false);

    // A folder that does not exist: its creation is asked first, then the move.
    await page.fill('#ovExportDir', newDocs);
    await page.click('#ovSaveFolderBtn');
    await page.waitForSelector('#ovMoveChoice', { state: 'visible' });
    assert.equal(page.confirms.length, 1);
    assert.match(page.confirms[0], /^La cartella .*Nuova sede.* non esiste\.\n\nControlla il percorso: se è giusto, Orvanta la crea adesso\. Crearla\?$/);
    assert.match(await text(page, '#ovMoveQuestion'), /^1\.000 pratiche hanno i documenti nella cartella attuale \(2\.000 file\)\. Spostali nella nuova cartella/);
    assert.equal(configOf(app).export_dir, oldDocs);
    await page.screenshot({ path: join(shots, 'settings-move-question.png') });
    await page.click('#ovMoveBtn');
    await page.waitForSelector('#ovMoveProgress', { state: 'visible' });

    // Killed while it copies.
    const seen = await until(async () => {
      const p = await (await app.api('/api/folder/move')).json();
      return p.phase === 'copy' && p.done >= 60 ? p : (p.state === 'done' ? p : null);
    }, 120000, 'the copy under way');
    assert.equal(seen.state, 'running', 'the move ended before it could be interrupted: ' + JSON.stringify(seen));
    await page.screenshot({ path: join(shots, 'settings-move-progress.png') });
    await app.kill();
    await page.context().close();

    // Cut short: every document still readable where the settings name it.
    assert.equal(configOf(app).export_dir, oldDocs);
    assert.ok(existsSync(join(app.root, 'spostamento-documenti.json')), 'the journal of the move');
    assert.equal(everyDocumentIn(oldDocs, bytes), '');

    // The next start resumes it; the settings view follows it to its end.
    app = await startOrvanta({ dir });
    page = await openSettings(app);
    await page.waitForFunction(() => /^Spostamento completato/.test(document.getElementById('ovMoveStatus').textContent), null,
                               { timeout: 60000 }).catch(async (e) => {
      throw new Error(`${e.message}; the view: ${await text(page, '#ovMoveStatus')}; the server: ` +
                      JSON.stringify(await (await app.api('/api/folder/move')).json()));
    });
    assert.equal(await text(page, '#ovMoveStatus'), 'Spostamento completato: i documenti di 1.000 pratiche sono nella nuova cartella.');
    assert.equal(await page.getAttribute('#ovMoveStatus', 'data-state'), 'ok');
    assert.equal(configOf(app).export_dir, newDocs);
    await page.waitForFunction((d) => document.getElementById('ovExportDir').value === d, newDocs);
    assert.equal(everyDocumentIn(newDocs, bytes), '');
    assert.equal(noDocumentIn(oldDocs, bytes), '');
    assert.ok(!existsSync(join(app.root, 'spostamento-documenti.json')));
    assert.deepEqual(readdirSync(newDocs).filter((f) => f.startsWith('.orvanta-')), []);

    // Every practice previews: both documents of each, as the preview reads them.
    for (const r of records) {
      for (const [kind, name] of [['photo', r.photo_filename], ['signature', r.signature_filename]]) {
        const reply = await app.api(`/api/jobs/${r.id}/${kind}`);
        assert.equal(reply.status, 200, `${r.surname} ${kind}`);
        assert.ok(Buffer.from(await reply.arrayBuffer()).equals(bytes.get(name)), `${r.surname} ${kind}`);
      }
    }
    // And in the window: the newest practice's preview shows both images.
    await page.click('[data-nav="archive"]');
    await page.waitForSelector('.ovs-recent-row');
    await page.click('[aria-label="Anteprima di Nome999 Cognome999"]');
    await page.waitForFunction(() => {
      const a = document.getElementById('previewPhoto');
      const b = document.getElementById('previewSign');
      return !a.hidden && a.naturalWidth === 260 && !b.hidden && b.naturalWidth === 236;
    });
    await page.keyboard.press('Escape');

    // "Esegui backup ora": its progress on the settings view, then the run complete.
    await until(async () => !(await backupStatus(app)).running, 120000, 'no backup under way');
    await page.click('[data-nav="settings"]');
    await page.evaluate(() => {
      window.__ovBackupSeen = [];
      const bar = document.getElementById('ovBackupProgress');
      const line = document.getElementById('ovBackupRunStatus');
      new MutationObserver(() => {
        if (!bar.hidden) window.__ovBackupSeen.push(line.textContent);
      }).observe(document.getElementById('ovBackupGroup'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await page.click('#ovBackupNowBtn');
    await page.waitForFunction(() => !document.getElementById('ovBackupNowBtn').disabled &&
      /completo e verificato/.test(document.getElementById('ovBackupSummary').textContent), null, { timeout: 120000 });
    const seenLines = await page.evaluate(() => window.__ovBackupSeen);
    assert.ok(seenLines.some((l) => /^Backup in corso…/.test(l)), JSON.stringify(seenLines));
    assert.match(await text(page, '#ovBackupSummary'), /^Ultimo backup: .+ · 1\.000 pratiche · completo e verificato\.$/);
    assert.equal(await page.isVisible('#ovBackupProgress'), false);
    const status = await backupStatus(app);
    assert.equal(status.state, 'verified');
    assert.equal(status.checked, 2000);
    assert.equal(status.practices, 1000);

    // The view at 1280 × 800 in both themes and both modes: looked at, and axe-core finds
    // nothing on it.
    await page.context().close();
    for (const light of [false, true]) {
      for (const advanced of [false, true]) {
        const p = await openSettings(app, { light, advanced });
        await p.waitForFunction(() => /completo e verificato/.test(document.getElementById('ovBackupSummary').textContent));
        const name = `settings-${light ? 'light' : 'dark'}-${advanced ? 'advanced' : 'essential'}.png`;
        await p.screenshot({ path: join(shots, name) });
        assert.deepEqual(await axeViolations(p), [], name);
        assert.deepEqual(p.errors, []);
        await p.context().close();
      }
    }
  } finally {
    delete process.env.ORVANTA_UPDATE_FEED;
    await app.stop();
  }
});
