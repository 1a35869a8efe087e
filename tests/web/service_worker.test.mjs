// The tablets' service worker on fake worker globals: what it stores (the files the page
// itself names, read from web/index.html), what it answers offline, and what it always
// leaves to the network.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { loadScripts, sourceDir, webSource } from './load.mjs';

const ORIGIN = 'https://192.168.1.20:18886';
const CACHE = 'orvanta-shell-lan-0912';

// A worker over `stores` (the origin's Cache Storage, shared by workers started one after
// the other); the network answers index.html with `page` and any other path with its name.
function worker({ stores = new Map([['orvanta-shell-lan-0911', new Map()]]), page = webSource('index.html') } = {}) {
  const listeners = {};
  const fetched = [];
  const cacheOf = (name) => {
    if (!stores.has(name)) stores.set(name, new Map());
    const m = stores.get(name);
    return {
      addAll: async (list) => { for (const p of list) m.set(p, `net:${p}`); },
      put: async (key, res) => { m.set(key, res.body); },
      match: async (key) => (m.has(key) ? { body: m.get(key), cached: true } : undefined),
      keys: async () => [...m.keys()].map((p) => ({ url: ORIGIN + p })),
    };
  };
  const self = {
    location: new URL(ORIGIN + '/sw.js'),
    addEventListener: (type, fn) => { listeners[type] = fn; },
    skipWaiting: async () => { self.skipped = true; },
    clients: { claim: async () => { self.claimed = true; } },
  };
  const reply = (p) => {
    const body = p === '/index.html' ? page : p === '/manifest.webmanifest' ? webSource('manifest.webmanifest') : `fresh:${p}`;
    return { ok: true, body, text: async () => body, clone() { return { body: this.body }; } };
  };
  const w = { network: true, stores, fetched, self };
  const globals = {
    self, URL,
    caches: {
      open: async (name) => cacheOf(name),
      keys: async () => [...stores.keys()],
      delete: async (name) => stores.delete(name),
    },
    fetch: async (req) => {
      const url = new URL(typeof req === 'string' ? req : req.url, ORIGIN);
      fetched.push(url.pathname);
      if (!w.network) throw new TypeError('Failed to fetch');
      return reply(url.pathname);
    },
    Response: { error: () => ({ error: true }) },
  };
  w.scope = loadScripts('sw.js', globals);
  w.dispatch = async (type, event = {}) => {
    const waits = [];
    let response;
    listeners[type]({ ...event, waitUntil: (p) => waits.push(p), respondWith: (p) => { response = p; } });
    await Promise.all(waits);
    return response === undefined ? undefined : await response;
  };
  w.get = (p, method = 'GET', origin = ORIGIN) => w.dispatch('fetch', { request: { method, url: origin + p } });
  return w;
}

// What web/index.html loads, read here on its own: every <script src> and <link href>.
function loadedByPage(html) {
  const out = new Set();
  for (const [, src] of html.matchAll(/<script\s[^>]*?src="([^"]+)"/g)) out.add('/' + src.replace(/^\//, ''));
  for (const [, href] of html.matchAll(/<link\s[^>]*?href="([^"]+)"/g)) out.add('/' + href.replace(/^\//, ''));
  return out;
}

test('install keeps exactly the page, what it loads and the manifest icons; activation drops older caches', async () => {
  const w = worker();
  await w.dispatch('install');
  const kept = new Set(w.stores.get(CACHE).keys());
  const loaded = loadedByPage(webSource('index.html'));
  assert.ok(loaded.size >= 25, 'the page names its files');
  const want = new Set(['/', '/index.html', ...loaded, '/icons/icon-192.png', '/icons/icon-512.png']);
  assert.deepEqual([...kept].sort(), [...want].sort());
  for (const p of ['/app.js', '/app-rules.js', '/archive-screen.js', '/read-cache.js', '/capture-screen.js',
    '/capture-screen.css', '/styles.css', '/manifest.webmanifest', '/lan-admin.css']) {
    assert.ok(kept.has(p), p);
  }
  for (const p of kept) {
    assert.ok(!p.startsWith('/api/') && !p.startsWith('/ai/') && !p.startsWith('/licenses/'), p);
    if (p !== '/') assert.ok(existsSync(path.join(sourceDir, 'web', p)), `${p} is a file of web/`);
  }
  assert.equal(w.self.skipped, true);
  await w.dispatch('activate');
  assert.deepEqual([...w.stores.keys()], [CACHE]);
  assert.equal(w.self.claimed, true);
});

test('the files are those the page names: new tags are kept, other origins and the API never', () => {
  const { pageFiles } = worker().scope;
  const cases = [
    ['<script defer src="app.js"></script>', ['/app.js']],
    ['<script src="/startup.js"></script><link rel="stylesheet" href="styles.css">', ['/startup.js', '/styles.css']],
    ['<link rel="icon" href="icons/icon-192.png">', ['/icons/icon-192.png']],
    ['<script defer src="editor-a.js"></script>\n<script defer src="editor-b.js"></script>', ['/editor-a.js', '/editor-b.js']],
    ['<script src="https://example.org/x.js"></script><link href="//cdn.example.org/a.css">', []],
    ['<script>inline()</script><link rel="preload">', []],
    ['<SCRIPT DEFER SRC="Upper.js"></SCRIPT>', ['/Upper.js']],
  ];
  for (const [html, want] of cases) assert.deepEqual([...pageFiles(html)], want, html);
});

test('a page with more script tags gets them kept too', async () => {
  const page = webSource('index.html').replace('<script defer src="ov-pc-import-7743.js"></script>',
    '<script defer src="editor-one.js"></script>\n<script defer src="editor-two.js"></script>\n' +
    '<script defer src="ov-pc-import-7743.js"></script>');
  const w = worker({ page });
  await w.dispatch('install');
  const kept = w.stores.get(CACHE);
  for (const p of ['/editor-one.js', '/editor-two.js', '/ov-pc-import-7743.js']) assert.ok(kept.has(p), p);
});

test('network first; the cached copy only when the network fails; never /api/', async () => {
  const w = worker();
  await w.dispatch('install');
  assert.equal((await w.get('/app.js')).body, 'fresh:/app.js');
  assert.equal(w.stores.get(CACHE).get('/app.js'), 'fresh:/app.js', 'an OK answer replaces the copy');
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

test('a worker started again for a request knows the kept files from its cache', async () => {
  const first = worker();
  await first.dispatch('install');
  await first.dispatch('activate');
  const again = worker({ stores: first.stores });
  again.network = false;
  const page = await again.get('/');
  assert.equal(page.cached, true);
  assert.equal(page.body, 'net:/');
  assert.equal((await again.get('/archive-screen.js')).cached, true);
  assert.equal(await again.get('/api/session'), undefined, 'never /api/');
  again.network = true;
  assert.equal(await again.get('/ai/vision_bundle.mjs'), undefined, 'a file the page does not name goes to the network');
  // Its very first request for a file the page does not name: passed to the network, not kept.
  const third = worker({ stores: first.stores });
  assert.equal((await third.get('/ai/vision_bundle.mjs')).body, 'fresh:/ai/vision_bundle.mjs');
  assert.equal(await third.get('/api/jobs'), undefined);
  assert.equal(first.stores.get(CACHE).has('/ai/vision_bundle.mjs'), false, 'a file the page does not name is not kept');
});
