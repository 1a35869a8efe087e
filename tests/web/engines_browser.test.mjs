// The image engines in Chromium on the real program's page: face detection with the
// embedded model, the cleanup with the embedded person segmentation model and its fallback
// to the local engine when no segmentation model loads,
// models that fail to load and load at the next call, signature extraction and the JPEG
// encoder, and the AI assets and licences as served.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { startOrvanta, launchBrowser, artefactDir } from './support.mjs';
import { openEngines, fixtureDataURL } from './engines_page.mjs';

let app, browser, page, problems;
// A build may also embed the six-class segmentation model (a CMake setting), which the
// cleanup then prefers; the default one embeds the person model only.
let withSegmenter = false;
const segmentationModels = ['**/ai/selfie_segmentation.tflite', '**/ai/selfie_multiclass_256x256.tflite'];

// A fresh page of the engines (so models are created anew) on which the segmentation models
// cannot be fetched while `blocked()` says so.
async function pageWithoutSegmenter(blocked = () => true) {
  const fresh = await openEngines(browser, app.base, async (p) => {
    for (const pattern of segmentationModels) {
      await p.route(pattern, (route) => (blocked() ? route.abort() : route.continue()));
    }
  });
  await fresh.page.evaluate(async (a) => { window.astronaut = await T.load(a); }, fixtureDataURL('astronaut.png'));
  return fresh;
}

before(async () => {
  app = await startOrvanta();
  withSegmenter = (await fetch(app.base + '/ai/selfie_multiclass_256x256.tflite')).status === 200;
  browser = await launchBrowser();
  ({ page, problems } = await openEngines(browser, app.base));
  await page.evaluate(async ([a, c]) => {
    window.astronaut = await T.load(a);
    window.coffee = await T.load(c);
  }, [fixtureDataURL('astronaut.png'), fixtureDataURL('coffee.png')]);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('face detection: one face, two faces side by side, no face', async () => {
  const r = await page.evaluate(async () => ({
    one: await OVLocalPhoto.detectFace(astronaut),
    two: await OVLocalPhoto.detectFace(T.sideBySide(astronaut)),
    none: await OVLocalPhoto.detectFace(coffee),
    empty: await OVLocalPhoto.detectFace(T.canvas(0, 0)),
  }));
  assert.equal(r.one.count, 1);
  const px = { x: r.one.face.x * 512, y: r.one.face.y * 512, w: r.one.face.w * 512, h: r.one.face.h * 512 };
  for (const [k, want] of [['x', 177], ['y', 82], ['w', 95], ['h', 95]]) {
    assert.ok(Math.abs(px[k] - want) <= 4, `${k}: ${px[k]}`);
  }
  assert.deepEqual(r.two, { count: 2, face: null });
  assert.deepEqual(r.none, { count: 0, face: null });
  assert.deepEqual(r.empty, { count: 0, face: null });
  const refused = await page.evaluate(async () => {
    try {
      await OVLocalPhoto.advanced(T.sideBySide(astronaut), { x: 0.3, y: 0.15, w: 0.1, h: 0.2 }, 'standard', () => {});
      return 'cleaned';
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(refused, 'Più volti nel ritaglio: isola un solo volto prima di rimuovere lo sfondo.');
});

test('cleanup without a segmentation model: the local engine, the input untouched', async () => {
  const { page } = await pageWithoutSegmenter();
  const r = await page.evaluate(async () => {
    const crop = T.frame(astronaut, 112, 0, 236, 780);
    const before = await T.digest(crop);
    const steps = [];
    const res = await OVLocalPhoto.advanced(crop, null, 'standard', (m) => steps.push(m));
    const px = T.pixels(res.canvas);
    // The top corners are wall: they must be white now.
    const white = (x, y) => { const o = (y * crop.width + x) * 4; return px[o] === 255 && px[o + 1] === 255 && px[o + 2] === 255; };
    const shown = T.canvas(780 * 2 + 20, 945);
    const ctx = shown.getContext('2d');
    ctx.fillStyle = '#888';
    ctx.fillRect(0, 0, shown.width, shown.height);
    ctx.drawImage(crop, 0, 0);
    ctx.drawImage(res.canvas, 800, 0);
    ctx.drawImage(res.risk, 800, 0);
    document.body.replaceChildren(shown);
    return {
      steps, engine: res.engine, ratio: res.ratio, removed: res.removed,
      same: before === await T.digest(crop),
      size: [res.canvas.width, res.canvas.height, res.risk.width, res.risk.height],
      corners: [white(5, 5), white(774, 5)],
      alpha: px[3],
    };
  });
  assert.deepEqual(r.steps, [
    'Verifica del volto nel ritaglio…',
    'Caricamento motore AI incorporato (offline)…',
    'AI non disponibile. Provo la pulizia conservativa locale.',
  ]);
  assert.equal(r.engine, 'local');
  assert.equal(r.same, true, 'the input canvas is unchanged');
  assert.deepEqual(r.size, [780, 945, 780, 945]);
  assert.deepEqual(r.corners, [true, true]);
  assert.equal(r.alpha, 255);
  assert.ok(r.removed > 0.025 && r.removed < 0.8);
  await page.setViewportSize({ width: 1600, height: 960 });
  await page.screenshot({ path: path.join(artefactDir(), 'local-cleanup.png') });
  await page.close();
});

test('cleanup with the embedded person model: the wall goes white, the face stays, the input untouched', async (t) => {
  if (withSegmenter) return t.skip('this build prefers the six-class model');
  const r = await page.evaluate(async () => {
    const crop = T.frame(astronaut, 112, 0, 236, 780);
    const before = await T.digest(crop);
    const src = T.pixels(crop);
    const steps = [];
    const res = await OVLocalPhoto.advanced(crop, null, 'standard', (m) => steps.push(m));
    const px = T.pixels(res.canvas);
    // Regions of the crop that are wall in this portrait (looked at once): both top corners,
    // and beside the hair on either side at the height of the eyes.
    const walls = [[0, 0, 150, 120], [630, 0, 780, 120], [0, 300, 80, 420], [700, 300, 780, 420]];
    const whiteShare = walls.map(([x0, y0, x1, y1]) => {
      let white = 0;
      for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
          const o = (y * crop.width + x) * 4;
          if (px[o] >= 250 && px[o + 1] >= 250 && px[o + 2] >= 250) white++;
        }
      }
      return white / ((x1 - x0) * (y1 - y0));
    });
    // The middle of the face (between the eyes and the mouth) keeps its pixels, lighting aside.
    let changed = 0, total = 0;
    for (let y = 300; y < 420; y++) {
      for (let x = 330; x < 450; x++) {
        const o = (y * crop.width + x) * 4;
        total++;
        if (Math.abs(px[o] - src[o]) > 14 || Math.abs(px[o + 1] - src[o + 1]) > 14 || Math.abs(px[o + 2] - src[o + 2]) > 14) changed++;
      }
    }
    const shown = T.canvas(780 * 2 + 20, 945);
    const ctx = shown.getContext('2d');
    ctx.fillStyle = '#888';
    ctx.fillRect(0, 0, shown.width, shown.height);
    ctx.drawImage(crop, 0, 0);
    ctx.drawImage(res.canvas, 800, 0);
    document.body.replaceChildren(shown);
    return { steps, engine: res.engine, same: before === await T.digest(crop), whiteShare, changed: changed / total, removed: res.removed };
  });
  assert.deepEqual(r.steps, [
    'Verifica del volto nel ritaglio…',
    'Caricamento motore AI incorporato (offline)…',
    'Separazione AI di capelli, volto e spalle…',
  ]);
  assert.equal(r.engine, 'ai');
  assert.equal(r.same, true, 'the input canvas is unchanged');
  for (const share of r.whiteShare) assert.ok(share >= 0.99, `wall left: ${r.whiteShare}`);
  assert.ok(r.changed <= 0.01, `face pixels changed: ${r.changed}`);
  assert.ok(r.removed > 0.2 && r.removed < 0.6, `removed ${r.removed}`);
  await page.setViewportSize({ width: 1600, height: 960 });
  await page.screenshot({ path: path.join(artefactDir(), 'ai-cleanup.png') });
});

test('the person composition refuses a missing face box and a malformed mask', async () => {
  const r = await page.evaluate(async () => {
    const crop = T.frame(astronaut, 112, 0, 236, 260);
    const mask = { width: 4, height: 4, data: new Float32Array(16).fill(1) };
    const out = [];
    for (const [m, face] of [[mask, null], [{ width: 4, height: 4, data: new Float32Array(3) }, { x: 0.3, y: 0.3, w: 0.3, h: 0.3 }]]) {
      try { OVLocalPhoto.compose(crop, { confidenceMasks: [m] }, 'standard', face); out.push('composed'); } catch (e) { out.push(e.message); }
    }
    return out;
  });
  assert.deepEqual(r, ['Volto non rilevato con sicurezza: correggi il ritaglio o mantieni l’originale.', 'Maschere AI non valide.']);
});



test('the AI composition on canvases: a synthetic six-mask segmentation, the input untouched', async () => {
  const r = await page.evaluate(async () => {
    const crop = T.frame(astronaut, 112, 0, 236, 390);
    const before = await T.digest(crop);
    const res = OVLocalPhoto.compose(crop, T.subjectSegmentation(128, 155), 'standard');
    const px = T.pixels(res.canvas);
    return {
      engine: res.engine, same: before === await T.digest(crop), corner: [...px.slice(0, 4)],
      size: [res.canvas.width, res.canvas.height, res.risk.width, res.risk.height],
      keys: Object.keys(res).sort(), lighting: Object.keys(res.lighting).sort(),
    };
  });
  assert.equal(r.engine, 'ai');
  assert.equal(r.same, true);
  assert.deepEqual(r.corner, [255, 255, 255, 255]);
  assert.deepEqual(r.size, [390, 473, 390, 473]);
  assert.deepEqual(r.keys, ['canvas', 'engine', 'lighting', 'ratio', 'removed', 'risk', 'weakHair']);
  assert.deepEqual(r.lighting, ['applied', 'clipped', 'shadow']);
});

test('a model that fails to load is tried again at the next call', async () => {
  let blocked = true, segBlocked = true;
  let asked = 0;
  const pattern = '**/ai/blaze_face_short_range.tflite';
  // A fresh page, so the detector is created anew.
  const fresh = await pageWithoutSegmenter(() => segBlocked);
  await fresh.page.route(pattern, (route) => {
    asked++;
    return blocked ? route.abort() : route.continue();
  });
  const first = await fresh.page.evaluate(async () => {
    try {
      await OVLocalPhoto.detectFace(astronaut);
      return 'found';
    } catch {
      return 'failed';
    }
  });
  assert.equal(first, 'failed');
  const fallback = await fresh.page.evaluate(async () => {
    const out = {};
    try { await OVLocalPhoto.advanced(T.frame(astronaut, 112, 0, 236, 390), null, 'standard'); } catch (e) { out.noBox = e.message; }
    const steps = [];
    const r = await OVLocalPhoto.advanced(T.frame(astronaut, 112, 0, 236, 390), { x: 0.31, y: 0.27, w: 0.4, h: 0.33 }, 'standard', (m) => steps.push(m));
    out.engine = r.engine;
    out.steps = steps;
    return out;
  });
  assert.equal(fallback.noBox, 'Rilevatore volto non disponibile: originale conservato.');
  assert.equal(fallback.engine, 'local');
  assert.deepEqual(fallback.steps, ['Verifica del volto nel ritaglio…', 'Rilevatore AI non disponibile: pulizia conservativa locale.']);
  blocked = false;
  const second = await fresh.page.evaluate(async () => (await OVLocalPhoto.detectFace(astronaut)).count);
  assert.equal(second, 1);
  assert.ok(asked >= 2);
  // Without the segmenter, a picture the local engine cannot take either: both reasons.
  const both = await fresh.page.evaluate(async () => {
    try { await OVLocalPhoto.advanced(astronaut, null, 'standard'); return 'cleaned'; } catch (e) { return e.message; }
  });
  assert.equal(both, 'AI non disponibile: modello di segmentazione non caricato. ' +
    'Sfondo complesso o scuro: il motore locale non può separarlo in sicurezza.');
  // A segmentation model that failed to load is asked for again, and loads once it can.
  const seg = await fresh.page.evaluate(async () => {
    try { await OVLocalPhoto.segmenter(); return 'loaded'; } catch { return 'failed'; }
  });
  assert.equal(seg, 'failed');
  segBlocked = false;
  const loaded = await fresh.page.evaluate(async () => {
    try { await OVLocalPhoto.segmenter(); return 'loaded'; } catch (e) { return e.message; }
  });
  assert.equal(loaded, 'loaded');
  await fresh.page.close();
});

test('a photographed signature becomes a clean 236 × 47 JPEG under 20,000 bytes; the photo under 35,000', async () => {
  const r = await page.evaluate(async () => {
    const I = OVImportImaging;
    const photo = T.signaturePhoto(2000, 1300);
    const cleaned = I.removeBackground(T.read(photo), 38);
    const std = I.standardCrop(T.read(photo), 38);
    const sign = T.fromPixels(cleaned);
    const notes = [];
    const blob = await I.jpeg(sign, 20000, (t, k) => notes.push([t, k]));
    const back = await T.decode(blob);
    const portrait = T.frame(astronaut, 112, 0, 236, 260);
    const photoBlob = await I.jpeg(portrait, 35000, (t, k) => notes.push([t, k]));
    const photoBack = await T.decode(photoBlob);
    const noise = T.canvas(520, 630);
    const nd = noise.getContext('2d').createImageData(520, 630);
    for (let i = 0; i < nd.data.length; i++) nd.data[i] = i % 4 === 3 ? 255 : (Math.random() * 256) | 0;
    noise.getContext('2d').putImageData(nd, 0, 0);
    let over = null;
    try { await I.jpeg(noise, 35000); } catch (e) { over = e.message; }
    const shown = T.canvas(236 * 3 + 40, 47 * 3 * 2 + 20);
    const ctx = shown.getContext('2d');
    ctx.fillStyle = '#888';
    ctx.fillRect(0, 0, shown.width, shown.height);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(back, 20, 0, 236 * 3, 141);
    ctx.drawImage(T.fromPixels(std), 20, 161, 236 * 3, 141);
    const preview = T.canvas(400, 260);
    preview.getContext('2d').drawImage(photo, 0, 0, 400, 260);
    document.body.replaceChildren(shown, preview);
    const px = T.pixels(back);
    let white = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i] > 245) white++;
    return {
      size: blob.size, type: blob.type, dims: [back.width, back.height], notes, white: white / (px.length / 4),
      photo: [photoBlob.size, photoBack.width, photoBack.height], over, jpegMs: I.timings.jpegMs,
      psnr: I.psnr(T.pixels(sign), px),
    };
  });
  assert.ok(r.size > 120 && r.size <= 20000, String(r.size));
  assert.equal(r.type, 'image/jpeg');
  assert.deepEqual(r.dims, [236, 47]);
  assert.ok(r.white > 0.7, `white share ${r.white}`);
  assert.ok(r.psnr > 23);
  assert.deepEqual(r.notes, []);
  assert.ok(r.photo[0] <= 35000);
  assert.deepEqual(r.photo.slice(1), [260, 315]);
  assert.equal(r.over, 'JPEG oltre il limite di 35000 byte. Modifica l’immagine e riprova.');
  assert.ok(Number.isInteger(r.jpegMs));
  await page.setViewportSize({ width: 800, height: 600 });
  await page.screenshot({ path: path.join(artefactDir(), 'signature.png') });
});

test('AI assets and licences as served', async () => {
  const get = (p) => fetch(app.base + p);
  const types = [
    ['/ai/vision_bundle.mjs', 'text/javascript; charset=utf-8'],
    ['/ai/wasm/vision_wasm_internal.js', 'text/javascript; charset=utf-8'],
    ['/ai/wasm/vision_wasm_internal.wasm', 'application/wasm'],
    ['/ai/wasm/vision_wasm_nosimd_internal.js', 'text/javascript; charset=utf-8'],
    ['/ai/wasm/vision_wasm_nosimd_internal.wasm', 'application/wasm'],
    ['/ai/blaze_face_short_range.tflite', 'application/octet-stream'],
    ['/ai/selfie_segmentation.tflite', 'application/octet-stream'],
    ['/ai/models.json', 'application/json'],
    ['/licenses/Apache-2.0.txt', 'text/plain; charset=utf-8'],
    ['/licenses/ATTRIBUTIONS.txt', 'text/plain; charset=utf-8'],
    ['/licenses/face-detection-legacy-NOTICE.txt', 'text/plain; charset=utf-8'],
  ];
  for (const [p, type] of types) {
    const res = await get(p);
    assert.equal(res.status, 200, p);
    assert.equal(res.headers.get('content-type'), type, p);
  }
  assert.equal((await get('/ai/selfie_multiclass_256x256.tflite')).status, withSegmenter ? 200 : 404);
  const attributions = await (await get('/licenses/ATTRIBUTIONS.txt')).text();
  for (const file of ['blaze_face_short_range.tflite', 'selfie_segmentation.tflite']) {
    const model = Buffer.from(await (await get('/ai/' + file)).arrayBuffer());
    assert.ok(attributions.includes('SHA-256 ' + createHash('sha256').update(model).digest('hex')), file);
  }
  assert.deepEqual(await (await get('/ai/models.json')).json(), {
    face: 'blaze_face_short_range.tflite',
    segmentation: withSegmenter ? 'selfie_multiclass_256x256.tflite' : 'selfie_segmentation.tflite',
  });
  assert.match(await (await get('/licenses/Apache-2.0.txt')).text(), /Apache License\s+Version 2\.0/);
  assert.deepEqual(problems, []);
});
