// The page's main script: sign-in, roles and screen routing, the request wrapper and the
// connection indicator, the common timer, the PC's classic archive screen and the tablet
// capture workflow. The file is made of separate regions that talk through `OVApp`:
//   1. rules without the page (OVAppLogic), which node's test runner calls directly;
//   2. the page frame (state, requests, toast, routing, sign-in, sign-out, timer);
//   3. the archive screen of the PC;
//   4. the tablet capture workflow (its own region, behind the `OVApp.capture` hooks);
//   5. start.
(function (root) {
  'use strict';

  // ───────────────────────────── 1. Rules without the page ─────────────────────────────

  var UNREACHABLE = 'PC non raggiungibile. Controlla la rete Wi-Fi.';
  var UPDATE_BUSY = 'Aggiornamento in corso: conserva la pratica e riprova';
  var NATIVE_DEVICE = /^[0-9a-f]{32}$/;
  var NATIVE_VERSION = /^[0-9.]{1,20}$/;

  // The launch key and companion-app metadata carried by the address fragment.
  function parseLaunch(hash) {
    var params = new URLSearchParams(String(hash || '').replace(/^#/, ''));
    var admin = params.get('admin');
    var pair = params.get('pair');
    var key = admin || pair || '';
    var native = null;
    if (pair !== null && params.get('client') === 'android') {
      var device = params.get('device') || '';
      var version = params.get('version') || '';
      if (NATIVE_DEVICE.test(device) && NATIVE_VERSION.test(version)) native = { id: device, version: version };
    }
    return { key: key, native: native };
  }

  // Whether the PC counts as answering after a reply with `status`.
  function onlineAfter(status) { return status !== 502 && status !== 503 && status !== 504; }

  function isRetryable(status, message) {
    if (status === 502 || status === 503 || status === 504) return true;
    return status === 409 && message === UPDATE_BUSY;
  }

  // The error of a reply outside 200-299; `body` is the parsed JSON or undefined.
  function replyError(status, body) {
    var text = body && typeof body === 'object' && typeof body.error === 'string' ? body.error : '';
    var message = text || 'Errore server ' + status;
    return { message: message, status: status, retryable: isRetryable(status, text) };
  }

  function shownMessage(err) {
    return err && err.message ? err.message : 'Non riesco a comunicare con il PC';
  }

  // The request wrapper over `fetchFn`; `getToken()` gives the key, `setOnline(bool)` hears
  // whether the PC answered.
  function createRequester(fetchFn, getToken, setOnline) {
    return function request(path, options) {
      var opts = options || {};
      var headers = {};
      var token = getToken();
      if (token) headers.Authorization = 'Bearer ' + token;
      var init = { method: opts.method || 'GET', headers: headers, cache: 'no-store' };
      if (opts.body !== undefined) {
        headers['Content-Type'] = 'application/json';
        init.body = typeof opts.body === 'string' ? opts.body : JSON.stringify(opts.body);
      }
      return Promise.resolve()
        .then(function () { return fetchFn(path, init); })
        .then(null, function () {
          setOnline(false);
          var err = new Error(UNREACHABLE);
          err.status = 0;
          err.retryable = false;
          throw err;
        })
        .then(function (res) {
          setOnline(onlineAfter(res.status));
          if (res.status >= 200 && res.status <= 299) return res;
          return res.text().then(function (text) {
            var body;
            try { body = JSON.parse(text); } catch (e) { body = undefined; }
            var info = replyError(res.status, body);
            var err = new Error(info.message);
            err.status = info.status;
            err.retryable = info.retryable;
            throw err;
          });
        });
    };
  }

  // What to do when signing in fails: keep the stored key as unreachable-PC, or forget it.
  function signInFailure(launchKey, storedKey, err, storedRole) {
    var message = err && err.message ? String(err.message) : '';
    var ownKey = !launchKey || launchKey === storedKey;
    var unreachable = (err && err.retryable === true) || /non raggiungibile/i.test(message);
    if (ownKey && unreachable) return { forget: false, role: storedRole === 'capture' ? 'capture' : null };
    return { forget: true, role: null };
  }

  // Which screen and top-bar controls a sign-in state shows.
  function routeFor(role, mode) {
    var screen = !role ? 'login' : mode === 'capture' ? 'capture' : role === 'admin' ? 'archive' : 'capture';
    return {
      screen: screen,
      signOut: !!role,
      modeSwitch: role === 'admin',
      modeLabel: screen === 'capture' ? 'Archivio PC' : 'Acquisizione',
    };
  }

  function searchText(q) { return String(q || '').trim().toLocaleLowerCase('it-IT'); }

  function matches(job, q) {
    if (!q) return true;
    var name = job.name || '';
    var surname = job.surname || '';
    return (surname + ' ' + name + ' ' + name + ' ' + surname).toLocaleLowerCase('it-IT').indexOf(q) >= 0;
  }

  function filterJobs(jobs, query) {
    var q = searchText(query);
    return q ? jobs.filter(function (j) { return matches(j, q); }) : jobs.slice();
  }

  function initials(job) {
    var a = String(job.name || '').trim().charAt(0);
    var b = String(job.surname || '').trim().charAt(0);
    return (a + b).toLocaleUpperCase('it-IT') || '?';
  }

  function formatDate(value) {
    var d = new Date(value);
    if (!value || isNaN(d.getTime())) return '—';
    return d.toLocaleString('it-IT', {
      day: '2-digit', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit',
    });
  }

  function noun(n) { return n === 1 ? 'pratica' : 'pratiche'; }

  function clock(d) {
    var two = function (v) { return (v < 10 ? '0' : '') + v; };
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  // The part of `url` before the first `marker` (the whole text when it has none).
  function cutAt(url, marker) {
    var text = String(url || '');
    var i = text.indexOf(marker);
    return i < 0 ? text : text.slice(0, i);
  }

  // Whether a data URL carries an image (the PC sends an empty one when its QR cannot be drawn).
  function hasImage(url) { return typeof url === 'string' && /^data:[^,]*,./.test(url); }

  // Rows shown at once in the practice list; more come with "Mostra altre".
  var PAGE = 60;
  function visibleCount(matching, shown) { return Math.min(matching, Math.max(PAGE, shown || 0)); }

  var logic = {
    parseLaunch: parseLaunch, onlineAfter: onlineAfter, isRetryable: isRetryable, replyError: replyError,
    shownMessage: shownMessage, createRequester: createRequester, signInFailure: signInFailure,
    routeFor: routeFor, filterJobs: filterJobs, initials: initials, formatDate: formatDate, noun: noun,
    clock: clock, cutAt: cutAt, visibleCount: visibleCount, PAGE: PAGE, hasImage: hasImage,
    UNREACHABLE: UNREACHABLE, UPDATE_BUSY: UPDATE_BUSY,
  };
  root.OVAppLogic = logic;
  if (typeof document === 'undefined') return;

  // ───────────────────────────── 2. Page frame ─────────────────────────────

  var $ = function (id) { return document.getElementById(id); };

  var store = {
    get: function (k) { try { return root.localStorage.getItem(k); } catch (e) { return null; } },
    set: function (k, v) { try { root.localStorage.setItem(k, v); } catch (e) { /* storage full or off */ } },
    remove: function (k) { try { root.localStorage.removeItem(k); } catch (e) { /* storage off */ } },
  };

  var state = { token: '', role: null, mode: 'desktop', online: true, native: null, screen: '' };

  function setOnline(on) {
    state.online = on;
    var conn = $('connState');
    if (conn) {
      conn.classList.toggle('offline', !on);
      $('connText').textContent = on ? 'PC collegato' : 'PC non raggiungibile';
    }
    var sync = $('statSync');
    if (sync) {
      sync.textContent = on ? 'In ascolto' : 'Non collegato';
      sync.classList.toggle('offline', !on);
    }
  }

  var request = createRequester(
    function (path, init) { return root.fetch(path, init); },
    function () { return state.token; },
    setOnline);

  var toastTimer = 0;
  function toast(message) {
    // While the dashboard covers the classic layer, its notification box shows the message.
    if (document.body.classList.contains('ov-lan-native') && root.OVLanShell) root.OVLanShell.notify(message);
    var box = $('toast');
    box.textContent = message;
    box.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { box.hidden = true; }, 4600);
  }

  // Hooks of the capture workflow (region 4 replaces them); the frame only calls these.
  var capture = {
    enter: function () {},
    leave: function () {},
    markReady: function () {},
    isReady: function () { return true; },
    openQueue: function () { return Promise.resolve(); },
    heartbeat: function () {},
    busy: function () { return false; },
    hasUnsent: function () { return false; },
    discard: function () { return Promise.resolve(); },
    reset: function () {},
    fresh: function () {},
    tick: function () { return false; },
  };

  function route() {
    var r = routeFor(state.role, state.mode);
    var previous = state.screen;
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

  function signIn(key) {
    state.token = key;
    return request('/api/session')
      .then(function (res) { return res.json(); })
      .then(function (body) {
        var role = body && (body.role === 'admin' || body.role === 'capture') ? body.role : null;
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
      });
  }

  function showLoginError(message) {
    $('loginError').textContent = message || '';
  }

  function signInAtLoad() {
    var launch = parseLaunch(root.location.hash);
    state.native = launch.native;
    if (launch.key) {
      root.history.replaceState(root.history.state, '', root.location.pathname + root.location.search);
    }
    var stored = store.get('ov-device-token') || '';
    var key = launch.key || stored;
    var attempt = key ? signIn(key) : Promise.resolve();
    return attempt.then(null, function (err) {
      var decision = signInFailure(launch.key, stored, err, store.get('ov-role'));
      if (!decision.forget) {
        state.token = key;
        state.role = decision.role;
        if (state.role === 'capture') {
          state.mode = 'capture';
          toast('Offline: verifica lo stato del recupero delle acquisizioni.');
        } else {
          showLoginError(shownMessage(err));
        }
      } else {
        store.remove('ov-device-token');
        state.token = '';
        state.role = null;
        showLoginError(shownMessage(err));
      }
    }).then(function () {
      if (state.role) store.set('ov-role', state.role);
      if (state.role === 'capture' && !capture.isReady()) capture.openQueue();
      route();
      registerWorker();
    });
  }

  function registerWorker() {
    if (root.location.protocol !== 'https:' || !('serviceWorker' in navigator)) return;
    navigator.serviceWorker.register('/sw.js').then(null, function () { /* shell stays online-only */ });
  }

  function onLoginSubmit(ev) {
    ev.preventDefault();
    var field = $('loginCode');
    var key = field.value.trim();
    var button = $('loginBtn');
    if (!key) { showLoginError('Inserisci il codice di accesso.'); return; }
    button.disabled = true;
    showLoginError('');
    signIn(key).then(function () {
      store.set('ov-role', state.role);
      field.value = '';
    }, function (err) {
      state.token = '';
      state.role = null;
      showLoginError(shownMessage(err));
    }).then(function () { button.disabled = false; });
  }

  function signOut() {
    if (capture.busy()) { toast('Attendi il completamento dell’invio.'); return; }
    if (capture.hasUnsent() &&
        !root.confirm('Ci sono acquisizioni non ancora inviate o una coda non leggibile. Cancellarle e uscire?')) return;
    capture.discard().then(function () {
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
    }, function (err) {
      toast('Cancellazione non riuscita: ' + shownMessage(err));
    });
  }

  function toggleMode() {
    state.mode = state.mode === 'capture' ? 'desktop' : 'capture';
    route();
    if (state.mode === 'desktop') archive.refresh(false);
  }

  function probeSession() {
    request('/api/session').then(null, function () { /* the indicator shows the state */ });
  }

  function tick() {
    if (state.role === 'admin' && document.visibilityState === 'visible') archive.refresh(false);
    if (!capture.tick() && state.role === 'capture' && !state.online) probeSession();
  }

  // ───────────────────────────── 3. Archive screen (PC) ─────────────────────────────

  var archive = (function () {
    var jobs = [];
    var total = 0;
    var today = 0;
    var lastText = '';
    var refreshing = false;
    var again = false;
    var shown = 0;
    var pairingUrl = '';
    var latest = { id: null, load: 0, urls: [] };
    var preview = { job: null, load: 0, urls: [] };
    var folderBusy = false;

    function setStatus(text, isError) {
      var line = $('archiveStatus');
      line.textContent = text;
      line.classList.toggle('error', !!isError);
    }

    function refresh(feedback) {
      if (state.role !== 'admin') return Promise.resolve();
      if (refreshing) { if (feedback) again = true; return Promise.resolve(); }
      refreshing = true;
      if (feedback) setStatus('Aggiornamento elenco in corso…');
      return root.OVReadCache.json('/api/jobs', state.token).then(function (data) {
        setOnline(true);
        var list = data && Array.isArray(data.jobs) ? data.jobs : [];
        var t = data && typeof data.total === 'number' ? data.total : list.length;
        var d = data && typeof data.today === 'number' ? data.today : 0;
        var text = JSON.stringify([list, t, d]);
        if (text !== lastText) {
          lastText = text;
          jobs = list;
          total = t;
          today = d;
          render();
        }
        if ($('archiveStatus').classList.contains('error')) {
          setStatus('Archivio in ascolto · Le pratiche vengono aggiornate automaticamente.');
        }
        updateLatest();
        if (feedback) {
          var n = jobs.length;
          setStatus('Elenco aggiornato · ' + n + ' ' + noun(n) + ' · ' + clock(new Date()));
          toast('Elenco aggiornato: ' + n + ' ' + noun(n));
        }
      }, function (err) {
        setOnline(false);
        setStatus('Impossibile aggiornare l’elenco: ' + shownMessage(err), true);
        if (feedback) toast('Errore di aggiornamento elenco: ' + shownMessage(err));
      }).then(function () {
        refreshing = false;
        if (again) { again = false; return refresh(false); }
      });
    }

    function render() {
      $('statTotal').textContent = String(total);
      $('statToday').textContent = String(today);
      var query = $('searchInput').value;
      var matching = filterJobs(jobs, query);
      var list = $('jobList');
      var empty = $('listEmpty');
      shown = visibleCount(matching.length, shown);
      var frag = document.createDocumentFragment();
      for (var i = 0; i < shown; i += 1) frag.appendChild(row(matching[i]));
      list.replaceChildren(frag);
      empty.hidden = matching.length > 0;
      if (!matching.length) {
        var searching = searchText(query) !== '';
        $('listEmptyTitle').textContent = searching ? 'Nessun risultato' : 'Non ci sono ancora pratiche';
        $('listEmptyText').textContent = searching ? 'Prova a cercare con un altro nome.'
          : 'Collega il tablet e acquisisci la prima foto e firma.';
      }
      var more = $('moreBtn');
      more.hidden = shown >= matching.length;
      more.textContent = 'Mostra altre ' + Math.min(PAGE, matching.length - shown) + ' pratiche';
      $('listCount').textContent = matching.length === jobs.length
        ? (jobs.length < total ? 'ultime ' + jobs.length + ' di ' + total : jobs.length + ' ' + noun(jobs.length))
        : matching.length + ' di ' + jobs.length;
    }

    function row(job) {
      var li = document.createElement('li');
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'job-row';
      b.title = (job.photo_filename || '') + ' e ' + (job.signature_filename || '');
      var avatar = document.createElement('span');
      avatar.className = 'avatar';
      avatar.textContent = initials(job);
      var who = document.createElement('span');
      who.className = 'who';
      var name = document.createElement('strong');
      name.textContent = (job.name || '') + ' ' + (job.surname || '');
      var when = document.createElement('small');
      when.textContent = formatDate(job.created_at);
      who.append(name, when);
      var pills = document.createElement('span');
      pills.className = 'pills';
      pills.innerHTML = '<span class="pill">Foto ✓</span><span class="pill">Firma ✓</span>';
      var open = document.createElement('span');
      open.className = 'open';
      open.textContent = 'Apri ›';
      b.append(avatar, who, pills, open);
      b.addEventListener('click', function () { openPreview(job); });
      li.appendChild(b);
      return li;
    }

    function showMore() {
      shown += PAGE;
      render();
    }

    function onSearch() {
      shown = 0;
      render();
    }

    function release(urls) { urls.splice(0).forEach(function (u) { URL.revokeObjectURL(u); }); }

    function setImage(img, holder, url) {
      img.hidden = !url;
      if (url) img.src = url; else img.removeAttribute('src');
      holder.hidden = !!url;
    }

    function readImages(job) {
      var base = '/api/jobs/' + encodeURIComponent(job.id) + '/';
      return Promise.all([
        root.OVReadCache.blob(base + 'photo', state.token),
        root.OVReadCache.blob(base + 'signature', state.token),
      ]);
    }

    function updateLatest() {
      var job = jobs[0] || null;
      var id = job ? job.id : '';
      if (id === latest.id) return;
      var load = ++latest.load;
      if (!job) {
        latest.id = '';
        setImage($('latestPhoto'), $('latestPhotoEmpty'), '');
        setImage($('latestSign'), $('latestSignEmpty'), '');
        release(latest.urls);
        $('latestStatus').textContent = 'In attesa di acquisizione';
        return;
      }
      $('latestStatus').textContent = (job.name || '') + ' ' + (job.surname || '');
      readImages(job).then(function (blobs) {
        if (load !== latest.load) return;
        var old = latest.urls.slice();
        latest.urls = blobs.map(function (b) { return URL.createObjectURL(b); });
        setImage($('latestPhoto'), $('latestPhotoEmpty'), latest.urls[0]);
        setImage($('latestSign'), $('latestSignEmpty'), latest.urls[1]);
        latest.id = id;
        old.forEach(function (u) { URL.revokeObjectURL(u); });
      }, function (err) {
        if (load !== latest.load) return;
        // Never leave another applicant's pictures under this practice's name.
        setImage($('latestPhoto'), $('latestPhotoEmpty'), '');
        setImage($('latestSign'), $('latestSignEmpty'), '');
        release(latest.urls);
        latest.id = null;
        $('latestStatus').textContent = 'Anteprima non disponibile: ' + shownMessage(err);
      });
    }

    function openPreview(job) {
      preview.job = job;
      var load = ++preview.load;
      release(preview.urls);
      $('previewName').textContent = (job.name || '') + ' ' + (job.surname || '');
      $('previewWhen').textContent = formatDate(job.created_at);
      var photo = $('previewPhoto');
      var sign = $('previewSign');
      setImage(photo, $('previewPhotoEmpty'), '');
      setImage(sign, $('previewSignEmpty'), '');
      $('previewPhotoEmpty').textContent = 'Caricamento…';
      $('previewSignEmpty').textContent = 'Caricamento…';
      var dialog = $('previewDialog');
      if (!dialog.open) dialog.showModal();
      var base = '/api/jobs/' + encodeURIComponent(job.id) + '/';
      [['photo', photo, 'previewPhotoEmpty', 'Foto non disponibile'],
        ['signature', sign, 'previewSignEmpty', 'Firma non disponibile']].forEach(function (it) {
        root.OVReadCache.blob(base + it[0], state.token).then(function (blob) {
          if (load !== preview.load) return;
          var url = URL.createObjectURL(blob);
          preview.urls.push(url);
          setImage(it[1], $(it[2]), url);
        }, function (err) {
          if (load !== preview.load) return;
          $(it[2]).textContent = it[3];
          toast(shownMessage(err));
        });
      });
    }

    function closePreview() {
      preview.load += 1;
      preview.job = null;
      release(preview.urls);
      var dialog = $('previewDialog');
      if (dialog.open) dialog.close();
    }

    function deleteSelected() {
      var job = preview.job;
      if (!job) return;
      if (!root.confirm('Eliminare definitivamente FOTO e FIRMA di ' + job.name + ' ' + job.surname + ' dal PC?')) return;
      var button = $('deleteBtn');
      button.disabled = true;
      request('/api/jobs/' + encodeURIComponent(job.id), { method: 'DELETE' }).then(function () {
        closePreview();
        jobs = jobs.filter(function (j) { return j.id !== job.id; });
        total = Math.max(0, total - 1);
        lastText = '';
        render();
        root.OVReadCache.clear();
        again = refreshing;
        toast('Pratica eliminata.');
        root.dispatchEvent(new CustomEvent('ov:jobs-changed', { detail: { removed: job.id } }));
        return refresh(false);
      }, function (err) {
        toast(shownMessage(err));
      }).then(function () { button.disabled = false; });
    }

    function downloadSelected() {
      var job = preview.job;
      if (!job) return;
      var button = $('zipBtn');
      button.disabled = true;
      root.OVReadCache.blob('/api/jobs/' + encodeURIComponent(job.id) + '/zip', state.token).then(function (blob) {
        var url = URL.createObjectURL(blob);
        var a = document.createElement('a');
        a.href = url;
        a.download = job.name + ' ' + job.surname + '.zip';
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 2000);
      }, function (err) {
        toast(shownMessage(err));
      }).then(function () { button.disabled = false; });
    }

    function loadPairing() {
      return request('/api/pairing').then(function (res) { return res.json(); }).then(function (data) {
        pairingUrl = typeof data.url === 'string' ? data.url : '';
        var qr = hasImage(data.qr);
        if (qr) $('pairQr').src = data.qr;
        $('pairQr').hidden = !qr;
        $('pairUrl').textContent = cutAt(pairingUrl, '/#');
        $('exportFolder').textContent = typeof data.folder === 'string' ? data.folder : '';
        return data;
      }, function (err) {
        toast(shownMessage(err));
      });
    }

    function copyPairing() {
      var done = function () { toast('Indirizzo copiato.'); };
      var fail = function () { toast('Copia non disponibile: usa il QR code.'); };
      if (!pairingUrl || !navigator.clipboard) { fail(); return; }
      navigator.clipboard.writeText(pairingUrl).then(done, fail);
    }

    // Opening the documents folder in Windows; the dashboard's folder controls use it too.
    function openFolder() {
      if (folderBusy) return Promise.resolve();
      folderBusy = true;
      var controls = document.querySelectorAll('[data-ov-folder]');
      controls.forEach(function (c) { c.disabled = true; });
      return request('/api/open-folder', { method: 'POST' }).then(function () {
        toast('Apertura cartella richiesta a Windows.');
      }, function (err) {
        toast(shownMessage(err));
      }).then(function () {
        folderBusy = false;
        controls.forEach(function (c) { c.disabled = false; });
      });
    }

    function toggleSettings(open) {
      var panel = $('settingsPanel');
      var show = typeof open === 'boolean' ? open : panel.hidden;
      panel.hidden = !show;
      $('settingsToggle').setAttribute('aria-expanded', String(show));
    }

    function openUpdates() {
      toggleSettings(true);
      var check = $('updateCheckBtn');
      if (check) check.click();
      $('settingsPanel').scrollIntoView({ block: 'nearest' });
    }

    // Sign-out: nothing of the last session stays on screen.
    function forget() {
      jobs = [];
      total = 0;
      today = 0;
      lastText = '';
      latest.id = null;
      latest.load += 1;
      release(latest.urls);
      closePreview();
      render();
      setImage($('latestPhoto'), $('latestPhotoEmpty'), '');
      setImage($('latestSign'), $('latestSignEmpty'), '');
    }

    function wire() {
      $('refreshBtn').addEventListener('click', function () { refresh(true); });
      $('newCaptureBtn').addEventListener('click', function () {
        state.mode = 'capture';
        capture.fresh();
        route();
      });
      $('updatesBtn').addEventListener('click', openUpdates);
      $('searchInput').addEventListener('input', onSearch);
      $('moreBtn').addEventListener('click', showMore);
      $('closePreviewBtn').addEventListener('click', closePreview);
      $('previewDialog').addEventListener('close', function () { if (preview.job) closePreview(); });
      $('deleteBtn').addEventListener('click', deleteSelected);
      $('zipBtn').addEventListener('click', downloadSelected);
      $('copyPairBtn').addEventListener('click', copyPairing);
      $('openFolderBtn').addEventListener('click', openFolder);
      $('settingsToggle').addEventListener('click', function () { toggleSettings(); });
      root.addEventListener('pagehide', function (ev) {
        if (ev.persisted) return;
        release(latest.urls);
        release(preview.urls);
      });
    }

    return {
      refresh: refresh, loadPairing: loadPairing, openFolder: openFolder, openUpdates: openUpdates, openPreview: openPreview,
      toggleSettings: toggleSettings, forget: forget, wire: wire,
    };
  })();

  // Shared with the dashboard shell, the capture workflow and the office tools.
  root.OVApp = {
    state: state,
    store: store,
    request: request,
    toast: toast,
    route: route,
    setOnline: setOnline,
    capture: capture,
    refreshJobs: function (feedback) { return archive.refresh(!!feedback); },
    loadPairing: function () { return archive.loadPairing(); },
    openFolder: function () { return archive.openFolder(); },
    // The preview dialog of one practice (a record of the list), with ZIP download and removal.
    openPreview: function (job) { archive.openPreview(job); },
    openUpdates: function () { archive.openUpdates(); },
    toggleSettings: function (open) { archive.toggleSettings(open); },
  };

  // ───────────────────────────── 4. Tablet capture workflow ─────────────────────────────
  // The capture screen (#captureScreen) and its workflow live here. They plug into the frame
  // by replacing the functions of `OVApp.capture`: enter/leave (screen shown or left: apply
  // the current step, stop the camera), markReady (PC sign-in), isReady/openQueue (the
  // waiting list and its encrypted queue), heartbeat, busy (sending or syncing), hasUnsent
  // (captures waiting or a queue that cannot be read), discard (drop the queue before
  // sign-out), reset (clear the waiting list), fresh (a new, empty capture) and tick (the
  // 4 s timer: true when it started a synchronisation).
  // The workflow itself is OVCaptureScreen (capture-screen.js, with its rules in
  // capture-rules.js); this region mounts it and hands it the frame's services.
  (function () {
    var host = $('captureScreen');
    if (!root.OVCaptureScreen || !root.OVCaptureRules || !host) return;
    var screen = root.OVCaptureScreen.mount(host, {
      request: request,
      toast: toast,
      token: function () { return state.token; },
      role: function () { return state.role; },
      isOnline: function () { return state.online; },
      native: function () { return state.native; },
      reloadArchive: function () {
        if (state.role === 'admin' && document.visibilityState === 'visible') archive.refresh(false);
      },
    });
    ['enter', 'leave', 'markReady', 'isReady', 'openQueue', 'heartbeat', 'busy', 'hasUnsent', 'discard',
      'reset', 'fresh', 'tick'].forEach(function (name) { capture[name] = screen[name]; });
  })();

  // ───────────────────────────── 5. Start ─────────────────────────────

  function start() {
    $('loginForm').addEventListener('submit', onLoginSubmit);
    $('signOutBtn').addEventListener('click', signOut);
    $('modeSwitch').addEventListener('click', toggleMode);
    archive.wire();
    setInterval(tick, 4000);
    signInAtLoad();
  }

  start();
})(typeof window !== 'undefined' ? window : globalThis);
