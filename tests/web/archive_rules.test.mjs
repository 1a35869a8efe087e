// The rules of the practice list over the whole archive (OVArchiveRules) and of the day
// history's pages (OVOfficeLogic): the search form's values, the addresses asked of the PC,
// the page arithmetic and the texts, with Italian thousands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load.mjs';

const { OVArchiveRules: R } = loadScripts('archive-rules.js');
const { OVOfficeLogic: O } = loadScripts('office-operations.js');

test('thousands in the Italian way', () => {
  for (const [n, text] of [[0, '0'], [7, '7'], [999, '999'], [1000, '1.000'], [2000, '2.000'], [12345, '12.345'],
    [1234567, '1.234.567'], [-3, '0'], [2.9, '2'], ['x', '0'], [undefined, '0']]) {
    assert.equal(R.thousands(n), text, String(n));
  }
});

test('the search form: names tidied and bounded, days checked, a reversed range refused', () => {
  const cases = [
    [{ q: '  Rossi   Mario ' }, { q: 'Rossi Mario', from: '', to: '' }, ''],
    [{ q: 'à'.repeat(120) }, { q: 'à'.repeat(100), from: '', to: '' }, ''],
    [{ q: '😀'.repeat(101) }, { q: '😀'.repeat(100), from: '', to: '' }, ''],
    [{ from: '2025-03-14', to: '2025-03-14' }, { q: '', from: '2025-03-14', to: '2025-03-14' }, ''],
    [{ from: '2024-02-29' }, { q: '', from: '2024-02-29', to: '' }, ''],
    [{ from: '2025-02-29' }, null, 'Data iniziale non valida.'],
    [{ to: '14/03/2025' }, null, 'Data finale non valida.'],
    [{ from: '2025-03-15', to: '2025-03-14' }, null, 'La data iniziale è successiva alla data finale.'],
    [{}, { q: '', from: '', to: '' }, ''],
    [null, { q: '', from: '', to: '' }, ''],
  ];
  for (const [form, filters, error] of cases) {
    const r = R.searchFilters(form);
    assert.equal(r.error, error, JSON.stringify(form));
    assert.deepEqual(r.filters === null ? null : { ...r.filters }, filters, JSON.stringify(form));
  }
  assert.equal(R.isFiltered({ q: '', from: '', to: '' }), false);
  assert.equal(R.isFiltered({ q: 'x' }), true);
  assert.equal(R.isFiltered({ to: '2025-01-01' }), true);
  assert.equal(R.sameFilters({ q: 'a' }, { q: 'a', from: '', to: '' }), true);
  assert.equal(R.sameFilters({ q: 'a' }, { q: 'b' }), false);
});

test('the address of one page of a search', () => {
  assert.equal(R.jobsPath({ q: '', from: '', to: '' }, 0, 50), '/api/jobs?offset=0&limit=50');
  assert.equal(R.jobsPath({ q: 'D’Àlessio ludo', from: '2025-03-01', to: '2025-03-31' }, 3, 50),
    '/api/jobs?q=D%E2%80%99%C3%80lessio%20ludo&from=2025-03-01&to=2025-03-31&offset=150&limit=50');
  assert.equal(R.jobsPath({ q: 'a&b=c' }, 0, 1), '/api/jobs?q=a%26b%3Dc&offset=0&limit=1');
  assert.equal(R.jobsPath(null, -2), '/api/jobs?offset=0&limit=' + R.PAGE_SIZE);
});

test('page arithmetic: pages of a count, a page kept within them', () => {
  for (const [matched, pages] of [[0, 1], [1, 1], [50, 1], [51, 2], [2000, 40], [2001, 41]]) {
    assert.equal(R.pageCount(matched, 50), pages, String(matched));
  }
  assert.equal(R.clampPage(5, 2000, 50), 5);
  assert.equal(R.clampPage(40, 2000, 50), 39);
  assert.equal(R.clampPage(3, 0, 50), 0);
  assert.equal(R.clampPage(-1, 100, 50), 0);
  assert.equal(R.clampPage(2, undefined, 50), 0);
});

test('what the list shows: the count, the page line, the buttons and the empty lines', () => {
  const rows = (n) => Array.from({ length: n }, (_, i) => ({ id: String(i) }));
  const all = R.listState({ jobs: rows(50), total: 2000, matched: 2000 }, 0, 50, { q: '' });
  assert.equal(all.count, '2.000 pratiche');
  assert.equal(all.pageText, 'Pagina 1 di 40 · pratiche 1–50');
  assert.deepEqual([all.prev, all.next, all.empty], [false, true, null]);
  const last = R.listState({ jobs: rows(50), total: 2000, matched: 2000 }, 39, 50, {});
  assert.equal(last.pageText, 'Pagina 40 di 40 · pratiche 1.951–2.000');
  assert.deepEqual([last.prev, last.next], [true, false]);
  const found = R.listState({ jobs: rows(12), total: 2000, matched: 12 }, 0, 50, { q: 'rossi' });
  assert.equal(found.count, '12 di 2.000');
  assert.deepEqual([found.prev, found.next], [false, false]);
  assert.equal(R.listState({ jobs: rows(1), total: 1, matched: 1 }, 0, 50, {}).count, '1 pratica');
  const none = R.listState({ jobs: [], total: 2000, matched: 0 }, 0, 50, { from: '2025-01-01' });
  assert.equal(none.count, '0 di 2.000');
  assert.equal(none.pageText, '');
  assert.equal(none.empty.title, 'Nessun risultato');
  assert.equal(R.listState({ jobs: [], total: 0, matched: 0 }, 0, 50, {}).empty.title, 'Non ci sono ancora pratiche');
  // An answer without the search's counters (an older PC) counts its rows.
  const old = R.listState({ jobs: rows(3), total: 3 }, 0, 50, {});
  assert.equal(old.count, '3 pratiche');
  assert.equal(R.listState(null, 0, 50, {}).count, '0 pratiche');
});

test('the day history page by page', () => {
  assert.equal(O.HISTORY_PAGE, 10);
  assert.equal(O.historyPath('2027-01-04', 0), '/api/office/history?date=2027-01-04&offset=0&limit=10');
  assert.equal(O.historyPath('2027-01-04', 3), '/api/office/history?date=2027-01-04&offset=30&limit=10');
  const at = new Date(2026, 11, 18, 9, 5, 0).toISOString();
  const jobs = (n) => Array.from({ length: n }, () => ({ name: 'Mario', surname: 'Rossi', created_at: at }));
  const first = O.historyView({ jobs: jobs(10), total: 2001, offset: 0, limit: 10 });
  assert.equal(first.summary, '2.001 pratiche · solo questa postazione');
  assert.equal(first.lines.length, 10);
  assert.equal(first.lines[0], 'Mario Rossi — 09:05');
  assert.equal(first.pageText, 'Pagina 1 di 201 · 1–10');
  assert.deepEqual([first.prev, first.next], [false, true]);
  const last = O.historyView({ jobs: jobs(1), total: 2001, offset: 2000, limit: 10 });
  assert.equal(last.pageText, 'Pagina 201 di 201 · 2.001–2.001');
  assert.deepEqual([last.prev, last.next], [true, false]);
  // One page only, or the whole day at once (no offset in the answer): no page line.
  assert.equal(O.historyView({ jobs: jobs(4), total: 4, offset: 0, limit: 10 }).pageText, '');
  const whole = O.historyView({ jobs: jobs(3), total: 3 });
  assert.deepEqual([whole.pageText, whole.prev, whole.next], ['', false, false]);
});
