// OVArchiveScreen: the PC's classic archive screen. The practice list over the whole
// archive (search by names and days, one page of 50 at a time, the count), the latest
// practice's pictures, the preview dialog of one practice with ZIP download and removal,
// the pairing card and the settings panel. The frame (app.js) mounts it on its two elements
// (the screen and the preview dialog, which lies outside `appShell` so that the dashboard
// can open it too) and lends it the request wrapper, the toast, the sign-in state and its
// own actions; the rules it applies are OVAppLogic's (app-rules.js) and, for the list,
// OVArchiveRules' (archive-rules.js).
(function (root) {
  'use strict';
  const L = root.OVAppLogic;
  const R = root.OVArchiveRules;
  const LISTENING = 'Archivio in ascolto · Le pratiche vengono aggiornate automaticamente.';

  // `frame`: request(path, options), toast(text), token(), role(), setOnline(on),
  // startCapture(), openFolder(), checkUpdates(), reads (the read cache: json, blob, clear).
  function mount(screen, dialog, frame) {
    const $ = (id) => screen.querySelector('#' + id);
    const d = (id) => dialog.querySelector('#' + id);
    // The settings panel is looked up once: the dashboard may take it into its own view.
    const panel = $('settingsPanel');
    const panelToggle = $('settingsToggle');
    const reads = frame.reads;
    const toast = (m) => frame.toast(m);

    let jobs = [];
    let total = 0;
    let today = 0;
    let matched = 0;
    let newest = null;
    let lastText = '';
    let refreshing = false;
    let again = false;
    let pairingUrl = '';
    // The search shown: its filters and page, and the timer of the names being typed.
    const list = { filters: { q: '', from: '', to: '' }, page: 0, timer: 0 };
    const latest = { id: null, load: 0, urls: [] };
    const preview = { job: null, load: 0, urls: [] };

    function setStatus(text, isError) {
      const line = $('archiveStatus');
      line.textContent = text;
      line.classList.toggle('error', !!isError);
    }

    // The synchronisation card follows the connection indicator of the frame.
    function showOnline(on) {
      const sync = $('statSync');
      sync.textContent = on ? 'In ascolto' : 'Non collegato';
      sync.classList.toggle('offline', !on);
    }

    // The page of the search shown; with a search or past the first page, the newest
    // practice of all is asked for the latest pictures too.
    async function refresh(feedback) {
      if (frame.role() !== 'admin') return;
      if (refreshing) { again = true; return; }
      refreshing = true;
      if (feedback) setStatus('Aggiornamento elenco in corso…');
      const path = R.jobsPath(list.filters, list.page, R.PAGE_SIZE);
      try {
        const data = await reads.json(path, frame.token());
        frame.setOnline(true);
        const page = R.clampPage(list.page, data && data.matched, R.PAGE_SIZE);
        if (page !== list.page || path !== R.jobsPath(list.filters, list.page, R.PAGE_SIZE)) {
          // The list shrank under the page, or the search changed meanwhile: ask again.
          list.page = page;
          again = true;
        } else {
          const v = R.listState(data, list.page, R.PAGE_SIZE, list.filters);
          let top = v.rows[0] || null;
          if (R.isFiltered(list.filters) || list.page > 0) {
            const first = await reads.json(R.jobsPath({}, 0, 1), frame.token());
            top = first && Array.isArray(first.jobs) ? first.jobs[0] || null : null;
          }
          const n = data && typeof data.today === 'number' ? data.today : 0;
          const text = JSON.stringify([v.rows, v.total, v.matched, n, list.page, list.filters, top && top.id]);
          if (text !== lastText) {
            lastText = text;
            jobs = v.rows;
            total = v.total;
            matched = v.matched;
            today = n;
            newest = top;
            render();
          }
          if ($('archiveStatus').classList.contains('error')) setStatus(LISTENING);
          updateLatest();
          if (feedback) {
            setStatus('Elenco aggiornato · ' + R.thousands(matched) + ' ' + L.noun(matched) + ' · ' + L.clock(new Date()));
            toast('Elenco aggiornato: ' + R.thousands(matched) + ' ' + L.noun(matched));
          }
        }
      } catch (err) {
        frame.setOnline(false);
        setStatus('Impossibile aggiornare l’elenco: ' + L.shownMessage(err), true);
        if (feedback) toast('Errore di aggiornamento elenco: ' + L.shownMessage(err));
      }
      refreshing = false;
      if (again) { again = false; await refresh(false); }
    }

    function render() {
      $('statTotal').textContent = R.thousands(total);
      $('statToday').textContent = R.thousands(today);
      const v = R.listState({ jobs, total, matched }, list.page, R.PAGE_SIZE, list.filters);
      const frag = document.createDocumentFragment();
      for (const job of v.rows) frag.appendChild(row(job));
      $('jobList').replaceChildren(frag);
      $('listEmpty').hidden = !v.empty;
      if (v.empty) {
        $('listEmptyTitle').textContent = v.empty.title;
        $('listEmptyText').textContent = v.empty.text;
      }
      $('listCount').textContent = v.count;
      $('listPager').hidden = !v.prev && !v.next;
      $('pagePrev').disabled = !v.prev;
      $('pageNext').disabled = !v.next;
      $('pageText').textContent = v.pageText;
    }

    function row(job) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'job-row';
      b.title = (job.photo_filename || '') + ' e ' + (job.signature_filename || '');
      const avatar = document.createElement('span');
      avatar.className = 'avatar';
      avatar.textContent = L.initials(job);
      const who = document.createElement('span');
      who.className = 'who';
      const name = document.createElement('strong');
      name.textContent = (job.name || '') + ' ' + (job.surname || '');
      const when = document.createElement('small');
      when.textContent = L.formatDate(job.created_at);
      who.append(name, when);
      const pills = document.createElement('span');
      pills.className = 'pills';
      pills.innerHTML = '<span class="pill">Foto ✓</span><span class="pill">Firma ✓</span>';
      const open = document.createElement('span');
      open.className = 'open';
      open.textContent = 'Apri ›';
      b.append(avatar, who, pills, open);
      b.addEventListener('click', () => openPreview(job));
      li.appendChild(b);
      return li;
    }

    // The search fields: the names after a short pause in typing, the days at once.
    function onSearch(now) {
      clearTimeout(list.timer);
      const run = () => {
        const form = R.searchFilters({ q: $('searchInput').value, from: $('searchFrom').value, to: $('searchTo').value });
        if (form.error) {
          setStatus(form.error, true);
          return;
        }
        if (!R.sameFilters(form.filters, list.filters)) {
          list.filters = form.filters;
          list.page = 0;
        }
        refresh(false);
      };
      if (now) run();
      else list.timer = setTimeout(run, 300);
    }

    function turnPage(step) {
      list.page = Math.max(0, list.page + step);
      refresh(false);
    }

    function release(urls) { for (const u of urls.splice(0)) URL.revokeObjectURL(u); }

    function setImage(img, holder, url) {
      img.hidden = !url;
      if (url) img.src = url; else img.removeAttribute('src');
      holder.hidden = !!url;
    }

    function showLatest(photoUrl, signUrl) {
      setImage($('latestPhoto'), $('latestPhotoEmpty'), photoUrl);
      setImage($('latestSign'), $('latestSignEmpty'), signUrl);
    }

    async function updateLatest() {
      const job = newest;
      const id = job ? job.id : '';
      if (id === latest.id) return;
      const load = ++latest.load;
      if (!job) {
        latest.id = '';
        showLatest('', '');
        release(latest.urls);
        $('latestStatus').textContent = 'In attesa di acquisizione';
        return;
      }
      $('latestStatus').textContent = (job.name || '') + ' ' + (job.surname || '');
      const base = '/api/jobs/' + encodeURIComponent(job.id) + '/';
      let blobs;
      try {
        blobs = await Promise.all([reads.blob(base + 'photo', frame.token()), reads.blob(base + 'signature', frame.token())]);
      } catch (err) {
        if (load !== latest.load) return;
        // Never leave another applicant's pictures under this practice's name.
        showLatest('', '');
        release(latest.urls);
        latest.id = null;
        $('latestStatus').textContent = 'Anteprima non disponibile: ' + L.shownMessage(err);
        return;
      }
      if (load !== latest.load) return;
      const old = latest.urls.slice();
      latest.urls = blobs.map((b) => URL.createObjectURL(b));
      showLatest(latest.urls[0], latest.urls[1]);
      latest.id = id;
      for (const u of old) URL.revokeObjectURL(u);
    }

    // The preview dialog of one practice (a record of the list).
    function openPreview(job) {
      preview.job = job;
      const load = ++preview.load;
      release(preview.urls);
      d('previewName').textContent = (job.name || '') + ' ' + (job.surname || '');
      d('previewWhen').textContent = L.formatDate(job.created_at);
      const parts = [['photo', 'previewPhoto', 'previewPhotoEmpty', 'Foto non disponibile'],
        ['signature', 'previewSign', 'previewSignEmpty', 'Firma non disponibile']];
      for (const [, imgId, emptyId] of parts) {
        setImage(d(imgId), d(emptyId), '');
        d(emptyId).textContent = 'Caricamento…';
      }
      if (!dialog.open) dialog.showModal();
      const base = '/api/jobs/' + encodeURIComponent(job.id) + '/';
      for (const [path, imgId, emptyId, missing] of parts) {
        reads.blob(base + path, frame.token()).then((blob) => {
          if (load !== preview.load) return;
          const url = URL.createObjectURL(blob);
          preview.urls.push(url);
          setImage(d(imgId), d(emptyId), url);
        }, (err) => {
          if (load !== preview.load) return;
          d(emptyId).textContent = missing;
          toast(L.shownMessage(err));
        });
      }
    }

    function closePreview() {
      preview.load += 1;
      preview.job = null;
      release(preview.urls);
      if (dialog.open) dialog.close();
    }

    async function deleteSelected() {
      const job = preview.job;
      if (!job) return;
      if (!root.confirm('Eliminare definitivamente FOTO e FIRMA di ' + job.name + ' ' + job.surname + ' dal PC?')) return;
      const button = d('deleteBtn');
      button.disabled = true;
      let removed = false;
      try {
        await frame.request('/api/jobs/' + encodeURIComponent(job.id), { method: 'DELETE' });
        removed = true;
      } catch (err) {
        toast(L.shownMessage(err));
      }
      if (removed) {
        closePreview();
        jobs = jobs.filter((j) => j.id !== job.id);
        total = Math.max(0, total - 1);
        matched = Math.max(0, matched - 1);
        lastText = '';
        render();
        reads.clear();
        again = refreshing;
        toast('Pratica eliminata.');
        root.dispatchEvent(new CustomEvent('ov:jobs-changed', { detail: { removed: job.id } }));
        await refresh(false);
      }
      button.disabled = false;
    }

    async function downloadSelected() {
      const job = preview.job;
      if (!job) return;
      const button = d('zipBtn');
      button.disabled = true;
      try {
        const blob = await reads.blob('/api/jobs/' + encodeURIComponent(job.id) + '/zip', frame.token());
        const url = URL.createObjectURL(blob);
        const a = document.createElement('a');
        a.href = url;
        a.download = job.name + ' ' + job.surname + '.zip';
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 2000);
      } catch (err) {
        toast(L.shownMessage(err));
      }
      button.disabled = false;
    }

    async function loadPairing() {
      let data;
      try {
        data = await (await frame.request('/api/pairing')).json();
      } catch (err) {
        toast(L.shownMessage(err));
        return undefined;
      }
      pairingUrl = typeof data.url === 'string' ? data.url : '';
      const qr = L.hasImage(data.qr);
      if (qr) $('pairQr').src = data.qr;
      $('pairQr').hidden = !qr;
      $('pairUrl').textContent = L.cutAt(pairingUrl, '/#');
      $('exportFolder').textContent = typeof data.folder === 'string' ? data.folder : '';
      return data;
    }

    async function copyPairing() {
      if (!pairingUrl || !navigator.clipboard) { toast('Copia non disponibile: usa il QR code.'); return; }
      try {
        await navigator.clipboard.writeText(pairingUrl);
        toast('Indirizzo copiato.');
      } catch {
        toast('Copia non disponibile: usa il QR code.');
      }
    }

    // The folder controls of this screen, while the frame has the documents folder opened.
    function folderBusy(on) {
      for (const c of screen.querySelectorAll('[data-ov-folder]')) c.disabled = on;
    }

    function toggleSettings(open) {
      const show = typeof open === 'boolean' ? open : panel.hidden;
      panel.hidden = !show;
      panelToggle.setAttribute('aria-expanded', String(show));
    }

    function openUpdates() {
      toggleSettings(true);
      frame.checkUpdates();
      panel.scrollIntoView({ block: 'nearest' });
    }

    // The settings panel handed to the dashboard, which shows it in its own settings view.
    function lendSettings() {
      panel.hidden = false;
      return panel;
    }

    // Sign-out: nothing of the last session stays on screen.
    function forget() {
      jobs = [];
      total = 0;
      today = 0;
      matched = 0;
      newest = null;
      lastText = '';
      latest.id = null;
      latest.load += 1;
      release(latest.urls);
      closePreview();
      render();
      showLatest('', '');
    }

    $('refreshBtn').addEventListener('click', () => refresh(true));
    $('newCaptureBtn').addEventListener('click', () => frame.startCapture());
    $('updatesBtn').addEventListener('click', openUpdates);
    $('searchInput').addEventListener('input', () => onSearch(false));
    $('searchFrom').addEventListener('change', () => onSearch(true));
    $('searchTo').addEventListener('change', () => onSearch(true));
    $('pagePrev').addEventListener('click', () => turnPage(-1));
    $('pageNext').addEventListener('click', () => turnPage(1));
    $('copyPairBtn').addEventListener('click', copyPairing);
    $('openFolderBtn').addEventListener('click', () => frame.openFolder());
    panelToggle.addEventListener('click', () => toggleSettings());
    d('closePreviewBtn').addEventListener('click', closePreview);
    dialog.addEventListener('close', () => { if (preview.job) closePreview(); });
    d('deleteBtn').addEventListener('click', deleteSelected);
    d('zipBtn').addEventListener('click', downloadSelected);
    root.addEventListener('pagehide', (ev) => {
      if (ev.persisted) return;
      release(latest.urls);
      release(preview.urls);
    });

    return {
      refresh, loadPairing, openPreview, openUpdates, toggleSettings, lendSettings, showOnline, folderBusy, forget,
    };
  }

  root.OVArchiveScreen = { mount };
})(globalThis);
