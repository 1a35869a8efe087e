// OVCaptureScreen: the tablet's capture screen. Names (or a practice code from the PC), the
// photo from the camera or a file with automatic framing and optional background cleanup,
// the signature on the pad, sending to the PC, the waiting list with its encrypted queue,
// and the tablet's heartbeat. The page frame (app.js) mounts it and lends it its request
// wrapper, sign-in state and toast; the rules it applies live in capture-rules.js.
(function (root) {
  'use strict';
  const R = root.OVCaptureRules;
  const CONSENT_KEY = 'ov-capture-recovery-consent-v1';
  const HEARTBEAT_KEY = 'ov-heartbeat-id';
  const FILE_STATUS = 'Max 35 KB · da verificare';
  const NO_CHECK = 'Controllo automatico non disponibile: verifica manualmente il volto e la qualità.';
  const RECOVERY_ON = 'Recupero cifrato attivo (30 minuti, stessa postazione e origine).';
  const DRAFT_DELAY_MS = 250;

  // The face library writes one notice through console.error when it starts (its output
  // goes there by default): that line is no error. Installed before the library loads, so
  // the library binds this filter; every other line passes unchanged.
  if (R && root.console && typeof root.console.error === 'function' && !root.console.error.ovFiltered) {
    const original = root.console.error;
    const filtered = function (...args) {
      if (R.knownLibraryNotice(args)) return undefined;
      return original.apply(this, args);
    };
    filtered.ovFiltered = true;
    root.console.error = filtered;
  }

  const TEMPLATE = `
<div class="cap-card">
  <header class="cap-head">
    <div class="cap-title"><h1>Nuova acquisizione</h1>
    <p>Tre passaggi. Una pratica pronta per il PC.</p></div>
    <ol class="cap-steps" id="cap-steps" aria-label="Passaggi">
      <li data-step="1">Cliente</li><li data-step="2">Foto</li><li data-step="3">Firma</li>
    </ol>
    <div class="cap-bar">
      <p id="cap-choice" class="cap-choice"></p>
      <button type="button" id="cap-drop" class="cap-link" hidden>Scarta pratica</button>
      <button type="button" id="cap-settings" class="cap-link">Impostazioni tablet</button>
    </div>
  </header>
  <section class="cap-step" data-pane="1" aria-labelledby="cap-t1">
    <h2 id="cap-t1">Chi stiamo fotografando?</h2>
    <div class="cap-code">
      <label for="cap-code">Codice pratica dal PC (facoltativo)</label>
      <div class="cap-row">
        <input id="cap-code" inputmode="numeric" maxlength="6" placeholder="6 cifre" autocomplete="off">
        <button type="button" id="cap-claim" class="cap-secondary">Associa</button>
      </div>
      <p id="cap-code-status" class="cap-note" role="status"></p>
    </div>
    <div class="cap-fields">
      <label>Cognome<input id="cap-surname" maxlength="80" autocomplete="off" autocapitalize="words"></label>
      <label>Nome<input id="cap-name" maxlength="80" autocomplete="off" autocapitalize="words"></label>
    </div>
    <p class="cap-note">I documenti saranno salvati come «FOTO MARIO ROSSI.jpg» e «FIRMA MARIO ROSSI.jpg» nella cartella RINNOVO PATENTE.</p>
    <div class="cap-actions"><button type="button" id="cap-to-photo" class="cap-primary">Continua con la foto</button></div>
  </section>
  <section class="cap-step" data-pane="2" aria-labelledby="cap-t2" hidden>
    <h2 id="cap-t2">Fotografia patente</h2>
    <p class="cap-note">Foto frontale, espressione neutra e sfondo chiaro. JPEG massimo 35 KB.</p>
    <div id="cap-camera" class="cap-camera">
      <video id="cap-video" playsinline muted aria-label="Anteprima fotocamera"></video>
      <div class="cap-oval" aria-hidden="true"><span>POSIZIONA IL VISO NELLA GUIDA</span></div>
      <p id="cap-placeholder" class="cap-placeholder">La fotocamera è pronta?</p>
    </div>
    <div class="cap-actions cap-intake">
      <button type="button" id="cap-start" class="cap-secondary">Avvia fotocamera</button>
      <button type="button" id="cap-shoot" class="cap-primary" disabled>◉ Scatta foto</button>
      <button type="button" id="cap-retake" class="cap-secondary" hidden>↻ Rifai la foto</button>
      <label class="cap-secondary cap-upload" id="cap-upload-label">Oppure carica foto
        <input type="file" id="cap-file" accept="image/png,image/jpeg,image/webp"></label>
    </div>
    <div id="cap-editor" class="cap-editor" hidden>
      <p id="cap-state" class="cap-state" role="status"></p>
      <div class="cap-editor-grid">
        <canvas id="cap-preview" width="260" height="315" aria-label="Anteprima della foto 260 × 315"></canvas>
        <div class="cap-sliders">
          <label>Zoom <output id="cap-zoom-v">100%</output><input type="range" id="cap-zoom" aria-label="Zoom" min="100" max="250" step="1" value="100"></label>
          <label>Sposta orizzontalmente<input type="range" id="cap-x" min="0" max="100" step="1" value="50"></label>
          <label>Sposta verticalmente<input type="range" id="cap-y" min="0" max="100" step="1" value="50"></label>
          <label>Luminosità <output id="cap-light-v">0%</output><input type="range" id="cap-light" aria-label="Luminosità" min="-20" max="20" step="1" value="0"></label>
          <div class="cap-row">
            <button type="button" id="cap-clean" class="cap-secondary">Pulisci sfondo chiaro</button>
            <button type="button" id="cap-restore" class="cap-secondary">Ripristina sfondo</button>
          </div>
        </div>
      </div>
      <div id="cap-compare" class="cap-compare" hidden>
        <p>Prima / Dopo · verifica capelli e spalle</p>
        <div class="cap-row"><canvas id="cap-before" width="260" height="315" aria-label="Prima"></canvas><canvas id="cap-after" width="260" height="315" aria-label="Dopo"></canvas></div>
      </div>
      <ul id="cap-warnings" class="cap-warnings"></ul>
      <p class="cap-file">JPG · 260 × 315 px <span id="cap-file-status">${FILE_STATUS}</span></p>
      <label class="cap-icao"><input type="checkbox" id="cap-icao"> <span><strong>Confermo i requisiti ICAO visivi</strong><br>Un solo soggetto, frontale, espressione neutra, occhi aperti e visibili, bocca chiusa, sfondo chiaro e uniforme, senza ombre marcate.</span></label>
    </div>
    <div class="cap-actions cap-nav">
      <button type="button" id="cap-back-1" class="cap-secondary">← Indietro</button>
      <button type="button" id="cap-to-sign" class="cap-primary" disabled>Continua con la firma →</button>
    </div>
  </section>
  <section class="cap-step" data-pane="3" aria-labelledby="cap-t3" hidden>
    <h2 id="cap-t3">Firma del cliente</h2>
    <p class="cap-note">Chiedi al cliente di firmare qui sotto con dito o pennino.</p>
    <canvas id="cap-pad" class="cap-pad" aria-label="Riquadro della firma"></canvas>
    <div class="cap-actions">
      <button type="button" id="cap-undo" class="cap-secondary">↶ Annulla tratto</button>
      <button type="button" id="cap-clear" class="cap-secondary">Cancella firma</button>
    </div>
    <p class="cap-note">La firma viene ritagliata automaticamente senza deformazioni e salvata in JPEG 236 × 47 px.</p>
    <p id="cap-message" class="cap-message" role="alert" hidden></p>
    <div class="cap-actions">
      <button type="button" id="cap-back-2" class="cap-secondary">← Indietro</button>
      <button type="button" id="cap-send" class="cap-primary">✓ Salva e invia al PC</button>
    </div>
  </section>
  <section class="cap-step cap-finish" data-pane="4" aria-labelledby="cap-t4" hidden>
    <p class="cap-kicker" id="cap-kicker">ACQUISIZIONE COMPLETATA</p>
    <h2 id="cap-t4"></h2>
    <p id="cap-finish-text"></p>
    <ul id="cap-finish-files" class="cap-files"></ul>
    <div class="cap-actions"><button type="button" id="cap-again" class="cap-primary">+ Acquisisci un altro cliente</button></div>
  </section>
</div>
<p id="cap-loss" class="cap-loss" role="alert" hidden></p>
<details id="cap-banner" class="cap-banner" hidden>
  <summary id="cap-banner-text"></summary>
  <ol id="cap-waiting" class="cap-waiting" aria-label="Acquisizioni in attesa"></ol>
</details>
<dialog id="cap-ask" class="cap-dialog" aria-labelledby="cap-ask-title">
  <h2 id="cap-ask-title">Conservare le acquisizioni non inviate?</h2>
  <p>Se il PC non risponde, le acquisizioni non ancora inviate e la pratica in corso restano cifrate su questo tablet per 30 minuti, anche se la pagina si ricarica, e partono da sole appena il PC torna raggiungibile.</p>
  <div class="cap-actions">
    <button type="button" id="cap-ask-memory" class="cap-secondary">Solo in memoria</button>
    <button type="button" id="cap-ask-keep" class="cap-primary">Conserva sul tablet (consigliato)</button>
  </div>
</dialog>
<dialog id="cap-settings-dialog" class="cap-dialog" aria-labelledby="cap-settings-title">
  <h2 id="cap-settings-title">Impostazioni del tablet</h2>
  <div class="cap-recovery">
    <label><input type="checkbox" id="cap-consent"> Recupera acquisizioni non inviate dopo un riavvio (cifratura locale, 30 min)</label>
    <p class="cap-note">Consigliato: le acquisizioni non inviate e la pratica in corso restano cifrate su questo tablet per 30 minuti.</p>
    <p id="cap-recovery-status" class="cap-note" role="status"></p>
  </div>
  <div class="cap-actions">
    <button type="button" id="cap-discard" class="cap-secondary">Cancella coda locale</button>
    <button type="button" id="cap-settings-close" class="cap-primary">Chiudi</button>
  </div>
</dialog>
<p class="cap-footer">Elaborazione in locale • Controllo finale dell'operatore richiesto</p>`;

  function mount(host, frame) {
    host.innerHTML = TEMPLATE;
    const $ = (id) => host.querySelector('#' + id);
    const el = {};
    for (const n of host.querySelectorAll('[id]')) el[n.id.replace(/^cap-/, '').replace(/-(\w)/g, (_, c) => c.toUpperCase())] = n;

    const s = {
      step: 1, source: null, face: null, faces: null, cropFace: null, photoWarnings: [], cleanedPhoto: null,
      cleanRevision: 0, analyzeVersion: 0, signatureStrokes: [], activeStroke: null, pending: [],
      submitting: false, syncInProgress: false, cleaning: false, queueReady: false, queueBlocked: false,
      queueVault: null, lastQueueError: '', stream: null, heartbeatBusy: false,
      // the practice in progress: the photo as its data URL, the cleaned photo's, the code
      // it was claimed with; its sealed copy (with recovery on) and the pending save
      sourceUrl: null, cleanedUrl: null, claim: null, draftVault: null, draftTimer: 0, restoring: false,
      // the identifier the practice was first sent with, and the names it went with: a
      // resend of the same practice (after a reload between sending and forgetting its
      // draft) is then recognised by the PC instead of filed twice
      request: null,
      // the time each waiting capture was taken, by its request identifier
      taken: new Map(), autoAnnounce: false,
    };
    const toast = (m) => frame.toast(m);
    const isCapture = () => frame.role() === 'capture';
    const photo = () => root.OVLocalPhoto;

    async function postJSON(path, body) {
      const res = await frame.request(path, { method: 'POST', body: JSON.stringify(body) });
      return res.json();
    }

    // ---- steps -------------------------------------------------------------------
    function showStep(n) {
      if (s.step === 2 && n !== 2) stopCamera();
      s.step = n;
      for (const pane of host.querySelectorAll('[data-pane]')) pane.hidden = Number(pane.dataset.pane) !== n;
      for (const li of host.querySelectorAll('[data-step]')) {
        const k = Number(li.dataset.step);
        li.classList.toggle('active', k === n);
        li.classList.toggle('done', k < n || n === 4);
        if (k === n) li.setAttribute('aria-current', 'step'); else li.removeAttribute('aria-current');
      }
      el.steps.classList.toggle('queued', n === 4 && s.finishQueued === true);
      root.scrollTo?.(0, 0);
      if (n === 3) root.requestAnimationFrame(sizePad);
      touchDraft();
    }

    function resetAll() {
      s.analyzeVersion++;
      s.cleanRevision++;
      s.source = null; s.face = null; s.faces = null; s.cropFace = null; s.cleanedPhoto = null; s.photoWarnings = [];
      s.signatureStrokes = []; s.activeStroke = null;
      s.sourceUrl = null; s.cleanedUrl = null; s.claim = null; s.request = null; s.finishQueued = false;
      el.icao.checked = false;
      el.fileStatus.textContent = FILE_STATUS;
      el.state.textContent = '';
      el.surname.value = ''; el.name.value = ''; el.code.value = ''; el.codeStatus.textContent = '';
      el.camera.hidden = false; el.start.hidden = false; el.shoot.hidden = false; el.retake.hidden = true;
      el.editor.hidden = true; el.compare.hidden = true; el.toSign.disabled = true; el.message.hidden = true;
      drawPad();
      showStep(1);
      dropDraft();
    }

    // ---- step 1 ------------------------------------------------------------------
    el.toPhoto.addEventListener('click', () => {
      const names = R.checkNames(el.surname.value, el.name.value);
      if (names.error) return toast(names.error);
      showStep(2);
    });

    el.claim.addEventListener('click', async () => {
      if (!isCapture()) { el.codeStatus.textContent = 'Associa prima il tablet tramite QR.'; return; }
      const code = el.code.value.trim();
      const problem = R.codeProblem(code);
      if (problem) { el.codeStatus.textContent = problem; return; }
      el.claim.disabled = true;
      try {
        const r = await postJSON('/api/lan/claim', { code, device: deviceId() });
        el.name.value = r.name ?? '';
        el.surname.value = r.surname ?? '';
        // The draft keeps the names the code gave: a reload never needs the code again.
        s.claim = { code, name: el.name.value, surname: el.surname.value };
        el.codeStatus.textContent = 'Pratica associata. Verifica nome e cognome.';
        el.code.value = '';
        touchDraft();
      } catch (e) {
        el.codeStatus.textContent = e.message || 'Non riesco a comunicare con il PC';
      } finally {
        el.claim.disabled = false;
      }
    });

    for (const field of [el.surname, el.name]) field.addEventListener('input', () => touchDraft());

    // ---- step 2: intake ----------------------------------------------------------
    function stopCamera() {
      if (s.stream) for (const t of s.stream.getTracks()) t.stop();
      s.stream = null;
      el.video.srcObject = null;
      el.shoot.disabled = true;
      el.placeholder.hidden = false;
      el.start.textContent = 'Avvia fotocamera';
    }

    async function startCamera() {
      const media = root.navigator.mediaDevices;
      if (!media || typeof media.getUserMedia !== 'function') {
        toast('Fotocamera non disponibile. Serve HTTPS attendibile: puoi usare Carica foto.');
        return;
      }
      stopCamera();
      try {
        const stream = await media.getUserMedia({
          audio: false,
          video: { facingMode: { ideal: 'environment' }, width: { ideal: 1920 }, height: { ideal: 1080 } },
        });
        s.stream = stream;
        el.video.srcObject = stream;
        await el.video.play().catch(() => {});
        el.placeholder.hidden = true;
        el.shoot.disabled = false;
        el.start.textContent = 'Riavvia fotocamera';
      } catch {
        el.shoot.disabled = true;
        toast('Fotocamera non accessibile: verifica il permesso, oppure carica una fotografia.');
      }
    }

    function normalise(image, width, height) {
      const size = R.normalisedSize(width, height);
      const c = document.createElement('canvas');
      c.width = size.width; c.height = size.height;
      const ctx = c.getContext('2d', { alpha: false });
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, size.width, size.height);
      ctx.drawImage(image, 0, 0, size.width, size.height);
      return c.toDataURL('image/jpeg', 0.88);
    }

    el.start.addEventListener('click', startCamera);
    el.shoot.addEventListener('click', () => {
      const v = el.video;
      if (!s.stream || !v.videoWidth || !v.videoHeight) return toast('La fotocamera non è ancora pronta.');
      const url = normalise(v, v.videoWidth, v.videoHeight);
      stopCamera();
      handlePhoto(url);
    });
    el.retake.addEventListener('click', () => {
      s.analyzeVersion++; s.cleanRevision++;
      s.source = null; s.face = null; s.faces = null; s.cleanedPhoto = null; s.photoWarnings = [];
      s.sourceUrl = null; s.cleanedUrl = null;
      el.editor.hidden = true; el.compare.hidden = true; el.state.textContent = '';
      el.camera.hidden = false; el.start.hidden = false; el.shoot.hidden = false; el.retake.hidden = true;
      el.toSign.disabled = true;
      touchDraft();
      startCamera();
    });
    el.file.addEventListener('change', async () => {
      const file = el.file.files && el.file.files[0];
      el.file.value = '';
      if (!file) return;
      const problem = R.uploadProblem(file);
      if (problem) return toast(problem);
      let bitmap;
      try {
        bitmap = await createImageBitmap(file);
      } catch {
        return toast('File immagine non leggibile');
      }
      const url = normalise(bitmap, bitmap.width, bitmap.height);
      bitmap.close?.();
      stopCamera();
      handlePhoto(url);
    });

    function decode(url) {
      return new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve(img);
        img.onerror = () => reject(new Error('File immagine non leggibile'));
        img.src = url;
      });
    }

    function setSliders(zoom, x, y, light) {
      el.zoom.value = zoom; el.x.value = x; el.y.value = y;
      if (light !== undefined) el.light.value = light;
    }

    async function handlePhoto(url) {
      const mine = ++s.analyzeVersion;
      let img;
      try {
        img = await decode(url);
      } catch (e) {
        return toast(e.message);
      }
      if (mine !== s.analyzeVersion) return;
      s.source = img; s.sourceUrl = url; s.face = null; s.faces = null; s.cleanedPhoto = null; s.cleanedUrl = null; s.cleanRevision++;
      el.editor.hidden = false; el.compare.hidden = true;
      el.camera.hidden = true; el.start.hidden = true; el.shoot.hidden = true; el.retake.hidden = false;
      el.toSign.disabled = false;
      setSliders(100, 50, 50, 0);
      s.photoWarnings = [];
      el.icao.checked = false;
      el.fileStatus.textContent = FILE_STATUS;
      el.state.textContent = 'Controllo qualità…';
      drawPreview();
      touchDraft();
      analyse(img, url);
    }

    // The PC's checks of the photo, and the face found here: the crop framed around the
    // whole head. Without the PC the local detector still frames the photo.
    async function analyse(img, url) {
      const mine = ++s.analyzeVersion;
      const revision = s.cleanRevision;
      const current = () => mine === s.analyzeVersion && img === s.source;
      let warnings;
      try {
        const r = await postJSON('/api/analyze', { photo: url, detect_face: 'yes' });
        warnings = Array.isArray(r.warnings) ? r.warnings : [];
      } catch {
        if (!current()) return;
        warnings = [NO_CHECK];
      }
      let found = { count: 0, face: null };
      try {
        found = await photo().detectFace(img);
      } catch { found = { count: null, face: null }; }
      if (!current()) return;
      s.photoWarnings = warnings;
      s.faces = found ? found.count : null;
      if (found && found.count === 1 && found.face) {
        s.face = found.face;
        if (revision === s.cleanRevision) {
          const f = R.autoFrame(img.naturalWidth, img.naturalHeight, s.face);
          setSliders(f.zoom, f.x, f.y);
          s.cleanedPhoto = null;
        }
        el.state.textContent = 'Volto rilevato: verifica il ritaglio';
      } else if (found && found.count > 1) {
        el.state.textContent = 'Più volti: ritaglia manualmente';
      } else {
        el.state.textContent = 'Volto non rilevato: regola il ritaglio manualmente';
      }
      s.photoWarnings = [...warnings, ...faceWarnings()];
      drawPreview();
      touchDraft();
    }

    // What this tablet's detector adds to the PC's checks: two faces, or none.
    function faceWarnings() {
      if (s.faces !== null && s.faces > 1) return ['Più volti nella foto'];
      if (s.faces === 0 || (s.faces === 1 && !s.face)) return ['Nessun volto rilevato'];
      return [];
    }

    // The number of faces the PC is told of: none when the one found has no box to frame.
    function facesForPC() {
      if (!Number.isInteger(s.faces)) return null;
      return s.faces === 1 && !s.face ? 0 : s.faces;
    }

    // What is wrong with the framed face (two, none, too small, cut, off centre), or null.
    function faceProblem() {
      const geometry = s.cropFace && photo() && typeof photo().geometryWarnings === 'function'
        ? photo().geometryWarnings(s.cropFace) : [];
      return root.OVFraming.faceProblem(s.faces, s.cropFace, geometry);
    }

    // ---- step 2: framing ---------------------------------------------------------
    function renderCrop(canvas) {
      const img = s.source;
      const W = img.naturalWidth, H = img.naturalHeight;
      const rect = R.cropRect(W, H, Number(el.zoom.value), Number(el.x.value), Number(el.y.value));
      const ctx = canvas.getContext('2d', { alpha: false });
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      ctx.filter = `brightness(${1 + Number(el.light.value) / 100})`;
      ctx.drawImage(img, rect.sx, rect.sy, rect.sw, rect.sh, 0, 0, canvas.width, canvas.height);
      ctx.filter = 'none';
      return rect;
    }

    function drawPreview() {
      el.zoomV.textContent = `${el.zoom.value}%`;
      el.lightV.textContent = R.brightnessLabel(Number(el.light.value));
      if (s.source) {
        const rect = renderCrop(el.preview);
        s.cropFace = R.cropFace(s.face, s.source.naturalWidth, s.source.naturalHeight, rect);
        if (s.cleanedPhoto) el.preview.getContext('2d').drawImage(s.cleanedPhoto, 0, 0, 260, 315);
      }
      el.warnings.replaceChildren(...s.photoWarnings.map((w) => {
        const li = document.createElement('li');
        li.textContent = `⚠ ${w}`;
        return li;
      }));
    }

    function discardCleaned() {
      s.cleanRevision++;
      s.cleanedPhoto = null;
      s.cleanedUrl = null;
      el.compare.hidden = true;
      el.fileStatus.textContent = FILE_STATUS;
      el.icao.checked = false;
    }

    for (const slider of [el.zoom, el.x, el.y, el.light]) {
      slider.addEventListener('input', () => { discardCleaned(); drawPreview(); touchDraft(); });
    }

    el.clean.addEventListener('click', async () => {
      if (!s.source || s.cleaning) return;
      s.cleaning = true;
      el.clean.disabled = true;
      discardCleaned();
      const revision = s.cleanRevision;
      drawPreview();
      const big = document.createElement('canvas');
      big.width = 780; big.height = 945;
      renderCrop(big);
      const current = () => revision === s.cleanRevision;
      try {
        const engine = photo();
        if (!engine || typeof engine.advanced !== 'function') throw new Error('Rilevatore volto non disponibile: originale conservato.');
        const result = await engine.advanced(big, s.cropFace, 'standard', (m) => { if (current()) el.state.textContent = m; });
        if (!current()) return;
        el.before.getContext('2d').drawImage(big, 0, 0, 260, 315);
        el.after.getContext('2d').drawImage(result.canvas, 0, 0, 260, 315);
        el.compare.hidden = false;
        const small = document.createElement('canvas');
        small.width = 260; small.height = 315;
        const ctx = small.getContext('2d', { alpha: false });
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(result.canvas, 0, 0, 260, 315);
        s.cleanedPhoto = small;
        s.cleanedUrl = small.toDataURL('image/png');
        el.fileStatus.textContent = FILE_STATUS;
        drawPreview();
        el.state.textContent = result.engine === 'ai'
          ? 'Sfondo AI rimosso: controlla il risultato' : 'AI non disponibile: pulizia conservativa proposta';
        touchDraft();
      } catch (e) {
        if (!current()) return;
        s.cleanedPhoto = null;
        drawPreview();
        el.state.textContent = `Sfondo non rimosso: ${e.message}`;
        toast(`Sfondo non rimosso: ${e.message}`);
      } finally {
        s.cleaning = false;
        el.clean.disabled = false;
      }
    });

    el.restore.addEventListener('click', () => {
      discardCleaned();
      drawPreview();
      el.state.textContent = 'Sfondo originale ripristinato';
      touchDraft();
    });
    el.icao.addEventListener('change', () => touchDraft());

    el.back1.addEventListener('click', () => showStep(1));
    el.toSign.addEventListener('click', async () => {
      if (s.cleaning) return toast('Attendi il completamento della correzione fotografica.');
      if (!s.source) return toast('Acquisisci una fotografia.');
      if (!el.icao.checked) return toast('Controlla e conferma i requisiti ICAO sotto l’anteprima.');
      // A face problem needs its own, second confirmation that names it.
      const problem = faceProblem();
      if (problem && !root.confirm(R.faceConfirmText(problem))) return;
      el.toSign.textContent = 'Verifica foto…';
      el.toSign.disabled = true;
      try {
        drawPreview();
        // The faces found here go with the framed photo: the PC's answer then names two
        // faces or none itself, beside its own checks.
        const faces = facesForPC();
        const body = { photo: el.preview.toDataURL('image/jpeg', 0.9) };
        if (faces !== null) body.faces = faces;
        const r = await postJSON('/api/analyze', body);
        const fromPC = Array.isArray(r.warnings) ? r.warnings : [];
        s.photoWarnings = [...new Set([...fromPC, ...(faces === null ? faceWarnings() : [])])];
        drawPreview();
        el.fileStatus.textContent = R.exportLabel(Number(r.exportBytes) || 0);
        if (s.photoWarnings.length && !root.confirm(R.analyzeConfirmText(s.photoWarnings))) return;
        showStep(3);
      } catch (e) {
        const m = e.message || 'Non riesco a comunicare con il PC';
        if (m.includes('PC non raggiungibile')) {
          el.fileStatus.textContent = 'Offline · peso da verificare sul PC';
          toast('PC offline: la foto verrà compressa e verificata al ritorno della connessione.');
          showStep(3);
        } else {
          toast(m);
        }
      } finally {
        el.toSign.textContent = 'Continua con la firma →';
        el.toSign.disabled = !s.source;
      }
    });

    // ---- step 3: signature pad ---------------------------------------------------
    function paintStrokes(ctx, width) {
      ctx.strokeStyle = '#17292b';
      ctx.fillStyle = '#17292b';
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      ctx.lineWidth = R.strokeWidth(width);
      const h = ctx.canvas.height;
      for (const stroke of s.signatureStrokes) {
        if (stroke.length === 1) {
          ctx.beginPath();
          ctx.arc(stroke[0].x * width, stroke[0].y * h, 1.5, 0, Math.PI * 2);
          ctx.fill();
          continue;
        }
        ctx.beginPath();
        stroke.forEach((p, i) => (i ? ctx.lineTo(p.x * width, p.y * h) : ctx.moveTo(p.x * width, p.y * h)));
        ctx.stroke();
      }
    }

    function drawPad() {
      const c = el.pad;
      const ctx = c.getContext('2d');
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, c.width, c.height);
      const y = c.height * 0.73;
      ctx.strokeStyle = 'rgba(23, 46, 50, 0.18)';
      ctx.lineWidth = Math.max(1, c.width / 600);
      ctx.beginPath();
      ctx.moveTo(c.width * 0.08, y);
      ctx.lineTo(c.width * 0.92, y);
      ctx.stroke();
      paintStrokes(ctx, c.width);
    }

    function sizePad() {
      if (s.step !== 3) return;
      el.pad.style.height = `${R.padHeight(root.innerWidth)}px`;
      const box = el.pad.getBoundingClientRect();
      const px = R.padPixels(box.width, box.height, root.devicePixelRatio);
      el.pad.width = px.width;
      el.pad.height = px.height;
      drawPad();
    }
    root.addEventListener('resize', () => { if (s.step === 3) sizePad(); });

    const pointOf = (e) => R.padPoint(e.clientX, e.clientY, el.pad.getBoundingClientRect());
    el.pad.addEventListener('pointerdown', (e) => {
      if (s.activeStroke) return;
      e.preventDefault();
      s.activeStroke = [pointOf(e)];
      s.signatureStrokes.push(s.activeStroke);
      el.pad.setPointerCapture?.(e.pointerId);
      drawPad();
    });
    el.pad.addEventListener('pointermove', (e) => {
      if (!s.activeStroke) return;
      const p = pointOf(e);
      if (R.farEnough(s.activeStroke[s.activeStroke.length - 1], p)) {
        s.activeStroke.push(p);
        drawPad();
      }
    });
    const endStroke = () => { if (s.activeStroke) touchDraft(); s.activeStroke = null; };
    el.pad.addEventListener('pointerup', endStroke);
    el.pad.addEventListener('pointercancel', endStroke);
    el.undo.addEventListener('click', () => { s.signatureStrokes.pop(); s.activeStroke = null; drawPad(); touchDraft(); });
    el.clear.addEventListener('click', () => { s.signatureStrokes = []; s.activeStroke = null; drawPad(); touchDraft(); });
    el.back2.addEventListener('click', () => showStep(2));

    function exportSignature() {
      const layout = R.signatureLayout(s.signatureStrokes, el.pad.width, el.pad.height);
      if (layout.error) return layout;
      const ink = document.createElement('canvas');
      ink.width = el.pad.width; ink.height = el.pad.height;
      paintStrokes(ink.getContext('2d'), ink.width);
      const out = document.createElement('canvas');
      out.width = R.SIGN_W; out.height = R.SIGN_H;
      const ctx = out.getContext('2d', { alpha: false });
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, out.width, out.height);
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(ink, layout.sx, layout.sy, layout.sw, layout.sh, layout.dx, layout.dy, layout.dw, layout.dh);
      return { url: out.toDataURL('image/jpeg', 0.88) };
    }

    // ---- sending -----------------------------------------------------------------
    // The end of a practice: saved on the PC (its files ticked), or waiting for it (no tick,
    // nothing called done: the waiting list below names it).
    function finish(queued, files) {
      s.finishQueued = queued;
      el.kicker.textContent = queued ? 'NON ANCORA SUL PC' : 'ACQUISIZIONE COMPLETATA';
      el.t4.textContent = queued ? 'In attesa del PC' : 'Pratica salvata sul PC';
      el.finishText.textContent = !queued ? 'Entrambi i file sono nella cartella RINNOVO PATENTE.'
        : s.queueVault && !s.queueBlocked
          ? 'Acquisizione conservata nella coda cifrata locale. Riapri la stessa postazione entro 30 minuti.'
          : 'Non chiudere l’app: invieremo i file appena il PC torna raggiungibile.';
      el.finishFiles.replaceChildren(...[files.photo, files.signature].map((f) => {
        const li = document.createElement('li');
        li.textContent = queued ? `${f} · in attesa` : `✓ ${f}`;
        return li;
      }));
      el.finishFiles.classList.toggle('waiting', queued);
      showStep(4);
      el.banner.open = queued;
      // The capture is the PC's now, or the waiting list's: the practice in progress is done.
      dropDraft();
    }

    function showRejection(m) {
      toast(m);
      el.message.textContent = m;
      el.message.hidden = false;
    }

    el.send.addEventListener('click', async () => {
      if (el.send.disabled || s.submitting || s.syncInProgress) return;
      if (isCapture() && (!s.queueReady || s.queueBlocked)) return toast('Verifica il recupero delle acquisizioni prima di inviare.');
      const names = R.checkNames(el.surname.value, el.name.value);
      if (names.error) return toast(names.error);
      if (!s.source) return toast('Prima acquisisci la fotografia.');
      const sig = exportSignature();
      if (sig.error) return toast(sig.error);
      if (!el.icao.checked) { toast('Prima conferma i requisiti ICAO visivi nella schermata Foto.'); showStep(2); return; }
      if (s.pending.length >= R.MAX_PENDING) return toast('La coda è piena. Ricollega il PC prima di acquisire altri clienti.');
      s.submitting = true;
      el.send.textContent = 'Invio in corso…';
      el.send.disabled = true;
      el.message.hidden = true;
      drawPreview();
      const p = R.payload({ ...names, photo: el.preview.toDataURL('image/jpeg', 0.9), signature: sig.url });
      s.request = R.sendIdentity(s.request, names, p.client_request_id);
      p.client_request_id = s.request.id;
      if (!s.taken.has(p.client_request_id)) s.taken.set(p.client_request_id, Date.now());
      const token = frame.token();
      let durable = false;
      let confirmed = false;
      try {
        // The draft learns the identifier before the capture is queued or sent.
        await saveDraftNow();
        if (isCapture() && s.queueVault && !s.queueBlocked) {
          s.pending = await s.queueVault.add(token, p);
          durable = true;
          renderBanner();
        }
        const job = await postJSON('/api/jobs', p);
        confirmed = true;
        if (durable) s.pending = await s.queueVault.ack(token, p.client_request_id);
        renderBanner();
        finish(false, { photo: job.photo_filename, signature: job.signature_filename });
        frame.reloadArchive?.();
      } catch (e) {
        const m = e.message || 'Non riesco a comunicare con il PC';
        if (confirmed) {
          finish(false, R.predictedFiles(names.name, names.surname));
          toast('Il PC ha confermato il salvataggio, ma la pulizia della coda non è riuscita. Non ripetere la pratica: verrà verificato lo stesso identificativo.');
        } else if (R.isRejection(e)) {
          if (durable) {
            try { s.pending = await s.queueVault.ack(token, p.client_request_id); } catch { s.queueBlocked = true; }
          }
          renderBanner();
          showRejection(m);
        } else {
          if (!durable) s.pending.push(p);
          renderBanner();
          finish(true, R.predictedFiles(names.name, names.surname));
        }
      } finally {
        s.submitting = false;
        el.send.textContent = '✓ Salva e invia al PC';
        el.send.disabled = false;
      }
    });
    el.again.addEventListener('click', resetAll);

    // ---- waiting list and encrypted queue ---------------------------------------
    const durableQueue = () => !!s.queueVault && !s.queueBlocked;

    // The waiting list: a line with the count and what happens next, then each capture by
    // name and time, in order, with its state. Without recovery the page also says what a
    // reload would lose.
    function renderBanner() {
      const n = s.pending.length;
      el.banner.hidden = n === 0;
      if (n === 0) el.banner.open = false;
      const detail = s.syncInProgress && s.autoSync ? 'Invio automatico al PC in corso…'
        : durableQueue() ? 'Coda cifrata locale; ritento sulla stessa postazione.' : 'Non chiudere la pagina: ritenteremo al ritorno del PC.';
      el.bannerText.textContent = `↻ ${R.practiceCount(n)} in attesa di sincronizzazione. ${detail}`;
      const rows = R.waitingRows(s.pending.map((payload) => ({ at: s.taken.get(payload.client_request_id), payload })),
        s.syncInProgress, s.lastQueueError);
      el.waiting.replaceChildren(...rows.map((r) => {
        const li = document.createElement('li');
        for (const [cls, text] of [['cap-w-name', r.name], ['cap-w-time', r.time], ['cap-w-state', r.state]]) {
          const span = document.createElement('span');
          span.className = cls;
          span.textContent = text;
          li.append(span);
        }
        return li;
      }));
      renderChoice();
    }

    // What a reload would lose now (nothing when the tablet keeps it), shown by the page
    // itself: always while captures wait unkept, and when the page is about to go.
    function lossNow() {
      const pending = durableQueue() ? 0 : s.pending.length;
      const draft = !s.draftVault && s.step !== 4 && R.draftHasContent(draftSnapshot());
      return R.lossWarning(pending, draft);
    }
    function renderLoss(leaving) {
      const w = lossNow();
      const show = !!w && (leaving || (!durableQueue() && s.pending.length > 0));
      el.loss.hidden = !show;
      if (show) el.loss.textContent = `⚠ ${w}`;
      return w;
    }

    function renderChoice() {
      const c = consentValue();
      el.choice.textContent = s.queueBlocked ? 'Recupero: bloccato, apri le impostazioni'
        : c === 'yes' ? 'Recupero: attivo, cifrato sul tablet per 30 minuti'
          : c === 'no' ? 'Recupero: disattivato, solo in memoria' : 'Recupero: da scegliere';
      el.choice.classList.toggle('off', c !== 'yes' || s.queueBlocked);
      // The recovery is the paired tablet's; the PC's own capture keeps nothing on the PC.
      el.choice.hidden = !isCapture();
      el.settings.hidden = !isCapture();
      el.drop.hidden = !(s.step < 4 && hasDraft());
      renderLoss(false);
    }

    function setPending(entries) {
      s.pending = entries.map((e) => e.payload);
      for (const e of entries) if (!s.taken.has(e.payload.client_request_id)) s.taken.set(e.payload.client_request_id, e.at);
    }

    // `auto`: started by the timer or the page's return, not by the operator.
    async function sync(auto = true) {
      if (s.syncInProgress || s.submitting || !s.queueReady || s.queueBlocked || !frame.token() || !s.pending.length) return;
      s.syncInProgress = true;
      s.autoSync = auto;
      const token = frame.token();
      let complete = false;
      try {
        if (s.queueVault) {
          const before = s.pending.length;
          try {
            setPending(await s.queueVault.entries(token));
          } catch (e) {
            // The queue can no longer be read (another tab, another pairing): never resend it.
            s.queueBlocked = true;
            s.lastQueueError = e.message;
            el.recoveryStatus.textContent = e.message;
            toast(`Recupero bloccato: ${e.message}`);
            return;
          }
          if (s.pending.length < before) toast('Una o più acquisizioni sono scadute: ripetere la pratica.');
        }
        if (auto && s.autoAnnounce && s.pending.length) {
          s.autoAnnounce = false;
          toast(`Invio automatico al PC: ${R.practiceCount(s.pending.length)} in attesa.`);
        }
        renderBanner();
        while (s.pending.length) {
          const p = s.pending[0];
          try {
            const job = await postJSON('/api/jobs', p);
            // A failed acknowledgement leaves the capture queued: the next run sends the same
            // identifier again and the PC answers with the practice it already has.
            if (s.queueVault) s.pending = await s.queueVault.ack(token, p.client_request_id);
            else s.pending = s.pending.filter((x) => x !== p);
            s.taken.delete(p.client_request_id);
            s.lastQueueError = '';
            renderBanner();
            toast(`Sincronizzata: ${job.photo_filename} e ${job.signature_filename}`);
          } catch (e) {
            s.lastQueueError = e.message || 'Non riesco a comunicare con il PC';
            el.recoveryStatus.textContent = `Invio in attesa: ${s.lastQueueError}`;
            return;
          }
        }
        complete = true;
        s.lastQueueError = '';
        if (s.queueVault) el.recoveryStatus.textContent = RECOVERY_ON;
      } finally {
        s.syncInProgress = false;
        renderBanner();
        if (complete) frame.reloadArchive?.();
      }
    }

    // 'yes', 'no', or null when the operator has not been asked yet.
    function consentValue() {
      let v = null;
      try { v = root.localStorage.getItem(CONSENT_KEY); } catch { /* storage off */ }
      return v === 'yes' || v === 'no' ? v : null;
    }
    const consent = () => consentValue() === 'yes';

    async function setupQueue() {
      const told = [];
      s.queueReady = false; s.queueBlocked = false; s.queueVault = null; s.draftVault = null;
      el.consent.checked = consent();
      if (consent()) {
        try {
          s.queueVault = root.OVCaptureVault.create();
          const restored = await s.queueVault.entries(frame.token());
          const fresh = restored.length;
          const ids = new Set(restored.map((e) => e.payload.client_request_id));
          const kept = s.pending.filter((p) => !ids.has(p.client_request_id));
          setPending(restored);
          s.pending = s.pending.concat(kept);
          el.recoveryStatus.textContent = RECOVERY_ON;
          if (fresh) {
            s.autoAnnounce = true;
            told.push(`Acquisizioni recuperate: ${fresh}. Partiranno da sole appena il PC risponde.`);
          }
        } catch (e) {
          s.queueBlocked = true;
          el.recoveryStatus.textContent = e.message;
          told.push(`Recupero bloccato: ${e.message}`);
        }
        const resumed = await openDraft();
        if (resumed) told.push(resumed);
        if (told.length) toast(told.join(' '));
      } else {
        el.recoveryStatus.textContent = 'Disattivato: le acquisizioni non inviate restano solo in memoria.';
      }
      s.queueReady = true;
      renderBanner();
      askOnce();
    }

    // Turning recovery on or off, from the question or the settings; false when refused.
    async function chooseRecovery(want) {
      if (!isCapture() || s.submitting || s.syncInProgress || s.pending.length || s.queueBlocked) {
        el.consent.checked = consent();
        toast('Completa o cancella la coda prima di cambiare questa impostazione.');
        return false;
      }
      if (!want && s.queueVault) {
        try {
          await s.queueVault.discard();
          if (s.draftVault) await s.draftVault.discard();
        } catch (e) {
          el.consent.checked = true;
          toast(e.message);
          return false;
        }
      }
      try { root.localStorage.setItem(CONSENT_KEY, want ? 'yes' : 'no'); } catch { /* storage refused */ }
      await setupQueue();
      // A practice already under way is kept from now on.
      touchDraft();
      return true;
    }

    el.consent.addEventListener('change', () => chooseRecovery(el.consent.checked));

    // The question after pairing: asked once, while the capture screen shows.
    function askOnce() {
      if (!isCapture() || consentValue() !== null || host.hidden || el.ask.open || !s.queueReady) return;
      if (typeof el.ask.showModal === 'function') el.ask.showModal(); else el.ask.setAttribute('open', '');
      el.askKeep.focus();
    }
    const closeDialog = (d) => { if (typeof d.close === 'function') d.close(); else d.removeAttribute('open'); };
    async function answer(want) {
      closeDialog(el.ask);
      if (!(await chooseRecovery(want))) return;
      toast(want ? 'Recupero attivo: le acquisizioni non inviate restano cifrate sul tablet per 30 minuti.'
        : 'Recupero disattivato: le acquisizioni non inviate restano solo in memoria.');
    }
    el.askKeep.addEventListener('click', () => answer(true));
    el.askMemory.addEventListener('click', () => answer(false));
    // Escape is no answer: the question stays until one is chosen.
    el.ask.addEventListener('cancel', (e) => e.preventDefault());

    el.settings.addEventListener('click', () => {
      el.consent.checked = consent();
      if (typeof el.settingsDialog.showModal === 'function') el.settingsDialog.showModal(); else el.settingsDialog.setAttribute('open', '');
    });
    el.settingsClose.addEventListener('click', () => closeDialog(el.settingsDialog));

    el.discard.addEventListener('click', async () => {
      if (s.submitting || s.syncInProgress) return toast('Attendi il completamento dell’invio.');
      if (!root.confirm('Eliminare tutte le acquisizioni locali non ancora inviate?')) return;
      try {
        if (s.queueVault) await s.queueVault.discard();
        else if (s.queueBlocked) await root.OVCaptureVault.create().discard();
        s.pending = [];
        s.taken.clear();
        s.queueBlocked = false;
        await setupQueue();
        toast('Coda locale eliminata.');
      } catch (e) {
        toast(`Cancellazione non riuscita: ${e.message}`);
      }
    });

    // ---- the practice in progress -----------------------------------------------
    // It lives in this screen's state until it is sent or discarded; with recovery on, a
    // sealed copy follows every change (a moment later) and a reload resumes it.
    function draftSnapshot() {
      return {
        step: s.step === 4 ? 1 : s.step,
        surname: el.surname.value, name: el.name.value, claim: s.claim,
        photo: s.sourceUrl, cleaned: s.cleanedUrl,
        zoom: Number(el.zoom.value), x: Number(el.x.value), y: Number(el.y.value), light: Number(el.light.value),
        icao: el.icao.checked, warnings: s.photoWarnings.slice(), state: el.state.textContent, fileStatus: el.fileStatus.textContent,
        face: s.face ? { x: s.face.x, y: s.face.y, w: s.face.w, h: s.face.h } : null,
        faces: Number.isInteger(s.faces) ? s.faces : null,
        strokes: s.signatureStrokes.map((st) => st.map((p) => ({ x: p.x, y: p.y }))),
        request: s.request,
      };
    }
    const hasDraft = () => R.draftHasContent(draftSnapshot());

    function markDraft(state) { host.dataset.draft = state; }

    function touchDraft() {
      if (s.restoring) return;
      renderChoice();
      if (!s.draftVault) return;
      clearTimeout(s.draftTimer);
      markDraft('pending');
      s.draftTimer = setTimeout(saveDraft, DRAFT_DELAY_MS);
    }

    async function saveDraft() {
      s.draftTimer = 0;
      const vault = s.draftVault;
      if (!vault || s.restoring) return;
      const token = frame.token();
      try {
        if (s.step === 4 || !hasDraft()) await vault.discard();
        else await vault.save(token, draftSnapshot());
        if (!s.draftTimer) markDraft('saved');
      } catch (e) {
        markDraft('failed');
        toast(`Pratica in corso non salvata sul tablet: ${e.message}`);
      }
    }

    // Saves at once (a save waiting for its moment included); failures are told, not thrown.
    async function saveDraftNow() {
      if (!s.draftVault) return;
      clearTimeout(s.draftTimer);
      s.draftTimer = 0;
      await saveDraft();
    }

    function dropDraft() {
      clearTimeout(s.draftTimer);
      s.draftTimer = 0;
      renderChoice();
      if (!s.draftVault) return;
      markDraft('pending');
      s.draftVault.discard().then(() => { if (!s.draftTimer) markDraft('saved'); }, () => markDraft('failed'));
    }

    async function openDraft() {
      try {
        s.draftVault = root.OVCaptureVault.createDraft();
      } catch {
        s.draftVault = null;
        return;
      }
      // A practice already on screen (recovery turned on midway) is the one to keep.
      if (hasDraft()) return null;
      let d = null;
      let said = null;
      try {
        d = await s.draftVault.load(frame.token());
      } catch (e) {
        said = e.message;
      }
      // A practice that was already queued when the page went is in the waiting list: its
      // draft is done with.
      if (d && d.request && s.pending.some((p) => p.client_request_id === d.request.id)) {
        await s.draftVault.discard().catch(() => {});
        d = null;
      }
      if (d && R.draftHasContent(d) && !hasDraft()) said = await applyDraft(d);
      markDraft('saved');
      return said;
    }

    async function applyDraft(d) {
      s.restoring = true;
      try {
        el.surname.value = d.surname;
        el.name.value = d.name;
        s.claim = d.claim;
        s.request = d.request;
        if (d.claim) el.codeStatus.textContent = `Pratica associata con il codice ${d.claim.code}. Verifica nome e cognome.`;
        s.signatureStrokes = d.strokes.map((st) => st.slice());
        if (d.photo) {
          const img = await decode(d.photo);
          s.analyzeVersion++; s.cleanRevision++;
          s.source = img; s.sourceUrl = d.photo;
          s.face = d.face; s.faces = d.faces; s.photoWarnings = d.warnings.slice();
          el.editor.hidden = false; el.compare.hidden = true;
          el.camera.hidden = true; el.start.hidden = true; el.shoot.hidden = true; el.retake.hidden = false;
          el.toSign.disabled = false;
          setSliders(d.zoom, d.x, d.y, d.light);
          el.icao.checked = d.icao;
          el.fileStatus.textContent = d.fileStatus;
          el.state.textContent = d.state;
          if (d.cleaned) {
            const cleaned = await decode(d.cleaned);
            const small = document.createElement('canvas');
            small.width = R.PHOTO_W; small.height = R.PHOTO_H;
            small.getContext('2d', { alpha: false }).drawImage(cleaned, 0, 0, R.PHOTO_W, R.PHOTO_H);
            s.cleanedPhoto = small; s.cleanedUrl = d.cleaned;
          }
          drawPreview();
        }
        drawPad();
        showStep(R.resumeStep(d));
      } catch (e) {
        return `Pratica in corso non recuperata: ${e.message}`;
      } finally {
        s.restoring = false;
      }
      return `Pratica in corso ripresa: ${`${R.cleanName(d.surname)} ${R.cleanName(d.name)}`.trim()}.`;
    }

    el.drop.addEventListener('click', () => {
      if (s.submitting) return;
      if (!root.confirm('Scartare la pratica in corso? Nomi, foto e firma saranno eliminati.')) return;
      stopCamera();
      resetAll();
    });

    // ---- heartbeat and triggers --------------------------------------------------
    // This tablet's identifier: the companion app's, else the one kept in the browser.
    function deviceId() {
      const native = frame.native?.();
      if (native?.id) return native.id;
      let stored = null;
      try { stored = root.localStorage.getItem(HEARTBEAT_KEY); } catch { /* none */ }
      const id = R.heartbeatId(stored);
      if (id !== stored) try { root.localStorage.setItem(HEARTBEAT_KEY, id); } catch { /* none */ }
      return id;
    }

    async function heartbeat() {
      if (!isCapture() || s.heartbeatBusy || document.visibilityState === 'hidden') return;
      s.heartbeatBusy = true;
      try {
        const native = frame.native?.();
        const id = deviceId();
        const busy = s.source || s.signatureStrokes.length ? 1 : 0;
        await frame.request('/api/lan/heartbeat', {
          method: 'POST',
          body: JSON.stringify({ id, client: native ? 'android' : 'web', version: native ? native.version : 'web', pending: s.pending.length + busy }),
        });
      } catch { /* heartbeats are best effort */ } finally {
        s.heartbeatBusy = false;
      }
    }
    setInterval(heartbeat, 30000);

    function probe() {
      frame.request('/api/session').catch(() => {});
    }

    // The frame's common 4-second timer: true when a synchronisation was due.
    function tick() {
      if (!s.pending.length) return false;
      sync();
      return true;
    }

    function wake() {
      if (!isCapture()) return;
      heartbeat();
      if (s.pending.length) sync(); else probe();
    }
    // A save still waiting when the page goes away is written at once.
    const flushDraft = () => { if (s.draftTimer) { clearTimeout(s.draftTimer); saveDraft(); } };
    root.addEventListener('pagehide', flushDraft);
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') flushDraft(); });
    root.addEventListener('online', wake);
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') wake(); });
    // Leaving with work the tablet does not keep: the page names what would be lost, and
    // the browser asks.
    root.addEventListener('beforeunload', (e) => {
      if (!isCapture() && !s.pending.length) return;
      if (renderLoss(true)) { e.preventDefault(); e.returnValue = ''; }
    });

    resetAll();
    return {
      // entering the screen re-applies its step; leaving stops the camera
      enter: () => { showStep(s.step); askOnce(); },
      leave: () => stopCamera(),
      // after a capture sign-in (also offline): open the queue
      openQueue: setupQueue,
      isReady: () => s.queueReady,
      markReady: () => { s.queueReady = true; renderBanner(); },
      tick,
      sync: () => sync(false),
      heartbeat,
      busy: () => s.submitting || s.syncInProgress,
      hasUnsent: () => s.pending.length > 0 || s.queueBlocked,
      // sign-out: the open queue is discarded first, then the waiting list forgotten
      discard: async () => {
        if (s.queueVault) await s.queueVault.discard();
        if (s.draftVault) await s.draftVault.discard();
      },
      reset: () => {
        stopCamera();
        s.draftVault = null;
        s.pending = []; s.taken.clear(); s.queueVault = null; s.queueBlocked = false; s.queueReady = false;
        resetAll();
        renderBanner();
      },
      // a new capture: the practice in progress, when there is one, is resumed
      fresh: () => { if (s.step === 4 || !hasDraft()) resetAll(); else showStep(s.step); },
      state: s,
    };
  }

  root.OVCaptureScreen = { mount };
})(globalThis);
