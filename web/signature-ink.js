// OVSignatureInk: finds a pen signature's ink in a photograph of paper. The paper's light is
// estimated over a window wider than any stroke (a grey-scale closing: the brightest value
// around each pixel, then the darkest of those, smoothed), so shadows and uneven light are
// divided out; what stays darker than the paper by a margin is a candidate, and a candidate
// region is ink only when it holds pixels clearly dark, is darker on average than grain and
// shadow edges are, is larger than a speck, and touches neither the picture's border nor the
// dark surface around the sheet (the sheet's edges). Plain code over {data, width, height}
// RGBA pixels, for node's tests and for the editor, which fits the result into 236 × 47.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.OVSignatureInk = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, () => {
  'use strict';

  const DEFAULT_SENSITIVITY = 38;
  const ESTIMATE_SIDE = 640;  // the light is estimated on a copy at most this long

  const MSG = {
    noSignature: 'Firma non trovata: fotografa il foglio più da vicino o regola la sensibilità.',
    paperDark: 'Foglio troppo scuro: fotografa la firma con più luce.',
    tooManyMarks: 'Troppi segni sul foglio: ritaglia la zona della firma.',
  };

  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);

  function fail(message) {
    return new Error(message);
  }

  // The candidate margin below the paper (as a share of its light) for a sensitivity value:
  // the default 38 gives 0.12; lower values find fainter strokes.
  function marginFor(sensitivity) {
    const n = Number(sensitivity);
    const s = sensitivity === '' || sensitivity === null || sensitivity === undefined || !Number.isFinite(n)
      ? DEFAULT_SENSITIVITY : n;
    return clamp(0.0032 * s, 0.05, 0.3);
  }

  function luminance(src) {
    const { data, width, height } = src;
    const out = new Float32Array(width * height);
    for (let i = 0, o = 0; i < out.length; i++, o += 4) {
      out[i] = 0.2126 * data[o] + 0.7152 * data[o + 1] + 0.0722 * data[o + 2];
    }
    return out;
  }

  // A copy reduced by an integer factor, each pixel the mean of its block.
  function reduce(lum, width, height, f) {
    const w = Math.ceil(width / f), h = Math.ceil(height / f);
    const out = new Float32Array(w * h);
    for (let y = 0; y < h; y++) {
      const y0 = y * f, y1 = Math.min(height, y0 + f);
      for (let x = 0; x < w; x++) {
        const x0 = x * f, x1 = Math.min(width, x0 + f);
        let sum = 0;
        for (let yy = y0; yy < y1; yy++) for (let xx = x0; xx < x1; xx++) sum += lum[yy * width + xx];
        out[y * w + x] = sum / ((y1 - y0) * (x1 - x0));
      }
    }
    return { values: out, width: w, height: h };
  }

  // The maximum (or minimum) over a (2r + 1)-wide window along rows, then along columns,
  // the window cut at the borders. Each line is padded with r neutral values on each side
  // and split into blocks of the window's width; the running extremes from each block's
  // start and from its end give every window's extreme from two values (van Herk's method),
  // whatever the radius.
  function extreme(values, w, h, r, max) {
    const k = 2 * r + 1, neutral = max ? -Infinity : Infinity;
    const longest = Math.max(w, h) + 2 * r;
    const line = new Float64Array(longest), fwd = new Float64Array(longest), back = new Float64Array(longest);
    const pass = (src, dst, count, len, at) => {
      const n = len + 2 * r;
      for (let l = 0; l < count; l++) {
        for (let t = 0; t < n; t++) line[t] = t < r || t >= r + len ? neutral : src[at(l, t - r)];
        for (let t = 0; t < n; t++) {
          const v = line[t];
          fwd[t] = t % k === 0 ? v : max ? (v > fwd[t - 1] ? v : fwd[t - 1]) : (v < fwd[t - 1] ? v : fwd[t - 1]);
        }
        for (let t = n - 1; t >= 0; t--) {
          const v = line[t];
          back[t] = t === n - 1 || (t + 1) % k === 0 ? v : max ? (v > back[t + 1] ? v : back[t + 1]) : (v < back[t + 1] ? v : back[t + 1]);
        }
        // The window of output t covers padded positions t … t + 2r.
        for (let t = 0; t < len; t++) {
          const a = back[t], b = fwd[t + 2 * r];
          dst[at(l, t)] = max ? (a > b ? a : b) : (a < b ? a : b);
        }
      }
    };
    const tmp = new Float32Array(w * h), out = new Float32Array(w * h);
    pass(values, tmp, h, w, (y, x) => y * w + x);
    pass(tmp, out, w, h, (x, y) => y * w + x);
    return out;
  }

  // A box blur of radius r (rows, then columns), edges clamped.
  function blur(values, w, h, r) {
    const tmp = new Float32Array(w * h), out = new Float32Array(w * h);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        let sum = 0, n = 0;
        for (let k = Math.max(0, x - r), end = Math.min(w - 1, x + r); k <= end; k++, n++) sum += values[y * w + k];
        tmp[y * w + x] = sum / n;
      }
    }
    for (let x = 0; x < w; x++) {
      for (let y = 0; y < h; y++) {
        let sum = 0, n = 0;
        for (let k = Math.max(0, y - r), end = Math.min(h - 1, y + r); k <= end; k++, n++) sum += tmp[k * w + x];
        out[y * w + x] = sum / n;
      }
    }
    return out;
  }

  // A reduced map read back at full size, one row at a time: row(y, out) fills `out` with
  // the bilinear samples at the row's pixel centres (the sampling positions of each axis are
  // worked out once).
  function rows(map, f, W, H) {
    const { values, width: w, height: h } = map;
    const axis = (n, m) => {
      const lo = new Int32Array(n), hi = new Int32Array(n), t = new Float64Array(n);
      for (let i = 0; i < n; i++) {
        const c = clamp((i + 0.5) / f - 0.5, 0, m - 1);
        lo[i] = Math.floor(c);
        hi[i] = Math.min(lo[i] + 1, m - 1);
        t[i] = c - lo[i];
      }
      return { lo, hi, t };
    };
    const ax = axis(W, w), ay = axis(H, h);
    return (y, out) => {
      const r0 = ay.lo[y] * w, r1 = ay.hi[y] * w, fy = ay.t[y];
      for (let x = 0; x < W; x++) {
        const x0 = ax.lo[x], x1 = ax.hi[x], fx = ax.t[x];
        const top = values[r0 + x0] + (values[r0 + x1] - values[r0 + x0]) * fx;
        const bot = values[r1 + x0] + (values[r1 + x1] - values[r1 + x0]) * fx;
        out[x] = top + (bot - top) * fy;
      }
      return out;
    };
  }

  // The paper's light at every pixel and the surface off the sheet, from the reduced copy.
  function paperLight(lum, width, height) {
    const f = Math.max(1, Math.ceil(Math.max(width, height) / ESTIMATE_SIDE));
    const small = reduce(lum, width, height, f);
    const { width: w, height: h } = small;
    const r = Math.max(3, Math.round(Math.min(w, h) / 40));
    const brightest = extreme(small.values, w, h, r, true);
    const closed = extreme(brightest, w, h, r, false);
    const light = blur(closed, w, h, 1);
    // The sheet's level: a high share of the light map; the surface around the sheet is
    // what stays far darker even at its brightest (wider than any stroke), grown so that
    // the sheet's edge itself is left out.
    const sorted = Float32Array.from(light).sort();
    const level = sorted[Math.floor(0.9 * (sorted.length - 1))];
    const dark = new Float32Array(w * h);
    for (let i = 0; i < dark.length; i++) dark[i] = brightest[i] < 0.42 * level ? 1 : 0;
    const off = extreme(dark, w, h, 2 * r, true);
    return { light: rows({ values: light, width: w, height: h }, f, width, height), off: rows({ values: off, width: w, height: h }, f, width, height), level, f, r };
  }

  // The tones with the paper's grain taken out: the light is the paper's brightest, so even
  // plain paper lacks a little of it, more where the grain is heavy or the light low (in a
  // shadow). Twice the paper's mean lack around each pixel (each pixel counted at most up
  // to the candidate margin, so that ink weighs like paper) is subtracted and the rest
  // stretched back to 0…1: grain goes to white, strokes keep their shading.
  function withoutGrain(lack, W, H, f, r, cap) {
    const capped = new Float32Array(lack.length);
    for (let i = 0; i < lack.length; i++) capped[i] = Math.min(lack[i], cap);
    const small = reduce(capped, W, H, f);
    const floor = rows({ values: blur(small.values, small.width, small.height, 2 * r), width: small.width, height: small.height }, f, W, H);
    const out = new Float32Array(lack.length);
    const row = new Float64Array(W);
    for (let y = 0; y < H; y++) {
      floor(y, row);
      for (let x = 0, i = y * W; x < W; x++, i++) {
        if (!lack[i]) continue;
        const g = Math.min(0.5, 2 * row[x]);
        out[i] = clamp((lack[i] - g) / (1 - g), 0, 1);
      }
    }
    return out;
  }

  // The ink of a photographed signature: `strength` 0…1 per pixel (0 paper, 1 full ink),
  // `stroke` 1 on the pixels of the pen's long strokes (not a dot or a speck kept by them), the
  // share of the paper's light each pixel lacks beyond the grain (`lack`, 0 off the sheet
  // and on plain paper), the box around
  // the ink and the sheet's light level; or an Italian error when no signature can be told
  // from the paper.
  function findInk(src, sensitivity) {
    const { width: W, height: H } = src;
    const n = W * H;
    const lum = luminance(src);
    const { light, off, level, f, r } = paperLight(lum, W, H);
    if (level < 90) throw fail(MSG.paperDark);
    const lo = marginFor(sensitivity), hi = lo + 0.33;
    // The share of the paper's light each pixel lacks, and which pixels are candidates.
    const lack = new Float32Array(n);
    const offSheet = new Uint8Array(n);
    const lightRow = new Float64Array(W), offRow = new Float64Array(W);
    for (let y = 0; y < H; y++) {
      light(y, lightRow);
      off(y, offRow);
      for (let x = 0; x < W; x++) {
        const i = y * W + x;
        if (offRow[x] > 0.5) {
          offSheet[i] = 1;
          continue;
        }
        const p = Math.max(1, lightRow[x]);
        lack[i] = clamp(1 - lum[i] / p, 0, 1);
      }
    }
    // Candidate regions (8-connected), each judged whole; their pixels lie one region after
    // another in `queue`.
    const label = new Uint8Array(n);
    const queue = new Int32Array(n);
    const strength = new Float32Array(n);
    // Specks of dust and the paper's fibres are far smaller than any pen stroke's run.
    const minArea = Math.max(12, Math.round(n / 100000));
    const regions = [];
    let tail = 0;
    for (let s = 0; s < n; s++) {
      if (label[s] || lack[s] < lo) continue;
      const start = tail;
      let head = tail;
      queue[tail++] = s;
      label[s] = 1;
      let strong = 0, sum = 0, edge = false;
      let minX = W, minY = H, maxX = -1, maxY = -1;
      while (head < tail) {
        const i = queue[head++];
        sum += lack[i];
        if (lack[i] >= lo + 0.25) strong++;
        const x = i % W, y = (i - x) / W;
        if (x < minX) minX = x;
        if (x > maxX) maxX = x;
        if (y < minY) minY = y;
        if (y > maxY) maxY = y;
        if (x === 0 || y === 0 || x === W - 1 || y === H - 1) edge = true;
        for (let dy = -1; dy <= 1; dy++) {
          const yy = y + dy;
          if (yy < 0 || yy >= H) continue;
          for (let dx = -1; dx <= 1; dx++) {
            const xx = x + dx;
            if (xx < 0 || xx >= W || (dx === 0 && dy === 0)) continue;
            const j = yy * W + xx;
            if (offSheet[j]) {
              edge = true;
              continue;
            }
            if (!label[j] && lack[j] >= lo) {
              label[j] = 1;
              queue[tail++] = j;
            }
          }
        }
      }
      const area = tail - start;
      if (edge || area < minArea || strong < Math.max(3, 0.15 * area) || sum / area < lo + 0.14) continue;
      regions.push({ start, end: tail, minX, minY, maxX, maxY, extent: Math.max(maxX - minX, maxY - minY) + 1 });
    }
    // Strokes run far; a small region counts only near them (a dot over an i), never alone
    // on the sheet (dust).
    const long = 0.025 * Math.max(W, H), reach = 0.02 * Math.max(W, H);
    const major = regions.filter((r) => r.extent >= long);
    const near = (r) => major.some((m) => r.minX <= m.maxX + reach && r.maxX >= m.minX - reach &&
      r.minY <= m.maxY + reach && r.maxY >= m.minY - reach);
    let kept = 0;
    const box = { minX: W, minY: H, maxX: -1, maxY: -1 };
    // The pixels of the long regions: the pen's strokes themselves.
    const stroke = new Uint8Array(n);
    for (const r of regions) {
      if (r.extent < long && !near(r)) continue;
      kept += r.end - r.start;
      const isStroke = r.extent >= long ? 1 : 0;
      for (let q = r.start; q < r.end; q++) {
        const i = queue[q];
        strength[i] = clamp((lack[i] - lo) / (hi - lo), 0, 1);
        stroke[i] = isStroke;
      }
      box.minX = Math.min(box.minX, r.minX);
      box.minY = Math.min(box.minY, r.minY);
      box.maxX = Math.max(box.maxX, r.maxX);
      box.maxY = Math.max(box.maxY, r.maxY);
    }
    if (kept < 30) throw fail(MSG.noSignature);
    if (kept > 0.38 * n) throw fail(MSG.tooManyMarks);
    return { strength, stroke, lack: withoutGrain(lack, W, H, f, r, lo), box: { x: box.minX, y: box.minY, w: box.maxX - box.minX + 1, h: box.maxY - box.minY + 1 }, level };
  }

  // True for a signature drawn on the tablet's pad or already made: the document's size on
  // white paper, which is kept exactly as it is.
  function isDrawn(src, width = 236, height = 47) {
    if (src.width !== width || src.height !== height) return false;
    const { data } = src;
    let white = 0;
    for (let o = 0; o < data.length; o += 4) if (data[o] >= 250 && data[o + 1] >= 250 && data[o + 2] >= 250) white++;
    return white >= 0.6 * width * height;
  }

  return { findInk, isDrawn, marginFor, DEFAULT_SENSITIVITY, MSG };
});
