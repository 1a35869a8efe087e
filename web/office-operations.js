// Office tools of the PC: the device check, the daily history of this PC and the two
// keyboard shortcuts (Alt+N new practice, Alt+I settings). `OVOfficeLogic` holds the rules
// without a page (node's tests call it); the rest wires the "Controllo postazione" group.
'use strict';

(function (root) {
  function two(n) { return (n < 10 ? '0' : '') + n; }

  // The local calendar day of `d` as YYYY-MM-DD (the date field's format).
  function localDay(d) { return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()); }

  // A YYYY-MM-DD that names a real day.
  function isDay(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
    if (!m) return false;
    var d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    return d.getFullYear() === Number(m[1]) && d.getMonth() === Number(m[2]) - 1 && d.getDate() === Number(m[3]);
  }

  function deviceLine(status) {
    var s = status || {};
    var list = Array.isArray(s.tablets) ? s.tablets : [];
    var online = list.filter(function (t) { return t && t.online === true; }).length;
    return 'PC ' + s.pc_version + ' · ' + online + ' tablet rilevati · ' + (list.length - online) + ' non attivi.' +
      (s.archive_recovery_required === true ? ' ATTENZIONE: archivio recuperato, salvataggi sospesi.' : '');
  }

  // Two-digit local hours and minutes of an RFC 3339 time ('--:--' when unreadable).
  function clock(text) {
    var d = new Date(text);
    if (isNaN(d.getTime())) return '--:--';
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function historyView(reply) {
    var r = reply || {};
    var jobs = Array.isArray(r.jobs) ? r.jobs : [];
    return {
      summary: (typeof r.total === 'number' ? r.total : jobs.length) + ' pratiche · solo questa postazione',
      lines: jobs.map(function (j) { return j.name + ' ' + j.surname + ' — ' + clock(j.created_at); }),
    };
  }

  // Which shortcut a key press is ('new', 'settings' or ''); `k` has the event's key, code,
  // modifier and repeat flags, plus `blocked` (a dialog is open, the focus is in a field, or
  // the archive screen is not current).
  function shortcut(k) {
    if (!k.altKey || k.ctrlKey || k.shiftKey || k.metaKey || k.repeat || k.isComposing || k.blocked) return '';
    var key = String(k.key || '').toLowerCase();
    if (k.code === 'KeyN' || key === 'n') return 'new';
    if (k.code === 'KeyI' || key === 'i') return 'settings';
    return '';
  }

  var logic = { localDay: localDay, isDay: isDay, deviceLine: deviceLine, clock: clock, historyView: historyView, shortcut: shortcut };
  root.OVOfficeLogic = logic;
  if (typeof document === 'undefined') return;

  var $ = function (id) { return document.getElementById(id); };
  var admin = function () { return root.OVAdmin; };
  var fallback = function (status) { return 'Controllo non disponibile (' + status + ')'; };

  function checkDevices() {
    return admin().busy('ovDevicesBtn', function () {
      admin().say('ovDevicesStatus', 'Verifica in corso…', 'busy');
      return admin().call('/api/office/status', { fallback: fallback }).then(function (s) {
        admin().say('ovDevicesStatus', deviceLine(s), s.archive_recovery_required === true ? 'error' : 'ok');
      });
    }, 'ovDevicesStatus');
  }

  function showHistory() {
    var out = $('ovHistoryResult');
    var day = $('ovHistoryDate').value;
    return admin().busy('ovHistoryBtn', function () {
      out.dataset.state = 'busy';
      out.textContent = 'Caricamento storico…';
      return admin().call('/api/office/history?date=' + encodeURIComponent(day), { fallback: fallback }).then(function (r) {
        var v = historyView(r);
        var head = document.createElement('p');
        head.textContent = v.summary;
        var list = document.createElement('ul');
        v.lines.forEach(function (t) {
          var li = document.createElement('li');
          li.textContent = t;
          list.appendChild(li);
        });
        out.dataset.state = '';
        out.replaceChildren(head, list);
      }, function (err) {
        out.dataset.state = 'error';
        out.textContent = err.message;
      });
    });
  }

  function inField(el) {
    if (!el) return false;
    var tag = el.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable === true;
  }

  function usable(el) { return !!el && !el.disabled && el.getClientRects().length > 0; }

  function firstUsable(ids) {
    for (var i = 0; i < ids.length; i += 1) {
      var el = typeof ids[i] === 'string' ? $(ids[i]) : ids[i];
      if (usable(el)) return el;
    }
    return null;
  }

  function onKey(ev) {
    var screen = root.OVApp && root.OVApp.state && root.OVApp.state.screen;
    var which = shortcut({
      key: ev.key, code: ev.code, altKey: ev.altKey, ctrlKey: ev.ctrlKey, shiftKey: ev.shiftKey, metaKey: ev.metaKey,
      repeat: ev.repeat, isComposing: ev.isComposing,
      blocked: screen !== 'archive' || !!document.querySelector('dialog[open]') || inField(document.activeElement),
    });
    if (!which) return;
    var target = which === 'new'
      ? firstUsable([document.querySelector('#ovLanShellHost [data-nav="new"]'), 'ovsHeroNew'])
      : firstUsable([document.querySelector('#ovLanShellHost [data-nav="settings"]'), 'settingsToggle']);
    if (!target) return;
    ev.preventDefault();
    target.click();
  }

  $('ovDevicesBtn').addEventListener('click', checkDevices);
  $('ovHistoryBtn').addEventListener('click', showHistory);
  $('ovHistoryDate').value = localDay(new Date());
  document.addEventListener('keydown', onKey);
})(typeof window !== 'undefined' ? window : globalThis);
