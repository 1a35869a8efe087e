// The PC dashboard: a layer over the classic archive screen with a sidebar, a header and
// four views (Home, the practices of the whole archive with search and pages, tablet
// pairing, settings), the new-practice code
// dialog and the notification box. The frame (app.js) mounts it once on its host and its
// template and lends it its actions (`OVLanShell.mount(host, template, frame)`). It takes
// over on every route event that shows the archive screen and steps aside otherwise; when
// it cannot start, the classic archive screen stays in use. Rules without the page are in
// OVLanShellLogic for node's tests.
(function (root) {
  'use strict';

  // ───────────────────────────── Rules without the page ─────────────────────────────

  const PREFS_KEY = 'ov43-ux15-prefs';
  const DEFAULT_PREFS = { theme: 'dark', advanced: false, wide: true };

  // Preferences from their stored text; anything unreadable gives the defaults.
  function parsePrefs(text) {
    const out = { ...DEFAULT_PREFS };
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch { data = null; }
    if (!data || typeof data !== 'object' || Array.isArray(data)) return out;
    if (data.theme === 'dark' || data.theme === 'light') out.theme = data.theme;
    if (typeof data.advanced === 'boolean') out.advanced = data.advanced;
    if (typeof data.wide === 'boolean') out.wide = data.wide;
    return out;
  }

  // Label and pressed state of the three preference buttons: each is a toggle that names its
  // setting and is pressed while that setting is on.
  function prefButtons(p) {
    return {
      theme: { label: 'Tema scuro', pressed: p.theme === 'dark' },
      mode: { label: 'Modalità avanzata', pressed: p.advanced },
      wide: { label: 'Editor grande', pressed: p.wide },
    };
  }

  function tabletLine(n) {
    if (n === 0) return 'Nessun tablet collegato';
    return n === 1 ? '1 tablet collegato' : n + ' tablet collegati';
  }

  function onlineTablets(status) {
    const list = status && Array.isArray(status.tablets) ? status.tablets : [];
    return list.filter((t) => t && t.online === true).length;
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
    const d = new Date(job.created_at);
    const when = isNaN(d.getTime()) ? '—' : d.toLocaleString('it-IT');
    return (job.name || '') + ' ' + (job.surname || '') + '  ·  ' + when;
  }

  function isArchiveScreen(detail) {
    return !!detail && detail.role === 'admin' && detail.mode === 'desktop';
  }

  root.OVLanShellLogic = {
    PREFS_KEY, parsePrefs, prefButtons, tabletLine, onlineTablets, pendingDetail, folderHealth, arrived,
    recentLabel, isArchiveScreen,
  };

  // ───────────────────────────── The dashboard ─────────────────────────────

  // `frame`: token(), reads (the read cache: json, blob), hasImage(url), openFolder(),
  // openPreview(job), checkUpdates(), openEditor() (false when the editor is not there),
  // showPath(el, text) (a path or address that wraps only after its separators) and
  // settingsPanel() (the settings panel, handed over to be shown in the settings view).
  function mount(host, template, frame) {
    const shell = {
      started: false, failed: false, active: false, view: 'dashboard', lastRefresh: 0, refreshing: false,
      shownId: '', urls: [], loaded: false, newestId: '', folderAt: 0, folderBusy: false,
      prefs: parsePrefs(null), noticeTimer: 0,
    };
    const q = (id) => host.querySelector('#' + id);
    const token = () => frame.token();
    let panel = null; // the settings panel, once handed over

    // The dashboard's own reads (not through the read cache).
    async function getJSON(path) {
      const key = token();
      if (!key) throw new Error('Postazione non autenticata');
      const res = await root.fetch(path, { headers: { Authorization: 'Bearer ' + key }, cache: 'no-store' });
      if (!res.ok) throw new Error('Il server locale ha risposto ' + res.status);
      return res.json();
    }

    function notify(message) {
      const box = q('ovsNotice');
      box.textContent = message;
      box.hidden = false;
      clearTimeout(shell.noticeTimer);
      shell.noticeTimer = setTimeout(() => { box.hidden = true; }, 5500);
    }

    function setText(id, text) { const el = q(id); if (el) el.textContent = text; }

    // ── Preferences ──

    function loadPrefs() {
      let text = null;
      try { text = root.localStorage.getItem(PREFS_KEY); } catch { text = null; }
      shell.prefs = parsePrefs(text);
    }

    function savePrefs() {
      try { root.localStorage.setItem(PREFS_KEY, JSON.stringify(shell.prefs)); } catch { /* ignored */ }
    }

    function applyPrefs() {
      const p = shell.prefs;
      const body = document.body;
      body.classList.toggle('ov43-ux-dark', p.theme === 'dark');
      body.classList.toggle('ov43-ux-essential', !p.advanced);
      const diag = q('ovsDiag');
      diag.hidden = !p.advanced;
      if (!p.advanced) diag.open = false;
      const editor = document.getElementById('ovPcImportDialog');
      if (editor) editor.classList.toggle('ov43-ux-wide', p.wide);
      const b = prefButtons(p);
      for (const [id, v] of [['ovsPrefTheme', b.theme], ['ovsPrefMode', b.mode], ['ovsPrefWide', b.wide]]) {
        const el = q(id);
        el.textContent = v.label;
        el.title = v.label;
        el.setAttribute('aria-pressed', String(v.pressed));
      }
    }

    function flip(field) {
      const p = shell.prefs;
      if (field === 'theme') p.theme = p.theme === 'dark' ? 'light' : 'dark';
      else p[field] = !p[field];
      applyPrefs();
      savePrefs();
    }

    // ── Views ──

    function showView(name) {
      shell.view = name;
      for (const v of host.querySelectorAll('.ovs-view')) v.hidden = v.dataset.view !== name;
      for (const b of host.querySelectorAll('[data-nav]')) {
        if (b.dataset.nav === name) b.setAttribute('aria-current', 'page');
        else b.removeAttribute('aria-current');
      }
      if (name === 'dashboard') refresh();
      else if (name === 'archive') loadRecent();
      else if (name === 'devices') loadDevices();
    }

    function openEditor() {
      if (!frame.openEditor()) root.alert('Editor non pronto: riapri Orvanta.');
    }

    function openUpdates() {
      showView('settings');
      frame.checkUpdates();
    }

    function nav(name) {
      if (name === 'new') openNewDialog();
      else if (name === 'folder') frame.openFolder();
      else showView(name);
    }

    // ── Home refresh ──

    function release() { for (const u of shell.urls.splice(0)) URL.revokeObjectURL(u); }

    function showImage(imgId, emptyId, url) {
      const img = q(imgId);
      img.hidden = !url;
      if (url) img.src = url; else img.removeAttribute('src');
      q(emptyId).hidden = !!url;
    }

    async function refresh() {
      if (!shell.started || shell.refreshing || document.visibilityState === 'hidden') return;
      shell.refreshing = true;
      shell.lastRefresh = Date.now();
      try {
        await homeRefresh();
      } catch (err) {
        console.error('Aggiornamento Home non riuscito', err);
        setText('ovsConnText', 'Non connesso');
        q('ovsConn').classList.add('offline');
        const last = q('ovsLastLine');
        const tail = ' · anteprima non aggiornata';
        if (!last.hidden && last.textContent.slice(-tail.length) !== tail) last.textContent += tail;
        setText('ovsTabletLine', 'Stato tablet non disponibile');
      }
      shell.refreshing = false;
    }

    async function homeRefresh() {
      const data = await frame.reads.json('/api/jobs', token());
      const jobs = data && Array.isArray(data.jobs) ? data.jobs : [];
      setText('ovsConnText', 'Connesso');
      q('ovsConn').classList.remove('offline');
      setText('ovsTabletCount', '—');
      setText('ovsLinkDetail', 'Servizio locale disponibile');
      try {
        const status = await getJSON('/api/office/status');
        const n = onlineTablets(status);
        setText('ovsTabletCount', String(n));
        setText('ovsTabletLine', tabletLine(n));
        setText('ovsTabletBtn', n > 0 ? 'Gestisci tablet' : 'Collega tablet');
        const recovery = status && status.archive_recovery_required === true;
        q('ovsRecoveryAlert').hidden = !recovery;
        if (recovery) setText('ovsLinkDetail', 'Archivio in recupero: salvataggi sospesi');
      } catch {
        setText('ovsTabletLine', 'Stato tablet non disponibile');
      }
      setText('ovsReceiving', 'In ascolto');
      try {
        const s = await getJSON('/api/lan/status');
        setText('ovsCaptureDetail', pendingDetail(s && s.pending));
      } catch {
        // The detail keeps its last text.
      }
      setText('ovsStatusMain', 'Postazione connessa');
      const newest = jobs[0] || null;
      if (!newest) { setText('ovsPhotoChip', 'In attesa'); setText('ovsSignChip', 'In attesa'); }
      const last = q('ovsLastLine');
      last.hidden = !newest;
      if (newest) last.textContent = 'Ultima acquisizione: ' + newest.name + ' ' + newest.surname;
      const newestId = newest ? newest.id : '';
      if (arrived(shell.loaded, shell.newestId, newestId)) q('ovsArrival').hidden = false;
      shell.loaded = true;
      shell.newestId = newestId;
      checkFolder();
      await updateImages(newest);
    }

    async function checkFolder() {
      if (shell.folderBusy || Date.now() - shell.folderAt <= 60000) return;
      shell.folderBusy = true;
      shell.folderAt = Date.now();
      let stateName;
      try {
        const f = await getJSON('/api/office/folder');
        stateName = f && f.state;
      } catch {
        stateName = null;
      }
      const h = folderHealth(stateName === undefined ? '' : stateName);
      setText('ovsFolderHealth', h.line);
      const alert = q('ovsFolderAlert');
      alert.hidden = !h.alert;
      if (h.alert) alert.textContent = h.alert;
      shell.folderBusy = false;
    }

    async function updateImages(job) {
      const id = job ? job.id : '';
      if (id === shell.shownId && id) return;
      release();
      showImage('ovsPhoto', 'ovsPhotoEmpty', '');
      showImage('ovsSign', 'ovsSignEmpty', '');
      if (!job) {
        shell.shownId = '';
        return;
      }
      const base = '/api/jobs/' + encodeURIComponent(job.id) + '/';
      const got = { photo: false, sign: false };
      const one = async (path, imgId, emptyId, flag) => {
        try {
          const blob = await frame.reads.blob(base + path, token());
          const url = URL.createObjectURL(blob);
          shell.urls.push(url);
          showImage(imgId, emptyId, url);
          got[flag] = true;
        } catch (err) {
          console.error('Immagine non disponibile', path, err);
        }
      };
      await Promise.all([one('photo', 'ovsPhoto', 'ovsPhotoEmpty', 'photo'),
        one('signature', 'ovsSign', 'ovsSignEmpty', 'sign')]);
      setText('ovsPhotoChip', got.photo && got.sign ? 'Ricevuta' : 'Verifica anteprima');
      setText('ovsSignChip', got.sign ? 'Ricevuta' : 'In attesa');
      q('ovsPhotoChip').classList.toggle('ok', got.photo && got.sign);
      q('ovsSignChip').classList.toggle('ok', got.sign);
      shell.shownId = got.photo && got.sign ? id : '';
    }

    // ── Recent practices and devices ──

    function emptyLine(text, isError) {
      const p = document.createElement('p');
      p.className = isError ? 'ovs-empty error' : 'ovs-empty';
      p.textContent = text;
      return p;
    }

    // The practice list over the whole archive: one page of a search at a time, its rules
    // in OVArchiveRules (archive-rules.js).
    const archive = { filters: { q: '', from: '', to: '' }, page: 0, load: 0, timer: 0 };

    function recentRow(job) {
      const row = document.createElement('div');
      row.className = 'ovs-recent-row';
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'ovs-recent-item';
      b.textContent = recentLabel(job);
      b.addEventListener('click', () => {
        const who = job.name + ' ' + job.surname;
        if (root.confirm('Vuoi aprire la cartella RINNOVO PATENTE per visualizzare i file di ' + who + '?')) frame.openFolder();
      });
      const view = document.createElement('button');
      view.type = 'button';
      view.className = 'ovs-btn small ovs-recent-preview';
      view.textContent = 'Anteprima';
      view.setAttribute('aria-label', 'Anteprima di ' + job.name + ' ' + job.surname);
      view.addEventListener('click', () => frame.openPreview(job));
      row.append(b, view);
      return row;
    }

    function showCount(text, isError) {
      const line = q('ovsArchiveCount');
      line.textContent = text;
      line.classList.toggle('error', !!isError);
    }

    async function loadRecent() {
      const R = root.OVArchiveRules;
      const list = q('ovsRecentList');
      const load = ++archive.load;
      list.setAttribute('aria-busy', 'true');
      let data;
      try {
        data = await frame.reads.json(R.jobsPath(archive.filters, archive.page, R.PAGE_SIZE), token());
      } catch (err) {
        if (load !== archive.load) return;
        list.removeAttribute('aria-busy');
        list.replaceChildren(emptyLine('Archivio non disponibile: ' + (err && err.message ? err.message : ''), true));
        showCount('', false);
        q('ovsPager').hidden = true;
        return;
      }
      if (load !== archive.load) return;
      // A page that no longer exists (after removals): the last one that does.
      const page = R.clampPage(archive.page, data && data.matched, R.PAGE_SIZE);
      if (page !== archive.page) {
        archive.page = page;
        await loadRecent();
        return;
      }
      const v = R.listState(data, archive.page, R.PAGE_SIZE, archive.filters);
      list.removeAttribute('aria-busy');
      showCount(v.count, false);
      if (v.empty) {
        list.replaceChildren(emptyLine(v.empty.title + '. ' + v.empty.text));
      } else {
        const frag = document.createDocumentFragment();
        for (const job of v.rows) frag.appendChild(recentRow(job));
        list.replaceChildren(frag);
      }
      q('ovsPager').hidden = !v.prev && !v.next;
      q('ovsPagePrev').disabled = !v.prev;
      q('ovsPageNext').disabled = !v.next;
      setText('ovsPageText', v.pageText);
    }

    // The search form: the names after a short pause in typing, the days and "Cerca" at once.
    function search(now) {
      clearTimeout(archive.timer);
      const run = () => {
        const R = root.OVArchiveRules;
        const form = R.searchFilters({ q: q('ovsSearchText').value, from: q('ovsSearchFrom').value, to: q('ovsSearchTo').value });
        if (form.error) {
          archive.load += 1;
          showCount(form.error, true);
          return;
        }
        if (!R.sameFilters(form.filters, archive.filters)) {
          archive.filters = form.filters;
          archive.page = 0;
        }
        loadRecent();
      };
      if (now) run();
      else archive.timer = setTimeout(run, 300);
    }

    function clearSearch() {
      q('ovsSearchForm').reset();
      archive.filters = { q: '', from: '', to: '' };
      archive.page = 0;
      loadRecent();
      q('ovsSearchText').focus();
    }

    function turnPage(step) {
      archive.page = Math.max(0, archive.page + step);
      loadRecent();
    }

    async function loadDevices() {
      try {
        const data = await getJSON('/api/pairing');
        const qr = q('ovsQr');
        const usable = frame.hasImage(data.qr);
        if (usable) qr.src = data.qr;
        qr.hidden = !usable;
        const url = String(data.url || '').split('#')[0];
        frame.showPath(q('ovsPairUrl'), url);
      } catch (err) {
        setText('ovsPairUrl', 'QR non disponibile: ' + err.message);
      }
    }

    // ── New-practice dialog ──

    function openNewDialog() {
      setText('ovsNewStatus', '');
      q('ovsNewStatus').classList.remove('error');
      const dialog = q('ovsNewDialog');
      if (!dialog.open) dialog.showModal();
      q('ovsNewName').focus();
    }

    function closeNewDialog() { const d = q('ovsNewDialog'); if (d.open) d.close(); }

    async function submitNew(ev) {
      ev.preventDefault();
      const form = q('ovsNewForm');
      if (!form.reportValidity()) return;
      const button = q('ovsNewSubmit');
      const status = q('ovsNewStatus');
      button.disabled = true;
      status.classList.remove('error');
      status.textContent = 'Generazione del codice…';
      const body = JSON.stringify({ name: q('ovsNewName').value, surname: q('ovsNewSurname').value });
      try {
        const res = await root.fetch('/api/lan/practice', {
          method: 'POST', cache: 'no-store', body,
          headers: { Authorization: 'Bearer ' + token(), 'Content-Type': 'application/json' },
        });
        let data;
        try { data = await res.json(); } catch { data = {}; }
        if (!res.ok || typeof data.code !== 'string') {
          throw new Error(data && data.error ? data.error : 'Il server locale ha risposto ' + res.status);
        }
        status.textContent = 'Codice: ' + data.code + ' · valido 15 minuti. Inseriscilo sul tablet. Una sola associazione.';
        form.reset();
        refresh();
      } catch (err) {
        status.classList.add('error');
        status.textContent = err && err.message ? err.message : 'PC non raggiungibile';
      }
      button.disabled = false;
    }

    // ── Starting and taking over ──

    function start() {
      host.replaceChildren(template.content.cloneNode(true));
      document.body.classList.add('ovs-body');
      panel = frame.settingsPanel();
      if (panel) {
        q('ovsSettingsSlot').appendChild(panel);
        const engine = panel.querySelector('#ovEngineLabel');
        if (engine) engine.hidden = true;
        // The assistance groups of the settings panel go to the diagnostics' tools.
        const tools = q('ovsToolsSlot');
        for (const id of ['ovPublishTools', 'ovAiCheck', 'ovRecoveryGroup', 'ovSharedGroup', 'ovSelfCheckGroup']) {
          const el = panel.querySelector('#' + id);
          if (el) tools.appendChild(el);
        }
      }
      const entry = document.getElementById('ovPcImportEntry');
      if (entry) q('ovsEditorSlot').appendChild(entry);
      wire();
      loadPrefs();
      applyPrefs();
      showVersion();
      shell.started = true;
      showView('dashboard');
    }

    async function showVersion() {
      try {
        const h = await (await root.fetch('/api/health', { cache: 'no-store' })).json();
        if (h && typeof h.version === 'string') {
          setText('ovsVersion', 'Versione ' + h.version);
          const installed = panel && panel.querySelector('#ovInstalledVersion');
          if (installed) installed.textContent = 'Versione ' + h.version;
        }
      } catch {
        // The version line stays blank.
      }
    }

    function wire() {
      for (const b of host.querySelectorAll('[data-nav]')) b.addEventListener('click', () => nav(b.dataset.nav));
      q('ovsSideUpdate').addEventListener('click', openUpdates);
      q('ovsHeroNew').addEventListener('click', openNewDialog);
      q('ovsHeroImport').addEventListener('click', openEditor);
      q('ovsTabletBtn').addEventListener('click', () => showView('devices'));
      q('ovsOpenFolder').addEventListener('click', () => frame.openFolder());
      q('ovsArrival').addEventListener('click', () => { q('ovsArrival').hidden = true; });
      q('ovsPrefTheme').addEventListener('click', () => flip('theme'));
      q('ovsPrefMode').addEventListener('click', () => flip('advanced'));
      q('ovsPrefWide').addEventListener('click', () => flip('wide'));
      q('ovsNewForm').addEventListener('submit', submitNew);
      q('ovsNewClose').addEventListener('click', closeNewDialog);
      q('ovsNewPair').addEventListener('click', () => { closeNewDialog(); showView('devices'); });
      q('ovsNewImport').addEventListener('click', () => { closeNewDialog(); openEditor(); });
      q('ovsSearchForm').addEventListener('submit', (ev) => { ev.preventDefault(); search(true); });
      q('ovsSearchText').addEventListener('input', () => search(false));
      q('ovsSearchFrom').addEventListener('change', () => search(true));
      q('ovsSearchTo').addEventListener('change', () => search(true));
      q('ovsSearchClear').addEventListener('click', clearSearch);
      q('ovsPagePrev').addEventListener('click', () => turnPage(-1));
      q('ovsPageNext').addEventListener('click', () => turnPage(1));
    }

    function setActive(on) {
      shell.active = on;
      document.body.classList.toggle('ov-lan-native', on);
      document.body.classList.toggle('ov-clean-089', on);
      host.hidden = !on;
    }

    function onRoute(ev) {
      try {
        if (isArchiveScreen(ev.detail)) {
          if (!shell.started && !shell.failed) start();
          if (shell.started) setActive(true);
        } else if (shell.started) {
          setActive(false);
        }
      } catch (err) {
        shell.failed = !shell.started;
        document.body.classList.remove('ov-lan-native', 'ov-clean-089');
        host.hidden = true;
        shell.active = false;
        console.error('Avvio della dashboard non riuscito', err);
      }
      document.documentElement.classList.remove('ov-starting');
    }

    // The folder controls of the dashboard, while the frame has the documents folder opened.
    function folderBusy(on) {
      for (const c of host.querySelectorAll('[data-ov-folder]')) c.disabled = on;
    }

    root.addEventListener('ov:route', onRoute);
    root.addEventListener('ov:jobs-changed', () => {
      if (!shell.started) return;
      if (shell.view === 'archive') loadRecent();
      refresh();
    });
    root.addEventListener('ov42:files-saved', () => {
      if (shell.started) notify('Documenti salvati nella cartella RINNOVO PATENTE.');
    });
    root.addEventListener('pagehide', (ev) => { if (!ev.persisted) release(); });
    setInterval(() => {
      if (shell.started && shell.active && Date.now() - shell.lastRefresh > 4000) refresh();
    }, 450);

    return {
      // Whether the dashboard covers the classic layer (the frame's toasts then go to notify).
      isActive: () => shell.active,
      notify,
      folderBusy,
      showView: (v) => { if (shell.started) nav(v); },
      openUpdates: () => { if (shell.started) openUpdates(); },
      // Between the essential and the advanced mode, as its own toggle does.
      toggleMode: () => { if (shell.started) flip('advanced'); },
      refresh,
    };
  }

  root.OVLanShell = { mount };
})(globalThis);
