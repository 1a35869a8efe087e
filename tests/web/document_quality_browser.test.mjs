// The document photo's quality, measured against a ground truth made at test time: the
// portrait's person (its mask pinned once, checked by eye) composited over a plain wall, a
// mottled wall, a bright window and a cluttered room, framed and cleaned by the real
// engines in Chromium; the old background left, the subject lost, the framing's crown
// margin and head share, and the time per photo. A contact sheet of inputs and results is
// written to the test artefacts for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startOrvanta, launchBrowser, artefactDir } from './support.mjs';
import { openEngines, fixtureDataURL } from './engines_page.mjs';

let app, browser, page, problems;

before(async () => {
  app = await startOrvanta();
  browser = await launchBrowser();
  ({ page, problems } = await openEngines(browser, app.base));
  await page.evaluate(async ([a, m]) => {
    window.astronaut = await T.load(a);
    window.astronautMask = await T.load(m);
  }, [fixtureDataURL('astronaut.png'), fixtureDataURL('astronaut-mask.png')]);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('cleanup over four backgrounds: old background left and subject lost within 1 %, the whole head framed', async () => {
  const r = await page.evaluate(async () => {
    const W = 512, H = 512;
    const person = T.pixels((() => { const c = T.canvas(W, H); c.getContext('2d').drawImage(astronautMask, 0, 0); return c; })());
    const src = T.pixels((() => { const c = T.canvas(W, H); c.getContext('2d').drawImage(astronaut, 0, 0); return c; })());
    let seed = 5;
    const rnd = () => { seed = (seed * 1103515245 + 12345) >>> 0; return (seed >>> 8) / 16777216; };
    const backgrounds = {
      'parete chiara': () => [214, 211, 205],
      'parete a chiazze': (x, y) => {
        const v = 40 * Math.sin(x / 23) * Math.cos(y / 31) + 25 * Math.sin((x + y) / 47);
        return [150 + v, 170 + v * 0.8, 140 + v * 0.5];
      },
      'finestra luminosa': (x, y) => (x > 340 && y < 300 ? (x % 60 < 6 || y % 80 < 6 ? [120, 110, 100] : [252, 252, 250]) : [200, 196, 190]),
      'stanza ingombra': (x, y) => {
        const shelf = Math.floor(y / 64), book = Math.floor((x + shelf * 17) / 23);
        const h = (book * 97 + shelf * 31) % 255;
        return y % 64 < 8 ? [90, 60, 40] : [60 + h % 150, 40 + (h * 3) % 170, 50 + (h * 7) % 160];
      },
    };
    const out = [];
    const sheet = T.canvas(4 * 2 * 262, 320);
    const sctx = sheet.getContext('2d');
    sctx.fillStyle = '#777';
    sctx.fillRect(0, 0, sheet.width, sheet.height);
    let column = 0;
    for (const [name, bg] of Object.entries(backgrounds)) {
      // The composite: the portrait's person over the new background.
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
      // Framing from the detector's box and the person mask, as the editors do.
      const t0 = performance.now();
      const found = await OVLocalPhoto.detectFace(comp);
      const face = { x: found.face.x * W, y: found.face.y * H, w: found.face.w * W, h: found.face.h * H };
      const seg = await OVLocalPhoto.segmenter();
      const s = seg.segment(comp);
      const m = s.confidenceMasks[0];
      const crown = OVFraming.crownFromMask({ width: m.width, height: m.height, values: m.getAsFloat32Array() }, W, H, face);
      s.close();
      const rect = OVFraming.headFrame(W, H, face, crown);
      const crop = T.canvas(780, 945);
      crop.getContext('2d').drawImage(comp, rect.x, rect.y, rect.w, rect.h, 0, 0, 780, 945);
      const res = await OVLocalPhoto.advanced(crop, null, 'standard', () => {});
      const ms = performance.now() - t0;
      // The truth in the crop's pixels.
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
      // The crown (the pinned mask's top over the face) in the framed photo.
      let top = H;
      for (let y = 0; y < H && top === H; y++) {
        for (let x = Math.round(face.x + 0.3 * face.w); x < face.x + 0.7 * face.w; x++) if (person[(y * W + x) * 4] > 127) { top = y; break; }
      }
      const chin = face.y + 1.14 * face.h;
      out.push({
        name, engine: res.engine, ms,
        left: left / bgN, lost: lost / subjN,
        crownAt: (top - rect.y) / rect.h, head: (chin - top) / rect.h,
      });
      const x = column * 2 * 262;
      sctx.drawImage(crop, x + 1, 2, 260, 315);
      sctx.drawImage(res.canvas, x + 263, 2, 260, 315);
      column++;
    }
    document.body.replaceChildren(sheet);
    return { out, sheet: sheet.toDataURL('image/png') };
  });
  writeFileSync(path.join(artefactDir(), 'document-quality-photos.png'), Buffer.from(r.sheet.split(',')[1], 'base64'));
  writeFileSync(path.join(artefactDir(), 'document-quality-photos.json'), JSON.stringify(r.out, null, 2));
  for (const c of r.out) {
    assert.equal(c.engine, 'ai', c.name);
    assert.ok(c.left <= 0.01, `${c.name}: background left ${c.left}`);
    assert.ok(c.lost <= 0.01, `${c.name}: subject lost ${c.lost}`);
    assert.ok(c.crownAt >= 0.03, `${c.name}: crown ${c.crownAt} from the top`);
    assert.ok(c.head >= 0.7 && c.head <= 0.8, `${c.name}: chin to crown ${c.head}`);
  }
  assert.deepEqual(problems, []);
});
