// OVImportRules: what the PC import editor decides without a page: preferences, the file
// check, the reduction to 2,000 px, the face box check, the automatic crop around the head,
// the crop rectangle for the sliders (always inside the picture), the face in crop fractions
// and the geometry record, the content check before a save, the brush's undo/redo history,
// the rotated canvas size and the editor's timers. Plain functions node's tests call.
(function (root) {
  'use strict';

  const PHOTO_W = 260;
  const PHOTO_H = 315;
  const RATIO = PHOTO_W / PHOTO_H;
  const MAX_SIDE = 2000;
  const MAX_BYTES = 18000000;
  const TYPES = ['image/jpeg', 'image/png', 'image/webp'];
  const HISTORY = 6;
  const PREFS_KEY = 'orvanta-pc-ui-7742';

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const num = (v, lo, hi, d) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? clamp(Math.round(Number(v)), lo, hi) : d);

  function readPrefs(text) {
    let p = {};
    try { p = JSON.parse(text || '{}') || {}; } catch { p = {}; }
    if (typeof p !== 'object' || Array.isArray(p)) p = {};
    return {
      tab: ['photo', 'sign', 'save'].includes(p.tab) ? p.tab : 'photo',
      zoom: num(p.zoom, 80, 160, 100),
      threshold: num(p.threshold, 20, 80, 38),
      brush: num(p.brush, 5, 32, 13),
    };
  }

  // The file check before decoding: an error message, or null.
  function fileError(file) {
    if (!file) return 'Usa un file JPEG, PNG o WebP.';
    if (file.size > MAX_BYTES) return 'File troppo grande: massimo 18 MB.';
    const byName = /\.(jpe?g|png|webp)$/i.test(file.name || '');
    if (!TYPES.includes(file.type) && !(file.type === '' && byName)) return 'Usa un file JPEG, PNG o WebP.';
    return null;
  }

  // The canvas size of a picture reduced to `max` on its longer side.
  function reduced(width, height, max = MAX_SIDE) {
    const s = Math.min(1, max / Math.max(width, height));
    return { width: Math.max(1, Math.round(width * s)), height: Math.max(1, Math.round(height * s)), scale: s };
  }

  function validFaceBox(b, width, height) {
    if (!b) return false;
    const { x, y, w, h } = b;
    if (![x, y, w, h].every(Number.isFinite)) return false;
    return w >= 20 && h >= 20 && x >= 0 && y >= 0 && x + w <= width + 2 && y + h <= height + 2;
  }

  const fullHeight = (width, height) => Math.min(height, width / RATIO);

  // Crop basis {baseH, cx, cy} for the picture: around the whole head when there is a face
  // (OVFraming: room above the crown, chin to crown three quarters of the height, the face
  // centred), else the largest centred cut.
  function autoCrop(width, height, face, crown = null) {
    const top = fullHeight(width, height);
    if (!face) return { baseH: top, cx: width / 2, cy: height / 2 };
    const r = root.OVFraming.headFrame(width, height, face, crown);
    return { baseH: r.h, cx: r.x + r.w / 2, cy: r.y + r.h / 2 };
  }

  // The crop rectangle for zoom (80…160) and the two offsets (−100…100); always inside.
  function cropRect(width, height, basis, zoom, horizontal, vertical) {
    const z = zoom / 100;
    const hc = clamp(basis.baseH / z, 1, Math.min(height, width / RATIO));
    const wc = hc * RATIO;
    const dx = (horizontal / 100) * (width - wc) * 0.45;
    const dy = (vertical / 100) * (height - hc) * 0.45;
    const left = clamp(basis.cx - wc / 2 + dx, 0, Math.max(0, width - wc));
    const top = clamp(basis.cy - hc / 2 + dy, 0, Math.max(0, height - hc));
    return { left, top, width: wc, height: hc };
  }

  // The face in fractions of the crop and the geometry record, or nulls without a face.
  function faceInCrop(face, rect) {
    if (!face) return { cropFace: null, geometry: null };
    const cropFace = { x: (face.x - rect.left) / rect.width, y: (face.y - rect.top) / rect.height,
      w: face.w / rect.width, h: face.h / rect.height };
    const geometry = { faceHeight: face.h / rect.height, headMargin: (face.y - rect.top) / rect.height,
      centreDeviation: Math.abs((face.x + 0.5 * face.w - rect.left) / rect.width - 0.5) };
    return { cropFace, geometry };
  }

  // The content check of one image's RGBA pixels: true when it is neither empty nor uniform.
  function hasContent(data, width, height) {
    const step = Math.max(1, Math.floor((width * height) / 16000));
    let lo = 255, hi = 0;
    for (let i = 0; i < width * height; i += step) {
      const o = i * 4;
      const l = 0.2126 * data[o] + 0.7152 * data[o + 1] + 0.0722 * data[o + 2];
      if (l < lo) lo = l;
      if (l > hi) hi = l;
    }
    return hi - lo >= 7 && lo < 225;
  }

  // Undo/redo over opaque snapshots; at most six undo copies.
  function history(limit = HISTORY) {
    let undo = [], redo = [];
    return {
      push(copy) { undo.push(copy); if (undo.length > limit) undo.shift(); redo = []; },
      undo(current) { if (!undo.length) return null; redo.push(current); return undo.pop(); },
      redo(current) { if (!redo.length) return null; undo.push(current); return redo.pop(); },
      clear() { undo = []; redo = []; },
      get sizes() { return { undo: undo.length, redo: redo.length }; },
    };
  }

  // The canvas of a picture of w × h rotated by `degrees` (white corners).
  function rotatedSize(w, h, degrees) {
    const a = (degrees * Math.PI) / 180;
    const c = Math.abs(Math.cos(a)), s = Math.abs(Math.sin(a));
    return { width: Math.ceil(c * w + s * h - 1e-9), height: Math.ceil(s * w + c * h - 1e-9) };
  }

  // How long face detection may take before the crop goes on without a face.
  const FACE_TIMEOUT = 15000;
  // The clock the dialog's timers use; tests hand the dialog one of their own.
  const systemClock = {
    now: () => Date.now(),
    after: (ms, fn) => setTimeout(fn, ms),
    cancel: (handle) => clearTimeout(handle),
  };

  // The value of `promise`, or null when it fails or has not settled `ms` after the call
  // (on `clock`); the timer is cancelled once the promise wins.
  function within(promise, ms, clock = systemClock) {
    return new Promise((resolve) => {
      let done = false;
      const finish = (v) => { if (!done) { done = true; clock.cancel(handle); resolve(v); } };
      const handle = clock.after(ms, () => finish(null));
      Promise.resolve(promise).then(finish, () => finish(null));
    });
  }

  // The save tab's summary line.
  function summary(hasPhoto, hasSign) {
    return `${hasPhoto ? 'Foto pronta' : 'Foto da caricare'} · ${hasSign ? 'Firma pronta' : 'Firma da caricare'}. Puoi salvare i file anche singolarmente.`;
  }

  // The save tab's main line while it says what is loaded ({text, kind}).
  function readiness(hasPhoto, hasSign) {
    if (hasPhoto && hasSign) return { text: 'Foto e firma pronte: controlla le anteprime e i nomi, poi salva.', kind: 'info' };
    if (hasPhoto) return { text: 'Foto pronta: carica la firma oppure salva solo la foto.', kind: 'info' };
    if (hasSign) return { text: 'Firma pronta: carica la foto oppure salva solo la firma.', kind: 'info' };
    return { text: 'Carica entrambe le immagini; verifica il ritaglio prima di salvare.', kind: 'info' };
  }

  // The practice's names before a save: the request beside the fields (empty when both are
  // given), which fields are empty and the one the focus goes to (null: nothing missing).
  const NAMES_GIVEN = Object.freeze({ text: '', emptyName: false, emptySurname: false, focus: null });
  function namesCheck(name, surname) {
    const emptyName = !String(name || '').trim();
    const emptySurname = !String(surname || '').trim();
    if (!emptyName && !emptySurname) return NAMES_GIVEN;
    return { text: MSG.names, emptyName, emptySurname, focus: emptyName ? 'ovpiName' : 'ovpiSurname' };
  }

  // ---- the photo's state changes ----------------------------------------------------------

  // The photo side's state changes, over the editor's state (images are opaque values: the
  // dialog makes the canvases and hands them in). Each takes the state and returns the new
  // one, or {state, status} when it has something to say ({text, kind} for the photo line).
  const MSG = {
    needPhoto: 'Carica prima la fotografia.',
    needPhotoBrush: 'Carica prima una fotografia.',
    keepBackground: 'Scelto: sfondo originale. Controlla l’anteprima.',
    brushStart: 'Correzione manuale: intervieni solo sullo sfondo, poi controlla l’anteprima.',
    conservative: 'AI non disponibile: pulizia conservativa proposta. Verifica capelli e spalle.',
    names: 'Inserisci nome e cognome.',
  };
  const PHOTO_CLEARED = { original: null, face: null, faces: null, photoBase: null, photoHi: null, photoClean: null,
    photoHiClean: null, mode: 'original', cropFace: null, risk: null, geometry: null };

  // What is wrong with the photo's face, in Italian, or null (OVFraming.faceProblem).
  const photoProblem = (faces, cropFace, warnings = []) => root.OVFraming.faceProblem(faces, cropFace, warnings);

  // The photo a save takes.
  const shownPhoto = (s) => (s.mode === 'clean' && s.photoClean ? s.photoClean : s.photoBase);

  // The status after a background removal, from the engine's answer.
  function cleanedText(r) {
    if (r.engine !== 'ai') return MSG.conservative;
    const l = r.lighting || {};
    let text = 'Sfondo AI rimosso. ';
    if (l.applied) text += 'Luce corretta in modo conservativo. ';
    if (l.clipped) text += 'Possibili riflessi saturi: ripetere la foto se necessario. ';
    if (l.shadow) text += 'Ombre marcate: controllare il viso. ';
    return text + 'Controlla capelli, viso e spalle prima di salvare.';
  }
  const failedText = (message) => `Rimozione non riuscita: ${String(message).replace(/\.+$/, '')}. Foto originale conservata.`;

  const photoSteps = {
    // A decoded picture: the crop basis is the whole picture until a face is found.
    loaded: (s, original) => ({ ...s, original, face: null, faces: null, ...autoCrop(original.width, original.height, null) }),
    // A picture that could not be loaded: nothing of the photo is kept.
    unloaded: (s) => ({ ...s, ...PHOTO_CLEARED }),
    // The automatic crop's answer: the basis around the face, or the whole picture; `faces`
    // is how many faces were found (one with a face box, else none unless told).
    framed: (s, face, faces = face ? 1 : 0) => ({ ...s, face, faces, ...autoCrop(s.original.width, s.original.height, face) }),
    // A new crop rectangle drawn as `base` and `hi`: every cleaned result is dropped.
    cropped: (s, base, hi, rect) => ({ ...s, photoBase: base, photoHi: hi, photoClean: null, photoHiClean: null,
      risk: null, mode: 'original', ...faceInCrop(s.face, rect) }),
    useOriginal(s) {
      if (!s.photoBase) return { state: s, status: { text: MSG.needPhoto, kind: 'error' } };
      return { state: { ...s, mode: 'original' }, status: { text: MSG.keepBackground, kind: 'info' } };
    },
    // A background removal's answer: `hi` is the 780 × 945 result, `small` its 260 × 315 copy.
    cleaned: (s, r, hi, small) => ({ state: { ...s, photoHiClean: hi, photoClean: small, risk: r.risk, riskRatio: r.ratio,
      mode: 'clean' }, status: { text: cleanedText(r), kind: 'success' } }),
    cleanFailed: (s, message) => ({ state: { ...s, mode: 'original', photoClean: null, photoHiClean: null, risk: null },
      status: { text: failedText(message), kind: 'error' } }),
    // Choosing a brush tool: a working copy (`copy()` makes one of photoHi) when there is none
    // or the original is chosen. `fresh` says whether the brush's history starts again.
    brush(s, copy) {
      if (!s.photoHi) return { state: s, status: { text: MSG.needPhotoBrush, kind: 'error' }, refused: true };
      if (s.photoHiClean && s.mode !== 'original') return { state: s, status: null, fresh: false };
      return { state: { ...s, photoHiClean: copy(), risk: null }, status: { text: MSG.brushStart, kind: 'info' }, fresh: true };
    },
    // A finished stroke, an undo or a redo: `hi` is the working copy, `small` its 260 × 315 copy.
    brushed: (s, hi, small) => ({ ...s, photoHiClean: hi, photoClean: small, mode: 'clean' }),
    // "Nuova importazione".
    cleared: (s) => ({ ...s, ...PHOTO_CLEARED, signSource: null, signFinal: null }),
    // A restored draft: the crop basis is the whole restored picture (the face is found again
    // by "Ritaglio automatico").
    draft(s, d) {
      const next = { ...s, original: d.original, face: null, faces: null, cropFace: null, geometry: null, risk: null,
        photoBase: d.photo, photoHi: d.photoHi, photoClean: d.photoClean, photoHiClean: d.photoHiClean };
      if (d.original) Object.assign(next, autoCrop(d.original.width, d.original.height, null));
      next.mode = d.mode === 'clean' && d.photoClean ? 'clean' : 'original';
      return next;
    },
  };

  root.OVImportRules = { PHOTO_W, PHOTO_H, RATIO, MAX_SIDE, PREFS_KEY, HISTORY, MSG, readPrefs, fileError, reduced,
    validFaceBox, autoCrop, cropRect, faceInCrop, photoProblem, hasContent, history, rotatedSize, summary, FACE_TIMEOUT, systemClock,
    within, shownPhoto, cleanedText, photoSteps, readiness, namesCheck, NAMES_GIVEN };
})(globalThis);
