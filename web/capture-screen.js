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

  const TEMPLATE = `
<div class="cap-card">
  <header class="cap-head">
    <h1>Nuova acquisizione</h1>
    <p>Tre passaggi. Una pratica pronta per il PC.</p>
    <ol class="cap-steps" aria-label="Passaggi">
      <li data-step="1">Cliente</li><li data-step="2">Foto</li><li data-step="3">Firma</li>
    </ol>
  </header>
  <section class="cap-step" data-pane="1" aria-labelledby="cap-t1">
    <h3 id="cap-t1">Chi stiamo fotografando?</h3>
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
    <h3 id="cap-t2">Fotografia patente</h3>
    <p class="cap-note">Foto frontale, espressione neutra e sfondo chiaro. JPEG massimo 35 KB.</p>
    <div id="cap-camera" class="cap-camera">
      <video id="cap-video" playsinline muted aria-label="Anteprima fotocamera"></video>
      <div class="cap-oval" aria-hidden="true"><span>POSIZIONA IL VISO NELLA GUIDA</span></div>
      <p id="cap-placeholder" class="cap-placeholder">La fotocamera è pronta?</p>
    </div>
    <div class="cap-actions">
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
    <div class="cap-actions">
      <button type="button" id="cap-back-1" class="cap-secondary">← Indietro</button>
      <button type="button" id="cap-to-sign" class="cap-primary" disabled>Continua con la firma →</button>
    </div>
  </section>
  <section class="cap-step" data-pane="3" aria-labelledby="cap-t3" hidden>
    <h3 id="cap-t3">Firma del cliente</h3>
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
    <p class="cap-kicker">ACQUISIZIONE COMPLETATA</p>
    <h3 id="cap-t4"></h3>
    <p id="cap-finish-text"></p>
    <ul id="cap-finish-files" class="cap-files"></ul>
    <div class="cap-actions"><button type="button" id="cap-again" class="cap-primary">+ Acquisisci un altro cliente</button></div>
  </section>
</div>
<p id="cap-banner" class="cap-banner" role="status" hidden></p>
<div class="cap-recovery">
  <label><input type="checkbox" id="cap-consent"> Recupera acquisizioni non inviate dopo un riavvio (cifratura locale, 30 min)</label>
  <p id="cap-recovery-status" class="cap-note" role="status"></p>
  <button type="button" id="cap-discard" class="cap-secondary">Cancella coda locale</button>
</div>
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
      root.scrollTo?.(0, 0);
      if (n === 3) root.requestAnimationFrame(sizePad);
    }

    function resetAll() {
      s.analyzeVersion++;
      s.cleanRevision++;
      s.source = null; s.face = null; s.faces = null; s.cropFace = null; s.cleanedPhoto = null; s.photoWarnings = [];
      s.signatureStrokes = []; s.activeStroke = null;
      el.icao.checked = false;
      el.fileStatus.textContent = FILE_STATUS;
      el.state.textContent = '';
      el.surname.value = ''; el.name.value = ''; el.code.value = ''; el.codeStatus.textContent = '';
      el.camera.hidden = false; el.start.hidden = false; el.shoot.hidden = false; el.retake.hidden = true;
      el.editor.hidden = true; el.compare.hidden = true; el.toSign.disabled = true; el.message.hidden = true;
      drawPad();
      showStep(1);
    }

    // ---- step 1 ------------------------------------------------------------------
    el.toPhoto.addEventListener('click', () => {
      const names = R.checkNames(el.surname.value, el.name.value);
      if (names.error) return toast(names.error);
      showStep(2);
    });

    el.claim.addEventListener('click', async () => {
      if (!isCapture()) { el.codeStatus.textContent = 'Associa prima il tablet tramite QR.'; return; }
      el.claim.disabled = true;
      try {
        const r = await postJSON('/api/lan/claim', { code: el.code.value.trim() });
        el.name.value = r.name ?? '';
        el.surname.value = r.surname ?? '';
        el.codeStatus.textContent = 'Pratica associata. Verifica nome e cognome.';
        el.code.value = '';
      } catch (e) {
        el.codeStatus.textContent = e.message || 'Non riesco a comunicare con il PC';
      } finally {
        el.claim.disabled = false;
      }
    });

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
      el.editor.hidden = true; el.compare.hidden = true; el.state.textContent = '';
      el.camera.hidden = false; el.start.hidden = false; el.shoot.hidden = false; el.retake.hidden = true;
      el.toSign.disabled = true;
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
      s.source = img; s.face = null; s.faces = null; s.cleanedPhoto = null; s.cleanRevision++;
      el.editor.hidden = false; el.compare.hidden = true;
      el.camera.hidden = true; el.start.hidden = true; el.shoot.hidden = true; el.retake.hidden = false;
      el.toSign.disabled = false;
      setSliders(100, 50, 50, 0);
      s.photoWarnings = [];
      el.icao.checked = false;
      el.fileStatus.textContent = FILE_STATUS;
      el.state.textContent = 'Controllo qualità…';
      drawPreview();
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
    }

    // What this tablet's detector adds to the PC's checks: two faces, or none.
    function faceWarnings() {
      if (s.faces !== null && s.faces > 1) return ['Più volti nella foto'];
      if (s.faces === 0 || (s.faces === 1 && !s.face)) return ['Nessun volto rilevato'];
      return [];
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
      el.compare.hidden = true;
      el.fileStatus.textContent = FILE_STATUS;
      el.icao.checked = false;
    }

    for (const slider of [el.zoom, el.x, el.y, el.light]) {
      slider.addEventListener('input', () => { discardCleaned(); drawPreview(); });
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
        el.fileStatus.textContent = FILE_STATUS;
        drawPreview();
        el.state.textContent = result.engine === 'ai'
          ? 'Sfondo AI rimosso: controlla il risultato' : 'AI non disponibile: pulizia conservativa proposta';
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
    });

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
        const r = await postJSON('/api/analyze', { photo: el.preview.toDataURL('image/jpeg', 0.9) });
        s.photoWarnings = [...(Array.isArray(r.warnings) ? r.warnings : []), ...faceWarnings()];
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
    const endStroke = () => { s.activeStroke = null; };
    el.pad.addEventListener('pointerup', endStroke);
    el.pad.addEventListener('pointercancel', endStroke);
    el.undo.addEventListener('click', () => { s.signatureStrokes.pop(); s.activeStroke = null; drawPad(); });
    el.clear.addEventListener('click', () => { s.signatureStrokes = []; s.activeStroke = null; drawPad(); });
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
    function finish(queued, files) {
      el.t4.textContent = queued ? 'In attesa del PC' : 'Pratica salvata sul PC';
      el.finishText.textContent = !queued ? 'Entrambi i file sono nella cartella RINNOVO PATENTE.'
        : s.queueVault && !s.queueBlocked
          ? 'Acquisizione conservata nella coda cifrata locale. Riapri la stessa postazione entro 30 minuti.'
          : 'Non chiudere l’app: invieremo i file appena il PC torna raggiungibile.';
      el.finishFiles.replaceChildren(...[files.photo, files.signature].map((f) => {
        const li = document.createElement('li');
        li.textContent = `✓ ${f}`;
        return li;
      }));
      showStep(4);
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
      const token = frame.token();
      let durable = false;
      let confirmed = false;
      try {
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
    function renderBanner() {
      const n = s.pending.length;
      el.banner.hidden = n === 0;
      const detail = s.queueVault && !s.queueBlocked
        ? 'Coda cifrata locale; ritento sulla stessa postazione.' : 'Non chiudere la pagina: ritenteremo al ritorno del PC.';
      el.banner.textContent = `↻ ${n} pratiche in attesa di sincronizzazione. ${detail}`;
    }

    async function sync() {
      if (s.syncInProgress || s.submitting || !s.queueReady || s.queueBlocked || !frame.token() || !s.pending.length) return;
      s.syncInProgress = true;
      const token = frame.token();
      let complete = false;
      try {
        if (s.queueVault) {
          const before = s.pending.length;
          try {
            s.pending = await s.queueVault.load(token);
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
        while (s.pending.length) {
          const p = s.pending[0];
          try {
            const job = await postJSON('/api/jobs', p);
            // A failed acknowledgement leaves the capture queued: the next run sends the same
            // identifier again and the PC answers with the practice it already has.
            if (s.queueVault) s.pending = await s.queueVault.ack(token, p.client_request_id);
            else s.pending = s.pending.filter((x) => x !== p);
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
        if (s.queueVault) el.recoveryStatus.textContent = 'Recupero cifrato attivo (30 minuti, stessa postazione e origine).';
      } finally {
        s.syncInProgress = false;
        renderBanner();
        if (complete) frame.reloadArchive?.();
      }
    }

    function consent() {
      try { return root.localStorage.getItem(CONSENT_KEY) === 'yes'; } catch { return false; }
    }

    async function setupQueue() {
      s.queueReady = false; s.queueBlocked = false; s.queueVault = null;
      el.consent.checked = consent();
      if (consent()) {
        try {
          s.queueVault = root.OVCaptureVault.create();
          const restored = await s.queueVault.load(frame.token());
          const fresh = restored.length;
          const ids = new Set(restored.map((p) => p.client_request_id));
          s.pending = restored.concat(s.pending.filter((p) => !ids.has(p.client_request_id)));
          el.recoveryStatus.textContent = 'Recupero cifrato attivo (30 minuti, stessa postazione e origine).';
          if (fresh) toast(`Acquisizioni recuperate: ${fresh}. Verifica la postazione prima di sincronizzare.`);
        } catch (e) {
          s.queueBlocked = true;
          el.recoveryStatus.textContent = e.message;
          toast(`Recupero bloccato: ${e.message}`);
        }
      } else {
        el.recoveryStatus.textContent = 'Disattivato: le acquisizioni non inviate restano solo in memoria.';
      }
      s.queueReady = true;
      renderBanner();
    }

    el.consent.addEventListener('change', async () => {
      const want = el.consent.checked;
      if (!isCapture() || s.submitting || s.syncInProgress || s.pending.length || s.queueBlocked) {
        el.consent.checked = !want;
        return toast('Completa o cancella la coda prima di cambiare questa impostazione.');
      }
      if (!want && s.queueVault) {
        try {
          await s.queueVault.discard();
        } catch (e) {
          el.consent.checked = true;
          return toast(e.message);
        }
      }
      try { root.localStorage.setItem(CONSENT_KEY, want ? 'yes' : 'no'); } catch { /* storage refused */ }
      await setupQueue();
    });

    el.discard.addEventListener('click', async () => {
      if (s.submitting || s.syncInProgress) return toast('Attendi il completamento dell’invio.');
      if (!root.confirm('Eliminare tutte le acquisizioni locali non ancora inviate?')) return;
      try {
        if (s.queueVault) await s.queueVault.discard();
        else if (s.queueBlocked) await root.OVCaptureVault.create().discard();
        s.pending = [];
        s.queueBlocked = false;
        await setupQueue();
        toast('Coda locale eliminata.');
      } catch (e) {
        toast(`Cancellazione non riuscita: ${e.message}`);
      }
    });

    // ---- heartbeat and triggers --------------------------------------------------
    async function heartbeat() {
      if (!isCapture() || s.heartbeatBusy || document.visibilityState === 'hidden') return;
      s.heartbeatBusy = true;
      try {
        const native = frame.native?.();
        let id = native?.id;
        if (!id) {
          let stored = null;
          try { stored = root.localStorage.getItem(HEARTBEAT_KEY); } catch { /* none */ }
          id = R.heartbeatId(stored);
          if (id !== stored) try { root.localStorage.setItem(HEARTBEAT_KEY, id); } catch { /* none */ }
        }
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
    root.addEventListener('online', wake);
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') wake(); });
    root.addEventListener('beforeunload', (e) => {
      if (s.pending.length) { e.preventDefault(); e.returnValue = ''; }
    });

    resetAll();
    return {
      // entering the screen re-applies its step; leaving stops the camera
      enter: () => showStep(s.step),
      leave: () => stopCamera(),
      // after a capture sign-in (also offline): open the queue
      openQueue: setupQueue,
      isReady: () => s.queueReady,
      markReady: () => { s.queueReady = true; renderBanner(); },
      tick,
      sync,
      heartbeat,
      busy: () => s.submitting || s.syncInProgress,
      hasUnsent: () => s.pending.length > 0 || s.queueBlocked,
      // sign-out: the open queue is discarded first, then the waiting list forgotten
      discard: async () => { if (s.queueVault) await s.queueVault.discard(); },
      reset: () => {
        stopCamera();
        s.pending = []; s.queueVault = null; s.queueBlocked = false; s.queueReady = false;
        resetAll();
        renderBanner();
      },
      fresh: resetAll,
      state: s,
    };
  }

  root.OVCaptureScreen = { mount };
})(globalThis);
