// The tablets' service worker on fake worker globals: what it stores, what it answers
// offline, and what it always leaves to the network.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const sourceDir = process.env.ORVANTA_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const script = readFileSync(path.join(sourceDir, 'web', 'sw.js'), 'utf8');
const ORIGIN = 'https://192.168.1.20:18886';

function worker({ network = true } = {}) {
  const stores = new Map([['orvanta-shell-lan-0911', new Map()]]);
  const listeners = {};
  const fetched = [];
  const cacheOf = (name) => {
    if (!stores.has(name)) stores.set(name, new Map());
    const m = stores.get(name);
    return {
      addAll: async (list) => { for (const p of list) m.set(p, `net:${p}`); },
      put: async (key, res) => { m.set(key, res.body); },
      match: async (key) => (m.has(key) ? { body: m.get(key), cached: true } : undefined),
    };
  };
  const self = {
    location: new URL(ORIGIN + '/sw.js'),
    addEventListener: (type, fn) => { listeners[type] = fn; },
    skipWaiting: async () => { self.skipped = true; },
    clients: { claim: async () => { self.claimed = true; } },
  };
  const context = {
    self, URL, console,
    caches: {
      open: async (name) => cacheOf(name),
      keys: async () => [...stores.keys()],
      delete: async (name) => stores.delete(name),
    },
    fetch: async (req) => {
      fetched.push(req.url);
      if (!worker.network) throw new TypeError('Failed to fetch');
      return { ok: true, body: `fresh:${new URL(req.url).pathname}`, clone() { return { body: this.body }; } };
    },
    Response: { error: () => ({ error: true }) },
  };
  const worker = { network, stores, fetched, self };
  vm.runInNewContext(script, context);
  worker.dispatch = async (type, event = {}) => {
    const waits = [];
    let response;
    listeners[type]({ ...event, waitUntil: (p) => waits.push(p), respondWith: (p) => { response = p; } });
    await Promise.all(waits);
    return response === undefined ? undefined : await response;
  };
  worker.get = (p, method = 'GET', origin = ORIGIN) => worker.dispatch('fetch', { request: { method, url: origin + p } });
  return worker;
}

test('install stores the page files; activation drops older caches and takes control', async () => {
  const w = worker();
  await w.dispatch('install');
  const shell = w.stores.get('orvanta-shell-lan-0912');
  const pageFiles = ['/', '/index.html', '/styles.css', '/app.js', '/read-cache.js', '/local-photo.js',
    '/startup.js', '/pc-startup-guard.js', '/draft-vault.js', '/capture-vault.js', '/office-operations.js',
    '/window-title.js', '/lan-editor-bridge.js', '/ov-pc-import-7743.js', '/ov43-ux15-editor.js',
    '/ov-lan-shell.js', '/ov43-ux15.css', '/ov-lan-shell.css', '/pc-clean-ui.css', '/lan-admin.js',
    '/manifest.webmanifest', '/icons/icon-192.png', '/icons/icon-512.png',
    '/capture-rules.js', '/capture-screen.js', '/capture-screen.css'];
  for (const p of pageFiles) assert.ok(shell.has(p), p);
  assert.ok([...shell.keys()].every((p) => !p.startsWith('/api/') && !p.startsWith('/ai/')));
  assert.equal(w.self.skipped, true);
  await w.dispatch('activate');
  assert.deepEqual([...w.stores.keys()], ['orvanta-shell-lan-0912']);
  assert.equal(w.self.claimed, true);
});

test('network first; the cached copy only when the network fails; never /api/', async () => {
  const w = worker();
  await w.dispatch('install');
  assert.equal((await w.get('/app.js')).body, 'fresh:/app.js');
  assert.equal(w.stores.get('orvanta-shell-lan-0912').get('/app.js'), 'fresh:/app.js', 'an OK answer replaces the copy');
  w.network = false;
  const offline = await w.get('/app.js');
  assert.equal(offline.cached, true);
  assert.equal(offline.body, 'fresh:/app.js');
  const cases = [
    ['/api/session', 'GET', ORIGIN],
    ['/api/jobs', 'GET', ORIGIN],
    ['/api/jobs/0123456789abcdef/photo', 'GET', ORIGIN],
    ['/ai/vision_wasm_internal.wasm', 'GET', ORIGIN],
    ['/app.js', 'POST', ORIGIN],
    ['/app.js', 'GET', 'https://example.org'],
  ];
  for (const [p, method, origin] of cases) {
    assert.equal(await w.get(p, method, origin), undefined, `${method} ${origin}${p} goes to the network untouched`);
  }
});
