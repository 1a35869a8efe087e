// Pictures made at test time for the image engines' tests and benchmarks: a portrait on a
// wall, six-mask segmentations of it, and photographed paper with a signature. All are plain
// {data, width, height} RGBA pixels; a small seeded random source keeps them repeatable.
import { loadClient, sourceDir } from './load.mjs';

export { loadClient, sourceDir };

export function random(seed = 1) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function image(width, height, fill = [255, 255, 255]) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; i++) data.set([fill[0], fill[1], fill[2], 255], i * 4);
  return { data, width, height };
}

// A portrait: head ellipse of skin with hair on top, a neck and shoulders in a dark jacket,
// on a wall of the given colour with a little noise (`pattern` paints stripes instead).
// Returns the image, the face box in fractions and the regions by pixel for the masks.
export function portrait(width = 390, height = 472, { wall = [238, 236, 232], noise = 3, pattern = false, seed = 7 } = {}) {
  const rnd = random(seed);
  const img = image(width, height);
  const region = new Uint8Array(width * height); // 0 wall, 1 hair, 2 body skin, 3 face skin, 4 clothes
  const face = { x: 0.34, y: 0.2, w: 0.32, h: 0.34 };
  const fx = face.x * width, fy = face.y * height, fw = face.w * width, fh = face.h * height;
  const cx = fx + fw / 2, cy = fy + fh / 2;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = y * width + x;
      const dx = (x - cx) / (0.5 * fw), dy = (y - cy) / (0.5 * fh);
      let r = 0;
      if (dx * dx + dy * dy < 1) r = y < fy + 0.18 * fh ? 1 : 3;
      else if (dx * dx + ((y - (fy + 0.3 * fh)) / (0.5 * fh)) ** 2 < 1.15 && y < fy + 0.45 * fh) r = 1;
      else if (y > fy + fh * 0.95 && y < fy + fh * 1.2 && Math.abs(x - cx) < 0.2 * fw) r = 2;
      else if (y >= fy + fh * 1.2 && Math.abs(x - cx) < fw * (0.55 + 0.9 * (y - fy - 1.2 * fh) / fh)) r = 4;
      region[i] = r;
      let c;
      if (r === 0) {
        c = pattern && (Math.floor(x / 9) + Math.floor(y / 9)) % 2 ? [70, 90, 150] : wall;
      } else if (r === 1) c = [70, 50, 35];
      else if (r === 2 || r === 3) c = [200, 160, 135];
      else c = [40, 45, 60];
      const o = i * 4;
      for (let k = 0; k < 3; k++) img.data[o + k] = c[k] + Math.round((rnd() - 0.5) * 2 * noise);
    }
  }
  return { img, face, region };
}

// Six confidence masks (background, hair, body skin, face skin, clothes, other) of a
// portrait's regions at the given size; `tweak(masks, i)` may change pixel i afterwards.
export function masksOf(p, mw = p.img.width, mh = p.img.height, tweak = null) {
  const { width, height } = p.img;
  const masks = Array.from({ length: 6 }, () => new Float32Array(mw * mh));
  for (let y = 0; y < mh; y++) {
    for (let x = 0; x < mw; x++) {
      const sx = Math.min(width - 1, Math.floor((x + 0.5) * width / mw));
      const sy = Math.min(height - 1, Math.floor((y + 0.5) * height / mh));
      const r = p.region[sy * width + sx];
      const i = y * mw + x;
      const slot = r === 0 ? 0 : r === 1 ? 1 : r === 2 ? 2 : r === 3 ? 3 : 4;
      for (let k = 0; k < 6; k++) masks[k][i] = k === slot ? 0.97 : 0.006;
      if (tweak) tweak(masks, i, x, y);
    }
  }
  return masks.map((data) => ({ width: mw, height: mh, data }));
}

// A photographed signature: paper with uneven light (a gradient), an optional shadow band,
// and a handwritten stroke drawn as a chain of round dabs. Returns the picture and a map of
// the ink pixels.
export function signaturePhoto(width = 2000, height = 1200, { shadow = false, thin = false, seed = 3, light = true } = {}) {
  const rnd = random(seed);
  const img = image(width, height);
  const ink = new Uint8Array(width * height);
  const radius = thin ? 1.2 : Math.max(2, width / 400);
  const pts = [];
  for (let t = 0; t <= 1; t += 0.0004) {
    const x = width * (0.25 + 0.5 * t);
    const y = height * (0.5 + 0.06 * Math.sin(t * 18) * Math.cos(t * 5));
    pts.push([x, y]);
  }
  for (const [px, py] of pts) {
    const r = Math.ceil(radius);
    for (let y = Math.floor(py - r); y <= py + r; y++) {
      for (let x = Math.floor(px - r); x <= px + r; x++) {
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        if ((x - px) ** 2 + (y - py) ** 2 <= radius * radius) ink[y * width + x] = 1;
      }
    }
  }
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = y * width + x;
      let paper = light ? 232 - 38 * (x / width) - 20 * (y / height) : 245;
      if (shadow) {
        // A soft shadow band across the sheet, as a hand or a phone casts it.
        const d = Math.abs(x / width - 0.6) / 0.38;
        if (d < 1) paper -= 50 * (0.5 + 0.5 * Math.cos(Math.PI * d));
      }
      const n = (rnd() - 0.5) * 6;
      const v = ink[i] ? paper * 0.28 + n : paper + n;
      const o = i * 4;
      img.data[o] = v + 3;
      img.data[o + 1] = v;
      img.data[o + 2] = v - 4;
    }
  }
  return { img, ink };
}

// One person mask (1 = person) of a portrait's regions at the given size, as a person
// segmentation model gives it: each mask pixel is the share of subject pixels it covers.
export function personMaskOf(p, mw = 256, mh = 256) {
  const { width, height } = p.img;
  const data = new Float32Array(mw * mh);
  for (let y = 0; y < mh; y++) {
    const y0 = Math.floor(y * height / mh), y1 = Math.max(y0 + 1, Math.floor((y + 1) * height / mh));
    for (let x = 0; x < mw; x++) {
      const x0 = Math.floor(x * width / mw), x1 = Math.max(x0 + 1, Math.floor((x + 1) * width / mw));
      let person = 0;
      for (let sy = y0; sy < y1; sy++) for (let sx = x0; sx < x1; sx++) if (p.region[sy * width + sx]) person++;
      data[y * mw + x] = 0.005 + 0.99 * person / ((y1 - y0) * (x1 - x0));
    }
  }
  return { width: mw, height: mh, data };
}

// A smooth random field in −1…1: a few waves of random direction, length and phase.
function field(rnd, width, height, waves = 6, shortest = 40) {
  const ws = Array.from({ length: waves }, () => {
    const a = rnd() * Math.PI, len = shortest + rnd() * Math.max(width, height) / 2;
    return { kx: Math.cos(a) * 2 * Math.PI / len, ky: Math.sin(a) * 2 * Math.PI / len, p: rnd() * 2 * Math.PI };
  });
  return (x, y) => ws.reduce((s, w) => s + Math.sin(w.kx * x + w.ky * y + w.p), 0) / waves;
}

// A pen signature photographed on a sheet of paper, as a phone takes it: the paper's grain
// (blotches and fibres), light falling off across the sheet, optionally a shadow over a
// corner, the sheet's edge with the desk beyond, and the strokes seen in perspective.
// Returns the picture and the ground truth: `ink` marks the pixels the pen covers half or more.
export function paperSignaturePhoto(width = 1600, height = 1000,
  { shadow = false, shadowAt = 0.55, shadowEdge = 0.06, edge = false, perspective = 0, grain = 6, seed = 11,
    pen = [28, 38, 92], thin = false, dust = 0, strokes: withStrokes = true } = {}) {
  const rnd = random(seed);
  const img = image(width, height);
  const cover = new Float32Array(width * height);
  // The strokes: a flowing first name, a looped surname and an underline, in sheet units.
  const strokes = [];
  const name = [];
  for (let t = 0; t <= 1; t += 0.0005) name.push([0.3 + 0.16 * t, 0.47 + 0.05 * Math.sin(t * 21) + 0.02 * Math.cos(t * 7)]);
  strokes.push(name);
  const surname = [];
  for (let t = 0; t <= 1; t += 0.0003) {
    const loop = 0.03 * Math.sin(t * 47);
    surname.push([0.49 + 0.22 * t + 0.012 * Math.cos(t * 47), 0.5 + loop + 0.03 * Math.sin(t * 9)]);
  }
  strokes.push(surname);
  const line = [];
  for (let t = 0; t <= 1; t += 0.001) line.push([0.34 + 0.38 * t, 0.6 + 0.015 * t * t]);
  strokes.push(line);
  // Perspective: the sheet seen from below, its far (top) side narrower.
  const project = ([u, v]) => {
    const shrink = 1 - perspective * (1 - v);
    return [width * (0.5 + (u - 0.5) * shrink), height * (0.06 + 0.9 * v - 0.08 * perspective * (1 - v) * (1 - v))];
  };
  const radius = thin ? 1.3 : Math.max(1.6, width / 420);
  for (const s of withStrokes ? strokes : []) {
    for (const p of s) {
      const [px, py] = project(p);
      for (let y = Math.floor(py - radius - 1); y <= py + radius + 1; y++) {
        for (let x = Math.floor(px - radius - 1); x <= px + radius + 1; x++) {
          if (x < 0 || y < 0 || x >= width || y >= height) continue;
          const d = Math.hypot(x + 0.5 - px, y + 0.5 - py);
          const c = clampUnit(radius + 0.5 - d);
          const i = y * width + x;
          if (c > cover[i]) cover[i] = c;
        }
      }
    }
  }
  const ink = new Uint8Array(width * height);
  for (let i = 0; i < ink.length; i++) ink[i] = cover[i] >= 0.5 ? 1 : 0;
  // Dust: small dark specks anywhere on the sheet (not ink: the truth leaves them out).
  const specks = [];
  for (let k = 0; k < dust; k++) specks.push([rnd() * width, rnd() * height, 0.8 + rnd() * 1.2]);
  const speckAt = new Float32Array(width * height);
  for (const [sx, sy, sr] of specks) {
    for (let y = Math.floor(sy - sr - 1); y <= sy + sr + 1; y++) {
      for (let x = Math.floor(sx - sr - 1); x <= sx + sr + 1; x++) {
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        speckAt[y * width + x] = Math.max(speckAt[y * width + x], clampUnit(sr + 0.5 - Math.hypot(x + 0.5 - sx, y + 0.5 - sy)));
      }
    }
  }
  const blotch = field(rnd, width, height, 7, 30);
  const fibre = field(rnd, width, height, 5, 6);
  // The sheet's edge: a slanted line near the right and bottom sides; beyond it, the desk.
  const onSheet = (x, y) => !edge || (x < width * 0.9 - 0.05 * y && y < height * 0.93 - 0.04 * x);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = y * width + x;
      const o = i * 4;
      if (!onSheet(x, y)) {
        const wood = 70 + 12 * fibre(x * 0.2, y * 3) + (rnd() - 0.5) * 10;
        img.data[o] = wood + 18;
        img.data[o + 1] = wood;
        img.data[o + 2] = wood - 16;
        continue;
      }
      let light = 236 - 34 * (x / width) - 18 * (y / height);
      if (shadow) {
        // A hand's shadow over the top-left corner (its edge where x/W + y/H = shadowAt).
        const d = (x / width + y / height - shadowAt) / shadowEdge;
        light *= 1 - 0.45 * clampUnit(0.5 - d / 2);
      }
      const paper = light + grain * (0.7 * blotch(x, y) + 0.3 * fibre(x, y)) + (rnd() - 0.5) * grain;
      const c = Math.max(cover[i], 0.8 * speckAt[i]);
      for (let k = 0; k < 3; k++) img.data[o + k] = paper * (1 - c) + (pen[k] * paper / 255) * c;
    }
  }
  return { img, ink };
}

// The photographed sheets every signature test and benchmark measures: [what, options of
// paperSignaturePhoto, width, height].
export const paperCases = [
  ['foglio uniforme', {}],
  ["un'ombra morbida sull'angolo", { shadow: true }],
  ["un'ombra morbida sulla firma", { shadow: true, shadowAt: 0.95, shadowEdge: 0.02 }],
  ["un'ombra netta sulla firma, grana forte", { shadow: true, shadowAt: 1.0, shadowEdge: 0.005, grain: 16 }],
  ['il bordo del foglio e la scrivania', { edge: true }],
  ['polvere sul foglio', { dust: 400 }],
  ['una penna sottile e chiara', { thin: true, pen: [110, 110, 125], grain: 10 }],
  ['tutto insieme, in prospettiva', { shadow: true, shadowAt: 0.9, edge: true, perspective: 0.3, grain: 12, dust: 200 }],
  ['una foto piccola', { edge: true }, 640, 400],
].map(([what, options, width = 1600, height = 1000]) => ({ what, options, width, height }));

// The functions above that a browser page needs to draw the sheets and score the ink, as
// the text of one classic script that defines them as globals (none of them uses node).
export function paperScript() {
  return [random, image, field, clampUnit, paperSignaturePhoto, inkScores].map(String).join('\n') +
    `\nwindow.paperCases = ${JSON.stringify(paperCases)};\n`;
}

function clampUnit(v) {
  return v < 0 ? 0 : v > 1 ? 1 : v;
}

// Precision and recall of found ink (a 0…1 strength per pixel, ink from 0.5) against the
// drawn strokes, each within one pixel: a found pixel next to a stroke counts as right, a
// stroke pixel next to a found one as found.
export function inkScores(strength, truth, width, height) {
  const near = (map, test, i) => {
    const x = i % width, y = (i - x) / width;
    for (let dy = -1; dy <= 1; dy++) {
      for (let dx = -1; dx <= 1; dx++) {
        const xx = x + dx, yy = y + dy;
        if (xx >= 0 && yy >= 0 && xx < width && yy < height && test(map[yy * width + xx])) return true;
      }
    }
    return false;
  };
  let found = 0, right = 0, strokes = 0, recalled = 0;
  for (let i = 0; i < truth.length; i++) {
    if (strength[i] >= 0.5) {
      found++;
      if (near(truth, (v) => v === 1, i)) right++;
    }
    if (truth[i]) {
      strokes++;
      if (near(strength, (v) => v >= 0.5, i)) recalled++;
    }
  }
  return { precision: found ? right / found : 0, recall: strokes ? recalled / strokes : 0 };
}
