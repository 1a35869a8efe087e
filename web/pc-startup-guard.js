// Releases the start-up mask of the desktop window: after every listener of the first
// route event has run (so the dashboard is already in place), or after 12 s at the latest.
(function () {
  'use strict';
  const root = document.documentElement;
  if (!root.classList.contains('ov-pc-boot')) return;
  let done = false;
  let timer = 0;
  function release() {
    if (done) return;
    done = true;
    clearTimeout(timer);
    window.removeEventListener('ov:route', onRoute);
    root.classList.remove('ov-starting', 'ov-pc-boot');
  }
  function onRoute() { Promise.resolve().then(release); }
  window.addEventListener('ov:route', onRoute);
  timer = setTimeout(release, 12000);
})();
