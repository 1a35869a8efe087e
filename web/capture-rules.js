// OVCaptureRules: the tablet capture's rules as plain functions over plain data (names,
// photo normalisation and framing, the signature pad and its 236 × 47 export, the capture
// payload, what a failed send means). The capture screen (capture-screen.js) draws with
// them; node's test runner calls them directly.
(function (root, factory) {
  const api = factory(root);
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.OVCaptureRules = api;
})(globalThis, function (root) {
  'use strict';

  const PHOTO_W = 260;
  const PHOTO_H = 315;
  const SIGN_W = 236;
  const SIGN_H = 47;
  const MAX_PENDING = 8;
  const NAME_CHARS = /^[\p{L}\p{M}\p{N} .’'-]+$/u;

  function cleanName(value) {
    return String(value ?? '').trim().replace(/\s+/gu, ' ');
  }

  function validName(value) {
    const v = cleanName(value);
    const n = Array.from(v).length;
    return n >= 1 && n <= 80 && NAME_CHARS.test(v);
  }

  // Both names cleaned, or the operator's message.
  function checkNames(surname, name) {
    const s = cleanName(surname);
    const n = cleanName(name);
    if (!validName(s) || !validName(n)) return { error: 'Inserisci nome e cognome validi.' };
    return { surname: s, name: n };
  }

  // Size of the normalised photo: the longer side at most 1800 pixels.
  function normalisedSize(width, height) {
    const s = Math.min(1, 1800 / Math.max(width, height));
    return { width: Math.max(1, Math.round(width * s)), height: Math.max(1, Math.round(height * s)) };
  }

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // Slider values that frame the whole head around the face box (fractions of a W × H
  // source; `crown`, the row of the top of the hair when a person mask gives it): the cut
  // OVFraming asks for (room above the crown, chin to crown three quarters of the height, the
  // face centred), as near as the sliders' zoom (100…250) allows.
  function autoFrame(W, H, face, crown = null) {
    const box = { x: face.x * W, y: face.y * H, w: face.w * W, h: face.h * H };
    const r = root.OVFraming.headFrame(W, H, box, crown);
    const B = Math.min(W, H * PHOTO_W / PHOTO_H);
    const zoom = clamp(Math.round(100 * B / r.w), 100, 250);
    const w = B * 100 / zoom;
    const h = w * PHOTO_H / PHOTO_W;
    const roomX = Math.max(0, W - w);
    const roomY = Math.max(0, H - h);
    // A larger cut (the zoom at its end) grows evenly around the head's; a smaller one (the
    // zoom's rounding) keeps the room above the crown.
    const left = r.x + r.w / 2 - w / 2, top = h >= r.h ? r.y - (h - r.h) / 2 : r.y;
    const x = roomX === 0 ? 50 : clamp(Math.round(100 * left / roomX), 0, 100);
    const y = roomY === 0 ? 50 : clamp(Math.round(100 * top / roomY), 0, 100);
    return { zoom, x, y };
  }

  // The source rectangle shown in the 260 × 315 preview for the sliders.
  function cropRect(W, H, zoom, x, y) {
    const sw = Math.min(W, H * PHOTO_W / PHOTO_H) / (zoom / 100);
    const sh = sw * PHOTO_H / PHOTO_W;
    return { sx: (W - sw) * x / 100, sy: (H - sh) * y / 100, sw, sh };
  }

  // The face box (fractions of the source) in fractions of the crop.
  function cropFace(face, W, H, rect) {
    if (!face) return null;
    return {
      x: (face.x * W - rect.sx) / rect.sw,
      y: (face.y * H - rect.sy) / rect.sh,
      w: face.w * W / rect.sw,
      h: face.h * H / rect.sh,
    };
  }

  function brightnessLabel(light) {
    return light > 0 ? `+${light}%` : `${light}%`;
  }

  // Pixel size of the signature pad for its displayed size.
  function padPixels(cssWidth, cssHeight, devicePixelRatio) {
    const r = Math.min(2, devicePixelRatio || 1);
    return { width: Math.max(1, Math.round(cssWidth * r)), height: Math.max(1, Math.round(cssHeight * r)) };
  }

  // Displayed height of the pad, following the window width.
  function padHeight(windowWidth) {
    return Math.round(clamp(windowWidth * 0.26, 210, 260));
  }

  function padPoint(clientX, clientY, box) {
    return {
      x: clamp((clientX - box.left) / (box.width || 1), 0, 1),
      y: clamp((clientY - box.top) / (box.height || 1), 0, 1),
    };
  }

  // Whether a move adds a point to the stroke.
  function farEnough(last, point) {
    return !last || Math.hypot(point.x - last.x, point.y - last.y) > 0.0015;
  }

  function strokeWidth(padWidth) {
    return Math.max(2, padWidth / 290);
  }

  // Where the strokes go on the 236 × 47 canvas: the source rectangle on a pad of
  // padW × padH pixels and its scaled, centred place; or the operator's message.
  function signatureLayout(strokes, padW, padH) {
    const points = strokes.flat();
    if (points.length < 3) return { error: 'Fai firmare il cliente nell’apposito riquadro.' };
    let minX = 1, minY = 1, maxX = 0, maxY = 0;
    for (const p of points) {
      minX = Math.min(minX, p.x); maxX = Math.max(maxX, p.x);
      minY = Math.min(minY, p.y); maxY = Math.max(maxY, p.y);
    }
    const bw = maxX - minX;
    const bh = maxY - minY;
    if (bw < 0.018 || bh < 0.012) return { error: 'La firma è troppo piccola: riprova.' };
    const padX = Math.max(0.012, 0.035 * bw);
    const padY = Math.max(0.016, 0.10 * bh);
    const sx = Math.max(0, (minX - padX) * padW);
    const sy = Math.max(0, (minY - padY) * padH);
    const sw = Math.max(1, Math.min(padW, (maxX + padX) * padW) - sx);
    const sh = Math.max(1, Math.min(padH, (maxY + padY) * padH) - sy);
    const s = Math.min((SIGN_W - 4) / sw, (SIGN_H - 4) / sh);
    const dw = sw * s;
    const dh = sh * s;
    return { sx, sy, sw, sh, dx: (SIGN_W - dw) / 2, dy: (SIGN_H - dh) / 2, dw, dh };
  }

  function requestId(cryptoObject) {
    const c = cryptoObject || globalThis.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    return Array.from(c.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function payload({ surname, name, photo, signature }, cryptoObject) {
    return { surname, name, photo, signature, icao_confirmed: true, client_request_id: requestId(cryptoObject) };
  }

  // The identifier a practice is sent with: the one it was first sent with while its names
  // are the same (the PC answers a repeat with the practice it already has), else `fresh`.
  function sendIdentity(previous, names, fresh) {
    if (previous && previous.surname === names.surname && previous.name === names.name) return previous;
    return { id: fresh, surname: names.surname, name: names.name };
  }

  // The file names the PC will give a queued capture.
  function predictedFiles(name, surname) {
    const base = `${name} ${surname}`.toUpperCase();
    return { photo: `FOTO ${base}.jpg`, signature: `FIRMA ${base}.jpg` };
  }

  // A failed send is either a refusal by the PC (shown, never queued) or a reason to
  // keep the capture and try again.
  function isRejection(error) {
    if (error && error.retryable) return false;
    const m = String((error && error.message) || '');
    return !/PC non raggiungibile|Failed to fetch|NetworkError/i.test(m);
  }

  function analyzeConfirmText(warnings) {
    return 'Verifica visiva aggiuntiva necessaria:\n' + warnings.map((w) => '• ' + w).join('\n') +
      '\n\nVuoi comunque procedere dopo aver controllato la foto?';
  }

  // The second confirmation a photo with a face problem needs before it goes on.
  function faceConfirmText(problem) {
    return `Problema nella foto: ${problem}.\n\nLa pratica potrebbe essere rifiutata allo sportello. ` +
      'Vuoi comunque usare questa foto?';
  }

  function exportLabel(bytes) {
    return `JPEG pronto · ${(bytes / 1000).toFixed(1)} / 35 KB`;
  }

  const HEARTBEAT_ID = /^[0-9a-f]{32}$/;

  function heartbeatId(stored, cryptoObject) {
    if (HEARTBEAT_ID.test(stored || '')) return stored;
    const c = cryptoObject || globalThis.crypto;
    return Array.from(c.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function uploadProblem(file) {
    if (!['image/png', 'image/jpeg', 'image/webp'].includes(file.type)) return 'Sono supportate immagini JPG, PNG e WEBP.';
    if (file.size > 15 * 1024 * 1024) return 'File troppo grande (massimo 15 MB).';
    return null;
  }

  // "1 pratica", "3 pratiche".
  function practiceCount(n) {
    return n === 1 ? '1 pratica' : `${n} pratiche`;
  }

  // The page's own warning before a reload or a close that would lose work (nothing kept
  // on the tablet): how many waiting captures, and the practice in progress; or null.
  function lossWarning(pending, draftInProgress) {
    const parts = [];
    if (pending === 1) parts.push('1 acquisizione in attesa andrà persa');
    else if (pending > 1) parts.push(`${pending} acquisizioni in attesa andranno perse`);
    if (draftInProgress) parts.push(parts.length ? 'e anche la pratica in corso' : 'La pratica in corso andrà persa');
    return parts.length ? parts.join(' ') + ': resta su questa pagina finché il PC non torna raggiungibile.' : null;
  }

  // Whether a practice in progress holds anything of the operator's work.
  function draftHasContent(d) {
    return !!d && (cleanName(d.surname) !== '' || cleanName(d.name) !== '' || !!d.photo || (d.strokes && d.strokes.length > 0));
  }

  // The step a restored practice resumes at: never past what it holds.
  function resumeStep(d) {
    if (!d) return 1;
    let step = d.step;
    if (step === 3 && !d.photo) step = 2;
    if (step >= 2 && checkNames(d.surname, d.name).error) step = 1;
    return step;
  }

  // The rows of the waiting list, in order: the name, the time it was taken (hh:mm, local)
  // and its state; the head shows that it is being sent, or why the last attempt failed.
  function waitingRows(items, sending, lastError) {
    return items.map((item, i) => {
      const p = item.payload;
      const d = new Date(item.at);
      const time = Number.isFinite(item.at)
        ? `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}` : '';
      let state = 'In attesa del PC';
      if (i === 0 && sending) state = 'Invio in corso…';
      else if (i === 0 && lastError) state = `Non inviata: ${lastError}`;
      return { id: p.client_request_id, name: `${p.surname} ${p.name}`.toUpperCase(), time, state };
    });
  }

  // The code's own form, checked before asking the PC (a malformed code costs no attempt).
  function codeProblem(code) {
    return /^[0-9]{6}$/.test(String(code ?? '').trim()) ? null : 'Codice non valido: servono 6 cifre';
  }

  // The one line the face library writes to the console on start that is no error.
  function knownLibraryNotice(args) {
    return args.length === 1 && typeof args[0] === 'string' &&
      /^INFO: Created TensorFlow Lite XNNPACK delegate for CPU\.?\s*$/.test(args[0]);
  }

  return {
    PHOTO_W, PHOTO_H, SIGN_W, SIGN_H, MAX_PENDING,
    sendIdentity, practiceCount, lossWarning, draftHasContent, resumeStep, waitingRows, codeProblem, knownLibraryNotice,
    cleanName, validName, checkNames, normalisedSize, autoFrame, cropRect, cropFace, brightnessLabel,
    padPixels, padHeight, padPoint, farEnough, strokeWidth, signatureLayout, requestId, payload,
    predictedFiles, isRejection, analyzeConfirmText, faceConfirmText, exportLabel, heartbeatId, uploadProblem,
  };
});
