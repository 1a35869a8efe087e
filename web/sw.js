// Service worker of the tablets: keeps the page's own files so that a paired tablet opens
// without its PC. Network first; the cached copy only when the network fails. Nothing under
// /api/ and no document is ever cached.
'use strict';

var CACHE = 'orvanta-shell-lan-0912';
var SHELL = [
  '/', '/index.html', '/styles.css', '/app.js', '/read-cache.js', '/local-photo.js', '/framing.js', '/signature-ink.js', '/startup.js',
  '/pc-startup-guard.js', '/draft-vault.js', '/capture-vault.js', '/capture-rules.js', '/capture-screen.js', '/capture-screen.css', '/office-operations.js',
  '/window-title.js', '/lan-editor-bridge.js', '/ov-pc-import-7743.js', '/ov43-ux15-editor.js',
  '/ov-lan-shell.js', '/ov43-ux15.css', '/ov-lan-shell.css', '/pc-clean-ui.css', '/lan-admin.js', '/lan-admin.css',
  '/manifest.webmanifest', '/icons/icon-192.png', '/icons/icon-512.png',
];

self.addEventListener('install', function (event) {
  event.waitUntil(caches.open(CACHE).then(function (cache) { return cache.addAll(SHELL); })
    .then(function () { return self.skipWaiting(); }));
});

self.addEventListener('activate', function (event) {
  event.waitUntil(caches.keys().then(function (names) {
    return Promise.all(names.filter(function (n) { return n !== CACHE; })
      .map(function (n) { return caches.delete(n); }));
  }).then(function () { return self.clients.claim(); }));
});

self.addEventListener('fetch', function (event) {
  var req = event.request;
  if (req.method !== 'GET') return;
  var url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  if (url.pathname.indexOf('/api/') === 0 || SHELL.indexOf(url.pathname) < 0) return;
  event.respondWith(fetch(req).then(function (res) {
    if (res.ok) {
      var copy = res.clone();
      caches.open(CACHE).then(function (cache) { return cache.put(url.pathname, copy); });
    }
    return res;
  }, function () {
    return caches.open(CACHE).then(function (cache) { return cache.match(url.pathname); })
      .then(function (hit) { return hit || Response.error(); });
  }));
});
