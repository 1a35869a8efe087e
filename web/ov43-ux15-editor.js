// Extensions of the PC import editor: the photo's quick tools (automatic improvement,
// rotation by 90° and tilt by 2°, restore of the chosen file), the before/after slider, the
// signature toolbar, the quick save with Ctrl/Cmd+S, Ctrl/Cmd+Z for the brush, and the
// support tools "Diagnostica", "Copia report" and "Ripara app", and the optional encrypted
// draft. They attach once, when the editor says it is ready (`OVImportEditor.whenReady`), and
// drive it only through its actions; each builds its controls inside the place the editor
// hands it (`slot`) and touches nothing else of the dialog.
(function (root) {
  'use strict';
  if (!root || !root.document) return;
  const doc = root.document;
  const RELEASE = 'editor-2026.12';
  // The editor, once ready; and this module's own elements, by name.
  let E = null;
  const el = {};

  const tools = {
    busyRotation: false,
    userFile: null,
    lastReport: null,
    diagnosed: false,
  };

  // The editor's status lines (kind shown by colour).
  const photoStatus = (t, k) => E.setStatus('photo', t, k);
  const mainStatus = (t, k) => E.setStatus('main', t, k);
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  // The draft's clock (its 30-minute expiry); a test may replace `now`.
  const clock = { now: () => Date.now() };

  // ---- quick tools ----

  async function improve() {
    const btn = el.improve;
    if (!E.photoFile) { photoStatus('Prima carica una fotografia dal PC.', 'error'); E.selectTab('photo'); return; }
    btn.disabled = true; btn.textContent = 'ELABORAZIONE…';
    E.selectTab('photo');
    try {
      photoStatus('Centratura automatica del volto in corso…', 'info');
      await E.autoCrop();
      await wait(80);
      if (!E.state.photoBase) throw new Error('Fotografia non disponibile');
      photoStatus('Rimozione dello sfondo in corso…', 'info');
      await E.removeBackground();
      if (E.statusOf('photo').kind === 'error') {
        photoStatus('Ritaglio eseguito; la rimozione sfondo va controllata o ripetuta manualmente. L’originale resta disponibile.', 'error');
      } else {
        photoStatus('Elaborazione proposta. Controlla capelli, viso e spalle, poi conferma il risultato.', 'success');
      }
    } catch (e) {
      photoStatus(`Elaborazione automatica non completata: ${e.message || e}. Puoi usare gli strumenti manuali.`, 'error');
    } finally {
      btn.disabled = false; btn.textContent = 'MIGLIORA AUTOMATICAMENTE';
    }
  }

  async function rotate(degrees) {
    const R = root.OVImportRules;
    if (tools.busyRotation) return;
    const file = E.photoFile;
    if (!file) { photoStatus('Carica prima una foto da ruotare.', 'error'); return; }
    tools.busyRotation = true;
    try {
      const bmp = await root.createImageBitmap(file);
      const size = R.reduced(bmp.width, bmp.height, 2200);
      const out = R.rotatedSize(size.width, size.height, degrees);
      if (out.width * out.height > 12000000) throw new Error('Immagine troppo grande per la rotazione');
      const c = doc.createElement('canvas');
      c.width = out.width; c.height = out.height;
      const x = c.getContext('2d');
      x.fillStyle = '#fff'; x.fillRect(0, 0, out.width, out.height);
      x.imageSmoothingEnabled = true; x.imageSmoothingQuality = 'high';
      x.translate(out.width / 2, out.height / 2);
      x.rotate((degrees * Math.PI) / 180);
      x.drawImage(bmp, -size.width / 2, -size.height / 2, size.width, size.height);
      if (bmp.close) bmp.close();
      const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.94));
      if (!blob) throw new Error('Impossibile elaborare la foto');
      const name = String(file.name || 'foto').replace(/\.(png|webp|jpe?g)$/i, '') + '-ruotata.jpg';
      E.choosePhoto(new root.File([blob], name, { type: 'image/jpeg' }));
      await wait(180);
      photoStatus(`Fotografia ruotata di ${degrees}°. Verifica il ritaglio prima del salvataggio.`, 'success');
    } catch (e) {
      photoStatus('Rotazione non riuscita: ' + (e.message || e), 'error');
    } finally {
      tools.busyRotation = false;
    }
  }

  function restoreOriginal() {
    if (!tools.userFile) { photoStatus('Non è disponibile una foto originale da ripristinare.', 'error'); return; }
    E.choosePhoto(tools.userFile);
    setTimeout(() => photoStatus('Fotografia originale ripristinata.', 'success'), 180);
  }

  // ---- before/after ----

  let comparePending = false;
  function drawCompare() {
    if (comparePending) return;
    comparePending = true;
    root.requestAnimationFrame(() => {
      comparePending = false;
      const lower = el.compareBefore, upper = el.compareAfter;
      const pct = Number(el.compare.value) / 100;
      const fit = (cv, src, clip) => {
        const x = cv.getContext('2d');
        x.clearRect(0, 0, cv.width, cv.height);
        x.save();
        if (clip) { x.beginPath(); x.rect(0, 0, cv.width * pct, cv.height); x.clip(); }
        x.fillStyle = '#fff'; x.fillRect(0, 0, cv.width, cv.height);
        if (src) x.drawImage(src, 0, 0, cv.width, cv.height);
        x.restore();
      };
      // The check block's two pictures, taken at their own 260 × 315 rather than from its
      // small thumbnails, so the comparison stays sharp.
      const s = E.state;
      fit(lower, s.photoBase, false);
      fit(upper, s.mode === 'clean' && s.photoClean ? s.photoClean : s.photoBase, true);
      el.compareHint.textContent = E.photoFile
        ? 'Trascina il cursore: a sinistra il risultato, a destra l’originale.'
        : 'Carica una fotografia per attivare il confronto.';
    });
  }

  // ---- quick save and keys ----

  function quickSave() {
    if (!E || !E.isOpen()) return;
    const photo = !!E.photoFile, sign = !!E.signFile;
    if (!photo && !sign) { mainStatus('Carica almeno una foto o una firma prima di salvare.', 'error'); return; }
    if (E.saving) { mainStatus('Attendi: salvataggio o elaborazione in corso.', 'info'); return; }
    E.selectTab('save');
    E.save(photo && sign ? ['photo', 'sign'] : photo ? ['photo'] : ['sign']);
  }

  function onKey(ev) {
    if (!E.isOpen() || ev.altKey || !(ev.ctrlKey || ev.metaKey)) return;
    const k = ev.key.toLowerCase();
    if (k === 's' && !ev.shiftKey) { ev.preventDefault(); quickSave(); return; }
    if (k === 'z' && !ev.shiftKey) {
      const t = ev.target;
      if (t && (t.tagName === 'INPUT' && t.type !== 'range' && t.type !== 'checkbox' || t.tagName === 'TEXTAREA')) return;
      ev.preventDefault();
      E.undo();
      return;
    }
    if (k === 'e' && ev.shiftKey) {
      ev.preventDefault();
      // The dashboard's mode, through the frame's named action.
      if (root.OVApp && typeof root.OVApp.toggleAdvanced === 'function') root.OVApp.toggleAdvanced();
    }
  }

  // ---- support tools ----

  async function record() {
    const rec = {
      release: RELEASE, when: new Date().toISOString(), platform: root.navigator.platform || '',
      secure: !!root.isSecureContext, online: !!root.navigator.onLine,
      serviceWorker: !!(root.navigator.serviceWorker && root.navigator.serviceWorker.controller),
      cache: false, folder: false, writer: false, connected: false, desktopLocal: false, version: null,
      pending: root.OVLANBridge && typeof root.OVLANBridge.inFlight === 'number' ? root.OVLANBridge.inFlight : 0,
      timings: { photoMs: E.timings.photoMs, jpegMs: root.OVImportImaging.timings.jpegMs ?? null },
    };
    try { rec.cache = (await root.caches.keys()).some((n) => n.includes('webapk-')); } catch { /* no Cache Storage */ }
    try {
      const key = root.localStorage.getItem('ov-device-token') || '';
      const r = await root.fetch('/api/lan/diagnostics', { headers: { Authorization: 'Bearer ' + key }, cache: 'no-store' });
      if (r.ok) {
        const b = await r.json();
        Object.assign(rec, { folder: !!b.folder, writer: !!b.writer, version: b.version ?? null, connected: true, desktopLocal: true });
      }
    } catch { /* not connected */ }
    return rec;
  }
  function problems(rec) {
    const out = [];
    if (!rec.connected) out.push('ufficio scollegato');
    if (!rec.writer) out.push('PC non ricevente');
    if (!rec.folder) out.push('cartella non autorizzata');
    if (!rec.desktopLocal && !rec.serviceWorker) out.push('servizio offline inattivo');
    return out;
  }
  async function diagnose() {
    const rec = await record();
    tools.diagnosed = true;
    tools.lastReport = JSON.stringify(rec, null, 2);
    const p = problems(rec);
    const tail = rec.pending ? ` · ${rec.pending} salvataggi in corso` : '';
    if (p.length) mainStatus('Controlli: ' + p.join(' · ') + tail, 'error');
    else mainStatus('Collegamento, cartella e motore offline disponibili.' + tail, 'success');
  }
  async function copyReport() {
    try {
      if (!tools.lastReport) tools.lastReport = JSON.stringify(await record(), null, 2);
      await root.navigator.clipboard.writeText(tools.lastReport);
      mainStatus('Report tecnico copiato, senza fotografie, nomi o firme.', 'success');
    } catch {
      mainStatus('Copia non disponibile: utilizza il pulsante Diagnostica.', 'error');
    }
  }
  function repair() {
    const blocked = root.OVLANBridge && root.OVLANBridge.inFlight > 0 ? 'Completa prima i salvataggi in corso.'
      : E.state.loading ? 'Elaborazione attualmente in corso.' : null;
    if (blocked) { mainStatus('Riparazione bloccata: ' + blocked, 'error'); return; }
    if (!root.confirm('Riparare i componenti dell’app? Le pratiche archiviate non saranno cancellate.')) return;
    E.close();
    // The settings with an update check, through the frame's named action (the dashboard's
    // settings view when it runs, else the classic panel).
    if (root.OVApp && typeof root.OVApp.openUpdates === 'function') root.OVApp.openUpdates();
  }

  // ---- encrypted draft ----
  // With the consent "ov43-draft-consent" the editor's images and names are sealed (AES-GCM,
  // a non-extractable key kept beside them) in IndexedDB "ov43-encrypted-work", at most 30
  // minutes. An epoch and a paused flag keep an old save from writing after an erase.

  const DRAFT_TTL = 30 * 60 * 1000;
  const draft = { epoch: 0, paused: false, saving: false, last: 0, store: null, runner: null };
  const consentOn = () => { try { return root.localStorage.getItem('ov43-draft-consent') === 'yes'; } catch { return false; } };
  function draftStore() {
    if (!draft.store) {
      draft.store = root.OVDraftVault.storage(root.indexedDB, 'ov43-encrypted-work');
      draft.runner = root.OVDraftVault.serial();
    }
    return draft.store;
  }
  const url = (c) => (c ? c.toDataURL('image/jpeg', 0.87) : null);
  function decode(u) {
    if (!u) return Promise.resolve(null);
    return new Promise((resolve, reject) => {
      const img = new root.Image();
      img.onload = () => {
        const c = doc.createElement('canvas');
        c.width = img.naturalWidth; c.height = img.naturalHeight;
        c.getContext('2d').drawImage(img, 0, 0);
        resolve(c);
      };
      img.onerror = () => reject(new Error('immagine della bozza non leggibile'));
      img.src = u;
    });
  }
  function draftNote(text, kind) {
    if (!el.draftStatus) return;
    el.draftStatus.textContent = text;
    el.draftStatus.dataset.kind = kind;
  }

  async function saveDraft() {
    if (!consentOn() || draft.paused || draft.saving || !E || !E.isOpen() || !E.hasWork()) return;
    draft.saving = true;
    const epoch = draft.epoch;
    const s = E.state;
    const names = E.names();
    const payload = { at: clock.now(), first: names.first, last: names.last, mode: s.mode,
      original: url(s.original), photo: url(s.photoBase), photoClean: url(s.photoClean), photoHi: url(s.photoHi),
      photoHiClean: url(s.photoHiClean), signSource: url(s.signSource), signFinal: url(s.signFinal) };
    try {
      const store = draftStore();
      await draft.runner.run(async () => {
        if (epoch !== draft.epoch || !consentOn()) return;
        let key = await store.get('secret');
        if (!key) {
          key = await root.crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
          await store.put('secret', key);
        }
        await store.put('draft', await root.OVDraftVault.seal(payload, key, root.crypto));
        draft.last = clock.now();
      });
    } catch (e) {
      draftNote('Recupero bozza non disponibile: ' + (e.message || e), 'info');
    } finally {
      draft.saving = false;
    }
  }

  function eraseDraft() {
    draft.epoch += 1;
    draft.paused = true;
    const store = draftStore();
    return draft.runner.run(() => store.clear());
  }

  async function sweepDraft() {
    try {
      const store = draftStore();
      const rec = await draft.runner.run(() => store.get('draft'));
      if (!consentOn() || (rec && root.OVDraftVault.expired(rec.at, clock.now(), DRAFT_TTL))) {
        await draft.runner.run(() => store.clear());
        if (rec) draft.paused = true;
      }
    } catch { /* no IndexedDB: nothing is kept */ }
  }

  async function restoreDraft() {
    if (E.state.loading) { draftNote('Attendi la fine dell’elaborazione.', 'info'); return; }
    try {
      if (!consentOn()) { draftNote('Non risultano bozze recenti.', 'info'); return; }
      const store = draftStore();
      const [rec, key] = await draft.runner.run(async () => [await store.get('draft'), await store.get('secret')]);
      if (rec && root.OVDraftVault.expired(rec.at, clock.now(), DRAFT_TTL)) { await eraseDraft(); draftNote('Non risultano bozze recenti.', 'info'); return; }
      if (!rec) { draftNote('Non risultano bozze recenti.', 'info'); return; }
      if (!key) { draftNote('Chiave cifratura locale non disponibile.', 'error'); return; }
      const p = await root.OVDraftVault.open(rec, key, clock.now(), DRAFT_TTL, root.crypto);
      if (!p) { await eraseDraft(); draftNote('Non risultano bozze recenti.', 'info'); return; }
      if (E.hasWork() && !root.confirm('Sostituire le immagini attualmente aperte con la bozza locale?')) return;
      const names = ['original', 'photo', 'photoClean', 'photoHi', 'photoHiClean', 'signSource', 'signFinal'];
      const images = await Promise.all(names.map((n) => decode(p[n])));
      const d = { first: p.first, last: p.last, mode: p.mode };
      names.forEach((n, i) => { d[n] = images[i]; });
      E.adoptDraft(d);
      draft.paused = false;
      draftNote('Bozza locale ripristinata: controlla l’anteprima e conferma prima di salvare.', 'success');
    } catch (e) {
      draftNote('Impossibile recuperare la bozza: ' + (e.message || e), 'error');
    }
  }

  function wireDraft(support) {
    const box = doc.createElement('div');
    const label = doc.createElement('label');
    label.className = 'ovpi-confirm';
    const consent = doc.createElement('input');
    consent.type = 'checkbox'; consent.id = 'ovxDraftConsent';
    label.append(consent, ' Recupero locale cifrato della pratica, scadenza 30 minuti (facoltativo)');
    box.appendChild(label);
    const row = doc.createElement('div');
    row.className = 'ovpi-row';
    row.append(button('ovxDraftRestore', 'Recupera ultima bozza', restoreDraft),
      button('ovxDraftErase', 'Elimina bozza', async () => {
        try {
          await eraseDraft();
          draftNote('Bozza locale cancellata.', 'success');
        } catch (e) {
          draftNote('Cancellazione bozza non riuscita: ' + (e.message || e), 'error');
        }
      }));
    box.appendChild(row);
    const note = doc.createElement('p');
    note.className = 'ovpi-status'; note.id = 'ovxDraftStatus'; note.setAttribute('role', 'status');
    el.draftStatus = note;
    box.appendChild(note);
    support.appendChild(box);
    consent.checked = consentOn();
    consent.addEventListener('change', () => {
      if (consent.checked) {
        try { root.localStorage.setItem('ov43-draft-consent', 'yes'); } catch { /* private mode */ }
        draft.paused = false;
        saveDraft();
      } else {
        try { root.localStorage.removeItem('ov43-draft-consent'); } catch { /* private mode */ }
        eraseDraft().catch((e) => draftNote('Cancellazione bozza non riuscita: ' + (e.message || e), 'error'));
      }
    });
    // Any input or change inside the dialog (the editor tells) but the consent box itself.
    const touched = (ev) => { if (ev.target !== consent) draft.paused = false; };
    E.on('input', touched);
    E.on('change', (ev) => {
      touched(ev);
      if (ev.target !== consent && clock.now() - draft.last > 5000) saveDraft();
    });
    setInterval(saveDraft, 16000);
    setInterval(sweepDraft, 60000);
    sweepDraft();
    root.addEventListener('ov42:files-saved', (ev) => {
      const types = (ev.detail && ev.detail.types) || [];
      if (types.includes('photo') && types.includes('sign')) eraseDraft().catch(() => {});
    });
  }

  // ---- attaching ----

  function button(id, text, onClick) {
    const b = doc.createElement('button');
    b.type = 'button'; b.id = id; b.textContent = text;
    b.addEventListener('click', onClick);
    return b;
  }

  // Builds the extensions into the places the editor hands out, once.
  function attach(editor) {
    E = editor;
    const quick = doc.createElement('div');
    quick.className = 'ovpi-quick';
    quick.innerHTML = '<h4>Fotografia · strumenti rapidi</h4>';
    const row = doc.createElement('div');
    row.className = 'ovpi-row';
    el.improve = button('ovxImprove', 'MIGLIORA AUTOMATICAMENTE', improve);
    el.improve.className = 'primary';
    row.append(el.improve,
      button('ovxRotL', '↶ Ruota -90°', () => rotate(-90)), button('ovxRotR', '↷ Ruota +90°', () => rotate(90)),
      button('ovxTiltL', 'Inclinazione -2°', () => rotate(-2)), button('ovxTiltR', 'Inclinazione +2°', () => rotate(2)),
      button('ovxRestore', 'Ripristina foto caricata', restoreOriginal));
    quick.appendChild(row);
    E.slot('photo-tools').appendChild(quick);

    const cmp = doc.createElement('div');
    cmp.className = 'ovpi-check';
    cmp.innerHTML = '<h4>CONFRONTO PRIMA / DOPO</h4><div class="ovpi-compare">' +
      '<canvas id="ovxCompareBefore" width="260" height="315"></canvas><canvas id="ovxCompareAfter" width="260" height="315"></canvas></div>' +
      '<label for="ovxCompare">Prima / dopo</label><input type="range" id="ovxCompare" min="0" max="100" value="50">' +
      '<p class="ovpi-hint" id="ovxCompareHint"></p>';
    E.slot('photo-compare').appendChild(cmp);
    el.compareBefore = cmp.querySelector('#ovxCompareBefore');
    el.compareAfter = cmp.querySelector('#ovxCompareAfter');
    el.compare = cmp.querySelector('#ovxCompare');
    el.compareHint = cmp.querySelector('#ovxCompareHint');
    el.compare.addEventListener('input', drawCompare);
    root.addEventListener('ov:photo-preview', drawCompare);
    setInterval(() => { if (E.isOpen()) drawCompare(); }, 1300);

    const signBar = doc.createElement('div');
    signBar.innerHTML = '<h4>Firma · editor dedicato</h4>';
    const sRow = doc.createElement('div');
    sRow.className = 'ovpi-row';
    sRow.append(button('ovxSignShow', 'Mostra firma elaborata', () => E.showSignature()),
      button('ovxSignClean', 'Pulisci foglio', () => E.cleanSignature()),
      button('ovxSignRestore', 'Ripristina firma', () => E.restoreSignature()));
    signBar.appendChild(sRow);
    const note = doc.createElement('p');
    note.className = 'ovpi-note';
    note.textContent = 'La firma viene mostrata ingrandita senza cambiarne le dimensioni finali: 236 × 47 pixel.';
    signBar.appendChild(note);
    E.slot('sign-tools').appendChild(signBar);

    const quickSaveBtn = button('ovxQuickSave', 'SALVATAGGIO RAPIDO', quickSave);
    quickSaveBtn.className = 'primary';
    E.slot('save-start').appendChild(quickSaveBtn);

    const support = doc.createElement('div');
    support.className = 'ovpi-tools';
    support.innerHTML = '<h4>Strumenti di assistenza</h4>';
    const tRow = doc.createElement('div');
    tRow.className = 'ovpi-row';
    tRow.append(button('ovxDiag', 'Diagnostica', diagnose), button('ovxCopy', 'Copia report', copyReport),
      button('ovxRepair', 'Ripara app', repair));
    support.appendChild(tRow);
    E.slot('support').appendChild(support);
    if (root.OVDraftVault && root.indexedDB) wireDraft(support);

    // "Ripristina foto caricata" puts back the last photo the operator chose himself.
    E.on('photo-chosen', (file, how) => {
      if (how.byOperator) tools.userFile = file;
      setTimeout(drawCompare, 1400);
    });
    doc.addEventListener('keydown', onKey);
    E.on('open', async () => {
      if (tools.diagnosed) return;
      const rec = await record();
      if (!rec.connected || !rec.folder || (!rec.desktopLocal && !rec.serviceWorker)) {
        mainStatus('Controllo iniziale: verifica collegamento ufficio, cartella autorizzata e aggiornamento PWA.', 'info');
      }
    });
    E.on('close', () => {
      if (!el.improve.disabled) el.improve.textContent = 'MIGLIORA AUTOMATICAMENTE';
    });
    drawCompare();
  }

  if (root.OVImportEditor) (async () => attach(await root.OVImportEditor.whenReady()))();
  root.OVEditorExtensions = { quickSave, rotate, diagnose, tools, clock, saveDraft, restoreDraft, sweepDraft, draft };
})(typeof window !== 'undefined' ? window : null);
