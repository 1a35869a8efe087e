// Page-side helpers of the image-engine browser tests and benchmarks: the engines loaded into
// the real program's page from its own asset set, and pictures drawn in the page.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { sourceDir } from './synthetic.mjs';

export function fixtureDataURL(name) {
  return 'data:image/png;base64,' + readFileSync(path.join(sourceDir, 'tests', 'fixtures', name)).toString('base64');
}

// Opens the program's page, which loads both engine scripts itself, and adds the page
// helpers below as window.T.
// `prepare(page)` runs before the page loads (routes, for instance).
export async function openEngines(browser, base, prepare = async () => {}) {
  const page = await browser.newPage();
  await prepare(page);
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    // MediaPipe prints its informational lines on the error stream.
    if (m.type() === 'error' && !/^Failed to load resource|^INFO: /.test(m.text())) problems.push(m.text());
  });
  await page.goto(base + '/');
  await page.waitForFunction(() => window.OVLocalPhoto && window.OVImportImaging);
  await page.evaluate(pageHelpers);
  return { page, problems };
}

// Runs in the page: defines window.T.
function pageHelpers() {
  const T = {};
  T.load = (src) => new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image not loaded'));
    img.src = src;
  });
  T.canvas = (w, h) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    return c;
  };
  T.pixels = (c) => c.getContext('2d', { willReadFrequently: true }).getImageData(0, 0, c.width, c.height).data;
  T.digest = async (c) => {
    const h = await crypto.subtle.digest('SHA-256', T.pixels(c));
    return [...new Uint8Array(h)].map((b) => b.toString(16).padStart(2, '0')).join('');
  };
  // The framed crop of a portrait, at the 260 × 315 proportion and the given width.
  T.frame = (img, sx, sy, sw, w) => {
    const h = Math.round(w * 315 / 260);
    const c = T.canvas(w, h);
    const ctx = c.getContext('2d');
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(img, sx, sy, sw, sw * 315 / 260, 0, 0, w, h);
    return c;
  };
  // Two head-and-shoulders portraits side by side, cut from one picture's region.
  T.sideBySide = (img, sx = 130, sy = 20, sw = 190, sh = 230) => {
    const c = T.canvas(sw * 2, sh);
    const ctx = c.getContext('2d');
    ctx.drawImage(img, sx, sy, sw, sh, 0, 0, sw, sh);
    ctx.drawImage(img, sx, sy, sw, sh, sw, 0, sw, sh);
    return c;
  };
  // A phone photo of a signature: paper lit unevenly, a soft shadow, a pen stroke, grain.
  T.signaturePhoto = (w, h) => {
    const c = T.canvas(w, h);
    const ctx = c.getContext('2d');
    const g = ctx.createLinearGradient(0, 0, w, h);
    g.addColorStop(0, '#ecebe6');
    g.addColorStop(1, '#bdbbb4');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, w, h);
    const s = ctx.createLinearGradient(w * 0.3, 0, w * 0.9, 0);
    s.addColorStop(0, 'rgba(0,0,0,0)');
    s.addColorStop(0.5, 'rgba(0,0,0,0.16)');
    s.addColorStop(1, 'rgba(0,0,0,0)');
    ctx.fillStyle = s;
    ctx.fillRect(0, 0, w, h);
    ctx.strokeStyle = '#1d2a5a';
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.lineWidth = Math.max(2, w / 350);
    ctx.beginPath();
    for (let t = 0; t <= 1; t += 0.002) {
      const x = w * (0.22 + 0.56 * t), y = h * (0.5 + 0.07 * Math.sin(t * 19) * Math.cos(t * 4));
      if (t === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    }
    ctx.stroke();
    const d = ctx.getImageData(0, 0, w, h);
    let seed = 9;
    for (let i = 0; i < d.data.length; i += 4) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const n = ((seed >>> 16) % 7) - 3;
      d.data[i] += n; d.data[i + 1] += n; d.data[i + 2] += n;
    }
    ctx.putImageData(d, 0, 0);
    return c;
  };
  // A six-mask segmentation of a centred subject (a head of face skin over a body of
  // clothes) at the given mask size, as plain {width, height, data} masks.
  T.subjectSegmentation = (mw, mh) => {
    const masks = Array.from({ length: 6 }, () => new Float32Array(mw * mh));
    for (let y = 0; y < mh; y++) {
      for (let x = 0; x < mw; x++) {
        const i = y * mw + x;
        const u = x / mw, v = y / mh;
        const head = ((u - 0.5) / 0.235) ** 2 + ((v - 0.355) / 0.245) ** 2 < 1;
        const body = v > 0.61 && Math.abs(u - 0.5) < 0.195 + (v - 0.61) * mh / mw;
        masks[0][i] = head || body ? 0.02 : 0.98;
        masks[3][i] = head ? 0.95 : 0.01;
        masks[4][i] = body ? 0.95 : 0.01;
      }
    }
    return { confidenceMasks: masks.map((data) => ({ width: mw, height: mh, data })) };
  };
  T.fromPixels = (r) => {
    const c = T.canvas(r.width, r.height);
    const ctx = c.getContext('2d');
    const d = ctx.createImageData(r.width, r.height);
    d.data.set(r.data);
    ctx.putImageData(d, 0, 0);
    return c;
  };
  T.read = (c) => ({ data: T.pixels(c), width: c.width, height: c.height });
  T.decode = async (blob) => {
    const bmp = await createImageBitmap(blob);
    const c = T.canvas(bmp.width, bmp.height);
    c.getContext('2d').drawImage(bmp, 0, 0);
    return c;
  };
  window.T = T;
}
