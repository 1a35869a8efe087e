// OVReadCache: authenticated reads of the practice list and of practice images, shared by
// the dashboard and the archive screen. Reads of the same resource with the same key that
// overlap share one request, and a JSON result is reused for 350 ms; nothing is kept
// longer, so no customer data stays in the page beyond that window.
(function (root) {
  'use strict';

  const HOLD_MS = 350;

  function readError(message, status) {
    const err = new Error(message);
    err.status = status || 0;
    return err;
  }

  // The reply's JSON `error` text, or '' when it has none.
  async function errorText(res) {
    try {
      const body = await res.json();
      return body && typeof body.error === 'string' && body.error ? body.error : '';
    } catch {
      return '';
    }
  }

  // Builds a cache over `fetchFn` (the browser's fetch) and `now` (milliseconds).
  function create(fetchFn, now) {
    const inFlight = new Map();
    let last = null; // {key, at, value}: the single most recent JSON result

    async function load(type, path, token) {
      let res;
      try {
        res = await fetchFn(path, { headers: { Authorization: 'Bearer ' + token }, cache: 'no-store' });
      } catch {
        throw readError('PC non raggiungibile. Controlla la rete.', 0);
      }
      if (!res.ok) throw readError((await errorText(res)) || 'Errore server ' + res.status, res.status);
      return type === 'json' ? res.json() : res.blob();
    }

    // Not async: overlapping reads must get the very same pending result.
    function read(type, path, token) {
      if (!token) return Promise.reject(readError('Postazione non autenticata', 401));
      const key = type + '\n' + token + '\n' + path;
      if (type === 'json' && last && last.key === key && now() - last.at < HOLD_MS) {
        return Promise.resolve(last.value);
      }
      const pending = inFlight.get(key);
      if (pending) return pending;
      const entry = load(type, path, token).then((value) => {
        if (type === 'json') last = { key, at: now(), value };
        return value;
      });
      inFlight.set(key, entry);
      const settle = () => { if (inFlight.get(key) === entry) inFlight.delete(key); };
      entry.then(settle, settle);
      return entry;
    }

    return {
      json: (path, token) => read('json', path, token),
      blob: (path, token) => read('blob', path, token),
      // Forgets the held result and the reads in flight: the next read asks the PC again
      // (after a practice was removed, the list must not come back from the window).
      clear: () => { last = null; inFlight.clear(); },
    };
  }

  root.OVReadCache = create((path, options) => root.fetch(path, options), () => Date.now());
  root.OVReadCache.create = create;
})(globalThis);
