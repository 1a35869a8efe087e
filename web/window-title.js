// Window-title marker of the desktop window. Opened by the program on the loopback host
// with ?ovwin=<marker>, the page shows the marker in its title so that the program can
// tell its own window from every other one; once the program reports that it has found
// the window, the title goes back to plain "Orvanta".
(function () {
  'use strict';

  var LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];
  var TITLE_PREFIX = 'Orvanta \u2014 Acquisizione rapida \u00b7 ';
  var MARKER_PATTERN = /^[A-Za-z0-9_-]{8,32}$/;
  var MAX_ATTEMPTS = 120;
  var PAUSE_MS = 300;

  function launchMarker(loc) {
    if (LOOPBACK_HOSTS.indexOf(loc.hostname) < 0) return null;
    var marker = new URLSearchParams(loc.search).get('ovwin');
    if (marker === null || !MARKER_PATTERN.test(marker)) return null;
    return marker;
  }

  var marker = launchMarker(window.location);
  if (marker === null) return;
  document.title = TITLE_PREFIX + marker;

  var attempts = 0;
  function poll() {
    attempts += 1;
    fetch('/api/health', { cache: 'no-store' })
      .then(function (res) {
        if (!res.ok) return false;
        return res.json().then(function (body) {
          return body !== null && typeof body === 'object' && body.desktop_window_ready === true;
        });
      })
      .catch(function () { return false; })
      .then(function (ready) {
        if (ready) {
          document.title = 'Orvanta';
          return;
        }
        if (attempts < MAX_ATTEMPTS) setTimeout(poll, PAUSE_MS);
      });
  }
  poll();
})();
