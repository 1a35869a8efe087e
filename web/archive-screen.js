// OVArchiveScreen: the PC's classic archive screen. The practice list with search, 60 rows
// at a time, the latest practice's pictures, the preview dialog of one practice with ZIP
// download and removal, the pairing card and the settings panel. The frame (app.js) mounts
// it on its two elements (the screen and the preview dialog, which lies outside `appShell`
// so that the dashboard can open it too) and lends it the request wrapper, the toast, the
// sign-in state and its own actions; the rules it applies are OVAppLogic's (app-rules.js).
(function (root) {
  'use strict';
  const L = root.OVAppLogic;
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
    let lastText = '';
    let refreshing = false;
    let again = false;
    let shown = 0;
    let pairingUrl = '';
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

    async function refresh(feedback) {
      if (frame.role() !== 'admin') return;
      if (refreshing) { if (feedback) again = true; return; }
      refreshing = true;
      if (feedback) setStatus('Aggiornamento elenco in corso…');
      try {
        const data = await reads.json('/api/jobs', frame.token());
        frame.setOnline(true);
        const list = data && Array.isArray(data.jobs) ? data.jobs : [];
        const t = data && typeof data.total === 'number' ? data.total : list.length;
        const n = data && typeof data.today === 'number' ? data.today : 0;
        const text = JSON.stringify([list, t, n]);
        if (text !== lastText) {
          lastText = text;
          jobs = list;
          total = t;
          today = n;
          render();
        }
        if ($('archiveStatus').classList.contains('error')) setStatus(LISTENING);
        updateLatest();
        if (feedback) {
          const count = jobs.length;
          setStatus('Elenco aggiornato · ' + count + ' ' + L.noun(count) + ' · ' + L.clock(new Date()));
          toast('Elenco aggiornato: ' + count + ' ' + L.noun(count));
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
      $('statTotal').textContent = String(total);
      $('statToday').textContent = String(today);
      const view = L.listView(jobs, total, $('searchInput').value, shown);
      shown = view.shown;
      const frag = document.createDocumentFragment();
      for (const job of view.rows) frag.appendChild(row(job));
      $('jobList').replaceChildren(frag);
      $('listEmpty').hidden = !view.empty;
      if (view.empty) {
        $('listEmptyTitle').textContent = view.empty.title;
        $('listEmptyText').textContent = view.empty.text;
      }
      const more = $('moreBtn');
      more.hidden = !view.more;
      if (view.more) more.textContent = view.more;
      $('listCount').textContent = view.count;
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

    function showMore() {
      shown += L.PAGE;
      render();
    }

    function onSearch() {
      shown = 0;
      render();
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
      const job = jobs[0] || null;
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
    $('searchInput').addEventListener('input', onSearch);
    $('moreBtn').addEventListener('click', showMore);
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
