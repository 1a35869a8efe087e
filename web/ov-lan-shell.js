// The PC dashboard: a layer over the classic archive screen with a sidebar, a header and
// four views (Home, recent practices, tablet pairing, settings), the new-practice code
// dialog and the notification box. It takes over on every route event that shows the
// archive screen and steps aside otherwise; when it cannot start, the classic archive
// screen stays in use. Rules without the page are in OVLanShellLogic for node's tests.
(function (root) {
  'use strict';

  // ───────────────────────────── Rules without the page ─────────────────────────────

  var PREFS_KEY = 'ov43-ux15-prefs';
  var DEFAULT_PREFS = { theme: 'dark', advanced: false, wide: true };

  // Preferences from their stored text; anything unreadable gives the defaults.
  function parsePrefs(text) {
    var out = { theme: DEFAULT_PREFS.theme, advanced: DEFAULT_PREFS.advanced, wide: DEFAULT_PREFS.wide };
    var data = null;
    try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
    if (!data || typeof data !== 'object' || Array.isArray(data)) return out;
    if (data.theme === 'dark' || data.theme === 'light') out.theme = data.theme;
    if (typeof data.advanced === 'boolean') out.advanced = data.advanced;
    if (typeof data.wide === 'boolean') out.wide = data.wide;
    return out;
  }

  // Label and pressed state of the three preference buttons: each names what a click does.
  function prefButtons(p) {
    var dark = p.theme === 'dark';
    return {
      theme: { label: dark ? '☀ Tema chiaro' : '☾ Tema scuro', pressed: dark },
      mode: { label: p.advanced ? 'Modalità essenziale' : 'Modalità avanzata', pressed: !p.advanced },
      wide: { label: p.wide ? 'Editor standard' : 'Editor grande', pressed: p.wide },
    };
  }

  function tabletLine(n) {
    if (n === 0) return 'Nessun tablet collegato';
    return n === 1 ? '1 tablet collegato' : n + ' tablet collegati';
  }

  function onlineTablets(status) {
    var list = status && Array.isArray(status.tablets) ? status.tablets : [];
    return list.filter(function (t) { return t && t.online === true; }).length;
  }

  function pendingDetail(pending) {
    return pending ? pending + ' pratiche in attesa di associazione' : 'In attesa della prossima acquisizione';
  }

  // Health line and alert (null: hidden) for a folder state, or for a failed check (null).
  function folderHealth(state) {
    if (state === null) {
      return { line: 'Controllo cartella non disponibile',
        alert: 'Impossibile verificare la cartella documenti. Controlla prima di salvare.' };
    }
    if (state === 'writable') return { line: 'Cartella server scrivibile', alert: null };
    if (state === 'checking') return { line: 'Controllo cartella in corso', alert: null };
    return { line: 'Cartella server non disponibile: verifica prima di salvare',
      alert: 'Cartella documenti non disponibile. Verifica prima di salvare.' };
  }

  // Whether a refresh announces an arrival: only after a first list, for a new newest practice.
  function arrived(loadedBefore, previousId, newestId) {
    return !!(loadedBefore && newestId && newestId !== previousId);
  }

  function recentLabel(job) {
    var d = new Date(job.created_at);
    var when = isNaN(d.getTime()) ? '—' : d.toLocaleString('it-IT');
    return (job.name || '') + ' ' + (job.surname || '') + '  ·  ' + when;
  }

  function isArchiveScreen(detail) {
    return !!detail && detail.role === 'admin' && detail.mode === 'desktop';
  }

  root.OVLanShellLogic = {
    PREFS_KEY: PREFS_KEY, parsePrefs: parsePrefs, prefButtons: prefButtons, tabletLine: tabletLine,
    onlineTablets: onlineTablets, pendingDetail: pendingDetail, folderHealth: folderHealth,
    arrived: arrived, recentLabel: recentLabel, isArchiveScreen: isArchiveScreen,
  };
  if (typeof document === 'undefined') return;

  // ───────────────────────────── The dashboard ─────────────────────────────

  var shell = {
    started: false, active: false, view: 'dashboard', lastRefresh: 0, refreshing: false,
    shownId: '', urls: [], loaded: false, newestId: '', folderAt: 0, folderBusy: false,
    prefs: parsePrefs(null), noticeTimer: 0, lastJob: null,
  };
  var host = null;
  var q = function (id) { return document.getElementById(id); };

  function token() {
    try { return root.localStorage.getItem('ov-device-token') || ''; } catch (e) { return ''; }
  }

  // The dashboard's own reads (not through the read cache).
  function getJSON(path) {
    var key = token();
    if (!key) return Promise.reject(new Error('Postazione non autenticata'));
    return root.fetch(path, { headers: { Authorization: 'Bearer ' + key }, cache: 'no-store' })
      .then(function (res) {
        if (!res.ok) throw new Error('Il server locale ha risposto ' + res.status);
        return res.json();
      });
  }

  function notify(message) {
    var box = q('ovsNotice');
    box.textContent = message;
    box.hidden = false;
    clearTimeout(shell.noticeTimer);
    shell.noticeTimer = setTimeout(function () { box.hidden = true; }, 5500);
  }

  function setText(id, text) { var el = q(id); if (el) el.textContent = text; }

  // ── Preferences ──

  function loadPrefs() {
    var text = null;
    try { text = root.localStorage.getItem(PREFS_KEY); } catch (e) { text = null; }
    shell.prefs = parsePrefs(text);
  }

  function savePrefs() {
    try { root.localStorage.setItem(PREFS_KEY, JSON.stringify(shell.prefs)); } catch (e) { /* ignored */ }
  }

  function applyPrefs() {
    var p = shell.prefs;
    var body = document.body;
    body.classList.toggle('ov43-ux-dark', p.theme === 'dark');
    body.classList.toggle('ov43-ux-essential', !p.advanced);
    var diag = q('ovsDiag');
    diag.hidden = !p.advanced;
    if (!p.advanced) diag.open = false;
    var editor = q('ovPcImportDialog');
    if (editor) editor.classList.toggle('ov43-ux-wide', p.wide);
    var b = prefButtons(p);
    [['ovsPrefTheme', b.theme], ['ovsPrefMode', b.mode], ['ovsPrefWide', b.wide]].forEach(function (it) {
      var el = q(it[0]);
      el.textContent = it[1].label;
      el.title = it[1].label;
      el.setAttribute('aria-pressed', String(it[1].pressed));
    });
  }

  function flip(field) {
    var p = shell.prefs;
    if (field === 'theme') p.theme = p.theme === 'dark' ? 'light' : 'dark';
    else p[field] = !p[field];
    applyPrefs();
    savePrefs();
  }

  // ── Views ──

  function showView(name) {
    shell.view = name;
    host.querySelectorAll('.ovs-view').forEach(function (v) { v.hidden = v.dataset.view !== name; });
    host.querySelectorAll('[data-nav]').forEach(function (b) {
      if (b.dataset.nav === name) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    });
    if (name === 'dashboard') refresh();
    else if (name === 'archive') loadRecent();
    else if (name === 'devices') loadDevices();
  }

  function openEditor() {
    var entry = q('ovPcImportEntry');
    if (entry) entry.click();
    else root.alert('Editor non pronto: riapri Orvanta.');
  }

  function openFolder() {
    if (root.OVApp && root.OVApp.openFolder) root.OVApp.openFolder();
  }

  function openUpdates() {
    showView('settings');
    var check = q('updateCheckBtn');
    if (check) check.click();
  }

  function nav(name) {
    if (name === 'new') openNewDialog();
    else if (name === 'folder') openFolder();
    else showView(name);
  }

  // ── Home refresh ──

  function release() { shell.urls.splice(0).forEach(function (u) { URL.revokeObjectURL(u); }); }

  function showImage(imgId, emptyId, url) {
    var img = q(imgId);
    img.hidden = !url;
    if (url) img.src = url; else img.removeAttribute('src');
    q(emptyId).hidden = !!url;
  }

  function refresh() {
    if (!shell.started || shell.refreshing || document.visibilityState === 'hidden') return Promise.resolve();
    shell.refreshing = true;
    shell.lastRefresh = Date.now();
    return homeRefresh().then(null, function (err) {
      console.error('Aggiornamento Home non riuscito', err);
      setText('ovsConnText', 'Non connesso');
      q('ovsConn').classList.add('offline');
      var last = q('ovsLastLine');
      var tail = ' · anteprima non aggiornata';
      if (!last.hidden && last.textContent.slice(-tail.length) !== tail) last.textContent += tail;
      setText('ovsTabletLine', 'Stato tablet non disponibile');
    }).then(function () { shell.refreshing = false; });
  }

  function homeRefresh() {
    return root.OVReadCache.json('/api/jobs', token()).then(function (data) {
      var jobs = data && Array.isArray(data.jobs) ? data.jobs : [];
      setText('ovsConnText', 'Connesso');
      q('ovsConn').classList.remove('offline');
      setText('ovsTabletCount', '—');
      setText('ovsLinkDetail', 'Server Windows disponibile');
      return getJSON('/api/office/status').then(function (status) {
        var n = onlineTablets(status);
        setText('ovsTabletCount', String(n));
        setText('ovsTabletLine', tabletLine(n));
        setText('ovsTabletBtn', n > 0 ? 'Gestisci tablet' : 'Collega tablet');
        var recovery = status && status.archive_recovery_required === true;
        q('ovsRecoveryAlert').hidden = !recovery;
        if (recovery) setText('ovsLinkDetail', 'Archivio in recupero: salvataggi sospesi');
      }, function () {
        setText('ovsTabletLine', 'Stato tablet non disponibile');
      }).then(function () {
        setText('ovsReceiving', 'In ascolto');
        return getJSON('/api/lan/status').then(function (s) {
          setText('ovsCaptureDetail', pendingDetail(s && s.pending));
        }, function () { /* the detail keeps its last text */ });
      }).then(function () {
        setText('ovsStatusMain', 'Postazione connessa');
        var newest = jobs[0] || null;
        if (!newest) { setText('ovsPhotoChip', 'In attesa'); setText('ovsSignChip', 'In attesa'); }
        var last = q('ovsLastLine');
        last.hidden = !newest;
        if (newest) last.textContent = 'Ultima acquisizione: ' + newest.name + ' ' + newest.surname;
        var newestId = newest ? newest.id : '';
        if (arrived(shell.loaded, shell.newestId, newestId)) q('ovsArrival').hidden = false;
        shell.loaded = true;
        shell.newestId = newestId;
        checkFolder();
        return updateImages(newest);
      });
    });
  }

  function checkFolder() {
    if (shell.folderBusy || Date.now() - shell.folderAt <= 60000) return;
    shell.folderBusy = true;
    shell.folderAt = Date.now();
    getJSON('/api/office/folder').then(function (f) { return f && f.state; }, function () { return null; })
      .then(function (stateName) {
        var h = folderHealth(stateName === undefined ? '' : stateName);
        setText('ovsFolderHealth', h.line);
        var alert = q('ovsFolderAlert');
        alert.hidden = !h.alert;
        if (h.alert) alert.textContent = h.alert;
        shell.folderBusy = false;
      });
  }

  function updateImages(job) {
    var id = job ? job.id : '';
    if (id === shell.shownId && id) return Promise.resolve();
    release();
    showImage('ovsPhoto', 'ovsPhotoEmpty', '');
    showImage('ovsSign', 'ovsSignEmpty', '');
    if (!job) {
      shell.shownId = '';
      setText('ovsPhotoFoot', 'Ultima acquisizione ricevuta');
      return Promise.resolve();
    }
    var base = '/api/jobs/' + encodeURIComponent(job.id) + '/';
    var got = { photo: false, sign: false };
    var one = function (path, imgId, emptyId, flag) {
      return root.OVReadCache.blob(base + path, token()).then(function (blob) {
        var url = URL.createObjectURL(blob);
        shell.urls.push(url);
        showImage(imgId, emptyId, url);
        got[flag] = true;
      }, function (err) { console.error('Immagine non disponibile', path, err); });
    };
    return Promise.all([one('photo', 'ovsPhoto', 'ovsPhotoEmpty', 'photo'),
      one('signature', 'ovsSign', 'ovsSignEmpty', 'sign')]).then(function () {
      setText('ovsPhotoChip', got.photo && got.sign ? 'Ricevuta' : 'Verifica anteprima');
      setText('ovsSignChip', got.sign ? 'Ricevuta' : 'In attesa');
      setText('ovsPhotoFoot', 'Ultima acquisizione: ' + job.name + ' ' + job.surname);
      q('ovsPhotoChip').classList.toggle('ok', got.photo && got.sign);
      q('ovsSignChip').classList.toggle('ok', got.sign);
      shell.shownId = got.photo && got.sign ? id : '';
    });
  }

  // ── Recent practices and devices ──

  function loadRecent() {
    var list = q('ovsRecentList');
    return root.OVReadCache.json('/api/jobs', token()).then(function (data) {
      var jobs = data && Array.isArray(data.jobs) ? data.jobs : [];
      if (!jobs.length) {
        var p = document.createElement('p');
        p.className = 'ovs-empty';
        p.textContent = 'Non ci sono ancora pratiche. Acquisisci foto e firma dal tablet oppure importa dal PC.';
        list.replaceChildren(p);
        return;
      }
      var frag = document.createDocumentFragment();
      jobs.forEach(function (job) {
        var row = document.createElement('div');
        row.className = 'ovs-recent-row';
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'ovs-recent-item';
        b.textContent = recentLabel(job);
        b.addEventListener('click', function () {
          var who = job.name + ' ' + job.surname;
          if (root.confirm('Vuoi aprire la cartella RINNOVO PATENTE per visualizzare i file di ' + who + '?')) openFolder();
        });
        row.appendChild(b);
        if (root.OVApp && root.OVApp.openPreview) {
          var view = document.createElement('button');
          view.type = 'button';
          view.className = 'ovs-btn small ovs-recent-preview';
          view.textContent = 'Anteprima';
          view.setAttribute('aria-label', 'Anteprima di ' + job.name + ' ' + job.surname);
          view.addEventListener('click', function () { root.OVApp.openPreview(job); });
          row.appendChild(view);
        }
        frag.appendChild(row);
      });
      list.replaceChildren(frag);
    }, function (err) {
      var p = document.createElement('p');
      p.className = 'ovs-empty error';
      p.textContent = 'Archivio non disponibile: ' + (err && err.message ? err.message : '');
      list.replaceChildren(p);
    });
  }

  function loadDevices() {
    return getJSON('/api/pairing').then(function (data) {
      var qr = q('ovsQr');
      var usable = root.OVAppLogic ? root.OVAppLogic.hasImage(data.qr) : !!data.qr;
      if (usable) qr.src = data.qr;
      qr.hidden = !usable;
      setText('ovsPairUrl', String(data.url || '').split('#')[0]);
    }, function (err) {
      setText('ovsPairUrl', 'QR non disponibile: ' + err.message);
    });
  }

  // ── New-practice dialog ──

  function openNewDialog() {
    setText('ovsNewStatus', '');
    q('ovsNewStatus').classList.remove('error');
    var dialog = q('ovsNewDialog');
    if (!dialog.open) dialog.showModal();
    q('ovsNewName').focus();
  }

  function closeNewDialog() { var d = q('ovsNewDialog'); if (d.open) d.close(); }

  function submitNew(ev) {
    ev.preventDefault();
    var form = q('ovsNewForm');
    if (!form.reportValidity()) return;
    var button = q('ovsNewSubmit');
    var status = q('ovsNewStatus');
    var key = token();
    button.disabled = true;
    status.classList.remove('error');
    status.textContent = 'Generazione del codice…';
    var body = JSON.stringify({ name: q('ovsNewName').value, surname: q('ovsNewSurname').value });
    root.fetch('/api/lan/practice', {
      method: 'POST', cache: 'no-store', body: body,
      headers: { Authorization: 'Bearer ' + key, 'Content-Type': 'application/json' },
    }).then(function (res) {
      return res.json().then(null, function () { return {}; }).then(function (data) {
        if (!res.ok || typeof data.code !== 'string') {
          throw new Error(data && data.error ? data.error : 'Il server locale ha risposto ' + res.status);
        }
        status.textContent = 'Codice: ' + data.code + ' · valido 15 minuti. Inseriscilo sul tablet. Una sola associazione.';
        form.reset();
        refresh();
      });
    }).then(null, function (err) {
      status.classList.add('error');
      status.textContent = err && err.message ? err.message : 'PC non raggiungibile';
    }).then(function () { button.disabled = false; });
  }

  // ── Starting and taking over ──

  function start() {
    var template = q('ovLanShellTemplate');
    host.replaceChildren(template.content.cloneNode(true));
    document.body.classList.add('ovs-body');
    var panel = q('settingsPanel');
    if (panel) { q('ovsSettingsSlot').appendChild(panel); panel.hidden = false; }
    var tools = q('ovsToolsSlot');
    ['ovPublishTools', 'ovAiCheck', 'ovRecoveryGroup', 'ovSharedGroup', 'ovSelfCheckGroup'].forEach(function (id) {
      var el = q(id);
      if (el) tools.appendChild(el);
    });
    var engine = q('ovEngineLabel');
    if (engine) engine.hidden = true;
    var entry = q('ovPcImportEntry');
    if (entry) q('ovsEditorSlot').appendChild(entry);
    wire();
    loadPrefs();
    applyPrefs();
    root.fetch('/api/health', { cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (h) {
      if (h && typeof h.version === 'string') {
        setText('ovsVersion', 'Versione ' + h.version);
        setText('ovInstalledVersion', 'Versione ' + h.version);
      }
    }, function () { /* the version line stays blank */ });
    shell.started = true;
    showView('dashboard');
  }

  function wire() {
    host.querySelectorAll('[data-nav]').forEach(function (b) {
      b.addEventListener('click', function () { nav(b.dataset.nav); });
    });
    q('ovsSideUpdate').addEventListener('click', openUpdates);
    q('ovsHeaderUpdate').addEventListener('click', openUpdates);
    q('ovsHeroNew').addEventListener('click', openNewDialog);
    q('ovsHeroImport').addEventListener('click', openEditor);
    q('ovsTabletBtn').addEventListener('click', function () { showView('devices'); });
    q('ovsOpenFolder').addEventListener('click', openFolder);
    q('ovsArrival').addEventListener('click', function () { q('ovsArrival').hidden = true; });
    q('ovsPrefTheme').addEventListener('click', function () { flip('theme'); });
    q('ovsPrefMode').addEventListener('click', function () { flip('advanced'); });
    q('ovsPrefWide').addEventListener('click', function () { flip('wide'); });
    q('ovsNewForm').addEventListener('submit', submitNew);
    q('ovsNewClose').addEventListener('click', closeNewDialog);
    q('ovsNewPair').addEventListener('click', function () { closeNewDialog(); showView('devices'); });
    q('ovsNewImport').addEventListener('click', function () { closeNewDialog(); openEditor(); });
  }

  function setActive(on) {
    shell.active = on;
    document.body.classList.toggle('ov-lan-native', on);
    document.body.classList.toggle('ov-clean-089', on);
    host.hidden = !on;
  }

  function onRoute(ev) {
    try {
      host = host || q('ovLanShellHost');
      if (isArchiveScreen(ev.detail)) {
        if (!shell.started && !shell.failed) start();
        if (shell.started) setActive(true);
      } else if (shell.started) {
        setActive(false);
      }
    } catch (err) {
      shell.failed = !shell.started;
      document.body.classList.remove('ov-lan-native', 'ov-clean-089');
      if (host) host.hidden = true;
      shell.active = false;
      console.error('Avvio della dashboard non riuscito', err);
    }
    document.documentElement.classList.remove('ov-starting');
  }

  root.addEventListener('ov:route', onRoute);
  root.addEventListener('ov:jobs-changed', function () {
    if (!shell.started) return;
    if (shell.view === 'archive') loadRecent();
    refresh();
  });
  root.addEventListener('ov42:files-saved', function () {
    if (shell.started) notify('Documenti salvati nella cartella RINNOVO PATENTE.');
  });
  root.addEventListener('pagehide', function (ev) { if (!ev.persisted) release(); });
  setInterval(function () {
    if (shell.started && shell.active && Date.now() - shell.lastRefresh > 4000) refresh();
  }, 450);

  root.OVLanShell = { showView: function (v) { if (shell.started) nav(v); }, notify: notify, refresh: refresh };
})(typeof window !== 'undefined' ? window : globalThis);
