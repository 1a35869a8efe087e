// The page frame: sign-in, roles and screen routing with the `ov:route` event, the request
// wrapper and the connection indicator, the toast, sign-out and the common 4 s timer. It
// mounts the screens once, each on its own element, and hands each the collaborators it
// uses: the archive screen (OVArchiveScreen, archive-screen.js), the tablet capture screen
// (OVCaptureScreen, capture-screen.js) and the PC dashboard (OVLanShell, ov-lan-shell.js).
// Its rules are OVAppLogic (app-rules.js). `OVApp` is what the later modules (settings,
// office tools, editor) may use of it.
(function (root) {
  'use strict';
  const L = root.OVAppLogic;
  const $ = (id) => document.getElementById(id);

  const store = {
    get: (k) => { try { return root.localStorage.getItem(k); } catch { return null; } },
    set: (k, v) => { try { root.localStorage.setItem(k, v); } catch { /* storage full or off */ } },
    remove: (k) => { try { root.localStorage.removeItem(k); } catch { /* storage off */ } },
  };

  const state = { token: '', role: null, mode: 'desktop', online: true, native: null, screen: '' };

  // Without the capture screen (a script that failed to load) the frame still signs in and
  // routes; these stand in for it.
  const NO_CAPTURE = {
    enter() {}, leave() {}, markReady() {}, isReady: () => true, openQueue: async () => {}, heartbeat() {},
    busy: () => false, hasUnsent: () => false, discard: async () => {}, reset() {}, fresh() {}, tick: () => false,
  };
  // The screens, mounted below.
  let archive = null;
  let capture = NO_CAPTURE;
  let dashboard = null;

  function setOnline(on) {
    state.online = on;
    $('connState').classList.toggle('offline', !on);
    $('connText').textContent = on ? 'PC collegato' : 'PC non raggiungibile';
    if (archive) archive.showOnline(on);
  }

  const request = L.createRequester((path, init) => root.fetch(path, init), () => state.token, setOnline);

  let toastTimer = 0;
  function toast(message) {
    // While the dashboard covers the classic layer, its notification box shows the message.
    if (dashboard && dashboard.isActive()) dashboard.notify(message);
    const box = $('toast');
    box.textContent = message;
    box.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { box.hidden = true; }, 4600);
  }

  // ── Actions the frame lends to the screens ──

  // The update check of the settings module (lan-admin.js, which loads after this file).
  function checkUpdates() {
    if (root.OVAdmin) root.OVAdmin.checkUpdates();
  }

  // The PC import editor's dialog; false when the editor is not there.
  function openEditor() {
    const editor = root.OVImportEditor;
    if (!editor || typeof editor.open !== 'function') return false;
    editor.open();
    return true;
  }

  // Opening the documents folder in Windows; every folder control is disabled meanwhile.
  let folderBusy = false;
  async function openFolder() {
    if (folderBusy) return;
    folderBusy = true;
    archive.folderBusy(true);
    if (dashboard) dashboard.folderBusy(true);
    try {
      await request('/api/open-folder', { method: 'POST' });
      toast('Apertura della cartella richiesta.');
    } catch (err) {
      toast(L.shownMessage(err));
    }
    folderBusy = false;
    archive.folderBusy(false);
    if (dashboard) dashboard.folderBusy(false);
  }

  function startCapture() {
    state.mode = 'capture';
    capture.fresh();
    route();
  }

  // ── The screens, mounted once ──

  archive = root.OVArchiveScreen.mount($('archiveScreen'), $('previewDialog'), {
    request, toast, setOnline, startCapture, openFolder, checkUpdates,
    reads: root.OVReadCache,
    token: () => state.token,
    role: () => state.role,
  });

  const captureHost = $('captureScreen');
  if (root.OVCaptureScreen && root.OVCaptureRules && captureHost) {
    capture = root.OVCaptureScreen.mount(captureHost, {
      request, toast,
      token: () => state.token,
      role: () => state.role,
      isOnline: () => state.online,
      native: () => state.native,
      reloadArchive: () => {
        if (state.role === 'admin' && document.visibilityState === 'visible') archive.refresh(false);
      },
    });
  }

  // A path or an address written into `el` as its pieces (`.ov-path-piece`, kept whole on a
  // line unless one alone is wider than it): a long one wraps after a separator, never at a
  // hyphen or inside a name, and a copy of it is the same text.
  function showPath(el, text) {
    el.replaceChildren(...L.pathSegments(text).map((p) => {
      const piece = document.createElement('span');
      piece.className = 'ov-path-piece';
      piece.textContent = p;
      return piece;
    }));
  }

  if (root.OVLanShell) {
    dashboard = root.OVLanShell.mount($('ovLanShellHost'), $('ovLanShellTemplate'), {
      openFolder, checkUpdates, openEditor, showPath,
      reads: root.OVReadCache,
      hasImage: L.hasImage,
      token: () => state.token,
      openPreview: (job) => archive.openPreview(job),
      settingsPanel: () => archive.lendSettings(),
    });
  }

  // ── Routing and sign-in ──

  function route() {
    const r = L.routeFor(state.role, state.mode);
    const previous = state.screen;
    state.screen = r.screen;
    $('loginScreen').hidden = r.screen !== 'login';
    $('archiveScreen').hidden = r.screen !== 'archive';
    $('captureScreen').hidden = r.screen !== 'capture';
    $('topBar').hidden = !r.signOut;
    $('signOutBtn').hidden = !r.signOut;
    $('modeSwitch').hidden = !r.modeSwitch;
    $('modeSwitch').textContent = r.modeLabel;
    document.body.dataset.screen = r.screen;
    if (r.screen === 'capture') capture.enter();
    else if (previous === 'capture') capture.leave();
    root.dispatchEvent(new CustomEvent('ov:route', { detail: { role: state.role, mode: state.mode } }));
  }

  async function signIn(key) {
    state.token = key;
    const body = await (await request('/api/session')).json();
    const role = body && (body.role === 'admin' || body.role === 'capture') ? body.role : null;
    if (!role) throw new Error('Risposta del PC non valida');
    state.role = role;
    store.set('ov-device-token', key);
    state.mode = role === 'admin' ? 'desktop' : 'capture';
    route();
    if (role === 'admin') {
      capture.markReady();
      archive.refresh(false);
      archive.loadPairing();
    } else {
      capture.openQueue();
      capture.heartbeat();
    }
  }

  function showLoginError(message) {
    $('loginError').textContent = message || '';
  }

  async function signInAtLoad() {
    const launch = L.parseLaunch(root.location.hash);
    state.native = launch.native;
    if (launch.key) {
      root.history.replaceState(root.history.state, '', root.location.pathname + root.location.search);
    }
    const stored = store.get('ov-device-token') || '';
    const key = launch.key || stored;
    try {
      if (key) await signIn(key);
    } catch (err) {
      const decision = L.signInFailure(launch.key, stored, err, store.get('ov-role'));
      if (!decision.forget) {
        state.token = key;
        state.role = decision.role;
        if (state.role === 'capture') {
          state.mode = 'capture';
          toast('Offline: verifica lo stato del recupero delle acquisizioni.');
        } else {
          showLoginError(L.shownMessage(err));
        }
      } else {
        store.remove('ov-device-token');
        state.token = '';
        state.role = null;
        showLoginError(L.shownMessage(err));
      }
    }
    if (state.role) store.set('ov-role', state.role);
    if (state.role === 'capture' && !capture.isReady()) capture.openQueue();
    route();
    registerWorker();
  }

  async function registerWorker() {
    if (root.location.protocol !== 'https:' || !('serviceWorker' in navigator)) return;
    try {
      await navigator.serviceWorker.register('/sw.js');
    } catch {
      // The shell stays online-only.
    }
  }

  async function onLoginSubmit(ev) {
    ev.preventDefault();
    const field = $('loginCode');
    const key = field.value.trim();
    const button = $('loginBtn');
    if (!key) { showLoginError('Inserisci il codice di accesso.'); return; }
    button.disabled = true;
    showLoginError('');
    try {
      await signIn(key);
      store.set('ov-role', state.role);
      field.value = '';
    } catch (err) {
      state.token = '';
      state.role = null;
      showLoginError(L.shownMessage(err));
    }
    button.disabled = false;
  }

  async function signOut() {
    if (capture.busy()) { toast('Attendi il completamento dell’invio.'); return; }
    if (capture.hasUnsent() &&
        !root.confirm('Ci sono acquisizioni non ancora inviate o una coda non leggibile. Cancellarle e uscire?')) return;
    try {
      await capture.discard();
    } catch (err) {
      toast('Cancellazione non riuscita: ' + L.shownMessage(err));
      return;
    }
    capture.leave();
    capture.reset();
    state.token = '';
    state.role = null;
    state.mode = 'desktop';
    store.remove('ov-device-token');
    store.remove('ov-role');
    archive.forget();
    showLoginError('');
    route();
  }

  function toggleMode() {
    state.mode = state.mode === 'capture' ? 'desktop' : 'capture';
    route();
    if (state.mode === 'desktop') archive.refresh(false);
  }

  function tick() {
    if (state.role === 'admin' && document.visibilityState === 'visible') archive.refresh(false);
    if (!capture.tick() && state.role === 'capture' && !state.online) {
      request('/api/session').catch(() => { /* the indicator shows the state */ });
    }
  }

  // ── Named actions for the modules that load after the frame (editor, settings, office
  // tools): each goes to the dashboard while it covers the classic layer, else to the
  // archive screen. ──

  const covered = () => !!dashboard && dashboard.isActive();

  // The settings with an update check.
  function openUpdates() {
    if (covered()) dashboard.openUpdates();
    else archive.openUpdates();
  }

  // The settings, read afresh on the dashboard as its settings entry does.
  function openSettings() {
    if (!covered()) { archive.toggleSettings(true); return; }
    dashboard.showView('settings');
    if (root.OVAdmin) root.OVAdmin.loadConfig();
  }

  // The dashboard's new-practice dialog; false on the classic screens, which have none.
  function newPractice() {
    if (!covered()) return false;
    dashboard.showView('new');
    return true;
  }

  root.OVApp = {
    state, store, request, toast, route, setOnline, capture,
    refreshJobs: (feedback) => archive.refresh(!!feedback),
    loadPairing: () => archive.loadPairing(),
    openFolder, showPath,
    // The preview dialog of one practice (a record of the list), with ZIP download and removal.
    openPreview: (job) => archive.openPreview(job),
    openUpdates, openSettings, newPractice,
    // The settings entry as its shortcut presses it: the dashboard's settings view, or the
    // classic panel opened or closed.
    settingsEntry: () => { if (covered()) openSettings(); else archive.toggleSettings(); },
    // The dashboard's essential / advanced mode (nothing on the classic screens).
    toggleAdvanced: () => { if (covered()) dashboard.toggleMode(); },
    toggleSettings: (open) => archive.toggleSettings(open),
  };

  $('loginForm').addEventListener('submit', onLoginSubmit);
  $('signOutBtn').addEventListener('click', signOut);
  $('modeSwitch').addEventListener('click', toggleMode);
  setInterval(tick, 4000);
  signInAtLoad();
})(globalThis);
