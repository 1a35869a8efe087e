// The PC import editor's dialog, "Importa foto e firma dal PC", and its entry button: the three
// tabs and their drawing. Its rules are OVImportRules (ov-pc-import-rules.js) and its imaging
// OVImportImaging (ov-pc-import-imaging.js), both loaded before this file. The state is one
// object for the page's lifetime (the save bridge keys its request identifiers on it), changed
// only through `apply` with the new state a step of the rules returns; counters drop late
// results of detection and cleanup. The dialog touches only the elements it builds. It
// publishes OVImportEditor: named actions, a read-only view of the state, the slots it hands
// to its extensions (ov43-ux15-editor.js), `on` for its notifications and `whenReady`.
(function (root) {
  'use strict';
  if (!root || !root.document || !root.OVImportRules || !root.OVImportImaging) return;
  const doc = root.document;
  const R = root.OVImportRules;
  const I = root.OVImportImaging;
  const PW = R.PHOTO_W, PH = R.PHOTO_H;

  const MSG = {
    mainIdle: 'Prima del salvataggio controlla entrambe le anteprime. Elaborazione locale: nessuna fotografia viene inviata a Internet.',
    searching: 'Ricerca del volto in corso…',
    noFaceAuto: 'Volto non rilevato automaticamente: regola il ritaglio manualmente e verifica i margini.',
    manyFacesAuto: 'Più volti nella foto: ritaglia un solo volto oppure usa un’altra foto.',
    framed: 'Ritaglio proposto dal volto: verifica capelli e spalle prima di salvare.',
    framedNoFace: 'Volto non trovato: regola Zoom e Posizione e verifica i bordi.',
    unreadable: 'Impossibile leggere l’immagine: file danneggiato o formato non supportato.',
    photoIdle: 'Carica una fotografia dal computer.',
    signIdle: 'Carica una firma su foglio chiaro.',
    nothingSaved: 'Nessuna modifica è stata salvata.',
    noSettings: 'Apri Impostazioni e verifica la cartella RINNOVO PATENTE.',
  };

  const state = {
    original: null, face: null, baseH: 0, cx: 0, cy: 0, photoBase: null, photoHi: null,
    photoClean: null, photoHiClean: null, mode: 'original', cropFace: null, signSource: null, signFinal: null,
    loading: false, profile: 'standard', risk: null, riskRatio: 0, geometry: null,
  };
  // The one way the state changes: the new state a step returned, written onto the one object.
  function apply(next) { Object.assign(state, next); }
  // What other modules see of the state: every field, none writable.
  const stateView = new Proxy(state, {
    set() { throw new TypeError('OVImportEditor.state si cambia solo con le azioni dell’editor'); },
    defineProperty() { throw new TypeError('OVImportEditor.state si cambia solo con le azioni dell’editor'); },
    deleteProperty() { throw new TypeError('OVImportEditor.state si cambia solo con le azioni dell’editor'); },
  });
  // The signature tab's own state, in pixels, as its steps take it.
  let sign = { signSource: null, signFinal: null, signatureCleaned: false, confirmed: false, threshold: 38 };
  const counters = { selection: 0, crop: 0, auto: 0 };
  // The dialog's timers; a test may replace its methods.
  const clock = { ...R.systemClock };
  const brushHistory = R.history();
  const prefs = R.readPrefs(storeGet());
  let tool = null;
  let photoFile = null;
  let signFile = null;
  let saving = false;

  function storeGet() { try { return root.localStorage.getItem(R.PREFS_KEY); } catch { return null; } }
  function savePrefs() { try { root.localStorage.setItem(R.PREFS_KEY, JSON.stringify(prefs)); } catch { /* private mode */ } }


  function canvas(w, h, white = true) {
    const c = doc.createElement('canvas');
    c.width = w; c.height = h;
    if (white) { const x = c.getContext('2d'); x.fillStyle = '#fff'; x.fillRect(0, 0, w, h); }
    return c;
  }
  function pixelsToCanvas(p) {
    const c = canvas(p.width, p.height, false);
    const d = c.getContext('2d').createImageData(p.width, p.height);
    d.data.set(p.data);
    c.getContext('2d').putImageData(d, 0, 0);
    return c;
  }
  function canvasPixels(c) {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    return { data: d.data, width: c.width, height: c.height };
  }
  function scaled(src, w, h) {
    const c = canvas(w, h);
    const x = c.getContext('2d');
    x.imageSmoothingEnabled = true; x.imageSmoothingQuality = 'high';
    x.drawImage(src, 0, 0, w, h);
    return c;
  }
  function fitInto(target, src) {
    const x = target.getContext('2d');
    x.fillStyle = '#fff'; x.fillRect(0, 0, target.width, target.height);
    if (!src) return;
    const s = Math.min(target.width / src.width, target.height / src.height);
    const w = src.width * s, h = src.height * s;
    x.imageSmoothingEnabled = true; x.imageSmoothingQuality = 'high';
    x.drawImage(src, (target.width - w) / 2, (target.height - h) / 2, w, h);
  }

  // ---- markup ----

  const TEMPLATE = `
<div class="ovpi-head">
  <div><h2 id="ovpiTitle">Importa foto e firma dal PC</h2><p class="ovpi-sub">Orvanta · elaborazione locale</p></div>
  <button type="button" class="ovpi-close" id="ovpiClose" aria-label="Chiudi">×</button>
</div>
<div class="ovpi-tabs" role="tablist" aria-label="Passaggi">
  <button type="button" role="tab" id="ovpiTab-photo" data-tab="photo" aria-controls="ovpiPanel-photo">1. Fotografia</button>
  <button type="button" role="tab" id="ovpiTab-sign" data-tab="sign" aria-controls="ovpiPanel-sign">2. Firma</button>
  <button type="button" role="tab" id="ovpiTab-save" data-tab="save" aria-controls="ovpiPanel-save">3. Salvataggio</button>
</div>
<section class="ovpi-panel" id="ovpiPanel-photo" role="tabpanel" aria-labelledby="ovpiTab-photo">
  <h3 tabindex="-1">1 · Fotografia</h3>
  <div class="ovpi-grid">
    <div class="ovpi-col">
      <label class="ovpi-file" for="ovpiPhotoFile">Carica foto dal computer</label>
      <input type="file" id="ovpiPhotoFile" class="ovpi-file-input" accept="image/jpeg,image/png,image/webp">
      <span class="ovpi-file-name" id="ovpiPhotoFileName">Nessun file selezionato</span>
      <div class="ovpi-row">
        <button type="button" id="ovpiUseOriginal">Usa con sfondo</button>
        <button type="button" id="ovpiRemoveBg" class="primary">Rimuovi sfondo</button>
        <button type="button" id="ovpiAutoCrop">Ritaglio automatico</button>
      </div>
      <div class="ovpi-drop" id="ovpiPhotoDrop" role="group" aria-label="Anteprima fotografia 260 per 315: trascina qui una foto">
        <canvas id="ovpiPhotoPreview" width="260" height="315"></canvas>
        <canvas id="ovpiRisk" width="260" height="315" hidden></canvas>
      </div>
      <p class="ovpi-hint">Trascina qui una foto oppure usa il pulsante.</p>
    </div>
    <div class="ovpi-col">
      <fieldset class="ovpi-profiles"><legend>Scegli la rimozione sfondo</legend>
        <button type="button" data-profile="gentle" aria-pressed="false">Conservativa</button>
        <button type="button" data-profile="standard" aria-pressed="true">Normale</button>
        <button type="button" data-profile="strong" aria-pressed="false">Incisiva</button>
        <button type="button" id="ovpiRiskToggle" aria-pressed="false">Evidenzia zone da controllare</button>
      </fieldset>
      <p class="ovpi-status" id="ovpiGeometry" role="status"></p>
      <fieldset class="ovpi-brush"><legend>Correzione manuale dello sfondo</legend>
        <button type="button" id="ovpiBrushErase" aria-pressed="false">Cancella sfondo</button>
        <button type="button" id="ovpiBrushRestore" aria-pressed="false">Ripristina</button>
        <label for="ovpiBrushSize">Dimensione</label>
        <input type="range" id="ovpiBrushSize" min="5" max="32">
        <button type="button" id="ovpiUndo">Annulla</button>
        <button type="button" id="ovpiRedo">Ripeti</button>
        <button type="button" id="ovpiBrushExit">Esci</button>
      </fieldset>
      <div class="ovpi-check" id="ovpiPhotoCheck"><h4>Controllo visivo fotografia</h4>
        <div class="ovpi-pair">
          <figure><canvas id="ovpiCheckBefore" width="116" height="140"></canvas><figcaption>Originale</figcaption></figure>
          <figure><canvas id="ovpiCheckAfter" width="116" height="140"></canvas><figcaption>Risultato</figcaption></figure>
        </div>
        <label class="ovpi-confirm" id="ovpiPhotoConfirmRow" hidden><input type="checkbox" id="ovpiPhotoConfirm"> Ho controllato capelli e spalle</label>
        <label class="ovpi-confirm" id="ovpiFaceConfirmRow" hidden><input type="checkbox" id="ovpiFaceConfirm"> <span id="ovpiFaceProblem"></span></label>
      </div>
      <div class="ovpi-slot" data-slot="photo-compare"></div>
      <label for="ovpiZoom">Zoom</label><input type="range" id="ovpiZoom" min="80" max="160" value="100">
      <label for="ovpiOffX">Orizzontale</label><input type="range" id="ovpiOffX" min="-100" max="100" value="0">
      <label for="ovpiOffY">Verticale</label><input type="range" id="ovpiOffY" min="-100" max="100" value="0">
      <div class="ovpi-slot" data-slot="photo-tools"></div>
      <p class="ovpi-status" id="ovpiPhotoStatus" role="status" aria-live="polite"></p>
      <div class="ovpi-row">
        <button type="button" data-go="sign" class="primary">AVANTI · FIRMA</button>
        <button type="button" data-go="save">AVANTI · SALVATAGGIO</button>
      </div>
    </div>
  </div>
</section>
<section class="ovpi-panel" id="ovpiPanel-sign" role="tabpanel" aria-labelledby="ovpiTab-sign">
  <h3 tabindex="-1">2 · Firma</h3>
  <label class="ovpi-file" for="ovpiSignFile">Carica firma dal computer</label>
  <input type="file" id="ovpiSignFile" class="ovpi-file-input" accept="image/jpeg,image/png,image/webp">
  <span class="ovpi-file-name" id="ovpiSignFileName">Nessun file selezionato</span>
  <div class="ovpi-signbox"><canvas id="ovpiSignPreview" width="236" height="47" role="img" aria-label="Anteprima firma 236 per 47"></canvas></div>
  <div class="ovpi-check"><h4>Controllo visivo firma</h4>
    <div class="ovpi-pair">
      <figure><canvas id="ovpiSignBefore" width="236" height="47"></canvas><figcaption>Originale</figcaption></figure>
      <figure><canvas id="ovpiSignAfter" width="236" height="47"></canvas><figcaption>Risultato</figcaption></figure>
    </div>
    <label class="ovpi-confirm" id="ovpiSignConfirmRow" hidden><input type="checkbox" id="ovpiSignConfirm"> Ho controllato tutti i tratti della firma</label>
  </div>
  <label for="ovpiThreshold">Sensibilità del ritaglio</label><input type="range" id="ovpiThreshold" min="20" max="80">
  <div class="ovpi-row">
    <button type="button" id="ovpiSignClean" class="primary">Rimuovi sfondo firma</button>
    <button type="button" id="ovpiSignRestore">Ripristina ritaglio standard</button>
    <button type="button" id="ovpiSignThin">Proteggi tratti sottili</button>
  </div>
  <div class="ovpi-slot" data-slot="sign-tools"></div>
  <p class="ovpi-status" id="ovpiSignStatus" role="status" aria-live="polite"></p>
  <p class="ovpi-note">Foto 260×315 JPEG fino a 35 KB · Firma 236×47 JPEG fino a 20 KB.</p>
  <div class="ovpi-row"><button type="button" data-go="save" class="primary">AVANTI · SALVATAGGIO</button></div>
</section>
<section class="ovpi-panel" id="ovpiPanel-save" role="tabpanel" aria-labelledby="ovpiTab-save">
  <h3 tabindex="-1">3 · Salvataggio</h3>
  <p id="ovpiSummary"></p>
  <fieldset class="ovpi-names" id="ovpiNames"><legend>Dati della pratica</legend>
    <label for="ovpiName">Nome</label><input id="ovpiName" maxlength="60" autocomplete="off" aria-describedby="ovpiNamesStatus">
    <label for="ovpiSurname">Cognome</label><input id="ovpiSurname" maxlength="60" autocomplete="off" aria-describedby="ovpiNamesStatus">
    <p class="ovpi-names-status" id="ovpiNamesStatus" role="status" aria-live="polite"></p>
  </fieldset>
  <p class="ovpi-status" id="ovpiMainStatus" role="status" aria-live="polite"></p>
  <div class="ovpi-row ovpi-savebar" id="ovpiSaveBar">
    <span class="ovpi-slot" data-slot="save-start"></span>
    <button type="button" id="ovpiSavePhoto">Salva solo FOTO</button>
    <button type="button" id="ovpiSaveSign">Salva solo FIRMA</button>
    <button type="button" id="ovpiSaveBoth" class="primary">Salva FOTO e FIRMA</button>
    <button type="button" id="ovpiNew">Nuova importazione</button>
  </div>
  <p class="ovpi-note">Puoi caricare e salvare un solo documento. Nessun file esistente viene sovrascritto.</p>
  <button type="button" id="ovpiFolder">SELEZIONA CARTELLA RINNOVO PATENTE</button>
  <div class="ovpi-slot" data-slot="support"></div>
</section>`;

  let dialog = null;
  let entry = null;
  // The dialog's own elements by id (nothing outside it is looked up).
  const $ = (id) => (dialog ? dialog.querySelector('#' + id) : null);
  const LINES = { photo: 'ovpiPhotoStatus', sign: 'ovpiSignStatus', main: 'ovpiMainStatus' };

  // Whether the main line shows what is loaded (and so follows it), rather than an outcome.
  let mainFollows = false;
  function status(id, text, kind = 'info') {
    const el = $(id);
    if (!el) return;
    if (id === LINES.main) mainFollows = false;
    el.textContent = text;
    el.dataset.kind = kind;
  }
  // The main line says what is loaded: at opening, on the save tab while it shows no outcome,
  // and after every photo or signature loaded (`force`).
  function followLoaded(force = false) {
    if (!dialog || saving || !(force || mainFollows)) return;
    const r = R.readiness(!!state.photoBase, !!state.signFinal);
    status(LINES.main, r.text, r.kind);
    mainFollows = true;
  }

  // The names beside their fields: the request to fill one in, with the focus on it.
  function showNames(check) {
    const line = $('ovpiNamesStatus');
    line.textContent = check.text;
    for (const [id, empty] of [['ovpiName', check.emptyName], ['ovpiSurname', check.emptySurname]]) {
      if (empty) $(id).setAttribute('aria-invalid', 'true'); else $(id).removeAttribute('aria-invalid');
    }
  }
  function namesMissing() {
    const check = R.namesCheck($('ovpiName').value, $('ovpiSurname').value);
    showNames(check);
    if (!check.focus) return false;
    if (prefs.tab !== 'save') selectTab('save');
    $(check.focus).focus();
    return true;
  }
  const photoStatus = (t, k) => status(LINES.photo, t, k);
  const mainStatus = (t, k) => status(LINES.main, t, k);
  const signStatus = (t, k) => status(LINES.sign, t, k);
  const say = (line, s) => { if (s) status(LINES[line], s.text, s.kind); };

  // The file fields are drawn as buttons (the browser's own shows its text in the system's
  // language); the chosen file's name shows beside them.
  function showFileName(id, file) {
    const el = $(id);
    if (el) el.textContent = file && file.name ? file.name : 'Nessun file selezionato';
  }

  function emit(name) {
    queueMicrotask(() => root.dispatchEvent(new root.CustomEvent(name)));
  }

  // The editor's own notifications to the modules that asked for them with `on`.
  const listeners = { 'photo-chosen': [], open: [], close: [], input: [], change: [] };
  function on(name, fn) {
    if (!listeners[name]) throw new Error('evento dell’editor sconosciuto: ' + name);
    listeners[name].push(fn);
  }
  function notify(name, ...args) {
    for (const fn of listeners[name]) {
      try { fn(...args); } catch (e) { console.error('editor: ' + name, e); }
    }
  }

  // ---- tabs ----

  function selectTab(name, remember = true) {
    prefs.tab = name;
    if (remember) savePrefs();
    ['photo', 'sign', 'save'].forEach((t) => {
      $('ovpiPanel-' + t).hidden = t !== name;
      $('ovpiTab-' + t).setAttribute('aria-selected', String(t === name));
      $('ovpiTab-' + t).tabIndex = t === name ? 0 : -1;
    });
    if (name === 'save') {
      $('ovpiSummary').textContent = R.summary(!!state.photoBase, !!state.signFinal);
      followLoaded();
    }
  }
  // "AVANTI · …": the new tab, with the focus on its heading.
  function goTo(name) {
    selectTab(name);
    const heading = $('ovpiPanel-' + name).querySelector('h3');
    if (heading) heading.focus();
  }

  // ---- photo ----

  async function decodeFile(file, maxSide) {
    let bmp;
    try { bmp = await root.createImageBitmap(file); } catch { throw new Error(MSG.unreadable); }
    const size = R.reduced(bmp.width, bmp.height, maxSide);
    const c = canvas(size.width, size.height);
    const x = c.getContext('2d');
    x.imageSmoothingEnabled = true; x.imageSmoothingQuality = 'high';
    x.drawImage(bmp, 0, 0, size.width, size.height);
    if (bmp.close) bmp.close();
    return c;
  }

  // A photo chosen by the operator (file field or drop), or handed in by `choosePhoto`.
  function photoChosen(file, byOperator) {
    notify('photo-chosen', file, { byOperator });
    return loadPhoto(file);
  }

  // Puts `file` into the photo field as if the operator had chosen it, and loads it.
  function choosePhoto(file) {
    const input = $('ovpiPhotoFile');
    try {
      const dt = new root.DataTransfer();
      dt.items.add(file);
      input.files = dt.files;
    } catch { /* the field keeps its file; the editor loads the new one all the same */ }
    return photoChosen(file, false);
  }

  async function loadPhoto(file) {
    const mine = ++counters.selection;
    photoFile = file;
    showFileName('ovpiPhotoFileName', file);
    $('ovpiPhotoConfirm').checked = false;
    apply({ ...state, risk: null });
    setRiskOverlay(false);
    const bad = R.fileError(file);
    try {
      if (bad) throw new Error(bad);
      const c = await decodeFile(file, R.MAX_SIDE);
      if (mine !== counters.selection) return;
      apply(R.photoSteps.loaded(state, c));
      resetSliders();
      drawCrop();
      followLoaded(true);
      await autoCrop();
    } catch (e) {
      if (mine !== counters.selection) return;
      photoFile = null;
      apply(R.photoSteps.unloaded(state));
      paintWhite('ovpiPhotoPreview');
      mainStatus(e.message, 'error');
      photoStatus(e.message, 'error');
      refreshPreview();
    }
  }

  function resetSliders() {
    $('ovpiZoom').value = 100; $('ovpiOffX').value = 0; $('ovpiOffY').value = 0;
    prefs.zoom = 100;
  }

  // The face box of the picture and how many faces were seen ({box, count}); the browser's
  // own detector first where there is one, then the embedded one.
  async function findFace(c) {
    if (typeof root.FaceDetector === 'function') {
      try {
        const found = await new root.FaceDetector({ maxDetectedFaces: 2, fastMode: false }).detect(c);
        if (found.length === 2) return { box: null, count: 2 };
        if (found.length === 1) {
          const b = found[0].boundingBox;
          const box = { x: b.x, y: b.y, w: b.width, h: b.height };
          if (R.validFaceBox(box, c.width, c.height)) return { box, count: 1 };
        }
      } catch (e) { console.warn('face detector of the browser', e); }
    }
    try {
      const r = await root.OVLocalPhoto.detectFace(c);
      if (!r || r.count !== 1 || !r.face) return { box: null, count: r ? r.count : 0 };
      const box = { x: r.face.x * c.width, y: r.face.y * c.height, w: r.face.w * c.width, h: r.face.h * c.height };
      return R.validFaceBox(box, c.width, c.height) ? { box, count: 1 } : { box: null, count: 1 };
    } catch (e) {
      console.warn('face detection', e);
      return { box: null, count: null };
    }
  }

  async function autoCrop() {
    if (!state.original) { photoStatus(R.MSG.needPhoto, 'error'); return; }
    const mine = ++counters.auto, crop = counters.crop, sel = counters.selection, pic = state.original;
    stopBrush();
    photoStatus(MSG.searching, 'info');
    const found = await R.within(findFace(pic), R.FACE_TIMEOUT, clock);
    if (mine !== counters.auto || crop !== counters.crop || sel !== counters.selection || pic !== state.original) return;
    const face = found ? found.box : null;
    apply(R.photoSteps.framed(state, face, found && found.count !== null ? found.count : (face ? 1 : 0)));
    resetSliders();
    drawCrop();
    if (!face) photoStatus(found && found.count >= 2 ? MSG.manyFacesAuto : MSG.noFaceAuto, 'error');
  }

  function drawCrop() {
    if (!state.original) return;
    counters.crop += 1;
    const o = state.original;
    const r = R.cropRect(o.width, o.height, state, Number($('ovpiZoom').value), Number($('ovpiOffX').value), Number($('ovpiOffY').value));
    const base = canvas(PW, PH), hi = canvas(PW * 3, PH * 3);
    base.getContext('2d').drawImage(o, r.left, r.top, r.width, r.height, 0, 0, PW, PH);
    const hx = hi.getContext('2d');
    hx.imageSmoothingEnabled = true; hx.imageSmoothingQuality = 'high';
    hx.drawImage(o, r.left, r.top, r.width, r.height, 0, 0, PW * 3, PH * 3);
    apply(R.photoSteps.cropped(state, base, hi, r));
    stopBrush();
    refreshPreview();
    photoStatus(state.face ? MSG.framed : MSG.framedNoFace, state.face ? 'success' : 'warning');
    emit('ov:photo-basis-changed');
  }

  function paintWhite(id) { const c = $(id); fitInto(c, null); }

  function refreshPreview() {
    const shown = R.shownPhoto(state);
    fitInto($('ovpiPhotoPreview'), shown);
    drawRisk();
    drawGeometry();
    fitInto($('ovpiCheckBefore'), state.photoBase);
    fitInto($('ovpiCheckAfter'), shown);
    $('ovpiPhotoConfirm').checked = false;
    $('ovpiPhotoConfirmRow').hidden = !(state.mode === 'clean' && state.photoClean);
    emit('ov:photo-preview');
  }

  function setRiskOverlay(on) {
    $('ovpiRiskToggle').setAttribute('aria-pressed', String(on));
    drawRisk();
  }
  function drawRisk() {
    const on = $('ovpiRiskToggle').getAttribute('aria-pressed') === 'true';
    const el = $('ovpiRisk');
    el.hidden = !(on && state.risk);
    if (!el.hidden) {
      const x = el.getContext('2d');
      x.clearRect(0, 0, PW, PH);
      x.drawImage(state.risk, 0, 0, PW, PH);
    }
  }

  // The photo's face problem, if any, and its confirmation row (unticked whenever the
  // problem changes).
  function faceProblem() {
    const warnings = root.OVLocalPhoto && state.cropFace ? root.OVLocalPhoto.geometryWarnings(state.cropFace) : [];
    return state.photoBase ? R.photoProblem(state.faces, state.cropFace, warnings) : null;
  }
  function drawFaceConfirm() {
    const problem = faceProblem();
    const text = problem ? `Salva comunque questa foto: ${problem}` : '';
    if ($('ovpiFaceProblem').textContent !== text) {
      $('ovpiFaceProblem').textContent = text;
      $('ovpiFaceConfirm').checked = false;
    }
    $('ovpiFaceConfirmRow').hidden = !problem;
  }

  function drawGeometry() {
    drawFaceConfirm();
    if (!state.geometry) {
      status('ovpiGeometry', state.photoBase
        ? 'Geometria: rilevamento volto non disponibile. Controlla manualmente gli occhi e i margini.'
        : 'Carica una fotografia per verificare la geometria.', 'warning');
      return;
    }
    const w = root.OVLocalPhoto ? root.OVLocalPhoto.geometryWarnings(state.cropFace) : [];
    if (!w.length) status('ovpiGeometry', 'Controllo geometrico preliminare superato. Verifica comunque manualmente gli occhi e i margini.', 'success');
    else status('ovpiGeometry', 'Controllo geometrico indicativo: ' + w.join(' · ') + '.', 'warning');
  }

  function useOriginal() {
    const r = R.photoSteps.useOriginal(state);
    apply(r.state);
    if (r.status.kind !== 'error') refreshPreview();
    say('photo', r.status);
  }

  // The background-removal strength: `gentle`, `standard` or `strong`; then the removal runs.
  function setProfile(profile) {
    apply({ ...state, profile });
    dialog.querySelectorAll('[data-profile]').forEach((o) => o.setAttribute('aria-pressed', String(o.dataset.profile === profile)));
    return removeBackground();
  }

  async function removeBackground() {
    if (state.loading) return;
    if (!state.photoBase) { photoStatus(R.MSG.needPhoto, 'error'); return; }
    const crop = counters.crop, sel = counters.selection;
    const t0 = root.performance.now();
    apply({ ...state, loading: true });
    $('ovpiRemoveBg').disabled = true;
    stopBrush();
    try {
      const r = await root.OVLocalPhoto.advanced(state.photoHi || state.photoBase, state.cropFace, state.profile,
        (m) => { if (crop === counters.crop) photoStatus(m, 'info'); });
      if (crop !== counters.crop || sel !== counters.selection) return;
      const done = R.photoSteps.cleaned(state, r, r.canvas, scaled(r.canvas, PW, PH));
      apply(done.state);
      brushHistory.clear();
      refreshPreview();
      say('photo', done.status);
      timings.photoMs = Math.round(root.performance.now() - t0);
    } catch (e) {
      if (crop !== counters.crop || sel !== counters.selection) return;
      const failed = R.photoSteps.cleanFailed(state, e.message || e);
      apply(failed.state);
      refreshPreview();
      say('photo', failed.status);
    } finally {
      apply({ ...state, loading: false });
      $('ovpiRemoveBg').disabled = false;
      emit('ov:photo-basis-changed');
    }
  }
  const timings = { photoMs: null };

  // ---- brush ----

  function startBrush(kind) {
    const r = R.photoSteps.brush(state, () => scaled(state.photoHi, PW * 3, PH * 3));
    apply(r.state);
    if (r.fresh) brushHistory.clear();
    say('photo', r.status);
    if (r.refused) return;
    tool = kind;
    $('ovpiBrushErase').setAttribute('aria-pressed', String(kind === 'erase'));
    $('ovpiBrushRestore').setAttribute('aria-pressed', String(kind === 'restore'));
    $('ovpiPhotoDrop').classList.add('ovpi-brushing');
  }
  function stopBrush() {
    tool = null;
    brushHistory.clear();
    if (!dialog) return;
    $('ovpiBrushErase').setAttribute('aria-pressed', 'false');
    $('ovpiBrushRestore').setAttribute('aria-pressed', 'false');
    $('ovpiPhotoDrop').classList.remove('ovpi-brushing');
  }
  // One dab of the brush on the working copy, which the stroke owns until it ends.
  function dab(ev) {
    const el = $('ovpiPhotoPreview');
    const b = el.getBoundingClientRect();
    const W = state.photoHiClean.width;
    const x = ((ev.clientX - b.left) / b.width) * W;
    const y = ((ev.clientY - b.top) / b.height) * state.photoHiClean.height;
    const r = Number($('ovpiBrushSize').value) * (W / PW);
    const c = state.photoHiClean.getContext('2d');
    c.save();
    if (tool === 'erase') {
      const g = c.createRadialGradient(x, y, 0, x, y, r);
      g.addColorStop(0, 'rgba(255,255,255,0.98)'); g.addColorStop(0.18, 'rgba(255,255,255,0.98)');
      g.addColorStop(0.65, 'rgba(255,255,255,0.96)'); g.addColorStop(1, 'rgba(255,255,255,0)');
      c.fillStyle = g;
      c.beginPath(); c.arc(x, y, r, 0, Math.PI * 2); c.fill();
    } else {
      c.beginPath(); c.arc(x, y, r, 0, Math.PI * 2); c.clip();
      c.globalAlpha = 0.94;
      c.drawImage(state.photoHi, 0, 0);
    }
    c.restore();
  }
  function copyOf(c) { const n = canvas(c.width, c.height, false); n.getContext('2d').drawImage(c, 0, 0); return n; }
  function brushDone(hi = state.photoHiClean) {
    apply(R.photoSteps.brushed(state, hi, scaled(hi, PW, PH)));
    refreshPreview();
  }
  // "Annulla" and "Ripeti" of the brush.
  function undo() {
    if (!state.photoHiClean) return;
    const prev = brushHistory.undo(state.photoHiClean);
    if (prev) brushDone(prev);
  }
  function redo() {
    if (!state.photoHiClean) return;
    const next = brushHistory.redo(state.photoHiClean);
    if (next) brushDone(next);
  }
  function wireBrush() {
    const el = $('ovpiPhotoPreview');
    let down = false;
    el.addEventListener('pointerdown', (ev) => {
      if (!tool || !state.photoHiClean) return;
      ev.preventDefault();
      down = true;
      el.setPointerCapture && el.setPointerCapture(ev.pointerId);
      brushHistory.push(copyOf(state.photoHiClean));
      dab(ev);
    });
    el.addEventListener('pointermove', (ev) => { if (down && tool) dab(ev); });
    const up = () => { if (!down) return; down = false; brushDone(); };
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
    $('ovpiUndo').addEventListener('click', undo);
    $('ovpiRedo').addEventListener('click', redo);
  }

  // ---- signature ----

  function drawSign() {
    apply({ ...state, signSource: sign.signSource ? sign.signSourceCanvas : null,
      signFinal: sign.signFinal ? pixelsToCanvas(sign.signFinal) : null });
    fitInto($('ovpiSignPreview'), state.signFinal);
    fitInto($('ovpiSignBefore'), state.signSource);
    fitInto($('ovpiSignAfter'), state.signFinal);
    $('ovpiSignConfirm').checked = false;
    $('ovpiSignConfirmRow').hidden = !sign.signatureCleaned;
  }
  function applySign(r) {
    sign = r.state;
    drawSign();
    if (r.sign) signStatus(r.sign.text, r.sign.kind);
    if (r.main) { mainStatus(r.main.text, r.main.kind); signStatus(r.main.text, r.main.kind); }
  }
  async function loadSign(file) {
    const mine = ++counters.selection;
    signFile = file;
    showFileName('ovpiSignFileName', file);
    const bad = R.fileError(file);
    try {
      if (bad) throw new Error(bad);
      const c = await decodeFile(file, R.MAX_SIDE);
      if (mine !== counters.selection) return;
      sign.threshold = Number($('ovpiThreshold').value);
      const r = I.signSteps.load(sign, canvasPixels(c));
      r.state.signSourceCanvas = r.state.signSource ? c : null;
      applySign(r);
      if (!sign.signFinal) signFile = null; // no ink found: nothing loaded to save
      else followLoaded(true);
      setTimeout(() => {
        const cur = $('ovpiSignStatus');
        const s = I.signSteps.ready(sign, { text: cur.textContent, kind: cur.dataset.kind });
        if (s.sign) signStatus(s.sign.text, s.sign.kind);
      }, 180);
    } catch (e) {
      if (mine !== counters.selection) return;
      signFile = null;
      sign = { ...sign, signSource: null, signFinal: null, signatureCleaned: false };
      drawSign();
      mainStatus(e.message, 'error');
      signStatus(e.message, 'error');
    }
  }
  const keepCanvas = (r) => { r.state.signSourceCanvas = sign.signSourceCanvas; return r; };
  // "Rimuovi sfondo firma", "Ripristina ritaglio standard", "Proteggi tratti sottili" and the
  // sensitivity slider.
  const cleanSignature = () => applySign(keepCanvas(I.signSteps.removeBackground(sign)));
  const restoreSignature = () => applySign(keepCanvas(I.signSteps.restore(sign)));
  function setThreshold(value) {
    prefs.threshold = Number(value); savePrefs();
    applySign(keepCanvas(I.signSteps.slider(sign, prefs.threshold)));
  }
  function thinStrokes() {
    const r = keepCanvas(I.signSteps.thinStrokes(sign));
    if (r.state.threshold !== sign.threshold || sign.signSource) { $('ovpiThreshold').value = r.state.threshold; prefs.threshold = r.state.threshold; savePrefs(); }
    applySign(r);
  }
  const showSignature = () => $('ovpiSignPreview').scrollIntoView({ block: 'center' });

  // ---- saving ----

  function contentOk(c) { const p = canvasPixels(c); return R.hasContent(p.data, p.width, p.height); }

  async function saveKinds(kinds) {
    for (const k of kinds) {
      const img = k === 'photo' ? R.shownPhoto(state) : state.signFinal;
      const missing = k === 'photo' ? 'Foto non caricata.' : 'Firma non caricata.';
      const empty = k === 'photo' ? 'Fotografia vuota o uniforme.' : 'Firma vuota o completamente cancellata.';
      if (!img || !contentOk(img)) { mainStatus(img ? empty : missing, 'error'); selectTab('save'); return; }
    }
    const problem = kinds.includes('photo') ? faceProblem() : null;
    if (problem && !$('ovpiFaceConfirm').checked) {
      drawFaceConfirm();
      mainStatus(`Foto da verificare: ${problem}. Per salvarla comunque spunta la conferma nella scheda Fotografia.`, 'error');
      return;
    }
    if (kinds.includes('photo') && state.mode === 'clean' && state.photoClean && !$('ovpiPhotoConfirm').checked) {
      mainStatus('Controlla capelli e spalle nelle anteprime e conferma prima di salvare.', 'error'); return;
    }
    if (kinds.includes('sign') && sign.signatureCleaned && !$('ovpiSignConfirm').checked) {
      mainStatus('Controlla i tratti della firma e conferma prima di salvare.', 'error'); return;
    }
    if (namesMissing()) { followLoaded(true); return; }
    const buttons = ['ovpiSavePhoto', 'ovpiSaveSign', 'ovpiSaveBoth'].map($);
    saving = true;
    buttons.forEach((b) => { b.disabled = true; });
    try {
      await root.OVLANBridge.save(kinds, state, { name: $('ovpiName'), surname: $('ovpiSurname') },
        (c, max, report) => I.jpeg(c, max, report), mainStatus);
    } catch (e) {
      mainStatus('Errore salvataggio locale: ' + (e.message || e), 'error');
    } finally {
      saving = false;
      buttons.forEach((b) => { b.disabled = false; });
    }
  }

  function newImport() {
    counters.selection += 1; counters.crop += 1; counters.auto += 1;
    apply(R.photoSteps.cleared(state));
    sign = { signSource: null, signFinal: null, signatureCleaned: false, confirmed: false, threshold: 38 };
    photoFile = null; signFile = null;
    showFileName('ovpiPhotoFileName', null); showFileName('ovpiSignFileName', null);
    ['ovpiPhotoFile', 'ovpiSignFile', 'ovpiName', 'ovpiSurname'].forEach((id) => { $(id).value = ''; });
    showNames(R.NAMES_GIVEN);
    $('ovpiThreshold').value = 38; prefs.threshold = 38;
    resetSliders(); savePrefs();
    stopBrush();
    setRiskOverlay(false);
    refreshPreview(); drawSign();
    photoStatus(MSG.photoIdle, 'info'); signStatus(MSG.signIdle, 'info'); mainStatus(MSG.nothingSaved, 'info');
    selectTab('photo');
  }

  // ---- the frame ----

  // "SELEZIONA CARTELLA RINNOVO PATENTE": the settings through the frame's own actions (the
  // classic panel, the dashboard's settings view when it runs, its configuration read afresh).
  function showSettings() {
    const app = root.OVApp;
    if (!app || typeof app.openSettings !== 'function') return false;
    try { app.openSettings(); } catch { return false; }
    return true;
  }
  function chooseFolder() {
    if (!showSettings()) { mainStatus(MSG.noSettings, 'error'); return; }
    dialog.close();
  }

  // ---- building and wiring ----

  function build() {
    dialog = doc.createElement('dialog');
    dialog.id = 'ovPcImportDialog';
    dialog.className = 'ovpi-dialog';
    dialog.setAttribute('aria-labelledby', 'ovpiTitle');
    dialog.innerHTML = TEMPLATE;
    doc.body.appendChild(dialog);
    $('ovpiBrushSize').value = prefs.brush;
    $('ovpiThreshold').value = prefs.threshold;
    sign.threshold = prefs.threshold;
    $('ovpiClose').addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => notify('close'));
    dialog.addEventListener('input', (ev) => notify('input', ev));
    dialog.addEventListener('change', (ev) => notify('change', ev));
    dialog.querySelectorAll('[data-tab]').forEach((b) => b.addEventListener('click', () => selectTab(b.dataset.tab)));
    dialog.querySelector('.ovpi-tabs').addEventListener('keydown', (ev) => {
      const order = ['photo', 'sign', 'save'];
      const from = ev.target && ev.target.dataset && ev.target.dataset.tab;
      const i = order.indexOf(order.includes(from) ? from : prefs.tab);
      if (ev.key === 'ArrowRight' || ev.key === 'ArrowLeft') {
        const n = order[(i + (ev.key === 'ArrowRight' ? 1 : 2)) % 3];
        selectTab(n); $('ovpiTab-' + n).focus(); ev.preventDefault();
      }
    });
    dialog.querySelectorAll('[data-go]').forEach((b) => b.addEventListener('click', () => goTo(b.dataset.go)));
    ['ovpiName', 'ovpiSurname'].forEach((id) => $(id).addEventListener('input', () => {
      // Once asked for, the request goes as soon as both names are there.
      if ($('ovpiNamesStatus').textContent && !R.namesCheck($('ovpiName').value, $('ovpiSurname').value).focus) {
        showNames(R.NAMES_GIVEN);
      }
    }));
    $('ovpiPhotoFile').addEventListener('change', (ev) => { const f = ev.target.files[0]; if (f) photoChosen(f, true); });
    const drop = $('ovpiPhotoDrop');
    drop.addEventListener('dragover', (ev) => { ev.preventDefault(); drop.classList.add('ovpi-over'); });
    drop.addEventListener('dragleave', () => drop.classList.remove('ovpi-over'));
    drop.addEventListener('drop', (ev) => {
      ev.preventDefault();
      drop.classList.remove('ovpi-over');
      const f = ev.dataTransfer && ev.dataTransfer.files[0];
      if (f) photoChosen(f, true);
    });
    $('ovpiAutoCrop').addEventListener('click', () => autoCrop());
    $('ovpiRemoveBg').addEventListener('click', () => removeBackground());
    $('ovpiUseOriginal').addEventListener('click', useOriginal);
    dialog.querySelectorAll('[data-profile]').forEach((b) => b.addEventListener('click', () => setProfile(b.dataset.profile)));
    $('ovpiRiskToggle').addEventListener('click', () => setRiskOverlay($('ovpiRiskToggle').getAttribute('aria-pressed') !== 'true'));
    ['ovpiZoom', 'ovpiOffX', 'ovpiOffY'].forEach((id) => $(id).addEventListener('input', () => {
      prefs.zoom = Number($('ovpiZoom').value); savePrefs();
      drawCrop();
    }));
    $('ovpiBrushErase').addEventListener('click', () => startBrush('erase'));
    $('ovpiBrushRestore').addEventListener('click', () => startBrush('restore'));
    $('ovpiBrushExit').addEventListener('click', () => stopBrush());
    $('ovpiBrushSize').addEventListener('input', () => { prefs.brush = Number($('ovpiBrushSize').value); savePrefs(); });
    wireBrush();
    $('ovpiSignFile').addEventListener('change', (ev) => { const f = ev.target.files[0]; if (f) loadSign(f); });
    $('ovpiThreshold').addEventListener('input', () => setThreshold($('ovpiThreshold').value));
    $('ovpiSignClean').addEventListener('click', cleanSignature);
    $('ovpiSignRestore').addEventListener('click', restoreSignature);
    $('ovpiSignThin').addEventListener('click', thinStrokes);
    $('ovpiSavePhoto').addEventListener('click', () => saveKinds(['photo']));
    $('ovpiSaveSign').addEventListener('click', () => saveKinds(['sign']));
    $('ovpiSaveBoth').addEventListener('click', () => saveKinds(['photo', 'sign']));
    $('ovpiNew').addEventListener('click', newImport);
    $('ovpiFolder').addEventListener('click', chooseFolder);
    photoStatus(MSG.photoIdle, 'info'); signStatus(I.MSG.signIdle, 'info'); mainStatus(MSG.mainIdle, 'info');
    refreshPreview(); drawSign();
    selectTab(prefs.tab, false);
  }

  function open() {
    if (!dialog.open) dialog.showModal();
    followLoaded(true);
    notify('open');
    root.dispatchEvent(new root.CustomEvent('ov:editor-opened'));
  }
  function close() { if (dialog.open) dialog.close(); }

  // The entry button, in the PC's views only (the dashboard moves it into its status panel).
  function placeEntry() {
    if (doc.getElementById('ovPcImportEntry')) return;
    const place = doc.getElementById('appShell') || doc.body;
    entry = doc.createElement('button');
    entry.type = 'button'; entry.id = 'ovPcImportEntry'; entry.className = 'ovpi-entry';
    // The plus is drawn, not typed: the fonts of some PCs have no full-width plus sign.
    entry.innerHTML = '<svg class="ovpi-entry-plus" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">' +
      '<path d="M8 2.5v11M2.5 8h11" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" fill="none"/></svg>' +
      '<span>IMPORTA FOTO E FIRMA DAL PC</span>';
    entry.addEventListener('click', open);
    // Only the PC's own views offer it: hidden until the frame routes the PC's role, and on
    // a tablet for good.
    entry.hidden = true;
    root.addEventListener('ov:route', (ev) => { entry.hidden = !(ev.detail && ev.detail.role === 'admin'); });
    if (root.OVApp && root.OVApp.state && root.OVApp.state.role === 'admin') entry.hidden = false;
    place.appendChild(entry);
  }

  // A restored draft's canvases put back into the editor (the crop basis is the whole
  // restored picture; the face is found again by "Ritaglio automatico").
  function adoptDraft(d) {
    counters.selection += 1; counters.crop += 1; counters.auto += 1;
    stopBrush();
    apply(R.photoSteps.draft(state, { ...d, photoHi: d.photoHi || (d.photo && scaled(d.photo, PW * 3, PH * 3)) }));
    sign = { ...sign, signSource: d.signSource ? canvasPixels(d.signSource) : null, signSourceCanvas: d.signSource,
      signFinal: d.signFinal ? canvasPixels(d.signFinal) : null, signatureCleaned: false, confirmed: false };
    $('ovpiName').value = d.first || '';
    $('ovpiSurname').value = d.last || '';
    // A request for the names already shown follows the names the draft brought back.
    if ($('ovpiNamesStatus').textContent) showNames(R.namesCheck(d.first, d.last));
    refreshPreview(); drawSign();
    $('ovpiSummary').textContent = R.summary(!!state.photoBase, !!state.signFinal);
    followLoaded(true);
  }

  // The element the dialog hands to an extension at one of its places: `photo-tools` (above
  // the photo status), `photo-compare` (after the photo check), `sign-tools` (above the
  // signature status), `save-start` (first in the save bar) and `support` (end of the save tab).
  function slot(name) {
    const el = dialog && dialog.querySelector(`[data-slot="${name}"]`);
    if (!el) throw new Error('posto dell’editor sconosciuto: ' + name);
    return el;
  }

  const editor = {
    // read-only views
    state: stateView, timings, clock,
    get photoFile() { return photoFile; }, get signFile() { return signFile; },
    get history() { return brushHistory.sizes; }, get saving() { return saving; },
    isOpen: () => !!(dialog && dialog.open),
    hasWork: () => !!(state.photoBase || state.signFinal || state.signSource),
    names: () => ({ first: $('ovpiName').value, last: $('ovpiSurname').value }),
    statusOf: (line) => { const el = $(LINES[line]); return { text: el.textContent, kind: el.dataset.kind }; },
    // actions
    open, close, selectTab, choosePhoto, loadPhoto, autoCrop, useOriginal, setProfile, removeBackground,
    startBrush, stopBrush, undo, redo, cleanSignature, restoreSignature, thinStrokes, setThreshold, showSignature,
    save: saveKinds, saveKinds, newImport, adoptDraft, chooseFolder,
    setStatus: (line, text, kind) => status(LINES[line], text, kind),
    // for the extensions
    slot, on, whenReady: () => ready,
  };
  // The dialog is built once the page's body exists (at once for a deferred script).
  const ready = new Promise((resolve) => {
    const start = () => { build(); placeEntry(); resolve(editor); };
    if (doc.body) start(); else doc.addEventListener('DOMContentLoaded', start, { once: true });
  });
  root.OVImportEditor = editor;
})(typeof window !== 'undefined' ? window : null);
