// OVDraftVault: the building blocks of the client's encrypted local storage. A minimal
// key-value store on IndexedDB, a serial task runner, the expiry rule, and sealing and
// opening of a record with AES-GCM. Every browser facility is passed in, so the same code
// runs in the page and under node's test runner.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.OVDraftVault = api;
})(globalThis, function () {
  'use strict';

  const STORE = 'vault';
  const FORMAT = 2;
  const FUTURE_SLACK_MS = 1000;

  function failure(message) {
    return new Error(message);
  }

  // Opens database `name` (version 1), creating the store when missing.
  function openDatabase(indexedDB, name) {
    return new Promise((resolve, reject) => {
      let request;
      try {
        request = indexedDB.open(name, 1);
      } catch (e) {
        reject(e);
        return;
      }
      request.onupgradeneeded = () => {
        const db = request.result;
        if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE);
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error || failure('Salvataggio bozza interrotto'));
      request.onblocked = () => reject(failure('Salvataggio bozza interrotto'));
    });
  }

  // One transaction on the store; resolves with the request's result once the
  // transaction has completed (so a write is durable when the promise resolves).
  async function transact(indexedDB, name, mode, act) {
    const db = await openDatabase(indexedDB, name);
    try {
      return await new Promise((resolve, reject) => {
        let request;
        let tx;
        try {
          tx = db.transaction(STORE, mode);
          request = act(tx.objectStore(STORE));
        } catch (e) {
          reject(e);
          return;
        }
        tx.oncomplete = () => resolve(request.result);
        tx.onerror = () => reject((request && request.error) || tx.error || failure('Salvataggio bozza interrotto'));
        tx.onabort = () => reject((request && request.error) || tx.error || failure('Salvataggio bozza interrotto'));
      });
    } finally {
      db.close();
    }
  }

  function storage(indexedDB, name) {
    return {
      get: (key) => transact(indexedDB, name, 'readonly', (s) => s.get(key)),
      put: (key, value) => transact(indexedDB, name, 'readwrite', (s) => s.put(value, key)),
      clear: () => transact(indexedDB, name, 'readwrite', (s) => s.clear()),
    };
  }

  // Tasks run one at a time in call order; a failure never stops later tasks.
  function serial() {
    let tail = Promise.resolve();
    return {
      run(task) {
        const result = tail.then(() => task());
        tail = result.then(() => undefined, () => undefined);
        return result;
      },
    };
  }

  function expired(at, now, ttl) {
    if (typeof at !== 'number' || !Number.isFinite(at)) return true;
    if (at - now > FUTURE_SLACK_MS) return true;
    return now - at >= ttl;
  }

  function subtleOf(cryptoObject) {
    const c = cryptoObject || globalThis.crypto;
    if (!c || !c.subtle || typeof c.getRandomValues !== 'function') throw failure('Recupero cifrato non disponibile');
    return c;
  }

  function additionalData(at) {
    return new TextEncoder().encode(String(at));
  }

  async function seal(payload, key, cryptoObject) {
    const c = subtleOf(cryptoObject);
    const at = payload && payload.at;
    if (typeof at !== 'number' || !Number.isFinite(at)) throw failure('Data bozza non valida');
    const iv = c.getRandomValues(new Uint8Array(12));
    const plain = new TextEncoder().encode(JSON.stringify(payload));
    const encrypted = await c.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: additionalData(at) }, key, plain);
    return { format: FORMAT, at, iv: Array.from(iv), ciphertext: new Uint8Array(encrypted) };
  }

  function ivBytes(iv) {
    if (!Array.isArray(iv) || iv.length !== 12) return null;
    for (const b of iv) if (!Number.isInteger(b) || b < 0 || b > 255) return null;
    return new Uint8Array(iv);
  }

  function cipherBytes(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    return null;
  }

  async function open(record, key, now, ttl, cryptoObject) {
    if (!record || typeof record !== 'object' || record.format !== FORMAT) throw failure('Formato bozza non supportato');
    if (expired(record.at, now, ttl)) return null;
    const c = subtleOf(cryptoObject);
    const iv = ivBytes(record.iv);
    const data = cipherBytes(record.ciphertext);
    if (!iv || !data) throw failure('Bozza non leggibile');
    let plain;
    try {
      plain = await c.subtle.decrypt({ name: 'AES-GCM', iv, additionalData: additionalData(record.at) }, key, data);
    } catch {
      throw failure('Bozza non leggibile');
    }
    let payload;
    try {
      payload = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain));
    } catch {
      throw failure('Bozza non leggibile');
    }
    if (!payload || typeof payload !== 'object' || payload.at !== record.at) throw failure('Data bozza non valida');
    return payload;
  }

  return { storage, serial, expired, seal, open };
});
