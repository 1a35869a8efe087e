// OVImportImaging, the PC import editor's imaging toolkit: the signature extraction from a
// scan or a photo of the sheet (the ink found by OVSignatureInk, with the paper's light and
// shadows divided out and the sheet's edges left out; the standard crop keeps the ink's
// tones, the background removal only the ink regions; fitted centred and never stretched
// into 236 × 47; a signature already drawn at the document's size is kept as it is), the signature tab's state changes (`signSteps`: state in, new state out) and the
// size-bounded JPEG encoder that checks its own output against the source. The extraction is
// plain code over {data, width, height} RGBA pixels, which node's tests call directly; the
// encoder needs the browser's canvas, or a codec handed to it.
(function (root) {
  'use strict';

  const SIGN_W = 236;
  const SIGN_H = 47;
  const DEFAULT_SENSITIVITY = 38;
  const THIN_STROKE_SENSITIVITY = 22;
  const QUALITIES = [0.91, 0.84, 0.76, 0.67, 0.57, 0.45, 0.32];
  const MIN_JPEG_BYTES = 120;

  const MSG = {
    signIdle: 'Dopo il caricamento puoi scegliere la pulizia avanzata dello sfondo del foglio.',
    signReady: 'Firma pronta. Per eliminare ombre e sfondo del foglio premi Rimuovi sfondo firma.',
    cropDone: 'Firma isolata e centrata. Verifica che siano presenti tutti i tratti.',
    noInk: 'Firma non rilevata. Usa una scansione nitida su foglio chiaro.',
    tooDark: 'Immagine troppo scura o con troppo testo: isola la firma prima di caricarla.',
    needSourceClean: 'Carica prima la firma dal computer.',
    needSource: 'Carica prima una firma.',
    paperDark: 'Sfondo troppo scuro: usa una foto della firma su foglio chiaro.',
    noSignature: 'Firma non riconosciuta: prova una foto più nitida.',
    tooManyMarks: 'Troppi segni o sfondo non uniforme: ritaglia prima il foglio attorno alla firma.',
    cleanDone: 'Sfondo della firma rimosso. Verifica che nessun tratto sottile sia scomparso.',
    restored: 'Ripristinato il ritaglio standard.',
    thinStrokes: 'Sensibilità aumentata per tratti isolati. Controlla anche eventuali segni del foglio.',
    sizeChanged: 'JPEG: dimensioni cambiate durante la compressione.',
    tooLossy: 'Compressione JPEG troppo aggressiva. Controlla i dettagli prima di salvare.',
    unverified: 'JPEG verificato nel peso, ma il confronto visivo automatico non è disponibile in questo browser.',
  };
  const overLimit = (maxBytes) => `JPEG oltre il limite di ${maxBytes} byte. Modifica l’immagine e riprova.`;
  const lowPsnr = (psnr) => `JPEG compresso: controlla i dettagli nella preview prima di salvare. PSNR stimato ${psnr.toFixed(1)} dB.`;

  function clamp(v, lo, hi) {
    return v < lo ? lo : v > hi ? hi : v;
  }
  function fail(message) {
    return new Error(message);
  }
  // The slider's value as a number (the default when unreadable).
  function sensitivityOf(v) {
    const n = Number(v);
    return v === '' || v === null || v === undefined || !Number.isFinite(n) ? DEFAULT_SENSITIVITY : n;
  }

  // ---- fitting into 236 × 47 --------------------------------------------------------------

  // Filter taps along one axis: for each of `dn` destination pixels covering the source span
  // [s0, s0 + sn) scaled by `scale`, a tent filter wide enough to average when reducing,
  // reading only inside the span.
  function taps(s0, sn, dn, scale) {
    const radius = Math.max(1, 1 / scale);
    const first = s0, limit = s0 + sn;
    const out = [];
    for (let d = 0; d < dn; d++) {
      const c = s0 + (d + 0.5) / scale - 0.5;
      const lo = Math.max(first, Math.floor(c - radius) + 1), hi = Math.min(limit - 1, Math.ceil(c + radius) - 1);
      const idx = [], w = [];
      let sum = 0;
      for (let s = lo; s <= hi; s++) {
        const k = 1 - Math.abs(s - c) / radius;
        if (k <= 0) continue;
        idx.push(s);
        w.push(k);
        sum += k;
      }
      if (!idx.length) {
        idx.push(clamp(Math.round(c), first, limit - 1));
        w.push(1);
        sum = 1;
      }
      out.push({ idx, w: w.map((k) => k / sum) });
    }
    return out;
  }

  // How much a reduction by `factor` (source pixels per document pixel) darkens the strokes
  // it averages: a pen stroke thinner than the factor covers only part of a document pixel
  // and would come out a pale grey the PC no longer counts as ink; its ink share c becomes
  // 1 − (1 − c)^gain, so paper stays white and full ink stays full.
  function thinStrokeGain(factor) {
    return factor <= 1 ? 1 : Math.min(3, Math.sqrt(factor));
  }

  // Draws `box` of a grey picture (one byte per pixel) scaled by `scale`, centred on a white
  // 236 × 47 canvas, with smoothing; with `keepThin` a reduction keeps thin strokes dark
  // (thinStrokeGain). Returns RGBA pixels of the result.
  function fitGrey(grey, width, height, box, scale, keepThin = false) {
    const dw = clamp(Math.round(box.w * scale), 1, SIGN_W), dh = clamp(Math.round(box.h * scale), 1, SIGN_H);
    const dx = Math.floor((SIGN_W - dw) / 2), dy = Math.floor((SIGN_H - dh) / 2);
    const sx = dw / box.w, sy = dh / box.h;
    const gain = keepThin ? thinStrokeGain(1 / Math.max(sx, sy)) : 1;
    const tx = taps(box.x, box.w, dw, sx), ty = taps(box.y, box.h, dh, sy);
    // Horizontal pass over the rows the vertical taps need, then the vertical pass.
    const needed = new Map();
    for (const t of ty) for (const s of t.idx) needed.set(s, null);
    for (const s of needed.keys()) {
      const line = new Float32Array(dw);
      const base = s * width;
      for (let d = 0; d < dw; d++) {
        const t = tx[d];
        let v = 0;
        for (let j = 0; j < t.idx.length; j++) v += grey[base + t.idx[j]] * t.w[j];
        line[d] = v;
      }
      needed.set(s, line);
    }
    const out = new Uint8ClampedArray(SIGN_W * SIGN_H * 4).fill(255);
    for (let r = 0; r < dh; r++) {
      const t = ty[r];
      for (let d = 0; d < dw; d++) {
        let v = 0;
        for (let j = 0; j < t.idx.length; j++) v += needed.get(t.idx[j])[d] * t.w[j];
        if (gain !== 1) v = 255 * Math.pow(clamp(v / 255, 0, 1), gain);
        const o = ((dy + r) * SIGN_W + dx + d) * 4;
        out[o] = out[o + 1] = out[o + 2] = Math.round(v);
      }
    }
    return { data: out, width: SIGN_W, height: SIGN_H, placed: { x: dx, y: dy, w: dw, h: dh } };
  }

  // ---- standard crop --------------------------------------------------------------------

  // The ink found on the sheet, or the editor's own refusal for each way it can fail.
  function inkOf(src, sensitivity, refusals) {
    try {
      return root.OVSignatureInk.findInk(src, sensitivity);
    } catch (e) {
      const ink = root.OVSignatureInk.MSG;
      if (e.message === ink.paperDark) throw fail(refusals.paperDark);
      if (e.message === ink.tooManyMarks) throw fail(refusals.tooManyMarks);
      throw fail(refusals.noSignature);
    }
  }

  // A signature drawn at the document's size on white (the tablet's pad) is kept exactly.
  function asDrawn(src, status) {
    const data = new Uint8ClampedArray(src.data);
    for (let o = 3; o < data.length; o += 4) data[o] = 255;
    return { data, width: SIGN_W, height: SIGN_H, placed: { x: 0, y: 0, w: SIGN_W, h: SIGN_H },
      box: { x: 0, y: 0, w: SIGN_W, h: SIGN_H }, scale: 1, status };
  }

  // The box around the ink grown by a margin proportional to its larger side (at least
  // `least`), inside the picture.
  function grownBox(box, share, least, W, H) {
    const m = Math.max(least, Math.round(share * Math.max(box.w, box.h)));
    const x0 = Math.max(0, box.x - m), y0 = Math.max(0, box.y - m);
    const x1 = Math.min(W - 1, box.x + box.w - 1 + m), y1 = Math.min(H - 1, box.y + box.h - 1 + m);
    return { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
  }

  // The standard crop: the box around the ink, every pixel's tone measured against the
  // paper's own light there (paper white, full ink 23), so shadows and uneven light go while
  // the strokes keep their shading.
  function standardCrop(src, sensitivity) {
    if (root.OVSignatureInk.isDrawn(src, SIGN_W, SIGN_H)) return asDrawn(src, MSG.cropDone);
    const c = sensitivityOf(sensitivity);
    const { width: W, height: H } = src;
    const found = inkOf(src, c, { paperDark: MSG.tooDark, tooManyMarks: MSG.tooDark, noSignature: MSG.noInk });
    const box = grownBox(found.box, 0.045, 4, W, H);
    const grey = new Uint8Array(W * H);
    const div = Math.max(35, 1.7 * c);
    for (let y = box.y; y < box.y + box.h; y++) {
      for (let i = y * W + box.x, end = i + box.w; i < end; i++) {
        const strength = clamp((255 * found.lack[i] - 0.28 * c) / div, 0, 1);
        grey[i] = Math.round(255 - 232 * strength);
      }
    }
    const scale = Math.min(224 / box.w, 39 / box.h);
    const fitted = fitGrey(grey, W, H, box, scale);
    return { ...fitted, box, scale, paper: found.level, status: MSG.cropDone };
  }

  // ---- background removal ---------------------------------------------------------------

  // The background removal: only the ink regions, on pure white paper; grain, dust and
  // shadows are never drawn, let alone darkened.
  function removeBackground(src, sensitivity) {
    if (root.OVSignatureInk.isDrawn(src, SIGN_W, SIGN_H)) return asDrawn(src, MSG.cleanDone);
    const t = sensitivityOf(sensitivity);
    const { width: W, height: H } = src;
    const found = inkOf(src, t, MSG);
    const box = grownBox(found.box, 0.085, 3, W, H);
    // The strokes and the rest (a dot, a speck by a stroke) fitted apart: only the strokes
    // are kept dark through the reduction, so nothing but a pen line comes out darker than
    // the paper and ink it averages. Both are ink on white: their product is the picture.
    const strokes = new Uint8Array(W * H), rest = new Uint8Array(W * H);
    for (let y = box.y; y < box.y + box.h; y++) {
      for (let i = y * W + box.x, end = i + box.w; i < end; i++) {
        const v = Math.round(255 * (1 - found.strength[i]));
        const onStroke = found.stroke ? found.stroke[i] === 1 : true;
        strokes[i] = onStroke ? v : 255;
        rest[i] = onStroke ? 255 : v;
      }
    }
    const scale = Math.min(222 / box.w, 39 / box.h);
    const fitted = fitGrey(strokes, W, H, box, scale, true);
    const other = fitGrey(rest, W, H, box, scale);
    for (let o = 0; o < fitted.data.length; o += 4) {
      const v = Math.round((fitted.data[o] * other.data[o]) / 255);
      fitted.data[o] = fitted.data[o + 1] = fitted.data[o + 2] = v;
    }
    return { ...fitted, box, scale, status: MSG.cleanDone };
  }

  // ---- the signature tab's steps ---------------------------------------------------------

  // The signature tab's state changes, over a plain state {signSource, signFinal,
  // signatureCleaned, confirmed, threshold} (images as pixels). Each returns the new state and
  // the status to show: `main` for the editor's main line, `sign` for the signature line,
  // each {text, kind} or null. The dialog draws the images and the check block from them.
  function sameImage(a, b) {
    if (!a || !b || a.width !== b.width || a.height !== b.height) return false;
    for (let i = 0; i < a.data.length; i++) if (a.data[i] !== b.data[i]) return false;
    return true;
  }
  const ok = (text) => ({ text, kind: 'success' });
  const bad = (text) => ({ text, kind: 'error' });
  const signSteps = {
    // A newly loaded picture: the standard crop, or both images cleared on failure.
    load(state, source) {
      const base = { ...state, signatureCleaned: false, confirmed: false };
      try {
        const r = standardCrop(source, state.threshold);
        return { state: { ...base, signSource: source, signFinal: r }, sign: ok(r.status), main: null };
      } catch (e) {
        return { state: { ...base, signSource: null, signFinal: null }, main: bad(e.message), sign: null };
      }
    },
    // About 180 ms after a load: the hint, unless there is no result or the line shows an error.
    ready(state, signStatus) {
      if (!state.signFinal || (signStatus && signStatus.kind === 'error')) return { state, sign: signStatus, main: null };
      return { state, sign: { text: MSG.signReady, kind: 'info' }, main: null };
    },
    // The sensitivity slider: the standard crop again (a background removal stays marked).
    slider(state, value) {
      const next = { ...state, threshold: sensitivityOf(value), confirmed: false };
      if (!state.signSource) return { state: next, sign: null, main: null };
      try {
        const r = standardCrop(state.signSource, next.threshold);
        return { state: { ...next, signFinal: r }, sign: ok(r.status), main: null };
      } catch (e) {
        return { state: { ...next, signFinal: null }, sign: bad(e.message), main: null };
      }
    },
    removeBackground(state) {
      if (!state.signSource) return { state, sign: bad(MSG.needSourceClean), main: null };
      try {
        const r = removeBackground(state.signSource, state.threshold);
        const changed = !sameImage(r, state.signFinal);
        return {
          state: { ...state, signFinal: r, confirmed: false, signatureCleaned: state.signatureCleaned || changed },
          sign: ok(r.status), main: null,
        };
      } catch (e) {
        return { state, sign: bad(e.message), main: null };
      }
    },
    restore(state) {
      if (!state.signSource) return { state, sign: bad(MSG.needSource), main: null };
      const next = { ...state, signatureCleaned: false, confirmed: false };
      try {
        return { state: { ...next, signFinal: standardCrop(state.signSource, state.threshold) }, sign: ok(MSG.restored), main: null };
      } catch (e) {
        return { state: { ...next, signFinal: null }, sign: bad(e.message), main: null };
      }
    },
    thinStrokes(state) {
      if (!state.signSource) return { state, sign: bad(MSG.needSource), main: null };
      const r = signSteps.slider(state, THIN_STROKE_SENSITIVITY);
      return r.sign && r.sign.kind === 'error' ? r : { ...r, sign: ok(MSG.thinStrokes) };
    },
  };

  // ---- JPEG encoder ---------------------------------------------------------------------

  // PSNR over every 12th pixel's three colour channels of two RGBA arrays of one size.
  function psnr(a, b, step = 12) {
    let sum = 0, count = 0;
    for (let o = 0; o < a.length; o += 4 * step) {
      for (let c = 0; c < 3; c++) {
        const d = a[o + c] - b[o + c];
        sum += d * d;
        count++;
      }
    }
    if (!count) return NaN;
    if (sum === 0) return 99;
    return 10 * Math.log10((255 * 255) / (sum / count));
  }

  // What the check of a decoded blob says: a failure message, or the status to show (null
  // when nothing needs saying).
  function verdict(expected, decoded) {
    if (decoded.width !== expected.width || decoded.height !== expected.height) return { error: MSG.sizeChanged };
    const p = psnr(expected.data, decoded.data);
    if (!Number.isFinite(p) || p < 15.5) return { error: MSG.tooLossy, psnr: p };
    return { psnr: p, status: p < 23 ? lowPsnr(p) : null };
  }

  // The browser's own codec: canvas to JPEG blob, and blob back to pixels.
  const browserCodec = {
    pixels(canvas) {
      const w = canvas.width, h = canvas.height;
      const c = root.document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(canvas, 0, 0);
      return { data: ctx.getImageData(0, 0, w, h).data, width: w, height: h };
    },
    encode(canvas, quality) {
      return new Promise((resolve) => canvas.toBlob((b) => resolve(b), 'image/jpeg', quality));
    },
    async decode(blob) {
      const bmp = await root.createImageBitmap(blob);
      try {
        const c = root.document.createElement('canvas');
        c.width = bmp.width;
        c.height = bmp.height;
        const ctx = c.getContext('2d', { willReadFrequently: true });
        ctx.drawImage(bmp, 0, 0);
        return { data: ctx.getImageData(0, 0, bmp.width, bmp.height).data, width: bmp.width, height: bmp.height };
      } finally {
        if (bmp.close) bmp.close();
      }
    },
  };

  const timings = { jpegMs: null };
  const now = () => (root.performance && root.performance.now ? root.performance.now() : Date.now());

  // Encodes `canvas` as a JPEG blob of at most maxBytes bytes at the first quality that fits,
  // and checks the decoded blob against the canvas. `status(text, kind)`, when given,
  // receives the notice for the editor's main status line. `codec` replaces the browser's.
  async function jpeg(canvas, maxBytes, status, codec = browserCodec) {
    const t0 = now();
    const say = (text, kind) => { if (typeof status === 'function') status(text, kind); };
    try {
      let blob = null;
      for (const q of QUALITIES) {
        const b = await codec.encode(canvas, q);
        if (b && b.size > MIN_JPEG_BYTES && b.size <= maxBytes) {
          blob = b;
          break;
        }
      }
      if (!blob) throw fail(overLimit(maxBytes));
      let check;
      try {
        const expected = codec.pixels(canvas);
        const decoded = await codec.decode(blob);
        check = verdict(expected, decoded);
      } catch {
        say(MSG.unverified, 'info');
        return blob;
      }
      if (check.error) throw fail(check.error);
      if (check.status) say(check.status, 'info');
      return blob;
    } finally {
      timings.jpegMs = Math.round(now() - t0);
    }
  }

  root.OVImportImaging = {
    SIGN_W, SIGN_H, DEFAULT_SENSITIVITY, THIN_STROKE_SENSITIVITY, QUALITIES, MSG,
    sensitivityOf, standardCrop, removeBackground, fitGrey, thinStrokeGain,
    signSteps, psnr, verdict, jpeg, timings, overLimit,
  };
})(globalThis);
