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
