// PC import editor. This first section is its imaging toolkit, OVImportImaging: the
// signature extraction (standard crop and tile-wise background removal, fitted centred and
// never stretched into 236 × 47) and the size-bounded JPEG encoder that checks its own output
// against the source. The extraction is plain code over {data, width, height} RGBA pixels,
// which node's tests call directly; the encoder needs the browser's canvas.
(function (root, factory) {
  const api = factory(root);
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.OVImportImaging = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function (root) {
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
  function lumAt(d, o) {
    return 0.2126 * d[o] + 0.7152 * d[o + 1] + 0.0722 * d[o + 2];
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

  // Draws `box` of a grey picture (one byte per pixel) scaled by `scale`, centred on a white
  // 236 × 47 canvas, with smoothing. Returns RGBA pixels of the result.
  function fitGrey(grey, width, height, box, scale) {
    const dw = clamp(Math.round(box.w * scale), 1, SIGN_W), dh = clamp(Math.round(box.h * scale), 1, SIGN_H);
    const dx = Math.floor((SIGN_W - dw) / 2), dy = Math.floor((SIGN_H - dh) / 2);
    const sx = dw / box.w, sy = dh / box.h;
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
        const o = ((dy + r) * SIGN_W + dx + d) * 4;
        out[o] = out[o + 1] = out[o + 2] = Math.round(v);
      }
    }
    return { data: out, width: SIGN_W, height: SIGN_H, placed: { x: dx, y: dy, w: dw, h: dh } };
  }

  // The box around the ink found so far: count, extent, and the box grown by a margin
  // (proportional to its larger side, at least `least`) and clamped to the picture.
  function inkBox() {
    return {
      count: 0, minX: Infinity, minY: Infinity, maxX: -1, maxY: -1,
      add(x, y) {
        this.count++;
        if (x < this.minX) this.minX = x;
        if (x > this.maxX) this.maxX = x;
        if (y < this.minY) this.minY = y;
        if (y > this.maxY) this.maxY = y;
      },
      grown(share, least, width, height) {
        const m = Math.max(least, Math.round(share * Math.max(this.maxX - this.minX + 1, this.maxY - this.minY + 1)));
        const x0 = Math.max(0, this.minX - m), y0 = Math.max(0, this.minY - m);
        const x1 = Math.min(width - 1, this.maxX + m), y1 = Math.min(height - 1, this.maxY + m);
        return { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
      },
    };
  }

  // ---- standard crop --------------------------------------------------------------------

  // The paper's brightness from the picture's border columns.
  function paperBrightness(src) {
    const { data, width: W, height: H } = src;
    const s = Math.max(1, Math.round(H / 35));
    const cols = [0, Math.min(W - 1, Math.floor(0.03 * W)), Math.min(W - 1, Math.floor(0.97 * W)), W - 1];
    const v = [];
    for (let y = 0; y < H; y += s) for (const x of cols) v.push(lumAt(data, (y * W + x) * 4));
    if (!v.length) return 255;
    v.sort((a, b) => a - b);
    return v[Math.floor(0.55 * v.length)];
  }

  function standardCrop(src, sensitivity) {
    const c = sensitivityOf(sensitivity);
    const { data, width: W, height: H } = src;
    const bg = paperBrightness(src);
    const limit = clamp(bg - c, 35, 230);
    const k = Math.max(1, Math.round(Math.max(W, H) / 1200));
    const ink = inkBox();
    for (let y = 0; y < H; y += k) {
      for (let x = 0; x < W; x += k) {
        if (lumAt(data, (y * W + x) * 4) < limit) ink.add(x, y);
      }
    }
    if (ink.count < 7) throw fail(MSG.noInk);
    if (ink.count / (Math.ceil(W / k) * Math.ceil(H / k)) > 0.42) throw fail(MSG.tooDark);
    const box = ink.grown(0.045, 4, W, H);
    // The picture redrawn grey (paper white, full ink 23); only the box is ever drawn, so
    // only the box is computed.
    const grey = new Uint8Array(W * H);
    const div = Math.max(35, 1.7 * c);
    for (let y = box.y; y < box.y + box.h; y++) {
      for (let i = y * W + box.x, end = i + box.w; i < end; i++) {
        const strength = clamp((bg - lumAt(data, i * 4) - 0.28 * c) / div, 0, 1);
        grey[i] = Math.round(255 - 232 * strength);
      }
    }
    const scale = Math.min(224 / box.w, 39 / box.h);
    const fitted = fitGrey(grey, W, H, box, scale);
    return { ...fitted, box, scale, paper: bg, limit, status: MSG.cropDone };
  }

  // ---- background removal ---------------------------------------------------------------

  // The paper map: one paper value per tile, from the 67th of 81 sorted luminances.
  function paperMap(src) {
    const { data, width: W, height: H } = src;
    const nx = clamp(Math.ceil(W / 100), 5, 18), ny = clamp(Math.ceil(H / 100), 5, 16);
    const tiles = new Float32Array(nx * ny);
    const v = new Float32Array(81);
    for (let ty = 0; ty < ny; ty++) {
      for (let tx = 0; tx < nx; tx++) {
        let n = 0;
        for (let j = 0; j < 9; j++) {
          const y = clamp(Math.floor((ty + (j + 0.5) / 9) * H / ny), 0, H - 1);
          for (let i = 0; i < 9; i++) {
            const x = clamp(Math.floor((tx + (i + 0.5) / 9) * W / nx), 0, W - 1);
            v[n++] = lumAt(data, (y * W + x) * 4);
          }
        }
        v.sort();
        tiles[ty * nx + tx] = v[Math.floor(81 * 0.82)];
      }
    }
    return { nx, ny, tiles };
  }

  function removeBackground(src, sensitivity) {
    const t = sensitivityOf(sensitivity);
    const { data, width: W, height: H } = src;
    const { nx, ny, tiles } = paperMap(src);
    let mean = 0;
    for (const v of tiles) mean += v;
    if (mean / tiles.length < 120) throw fail(MSG.paperDark);
    // Each row of tiles interpolated across the picture's width once; every pixel then only
    // interpolates between two of those rows.
    const rows = [];
    for (let r = 0; r < ny; r++) {
      const line = new Float32Array(W);
      for (let x = 0; x < W; x++) {
        const c = clamp((x + 0.5) * nx / W - 0.5, 0, nx - 1);
        const a = Math.floor(c), b = Math.min(a + 1, nx - 1);
        line[x] = tiles[r * nx + a] + (tiles[r * nx + b] - tiles[r * nx + a]) * (c - a);
      }
      rows.push(line);
    }
    const n = W * H;
    const alpha = new Uint8Array(n);
    const off = 0.12 * t, k = 255 / Math.max(20, 0.95 * t);
    const ink = inkBox();
    for (let y = 0; y < H; y++) {
      const cy = clamp((y + 0.5) * ny / H - 0.5, 0, ny - 1);
      const ay = Math.floor(cy), fy = cy - ay;
      const p0 = rows[ay], p1 = rows[Math.min(ay + 1, ny - 1)];
      for (let x = 0, i = y * W, o = i * 4; x < W; x++, i++, o += 4) {
        const paper = p0[x] + (p1[x] - p0[x]) * fy;
        const v = (paper - (0.2126 * data[o] + 0.7152 * data[o + 1] + 0.0722 * data[o + 2]) - off) * k;
        const a = v <= 0 ? 0 : v >= 255 ? 255 : Math.round(v);
        alpha[i] = a;
        if (a > 82) ink.add(x, y);
      }
    }
    if (ink.count < 30) throw fail(MSG.noSignature);
    if (ink.count > 0.38 * n) throw fail(MSG.tooManyMarks);
    const box = ink.grown(0.085, 3, W, H);
    // Redrawn as 255 − alpha (pure white paper); only the box is drawn.
    const grey = new Uint8Array(n);
    for (let y = box.y; y < box.y + box.h; y++) {
      for (let i = y * W + box.x, end = i + box.w; i < end; i++) grey[i] = 255 - alpha[i];
    }
    const scale = Math.min(222 / box.w, 39 / box.h);
    const fitted = fitGrey(grey, W, H, box, scale);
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

  return {
    SIGN_W, SIGN_H, DEFAULT_SENSITIVITY, THIN_STROKE_SENSITIVITY, QUALITIES, MSG,
    sensitivityOf, paperBrightness, standardCrop, paperMap, removeBackground, fitGrey,
    signSteps, psnr, verdict, jpeg, timings, overLimit,
  };
});

// ---- the editor's rules ---------------------------------------------------------------
// OVImportRules: what the dialog decides without a page: preferences, the face box check,
// the automatic crop, the crop rectangle for the sliders, the geometry record, the content
// check before a save and the brush's undo/redo history.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports.OVImportRules = api;
  if (root) root.OVImportRules = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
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

  // Crop basis {baseH, cx, cy} for the picture, around the face when there is one.
  function autoCrop(width, height, face) {
    const top = fullHeight(width, height);
    if (!face) return { baseH: top, cx: width / 2, cy: height / 2 };
    const baseH = clamp(Math.max(3.05 * face.h, 2.8 * face.w), 1, top);
    return { baseH, cx: face.x + 0.5 * face.w, cy: face.y + 0.5 * face.h + 0.07 * baseH };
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

  function summary(hasPhoto, hasSign) {
    return `${hasPhoto ? 'Foto pronta' : 'Foto da caricare'} · ${hasSign ? 'Firma pronta' : 'Firma da caricare'}. Puoi salvare i file anche singolarmente.`;
  }

  return { PHOTO_W, PHOTO_H, RATIO, MAX_SIDE, PREFS_KEY, HISTORY, readPrefs, fileError, reduced, validFaceBox,
    autoCrop, cropRect, faceInCrop, hasContent, history, rotatedSize, summary, FACE_TIMEOUT, systemClock, within };
});

// ---- the dialog -------------------------------------------------------------------------
// "Importa foto e firma dal PC": the entry button, the three tabs and their drawing. The
// state is one object for the page's lifetime (the save bridge keys its request identifiers
// on it); counters drop late results of detection and cleanup.
(function (root) {
  'use strict';
  if (!root || !root.document || !root.OVImportRules) return;
  const doc = root.document;
  const R = root.OVImportRules;
  const I = root.OVImportImaging;
  const PW = R.PHOTO_W, PH = R.PHOTO_H;

  const MSG = {
    open: 'Carica entrambe le immagini; verifica il ritaglio prima di salvare.',
    mainIdle: 'Prima del salvataggio controlla entrambe le anteprime. Elaborazione locale: nessuna fotografia viene inviata a Internet.',
    searching: 'Ricerca del volto in corso…',
    noFaceAuto: 'Volto non rilevato automaticamente: regola il ritaglio manualmente e verifica i margini.',
    framed: 'Ritaglio proposto dal volto: verifica capelli e spalle prima di salvare.',
    framedNoFace: 'Volto non trovato: regola Zoom e Posizione e verifica i bordi.',
    needPhoto: 'Carica prima la fotografia.',
    needPhotoBrush: 'Carica prima una fotografia.',
    keepBackground: 'Scelto: sfondo originale. Controlla l’anteprima.',
    brushStart: 'Correzione manuale: intervieni solo sullo sfondo, poi controlla l’anteprima.',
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
  // The signature tab's own state, in pixels, as its steps take it.
  let sign = { signSource: null, signFinal: null, signatureCleaned: false, confirmed: false, threshold: 38 };
  const counters = { selection: 0, crop: 0, auto: 0 };
  // The dialog's timers; a test may replace its methods.
  const clock = { ...R.systemClock };
  const brushHistory = R.history();
  let prefs = R.readPrefs(storeGet());
  let tool = null;
  let photoFile = null;
  let signFile = null;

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
  <h3>1 · Fotografia</h3>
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
      <div class="ovpi-drop" id="ovpiPhotoDrop" aria-label="Anteprima fotografia 260 per 315: trascina qui una foto">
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
          <figure><canvas id="ovpiCheckBefore" width="116" height="140"></canvas><figcaption>Vazazovav</figcaption></figure>
          <figure><canvas id="ovpiCheckAfter" width="116" height="140"></canvas><figcaption>Risultato</figcaption></figure>
        </div>
        <label class="ovpi-confirm" id="ovpiPhotoConfirmRow" hidden><input type="checkbox" id="ovpiPhotoConfirm"> Ho controllato capelli e spalle</label>
      </div>
      <label for="ovpiZoom">Zoom</label><input type="range" id="ovpiZoom" min="80" max="160" value="100">
      <label for="ovpiOffX">Orizzontale</label><input type="range" id="ovpiOffX" min="-100" max="100" value="0">
      <label for="ovpiOffY">Verticale</label><input type="range" id="ovpiOffY" min="-100" max="100" value="0">
      <p class="ovpi-status" id="ovpiPhotoStatus" role="status" aria-live="polite"></p>
      <div class="ovpi-row">
        <button type="button" data-go="sign" class="primary">AVANTI · FIRMA</button>
        <button type="button" data-go="save">AVANTI · SALVATAGGIO</button>
      </div>
    </div>
  </div>
</section>
<section class="ovpi-panel" id="ovpiPanel-sign" role="tabpanel" aria-labelledby="ovpiTab-sign">
  <h3>2 · Firma</h3>
  <label class="ovpi-file" for="ovpiSignFile">Carica firma dal computer</label>
  <input type="file" id="ovpiSignFile" class="ovpi-file-input" accept="image/jpeg,image/png,image/webp">
  <span class="ovpi-file-name" id="ovpiSignFileName">Nessun file selezionato</span>
  <div class="ovpi-signbox"><canvas id="ovpiSignPreview" width="236" height="47" aria-label="Anteprima firma 236 per 47"></canvas></div>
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
  <p class="ovpi-status" id="ovpiSignStatus" role="status" aria-live="polite"></p>
  <h4>Dati della pratica</h4>
  <div class="ovpi-names">
    <label for="ovpiName">Nome</label><input id="ovpiName" maxlength="60" autocomplete="off">
    <label for="ovpiSurname">Cognome</label><input id="ovpiSurname" maxlength="60" autocomplete="off">
  </div>
  <p class="ovpi-note">Foto 260×315 JPEG fino a 35 KB · Firma 236×47 JPEG fino a 20 KB.</p>
  <div class="ovpi-row"><button type="button" data-go="save" class="primary">AVANTI · SALVATAGGIO</button></div>
</section>
<section class="ovpi-panel" id="ovpiPanel-save" role="tabpanel" aria-labelledby="ovpiTab-save">
  <h3>Pratica pronta per il salvataggio</h3>
  <p id="ovpiSummary"></p>
  <p class="ovpi-status" id="ovpiMainStatus" role="status" aria-live="polite"></p>
  <div class="ovpi-row ovpi-savebar" id="ovpiSaveBar">
    <button type="button" id="ovpiSavePhoto">Salva solo FOTO</button>
    <button type="button" id="ovpiSaveSign">Salva solo FIRMA</button>
    <button type="button" id="ovpiSaveBoth" class="primary">Salva FOTO e FIRMA</button>
    <button type="button" id="ovpiNew">Nuova importazione</button>
  </div>
  <p class="ovpi-note">Puoi caricare e salvare un solo documento. Nessun file esistente viene sovrascritto.</p>
  <button type="button" id="ovpiFolder">SELEZIONA CARTELLA RINNOVO PATENTE</button>
  <div id="ovpiTools"></div>
</section>`;

  let dialog = null;
  const $ = (id) => doc.getElementById(id);

  function status(id, text, kind = 'info') {
    const el = $(id);
    if (!el) return;
    el.textContent = text;
    el.dataset.kind = kind;
  }
  const photoStatus = (t, k) => status('ovpiPhotoStatus', t, k);
  const mainStatus = (t, k) => status('ovpiMainStatus', t, k);
  const signStatus = (t, k) => status('ovpiSignStatus', t, k);

  // The file fields are drawn as buttons (the browser's own shows its text in the system's
  // language); the chosen file's name shows beside them.
  function showFileName(id, file) {
    const el = $(id);
    if (el) el.textContent = file && file.name ? file.name : 'Nessun file selezionato';
  }

  function emit(name) {
    queueMicrotask(() => root.dispatchEvent(new root.CustomEvent(name)));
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
    if (name === 'save') $('ovpiSummary').textContent = R.summary(!!state.photoBase, !!state.signFinal);
  }

  // ---- photo ----

  function decodeFile(file, maxSide) {
    return root.createImageBitmap(file).then((bmp) => {
      const size = R.reduced(bmp.width, bmp.height, maxSide);
      const c = canvas(size.width, size.height);
      const x = c.getContext('2d');
      x.imageSmoothingEnabled = true; x.imageSmoothingQuality = 'high';
      x.drawImage(bmp, 0, 0, size.width, size.height);
      if (bmp.close) bmp.close();
      return c;
    }, () => { throw new Error(MSG.unreadable); });
  }

  async function loadPhoto(file) {
    const mine = ++counters.selection;
    photoFile = file;
    showFileName('ovpiPhotoFileName', file);
    $('ovpiPhotoConfirm').checked = false;
    state.risk = null;
    setRiskOverlay(false);
    const bad = R.fileError(file);
    try {
      if (bad) throw new Error(bad);
      const c = await decodeFile(file, R.MAX_SIDE);
      if (mine !== counters.selection) return;
      state.original = c;
      state.face = null;
      Object.assign(state, R.autoCrop(c.width, c.height, null));
      resetSliders();
      drawCrop();
      await autoCrop();
    } catch (e) {
      if (mine !== counters.selection) return;
      photoFile = null;
      state.original = null; state.photoBase = null; state.photoHi = null;
      state.photoClean = null; state.photoHiClean = null; state.mode = 'original'; state.face = null;
      state.geometry = null; state.cropFace = null;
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

  async function findFace(c) {
    if (typeof root.FaceDetector === 'function') {
      try {
        const found = await new root.FaceDetector({ maxDetectedFaces: 2, fastMode: false }).detect(c);
        if (found.length === 2) return null;
        if (found.length === 1) {
          const b = found[0].boundingBox;
          const box = { x: b.x, y: b.y, w: b.width, h: b.height };
          if (R.validFaceBox(box, c.width, c.height)) return box;
        }
      } catch (e) { console.warn('face detector of the browser', e); }
    }
    try {
      const r = await root.OVLocalPhoto.detectFace(c);
      if (!r || r.count !== 1 || !r.face) return null;
      const box = { x: r.face.x * c.width, y: r.face.y * c.height, w: r.face.w * c.width, h: r.face.h * c.height };
      return R.validFaceBox(box, c.width, c.height) ? box : null;
    } catch (e) {
      console.warn('face detection', e);
      return null;
    }
  }

  async function autoCrop() {
    if (!state.original) { photoStatus(MSG.needPhoto, 'error'); return; }
    const mine = ++counters.auto, crop = counters.crop, sel = counters.selection, pic = state.original;
    stopBrush();
    photoStatus(MSG.searching, 'info');
    const face = await R.within(findFace(pic), R.FACE_TIMEOUT, clock);
    if (mine !== counters.auto || crop !== counters.crop || sel !== counters.selection || pic !== state.original) return;
    state.face = face;
    Object.assign(state, R.autoCrop(pic.width, pic.height, face));
    resetSliders();
    drawCrop();
    if (!face) photoStatus(MSG.noFaceAuto, 'error');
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
    state.photoBase = base; state.photoHi = hi;
    state.photoClean = null; state.photoHiClean = null; state.risk = null; state.mode = 'original';
    const f = R.faceInCrop(state.face, r);
    state.cropFace = f.cropFace; state.geometry = f.geometry;
    stopBrush();
    refreshPreview();
    photoStatus(state.face ? MSG.framed : MSG.framedNoFace, state.face ? 'success' : 'warning');
    emit('ov:photo-basis-changed');
  }

  function shownPhoto() {
    return state.mode === 'clean' && state.photoClean ? state.photoClean : state.photoBase;
  }

  function paintWhite(id) { const c = $(id); fitInto(c, null); }

  function refreshPreview() {
    fitInto($('ovpiPhotoPreview'), shownPhoto());
    drawRisk();
    drawGeometry();
    fitInto($('ovpiCheckBefore'), state.photoBase);
    fitInto($('ovpiCheckAfter'), shownPhoto());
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

  function drawGeometry() {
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

  async function removeBackground() {
    if (state.loading) return;
    if (!state.photoBase) { photoStatus(MSG.needPhoto, 'error'); return; }
    const crop = counters.crop, sel = counters.selection;
    const t0 = root.performance.now();
    state.loading = true;
    $('ovpiRemoveBg').disabled = true;
    stopBrush();
    try {
      const r = await root.OVLocalPhoto.advanced(state.photoHi || state.photoBase, state.cropFace, state.profile,
        (m) => { if (crop === counters.crop) photoStatus(m, 'info'); });
      if (crop !== counters.crop || sel !== counters.selection) return;
      state.photoHiClean = r.canvas;
      state.photoClean = scaled(r.canvas, PW, PH);
      state.risk = r.risk; state.riskRatio = r.ratio; state.mode = 'clean';
      brushHistory.clear();
      refreshPreview();
      let text;
      if (r.engine === 'ai') {
        text = 'Sfondo AI rimosso. ';
        if (r.lighting && r.lighting.applied) text += 'Luce corretta in modo conservativo. ';
        if (r.lighting && r.lighting.clipped) text += 'Possibili riflessi saturi: ripetere la foto se necessario. ';
        if (r.lighting && r.lighting.shadow) text += 'Ombre marcate: controllare il viso. ';
        text += 'Controlla capelli, viso e spalle prima di salvare.';
      } else text = 'AI non disponibile: pulizia conservativa proposta. Verifica capelli e spalle.';
      photoStatus(text, 'success');
      timings.photoMs = Math.round(root.performance.now() - t0);
    } catch (e) {
      if (crop !== counters.crop || sel !== counters.selection) return;
      state.mode = 'original'; state.photoClean = null; state.photoHiClean = null; state.risk = null;
      refreshPreview();
      photoStatus(`Rimozione non riuscita: ${String(e.message || e).replace(/\.+$/, '')}. Foto originale conservata.`, 'error');
    } finally {
      state.loading = false;
      $('ovpiRemoveBg').disabled = false;
      emit('ov:photo-basis-changed');
    }
  }
  const timings = { photoMs: null };

  // ---- brush ----

  function startBrush(kind) {
    if (!state.photoHi) { photoStatus(MSG.needPhotoBrush, 'error'); return; }
    if (!state.photoHiClean || state.mode === 'original') {
      state.photoHiClean = scaled(state.photoHi, PW * 3, PH * 3);
      brushHistory.clear();
      state.risk = null;
      photoStatus(MSG.brushStart, 'info');
    }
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
  function brushDone() {
    state.photoClean = scaled(state.photoHiClean, PW, PH);
    state.mode = 'clean';
    refreshPreview();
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
    $('ovpiUndo').addEventListener('click', () => {
      if (!state.photoHiClean) return;
      const prev = brushHistory.undo(state.photoHiClean);
      if (prev) { state.photoHiClean = prev; brushDone(); }
    });
    $('ovpiRedo').addEventListener('click', () => {
      if (!state.photoHiClean) return;
      const next = brushHistory.redo(state.photoHiClean);
      if (next) { state.photoHiClean = next; brushDone(); }
    });
  }

  // ---- signature ----

  function drawSign() {
    state.signSource = sign.signSource ? sign.signSourceCanvas : null;
    state.signFinal = sign.signFinal ? pixelsToCanvas(sign.signFinal) : null;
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

  // ---- saving ----

  function contentOk(c) { const p = canvasPixels(c); return R.hasContent(p.data, p.width, p.height); }

  async function saveKinds(kinds) {
    for (const k of kinds) {
      const img = k === 'photo' ? shownPhoto() : state.signFinal;
      const missing = k === 'photo' ? 'Foto non caricata.' : 'Firma non caricata.';
      const empty = k === 'photo' ? 'Fotografia vuota o uniforme.' : 'Firma vuota o completamente cancellata.';
      if (!img || !contentOk(img)) { mainStatus(img ? empty : missing, 'error'); selectTab('save'); return; }
    }
    if (kinds.includes('photo') && state.mode === 'clean' && state.photoClean && !$('ovpiPhotoConfirm').checked) {
      mainStatus('Controlla capelli e spalle nelle anteprime e conferma prima di salvare.', 'error'); return;
    }
    if (kinds.includes('sign') && sign.signatureCleaned && !$('ovpiSignConfirm').checked) {
      mainStatus('Controlla i tratti della firma e conferma prima di salvare.', 'error'); return;
    }
    const buttons = ['ovpiSavePhoto', 'ovpiSaveSign', 'ovpiSaveBoth'].map($);
    buttons.forEach((b) => { b.disabled = true; });
    try {
      await root.OVLANBridge.save(kinds, state, { name: $('ovpiName'), surname: $('ovpiSurname') },
        (c, max, say) => I.jpeg(c, max, say), mainStatus);
    } catch (e) {
      mainStatus('Errore salvataggio locale: ' + (e.message || e), 'error');
    } finally {
      buttons.forEach((b) => { b.disabled = false; });
    }
  }

  function newImport() {
    counters.selection += 1; counters.crop += 1; counters.auto += 1;
    Object.assign(state, { original: null, face: null, photoBase: null, photoHi: null, photoClean: null,
      photoHiClean: null, mode: 'original', cropFace: null, signSource: null, signFinal: null, risk: null, geometry: null });
    sign = { signSource: null, signFinal: null, signatureCleaned: false, confirmed: false, threshold: 38 };
    photoFile = null; signFile = null;
    showFileName('ovpiPhotoFileName', null); showFileName('ovpiSignFileName', null);
    ['ovpiPhotoFile', 'ovpiSignFile', 'ovpiName', 'ovpiSurname'].forEach((id) => { $(id).value = ''; });
    $('ovpiThreshold').value = 38; prefs.threshold = 38;
    resetSliders(); savePrefs();
    stopBrush();
    setRiskOverlay(false);
    refreshPreview(); drawSign();
    photoStatus(MSG.photoIdle, 'info'); signStatus(MSG.signIdle, 'info'); mainStatus(MSG.nothingSaved, 'info');
    selectTab('photo');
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
    dialog.querySelectorAll('[data-go]').forEach((b) => b.addEventListener('click', () => selectTab(b.dataset.go)));
    $('ovpiPhotoFile').addEventListener('change', (ev) => { const f = ev.target.files[0]; if (f) loadPhoto(f); });
    const drop = $('ovpiPhotoDrop');
    drop.addEventListener('dragover', (ev) => { ev.preventDefault(); drop.classList.add('ovpi-over'); });
    drop.addEventListener('dragleave', () => drop.classList.remove('ovpi-over'));
    drop.addEventListener('drop', (ev) => {
      ev.preventDefault();
      drop.classList.remove('ovpi-over');
      const f = ev.dataTransfer && ev.dataTransfer.files[0];
      if (f) loadPhoto(f);
    });
    $('ovpiAutoCrop').addEventListener('click', () => autoCrop());
    $('ovpiRemoveBg').addEventListener('click', () => removeBackground());
    $('ovpiUseOriginal').addEventListener('click', () => {
      if (!state.photoBase) { photoStatus(MSG.needPhoto, 'error'); return; }
      state.mode = 'original'; refreshPreview(); photoStatus(MSG.keepBackground, 'info');
    });
    dialog.querySelectorAll('[data-profile]').forEach((b) => b.addEventListener('click', () => {
      state.profile = b.dataset.profile;
      dialog.querySelectorAll('[data-profile]').forEach((o) => o.setAttribute('aria-pressed', String(o === b)));
      removeBackground();
    }));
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
    $('ovpiThreshold').addEventListener('input', () => {
      prefs.threshold = Number($('ovpiThreshold').value); savePrefs();
      applySign(keepCanvas(I.signSteps.slider(sign, prefs.threshold)));
    });
    $('ovpiSignClean').addEventListener('click', () => applySign(keepCanvas(I.signSteps.removeBackground(sign))));
    $('ovpiSignRestore').addEventListener('click', () => applySign(keepCanvas(I.signSteps.restore(sign))));
    $('ovpiSignThin').addEventListener('click', () => {
      const r = keepCanvas(I.signSteps.thinStrokes(sign));
      if (r.state.threshold !== sign.threshold || sign.signSource) { $('ovpiThreshold').value = r.state.threshold; prefs.threshold = r.state.threshold; savePrefs(); }
      applySign(r);
    });
    $('ovpiSavePhoto').addEventListener('click', () => saveKinds(['photo']));
    $('ovpiSaveSign').addEventListener('click', () => saveKinds(['sign']));
    $('ovpiSaveBoth').addEventListener('click', () => saveKinds(['photo', 'sign']));
    $('ovpiNew').addEventListener('click', newImport);
    $('ovpiFolder').addEventListener('click', () => {
      const ok = root.OVApp && typeof root.OVApp.toggleSettings === 'function' && doc.getElementById('settingsPanel');
      if (!ok) { mainStatus(MSG.noSettings, 'error'); return; }
      dialog.close();
      const nav = doc.querySelector('[data-nav="settings"]');
      if (nav) nav.click(); else root.OVApp.toggleSettings(true);
    });
    photoStatus(MSG.photoIdle, 'info'); signStatus(I.MSG.signIdle, 'info'); mainStatus(MSG.mainIdle, 'info');
    refreshPreview(); drawSign();
    selectTab(prefs.tab, false);
  }

  function open() {
    if (!dialog.open) dialog.showModal();
    mainStatus(MSG.open, 'info');
    root.dispatchEvent(new root.CustomEvent('ov:editor-opened'));
  }

  function placeEntry(tries = 0) {
    const place = doc.getElementById('appShell') || doc.body;
    if (!place) { if (tries < 75) setTimeout(() => placeEntry(tries + 1), 300); return; }
    if (doc.getElementById('ovPcImportEntry')) return;
    const b = doc.createElement('button');
    b.type = 'button'; b.id = 'ovPcImportEntry'; b.className = 'ovpi-entry';
    // The plus is drawn, not typed: the fonts of some PCs have no full-width plus sign.
    b.innerHTML = '<svg class="ovpi-entry-plus" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">' +
      '<path d="M8 2.5v11M2.5 8h11" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" fill="none"/></svg>' +
      '<span>IMPORTA FOTO E FIRMA DAL PC</span>';
    b.addEventListener('click', open);
    place.appendChild(b);
  }

  // A restored draft's canvases put back into the editor (the crop basis is the whole
  // restored picture; the face is found again by "Ritaglio automatico").
  function adoptDraft(d) {
    counters.selection += 1; counters.crop += 1; counters.auto += 1;
    stopBrush();
    Object.assign(state, { original: d.original, face: null, cropFace: null, geometry: null, risk: null,
      photoBase: d.photo, photoHi: d.photoHi || (d.photo && scaled(d.photo, PW * 3, PH * 3)),
      photoClean: d.photoClean, photoHiClean: d.photoHiClean });
    if (state.original) Object.assign(state, R.autoCrop(state.original.width, state.original.height, null));
    state.mode = d.mode === 'clean' && d.photoClean ? 'clean' : 'original';
    sign = { ...sign, signSource: d.signSource ? canvasPixels(d.signSource) : null, signSourceCanvas: d.signSource,
      signFinal: d.signFinal ? canvasPixels(d.signFinal) : null, signatureCleaned: false, confirmed: false };
    $('ovpiName').value = d.first || '';
    $('ovpiSurname').value = d.last || '';
    refreshPreview(); drawSign();
    $('ovpiSummary').textContent = R.summary(!!state.photoBase, !!state.signFinal);
  }

  build();
  placeEntry();
  root.OVImportEditor = {
    state, timings, clock, selectTab, open, autoCrop, removeBackground, newImport, startBrush, stopBrush,
    get photoFile() { return photoFile; }, get signFile() { return signFile; },
    get history() { return brushHistory.sizes; }, loadPhoto, saveKinds, adoptDraft, setStatus: status,
    hasWork: () => !!(state.photoBase || state.signFinal || state.signSource),
  };
})(typeof window !== 'undefined' ? window : null);
