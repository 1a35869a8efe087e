// The window-title marker script, run on fake page globals with hand-driven timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load.mjs';
const PREFIX = 'Orvanta \u2014 Acquisizione rapida \u00b7 ';

// Loads the script on a page at `url`; `reply(n)` answers the n-th health request (from 1)
// with {ok, body}, or throws for a network failure.
function loadPage(url, reply = () => ({ ok: true, body: { desktop_window_ready: false } })) {
  const u = new URL(url);
  const timers = [];
  const requests = [];
  const page = {
    document: { title: 'Orvanta' },
    location: { hostname: u.hostname, search: u.search },
    URLSearchParams,
    setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
    fetch: async (target, options) => {
      requests.push({ target, options });
      const r = reply(requests.length);
      return { ok: r.ok, json: async () => r.body };
    },
  };
  page.window = page;
  loadScripts('window-title.js', page);
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  return {
    page, requests, timers,
    // Lets the pending request settle, then fires the timer it set, if any; false when none.
    async step() {
      await settle();
      const t = timers.shift();
      if (!t) return false;
      assert.equal(t.ms, 300);
      t.fn();
      return true;
    },
    settle,
  };
}

const marker = 'Ab3_x-Yz901';

test('the marker goes into the title on every loopback host name', async () => {
  for (const host of ['127.0.0.1:18885', 'localhost:18885', '[::1]:18885']) {
    const p = loadPage(`http://${host}/?ovwin=${marker}`);
    assert.equal(p.page.document.title, PREFIX + marker, host);
    assert.equal(p.requests.length, 1, 'first health request at once');
    assert.equal(p.requests[0].target, '/api/health');
    assert.equal(p.requests[0].options.cache, 'no-store');
  }
});

test('the page leaves its title alone without a usable marker or off the loopback host', async () => {
  const cases = [
    ['http://127.0.0.1:18885/?ovwin=abc', 'three characters'],
    ['http://127.0.0.1:18885/?ovwin=abcdefg', 'seven characters'],
    [`http://127.0.0.1:18885/?ovwin=${'a'.repeat(33)}`, 'thirty-three characters'],
    ['http://127.0.0.1:18885/?ovwin=abcdefgh.ij', 'a dot'],
    ['http://127.0.0.1:18885/?ovwin=', 'empty'],
    ['http://127.0.0.1:18885/', 'no query'],
    [`http://192.168.1.20:18885/?ovwin=${marker}`, 'LAN address'],
    [`https://example.org/?ovwin=${marker}`, 'other host'],
  ];
  for (const [url, what] of cases) {
    const p = loadPage(url);
    await p.settle();
    assert.equal(p.page.document.title, 'Orvanta', what);
    assert.equal(p.requests.length, 0, what);
  }
  for (const ok of ['abcdefgh', 'a'.repeat(32)]) {
    assert.equal(loadPage(`http://127.0.0.1:18885/?x=1&ovwin=${ok}`).page.document.title, PREFIX + ok);
  }
});

test('the title becomes "Orvanta" once the window is reported found, and polling stops', async () => {
  const p = loadPage(`http://127.0.0.1:18885/?ovwin=${marker}`, (n) => ({
    ok: true, body: { desktop_window_ready: n >= 4 },
  }));
  for (let i = 0; i < 3; i++) {
    assert.equal(await p.step(), true);
    assert.equal(p.page.document.title, PREFIX + marker);
  }
  await p.settle();
  assert.equal(p.requests.length, 4);
  assert.equal(p.page.document.title, 'Orvanta');
  assert.equal(await p.step(), false, 'no further request once ready');
});

test('only an OK reply with exactly true counts as ready', async () => {
  const replies = [
    { ok: false, body: { desktop_window_ready: true } },
    { ok: true, body: { desktop_window_ready: 'true' } },
    { ok: true, body: { desktop_window_ready: 1 } },
    { ok: true, body: null },
    { ok: true, body: { desktop_window_ready: true } },
  ];
  const p = loadPage(`http://127.0.0.1:18885/?ovwin=${marker}`, (n) => replies[n - 1]);
  for (let i = 0; i < 4; i++) {
    assert.equal(await p.step(), true);
    assert.equal(p.page.document.title, PREFIX + marker, `reply ${i + 1}`);
  }
  await p.settle();
  assert.equal(p.page.document.title, 'Orvanta');
});

test('after 120 attempts, failures included, the marker stays and polling ends', async () => {
  const p = loadPage(`http://127.0.0.1:18885/?ovwin=${marker}`, (n) => {
    if (n % 2) throw new TypeError('Failed to fetch');
    return { ok: true, body: { desktop_window_ready: false } };
  });
  while (await p.step()) { /* drive every timer */ }
  assert.equal(p.requests.length, 120);
  assert.equal(p.page.document.title, PREFIX + marker);
});
