// OVLocalPhoto: the client's photographic engine. Finds the single face in a picture with the
// embedded MediaPipe face detector, and replaces the background of a framed portrait with
// white: the AI engine composes the subject from a segmentation (the embedded person model,
// or the six-class model where a build embeds it) with soft, conservative edges and a
// luminance-only lighting correction of the face; the local engine
// floods a uniform light background from the border while a shield around head, neck and
// shoulders stays untouched. Every result carries a risk map of the pixels worth checking.
// The per-pixel work is plain code over typed arrays (node's tests call it directly); the
// input canvas is never altered: results are new canvases.
(function (root, factory) {
  const api = factory(root);
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.OVLocalPhoto = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function (root) {
  'use strict';

  const AI_BASE = '/ai';
  const FACE_MODEL = AI_BASE + '/blaze_face_short_range.tflite';
  const MODELS_INDEX = AI_BASE + '/models.json';
  const PERSON_MODEL = 'selfie_segmentation.tflite';
  const MIN_FACE_CONFIDENCE = 0.55;
  const EPS = 1e-9;  // tolerance of the 0…1 bounds against rounding of divided pixel boxes

  const PROFILES = {
    gentle: { cut: 0.035, tolerance: 20 },
    standard: { cut: 0.07, tolerance: 32 },
    strong: { cut: 0.095, tolerance: 44 },
  };
  const RISK = [243, 160, 48, 180];

  const MSG = {
    noFaceLocal: 'Volto non rilevato: mantieni l’originale o correggi il ritaglio.',
    unsafeCrop: 'Ritaglio non sicuro: verifica la testa e i margini.',
    tooClose: 'Sfondo troppo vicino al soggetto.',
    complexWall: 'Sfondo complesso o scuro: il motore locale non può separarlo in sicurezza.',
    localUnreliable: 'Separazione non affidabile: originale conservato.',
    masksIncomplete: 'Maschere AI incomplete.',
    masksInvalid: 'Maschere AI non valide.',
    noSubject: 'Soggetto non individuato con sufficiente affidabilità.',
    aiUnreliable: 'Separazione AI non affidabile: originale conservato.',
    manyFaces: 'Più volti nel ritaglio: isola un solo volto prima di rimuovere lo sfondo.',
    noSureFace: 'Volto non rilevato con sicurezza: correggi il ritaglio o mantieni l’originale.',
    detectorMissing: 'Rilevatore volto non disponibile: originale conservato.',
    stepCheck: 'Verifica del volto nel ritaglio…',
    stepDetectorLocal: 'Rilevatore AI non disponibile: pulizia conservativa locale.',
    stepLoadAI: 'Caricamento motore AI incorporato (offline)…',
    stepAILocal: 'AI non disponibile. Provo la pulizia conservativa locale.',
    stepSegment: 'Separazione AI di capelli, volto e spalle…',
    detectorLoad: 'modello di rilevamento del volto non caricato',
    segmenterLoad: 'modello di segmentazione non caricato',
  };

  function fail(message) {
    return new Error(message);
  }
  function clamp(v, lo, hi) {
    return v < lo ? lo : v > hi ? hi : v;
  }
  function profileOf(name) {
    return PROFILES[name] || PROFILES.standard;
  }
  function luminance(r, g, b) {
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }

  // ---- face boxes and warnings ----------------------------------------------------------

  // True for a box {x, y, w, h} of positive size inside 0…1.
  function validBox(b) {
    if (!b) return false;
    const { x, y, w, h } = b;
    if (![x, y, w, h].every(Number.isFinite)) return false;
    return w > 0 && h > 0 && x >= -EPS && y >= -EPS && x + w <= 1 + EPS && y + h <= 1 + EPS;
  }

  // The geometry warnings of a face box in fractions of the cut: the framing's own measures
  // (OVFraming: chin to crown 70–80 % of the height, the crown not in the top 3 %, the face
  // centred, the chin inside), with the crown from `crown` (its row as a fraction of the
  // cut, when a person mask gave it) or else guessed from the box as the framing guesses it.
  function geometryWarnings(face, crown = null) {
    if (!face) return ['volto non rilevato'];
    if (!validBox(face)) return ['volto tagliato'];
    const framing = root.OVFraming;
    return framing.warnings(framing.measures({ x: 0, y: 0, w: 1, h: 1 }, face, Number.isFinite(crown) ? crown : null));
  }

  // The detection result from the detector's boxes (pixels) and the image's size.
  function detectionResult(boxes, width, height) {
    const count = boxes ? boxes.length : 0;
    if (count !== 1 || !(width > 0) || !(height > 0)) return { count, face: null };
    const b = boxes[0];
    if (!b || !(b.width > 0) || !(b.height > 0)) return { count, face: null };
    const face = { x: b.originX / width, y: b.originY / height, w: b.width / width, h: b.height / height };
    return { count: 1, face: validBox(face) ? face : null };
  }

  function requireSingleFace(found) {
    if (found && found.count >= 2) throw fail(MSG.manyFaces);
    if (!found || found.count !== 1 || !validBox(found.face)) throw fail(MSG.noSureFace);
    return found.face;
  }

  // ---- lighting (luminance only) --------------------------------------------------------

  // The figures the correction is decided from: face pixels (weight ≥ 180), their mean
  // luminance, the raise and lower amounts, and the clipped and shadow counts.
  function lightingPlan(px, width, height, weights) {
    const n0 = width * height;
    let n = 0, sum = 0, clipped = 0, shadow = 0;
    for (let i = 0; i < n0; i++) {
      if (weights[i] < 180) continue;
      const o = i * 4;
      const r = px[o], g = px[o + 1], b = px[o + 2];
      const l = luminance(r, g, b);
      n++;
      sum += l;
      if (Math.max(r, g, b) >= 250) clipped++;
      if (l < 65) shadow++;
    }
    const mean = n ? sum / n : 0;
    const raise = n < 100 ? 0 : clamp(0.22 * (115 - mean) + (shadow > 0.3 * n ? 3 : 0), 0, 12);
    const lower = n < 100 ? 0 : clamp(0.2 * (mean - 192), 0, 8);
    return { n, mean, raise, lower, clipped, shadow };
  }

  function balanceLighting(px, width, height, weights) {
    const p = lightingPlan(px, width, height, weights);
    if (p.n < 100) return { applied: false, clipped: false, shadow: false };
    const n0 = width * height;
    if (p.raise > 0 || p.lower > 0) {
      for (let i = 0; i < n0; i++) {
        const wgt = weights[i];
        if (!wgt) continue;
        const o = i * 4;
        const r = px[o], g = px[o + 1], b = px[o + 2];
        const hi = Math.max(r, g, b), lo = Math.min(r, g, b);
        if (hi >= 250 || lo < 4) continue;
        const l = luminance(r, g, b);
        let d = (p.raise * clamp((150 - l) / 100, 0, 1) - p.lower * clamp((l - 150) / 95, 0, 1)) * wgt / 255;
        d = clamp(d, -lo, 255 - hi);
        px[o] = Math.round(r + d);
        px[o + 1] = Math.round(g + d);
        px[o + 2] = Math.round(b + d);
      }
    }
    return { applied: p.raise > 1 || p.lower > 1, clipped: p.clipped > 0.035 * p.n, shadow: p.shadow > 0.2 * p.n };
  }

  // ---- AI composition -------------------------------------------------------------------

  // A mask as {width, height, values}: MediaPipe masks (getAsFloat32Array) or plain
  // {width, height, data} objects.
  function maskValues(m) {
    if (!m) return null;
    let values = null;
    try {
      values = typeof m.getAsFloat32Array === 'function' ? m.getAsFloat32Array() : m.data;
    } catch {
      values = null;
    }
    const w = m.width, h = m.height;
    if (!(Number.isInteger(w) && Number.isInteger(h) && w > 0 && h > 0) || !values || values.length !== w * h) return null;
    return { width: w, height: h, values };
  }

  // Bilinear sampling positions at pixel centres: for each of n image pixels along one axis,
  // the lower mask index, the upper one and the weight of the upper one.
  function axisSamples(n, m) {
    const lo = new Int32Array(n), hi = new Int32Array(n), f = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const c = clamp((i + 0.5) * m / n - 0.5, 0, m - 1);
      const a = Math.floor(c);
      lo[i] = a;
      hi[i] = Math.min(a + 1, m - 1);
      f[i] = c - a;
    }
    return { lo, hi, f };
  }

  // Every mask resampled to the image's size, as Float32Arrays.
  function resampleMasks(masks, width, height) {
    return masks.map((m) => {
      if (m.width === width && m.height === height) return m.values;
      const ax = axisSamples(width, m.width), ay = axisSamples(height, m.height);
      const out = new Float32Array(width * height);
      const v = m.values, mw = m.width;
      for (let y = 0; y < height; y++) {
        const r0 = ay.lo[y] * mw, r1 = ay.hi[y] * mw, fy = ay.f[y];
        for (let x = 0; x < width; x++) {
          const x0 = ax.lo[x], x1 = ax.hi[x], fx = ax.f[x];
          const top = v[r0 + x0] + (v[r0 + x1] - v[r0 + x0]) * fx;
          const bot = v[r1 + x0] + (v[r1 + x1] - v[r1 + x0]) * fx;
          out[y * width + x] = top + (bot - top) * fy;
        }
      }
      return out;
    });
  }

  // The AI composition over plain pixels: src {data, width, height} (RGBA), masks in the
  // order background, hair, body skin, face skin, clothes, other. Returns new pixel arrays.
  function composePixels(src, maskList, profile) {
    const { width, height } = src;
    const n = width * height;
    if (!Array.isArray(maskList) || maskList.length !== 6) throw fail(MSG.masksIncomplete);
    const parsed = maskList.map(maskValues);
    if (parsed.some((m) => !m)) throw fail(MSG.masksInvalid);
    const [bg, hair, body, face, clothes, other] = resampleMasks(parsed, width, height);
    const k = profileOf(profile).cut;
    const alpha = new Uint8Array(n);      // q: the alpha before smoothing, 0…255
    const prot = new Uint8Array(n);
    const weights = new Uint8Array(n);
    let protectedCount = 0, faceCount = 0, weak = 0;
    for (let i = 0; i < n; i++) {
      const b = bg[i], hr = hair[i], bs = body[i], fs = face[i];
      const person = clamp(Math.max(1 - b, hr, bs, fs, clothes[i], other[i]), 0, 1);
      let a = clamp((person - k) / (0.93 - k), 0, 1);
      if (hr > 0.09) a = Math.max(a, clamp((hr - 0.02) / 0.43, 0, 1));
      if (b < 0.65 && ((fs > 0.08 && bs > 0.12) || (bs > 0.24 && hr > 0.05))) a = Math.max(a, 0.88);
      if (fs > 0.15 || bs > 0.38 || hr > 0.25 || (b < 0.4 && fs > 0.1 && bs > 0.16)) {
        a = 1;
        prot[i] = 1;
        protectedCount++;
      }
      weights[i] = Math.round(255 * clamp((fs - 0.35) / 0.5, 0, 1));
      if (fs > 0.5) faceCount++;
      if (hr > 0.16 && a < 0.86) weak++;
      alpha[i] = Math.round(a * 255);
    }
    if (protectedCount < 0.007 * n || faceCount < 0.005 * n) throw fail(MSG.noSubject);
    return finishComposition(src, alpha, prot, weights, weak);
  }

  // The common end of both compositions: the face's lighting, the alpha smoothed outside the
  // protected pixels (never below 0.91 of its own value), white behind, the risk map.
  // The local colours of the sure background (alpha 0) and of the sure subject (alpha 1)
  // around every pixel: means over a window about 3 % of the picture wide, kept on a grid
  // of 4 × 4 pixel cells. Returns a lookup (x, y) → {bg, fg} (each [r, g, b] or null).
  function edgeColours(data, A, width, height) {
    const C = 4, gw = Math.ceil(width / C), gh = Math.ceil(height / C);
    const sums = new Float32Array(gw * gh * 8);  // bg r g b n, fg r g b n (two slots unused)
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = y * width + x, a = A[i];
        if (a > 0 && a < 1) continue;
        const k = ((y / C | 0) * gw + (x / C | 0)) * 8 + (a === 0 ? 0 : 4), o = i * 4;
        sums[k] += data[o];
        sums[k + 1] += data[o + 1];
        sums[k + 2] += data[o + 2];
        sums[k + 3]++;
      }
    }
    // A box sum of radius r cells, along rows then columns.
    const r = Math.max(2, Math.round(0.03 * Math.max(width, height) / C / 2));
    const pass = (inp, horizontal) => {
      const outp = new Float32Array(inp.length);
      const lines = horizontal ? gh : gw, len = horizontal ? gw : gh;
      for (let l = 0; l < lines; l++) {
        const at = (t) => (horizontal ? l * gw + t : t * gw + l) * 8;
        const acc = new Float32Array(8);
        for (let t = 0; t < Math.min(r, len); t++) for (let c = 0; c < 8; c++) acc[c] += inp[at(t) + c];
        for (let t = 0; t < len; t++) {
          if (t + r < len) for (let c = 0; c < 8; c++) acc[c] += inp[at(t + r) + c];
          if (t - r - 1 >= 0) for (let c = 0; c < 8; c++) acc[c] -= inp[at(t - r - 1) + c];
          outp.set(acc, at(t));
        }
      }
      return outp;
    };
    const box = pass(pass(sums, true), false);
    return (x, y) => {
      const k = ((y / C | 0) * gw + (x / C | 0)) * 8;
      const mean = (j) => (box[j + 3] >= 4 ? [box[j] / box[j + 3], box[j + 1] / box[j + 3], box[j + 2] / box[j + 3]] : null);
      return { bg: mean(k), fg: mean(k + 4) };
    };
  }

  function finishComposition(src, alpha, prot, weights, weak) {
    const { width, height } = src;
    const n = width * height;
    const out = new Uint8ClampedArray(src.data);
    const lighting = balanceLighting(out, width, height, weights);
    const risk = new Uint8ClampedArray(n * 4);
    // The soft alpha: the mask's alpha eased over its four neighbours (never below 0.91 of
    // its own value), 1 on protected pixels.
    const A = new Float32Array(n);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = y * width + x;
        if (prot[i]) {
          A[i] = 1;
          continue;
        }
        const q = alpha[i];
        const L = x > 0 ? alpha[i - 1] : q, R = x < width - 1 ? alpha[i + 1] : q;
        const T = y > 0 ? alpha[i - width] : q, B = y < height - 1 ? alpha[i + width] : q;
        const v = q > 245 ? q : (4 * q + L + R + T + B) / 8;
        A[i] = clamp(Math.max(v, 0.91 * q) / 255, 0, 1);
      }
    }
    // On the soft edge, the pixel's own colour decides between the two sides where they
    // differ clearly: a pixel of the old background's colour (a bookshelf, a window frame)
    // loses the alpha the mask gave it, a pixel of the subject's colour keeps it, and what
    // stays mixed is lightened by the background's colour, not its own, so that no tint of
    // the old wall is left around the hair. Protected pixels are never touched.
    const colours = edgeColours(src.data, A, width, height);
    let removed = 0, uncertain = 0;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = y * width + x;
        let a = A[i];
        const o = i * 4;
        let back = null;
        if (a > 0 && a < 1) {
          const { bg, fg } = colours(x, y);
          if (bg && fg) {
            const d0 = fg[0] - bg[0], d1 = fg[1] - bg[1], d2 = fg[2] - bg[2];
            const dd = d0 * d0 + d1 * d1 + d2 * d2;
            if (dd >= 1600) {
              const d = src.data;
              const t = ((d[o] - bg[0]) * d0 + (d[o + 1] - bg[1]) * d1 + (d[o + 2] - bg[2]) * d2) / dd;
              a = Math.min(a, clamp((t - 0.12) / 0.5, 0, 1));
              back = bg;
            }
          }
        }
        if (a < 1) {
          const w = 255 * (1 - a);
          if (back) {
            // The subject's share of the pixel (its colour less the background's share) over white.
            for (let c = 0; c < 3; c++) out[o + c] = Math.round(clamp(out[o + c] - (1 - a) * back[c], 0, 255 * a) + w);
          } else {
            out[o] = Math.round(out[o] * a + w);
            out[o + 1] = Math.round(out[o + 1] * a + w);
            out[o + 2] = Math.round(out[o + 2] * a + w);
          }
        }
        out[o + 3] = 255;
        removed += 1 - a;
        if (a > 0.08 && a < 0.96) {
          uncertain++;
          risk.set(RISK, o);
        }
      }
    }
    const share = removed / n;
    if (share < 0.018 || share > 0.85) throw fail(MSG.aiUnreliable);
    return { pixels: out, risk, ratio: uncertain / n, removed: share, weakHair: weak / n, lighting, engine: 'ai' };
  }

  // The face's ellipse for a face box in pixels: the detector's box covers brows to chin;
  // the ellipse reaches a little beyond it on every side, and higher (the forehead). Its
  // inner part is the face whatever the mask says; its rim only where the mask sees a person.
  function faceEllipse(fx, fy, fw, fh) {
    return { cx: fx + fw / 2, cy: fy + 0.45 * fh, rx: 0.56 * fw, ry: 0.64 * fh };
  }

  // The AI composition from one person mask (1 = person): the background is 1 − person, and
  // the face box stands in for the classes a six-class model would give. The face's ellipse
  // is never repainted and carries the lighting weights; above and beside the face (hair),
  // weak mask values still keep the pixel, as the hair class does; elsewhere the alpha
  // ramps from the profile's cut to certainty, so the edges stay soft and conservative.
  function composePersonPixels(src, mask, face, profile) {
    const { width, height } = src;
    const n = width * height;
    const parsed = maskValues(mask);
    if (!parsed) throw fail(MSG.masksInvalid);
    if (!validBox(face)) throw fail(MSG.noSureFace);
    const [person] = resampleMasks([parsed], width, height);
    const fx = face.x * width, fy = face.y * height, fw = face.w * width, fh = face.h * height;
    const e = faceEllipse(fx, fy, fw, fh);
    const k = profileOf(profile).cut;
    const hairTop = fy - 1.1 * fh, hairBottom = fy + 0.55 * fh, hairHalf = 1.05 * fw;
    const alpha = new Uint8Array(n);
    const prot = new Uint8Array(n);
    const weights = new Uint8Array(n);
    let protectedCount = 0, faceCount = 0, weak = 0;
    for (let y = 0; y < height; y++) {
      const dy = (y - e.cy) / e.ry;
      const hairRow = y >= hairTop && y <= hairBottom;
      for (let x = 0; x < width; x++) {
        const i = y * width + x;
        const p = clamp(person[i], 0, 1);
        const dx = (x - e.cx) / e.rx;
        const d2 = dx * dx + dy * dy;
        let a = clamp((p - k) / (0.93 - k), 0, 1);
        const hair = hairRow && Math.abs(x - e.cx) < hairHalf && y < e.cy;
        if (hair && p > 0.09) a = Math.max(a, clamp((p - 0.02) / 0.43, 0, 1));
        if (d2 < 0.5 || (d2 < 1 && p > 0.3) || p > 0.9) {
          a = 1;
          prot[i] = 1;
          protectedCount++;
        }
        if (d2 < 0.5) {
          weights[i] = Math.round(255 * clamp((0.5 - d2) / 0.25, 0, 1));
          faceCount++;
        }
        if (hair && p > 0.16 && a < 0.86) weak++;
        alpha[i] = Math.round(a * 255);
      }
    }
    if (protectedCount < 0.007 * n || faceCount < 0.005 * n) throw fail(MSG.noSubject);
    return finishComposition(src, alpha, prot, weights, weak);
  }

  // ---- conservative local engine --------------------------------------------------------

  // The shield around head, neck and shoulders, as one byte per pixel (1 = never changed).
  function shieldMask(width, height, fx, fy, fw, fh) {
    const m = new Uint8Array(width * height);
    const cx = fx + fw / 2, ey = fy + 0.38 * fh, rx = 0.8 * fw, ry = 0.98 * fh;
    for (let y = 0; y < height; y++) {
      const dy = (y - ey) / ry;
      const neck = y >= fy + 0.75 * fh;
      const shoulders = y > fy + 1.03 * fh;
      const half = fw * (0.65 + 0.68 * Math.max(0, y - fy - fh) / fh);
      for (let x = 0; x < width; x++) {
        const dx = (x - cx) / rx;
        const ax = Math.abs(x - cx);
        if (dx * dx + dy * dy < 1 || (neck && ax < 0.45 * fw) || (shoulders && ax < half)) m[y * width + x] = 1;
      }
    }
    return m;
  }

  function median(sorted) {
    return sorted[sorted.length >> 1];
  }

  // The conservative cleanup over plain pixels, for a face box in fractions of the image.
  function cleanPixels(src, face, profile) {
    const { width: W, height: H, data } = src;
    if (!face) throw fail(MSG.noFaceLocal);
    const fx = face.x * W, fy = face.y * H, fw = face.w * W, fh = face.h * H;
    if (![fx, fy, fw, fh].every(Number.isFinite) || fw < 0.12 * W || fh < 0.15 * H ||
        fx < -EPS * W || fy < -EPS * H || fx + fw > W * (1 + EPS) || fy + fh > H * (1 + EPS)) {
      throw fail(MSG.unsafeCrop);
    }
    const n = W * H;
    const shield = shieldMask(W, H, fx, fy, fw, fh);
    // Background samples outside the shield: four columns down to the chin, and row 1.
    const samples = [];
    const take = (x, y) => {
      if (x < 0 || y < 0 || x >= W || y >= H || shield[y * W + x]) return;
      samples.push((y * W + x) * 4);
    };
    const rowStep = Math.max(2, Math.round(H / 50));
    const cols = [1, Math.round(0.035 * W), W - 2, Math.round(0.965 * W)];
    for (const x of cols) {
      for (let y = 0; y < fy + 0.85 * fh && y < H; y += rowStep) take(x, y);
    }
    const colStep = Math.max(2, Math.round(W / 35));
    for (let x = 0; x < W; x += colStep) take(x, 1);
    if (samples.length < 8) throw fail(MSG.tooClose);
    const bgc = [0, 1, 2].map((c) => median(samples.map((o) => data[o + c]).sort((a, b) => a - b)));
    const spread = median(samples.map((o) => Math.max(
      Math.abs(data[o] - bgc[0]), Math.abs(data[o + 1] - bgc[1]), Math.abs(data[o + 2] - bgc[2]))).sort((a, b) => a - b));
    if ((bgc[0] + bgc[1] + bgc[2]) / 3 < 95 || spread > 37) throw fail(MSG.complexWall);
    const tol = profileOf(profile).tolerance + Math.min(14, spread);
    const [br, bgn, bb] = bgc;
    const fits = (i) => {
      if (shield[i]) return false;
      const o = i * 4;
      return Math.abs(data[o] - br) <= tol && Math.abs(data[o + 1] - bgn) <= tol && Math.abs(data[o + 2] - bb) <= tol;
    };
    // Flood fill, 4-connected, with a queue of one slot per pixel.
    const filled = new Uint8Array(n);
    const queue = new Int32Array(n);
    let head = 0, tail = 0;
    const seed = (i) => {
      if (!filled[i] && fits(i)) {
        filled[i] = 1;
        queue[tail++] = i;
      }
    };
    for (let x = 0; x < W; x++) seed(x);
    for (let y = 0; y < H && y < fy + 0.92 * fh; y++) {
      seed(y * W);
      seed(y * W + W - 1);
    }
    while (head < tail) {
      const i = queue[head++];
      const x = i % W;
      if (x > 0) seed(i - 1);
      if (x < W - 1) seed(i + 1);
      if (i >= W) seed(i - W);
      if (i + W < n) seed(i + W);
    }
    const share = tail / n;
    if (share < 0.025 || share > 0.8) throw fail(MSG.localUnreliable);
    const out = new Uint8ClampedArray(data);
    const risk = new Uint8ClampedArray(n * 4);
    let edges = 0;
    for (let i = 0; i < n; i++) {
      const o = i * 4;
      out[o + 3] = 255;
      if (!filled[i]) continue;
      const x = i % W;
      const edge = (x > 0 && !filled[i - 1]) || (x < W - 1 && !filled[i + 1]) ||
        (i >= W && !filled[i - W]) || (i + W < n && !filled[i + W]);
      if (edge) {
        out[o] = Math.round(data[o] + (255 - data[o]) * 0.65);
        out[o + 1] = Math.round(data[o + 1] + (255 - data[o + 1]) * 0.65);
        out[o + 2] = Math.round(data[o + 2] + (255 - data[o + 2]) * 0.65);
        risk.set(RISK, o);
        edges++;
      } else {
        out[o] = out[o + 1] = out[o + 2] = 255;
      }
    }
    return { pixels: out, risk, ratio: edges / n, removed: share, engine: 'local', shield };
  }

  // ---- canvases -------------------------------------------------------------------------

  function imageSize(img) {
    const w = img ? img.naturalWidth || img.videoWidth || img.displayWidth || img.width || 0 : 0;
    const h = img ? img.naturalHeight || img.videoHeight || img.displayHeight || img.height || 0 : 0;
    return { width: w, height: h };
  }

  function newCanvas(width, height) {
    if (root.document && root.document.createElement) {
      const c = root.document.createElement('canvas');
      c.width = width;
      c.height = height;
      return c;
    }
    return new root.OffscreenCanvas(width, height);
  }

  // The image's pixels, read through a canvas of our own so that the input stays untouched.
  function readPixels(img) {
    const { width, height } = imageSize(img);
    if (!(width > 0 && height > 0)) throw fail(MSG.noFaceLocal);
    const c = newCanvas(width, height);
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(img, 0, 0, width, height);
    const d = ctx.getImageData(0, 0, width, height);
    return { data: d.data, width, height };
  }

  function toCanvas(pixels, width, height) {
    const c = newCanvas(width, height);
    const ctx = c.getContext('2d');
    const d = ctx.createImageData(width, height);
    d.data.set(pixels);
    ctx.putImageData(d, 0, 0);
    return c;
  }

  function asResult(r, width, height) {
    const out = {
      canvas: toCanvas(r.pixels, width, height),
      risk: toCanvas(r.risk, width, height),
      ratio: r.ratio,
      removed: r.removed,
      engine: r.engine,
    };
    if (r.engine === 'ai') {
      out.weakHair = r.weakHair;
      out.lighting = r.lighting;
    }
    return out;
  }

  function clean(image, face, profile) {
    if (!face) throw fail(MSG.noFaceLocal);
    const src = readPixels(image);
    return asResult(cleanPixels(src, face, profile), src.width, src.height);
  }

  // The composition from a segmenter's result: six masks (the six-class model) or one
  // person mask, which needs the face box (fractions of the image).
  function compose(image, segmentation, profile, face) {
    const masks = segmentation && segmentation.confidenceMasks;
    if (!Array.isArray(masks) || (masks.length !== 6 && masks.length !== 1)) throw fail(MSG.masksIncomplete);
    const src = readPixels(image);
    const r = masks.length === 6 ? composePixels(src, masks, profile) : composePersonPixels(src, masks[0], face, profile);
    return asResult(r, src.width, src.height);
  }

  // ---- the library, loaded once and shared ----------------------------------------------

  let visionPromise = null, filesPromise = null, detectorPromise = null, segmenterPromise = null;
  let modelsPromise = null;

  // A shared lazy value whose failure is never kept: the next call tries again.
  function retrying(get, set, make) {
    let p = get();
    if (!p) {
      p = make();
      set(p);
      p.catch(() => { if (get() === p) set(null); });
    }
    return p;
  }

  function vision() {
    return retrying(() => visionPromise, (p) => { visionPromise = p; }, () => import(AI_BASE + '/vision_bundle.mjs'));
  }

  function fileset() {
    return retrying(() => filesPromise, (p) => { filesPromise = p; },
      async () => (await vision()).FilesetResolver.forVisionTasks(AI_BASE + '/wasm'));
  }

  // The library's own failures are technical English: callers see one Italian line, with
  // the library's error kept as its cause.
  async function loading(what, make) {
    try {
      return await make();
    } catch (e) {
      const err = fail(what);
      err.cause = e;
      throw err;
    }
  }

  function detector() {
    return retrying(() => detectorPromise, (p) => { detectorPromise = p; }, () => loading(MSG.detectorLoad, async () => {
      const v = await vision();
      return v.FaceDetector.createFromOptions(await fileset(), {
        baseOptions: { modelAssetPath: FACE_MODEL, delegate: 'CPU' },
        runningMode: 'IMAGE',
        minDetectionConfidence: MIN_FACE_CONFIDENCE,
      });
    }));
  }

  // The embedded models as the build lists them ({face, segmentation} file names).
  function models() {
    return retrying(() => modelsPromise, (p) => { modelsPromise = p; }, async () => {
      const res = await fetch(MODELS_INDEX);
      if (!res.ok) throw fail(MSG.segmenterLoad);
      return res.json();
    });
  }

  function segmenter() {
    return retrying(() => segmenterPromise, (p) => { segmenterPromise = p; }, () => loading(MSG.segmenterLoad, async () => {
      const v = await vision();
      // Without the list (a failed request, forgotten for the next try) the person model,
      // which every build embeds.
      const list = await models().catch(() => ({}));
      const file = typeof list.segmentation === 'string' && /^[\w.-]+\.tflite$/.test(list.segmentation)
        ? list.segmentation : PERSON_MODEL;
      return v.ImageSegmenter.createFromOptions(await fileset(), {
        baseOptions: { modelAssetPath: AI_BASE + '/' + file, delegate: 'CPU' },
        runningMode: 'IMAGE',
        outputConfidenceMasks: true,
        outputCategoryMask: false,
      });
    }));
  }

  async function detectFace(image) {
    const d = await detector();
    const { width, height } = imageSize(image);
    if (!(width > 0 && height > 0)) return { count: 0, face: null };
    const r = d.detect(image);
    const boxes = (r && r.detections ? r.detections : []).map((x) => x.boundingBox);
    return detectionResult(boxes, width, height);
  }

  function messageOf(e) {
    return String((e && e.message) || e || 'errore sconosciuto').replace(/\.+$/, '');
  }

  async function advanced(image, face, profile, status) {
    const say = (m) => {
      try {
        if (typeof status === 'function') status(m);
      } catch { /* a failing status line never stops the cleanup */ }
    };
    say(MSG.stepCheck);
    let found;
    try {
      found = await detectFace(image);
    } catch {
      if (!face) throw fail(MSG.detectorMissing);
      say(MSG.stepDetectorLocal);
      return clean(image, face, profile);
    }
    const sure = requireSingleFace(found);
    say(MSG.stepLoadAI);
    let seg;
    try {
      seg = await segmenter();
    } catch (aiError) {
      say(MSG.stepAILocal);
      try {
        return clean(image, sure, profile);
      } catch (localError) {
        throw fail(`AI non disponibile: ${messageOf(aiError)}. ${localError.message}`);
      }
    }
    say(MSG.stepSegment);
    let result = null;
    try {
      result = seg.segment(image);
      return compose(image, result, profile, sure);
    } finally {
      try {
        if (result && typeof result.close === 'function') result.close();
      } catch { /* already released */ }
    }
  }

  return {
    detectFace, segmenter, advanced, clean, compose, requireSingleFace, balanceLighting, geometryWarnings,
    // plain functions for tests and benchmarks
    detectionResult, lightingPlan, composePixels, composePersonPixels, cleanPixels, shieldMask, validBox, PROFILES, MSG,
  };
});
