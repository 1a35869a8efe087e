// The PC's settings panel: documents folder, shared archive and backup destination, program
// check with the restore copy, update check and installation (with its progress overlay),
// publication of a signed update, AI engine check and interrupted editor saves.
// `OVAdminLogic` holds the rules without a page (node's tests call it); `OVAdmin` the panel.
'use strict';

(function (root) {
  // ───────────── Rules without a page ─────────────

  // The acknowledgement the server asks for before the shared archive is turned on; the
  // same value as ORVANTA_SHARED_ARCHIVE_CONFIRMATION in the build settings.
  var SHARED_CONFIRMATION = 'tutte-le-postazioni-aggiornate';
  var MANIFEST_LIMIT = 32768;
  var UPDATE_NAME = /^orvanta-vazazovav-lan-\d+\.\d+\.\d+-windows\.exe$/i;

  // The text of a failed reply: its `error`, else "Errore {status}", or "Risposta non
  // leggibile" when it is not JSON. `fallback(status)` replaces the middle case.
  function replyError(status, text, fallback) {
    var body;
    try { body = JSON.parse(text); } catch (e) { return 'Risposta non leggibile'; }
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

  function channelLine(feed, dir) {
    return 'Canale online: ' + (feed || 'non configurato') + ' · Alternativa LAN: ' + (dir || '');
  }

  function mb(bytes) { return ((Number(bytes) || 0) / 1048576).toFixed(2); }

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
      default: return null;
    }
  }

  // What an update check shows: the sidebar label and tooltip, the message (null: keep),
  // its state and the install button's label (null: hidden).
  function updateView(reply, silent) {
    var r = reply || {};
    var channel = channelLine(r.online_feed, r.path);
    if (r.available === true) {
      var v = String(r.version || '');
      return {
        side: 'Aggiornamento ' + v + ' disponibile', tooltip: 'Nuova versione ' + v + ' disponibile',
        message: 'Nuova versione ' + v + ' disponibile (' + (r.source || 'rete locale') + '). ' + (r.notes || ''),
        state: 'ok', install: 'Installa versione ' + v, channel: channel,
      };
    }
    return {
      side: 'Aggiornamenti app', tooltip: '', install: null, channel: channel, state: '',
      message: silent ? null : (r.reason || 'Nessuna nuova versione disponibile'),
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
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return root.btoa(s);
  }

  var TEST_STATES = { ok: 'OK', warning: 'Da verificare' };

  // The program check's lines from the diagnostics reply; `when(text)` formats a time.
  function diagnosticsLines(d, when) {
    var out = { head: 'Cartella: ' + d.folder_status + ' · Archivio: ' + d.archive_entries + ' pratiche', rows: [], tail: [] };
    (Array.isArray(d.selftest) ? d.selftest : []).forEach(function (t) {
      out.rows.push({ text: t.name + ' — ' + (TEST_STATES[t.state] || 'Non collaudato') + (t.detail ? ' · ' + t.detail : ''),
                      state: t.state === 'ok' || t.state === 'warning' ? t.state : 'untested' });
    });
    out.tail.push('Tempo cartella: ' + d.folder_ms + ' ms · Memoria backend: ' + d.heap_mb + ' MB');
    var a = d.archive_integrity;
    if (a && typeof a === 'object') {
      if (a.unavailable) out.tail.push('Integrità: cartella non raggiungibile.');
      else {
        out.tail.push('Integrità: ' + a.valid + '/' + a.checked + ' file validi · ' + a.missing + ' mancanti · ' +
          a.invalid + ' non validi · ' + a.duplicated + ' riferimenti duplicati' + (a.truncated ? ' · controllo ultime 500 pratiche' : ''));
      }
    }
    var b = d.document_backup;
    if (b && typeof b === 'object') {
      if (b.state === 'verified') out.tail.push('Backup documenti locale: ' + b.checked + ' JPEG verificati · ' + when(b.saved_at));
      else if (b.state === 'pending') out.tail.push('Backup documenti: in attesa del primo controllo.');
      else out.tail.push('Backup documenti non completato: copia precedente conservata (' + (b.reason || 'controllo') + ')');
    }
    return out;
  }

  function localDateTime(text) {
    var d = new Date(text);
    if (isNaN(d.getTime())) return String(text || '');
    return d.toLocaleString('it-IT', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  // The fields a configuration load fills, with the reply's key of each.
  var CONFIG_FIELDS = { ovExportDir: 'export_dir', ovBackupDir: 'backup_dir' };

  // What a configuration load writes into the fields: each field takes the reply's value,
  // except a field the operator has edited since it was last filled or saved (`edited`,
  // field id -> true), which keeps what the operator typed.
  function reloadFields(reply, edited) {
    var c = reply || {};
    var out = {};
    Object.keys(CONFIG_FIELDS).forEach(function (id) {
      if (!(edited && edited[id])) out[id] = String(c[CONFIG_FIELDS[id]] || '');
    });
    return out;
  }

  // Whether a field is still edited once a save of `sent` (the trimmed text that was sent)
  // has succeeded and the field reads `current`: only what was typed after the save began.
  function editedAfterSave(sent, current) { return String(current).trim() !== sent; }

  var logic = {
    reloadFields: reloadFields, editedAfterSave: editedAfterSave,
    SHARED_CONFIRMATION: SHARED_CONFIRMATION, replyError: replyError, folderDone: folderDone, sharedLine: sharedLine,
    backupDone: backupDone, channelLine: channelLine, mb: mb, progressView: progressView, updateView: updateView,
    publishProblem: publishProblem, publishDone: publishDone, diagnosticsLines: diagnosticsLines, localDateTime: localDateTime,
  };
  root.OVAdminLogic = logic;
  if (typeof document === 'undefined') return;

  // ───────────── The panel ─────────────

  var $ = function (id) { return document.getElementById(id); };
  var app = function () { return root.OVApp || { state: {} }; };
  var st = { installing: false, polling: false, configLoaded: false, timer: 0, version: '', started: false, edited: {}, ready: null };
  var ready = new Promise(function (resolve) { st.ready = resolve; });

  function token() { return app().state.token || ''; }
  function archiveCurrent() { return app().state.screen === 'archive' && !!token(); }

  // One request to the PC with the bearer key; resolves with the JSON reply, rejects with
  // an Error carrying the text to show (see `replyError`).
  function call(path, opts) {
    var o = opts || {};
    var headers = Object.assign({ Authorization: 'Bearer ' + token() }, o.headers || {});
    var init = { method: o.method || 'GET', headers: headers, cache: 'no-store' };
    if (o.raw !== undefined) init.body = o.raw;
    else if (o.body !== undefined) { headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(o.body); }
    return root.fetch(path, init).then(null, function () {
      throw new Error('PC non raggiungibile: riprova tra poco.');
    }).then(function (res) {
      return res.text().then(function (text) {
        if (res.ok) {
          try { return JSON.parse(text); } catch (e) { throw new Error('Risposta non leggibile'); }
        }
        throw new Error(replyError(res.status, text, o.fallback));
      });
    });
  }

  // A status line: text and state ('' | 'ok' | 'error' | 'busy').
  function say(id, text, state) {
    var el = $(id);
    if (!el) return;
    el.textContent = text;
    el.dataset.state = state || '';
  }

  // Runs `work` with `button` disabled; errors go to `line`.
  function busy(button, work, line) {
    var b = $(button);
    if (b) b.disabled = true;
    return Promise.resolve().then(work).then(null, function (err) {
      if (line) say(line, err.message, 'error');
    }).then(function () { if (b) b.disabled = false; });
  }

  // ── Configuration (folder, shared archive, backup destination, channel) ──

  // The save buttons wait for the first configuration: until then a save would send what
  // the page happens to show, not the PC's settings.
  var SAVE_BUTTONS = ['ovSaveFolderBtn', 'ovBackupBtn'];

  function showLoading() {
    SAVE_BUTTONS.forEach(function (id) { $(id).disabled = true; });
    say('ovFolderStatus', 'Caricamento configurazione…', 'busy');
  }

  function loadConfig() {
    if (!archiveCurrent()) return Promise.resolve();
    return call('/api/config').then(function (c) {
      var fill = reloadFields(c, st.edited);
      Object.keys(fill).forEach(function (id) { $(id).value = fill[id]; });
      $('ovSharedBtn').disabled = c.shared_archive === true;
      say('ovSharedStatus', sharedLine(c.shared_archive === true));
      $('ovChannelLine').textContent = channelLine(c.online_update_feed, c.update_dir);
      say('ovFolderStatus', 'Cartella attuale: ' + (c.export_dir || ''));
      if (!st.configLoaded) {
        st.configLoaded = true;
        SAVE_BUTTONS.forEach(function (id) { $(id).disabled = false; });
        st.ready();
      }
    }, function (err) {
      say('ovFolderStatus', err.message, 'error');
    }).then(refreshRecovery);
  }

  // A save of field `id` with `sent` succeeded: the field may be refilled again unless the
  // operator went on typing meanwhile.
  function saved(id, sent) {
    if (!editedAfterSave(sent, $(id).value)) delete st.edited[id];
  }

  function saveFolder() {
    return busy('ovSaveFolderBtn', function () {
      say('ovFolderStatus', 'Verifica accesso alla cartella…', 'busy');
      var sent = $('ovExportDir').value.trim();
      return call('/api/config', { method: 'POST', body: { export_dir: sent } }).then(function (r) {
        saved('ovExportDir', sent);
        loadConfig().then(function () { say('ovFolderStatus', folderDone(r.export_dir), 'ok'); });
        var line = $('exportFolder');
        if (line) line.textContent = r.export_dir;
      });
    }, 'ovFolderStatus');
  }

  function enableShared() {
    var text = 'Tutti i PC devono essere aggiornati e tutte le acquisizioni sospese. La migrazione conserva gli archivi locali; se ci sono conflitti non sovrascrive i documenti. Confermi?';
    if (!root.confirm(text)) return Promise.resolve();
    var b = $('ovSharedBtn');
    b.disabled = true;
    say('ovSharedStatus', 'Migrazione in corso…', 'busy');
    return call('/api/shared/enable', { method: 'POST', body: { confirm: SHARED_CONFIRMATION } }).then(function (r) {
      return loadConfig().then(function () {
        say('ovSharedStatus', 'Archivio condiviso attivo: ' + r.total + ' pratiche.', 'ok');
        if (app().refreshJobs) app().refreshJobs(true);
      });
    }, function (err) {
      say('ovSharedStatus', err.message, 'error');
      b.disabled = false;
    });
  }

  function saveBackup() {
    return busy('ovBackupBtn', function () {
      say('ovBackupStatus', 'Verifica destinazione…', 'busy');
      var sent = $('ovBackupDir').value.trim();
      return call('/api/backup/destination', { method: 'POST', body: { directory: sent } })
        .then(function (r) { saved('ovBackupDir', sent); say('ovBackupStatus', backupDone(r.directory), 'ok'); });
    }, 'ovBackupStatus');
  }

  // ── Program check and restore copy ──

  function runCheck() {
    var out = $('ovSelfCheckResult');
    return busy('ovSelfCheckBtn', function () {
      out.dataset.state = 'busy';
      out.textContent = 'Controllo in corso…';
      return call('/api/diagnostics', { method: 'POST', body: {} }).then(function (d) {
        var lines = diagnosticsLines(d, localDateTime);
        var head = document.createElement('p');
        head.textContent = lines.head;
        var list = document.createElement('ul');
        lines.rows.forEach(function (row) {
          var li = document.createElement('li');
          li.textContent = row.text;
          li.dataset.state = row.state;
          list.appendChild(li);
        });
        var nodes = [head, list].concat(lines.tail.map(function (t) {
          var p = document.createElement('p');
          p.textContent = t;
          return p;
        }));
        out.dataset.state = '';
        out.replaceChildren.apply(out, nodes);
      }, function (err) {
        out.dataset.state = 'error';
        out.textContent = err.message;
      });
    });
  }

  function restoreCopy() {
    if (!root.confirm('Creare una copia di ripristino locale separata, senza modificare RINNOVO PATENTE?')) return Promise.resolve();
    return busy('ovRestoreBtn', function () {
      say('ovRestoreStatus', 'Ripristino e verifica in corso…', 'busy');
      return call('/api/backup/restore-local', { method: 'POST', body: {} })
        .then(function (r) { say('ovRestoreStatus', 'Copia verificata: ' + r.directory, 'ok'); });
    }, 'ovRestoreStatus');
  }

  // ── Update check and installation ──

  function showUpdate(view) {
    var side = $('ovsSideUpdate');
    if (side) {
      side.textContent = view.side;
      if (view.tooltip) side.title = view.tooltip; else side.removeAttribute('title');
      side.classList.toggle('available', !!view.install);
    }
    var install = $('ovInstallBtn');
    install.hidden = !view.install;
    if (view.install) install.textContent = view.install;
    $('ovChannelLine').textContent = view.channel;
    if (view.message !== null) say('ovUpdateMessage', view.message, view.state);
  }

  function checkUpdates(silent) {
    if (st.installing) return Promise.resolve();
    if (!silent) say('ovUpdateMessage', 'Controllo aggiornamenti online e sul server ufficio…', 'busy');
    var button = $('updateCheckBtn');
    if (!silent) button.disabled = true;
    return call('/api/update').then(function (r) {
      if (!st.installing) showUpdate(updateView(r, silent));
    }, function (err) {
      if (st.installing) return;
      say('ovUpdateMessage', err.message, 'error');
      $('ovInstallBtn').hidden = true;
    }).then(function () { if (!silent) button.disabled = false; });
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
    var bridge = root.OVLANBridge;
    return !!(bridge && typeof bridge.busy === 'function' && bridge.busy());
  }

  function install() {
    if (st.installing) return Promise.resolve();
    if (document.querySelector('dialog[open]') || editorSaving()) {
      say('ovUpdateMessage', 'Chiudi o salva la pratica prima di aggiornare.', 'error');
      return Promise.resolve();
    }
    if (!root.confirm('Installare la versione verificata? Orvanta si riavvierà e manterrà le impostazioni.')) return Promise.resolve();
    st.installing = true;
    $('ovInstallBtn').disabled = true;
    $('ovUpdateProgress').hidden = false;
    $('ovUpdateOverlay').hidden = false;
    showProgress('Verifica aggiornamento…', null);
    st.polling = true;
    var poll = function () {
      if (!st.polling) return;
      call('/api/update/progress').then(function (p) {
        var v = progressView(p);
        if (v && st.polling) showProgress(v.text, v.percent);
      }, function () { /* the next answer will tell */ }).then(function () {
        if (st.polling) setTimeout(poll, 350);
      });
    };
    setTimeout(poll, 150);
    return call('/api/update/install', { method: 'POST', body: {} }).then(function (r) {
      st.polling = false;
      showProgress(String(r.message || ''), 100);
      say('ovUpdateMessage', String(r.message || ''), 'ok');
    }, function (err) {
      st.polling = false;
      st.installing = false;
      say('ovUpdateMessage', err.message, 'error');
      $('ovUpdateProgress').hidden = true;
      $('ovUpdateOverlay').hidden = true;
      $('ovInstallBtn').disabled = false;
    });
  }

  // ── Publication of a signed update for the other PCs ──

  function fileInfo(input) {
    var f = input.files && input.files[0];
    return f ? { name: f.name, size: f.size, file: f } : null;
  }

  function publish() {
    var exe = fileInfo($('ovPublishExe'));
    var manifest = fileInfo($('ovPublishManifest'));
    var problem = publishProblem(exe, manifest);
    if (problem) { say('ovPublishStatus', problem, 'error'); return Promise.resolve(); }
    if (!root.confirm('Pubblicare ' + exe.name + ' nella cartella condivisa degli aggiornamenti?')) return Promise.resolve();
    return busy('ovPublishBtn', function () {
      say('ovPublishStatus', 'Pubblicazione in corso…', 'busy');
      return manifest.file.arrayBuffer().then(function (m) {
        return call('/api/update/publish?filename=' + encodeURIComponent(exe.name), {
          method: 'POST', raw: exe.file,
          headers: { 'Content-Type': 'application/octet-stream', 'X-Orvanta-Signed-Manifest': base64(new Uint8Array(m)) },
          fallback: function () { return 'Pubblicazione non riuscita'; },
        });
      }).then(function (r) {
        say('ovPublishStatus', publishDone(r.version), 'ok');
        checkUpdates(false);
      }, function (err) {
        say('ovPublishStatus', 'Aggiornamento non pubblicato: ' + err.message, 'error');
      });
    });
  }

  // ── AI engine ──

  function checkAI() {
    return busy('ovAiCheckBtn', function () {
      say('ovAiStatus', 'Caricamento modelli locali…', 'busy');
      return Promise.resolve().then(function () {
        var photo = root.OVLocalPhoto;
        if (!photo || typeof photo.segmenter !== 'function') throw new Error('modulo fotografico non caricato');
        return photo.segmenter();
      }).then(function () {
        say('ovAiStatus', 'Segmentazione inizializzata da risorse locali. Verifica una foto di prova.', 'ok');
      }, function (err) {
        say('ovAiStatus', 'Motore AI non disponibile: ' + (err && err.message ? err.message : String(err)), 'error');
      });
    });
  }

  // ── Interrupted editor saves ──

  function bridge() {
    var b = root.OVLANBridge;
    return b && typeof b.pending === 'function' ? b : null;
  }

  function refreshRecovery() {
    if (!archiveCurrent()) return Promise.resolve();
    var b = bridge();
    var button = $('ovRecoverBtn');
    return Promise.resolve().then(function () { return b ? b.pending(token()) : []; }).then(function (list) {
      var n = Array.isArray(list) ? list.length : 0;
      button.disabled = n === 0;
      say('ovRecoveryStatus', n ? n + ' invii da confermare (coda cifrata, 30 minuti).' : 'Nessun invio in attesa.');
    }, function (err) {
      button.disabled = true;
      say('ovRecoveryStatus', 'Recupero non disponibile: ' + (err && err.message), 'error');
    });
  }

  function recover() {
    var b = bridge();
    if (!b || !root.confirm('Riprovare gli invii già confermati dall’operatore, senza creare nuove pratiche?')) return Promise.resolve();
    return busy('ovRecoverBtn', function () {
      return Promise.resolve(b.recover(token())).then(function (n) {
        say('ovRecoveryStatus', n + ' invii confermati.', 'ok');
        if (app().refreshJobs) app().refreshJobs(false);
      });
    }, 'ovRecoveryStatus').then(refreshRecovery);
  }

  function discard() {
    if (!root.confirm('Eliminare soltanto la coda locale non confermata? I documenti già archiviati rimangono invariati.')) return Promise.resolve();
    return busy('ovDiscardBtn', function () {
      var b = root.OVLANBridge;
      return Promise.resolve(b && typeof b.discard === 'function' ? b.discard() : null).then(refreshRecovery);
    }, 'ovRecoveryStatus');
  }

  // ── Triggers ──

  function onRoute() {
    if (!archiveCurrent()) return;
    if (!st.started) {
      st.started = true;
      loadConfig();
      checkUpdates(true);
    }
  }

  function opened() { loadConfig(); checkUpdates(true); }

  function wire() {
    showLoading();
    Object.keys(CONFIG_FIELDS).forEach(function (id) {
      $(id).addEventListener('input', function () { st.edited[id] = true; });
    });
    $('ovSaveFolderBtn').addEventListener('click', saveFolder);
    $('ovSharedBtn').addEventListener('click', enableShared);
    $('ovBackupBtn').addEventListener('click', saveBackup);
    $('ovSelfCheckBtn').addEventListener('click', runCheck);
    $('ovRestoreBtn').addEventListener('click', restoreCopy);
    $('updateCheckBtn').addEventListener('click', function () { checkUpdates(false); });
    $('ovInstallBtn').addEventListener('click', install);
    $('ovPublishBtn').addEventListener('click', publish);
    $('ovAiCheckBtn').addEventListener('click', checkAI);
    $('ovRecoverBtn').addEventListener('click', recover);
    $('ovDiscardBtn').addEventListener('click', discard);
    // The classic toggle, and the dashboard's settings entry, open the panel: read afresh.
    $('settingsToggle').addEventListener('click', function () { if (!$('settingsPanel').hidden) opened(); });
    document.addEventListener('click', function (ev) {
      var t = ev.target && ev.target.closest && ev.target.closest('[data-nav="settings"]');
      if (t && archiveCurrent()) loadConfig();
    });
    root.addEventListener('ov:route', onRoute);
    root.addEventListener('ov:editor-queue-changed', refreshRecovery);
    setTimeout(refreshRecovery, 1500);
    setInterval(function () { if (archiveCurrent()) checkUpdates(true); }, 15 * 60 * 1000);
    onRoute();
  }

  wire();
  root.OVAdmin = { call: call, say: say, busy: busy, loadConfig: loadConfig, checkUpdates: checkUpdates,
    whenReady: function () { return ready; } };
})(typeof window !== 'undefined' ? window : globalThis);
