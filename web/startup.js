// Start-up mask of the desktop window: on the PC's own window (loopback host, launched with
// ?ovwin=…) the classic screens stay hidden until the dashboard has taken over, so they
// never flash before it.
(function () {
  'use strict';
  const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];
  const loc = window.location;
  if (!LOOPBACK_HOSTS.includes(loc.hostname)) return;
  if (!new URLSearchParams(loc.search).has('ovwin')) return;
  document.documentElement.classList.add('ov-starting', 'ov-pc-boot');
})();
