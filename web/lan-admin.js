// The PC's settings panel: documents folder (created only once its path is confirmed, its
// documents moved with a progress bar, a cut-short move resumed or given up), the backup
// ("Esegui backup ora" with its progress, the last run's time, practices and state), shared
// archive and backup destination, program check with the restore copy and its folder, update
// check and installation (with its progress overlay; the system's text only in the details
// for the assistance), publication of a signed update, AI engine check and interrupted
// editor saves.
// `OVAdminLogic` holds the rules without a page (node's tests call it); `OVAdmin` the panel.
'use strict';

(function (root) {
  // ───────────── Rules without a page ─────────────

  // The acknowledgement the server asks for before the shared archive is turned on; the
  // same value as ORVANTA_SHARED_ARCHIVE_CONFIRMATION in the build settings.
  const SHARED_CONFIRMATION = 'tutte-le-postazioni-aggiornate';
  const MANIFEST_LIMIT = 32768;
  const UPDATE_NAME = /^orvanta-vazazovav-lan-\d+\.\d+\.\d+-windows\.exe$/i;

  // The text of a failed reply: its `error`, else "Errore {status}", or "Risposta non
  // leggibile" when it is not JSON. `fallback(status)` replaces the middle case.
  function replyError(status, text, fallback) {
    let body;
    try { body = JSON.parse(text); } catch { return 'Risposta non leggibile'; }
    if (body && typeof body === 'object' && typeof body.error === 'string' && body.error) return body.error;
    return fallback ? fallback(status) : 'Errore ' + status;
  }

  function folderDone(dir) { return '✓ Cartella configurata: ' + dir; }

  function sharedLine(on) {
    return on ? 'Archivio unico attivo su questo PC.' : 'Archivio locale: attivare soltanto a migrazione coordinata.';
  }

  function backupDone(directory) {
    return directory ? 'Destinazione separata impostata; verifica il primo backup.' : 'Backup locale ripristinato.';
  }

  // A placeholder address (a host under ".invalid") names no channel.
  function shownFeed(feed) {
    const f = String(feed || '');
    const host = f.replace(/^[a-z]+:\/\//i, '').split(/[/:?#]/)[0].toLowerCase();
    return host === '' || host === 'invalid' || host.endsWith('.invalid') ? '' : f;
  }

  function channelLine(feed, dir) {
    return 'Canale online: ' + (shownFeed(feed) || 'non configurato') + ' · Alternativa LAN: ' + (dir || '');
  }

  function mb(bytes) { return ((Number(bytes) || 0) / 1048576).toFixed(2); }

  // The start of the update check's reason in a build that trusts no release key.
  const UPDATES_DISABLED = 'Aggiornamenti disattivati';

  // What the progress bar, the message and the overlay show for one progress answer.
  // `percent` null means an indeterminate bar; null as a whole means "keep what is shown".
  function progressView(p) {
    if (!p || typeof p !== 'object') return null;
    switch (p.phase) {
      case 'downloading':
        if (typeof p.percent !== 'number') return { percent: null, text: 'Scaricamento: ' + mb(p.received) + ' MB ricevuti' };
        return { percent: p.percent, text: 'Scaricamento: ' + p.percent + '% · ' + mb(p.received) + ' / ' + mb(p.total) + ' MB' };
      case 'verifying': return { percent: null, text: 'Download completato. Verifica integrità…' };
      case 'verified':
      case 'restarting': return { percent: 100, text: 'File verificato. Preparazione riavvio…' };
      case 'local': return { percent: null, text: 'Verifica e copia dal server ufficio…' };
      // The outcome an updater left when it put the previous version back.
      case 'failed': return { percent: null, text: String(p.message || 'Aggiornamento non riuscito: versione precedente ripristinata.'), failed: true };
      default: return null;
    }
  }

  // What an update check shows: the sidebar label and tooltip, the message (null: keep),
  // its state and the install button's label (null: hidden).
  function updateView(reply, silent) {
    const r = reply || {};
    const channel = channelLine(r.online_feed, r.path);
    if (r.available === true) {
      const v = String(r.version || '');
      return {
        side: 'Aggiornamento ' + v + ' disponibile', tooltip: 'Nuova versione ' + v + ' disponibile',
        message: 'Nuova versione ' + v + ' disponibile (' + (r.source || 'rete locale') + '). ' + (r.notes || ''),
        state: 'ok', install: 'Installa versione ' + v, channel: channel,
      };
    }
    // A build without a release key says so even to a silent check: it stays true.
    const disabled = typeof r.reason === 'string' && r.reason.startsWith(UPDATES_DISABLED);
    // The human line (`message`); the system's text (`detail`) only for the assistance.
    return {
      side: 'Aggiornamenti app', tooltip: '', install: null, channel: channel, state: disabled ? 'error' : '',
      message: silent && !disabled ? null : (r.message || r.reason || 'Nessuna nuova versione disponibile'),
      detail: String(r.detail || ''),
    };
  }

  // The problem with a publication before anything is sent, or '' when it may go.
  // `exe` and `manifest` are {name, size} or null.
  function publishProblem(exe, manifest) {
    if (!exe || !manifest || manifest.size > MANIFEST_LIMIT) {
      return 'Seleziona il file .exe e il corrispondente update.json firmato (max 32 KB).';
    }
    if (!UPDATE_NAME.test(exe.name)) return 'Il nome del file non corrisponde a Orvanta originale';
    return '';
  }

  function publishDone(version) {
    return '✓ Versione ' + version + ' pubblicata sul server. Ora i PC possono installarla dall’app.';
  }

  // Standard Base64 of a byte array.
  function base64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return root.btoa(s);
  }

  const TEST_STATES = { ok: 'OK', warning: 'Da verificare' };

  // The program check's lines from the diagnostics reply; `when(text)` formats a time.
  function diagnosticsLines(d, when) {
    const out = { head: 'Cartella: ' + d.folder_status + ' · Archivio: ' + d.archive_entries + ' pratiche', rows: [], tail: [] };
    for (const t of Array.isArray(d.selftest) ? d.selftest : []) {
      out.rows.push({ text: t.name + ' — ' + (TEST_STATES[t.state] || 'Non collaudato') + (t.detail ? ' · ' + t.detail : ''),
                      state: t.state === 'ok' || t.state === 'warning' ? t.state : 'untested' });
    }
    out.tail.push('Tempo cartella: ' + d.folder_ms + ' ms · Memoria backend: ' + d.heap_mb + ' MB');
    const a = d.archive_integrity;
    if (a && typeof a === 'object') {
      if (a.unavailable) out.tail.push('Integrità: cartella non raggiungibile.');
      else {
        out.tail.push('Integrità: ' + a.valid + '/' + a.checked + ' file validi · ' + a.missing + ' mancanti · ' +
          a.invalid + ' non validi · ' + a.duplicated + ' riferimenti duplicati' + (a.truncated ? ' · controllo ultime 500 pratiche' : ''));
      }
    }
    const b = d.document_backup;
    if (b && typeof b === 'object') {
      if (b.state === 'verified') out.tail.push('Backup documenti locale: ' + b.checked + ' JPEG verificati · ' + when(b.saved_at));
      else if (b.state === 'pending') out.tail.push('Backup documenti: in attesa del primo controllo.');
      else out.tail.push('Backup documenti non completato: copia precedente conservata (' + (b.reason || 'controllo') + ')');
    }
    return out;
  }

  function localDateTime(text) {
    const d = new Date(text);
    if (isNaN(d.getTime())) return String(text || '');
    return d.toLocaleString('it-IT', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  // The fields a configuration load fills, with the reply's key of each.
  const CONFIG_FIELDS = { ovExportDir: 'export_dir', ovBackupDir: 'backup_dir' };

  // What a configuration load writes into the fields: each field takes the reply's value,
  // except a field the operator has edited since it was last filled or saved (`edited`,
  // field id -> true), which keeps what the operator typed.
  function reloadFields(reply, edited) {
    const c = reply || {};
    const out = {};
    for (const [id, key] of Object.entries(CONFIG_FIELDS)) {
      if (!(edited && edited[id])) out[id] = String(c[key] || '');
    }
    return out;
  }

  // Whether a field is still edited once a save of `sent` (the trimmed text that was sent)
  // has succeeded and the field reads `current`: only what was typed after the save began.
  function editedAfterSave(sent, current) { return String(current).trim() !== sent; }

  // ── Leftovers of the documents folder ──

  function sizeText(bytes) {
    return ((Number(bytes) || 0) / 1024).toFixed(1).replace('.', ',') + ' KB';
  }

  // The list of leftovers from the server's reply: its summary line and one row per
  // document (`when(text)` formats a time).
  function leftoverView(reply, when) {
    const docs = reply && Array.isArray(reply.documents) ? reply.documents : [];
    if (!docs.length) return { summary: 'Nessun documento non collegato: la cartella corrisponde all’archivio.', rows: [] };
    return {
      summary: docs.length + (docs.length === 1 ? ' documento non collegato' : ' documenti non collegati') +
        ' a nessuna pratica: foto o firme rimaste da un’interruzione, oppure salvate da sole dall’editor. ' +
        'Seleziona quelli da rimuovere.' + (reply.truncated ? ' Sono elencati i primi ' + docs.length + '.' : ''),
      rows: docs.map((d) => ({ name: String(d.name), text: String(d.name) + ' · ' + sizeText(d.bytes) + ' · ' + when(d.modified) })),
    };
  }

  // The question before a removal of `names`.
  function removalQuestion(names) {
    return 'Rimuovere definitivamente ' + (names.length === 1 ? 'questo documento' : 'questi ' + names.length + ' documenti') +
      ' dalla cartella RINNOVO PATENTE?\n\n' + names.join('\n') +
      '\n\nOgni documento viene ricontrollato: quelli collegati a una pratica non vengono mai rimossi.';
  }

  // The outcome of a removal: its line and state.
  function removalOutcome(reply) {
    const removed = reply && Array.isArray(reply.removed) ? reply.removed.length : 0;
    const kept = reply && Array.isArray(reply.kept) ? reply.kept : [];
    let text = removed === 1 ? '1 documento rimosso.' : removed + ' documenti rimossi.';
    if (kept.length) text += ' Non rimossi: ' + kept.map((k) => k.name + ' (' + k.reason + ')').join('; ') + '.';
    return { text, state: kept.length ? 'error' : 'ok' };
  }

  // ── Moving the documents folder ──

  // A count with its thousands marked, as the office writes them ("1.000", "12.500").
  function count(n) { return String(Math.trunc(Number(n) || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, '.'); }

  function practicesText(n) { return n === 1 ? '1 pratica ha' : count(n) + ' pratiche hanno'; }

  // What the panel does before saving another folder, from the server's survey: 'save'
  // (nothing to ask), 'create' (ask to create the missing folder first), then 'move' (ask
  // whether to move the documents), with the question's text.
  function folderPlan(check) {
    const c = check || {};
    if (c.same) return { ask: [], question: '' };
    // Refused as the server would refuse the save, before anything is asked.
    if (c.shared_archive) return { ask: [], question: '', refuse: 'Archivio unico attivo: cambio cartella bloccato' };
    if (c.moving) {
      return { ask: [], question: '', refuse: 'Spostamento dei documenti in corso o interrotto: attendi la fine, oppure riprendilo o annullalo, prima di cambiare cartella.' };
    }
    const ask = [];
    if (c.missing) ask.push('create');
    if (Number(c.practices) > 0) ask.push('move');
    return {
      ask,
      create: 'La cartella ' + String(c.export_dir || '') + ' non esiste.\n\nControlla il percorso: se è giusto, ' +
        'Orvanta la crea adesso. Crearla?',
      question: Number(c.practices) > 0
        ? practicesText(Number(c.practices)) + ' i documenti nella cartella attuale (' +
          count(c.documents) + ' file). Spostali nella nuova cartella: ogni documento viene ' +
          'copiato, controllato e solo poi tolto dalla cartella attuale. Se li lasci dove sono, quelle pratiche non ' +
          'si apriranno più dalla nuova cartella.'
        : '',
    };
  }

  // What the move's progress answer shows: the bar (0-100, null: none), the line, its
  // state, whether the move is still running and whether it can be resumed or given up.
  function moveView(p) {
    const m = p || {};
    const total = Number(m.total) || 0;
    const done = Math.min(Number(m.done) || 0, total);
    const percent = total ? Math.floor((done * 100) / total) : 0;
    const shown = total ? ' ' + count(done) + ' di ' + count(total) + ' documenti.' : '';
    switch (m.state) {
      case 'running':
        return { percent, running: true, recover: false, state: 'busy',
                 text: (m.phase === 'remove' ? 'Rimozione degli originali già copiati:' : 'Copia e verifica dei documenti:') + shown };
      case 'failed':
        return { percent: null, running: false, recover: true, state: 'error', text: String(m.message || 'Spostamento interrotto.') };
      case 'done':
        return { percent: 100, running: false, recover: false, state: m.kept ? 'error' : 'ok', text: String(m.message || '') };
      default:
        return { percent: null, running: false, recover: false, state: '', text: String(m.message || '') };
    }
  }

  // ── Backups ──

  // The settings view's line for the backup state (`when(text)` formats a time), and the
  // run's progress bar (null: none).
  function backupView(b, when) {
    const s = b || {};
    const total = Number(s.total) || 0;
    if (s.running) {
      const done = Math.min(Number(s.done) || 0, total);
      return { running: true, percent: total ? Math.floor((done * 100) / total) : null, state: 'busy',
               run: 'Backup in corso…' + (total ? ' ' + count(done) + ' di ' + count(total) + ' documenti.' : ''),
               summary: null };
    }
    const practices = Number(s.practices) || 0;
    const many = practices === 1 ? '1 pratica' : count(practices) + ' pratiche';
    if (s.state === 'verified') {
      return { running: false, percent: null, state: 'ok', run: '',
               summary: 'Ultimo backup: ' + when(s.saved_at) + ' · ' + many + ' · completo e verificato.' };
    }
    if (s.state === 'incomplete') {
      return { running: false, percent: null, state: 'error', run: '',
               summary: 'Ultimo backup non completato (' + many + '). ' + String(s.message || '') };
    }
    return { running: false, percent: null, state: '', run: '',
             summary: 'Nessun backup ancora eseguito da questo avvio: il primo parte da solo entro pochi secondi.' };
  }

  const logic = {
    folderPlan, moveView, backupView, shownFeed, count,
    reloadFields, editedAfterSave, leftoverView, removalQuestion, removalOutcome, SHARED_CONFIRMATION, replyError, folderDone, sharedLine, backupDone, channelLine, mb,
    progressView, updateView, publishProblem, publishDone, diagnosticsLines, localDateTime,
  };
  root.OVAdminLogic = logic;
  if (typeof document === 'undefined') return;

  // ───────────── The panel ─────────────

  const $ = (id) => document.getElementById(id);
  const app = () => root.OVApp || { state: {} };
  const st = { installing: false, polling: false, configLoaded: false, started: false, edited: {},
               pendingFolder: null, moveWatch: false, backupWatch: false, configReads: 0, savingFolder: false };
  let markReady;
  const ready = new Promise((resolve) => { markReady = resolve; });

  const token = () => app().state.token || '';
  const archiveCurrent = () => app().state.screen === 'archive' && !!token();

  // One request to the PC with the bearer key; resolves with the JSON reply, rejects with
  // an Error carrying the text to show (see `replyError`).
  async function call(path, opts) {
    const o = opts || {};
    const headers = { Authorization: 'Bearer ' + token(), ...(o.headers || {}) };
    const init = { method: o.method || 'GET', headers, cache: 'no-store' };
    if (o.raw !== undefined) init.body = o.raw;
    else if (o.body !== undefined) { headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(o.body); }
    let res;
    try {
      res = await root.fetch(path, init);
    } catch {
      throw new Error('PC non raggiungibile: riprova tra poco.');
    }
    const text = await res.text();
    if (!res.ok) throw new Error(replyError(res.status, text, o.fallback));
    try { return JSON.parse(text); } catch { throw new Error('Risposta non leggibile'); }
  }

  // A status line: text and state ('' | 'ok' | 'error' | 'busy').
  function say(id, text, state) {
    const el = $(id);
    if (!el) return;
    el.textContent = text;
    el.dataset.state = state || '';
  }

  // Runs `work` with `button` disabled; errors go to `line`.
  async function busy(button, work, line) {
    const b = $(button);
    if (b) b.disabled = true;
    try {
      await work();
    } catch (err) {
      if (line) say(line, err.message, 'error');
    } finally {
      if (b) b.disabled = false;
    }
  }

  // ── Configuration (folder, shared archive, backup destination, channel) ──

  // The save buttons wait for the first configuration: until then a save would send what
  // the page happens to show, not the PC's settings.
  const SAVE_BUTTONS = ['ovSaveFolderBtn', 'ovBackupBtn'];

  function showLoading() {
    for (const id of SAVE_BUTTONS) $(id).disabled = true;
    say('ovFolderStatus', 'Caricamento configurazione…', 'busy');
  }

  // Reads the settings into the panel. Several reads may be on their way at once (the
  // panel opened, the view shown, a save just made): only the last one asked is shown, so
  // an older reply never writes over what a save has just told.
  async function loadConfig() {
    if (!archiveCurrent()) return;
    const asked = ++st.configReads;
    try {
      const c = await call('/api/config');
      if (asked !== st.configReads) return;
      for (const [id, value] of Object.entries(reloadFields(c, st.edited))) $(id).value = value;
      $('ovSharedBtn').disabled = c.shared_archive === true;
      say('ovSharedStatus', sharedLine(c.shared_archive === true));
      $('ovChannelLine').textContent = channelLine(c.online_update_feed, c.update_dir);
      say('ovFolderStatus', 'Cartella attuale: ' + (c.export_dir || ''));
      if (!st.configLoaded) {
        st.configLoaded = true;
        for (const id of SAVE_BUTTONS) $(id).disabled = false;
        markReady();
      }
    } catch (err) {
      say('ovFolderStatus', err.message, 'error');
    }
    await Promise.all([refreshRecovery(), refreshMove(), refreshBackup()]);
  }

  // A save of field `id` with `sent` succeeded: the field may be refilled again unless the
  // operator went on typing meanwhile.
  function saved(id, sent) {
    if (!editedAfterSave(sent, $(id).value)) delete st.edited[id];
  }

  // The save of the folder field: the server's survey first; a missing folder is created
  // only once the operator confirms its path; with documents in the current folder the
  // panel asks whether to move them (the move box) before anything is saved.
  function saveFolder() {
    st.savingFolder = true;
    return busy('ovSaveFolderBtn', async () => {
      say('ovFolderStatus', 'Verifica accesso alla cartella…', 'busy');
      hideMoveChoice();
      const sent = $('ovExportDir').value.trim();
      let plan = { ask: [] };
      if (sent) {
        const check = await call('/api/folder/check', { method: 'POST', body: { export_dir: sent } });
        plan = folderPlan(check);
      }
      if (plan.refuse) {
        say('ovFolderStatus', plan.refuse, 'error');
        return;
      }
      const create = plan.ask.includes('create');
      if (create && !root.confirm(plan.create)) {
        say('ovFolderStatus', 'Cartella non creata: controlla il percorso e riprova.', 'error');
        return;
      }
      if (plan.ask.includes('move')) {
        st.pendingFolder = { dir: sent, create };
        $('ovMoveQuestion').textContent = plan.question;
        $('ovMoveBox').hidden = false;
        $('ovMoveChoice').hidden = false;
        $('ovMoveRecovery').hidden = true;
        $('ovMoveProgress').hidden = true;
        say('ovMoveStatus', '');
        say('ovFolderStatus', 'Scegli se spostare i documenti prima di cambiare cartella.', '');
        return;
      }
      await saveFolderSetting(sent, create);
    }, 'ovFolderStatus').finally(() => { st.savingFolder = false; });
  }

  async function saveFolderSetting(sent, create) {
    const r = await call('/api/config', { method: 'POST', body: create ? { export_dir: sent, create: true } : { export_dir: sent } });
    saved('ovExportDir', sent);
    // The outcome is told once the panel has read the settings again: the button is given
    // back with it on the line.
    await loadConfig();
    say('ovFolderStatus', folderDone(r.export_dir), 'ok');
    const line = $('exportFolder');
    if (line) line.textContent = r.export_dir;
  }

  function hideMoveChoice() {
    st.pendingFolder = null;
    $('ovMoveChoice').hidden = true;
    if ($('ovMoveRecovery').hidden && $('ovMoveProgress').hidden) $('ovMoveBox').hidden = true;
  }

  function keepDocuments() {
    const pending = st.pendingFolder;
    if (!pending) return;
    return busy('ovKeepBtn', async () => {
      hideMoveChoice();
      say('ovFolderStatus', 'Salvataggio della cartella…', 'busy');
      await saveFolderSetting(pending.dir, pending.create);
    }, 'ovFolderStatus');
  }

  function moveDocuments() {
    const pending = st.pendingFolder;
    if (!pending) return;
    return busy('ovMoveBtn', async () => {
      say('ovMoveStatus', 'Avvio dello spostamento…', 'busy');
      const p = await call('/api/folder/move', { method: 'POST', body: { action: 'start', export_dir: pending.dir, create: pending.create } });
      hideMoveChoice();
      saved('ovExportDir', pending.dir);
      say('ovFolderStatus', 'Spostamento dei documenti in corso: la nuova cartella entra in uso quando ogni documento è copiato e controllato.', 'busy');
      showMove(p);
      watchMove();
    }, 'ovMoveStatus');
  }

  function showMove(p) {
    const v = moveView(p);
    const box = $('ovMoveBox');
    const bar = $('ovMoveProgress');
    if (p && p.state && p.state !== 'idle') box.hidden = false;
    bar.hidden = v.percent === null && !v.running;
    if (v.percent === null) bar.removeAttribute('value'); else bar.value = v.percent;
    $('ovMoveRecovery').hidden = !v.recover;
    $('ovMoveChoice').hidden = !st.pendingFolder || v.running;
    $('ovMoveQuestion').hidden = !st.pendingFolder || v.running;
    say('ovMoveStatus', v.text, v.state);
    // Given back by the save itself while one is on its way.
    if (!st.savingFolder) $('ovSaveFolderBtn').disabled = v.running || !st.configLoaded;
    return v;
  }

  // Follows a running move until it ends; then the panel and the practice list read afresh.
  function watchMove() {
    if (st.moveWatch) return;
    st.moveWatch = true;
    const tick = async () => {
      let v;
      try {
        v = showMove(await call('/api/folder/move'));
      } catch (err) {
        say('ovMoveStatus', err.message, 'error');
        v = { running: true };
      }
      if (v.running) { setTimeout(tick, 300); return; }
      st.moveWatch = false;
      if (root.OVReadCache) root.OVReadCache.clear();
      await loadConfig();
      if (app().refreshJobs) app().refreshJobs(true);
      refreshBackup();
    };
    setTimeout(tick, 200);
  }

  async function refreshMove() {
    try {
      const v = showMove(await call('/api/folder/move'));
      if (v.running) watchMove();
    } catch { /* the next look will tell */ }
  }

  function resumeMove() {
    return busy('ovMoveResumeBtn', async () => {
      showMove(await call('/api/folder/move', { method: 'POST', body: { action: 'resume' } }));
      watchMove();
    }, 'ovMoveStatus');
  }

  async function abortMove() {
    if (!root.confirm('Annullare lo spostamento? Le copie già fatte nella nuova cartella vengono tolte; i documenti restano nella cartella attuale.')) return;
    await busy('ovMoveAbortBtn', async () => {
      showMove(await call('/api/folder/move', { method: 'POST', body: { action: 'cancel' } }));
      $('ovMoveBox').hidden = true;
      say('ovFolderStatus', 'Spostamento annullato: i documenti restano nella cartella attuale.', 'ok');
    }, 'ovMoveStatus');
  }

  // ── Backups ──

  function showBackup(b) {
    const v = backupView(b, localDateTime);
    const bar = $('ovBackupProgress');
    bar.hidden = !v.running;
    if (v.percent === null) bar.removeAttribute('value'); else bar.value = v.percent;
    if (v.summary !== null) say('ovBackupSummary', v.summary, v.state);
    say('ovBackupRunStatus', v.run, v.running ? 'busy' : '');
    $('ovBackupNowBtn').disabled = v.running;
    const open = $('ovRestoreOpenBtn');
    if (open) open.hidden = !(b && b.restore_dir);
    return v;
  }

  async function refreshBackup() {
    if (!archiveCurrent()) return;
    try {
      const v = showBackup(await call('/api/backup/status'));
      if (v.running) watchBackup();
    } catch (err) {
      say('ovBackupSummary', err.message, 'error');
    }
  }

  function watchBackup() {
    if (st.backupWatch) return;
    st.backupWatch = true;
    const tick = async () => {
      let v;
      try { v = showBackup(await call('/api/backup/status')); } catch { v = { running: true }; }
      if (v.running) { setTimeout(tick, 300); return; }
      st.backupWatch = false;
    };
    setTimeout(tick, 200);
  }

  async function backupNow() {
    const b = $('ovBackupNowBtn');
    b.disabled = true;
    say('ovBackupRunStatus', 'Avvio del backup…', 'busy');
    try {
      showBackup(await call('/api/backup/run', { method: 'POST', body: {} }));
      watchBackup();
    } catch (err) {
      say('ovBackupRunStatus', err.message, 'error');
      b.disabled = false;
    }
  }

  function openRestore() {
    return busy('ovRestoreOpenBtn', async () => {
      await call('/api/backup/open-restore', { method: 'POST', body: {} });
    }, 'ovRestoreStatus');
  }

  async function enableShared() {
    const text = 'Tutti i PC devono essere aggiornati e tutte le acquisizioni sospese. La migrazione conserva gli archivi locali; se ci sono conflitti non sovrascrive i documenti. Confermi?';
    if (!root.confirm(text)) return;
    const b = $('ovSharedBtn');
    b.disabled = true;
    say('ovSharedStatus', 'Migrazione in corso…', 'busy');
    let r;
    try {
      r = await call('/api/shared/enable', { method: 'POST', body: { confirm: SHARED_CONFIRMATION } });
    } catch (err) {
      say('ovSharedStatus', err.message, 'error');
      b.disabled = false;
      return;
    }
    // The practice list read before the migration is not this archive's any more.
    if (root.OVReadCache) root.OVReadCache.clear();
    await loadConfig();
    say('ovSharedStatus', 'Archivio condiviso attivo: ' + r.total + ' pratiche.', 'ok');
    if (app().refreshJobs) app().refreshJobs(true);
  }

  function saveBackup() {
    return busy('ovBackupBtn', async () => {
      say('ovBackupStatus', 'Verifica destinazione…', 'busy');
      const sent = $('ovBackupDir').value.trim();
      const r = await call('/api/backup/destination', { method: 'POST', body: { directory: sent } });
      saved('ovBackupDir', sent);
      say('ovBackupStatus', backupDone(r.directory), 'ok');
    }, 'ovBackupStatus');
  }

  // ── Program check and restore copy ──

  function runCheck() {
    const out = $('ovSelfCheckResult');
    return busy('ovSelfCheckBtn', async () => {
      out.dataset.state = 'busy';
      out.textContent = 'Controllo in corso…';
      let d;
      try {
        d = await call('/api/diagnostics', { method: 'POST', body: {} });
      } catch (err) {
        out.dataset.state = 'error';
        out.textContent = err.message;
        return;
      }
      const lines = diagnosticsLines(d, localDateTime);
      const head = document.createElement('p');
      head.textContent = lines.head;
      const list = document.createElement('ul');
      for (const row of lines.rows) {
        const li = document.createElement('li');
        li.textContent = row.text;
        li.dataset.state = row.state;
        list.appendChild(li);
      }
      const tail = lines.tail.map((t) => {
        const p = document.createElement('p');
        p.textContent = t;
        return p;
      });
      out.dataset.state = '';
      out.replaceChildren(head, list, ...tail);
    });
  }

  async function restoreCopy() {
    if (!root.confirm('Creare una copia di ripristino locale separata, senza modificare RINNOVO PATENTE?')) return;
    await busy('ovRestoreBtn', async () => {
      say('ovRestoreStatus', 'Ripristino e verifica in corso…', 'busy');
      const r = await call('/api/backup/restore-local', { method: 'POST', body: {} });
      say('ovRestoreStatus', 'Copia di ripristino creata e verificata: ' + r.directory, 'ok');
      $('ovRestoreOpenBtn').hidden = false;
    }, 'ovRestoreStatus');
  }

  // ── Leftovers of the documents folder (inside the program check's group) ──

  function el(tag, props) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    return e;
  }

  function buildLeftovers() {
    const group = $('ovSelfCheckGroup');
    const box = el('div', { className: 'ov-admin-leftovers', id: 'ovLeftovers' });
    const title = el('h3', { id: 'ovLeftoversTitle', textContent: 'Documenti non collegati' });
    box.setAttribute('role', 'group');
    box.setAttribute('aria-labelledby', 'ovLeftoversTitle');
    const find = el('button', { type: 'button', className: 'btn wide', id: 'ovLeftoversBtn', textContent: 'Cerca documenti non collegati' });
    const status = el('p', { className: 'ov-admin-status', id: 'ovLeftoversStatus',
                             textContent: 'Foto e firme nella cartella che nessuna pratica usa.' });
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');
    const list = el('ul', { className: 'ov-admin-leftover-list', id: 'ovLeftoversList' });
    list.setAttribute('aria-label', 'Documenti non collegati');
    const remove = el('button', { type: 'button', className: 'btn wide', id: 'ovLeftoversRemoveBtn',
                                  textContent: 'Rimuovi documenti selezionati', hidden: true, disabled: true });
    box.append(title, find, status, list, remove);
    group.appendChild(box);
    find.addEventListener('click', findLeftovers);
    remove.addEventListener('click', removeLeftovers);
    list.addEventListener('change', () => { remove.disabled = chosenLeftovers().length === 0; });
  }

  function chosenLeftovers() {
    return [...$('ovLeftoversList').querySelectorAll('input[type="checkbox"]:checked')].map((c) => c.value);
  }

  function showLeftovers(reply) {
    const view = leftoverView(reply, localDateTime);
    const list = $('ovLeftoversList');
    list.replaceChildren(...view.rows.map((row) => {
      const li = el('li');
      const label = el('label');
      const box = el('input', { type: 'checkbox', value: row.name });
      label.append(box, el('span', { textContent: row.text }));
      li.appendChild(label);
      return li;
    }));
    const remove = $('ovLeftoversRemoveBtn');
    remove.hidden = view.rows.length === 0;
    remove.disabled = true;
    return view;
  }

  function findLeftovers() {
    return busy('ovLeftoversBtn', async () => {
      say('ovLeftoversStatus', 'Controllo della cartella documenti…', 'busy');
      const view = showLeftovers(await call('/api/maintenance/leftovers'));
      say('ovLeftoversStatus', view.summary, '');
    }, 'ovLeftoversStatus');
  }

  async function removeLeftovers() {
    const names = chosenLeftovers();
    if (!names.length || !root.confirm(removalQuestion(names))) return;
    await busy('ovLeftoversRemoveBtn', async () => {
      say('ovLeftoversStatus', 'Rimozione in corso…', 'busy');
      const outcome = removalOutcome(await call('/api/maintenance/leftovers/remove', { method: 'POST', body: { names } }));
      showLeftovers(await call('/api/maintenance/leftovers'));
      say('ovLeftoversStatus', outcome.text, outcome.state);
    }, 'ovLeftoversStatus');
    $('ovLeftoversRemoveBtn').disabled = chosenLeftovers().length === 0;
  }

  // ── Update check and installation ──

  function showUpdate(view) {
    const side = $('ovsSideUpdate');
    if (side) {
      side.textContent = view.side;
      if (view.tooltip) side.title = view.tooltip; else side.removeAttribute('title');
      side.classList.toggle('available', !!view.install);
    }
    const install = $('ovInstallBtn');
    install.hidden = !view.install;
    if (view.install) install.textContent = view.install;
    $('ovChannelLine').textContent = view.channel;
    if (view.message !== null) {
      say('ovUpdateMessage', view.message, view.state);
      $('ovUpdateDetail').textContent = view.detail || '';
      $('ovUpdateDetails').hidden = !view.detail;
    }
  }

  // The update check; a silent one changes the message only when it finds an update or
  // fails. Nothing while an installation runs.
  async function checkUpdates({ silent = false } = {}) {
    if (st.installing) return;
    const button = $('updateCheckBtn');
    if (!silent) {
      say('ovUpdateMessage', 'Controllo aggiornamenti online e sul server ufficio…', 'busy');
      button.disabled = true;
    }
    try {
      const r = await call('/api/update');
      if (!st.installing) showUpdate(updateView(r, silent));
    } catch (err) {
      if (!st.installing) {
        say('ovUpdateMessage', err.message, 'error');
        $('ovInstallBtn').hidden = true;
      }
    } finally {
      if (!silent) button.disabled = false;
    }
  }

  function setBar(el, percent) {
    if (percent === null) el.removeAttribute('value');
    else el.value = percent;
  }

  function showProgress(text, percent) {
    say('ovUpdateMessage', text, 'busy');
    setBar($('ovUpdateProgress'), percent);
    setBar($('ovUpdateOverlayBar'), percent);
    $('ovUpdateOverlayText').textContent = text;
  }

  function editorSaving() {
    const bridge = root.OVLANBridge;
    return !!(bridge && typeof bridge.busy === 'function' && bridge.busy());
  }

  async function install() {
    if (st.installing) return;
    if (document.querySelector('dialog[open]') || editorSaving()) {
      say('ovUpdateMessage', 'Chiudi o salva la pratica prima di aggiornare.', 'error');
      return;
    }
    if (!root.confirm('Installare la versione verificata? Orvanta si riavvierà e manterrà le impostazioni.')) return;
    st.installing = true;
    $('ovInstallBtn').disabled = true;
    $('ovUpdateProgress').hidden = false;
    $('ovUpdateOverlay').hidden = false;
    showProgress('Verifica aggiornamento…', null);
    st.polling = true;
    const poll = async () => {
      if (!st.polling) return;
      try {
        const v = progressView(await call('/api/update/progress'));
        if (v && st.polling) showProgress(v.text, v.percent);
      } catch { /* the next answer will tell */ }
      if (st.polling) setTimeout(poll, 350);
    };
    setTimeout(poll, 150);
    try {
      const r = await call('/api/update/install', { method: 'POST', body: {} });
      st.polling = false;
      showProgress(String(r.message || ''), 100);
      say('ovUpdateMessage', String(r.message || ''), 'ok');
    } catch (err) {
      st.polling = false;
      st.installing = false;
      say('ovUpdateMessage', err.message, 'error');
      $('ovUpdateProgress').hidden = true;
      $('ovUpdateOverlay').hidden = true;
      $('ovInstallBtn').disabled = false;
    }
  }

  // ── Publication of a signed update for the other PCs ──

  function fileInfo(input) {
    const f = input.files && input.files[0];
    return f ? { name: f.name, size: f.size, file: f } : null;
  }

  async function publish() {
    const exe = fileInfo($('ovPublishExe'));
    const manifest = fileInfo($('ovPublishManifest'));
    const problem = publishProblem(exe, manifest);
    if (problem) { say('ovPublishStatus', problem, 'error'); return; }
    if (!root.confirm('Pubblicare ' + exe.name + ' nella cartella condivisa degli aggiornamenti?')) return;
    await busy('ovPublishBtn', async () => {
      say('ovPublishStatus', 'Pubblicazione in corso…', 'busy');
      let r;
      try {
        const m = await manifest.file.arrayBuffer();
        r = await call('/api/update/publish?filename=' + encodeURIComponent(exe.name), {
          method: 'POST', raw: exe.file,
          headers: { 'Content-Type': 'application/octet-stream', 'X-Orvanta-Signed-Manifest': base64(new Uint8Array(m)) },
          fallback: () => 'Pubblicazione non riuscita',
        });
      } catch (err) {
        say('ovPublishStatus', 'Aggiornamento non pubblicato: ' + err.message, 'error');
        return;
      }
      say('ovPublishStatus', publishDone(r.version), 'ok');
      checkUpdates();
    });
  }

  // ── AI engine ──

  function checkAI() {
    return busy('ovAiCheckBtn', async () => {
      say('ovAiStatus', 'Caricamento modelli locali…', 'busy');
      try {
        const photo = root.OVLocalPhoto;
        if (!photo || typeof photo.segmenter !== 'function') throw new Error('modulo fotografico non caricato');
        await photo.segmenter();
        say('ovAiStatus', 'Segmentazione inizializzata da risorse locali. Verifica una foto di prova.', 'ok');
      } catch (err) {
        say('ovAiStatus', 'Motore AI non disponibile: ' + (err && err.message ? err.message : String(err)), 'error');
      }
    });
  }

  // ── Interrupted editor saves ──

  function bridge() {
    const b = root.OVLANBridge;
    return b && typeof b.pending === 'function' ? b : null;
  }

  async function refreshRecovery() {
    if (!archiveCurrent()) return;
    const b = bridge();
    const button = $('ovRecoverBtn');
    try {
      const list = b ? await b.pending(token()) : [];
      const n = Array.isArray(list) ? list.length : 0;
      button.disabled = n === 0;
      say('ovRecoveryStatus', n ? n + ' invii da confermare (coda cifrata, 30 minuti).' : 'Nessun invio in attesa.');
    } catch (err) {
      button.disabled = true;
      say('ovRecoveryStatus', 'Recupero non disponibile: ' + (err && err.message), 'error');
    }
  }

  async function recover() {
    const b = bridge();
    if (!b || !root.confirm('Riprovare gli invii già confermati dall’operatore, senza creare nuove pratiche?')) return;
    await busy('ovRecoverBtn', async () => {
      const n = await b.recover(token());
      say('ovRecoveryStatus', n + ' invii confermati.', 'ok');
      if (app().refreshJobs) app().refreshJobs(false);
    }, 'ovRecoveryStatus');
    await refreshRecovery();
  }

  async function discard() {
    if (!root.confirm('Eliminare soltanto la coda locale non confermata? I documenti già archiviati rimangono invariati.')) return;
    await busy('ovDiscardBtn', async () => {
      const b = root.OVLANBridge;
      if (b && typeof b.discard === 'function') await b.discard();
      await refreshRecovery();
    }, 'ovRecoveryStatus');
  }

  // ── Triggers ──

  function onRoute() {
    if (!archiveCurrent() || st.started) return;
    st.started = true;
    loadConfig();
    checkUpdates({ silent: true });
    showUpdateOutcome();
  }

  function opened() {
    loadConfig();
    checkUpdates({ silent: true });
    showUpdateOutcome();
  }

  // An update that did not take (the previous version put back) is told once the panel
  // opens, until the next check replaces the message.
  async function showUpdateOutcome() {
    try {
      const v = progressView(await call('/api/update/progress'));
      if (v && v.failed && !st.installing) say('ovUpdateMessage', v.text, 'error');
    } catch { /* nothing to tell */ }
  }

  function wire() {
    buildLeftovers();
    showLoading();
    for (const id of Object.keys(CONFIG_FIELDS)) {
      $(id).addEventListener('input', () => { st.edited[id] = true; });
    }
    $('ovSaveFolderBtn').addEventListener('click', saveFolder);
    $('ovMoveBtn').addEventListener('click', moveDocuments);
    $('ovKeepBtn').addEventListener('click', keepDocuments);
    $('ovMoveNoBtn').addEventListener('click', () => { hideMoveChoice(); say('ovFolderStatus', 'Cartella non cambiata.', ''); });
    $('ovMoveResumeBtn').addEventListener('click', resumeMove);
    $('ovMoveAbortBtn').addEventListener('click', abortMove);
    $('ovBackupNowBtn').addEventListener('click', backupNow);
    $('ovRestoreOpenBtn').addEventListener('click', openRestore);
    $('ovSharedBtn').addEventListener('click', enableShared);
    $('ovBackupBtn').addEventListener('click', saveBackup);
    $('ovSelfCheckBtn').addEventListener('click', runCheck);
    $('ovRestoreBtn').addEventListener('click', restoreCopy);
    $('updateCheckBtn').addEventListener('click', () => checkUpdates());
    $('ovInstallBtn').addEventListener('click', install);
    $('ovPublishBtn').addEventListener('click', publish);
    $('ovAiCheckBtn').addEventListener('click', checkAI);
    $('ovRecoverBtn').addEventListener('click', recover);
    $('ovDiscardBtn').addEventListener('click', discard);
    // The classic toggle, and the dashboard's settings entry, open the panel: read afresh.
    $('settingsToggle').addEventListener('click', () => { if (!$('settingsPanel').hidden) opened(); });
    document.addEventListener('click', (ev) => {
      const t = ev.target && ev.target.closest && ev.target.closest('[data-nav="settings"]');
      if (t && archiveCurrent()) loadConfig();
    });
    root.addEventListener('ov:route', onRoute);
    root.addEventListener('ov:editor-queue-changed', refreshRecovery);
    setTimeout(refreshRecovery, 1500);
    setInterval(() => { if (archiveCurrent()) checkUpdates({ silent: true }); }, 15 * 60 * 1000);
    onRoute();
  }

  wire();
  // The panel's interface: its request helpers (the office tools use them), a reload of the
  // configuration, the update check (`silent` as above; the sidebar's update buttons call
  // it), and `whenReady`, resolved once the panel has its first configuration.
  root.OVAdmin = { call, say, busy, loadConfig, checkUpdates, whenReady: () => ready };
})(typeof window !== 'undefined' ? window : globalThis);
