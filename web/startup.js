// Start-up mask of the desktop window: on the PC's own window (loopback host, launched with
// ?ovwin=…) the classic screens stay hidden until the dashboard has taken over, so they
// never flash before it, over the dashboard's background colour.
(function () {
  'use strict';
  const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];
  const loc = window.location;
  if (!LOOPBACK_HOSTS.includes(loc.hostname)) return;
  if (!new URLSearchParams(loc.search).has('ovwin')) return;
  document.documentElement.classList.add('ov-starting', 'ov-pc-boot');
  // The mask is dark, as the dashboard opens by default; light when the operator chose the
  // light theme (the dashboard's preference), so neither theme flashes the other's colour.
  let light = false;
  try { light = JSON.parse(window.localStorage.getItem('ov43-ux15-prefs') || '{}').theme === 'light'; } catch { light = false; }
  if (light) document.documentElement.classList.add('ov-start-light');
})();
