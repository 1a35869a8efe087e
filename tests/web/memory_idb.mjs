// In-memory stand-ins for the browser facilities the client's storage code uses, for node's
// test runner: an IndexedDB factory and a Web Locks manager. They keep the rules the code
// relies on: values are structured clones, writes become visible only when their transaction
// commits, transactions of a database run one after another, a transaction goes inactive
// after the task that created it (a request added later throws), and faults can be injected.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const later = (fn) => setImmediate(fn);

function domError(name, message) {
  const e = new Error(message || name);
  e.name = name;
  return e;
}

class Request {
  constructor() {
    this.result = undefined;
    this.error = null;
    this.onsuccess = null;
    this.onerror = null;
  }
}

class Transaction {
  constructor(db, names, mode) {
    this.db = db;
    this.names = names;
    this.mode = mode;
    this.error = null;
    this.oncomplete = null;
    this.onerror = null;
    this.onabort = null;
    this.active = true;
    this.requests = [];
    this.staged = null;
    later(() => { this.active = false; });
  }

  objectStore(name) {
    if (!this.names.includes(name)) throw domError('NotFoundError');
    const tx = this;
    const op = (fn, writes) => {
      if (!tx.active) throw domError('TransactionInactiveError');
      if (writes && tx.mode === 'readonly') throw domError('ReadOnlyError');
      const r = new Request();
      tx.requests.push({ r, fn: () => fn(tx.staged.get(name)) });
      return r;
    };
    return {
      get: (key) => op((s) => (s.has(key) ? structuredClone(s.get(key)) : undefined), false),
      put: (value, key) => {
        const copy = structuredClone(value); // throws DataCloneError like the real one
        return op((s) => { s.set(key, copy); return key; }, true);
      },
      delete: (key) => op((s) => { s.delete(key); return undefined; }, true),
      clear: () => op((s) => { s.clear(); return undefined; }, true),
    };
  }

  // Runs the queued requests one per task, then commits or aborts.
  run(done) {
    // The transaction sees the data committed before it starts.
    this.staged = new Map(this.names.map((n) => [n, new Map(this.db.data.stores.get(n))]));
    const step = () => {
      const next = this.requests.shift();
      if (!next) return this.finish(done);
      const fault = this.db.factory.takeFault('request');
      try {
        if (fault) throw domError(fault);
        next.r.result = next.fn();
        this.active = true;
        next.r.onsuccess?.({ target: next.r });
        this.active = false;
      } catch (e) {
        next.r.error = e;
        this.active = true;
        next.r.onerror?.({ target: next.r });
        this.onerror?.({ target: next.r });
        this.active = false;
        this.error = e;
        return this.abort(done);
      }
      later(step);
    };
    later(step);
  }

  finish(done) {
    if (this.db.factory.takeFault('abort')) return this.abort(done);
    if (this.mode === 'readwrite') for (const [n, s] of this.staged) this.db.data.stores.set(n, s);
    later(() => { this.oncomplete?.({ target: this }); done(); });
  }

  abort(done) {
    later(() => { this.onabort?.({ target: this }); done(); });
  }
}

class Connection {
  constructor(factory, data) {
    this.factory = factory;
    this.data = data;
    this.closed = false;
    this.upgrading = false;
    const stores = data.stores;
    this.objectStoreNames = { contains: (n) => stores.has(n), get length() { return stores.size; } };
  }

  createObjectStore(name) {
    if (!this.upgrading) throw domError('InvalidStateError');
    if (this.data.stores.has(name)) throw domError('ConstraintError');
    this.data.stores.set(name, new Map());
    return {};
  }

  transaction(names, mode = 'readonly') {
    if (this.closed) throw domError('InvalidStateError');
    const list = Array.isArray(names) ? names : [names];
    for (const n of list) if (!this.data.stores.has(n)) throw domError('NotFoundError');
    const tx = new Transaction(this, list, mode);
    this.data.queue.push(tx);
    if (this.data.queue.length === 1) this.factory.pump(this.data);
    return tx;
  }

  close() {
    this.closed = true;
  }
}

export class MemoryIndexedDB {
  constructor() {
    this.databases = new Map();
    this.faults = [];
    this.opens = 0;
  }

  // Makes a later operation fail: 'request' (the next request errors with `name`),
  // 'abort' (the next transaction aborts at commit without an error), 'open'.
  inject(kind, name = 'UnknownError') {
    this.faults.push({ kind, name });
  }

  takeFault(kind) {
    const i = this.faults.findIndex((f) => f.kind === kind);
    if (i < 0) return null;
    return this.faults.splice(i, 1)[0].name;
  }

  pump(data) {
    const tx = data.queue[0];
    if (!tx) return;
    tx.run(() => {
      data.queue.shift();
      this.pump(data);
    });
  }

  open(name, version = 1) {
    const r = new Request();
    r.onupgradeneeded = null;
    r.onblocked = null;
    this.opens++;
    later(() => {
      const fault = this.takeFault('open');
      if (fault) {
        r.error = domError(fault);
        r.onerror?.({ target: r });
        return;
      }
      let data = this.databases.get(name);
      if (data && data.version > version) {
        r.error = domError('VersionError');
        r.onerror?.({ target: r });
        return;
      }
      const upgrade = !data || data.version < version;
      if (!data) {
        data = { version, stores: new Map(), queue: [] };
        this.databases.set(name, data);
      }
      const conn = new Connection(this, data);
      r.result = conn;
      if (upgrade) {
        data.version = version;
        conn.upgrading = true;
        r.onupgradeneeded?.({ target: r, oldVersion: 0, newVersion: version });
        conn.upgrading = false;
      }
      r.onsuccess?.({ target: r });
    });
    return r;
  }

  // The committed contents of one store, as stored (for tests that read storage raw).
  raw(name, store = 'vault') {
    const data = this.databases.get(name);
    return data?.stores.get(store) ?? new Map();
  }
}

// Exclusive locks by name, granted in request order.
export class MemoryLocks {
  constructor() {
    this.tails = new Map();
    this.requests = [];
  }

  request(name, options, callback) {
    if (typeof options === 'function') callback = options;
    this.requests.push({ name, mode: options?.mode ?? 'exclusive' });
    const prev = this.tails.get(name) ?? Promise.resolve();
    const result = prev.then(() => callback({ name, mode: 'exclusive' }));
    this.tails.set(name, result.then(() => {}, () => {}));
    return result;
  }
}
