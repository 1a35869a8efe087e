// Window-title marker of the desktop window. Opened by the program on the loopback host
// with ?ovwin=<marker>, the page shows the marker in its title so that the program can
// tell its own window from every other one; once the program reports that it has found
// the window, the title goes back to plain "Orvanta".
(function () {
  'use strict';

  const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];
  const TITLE_PREFIX = 'Orvanta \u2014 Acquisizione rapida \u00b7 ';
  const MARKER_PATTERN = /^[A-Za-z0-9_-]{8,32}$/;
  const MAX_ATTEMPTS = 120;
  const PAUSE_MS = 300;

  function launchMarker(loc) {
    if (!LOOPBACK_HOSTS.includes(loc.hostname)) return null;
    const marker = new URLSearchParams(loc.search).get('ovwin');
    if (marker === null || !MARKER_PATTERN.test(marker)) return null;
    return marker;
  }

  // Whether the program reports that it has found its window; a failed request says no.
  async function windowFound() {
    try {
      const res = await fetch('/api/health', { cache: 'no-store' });
      if (!res.ok) return false;
      const body = await res.json();
      return body !== null && typeof body === 'object' && body.desktop_window_ready === true;
    } catch {
      return false;
    }
  }

  const marker = launchMarker(window.location);
  if (marker === null) return;
  document.title = TITLE_PREFIX + marker;

  let attempts = 0;
  async function poll() {
    attempts += 1;
    if (await windowFound()) {
      document.title = 'Orvanta';
      return;
    }
    if (attempts < MAX_ATTEMPTS) setTimeout(poll, PAUSE_MS);
  }
  poll();
})();
