// Rules of the settings panel and the office tools without a page: reply errors, progress
// texts, update offers, publication checks, program-check lines, which fields a reload
// fills, the leftovers' texts, device line, daily history and the keyboard shortcuts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { loadScripts, sourceDir } from './load.mjs';

const { OVAdminLogic: A } = loadScripts('lan-admin.js', { btoa });
const { OVOfficeLogic: O } = loadScripts('office-operations.js');

test('a failed reply shows its error, else its status, else that it is unreadable', () => {
  const cases = [
    [400, '{"error":"Inserisci il percorso della cartella condivisa"}', undefined, 'Inserisci il percorso della cartella condivisa'],
    [500, '{}', undefined, 'Errore 500'],
    [502, '<html>bad gateway</html>', undefined, 'Risposta non leggibile'],
    [404, '{"ok":false}', (s) => `Controllo non disponibile (${s})`, 'Controllo non disponibile (404)'],
    [409, '{"error":""}', undefined, 'Errore 409'],
  ];
  for (const [status, text, fallback, want] of cases) assert.equal(A.replyError(status, text, fallback), want);
});

test('progress answers read as the installation advances', () => {
  const cases = [
    [{ phase: 'downloading', percent: null, received: 5242880, total: 0 }, null, 'Scaricamento: 5.00 MB ricevuti'],
    [{ phase: 'downloading', percent: 42, received: 4404019, total: 10485760 }, 42, 'Scaricamento: 42% · 4.20 / 10.00 MB'],
    [{ phase: 'verifying', percent: null }, null, 'Download completato. Verifica integrità…'],
    [{ phase: 'verified', percent: 100 }, 100, 'File verificato. Preparazione riavvio…'],
    [{ phase: 'restarting', percent: null }, 100, 'File verificato. Preparazione riavvio…'],
    [{ phase: 'local', percent: null }, null, 'Verifica e copia dal server ufficio…'],
  ];
  for (const [reply, percent, text] of cases) {
    const v = A.progressView(reply);
    assert.equal(v.percent, percent, JSON.stringify(reply));
    assert.equal(v.text, text);
  }
  assert.equal(A.progressView({ phase: 'idle' }), null);
  const failed = A.progressView({ phase: 'failed', message: 'Aggiornamento alla versione 0.9.14 non riuscito: la nuova versione si è chiusa all’avvio.' });
  assert.deepEqual({ ...failed }, { percent: null, failed: true,
    text: 'Aggiornamento alla versione 0.9.14 non riuscito: la nuova versione si è chiusa all’avvio.' });
  assert.equal(A.progressView(null), null);
});

test('an update check offers the version or tells why not', () => {
  const on = A.updateView({ available: true, version: '0.9.14', source: 'online', notes: 'Correzioni.', online_feed: 'https://f/u.json', path: 'D:\\Agg' }, true);
  assert.equal(on.side, 'Aggiornamento 0.9.14 disponibile');
  assert.equal(on.tooltip, 'Nuova versione 0.9.14 disponibile');
  assert.equal(on.message, 'Nuova versione 0.9.14 disponibile (online). Correzioni.');
  assert.equal(on.install, 'Installa versione 0.9.14');
  assert.equal(on.channel, 'Canale online: https://f/u.json · Alternativa LAN: D:\\Agg');
  const bare = A.updateView({ available: true, version: '1.0.0', path: '/u' }, false);
  assert.equal(bare.message, 'Nuova versione 1.0.0 disponibile (rete locale). ');
  assert.equal(bare.channel, 'Canale online: non configurato · Alternativa LAN: /u');
  const none = A.updateView({ available: false, reason: 'Nessun aggiornamento nella cartella ufficio' }, false);
  assert.equal(none.side, 'Aggiornamenti app');
  assert.equal(none.install, null);
  assert.equal(none.message, 'Nessun aggiornamento nella cartella ufficio');
  assert.equal(A.updateView({ available: false }, false).message, 'Nessuna nuova versione disponibile');
  assert.equal(A.updateView({ available: false, reason: 'x' }, true).message, null);
  // A build without a release key says so to a silent check too.
  const off = 'Aggiornamenti disattivati: questa versione non ha una chiave di firma configurata';
  assert.equal(A.updateView({ available: false, reason: off }, true).message, off);
  assert.equal(A.updateView({ available: false, reason: off }, true).state, 'error');
});

test('a publication is checked before anything is sent', () => {
  const select = 'Seleziona il file .exe e il corrispondente update.json firmato (max 32 KB).';
  const badName = 'Il nome del file non corrisponde a Orvanta originale';
  const exe = (name) => ({ name, size: 200000 });
  const cases = [
    [null, { size: 10 }, select],
    [exe('Orvanta-Vazazovav-LAN-1.2.3-Windows.exe'), null, select],
    [exe('Orvanta-Vazazovav-LAN-1.2.3-Windows.exe'), { size: 32769 }, select],
    [exe('Orvanta-Vazazovav-LAN-1.2.3-Windows.exe'), { size: 32768 }, ''],
    [exe('orvanta-vazazovav-lan-1.2.3-windows.exe'), { size: 100 }, ''],
    [exe('Orvanta-Vazazovav-LAN-1.2-Windows.exe'), { size: 100 }, badName],
    [exe('Orvanta-Vazazovav-LAN-1.2.3-Windows.exe.txt'), { size: 100 }, badName],
    [exe('setup.exe'), { size: 100 }, badName],
  ];
  for (const [e, m, want] of cases) assert.equal(A.publishProblem(e, m), want, JSON.stringify([e, m]));
  assert.match(A.publishDone('1.2.3'), /^✓ Versione 1\.2\.3 pubblicata sul server\. Ora i PC possono installarla dall’app\.$/);
});

test('the program check reads its rows, integrity and backup lines', () => {
  const d = {
    folder_status: 'Cartella scrivibile', archive_entries: 3, folder_ms: 4, heap_mb: 12,
    selftest: [
      { name: 'JPEG foto', state: 'ok', detail: '260 × 315, max 35 KB' },
      { name: 'Archivio', state: 'warning', detail: 'Archivio recuperato: salvataggi sospesi' },
      { name: 'Motore AI offline', state: 'untested', detail: 'File presenti' },
    ],
    archive_integrity: { checked: 6, valid: 5, missing: 1, invalid: 0, duplicated: 0, truncated: true },
    document_backup: { state: 'failed', reason: '' },
  };
  const l = A.diagnosticsLines(d, (t) => t);
  assert.equal(l.head, 'Cartella: Cartella scrivibile · Archivio: 3 pratiche');
  assert.deepEqual([...l.rows].map((r) => [r.text, r.state]), [
    ['JPEG foto — OK · 260 × 315, max 35 KB', 'ok'],
    ['Archivio — Da verificare · Archivio recuperato: salvataggi sospesi', 'warning'],
    ['Motore AI offline — Non collaudato · File presenti', 'untested'],
  ]);
  assert.deepEqual([...l.tail], [
    'Tempo cartella: 4 ms · Memoria backend: 12 MB',
    'Integrità: 5/6 file validi · 1 mancanti · 0 non validi · 0 riferimenti duplicati · controllo ultime 500 pratiche',
    'Backup documenti non completato: copia precedente conservata (controllo)',
  ]);
  const other = A.diagnosticsLines({ ...d, archive_integrity: { unavailable: true },
    document_backup: { state: 'verified', checked: 4, saved_at: 'T' } }, (t) => `<${t}>`);
  assert.equal(other.tail[1], 'Integrità: cartella non raggiungibile.');
  assert.equal(other.tail[2], 'Backup documenti locale: 4 JPEG verificati · <T>');
  assert.equal(A.diagnosticsLines({ ...d, document_backup: { state: 'pending' } }, String).tail[2],
    'Backup documenti: in attesa del primo controllo.');
});

test('a configuration load fills only the fields the operator is not editing', () => {
  const reply = { export_dir: 'D:\\RINNOVO PATENTE', backup_dir: 'E:\\Backup', shared_archive: true };
  const cases = [
    [{}, { ovExportDir: 'D:\\RINNOVO PATENTE', ovBackupDir: 'E:\\Backup' }],
    [{ ovExportDir: true }, { ovBackupDir: 'E:\\Backup' }],
    [{ ovBackupDir: true }, { ovExportDir: 'D:\\RINNOVO PATENTE' }],
    [{ ovExportDir: true, ovBackupDir: true }, {}],
    [{ ovExportDir: false }, { ovExportDir: 'D:\\RINNOVO PATENTE', ovBackupDir: 'E:\\Backup' }],
  ];
  for (const [edited, want] of cases) assert.deepEqual({ ...A.reloadFields(reply, edited) }, want, JSON.stringify(edited));
  // No backup destination is an empty field.
  assert.deepEqual({ ...A.reloadFields({ export_dir: '/d' }, {}) }, { ovExportDir: '/d', ovBackupDir: '' });
  // After a save the field is the PC's again, unless the operator typed on meanwhile.
  for (const [sent, current, edited] of [['/d', '/d', false], ['/d', '  /d ', false], ['/d', '/d2', true], ['', '', false]]) {
    assert.equal(A.editedAfterSave(sent, current), edited, JSON.stringify([sent, current]));
  }
});

test('leftovers of the documents folder: the list, the question and the outcome', () => {
  const none = A.leftoverView({ documents: [], truncated: false }, String);
  assert.equal(none.summary, 'Nessun documento non collegato: la cartella corrisponde all’archivio.');
  assert.equal(none.rows.length, 0);
  const reply = { documents: [{ name: 'FOTO A.jpg', bytes: 30720, modified: 'T1' }, { name: 'FIRMA A.jpg', bytes: 100, modified: 'T2' }] };
  const two = A.leftoverView(reply, (t) => `<${t}>`);
  assert.equal(two.summary, '2 documenti non collegati a nessuna pratica: foto o firme rimaste da un’interruzione, ' +
    'oppure salvate da sole dall’editor. Seleziona quelli da rimuovere.');
  assert.deepEqual(two.rows.map((r) => [r.name, r.text]), [['FOTO A.jpg', 'FOTO A.jpg · 30,0 KB · <T1>'], ['FIRMA A.jpg', 'FIRMA A.jpg · 0,1 KB · <T2>']]);
  const one = A.leftoverView({ documents: reply.documents.slice(0, 1), truncated: true }, String);
  assert.match(one.summary, /^1 documento non collegato a nessuna pratica: .* Sono elencati i primi 1\.$/);

  assert.equal(A.removalQuestion(['FOTO A.jpg']), 'Rimuovere definitivamente questo documento dalla cartella RINNOVO PATENTE?' +
    '\n\nFOTO A.jpg\n\nOgni documento viene ricontrollato: quelli collegati a una pratica non vengono mai rimossi.');
  assert.match(A.removalQuestion(['FOTO A.jpg', 'FIRMA A.jpg']), /^Rimuovere definitivamente questi 2 documenti .*\n\nFOTO A\.jpg\nFIRMA A\.jpg\n\n/);

  const cases = [
    [{ removed: ['FOTO A.jpg'], kept: [] }, '1 documento rimosso.', 'ok'],
    [{ removed: ['a', 'b'], kept: [] }, '2 documenti rimossi.', 'ok'],
    [{ removed: [], kept: [{ name: 'FOTO A.jpg', reason: 'Documento ora collegato a una pratica: non rimosso' }] },
      '0 documenti rimossi. Non rimossi: FOTO A.jpg (Documento ora collegato a una pratica: non rimosso).', 'error'],
  ];
  for (const [r, text, state] of cases) assert.deepEqual({ ...A.removalOutcome(r) }, { text, state });
});

test('the shared-archive acknowledgement is the one the server is built with', () => {
  const cmake = readFileSync(path.join(sourceDir, 'CMakeLists.txt'), 'utf8');
  const m = /ORVANTA_SHARED_ARCHIVE_CONFIRMATION "([^"]+)"/.exec(cmake);
  assert.equal(A.SHARED_CONFIRMATION, m[1]);
});

test('device line, daily history and day rules', () => {
  const tablets = [{ online: true }, { online: false }, { online: false }];
  assert.equal(O.deviceLine({ pc_version: '0.9.13', tablets }), 'PC 0.9.13 · 1 tablet rilevati · 2 non attivi.');
  assert.equal(O.deviceLine({ pc_version: '0.9.13', tablets: [], archive_recovery_required: true }),
    'PC 0.9.13 · 0 tablet rilevati · 0 non attivi. ATTENZIONE: archivio recuperato, salvataggi sospesi.');
  const empty = O.historyView({ total: 0, jobs: [] });
  assert.equal(empty.summary, '0 pratiche · solo questa postazione');
  assert.deepEqual([...empty.lines], []);
  const at = new Date(2026, 11, 18, 9, 5, 0);
  const h = O.historyView({ total: 1, jobs: [{ name: 'Mario', surname: 'Rossi', created_at: at.toISOString() }] });
  assert.deepEqual([...h.lines], ['Mario Rossi — 09:05']);
  assert.equal(O.clock('not a time'), '--:--');
  assert.equal(O.localDay(new Date(2026, 0, 5, 23, 59)), '2026-01-05');
  for (const [day, ok] of [['2026-02-28', true], ['2024-02-29', true], ['2026-02-29', false], ['2026-13-01', false],
    ['26-01-01', false], ['', false]]) assert.equal(O.isDay(day), ok, day);
});

test('the shortcuts take Alt+N and Alt+I alone, outside fields and dialogs', () => {
  const k = (extra) => ({ key: 'n', code: 'KeyN', altKey: true, ...extra });
  const cases = [
    [k(), 'new'],
    [k({ key: 'N' }), 'new'],
    [k({ key: 'i', code: 'KeyI' }), 'settings'],
    [k({ key: '˜', code: 'KeyN' }), 'new'],
    [k({ altKey: false }), ''],
    [k({ ctrlKey: true }), ''],
    [k({ shiftKey: true }), ''],
    [k({ metaKey: true }), ''],
    [k({ repeat: true }), ''],
    [k({ isComposing: true }), ''],
    [k({ blocked: true }), ''],
    [k({ key: 'x', code: 'KeyX' }), ''],
  ];
  for (const [ev, want] of cases) assert.equal(O.shortcut(ev), want, JSON.stringify(ev));
});

test('counts carry their thousands, and a placeholder feed is no channel', () => {
  for (const [n, want] of [[0, '0'], [7, '7'], [999, '999'], [1000, '1.000'], [12500, '12.500'], [2000000, '2.000.000']]) {
    assert.equal(A.count(n), want);
  }
  assert.equal(A.shownFeed('https://aggiornamenti.orvanta.invalid/lan/update.json'), '');
  assert.equal(A.shownFeed('https://INVALID/x'), '');
  assert.equal(A.shownFeed(''), '');
  assert.equal(A.shownFeed('https://aggiornamenti.example.it/lan/update.json'), 'https://aggiornamenti.example.it/lan/update.json');
  assert.equal(A.channelLine('https://x.invalid/u.json', '/srv/agg'), 'Canale online: non configurato · Alternativa LAN: /srv/agg');
});

test('before another folder is saved: refused, created once confirmed, documents moved once asked', () => {
  const none = A.folderPlan({ same: true, practices: 5 });
  assert.deepEqual([...none.ask], []);
  const shared = A.folderPlan({ shared_archive: true, practices: 3 });
  assert.equal(shared.refuse, 'Archivio unico attivo: cambio cartella bloccato');
  assert.match(A.folderPlan({ moving: true }).refuse, /^Spostamento dei documenti in corso o interrotto/);
  const fresh = A.folderPlan({ export_dir: '/srv/NUOVA', missing: true, practices: 0, documents: 0 });
  assert.deepEqual([...fresh.ask], ['create']);
  assert.equal(fresh.create, 'La cartella /srv/NUOVA non esiste.\n\nControlla il percorso: se è giusto, Orvanta la crea adesso. Crearla?');
  const both = A.folderPlan({ export_dir: '/srv/N', missing: true, practices: 1000, documents: 1999 });
  assert.deepEqual([...both.ask], ['create', 'move']);
  assert.match(both.question, /^1\.000 pratiche hanno i documenti nella cartella attuale \(1\.999 file\)\. Spostali/);
  assert.match(A.folderPlan({ practices: 1, documents: 2 }).question, /^1 pratica ha i documenti/);
});

test('the move reads as it advances, stops and ends', () => {
  const cases = [
    [{ state: 'running', phase: 'copy', done: 250, total: 2000 }, 12, true, false, 'busy', 'Copia e verifica dei documenti: 250 di 2.000 documenti.'],
    [{ state: 'running', phase: 'remove', done: 2000, total: 2000 }, 100, true, false, 'busy', 'Rimozione degli originali già copiati: 2.000 di 2.000 documenti.'],
    [{ state: 'running', phase: 'copy', done: 0, total: 0 }, 0, true, false, 'busy', 'Copia e verifica dei documenti:'],
    [{ state: 'failed', message: 'Spazio su disco esaurito' }, null, false, true, 'error', 'Spazio su disco esaurito'],
    [{ state: 'done', kept: 0, message: 'Spostamento completato' }, 100, false, false, 'ok', 'Spostamento completato'],
    [{ state: 'done', kept: 2, message: 'Spostamento completato, ma 2' }, 100, false, false, 'error', 'Spostamento completato, ma 2'],
    [{ state: 'idle', message: '' }, null, false, false, '', ''],
  ];
  for (const [reply, percent, running, recover, state, text] of cases) {
    const v = A.moveView(reply);
    assert.deepEqual({ ...v }, { percent, running, recover, state, text }, JSON.stringify(reply));
  }
});

test('the backup line: under way with its count, complete, not complete, not yet run', () => {
  const when = (t) => 'il ' + t;
  const run = A.backupView({ running: true, done: 500, total: 2000 }, when);
  assert.deepEqual({ ...run }, { running: true, percent: 25, state: 'busy', run: 'Backup in corso… 500 di 2.000 documenti.', summary: null });
  assert.equal(A.backupView({ running: true, done: 0, total: 0 }, when).percent, null);
  const ok = A.backupView({ state: 'verified', saved_at: 'T', practices: 1000 }, when);
  assert.equal(ok.summary, 'Ultimo backup: il T · 1.000 pratiche · completo e verificato.');
  assert.equal(ok.state, 'ok');
  const bad = A.backupView({ state: 'incomplete', practices: 1, message: 'Backup non completato: la cartella documenti non è raggiungibile.' }, when);
  assert.equal(bad.summary, 'Ultimo backup non completato (1 pratica). Backup non completato: la cartella documenti non è raggiungibile.');
  assert.equal(bad.state, 'error');
  assert.match(A.backupView({ state: 'pending' }, when).summary, /^Nessun backup ancora eseguito da questo avvio/);
});

test('a failed update check shows the human line, the system text only as detail', () => {
  const v = A.updateView({ available: false, reason: 'Online: Get "https://x": Couldn\'t resolve host name', message: 'Controllo online non riuscito: il server degli aggiornamenti non risponde.',
                           detail: 'Online: Get "https://x": Couldn\'t resolve host name', online_feed: 'https://aggiornamenti.orvanta.invalid/lan/update.json', path: '/agg' }, false);
  assert.equal(v.message, 'Controllo online non riuscito: il server degli aggiornamenti non risponde.');
  assert.equal(v.detail, 'Online: Get "https://x": Couldn\'t resolve host name');
  assert.equal(v.channel, 'Canale online: non configurato · Alternativa LAN: /agg');
});
