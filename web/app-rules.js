// OVAppLogic: the page frame's rules without a page. The launch fragment, the request
// wrapper and its `retryable` rule, what a failed sign-in means, which screen a sign-in
// state shows, and the archive list's search, paging and labels. The frame (app.js) and the
// archive screen (archive-screen.js) apply them; node's tests call them directly.
(function (root) {
  'use strict';

  const UNREACHABLE = 'PC non raggiungibile. Controlla la rete Wi-Fi.';
  const UPDATE_BUSY = 'Aggiornamento in corso: conserva la pratica e riprova';
  const NATIVE_DEVICE = /^[0-9a-f]{32}$/;
  const NATIVE_VERSION = /^[0-9.]{1,20}$/;

  // The launch key and companion-app metadata carried by the address fragment.
  function parseLaunch(hash) {
    const params = new URLSearchParams(String(hash || '').replace(/^#/, ''));
    const admin = params.get('admin');
    const pair = params.get('pair');
    const key = admin || pair || '';
    let native = null;
    if (pair !== null && params.get('client') === 'android') {
      const device = params.get('device') || '';
      const version = params.get('version') || '';
      if (NATIVE_DEVICE.test(device) && NATIVE_VERSION.test(version)) native = { id: device, version };
    }
    return { key, native };
  }

  // Whether the PC counts as answering after a reply with `status`.
  function onlineAfter(status) { return status !== 502 && status !== 503 && status !== 504; }

  function isRetryable(status, message) {
    if (status === 502 || status === 503 || status === 504) return true;
    return status === 409 && message === UPDATE_BUSY;
  }

  // The error of a reply outside 200-299; `body` is the parsed JSON or undefined.
  function replyError(status, body) {
    const text = body && typeof body === 'object' && typeof body.error === 'string' ? body.error : '';
    const message = text || 'Errore server ' + status;
    return { message, status, retryable: isRetryable(status, text) };
  }

  function shownMessage(err) {
    return err && err.message ? err.message : 'Non riesco a comunicare con il PC';
  }

  function requestError(message, status, retryable) {
    const err = new Error(message);
    err.status = status;
    err.retryable = retryable;
    return err;
  }

  // The request wrapper over `fetchFn`; `getToken()` gives the key, `setOnline(bool)` hears
  // whether the PC answered.
  function createRequester(fetchFn, getToken, setOnline) {
    return async function request(path, options) {
      const opts = options || {};
      const headers = {};
      const token = getToken();
      if (token) headers.Authorization = 'Bearer ' + token;
      const init = { method: opts.method || 'GET', headers, cache: 'no-store' };
      if (opts.body !== undefined) {
        headers['Content-Type'] = 'application/json';
        init.body = typeof opts.body === 'string' ? opts.body : JSON.stringify(opts.body);
      }
      let res;
      try {
        res = await fetchFn(path, init);
      } catch {
        setOnline(false);
        throw requestError(UNREACHABLE, 0, false);
      }
      setOnline(onlineAfter(res.status));
      if (res.status >= 200 && res.status <= 299) return res;
      const text = await res.text();
      let body;
      try { body = JSON.parse(text); } catch { body = undefined; }
      const info = replyError(res.status, body);
      throw requestError(info.message, info.status, info.retryable);
    };
  }

  // What to do when signing in fails: keep the stored key as unreachable-PC, or forget it.
  function signInFailure(launchKey, storedKey, err, storedRole) {
    const message = err && err.message ? String(err.message) : '';
    const ownKey = !launchKey || launchKey === storedKey;
    const unreachable = (err && err.retryable === true) || /non raggiungibile/i.test(message);
    if (ownKey && unreachable) return { forget: false, role: storedRole === 'capture' ? 'capture' : null };
    return { forget: true, role: null };
  }

  // Which screen and top-bar controls a sign-in state shows.
  function routeFor(role, mode) {
    const screen = !role ? 'login' : mode === 'capture' ? 'capture' : role === 'admin' ? 'archive' : 'capture';
    return {
      screen,
      signOut: !!role,
      modeSwitch: role === 'admin',
      modeLabel: screen === 'capture' ? 'Archivio PC' : 'Acquisizione',
    };
  }

  function searchText(q) { return String(q || '').trim().toLocaleLowerCase('it-IT'); }

  function matches(job, q) {
    if (!q) return true;
    const name = job.name || '';
    const surname = job.surname || '';
    return (surname + ' ' + name + ' ' + name + ' ' + surname).toLocaleLowerCase('it-IT').indexOf(q) >= 0;
  }

  function filterJobs(jobs, query) {
    const q = searchText(query);
    return q ? jobs.filter((j) => matches(j, q)) : jobs.slice();
  }

  function initials(job) {
    const a = String(job.name || '').trim().charAt(0);
    const b = String(job.surname || '').trim().charAt(0);
    return (a + b).toLocaleUpperCase('it-IT') || '?';
  }

  function formatDate(value) {
    const d = new Date(value);
    if (!value || isNaN(d.getTime())) return '—';
    return d.toLocaleString('it-IT', {
      day: '2-digit', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit',
    });
  }

  function noun(n) { return n === 1 ? 'pratica' : 'pratiche'; }

  function clock(d) {
    const two = (v) => (v < 10 ? '0' : '') + v;
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  // The part of `url` before the first `marker` (the whole text when it has none).
  function cutAt(url, marker) {
    const text = String(url || '');
    const i = text.indexOf(marker);
    return i < 0 ? text : text.slice(0, i);
  }

  // Whether a data URL carries an image (the PC sends an empty one when its QR cannot be drawn).
  function hasImage(url) { return typeof url === 'string' && /^data:[^,]*,./.test(url); }

  // Rows shown at once in the practice list; more come with "Mostra altre".
  const PAGE = 60;
  function visibleCount(matching, shown) { return Math.min(matching, Math.max(PAGE, shown || 0)); }

  // What the practice list shows for `jobs` (of `total` archived), the search `query` and the
  // rows `shown` so far: the rows, the count beside the title, the "Mostra altre" button and,
  // for an empty list, its two lines.
  function listView(jobs, total, query, shown) {
    const matching = filterJobs(jobs, query);
    const rows = visibleCount(matching.length, shown);
    const searching = searchText(query) !== '';
    let count;
    if (matching.length !== jobs.length) count = matching.length + ' di ' + jobs.length;
    else if (jobs.length < total) count = 'ultime ' + jobs.length + ' di ' + total;
    else count = jobs.length + ' ' + noun(jobs.length);
    return {
      rows: matching.slice(0, rows),
      shown: rows,
      count,
      more: rows < matching.length ? 'Mostra altre ' + Math.min(PAGE, matching.length - rows) + ' pratiche' : null,
      empty: matching.length ? null : searching
        ? { title: 'Nessun risultato', text: 'Prova a cercare con un altro nome.' }
        : { title: 'Non ci sono ancora pratiche', text: 'Collega il tablet e acquisisci la prima foto e firma.' },
    };
  }

  // A path or an address in the pieces a line may break between: each ends with its run of
  // separators ("/" or "\\"), so a long path wraps after a folder's name, never inside it (the
  // browser finds no break after a slash followed by a letter, nor after a backslash).
  function pathSegments(text) {
    const t = String(text ?? '');
    return t ? t.match(/[^/\\]*(?:[/\\]+|$)/g).filter((x) => x !== '') : [];
  }

  root.OVAppLogic = {
    parseLaunch, onlineAfter, isRetryable, replyError, shownMessage, createRequester, signInFailure,
    routeFor, searchText, filterJobs, initials, formatDate, noun, clock, cutAt, visibleCount, listView, PAGE,
    hasImage, UNREACHABLE, UPDATE_BUSY, pathSegments,
  };
})(globalThis);
