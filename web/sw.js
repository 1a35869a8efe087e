// Service worker of the tablets: keeps the page's own files so that a paired tablet opens
// without its PC. The files are the ones the page names: at install the worker reads
// index.html and keeps it (also as "/"), every script and style sheet and every other
// file its <script src> and <link href> tags name, and the icons of the manifest it links;
// the page is the one list of them. Network first; the cached copy only when the network
// fails. Nothing under /api/ and no document is ever cached.
'use strict';

const CACHE = 'orvanta-shell-lan-0912';
const PAGE = '/index.html';

// The paths of this origin that the page's <script src> and <link href> tags name.
function pageFiles(html) {
  const out = [];
  const tag = /<(script|link)\b[^>]*>/gi;
  for (const [text, name] of html.matchAll(tag)) {
    const attr = name.toLowerCase() === 'script' ? 'src' : 'href';
    const value = text.match(new RegExp('\\s' + attr + '\\s*=\\s*"([^"]*)"', 'i'));
    if (!value || !value[1]) continue;
    const url = new URL(value[1], self.location.origin + PAGE);
    if (url.origin === self.location.origin) out.push(url.pathname);
  }
  return out;
}

async function readText(path) {
  const res = await fetch(path, { cache: 'no-store' });
  if (!res.ok) throw new Error(path + ': ' + res.status);
  return res.text();
}

// Every file the tablet needs to open offline, read from the page and its manifest.
async function shellFiles() {
  const files = new Set(['/', PAGE]);
  for (const path of pageFiles(await readText(PAGE))) {
    files.add(path);
    if (!path.endsWith('.webmanifest')) continue;
    const manifest = JSON.parse(await readText(path));
    for (const icon of Array.isArray(manifest.icons) ? manifest.icons : []) {
      if (icon && typeof icon.src === 'string') files.add(new URL(icon.src, self.location.origin + path).pathname);
    }
  }
  for (const path of files) if (path.startsWith('/api/')) files.delete(path);
  return files;
}

// The kept paths: known once installed; a worker started again for a request of an open
// page reads them back from its cache.
let shell = null;
async function keptPaths() {
  if (!shell) {
    const cache = await caches.open(CACHE);
    shell = new Set((await cache.keys()).map((r) => new URL(r.url).pathname));
  }
  return shell;
}

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const files = await shellFiles();
    const cache = await caches.open(CACHE);
    await cache.addAll([...files]);
    shell = files;
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    const names = await caches.keys();
    await Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n)));
    await self.clients.claim();
  })());
});

async function networkFirst(req, path) {
  try {
    const res = await fetch(req);
    if (res.ok) {
      const copy = res.clone();
      caches.open(CACHE).then((cache) => cache.put(path, copy));
    }
    return res;
  } catch {
    const cache = await caches.open(CACHE);
    return (await cache.match(path)) || Response.error();
  }
}

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin || url.pathname.startsWith('/api/')) return;
  if (shell) {
    if (shell.has(url.pathname)) event.respondWith(networkFirst(req, url.pathname));
    return;
  }
  // Started again for this request: whether the path is kept is in the cache.
  event.respondWith(keptPaths().then((kept) => (kept.has(url.pathname) ? networkFirst(req, url.pathname) : fetch(req)),
    () => fetch(req)));
});
