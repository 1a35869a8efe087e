// The document-quality cases that the browser test and the benchmark share, run in the real
// program's page: the portrait's person (its mask pinned once, checked by eye) composited
// over a plain wall, a mottled wall, a bright window and a cluttered room, framed and cleaned
// by the real engines; and pen signatures drawn on photographed paper (tests/web/synthetic.mjs)
// and on the tablet's pad, found and fitted by the PC editor's own code. Each case gives its
// figures against the ground truth and its pictures for a contact sheet.
import { paperScript } from './synthetic.mjs';
import { fixtureDataURL } from './engines_page.mjs';

// Adds the cases to a page opened by openEngines (window.Q), with the portrait and its mask.
export async function addQualityCases(page) {
  // Evaluated, not added as a script element: the page's policy refuses inline scripts.
  await page.evaluate(`(() => {\n${paperScript()}\n${pageScript()}\n})()`);
  await page.evaluate(async ([a, m]) => {
    window.astronaut = await T.load(a);
    window.astronautMask = await T.load(m);
  }, [fixtureDataURL('astronaut.png'), fixtureDataURL('astronaut-mask.png')]);
}

function pageScript() {
  return [photoBackgrounds, photoCase, photoSheet, paperCase, padCase, signatureSheet].map(String).join('\n') +
    '\nwindow.Q = { photoBackgrounds, photoCase, photoSheet, paperCase, padCase, signatureSheet };\n';
}

// ---- the functions below run in the page ------------------------------------------------

// The new backgrounds of the 512 × 512 portrait: colour at (x, y).
function photoBackgrounds() {
  return {
    'parete chiara': () => [214, 211, 205],
    'parete a chiazze': (x, y) => {
      const v = 40 * Math.sin(x / 23) * Math.cos(y / 31) + 25 * Math.sin((x + y) / 47);
      return [150 + v, 170 + v * 0.8, 140 + v * 0.5];
    },
    // A bright window behind the head's right side: near-white panes, dark frames.
    'finestra luminosa': (x, y) => (x > 250 && y < 330
      ? (x % 60 < 6 || y % 80 < 6 ? [120, 110, 100] : [252, 252, 250]) : [200, 196, 190]),
    'stanza ingombra': (x, y) => {
      const shelf = Math.floor(y / 64), book = Math.floor((x + shelf * 17) / 23);
      const h = (book * 97 + shelf * 31) % 255;
      return y % 64 < 8 ? [90, 60, 40] : [60 + h % 150, 40 + (h * 3) % 170, 50 + (h * 7) % 160];
    },
  };
}

// One composite: framed from the detector's box and the person mask as the editors do,
// then cleaned by OVLocalPhoto.advanced `runs` times (detection + AI cleanup of the framed
// 780 × 945 photo, timed each time). Returns the figures and, in `pictures`, the crop and
// the result.
async function photoCase(name, runs = 1) {
  const W = 512, H = 512;
  const drawn = (img) => { const c = T.canvas(W, H); c.getContext('2d').drawImage(img, 0, 0); return T.pixels(c); };
  const person = drawn(astronautMask), src = drawn(astronaut);
  const bg = photoBackgrounds()[name];
  let seed = 5;
  const rnd = () => { seed = (seed * 1103515245 + 12345) >>> 0; return (seed >>> 8) / 16777216; };
  const comp = T.canvas(W, H);
  const ctx = comp.getContext('2d');
  const d = ctx.createImageData(W, H);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const o = (y * W + x) * 4;
      const c = person[o] > 127 ? [src[o], src[o + 1], src[o + 2]] : bg(x, y).map((v) => v + (rnd() - 0.5) * 6);
      d.data.set([c[0], c[1], c[2], 255], o);
    }
  }
  ctx.putImageData(d, 0, 0);
  // Framing: the face on the whole picture, the crown from the person mask.
  const f0 = performance.now();
  const found = await OVLocalPhoto.detectFace(comp);
  if (!found.face) return { name, error: `volti trovati: ${found.count}` };
  const face = { x: found.face.x * W, y: found.face.y * H, w: found.face.w * W, h: found.face.h * H };
  const seg = await OVLocalPhoto.segmenter();
  const s = seg.segment(comp);
  const m = s.confidenceMasks[0];
  const crown = OVFraming.crownFromMask({ width: m.width, height: m.height, values: m.getAsFloat32Array() }, W, H, face);
  s.close();
  const rect = OVFraming.headFrame(W, H, face, crown);
  const framingMs = performance.now() - f0;
  const crop = T.canvas(780, 945);
  crop.getContext('2d').drawImage(comp, rect.x, rect.y, rect.w, rect.h, 0, 0, 780, 945);
  const cleanupMs = [];
  let res = null;
  for (let k = 0; k < runs; k++) {
    const t0 = performance.now();
    res = await OVLocalPhoto.advanced(crop, null, 'standard', () => {});
    cleanupMs.push(performance.now() - t0);
  }
  // The truth in the crop's pixels: the old background where the mask is clearly off, the
  // subject where it is clearly on (the resampled rim between them is neither).
  const truth = T.canvas(780, 945);
  truth.getContext('2d').drawImage(astronautMask, rect.x, rect.y, rect.w, rect.h, 0, 0, 780, 945);
  const tp = T.pixels(truth), px = T.pixels(res.canvas), before = T.pixels(crop);
  let bgN = 0, left = 0, subjN = 0, lost = 0;
  for (let i = 0; i < 780 * 945; i++) {
    const o = i * 4;
    if (tp[o] < 40) {
      bgN++;
      if (Math.min(px[o], px[o + 1], px[o + 2]) < 230) left++;
    } else if (tp[o] > 215) {
      subjN++;
      const fade = Math.max(...[0, 1, 2].map((k) => (px[o + k] - before[o + k]) / Math.max(1, 255 - before[o + k])));
      const diff = Math.max(...[0, 1, 2].map((k) => Math.abs(px[o + k] - before[o + k])));
      if (fade > 0.25 && diff > 12) lost++;
    }
  }
  // The crown (the pinned mask's top over the face's middle) and the chin (0.14 box heights
  // below the detector's box, as measured on the portrait) in the framed photo.
  let top = H;
  for (let y = 0; y < H && top === H; y++) {
    for (let x = Math.round(face.x + 0.3 * face.w); x < face.x + 0.7 * face.w; x++) if (person[(y * W + x) * 4] > 127) { top = y; break; }
  }
  const chin = face.y + 1.14 * face.h;
  return {
    name, engine: res.engine, framingMs, cleanupMs,
    left: left / bgN, lost: lost / subjN,
    crownAt: (top - rect.y) / rect.h, head: (chin - top) / rect.h,
    rect, pictures: { crop, result: res.canvas },
  };
}

// Every background's case, and the contact sheet: each composite's framed photo and its
// cleaned result side by side at the document's size, with its name. Returns the figures
// and the sheet as a PNG data URL.
async function photoSheet(runs = 1) {
  const names = Object.keys(photoBackgrounds());
  const sheet = T.canvas(names.length * 2 * 262, 340);
  const ctx = sheet.getContext('2d');
  ctx.fillStyle = '#777';
  ctx.fillRect(0, 0, sheet.width, sheet.height);
  ctx.font = '14px sans-serif';
  const out = [];
  for (const [column, name] of names.entries()) {
    const r = await photoCase(name, runs);
    const x = column * 2 * 262;
    ctx.fillStyle = '#fff';
    ctx.fillText(name, x + 6, 334);
    if (r.pictures) {
      ctx.drawImage(r.pictures.crop, x + 1, 2, 260, 315);
      ctx.drawImage(r.pictures.result, x + 263, 2, 260, 315);
    }
    delete r.pictures;
    out.push(r);
  }
  document.body.replaceChildren(sheet);
  return { out, sheet: sheet.toDataURL('image/png') };
}

// One photographed sheet (a case of window.paperCases): the ink found, timed, and scored
// against the drawn strokes; the editor's standard crop and background removal of it; and
// how many paper pixels the removal made darker than they were or left other than white, and
// how many the standard crop left grey. The paper pixels are those whose whole footprint in
// the photo (the fitting filter's reach) lies three pixels or more away from any stroke.
function paperCase(c) {
  const { width, height } = c;
  const p = paperSignaturePhoto(width, height, c.options);
  const t0 = performance.now();
  const ink = OVSignatureInk.findInk(p.img);
  const inkMs = performance.now() - t0;
  const scores = inkScores(ink.strength, p.ink, width, height);
  const t1 = performance.now();
  const clean = OVImportImaging.removeBackground(p.img, 38);
  const cleanMs = performance.now() - t1;
  const standard = OVImportImaging.standardCrop(p.img, 38);
  // Distance to the strokes, in pixels up to 4 (two passes of a city-block transform).
  const near = new Uint8Array(width * height).fill(255);
  for (let i = 0; i < near.length; i++) if (p.ink[i]) near[i] = 0;
  for (let pass = 0; pass < 2; pass++) {
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = y * width + x;
        let v = near[i];
        if (pass === 0) {
          if (x > 0) v = Math.min(v, near[i - 1] + 1);
          if (y > 0) v = Math.min(v, near[i - width] + 1);
        } else {
          if (x < width - 1) v = Math.min(v, near[i + 1] + 1);
          if (y < height - 1) v = Math.min(v, near[i + width] + 1);
        }
        near[i] = v;
      }
    }
  }
  // The source pixels the fitting's tent filter reads for output pixel d of a span starting
  // at s0 scaled by `scale` (OVImportImaging's fitting), inside 0…n − 1.
  const reach = (s0, d, scale, n) => {
    const c = s0 + (d + 0.5) / scale - 0.5, radius = Math.max(1, 1 / scale);
    return [Math.max(0, Math.floor(c - radius)), Math.min(n - 1, Math.ceil(c + radius))];
  };
  const lum = (d, o) => 0.2126 * d[o] + 0.7152 * d[o + 1] + 0.0722 * d[o + 2];
  const { box, placed } = clean;
  const sx = placed.w / box.w, sy = placed.h / box.h;
  let paper = 0, darker = 0, grey = 0, blotches = 0;
  for (let oy = 0; oy < 47; oy++) {
    for (let ox = 0; ox < 236; ox++) {
      const o = (oy * 236 + ox) * 4;
      const inside = ox >= placed.x && ox < placed.x + placed.w && oy >= placed.y && oy < placed.y + placed.h;
      if (!inside) {
        paper++;
        if (clean.data[o] < 255) grey++;
        continue;
      }
      // The footprint of this output pixel in the photo: the reach of the fitting's filter.
      const [x0, x1] = reach(box.x, ox - placed.x, sx, width), [y0, y1] = reach(box.y, oy - placed.y, sy, height);
      let ink3 = false, sum = 0, n = 0;
      for (let y = y0; y <= y1; y++) {
        for (let x = x0; x <= x1; x++) {
          const i = y * width + x;
          if (near[i] < 3) ink3 = true;
          sum += lum(p.img.data, i * 4);
          n++;
        }
      }
      if (ink3) continue;
      paper++;
      if (clean.data[o] < sum / n - 0.5) darker++;
      if (clean.data[o] < 255) grey++;
    }
  }
  // The standard crop keeps the ink's tones; its paper (outside the strokes' footprints)
  // should still be near white: grey blotches of grain are counted.
  const std = standard;
  const sbox = std.box, splaced = std.placed, ssx = splaced.w / sbox.w, ssy = splaced.h / sbox.h;
  for (let oy = splaced.y; oy < splaced.y + splaced.h; oy++) {
    for (let ox = splaced.x; ox < splaced.x + splaced.w; ox++) {
      const [x0, x1] = reach(sbox.x, ox - splaced.x, ssx, width), [y0, y1] = reach(sbox.y, oy - splaced.y, ssy, height);
      let ink3 = false;
      for (let y = y0; y <= y1 && !ink3; y++) for (let x = x0; x <= x1; x++) if (near[y * width + x] < 3) { ink3 = true; break; }
      if (!ink3 && std.data[(oy * 236 + ox) * 4] < 245) blotches++;
    }
  }
  // What the server will count as ink in the removal's result (luminance below 145).
  let inkPixels = 0, darkest = 255;
  for (let o = 0; o < clean.data.length; o += 4) {
    if (clean.data[o] < 145) inkPixels++;
    darkest = Math.min(darkest, clean.data[o]);
  }
  return { what: c.what, width, height, ...scores, inkMs, cleanMs, paper, darker, grey, blotches, inkPixels, darkest,
    photo: p.img, standard, clean };
}

// A signature drawn on the tablet's pad and exported as the tablet does (its strokes at the
// pad's width, fitted by OVCaptureRules.signatureLayout into 236 × 47 on white, JPEG 0.88),
// then given to the PC editor: both the standard crop and the background removal must keep
// it exactly as it is.
async function padCase() {
  const R = OVCaptureRules;
  const padW = 1200, padH = 400;
  const strokes = [];
  const first = [];
  for (let t = 0; t <= 1; t += 0.01) first.push({ x: 0.15 + 0.3 * t, y: 0.5 + 0.18 * Math.sin(t * 14) });
  const second = [];
  for (let t = 0; t <= 1; t += 0.01) second.push({ x: 0.48 + 0.36 * t + 0.03 * Math.cos(t * 30), y: 0.52 + 0.12 * Math.sin(t * 30) });
  strokes.push(first, second, [{ x: 0.86, y: 0.35 }]);
  const ink = T.canvas(padW, padH);
  const ictx = ink.getContext('2d');
  ictx.strokeStyle = ictx.fillStyle = '#17292b';
  ictx.lineCap = 'round';
  ictx.lineJoin = 'round';
  ictx.lineWidth = R.strokeWidth(padW);
  for (const s of strokes) {
    ictx.beginPath();
    if (s.length === 1) {
      ictx.arc(s[0].x * padW, s[0].y * padH, 1.5, 0, Math.PI * 2);
      ictx.fill();
      continue;
    }
    s.forEach((q, i) => (i ? ictx.lineTo(q.x * padW, q.y * padH) : ictx.moveTo(q.x * padW, q.y * padH)));
    ictx.stroke();
  }
  const layout = R.signatureLayout(strokes, padW, padH);
  const out = T.canvas(236, 47);
  const octx = out.getContext('2d', { alpha: false });
  octx.fillStyle = '#fff';
  octx.fillRect(0, 0, 236, 47);
  octx.imageSmoothingEnabled = true;
  octx.imageSmoothingQuality = 'high';
  octx.drawImage(ink, layout.sx, layout.sy, layout.sw, layout.sh, layout.dx, layout.dy, layout.dw, layout.dh);
  const decoded = await T.decode(await new Promise((resolve) => out.toBlob(resolve, 'image/jpeg', 0.88)));
  const photo = T.read(decoded);
  const standard = OVImportImaging.standardCrop(photo, 38);
  const clean = OVImportImaging.removeBackground(photo, 38);
  const same = (r) => r.width === 236 && r.height === 47 && r.data.every((v, i) => v === photo.data[i]);
  return { what: 'firma dal tablet', drawn: OVSignatureInk.isDrawn(photo), standardSame: same(standard), cleanSame: same(clean),
    photo, standard, clean };
}

// Every photographed sheet and the pad's signature, and the contact sheet: for each, the
// photo (reduced), the standard crop and the background removal (twice the document's size),
// with its name and figures. Returns the figures and the sheet as a PNG data URL.
async function signatureSheet() {
  const rowH = 260, photoW = 380, docW = 472, docH = 94;
  const cases = [...paperCases.map(paperCase), await padCase()];
  const sheet = T.canvas(photoW + docW + 30, cases.length * rowH);
  const ctx = sheet.getContext('2d');
  ctx.fillStyle = '#777';
  ctx.fillRect(0, 0, sheet.width, sheet.height);
  ctx.font = '14px sans-serif';
  ctx.imageSmoothingQuality = 'high';
  const figures = [];
  for (const [row, c] of cases.entries()) {
    const y = row * rowH;
    const photo = T.fromPixels(c.photo);
    const s = Math.min(photoW / c.photo.width, (rowH - 30) / c.photo.height);
    ctx.drawImage(photo, 10, y + 10, c.photo.width * s, c.photo.height * s);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(T.fromPixels(c.standard), photoW + 20, y + 10, docW, docH);
    ctx.drawImage(T.fromPixels(c.clean), photoW + 20, y + 20 + docH, docW, docH);
    ctx.imageSmoothingEnabled = true;
    ctx.fillStyle = '#fff';
    const figure = c.precision !== undefined
      ? `precisione ${c.precision.toFixed(3)} · richiamo ${c.recall.toFixed(3)}`
      : `invariata: ${c.standardSame && c.cleanSame ? 'sì' : 'no'}`;
    ctx.fillText(`${c.what} — ${figure}`, 10, y + rowH - 10);
    const { photo: _p, standard: _s, clean: _c, ...rest } = c;
    figures.push(rest);
  }
  document.body.replaceChildren(sheet);
  return { out: figures, sheet: sheet.toDataURL('image/png') };
}
