// Office tools of the PC: the device check, the daily history of this PC (a page of 10 at
// a time) and the two
// keyboard shortcuts (Alt+N new practice, Alt+I settings). `OVOfficeLogic` holds the rules
// without a page (node's tests call it); the rest wires the "Controllo postazione" group.
'use strict';

(function (root) {
  const two = (n) => (n < 10 ? '0' : '') + n;

  // The local calendar day of `d` as YYYY-MM-DD (the date field's format).
  const localDay = (d) => d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());

  // A YYYY-MM-DD that names a real day.
  function isDay(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
    if (!m) return false;
    const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    return d.getFullYear() === Number(m[1]) && d.getMonth() === Number(m[2]) - 1 && d.getDate() === Number(m[3]);
  }

  function deviceLine(status) {
    const s = status || {};
    const list = Array.isArray(s.tablets) ? s.tablets : [];
    const online = list.filter((t) => t && t.online === true).length;
    return 'PC ' + s.pc_version + ' · ' + online + ' tablet rilevati · ' + (list.length - online) + ' non attivi.' +
      (s.archive_recovery_required === true ? ' ATTENZIONE: archivio recuperato, salvataggi sospesi.' : '');
  }

  // Two-digit local hours and minutes of an RFC 3339 time ('--:--' when unreadable).
  function clock(text) {
    const d = new Date(text);
    if (isNaN(d.getTime())) return '--:--';
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }

  // Practices of one page of the day history.
  const HISTORY_PAGE = 10;

  // A whole number with the Italian thousands separator: 2001 → "2.001".
  function thousands(n) {
    return String(Math.max(0, Math.floor(Number(n) || 0))).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  }

  // The address of page `page` (from 0) of the history of `day`.
  function historyPath(day, page) {
    return '/api/office/history?date=' + encodeURIComponent(day) + '&offset=' + Math.max(0, page | 0) * HISTORY_PAGE +
      '&limit=' + HISTORY_PAGE;
  }

  // What the history shows of a reply (one page of it, or the whole day): the summary, the
  // page's lines, the page line and whether the previous and next pages exist.
  function historyView(reply) {
    const r = reply || {};
    const jobs = Array.isArray(r.jobs) ? r.jobs : [];
    const total = typeof r.total === 'number' ? r.total : jobs.length;
    const offset = typeof r.offset === 'number' ? r.offset : 0;
    const limit = typeof r.limit === 'number' && r.limit > 0 ? r.limit : Math.max(jobs.length, 1);
    const pages = Math.max(1, Math.ceil(total / limit));
    const page = Math.floor(offset / limit);
    return {
      summary: thousands(total) + ' pratiche · solo questa postazione',
      lines: jobs.map((j) => j.name + ' ' + j.surname + ' — ' + clock(j.created_at)),
      pageText: jobs.length && pages > 1
        ? 'Pagina ' + thousands(page + 1) + ' di ' + thousands(pages) + ' · ' + thousands(offset + 1) + '–' +
          thousands(offset + jobs.length)
        : '',
      prev: offset > 0,
      next: offset + jobs.length < total,
    };
  }

  // Which shortcut a key press is ('new', 'settings' or ''); `k` has the event's key, code,
  // modifier and repeat flags, plus `blocked` (a dialog is open, the focus is in a field, or
  // the archive screen is not current).
  function shortcut(k) {
    if (!k.altKey || k.ctrlKey || k.shiftKey || k.metaKey || k.repeat || k.isComposing || k.blocked) return '';
    const key = String(k.key || '').toLowerCase();
    if (k.code === 'KeyN' || key === 'n') return 'new';
    if (k.code === 'KeyI' || key === 'i') return 'settings';
    return '';
  }

  const logic = { localDay, isDay, deviceLine, clock, thousands, historyPath, historyView, shortcut, HISTORY_PAGE };
  root.OVOfficeLogic = logic;
  if (typeof document === 'undefined') return;

  const $ = (id) => document.getElementById(id);
  const admin = () => root.OVAdmin;
  const fallback = (status) => 'Controllo non disponibile (' + status + ')';

  function checkDevices() {
    return admin().busy('ovDevicesBtn', async () => {
      admin().say('ovDevicesStatus', 'Verifica in corso…', 'busy');
      const s = await admin().call('/api/office/status', { fallback });
      admin().say('ovDevicesStatus', deviceLine(s), s.archive_recovery_required === true ? 'error' : 'ok');
    }, 'ovDevicesStatus');
  }

  // The history of the chosen day, one page at a time, with its own page buttons.
  const history = { day: '', page: 0 };

  function historyButton(label, enabled, page) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn';
    b.textContent = label;
    b.disabled = !enabled;
    b.addEventListener('click', () => {
      history.page = page;
      loadHistory(b.dataset.step);
    });
    return b;
  }

  function showHistory() {
    history.day = $('ovHistoryDate').value;
    history.page = 0;
    return loadHistory('');
  }

  // `focus`: the page button ("prev", "next") that keeps the focus once the page is drawn.
  function loadHistory(focus) {
    const out = $('ovHistoryResult');
    const day = history.day;
    return admin().busy('ovHistoryBtn', async () => {
      out.dataset.state = 'busy';
      if (!focus || !out.firstChild) out.textContent = 'Caricamento storico…';
      let r;
      try {
        r = await admin().call(historyPath(day, history.page), { fallback });
      } catch (err) {
        out.dataset.state = 'error';
        out.textContent = err.message;
        return;
      }
      const v = historyView(r);
      const head = document.createElement('p');
      head.textContent = v.summary;
      const list = document.createElement('ul');
      for (const t of v.lines) {
        const li = document.createElement('li');
        li.textContent = t;
        list.appendChild(li);
      }
      const shown = [head, list];
      if (v.pageText) {
        const pager = document.createElement('div');
        pager.className = 'ov-history-pager';
        const where = document.createElement('span');
        where.textContent = v.pageText;
        const buttons = document.createElement('div');
        buttons.className = 'ov-history-buttons';
        const prev = historyButton('‹ Precedenti', v.prev, history.page - 1);
        prev.dataset.step = 'prev';
        const next = historyButton('Successive ›', v.next, history.page + 1);
        next.dataset.step = 'next';
        buttons.append(prev, next);
        pager.append(where, buttons);
        shown.push(pager);
      }
      out.dataset.state = '';
      out.replaceChildren(...shown);
      const keep = focus && out.querySelector('[data-step="' + focus + '"]:not(:disabled)');
      if (keep) keep.focus();
      else if (focus) $('ovHistoryBtn').focus();
    });
  }

  function inField(el) {
    if (!el) return false;
    const tag = el.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable === true;
  }

  function onKey(ev) {
    const screen = root.OVApp && root.OVApp.state && root.OVApp.state.screen;
    const which = shortcut({
      key: ev.key, code: ev.code, altKey: ev.altKey, ctrlKey: ev.ctrlKey, shiftKey: ev.shiftKey, metaKey: ev.metaKey,
      repeat: ev.repeat, isComposing: ev.isComposing,
      blocked: screen !== 'archive' || !!document.querySelector('dialog[open]') || inField(document.activeElement),
    });
    if (!which) return;
    // The frame's named actions: a new practice (on the dashboard) and the settings.
    const app = root.OVApp;
    if (!app) return;
    if (which === 'new') {
      if (typeof app.newPractice === 'function' && app.newPractice()) ev.preventDefault();
      return;
    }
    if (typeof app.settingsEntry === 'function') {
      ev.preventDefault();
      app.settingsEntry();
    }
  }

  $('ovDevicesBtn').addEventListener('click', checkDevices);
  $('ovHistoryBtn').addEventListener('click', showHistory);
  $('ovHistoryDate').value = localDay(new Date());
  document.addEventListener('keydown', onKey);
})(typeof window !== 'undefined' ? window : globalThis);
