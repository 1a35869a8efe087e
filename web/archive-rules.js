// OVArchiveRules: the practice list over the whole archive, without a page. The search
// form's values checked, the address of one page of a search (GET /api/jobs with q, from,
// to, offset and limit), the page arithmetic, and the count and page texts with Italian
// thousands ("12 di 2.000"). The dashboard's list (ov-lan-shell.js) and the classic
// archive screen (archive-screen.js) apply them; node's tests call them directly.
(function (root) {
  'use strict';

  // Rows of one page of the list (the server gives at most 250).
  const PAGE_SIZE = 50;
  // The most characters of the names searched, as the server takes them.
  const SEARCH_LIMIT = 100;

  // A whole number with the Italian thousands separator: 2000 → "2.000".
  function thousands(n) {
    const v = Math.max(0, Math.floor(Number(n) || 0));
    return String(v).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  }

  function noun(n) { return n === 1 ? 'pratica' : 'pratiche'; }

  // A YYYY-MM-DD that names a real day.
  function isDay(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
    if (!m) return false;
    const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
    return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
  }

  // The search form's values ({ q, from, to }, texts as the fields hold them) as the filters
  // of a search: the names with their spaces tidied and cut to SEARCH_LIMIT characters, the
  // days as they are. `error` (Italian) when a day is not a day or the range is reversed.
  function searchFilters(form) {
    const f = form || {};
    const q = Array.from(String(f.q || '').replace(/\s+/g, ' ').trim()).slice(0, SEARCH_LIMIT).join('').trim();
    const from = String(f.from || '').trim();
    const to = String(f.to || '').trim();
    if (from && !isDay(from)) return { filters: null, error: 'Data iniziale non valida.' };
    if (to && !isDay(to)) return { filters: null, error: 'Data finale non valida.' };
    if (from && to && from > to) return { filters: null, error: 'La data iniziale è successiva alla data finale.' };
    return { filters: { q, from, to }, error: '' };
  }

  function isFiltered(filters) { return !!(filters && (filters.q || filters.from || filters.to)); }

  function sameFilters(a, b) {
    const x = a || {};
    const y = b || {};
    return (x.q || '') === (y.q || '') && (x.from || '') === (y.from || '') && (x.to || '') === (y.to || '');
  }

  // The address of page `page` (from 0) of `size` rows of a search.
  function jobsPath(filters, page, size) {
    const f = filters || {};
    const n = size || PAGE_SIZE;
    const pairs = [];
    if (f.q) pairs.push('q=' + encodeURIComponent(f.q));
    if (f.from) pairs.push('from=' + encodeURIComponent(f.from));
    if (f.to) pairs.push('to=' + encodeURIComponent(f.to));
    pairs.push('offset=' + Math.max(0, page | 0) * n, 'limit=' + n);
    return '/api/jobs?' + pairs.join('&');
  }

  function pageCount(matched, size) { return Math.max(1, Math.ceil((Number(matched) || 0) / (size || PAGE_SIZE))); }

  // A page that exists for `matched` rows (the last one when the list has shrunk).
  function clampPage(page, matched, size) {
    return Math.min(Math.max(0, page | 0), pageCount(matched, size) - 1);
  }

  // What the list shows for a reply of GET /api/jobs with a page: its rows, the count ("12
  // di 2.000" for a search, "2.000 pratiche" otherwise), the page line, whether the previous
  // and next pages exist, and, for an empty page, its two lines.
  function listState(reply, page, size, filters) {
    const r = reply && typeof reply === 'object' ? reply : {};
    const rows = Array.isArray(r.jobs) ? r.jobs : [];
    const total = typeof r.total === 'number' ? r.total : rows.length;
    const matched = typeof r.matched === 'number' ? r.matched : total;
    const n = size || PAGE_SIZE;
    const pages = pageCount(matched, n);
    const searching = isFiltered(filters);
    const first = page * n + 1;
    const last = page * n + rows.length;
    return {
      rows,
      total,
      matched,
      count: searching ? thousands(matched) + ' di ' + thousands(total) : thousands(total) + ' ' + noun(total),
      pageText: rows.length
        ? 'Pagina ' + thousands(page + 1) + ' di ' + thousands(pages) + ' · pratiche ' + thousands(first) + '–' + thousands(last)
        : '',
      prev: page > 0,
      next: page + 1 < pages,
      empty: rows.length ? null : searching
        ? { title: 'Nessun risultato', text: 'Nessuna pratica corrisponde alla ricerca: prova con un altro nome o altre date.' }
        : matched
          ? { title: 'Pagina vuota', text: 'Torna alla pagina precedente.' }
          : { title: 'Non ci sono ancora pratiche', text: 'Collega il tablet e acquisisci la prima foto e firma.' },
    };
  }

  root.OVArchiveRules = {
    PAGE_SIZE, SEARCH_LIMIT, thousands, noun, isDay, searchFilters, isFiltered, sameFilters, jobsPath, pageCount,
    clampPage, listState,
  };
})(globalThis);
