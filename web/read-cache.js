// OVReadCache: authenticated reads of the practice list and of practice images, shared by
// the dashboard and the archive screen. Reads of the same resource with the same key that
// overlap share one request, and a JSON result is reused for 350 ms; nothing is kept
// longer, so no customer data stays in the page beyond that window.
(function (root) {
  'use strict';

  var HOLD_MS = 350;

  function readError(message, status) {
    var err = new Error(message);
    err.status = status || 0;
    return err;
  }

  // Builds a cache over `fetchFn` (the browser's fetch) and `now` (milliseconds).
  function create(fetchFn, now) {
    var inFlight = new Map();
    var last = null; // {key, at, value}: the single most recent JSON result

    function load(type, path, token) {
      return Promise.resolve()
        .then(function () {
          return fetchFn(path, { headers: { Authorization: 'Bearer ' + token }, cache: 'no-store' });
        })
        .then(null, function () { throw readError('PC non raggiungibile. Controlla la rete.', 0); })
        .then(function (res) {
          if (!res.ok) {
            return res.json().then(
              function (body) {
                var text = body && typeof body.error === 'string' && body.error ? body.error : '';
                return text;
              },
              function () { return ''; })
              .then(function (text) {
                throw readError(text || 'Errore server ' + res.status, res.status);
              });
          }
          return type === 'json' ? res.json() : res.blob();
        });
    }

    function read(type, path, token) {
      if (!token) return Promise.reject(readError('Postazione non autenticata', 401));
      var key = type + '\n' + token + '\n' + path;
      if (type === 'json' && last && last.key === key && now() - last.at < HOLD_MS) {
        return Promise.resolve(last.value);
      }
      var pending = inFlight.get(key);
      if (pending) return pending;
      var entry = load(type, path, token).then(function (value) {
        if (type === 'json') last = { key: key, at: now(), value: value };
        return value;
      });
      inFlight.set(key, entry);
      var settle = function () { if (inFlight.get(key) === entry) inFlight.delete(key); };
      entry.then(settle, settle);
      return entry;
    }

    return {
      json: function (path, token) { return read('json', path, token); },
      blob: function (path, token) { return read('blob', path, token); },
      // Forgets the held result and the reads in flight: the next read asks the PC again
      // (after a practice was removed, the list must not come back from the window).
      clear: function () { last = null; inFlight.clear(); },
    };
  }

  root.OVReadCache = create(
    function (path, options) { return root.fetch(path, options); },
    function () { return Date.now(); });
  root.OVReadCache.create = create;
})(typeof window !== 'undefined' ? window : globalThis);
