// Rules of the page frame without a page: launch fragment, request wrapper and its
// retryable rule, sign-in failures, routing, the read cache, list search and paging,
// the dashboard's preferences and labels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadClient } from './load.mjs';

const L = loadClient('app-rules.js', 'OVAppLogic');
const S = loadClient('ov-lan-shell.js', 'OVLanShellLogic');

// A fetch that answers from `replies` (status, body text or a thrown network failure).
function fakeFetch(replies) {
  const calls = [];
  const fn = async (target, init) => {
    calls.push({ target, init });
    const r = replies.length > 1 ? replies.shift() : replies[0];
    if (r === 'down') throw new TypeError('Failed to fetch');
    const text = typeof r.body === 'string' ? r.body : JSON.stringify(r.body);
    return {
      status: r.status, ok: r.status >= 200 && r.status <= 299,
      text: async () => text, json: async () => JSON.parse(text), blob: async () => ({ size: text.length }),
    };
  };
  return { fn, calls };
}

test('the launch fragment gives the key and, from the companion app only, its metadata', () => {
  const dev = 'a'.repeat(32);
  const cases = [
    ['#admin=K1', 'K1', null],
    ['#pair=K2&pin=1234', 'K2', null],
    ['#admin=K1&pair=K2', 'K1', null],
    ['', '', null],
    ['#pin=1234', '', null],
    [`#pair=K2&client=android&device=${dev}&version=1.2.3`, 'K2', { id: dev, version: '1.2.3' }],
    [`#pair=K2&client=android&device=${'A'.repeat(32)}&version=1.2.3`, 'K2', null],
    [`#pair=K2&client=android&device=${dev}&version=1.2b`, 'K2', null],
    [`#pair=K2&client=android&device=${dev}&version=${'1'.repeat(21)}`, 'K2', null],
    [`#pair=K2&client=web&device=${dev}&version=1`, 'K2', null],
    [`#admin=K1&client=android&device=${dev}&version=1`, 'K1', null],
  ];
  for (const [hash, key, native] of cases) {
    const r = L.parseLaunch(hash);
    assert.equal(r.key, key, hash);
    assert.deepEqual(r.native && { ...r.native }, native, hash);
  }
});

test('the request wrapper: headers, messages, online state and the retryable rule', async () => {
  const cases = [
    // reply, message, status, retryable, online afterwards
    [{ status: 409, body: { error: L.UPDATE_BUSY } }, L.UPDATE_BUSY, 409, true, true],
    [{ status: 409, body: { error: L.UPDATE_BUSY + '.' } }, L.UPDATE_BUSY + '.', 409, false, true],
    [{ status: 409, body: { error: 'Troppe pratiche in attesa' } }, 'Troppe pratiche in attesa', 409, false, true],
    [{ status: 503, body: { error: 'Archivio non raggiungibile o occupato' } }, 'Archivio non raggiungibile o occupato', 503, true, false],
    [{ status: 502, body: '<html>bad gateway</html>' }, 'Errore server 502', 502, true, false],
    [{ status: 504, body: '' }, 'Errore server 504', 504, true, false],
    [{ status: 500, body: 'not json' }, 'Errore server 500', 500, false, true],
    [{ status: 401, body: { error: 'Dispositivo non abbinato' } }, 'Dispositivo non abbinato', 401, false, true],
    [{ status: 400, body: { other: 1 } }, 'Errore server 400', 400, false, true],
    ['down', 'PC non raggiungibile. Controlla la rete Wi-Fi.', 0, false, false],
  ];
  for (const [reply, message, status, retryable, online] of cases) {
    const f = fakeFetch([reply]);
    let seen = null;
    const request = L.createRequester(f.fn, () => 'KEY', (on) => { seen = on; });
    await assert.rejects(request('/api/x'), (err) => {
      assert.equal(err.message, message);
      assert.equal(err.status, status);
      assert.equal(err.retryable, retryable);
      return true;
    });
    assert.equal(seen, online, JSON.stringify(reply));
  }
  const f = fakeFetch([{ status: 201, body: { code: '012345' } }]);
  let seen = null;
  const request = L.createRequester(f.fn, () => 'KEY', (on) => { seen = on; });
  const res = await request('/api/lan/practice', { method: 'POST', body: { name: 'Mario' } });
  assert.equal(res.status, 201);
  assert.equal(seen, true);
  const init = f.calls[0].init;
  assert.equal(init.method, 'POST');
  assert.equal(init.cache, 'no-store');
  assert.equal(init.headers.Authorization, 'Bearer KEY');
  assert.equal(init.headers['Content-Type'], 'application/json');
  assert.equal(init.body, '{"name":"Mario"}');
  await request('/api/jobs');
  assert.equal(f.calls[1].init.headers['Content-Type'], undefined);
  assert.equal(f.calls[1].init.body, undefined);
  assert.equal(L.shownMessage(new Error('')), 'Non riesco a comunicare con il PC');
  assert.equal(L.shownMessage(null), 'Non riesco a comunicare con il PC');
});

test('a failed sign-in keeps the stored key only for an unreachable PC', () => {
  const down = { message: 'PC non raggiungibile. Controlla la rete Wi-Fi.', retryable: false };
  const busy = { message: 'Errore server 503', retryable: true };
  const refused = { message: 'Dispositivo non abbinato', retryable: false };
  const cases = [
    // launch key, stored key, error, stored role -> forget, role
    ['', 'S', down, 'capture', false, 'capture'],
    ['', 'S', down, null, false, null],
    ['', 'S', down, 'admin', false, null],
    ['S', 'S', busy, 'capture', false, 'capture'],
    ['N', 'S', down, 'capture', true, null],
    ['', 'S', refused, 'capture', true, null],
    ['S', 'S', refused, 'capture', true, null],
    ['', 'S', { message: 'Il PC NON RAGGIUNGIBILE' }, 'capture', false, 'capture'],
  ];
  for (const [launch, stored, err, role, forget, outRole] of cases) {
    const d = L.signInFailure(launch, stored, err, role);
    assert.deepEqual({ ...d }, { forget, role: outRole }, JSON.stringify([launch, stored, err, role]));
  }
});

test('routing decides the screen and the top-bar controls', () => {
  const cases = [
    [null, 'desktop', 'login', false, false],
    [null, 'capture', 'login', false, false],
    ['admin', 'desktop', 'archive', true, true],
    ['admin', 'capture', 'capture', true, true],
    ['capture', 'capture', 'capture', true, false],
    ['capture', 'desktop', 'capture', true, false],
  ];
  for (const [role, mode, screen, signOut, modeSwitch] of cases) {
    const r = L.routeFor(role, mode);
    assert.equal(r.screen, screen);
    assert.equal(r.signOut, signOut);
    assert.equal(r.modeSwitch, modeSwitch);
  }
  assert.equal(L.routeFor('admin', 'desktop').modeLabel, 'Acquisizione');
  assert.equal(L.routeFor('admin', 'capture').modeLabel, 'Archivio PC');
});

test('the read cache merges reads, holds a JSON result for 350 ms and keys by token', async () => {
  let clock = 1000;
  const f = fakeFetch([{ status: 200, body: { jobs: [] } }]);
  const OVReadCache = loadClient('read-cache.js', 'OVReadCache', { fetch: f.fn });
  const cache = OVReadCache.create(f.fn, () => clock);
  const a = cache.json('/api/jobs', 'K');
  const b = cache.json('/api/jobs', 'K');
  assert.equal(a, b, 'a read in flight is shared');
  await a;
  assert.equal(f.calls.length, 1);
  clock += 349;
  await cache.json('/api/jobs', 'K');
  assert.equal(f.calls.length, 1, 'within 350 ms the held result answers');
  await cache.json('/api/jobs', 'OTHER');
  assert.equal(f.calls.length, 2, 'another key reads on its own');
  assert.equal(f.calls[1].init.headers.Authorization, 'Bearer OTHER');
  assert.equal(f.calls[1].init.cache, 'no-store');
  await cache.json('/api/jobs', 'K');
  assert.equal(f.calls.length, 3, 'only the most recent result is held');
  clock += 350;
  await cache.json('/api/jobs', 'K');
  assert.equal(f.calls.length, 4, 'after 350 ms the PC is asked again');
  await cache.blob('/api/jobs/x/photo', 'K');
  await cache.blob('/api/jobs/x/photo', 'K');
  assert.equal(f.calls.length, 6, 'blobs are not held');
  cache.clear();
  await cache.json('/api/jobs', 'K');
  assert.equal(f.calls.length, 7, 'clear forgets the held result');
  await assert.rejects(cache.json('/api/jobs', ''), { message: 'Postazione non autenticata' });
  assert.equal(f.calls.length, 7);
});

test('the read cache reports failures with the PC’s text and drops failed reads', async () => {
  const cases = [
    ['down', 'PC non raggiungibile. Controlla la rete.'],
    [{ status: 404, body: { error: 'Pratica non trovata' } }, 'Pratica non trovata'],
    [{ status: 500, body: 'oops' }, 'Errore server 500'],
  ];
  for (const [reply, message] of cases) {
    const f = fakeFetch([reply, { status: 200, body: { ok: 1 } }]);
    const cache = loadClient('read-cache.js', 'OVReadCache', { fetch: f.fn }).create(f.fn, () => 0);
    await assert.rejects(cache.json('/api/jobs', 'K'), { message });
    assert.deepEqual({ ...(await cache.json('/api/jobs', 'K')) }, { ok: 1 }, 'a failure is not held');
  }
});

test('search matches name and surname in both orders, in Italian lower case', () => {
  const jobs = [
    { id: '1', name: 'Mario', surname: 'Rossi' },
    { id: '2', name: 'Anna Maria', surname: 'D’Àngelo' },
    { id: '3', name: 'Luca', surname: 'Bianchi' },
  ];
  const cases = [
    ['rossi mario', ['1']], ['mario rossi', ['1']], ['ross', ['1']], ['  MARI  ', ['1', '2']],
    ['d’àngelo', ['2']], ['maria d’à', ['2']], ['', ['1', '2', '3']], ['zzz', []], ['rossi luca', []],
  ];
  for (const [q, ids] of cases) assert.deepEqual(L.filterJobs(jobs, q).map((j) => j.id), ids, q);
});

test('list labels and paging', () => {
  assert.equal(L.initials({ name: 'mario', surname: 'rossi' }), 'MR');
  assert.equal(L.initials({ name: '', surname: '' }), '?');
  assert.equal(L.noun(1), 'pratica');
  assert.equal(L.noun(0), 'pratiche');
  assert.equal(L.noun(2), 'pratiche');
  assert.equal(L.formatDate('garbage'), '—');
  assert.equal(L.formatDate(''), '—');
  assert.match(L.formatDate('2026-03-05T09:07:00Z'), /^05 mar 2026.*\d\d:\d\d$/);
  assert.equal(L.clock(new Date(2026, 0, 1, 7, 5, 9)), '07:05:09');
  assert.equal(L.cutAt('https://10.0.0.2:18886/#pair=K', '/#'), 'https://10.0.0.2:18886');
  assert.equal(L.cutAt('https://10.0.0.2:18886', '/#'), 'https://10.0.0.2:18886');
  // Paths and addresses in the pieces a line breaks between: after each run of separators.
  const paths = [
    ['https://192.168.50.10:18886/', ['https://', '192.168.50.10:18886/']],
    ['C:\\Users\\Anna Maria\\RINNOVO PATENTE', ['C:\\', 'Users\\', 'Anna Maria\\', 'RINNOVO PATENTE']],
    ['\\\\server\\share\\x.jpg', ['\\\\', 'server\\', 'share\\', 'x.jpg']],
    ['/home/anna//documenti/', ['/', 'home/', 'anna//', 'documenti/']],
    ['RINNOVO PATENTE', ['RINNOVO PATENTE']],
    ['', []], [null, []], [undefined, []],
  ];
  for (const [text, want] of paths) {
    assert.deepEqual([...L.pathSegments(text)], want, String(text));
    assert.equal(L.pathSegments(text).join(''), String(text ?? ''), 'nothing lost or added');
  }
  assert.equal(L.hasImage('data:image/svg+xml;base64,'), false, 'an empty QR');
  assert.equal(L.hasImage('data:image/svg+xml;base64,PHN2Zz4='), true);
  assert.equal(L.hasImage(undefined), false);
  assert.equal(L.visibleCount(250, 0), L.PAGE);
  assert.equal(L.visibleCount(10, 0), 10);
  assert.equal(L.visibleCount(250, L.PAGE * 2), L.PAGE * 2);
  assert.equal(L.visibleCount(70, L.PAGE * 2), 70);
});

test('the practice list: rows, count, "Mostra altre" and the empty lines', () => {
  const jobs = (n) => Array.from({ length: n }, (_, i) => ({ id: String(i), name: i % 2 ? 'Mario' : 'Anna', surname: 'Rossi' + i }));
  const nothing = { title: 'Non ci sono ancora pratiche', text: 'Collega il tablet e acquisisci la prima foto e firma.' };
  const noMatch = { title: 'Nessun risultato', text: 'Prova a cercare con un altro nome.' };
  const cases = [
    // jobs, total, query, shown so far -> rows, count, more, empty
    [0, 0, '', 0, 0, '0 pratiche', null, nothing],
    [1, 1, '', 0, 1, '1 pratica', null, null],
    [3, 3, '', 0, 3, '3 pratiche', null, null],
    [3, 250, '', 0, 3, 'ultime 3 di 250', null, null],
    [200, 200, '', 0, 60, '200 pratiche', 'Mostra altre 60 pratiche', null],
    [200, 200, '', 60, 60, '200 pratiche', 'Mostra altre 60 pratiche', null],
    [200, 200, '', 120, 120, '200 pratiche', 'Mostra altre 60 pratiche', null],
    [200, 200, '', 180, 180, '200 pratiche', 'Mostra altre 20 pratiche', null],
    [200, 200, '', 240, 200, '200 pratiche', null, null],
    [200, 500, 'mario', 0, 60, '100 di 200', 'Mostra altre 40 pratiche', null],
    [10, 10, 'rossi3', 0, 1, '1 di 10', null, null],
    [10, 10, 'zzz', 0, 0, '0 di 10', null, noMatch],
    [0, 0, '   ', 0, 0, '0 pratiche', null, nothing],
  ];
  for (const [n, total, query, shown, rows, count, more, empty] of cases) {
    const list = jobs(n);
    const v = L.listView(list, total, query, shown);
    const what = JSON.stringify([n, total, query, shown]);
    assert.equal(v.rows.length, rows, what);
    assert.equal(v.shown, rows, what);
    assert.deepEqual(v.rows, L.filterJobs(list, query).slice(0, rows), what);
    assert.equal(v.count, count, what);
    assert.equal(v.more, more, what);
    assert.deepEqual(v.empty, empty, what);
  }
});

test('preferences: defaults for anything unreadable, fields checked one by one', () => {
  const defaults = { theme: 'dark', advanced: false, wide: true };
  const cases = [
    [null, defaults], ['', defaults], ['{not json', defaults], ['[]', defaults], ['"dark"', defaults], ['null', defaults],
    ['{"theme":"light"}', { ...defaults, theme: 'light' }],
    ['{"theme":"blue","advanced":"yes","wide":0}', defaults],
    ['{"theme":"dark","advanced":true,"wide":false}', { theme: 'dark', advanced: true, wide: false }],
  ];
  for (const [text, want] of cases) assert.deepEqual({ ...S.parsePrefs(text) }, want, String(text));
  // Each toggle names its setting and is pressed exactly while that setting is on.
  const toggles = [
    [defaults, { theme: ['Tema scuro', true], mode: ['Modalità avanzata', false], wide: ['Editor grande', true] }],
    [{ theme: 'light', advanced: true, wide: false },
      { theme: ['Tema scuro', false], mode: ['Modalità avanzata', true], wide: ['Editor grande', false] }],
    [{ theme: 'light', advanced: false, wide: true },
      { theme: ['Tema scuro', false], mode: ['Modalità avanzata', false], wide: ['Editor grande', true] }],
  ];
  for (const [prefs, want] of toggles) {
    const b = S.prefButtons(prefs);
    for (const k of ['theme', 'mode', 'wide']) {
      assert.deepEqual({ ...b[k] }, { label: want[k][0], pressed: want[k][1] }, JSON.stringify(prefs) + ' ' + k);
    }
  }
});

test('dashboard labels: tablets, codes waiting, folder health, arrivals', () => {
  assert.equal(S.tabletLine(0), 'Nessun tablet collegato');
  assert.equal(S.tabletLine(1), '1 tablet collegato');
  assert.equal(S.tabletLine(2), '2 tablet collegati');
  assert.equal(S.onlineTablets({ tablets: [{ online: true }, { online: false }, { online: true }] }), 2);
  assert.equal(S.onlineTablets({}), 0);
  assert.equal(S.pendingDetail(0), 'In attesa della prossima acquisizione');
  assert.equal(S.pendingDetail(3), '3 pratiche in attesa di associazione');
  assert.deepEqual({ ...S.folderHealth('writable') }, { line: 'Cartella server scrivibile', alert: null });
  assert.deepEqual({ ...S.folderHealth('checking') }, { line: 'Controllo cartella in corso', alert: null });
  for (const state of ['unavailable', 'readonly', '']) {
    assert.equal(S.folderHealth(state).alert, 'Cartella documenti non disponibile. Verifica prima di salvare.');
  }
  assert.equal(S.folderHealth(null).line, 'Controllo cartella non disponibile');
  const cases = [[false, '', 'a', false], [true, 'a', 'a', false], [true, 'a', 'b', true], [true, 'a', '', false], [true, '', 'a', true]];
  for (const [loaded, prev, newest, want] of cases) assert.equal(S.arrived(loaded, prev, newest), want);
  assert.equal(S.recentLabel({ name: 'Mario', surname: 'Rossi', created_at: 'x' }), 'Mario Rossi  ·  —');
  assert.equal(S.isArchiveScreen({ role: 'admin', mode: 'desktop' }), true);
  assert.equal(S.isArchiveScreen({ role: 'admin', mode: 'capture' }), false);
  assert.equal(S.isArchiveScreen({ role: 'capture', mode: 'capture' }), false);
});
