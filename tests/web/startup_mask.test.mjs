// The start-up mask of the desktop window (startup.js) and its release (pc-startup-guard.js)
// on fake page globals with hand-driven timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load.mjs';

function page(url, stored = null) {
  const u = new URL(url);
  const classes = new Set();
  const listeners = {};
  const timers = new Map();
  let next = 1;
  const globals = {
    URLSearchParams, Promise,
    document: { documentElement: { classList: {
      add: (...c) => c.forEach((x) => classes.add(x)),
      remove: (...c) => c.forEach((x) => classes.delete(x)),
      contains: (c) => classes.has(c),
    } } },
    setTimeout: (fn, ms) => { timers.set(next, { fn, ms }); return next++; },
    clearTimeout: (id) => timers.delete(id),
  };
  globals.window = {
    location: { hostname: u.hostname, search: u.search },
    localStorage: stored === null ? undefined : { getItem: (k) => stored[k] ?? null },
    addEventListener: (t, fn) => { (listeners[t] ??= []).push(fn); },
    removeEventListener: (t, fn) => { listeners[t] = (listeners[t] ?? []).filter((f) => f !== fn); },
  };
  return {
    classes, timers,
    // Each script in a context of its own, over the same page objects.
    run: (file) => loadScripts(file, globals),
    route: () => (listeners['ov:route'] ?? []).forEach((fn) => fn({})),
  };
}

test('the mask is set only on the loopback window launched with its marker', () => {
  const cases = [
    ['http://127.0.0.1:18885/?ovwin=abc', true],
    ['http://localhost:18885/?ovwin=Ab3_x-Yz901', true],
    ['http://[::1]:18885/?ovwin=', true],
    ['http://127.0.0.1:18885/', false],
    ['http://127.0.0.1:18885/?other=1', false],
    ['https://192.168.1.20:18886/?ovwin=abc', false],
  ];
  for (const [url, masked] of cases) {
    const p = page(url);
    p.run('startup.js');
    assert.deepEqual([...p.classes].sort(), masked ? ['ov-pc-boot', 'ov-starting'] : [], url);
  }
});

test('the mask takes the light colour only when the dashboard’s stored theme is light', () => {
  const cases = [
    [null, []],
    [{}, []],
    [{ 'ov43-ux15-prefs': '{"theme":"dark"}' }, []],
    [{ 'ov43-ux15-prefs': '{not json' }, []],
    [{ 'ov43-ux15-prefs': 'null' }, []],
    [{ 'ov43-ux15-prefs': '{"theme":"light","wide":false}' }, ['ov-start-light']],
  ];
  for (const [stored, extra] of cases) {
    const p = page('http://127.0.0.1:18885/?ovwin=abc', stored);
    p.run('startup.js');
    assert.deepEqual([...p.classes].sort(), ['ov-pc-boot', ...extra, 'ov-starting'].sort(), JSON.stringify(stored));
  }
  const tablet = page('https://192.168.1.20:18886/', { 'ov43-ux15-prefs': '{"theme":"light"}' });
  tablet.run('startup.js');
  assert.deepEqual([...tablet.classes], []);
});

test('the first route event lifts the mask after its listeners, and cancels the 12 s fallback', async () => {
  const p = page('http://127.0.0.1:18885/?ovwin=abc');
  p.run('startup.js');
  p.run('pc-startup-guard.js');
  assert.deepEqual([...p.timers.values()].map((t) => t.ms), [12000]);
  p.route();
  assert.equal(p.classes.has('ov-pc-boot'), true, 'still masked while the route listeners run');
  await Promise.resolve();
  assert.deepEqual([...p.classes], []);
  assert.equal(p.timers.size, 0, 'the fallback is cancelled');
});

test('without a route event the mask goes after 12 s; without the mask the guard does nothing', () => {
  const p = page('http://127.0.0.1:18885/?ovwin=abc');
  p.run('startup.js');
  p.run('pc-startup-guard.js');
  const [timer] = p.timers.values();
  timer.fn();
  assert.deepEqual([...p.classes], []);
  const tablet = page('https://192.168.1.20:18886/');
  tablet.run('startup.js');
  tablet.run('pc-startup-guard.js');
  assert.equal(tablet.timers.size, 0);
});
