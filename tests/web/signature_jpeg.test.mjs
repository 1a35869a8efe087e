// The PC import editor's imaging toolkit under node: signature extraction on photographed
// paper made at test time, and the size-bounded JPEG encoder with a real codec (libjpeg's
// cjpeg and djpeg) under both byte limits, its output decoded and compared.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { loadClient, signaturePhoto, paperSignaturePhoto, image, random } from './synthetic.mjs';

const S = loadClient(['signature-ink.js', 'ov-pc-import-imaging.js'], 'OVImportImaging');

// Measured on the 236 × 47 result, tracing each pixel back to its region of the photo: the
// share of inked pixels (a fifth or more of the region is ink) that are at least as dark as
// their ink coverage asks, and the share of pixels far from any ink that became white.
function judge(res, photo) {
  const { img, ink } = photo;
  const { box, placed, data } = res;
  let inkDark = 0, inkAll = 0, paperWhite = 0, paperAll = 0;
  const reach = Math.ceil(box.w / placed.w) + 2;  // the smoothing filter's reach in the photo
  for (let y = 0; y < placed.h; y++) {
    for (let x = 0; x < placed.w; x++) {
      const sx0 = Math.floor(box.x + (x / placed.w) * box.w), sx1 = Math.ceil(box.x + ((x + 1) / placed.w) * box.w);
      const sy0 = Math.floor(box.y + (y / placed.h) * box.h), sy1 = Math.ceil(box.y + ((y + 1) / placed.h) * box.h);
      let inked = 0, near = 0, total = 0;
      for (let sy = Math.max(0, sy0 - reach); sy < Math.min(img.height, sy1 + reach); sy++) {
        for (let sx = Math.max(0, sx0 - reach); sx < Math.min(img.width, sx1 + reach); sx++) {
          const i = sy * img.width + sx;
          total++;
          if (ink[i]) {
            near++;
            if (sx >= sx0 && sx < sx1 && sy >= sy0 && sy < sy1) inked++;
          }
        }
      }
      const v = data[((placed.y + y) * 236 + placed.x + x) * 4];
      const coverage = inked / ((sx1 - sx0) * (sy1 - sy0));
      if (coverage >= 0.2) {
        inkAll++;
        if (v <= 255 - 100 * coverage) inkDark++;
      } else if (near === 0 && total > 0) {
        paperAll++;
        if (v >= 250) paperWhite++;  // white to the eye; the exact value is checked on the clean scan
      }
    }
  }
  return { ink: inkAll ? inkDark / inkAll : 1, paper: paperAll ? paperWhite / paperAll : 1, inkAll };
}

function borderWhite(res) {
  // Outside the placed box the canvas is white.
  const { data, placed } = res;
  for (let y = 0; y < 47; y++) {
    for (let x = 0; x < 236; x++) {
      if (x >= placed.x && x < placed.x + placed.w && y >= placed.y && y < placed.y + placed.h) continue;
      if (data[(y * 236 + x) * 4] !== 255) return false;
    }
  }
  return true;
}

test('a clean scan: centred, margin 4.5 %, the inner box touched on one axis', () => {
  const photo = signaturePhoto(1200, 600, { light: false });
  const r = S.standardCrop(photo.img, 38);
  assert.equal(r.status, 'Firma isolata e centrata. Verifica che siano presenti tutti i tratti.');
  assert.equal(r.width, 236);
  assert.equal(r.height, 47);
  assert.ok(Math.abs(r.placed.w - 224) <= 1 || Math.abs(r.placed.h - 39) <= 1, JSON.stringify(r.placed));
  assert.ok(r.placed.w <= 224 && r.placed.h <= 39);
  assert.ok(Math.abs(r.placed.x * 2 + r.placed.w - 236) <= 1 && Math.abs(r.placed.y * 2 + r.placed.h - 47) <= 1);
  // The scale is the same on both axes: never stretched.
  assert.ok(Math.abs(r.placed.w / r.box.w - r.placed.h / r.box.h) < 0.02);
  assert.ok(borderWhite(r));
  const j = judge(r, photo);
  assert.ok(j.ink > 0.9, `ink kept ${j.ink}`);
  assert.ok(j.paper > 0.98, `paper white ${j.paper}`);
});

test('signature extraction on photographed paper', () => {
  const even = signaturePhoto(2000, 1200);
  const shadow = signaturePhoto(2000, 1200, { shadow: true, seed: 5 });
  const thin = signaturePhoto(1600, 900, { thin: true, seed: 9 });
  const small = signaturePhoto(300, 160, { seed: 11 });
  const thinScan = signaturePhoto(1600, 900, { thin: true, seed: 13, light: false });
  const remove = (t) => (img) => S.removeBackground(img, t);
  // The thin-stroke shortcut runs the standard crop at sensitivity 22.
  const crop = (t) => (img) => S.standardCrop(img, t);
  const cases = [
    ['uneven light, removal', even, remove(38), 222],
    ['shadow band, removal', shadow, remove(38), 222],
    ['thin strokes, removal', thin, remove(38), 222],
    ['thin strokes on even light, shortcut', thinScan, crop(S.THIN_STROKE_SENSITIVITY), 224],
    ['small photo, removal', small, remove(38), 222],
  ];
  for (const [what, photo, run, inner] of cases) {
    const r = run(photo.img);
    assert.ok(r.placed.w <= inner && r.placed.h <= 39, what);
    assert.ok(Math.abs(r.placed.w - inner) <= 1 || Math.abs(r.placed.h - 39) <= 1, `${what} ${JSON.stringify(r.placed)}`);
    assert.ok(borderWhite(r), what);
    const j = judge(r, photo);
    assert.ok(j.inkAll > 40, `${what}: ${j.inkAll}`);
    assert.ok(j.ink > 0.85, `${what}: ink kept ${j.ink}`);
    assert.ok(j.paper > 0.97, `${what}: paper white ${j.paper}`);
  }
  // Under uneven light the standard crop measures each pixel against the paper's own light
  // there too: the ink kept, the sheet white; the removal is never less white.
  const std = judge(S.standardCrop(even.img, 38), even);
  assert.ok(std.ink > 0.85);
  assert.ok(std.paper > 0.97, `standard crop paper ${std.paper}`);
  assert.ok(std.paper <= judge(S.removeBackground(even.img, 38), even).paper);
  assert.equal(S.removeBackground(small.img, 38).status, 'Sfondo della firma rimosso. Verifica che nessun tratto sottile sia scomparso.');
});

test('a phone photo of the sheet: the signature fills the document, not the sheet, its shadow or its edge', () => {
  const cases = [
    // A hard shadow's edge crosses the crop: the standard crop keeps it faintly (the tones of
    // the sheet are what it keeps); removing the background takes it away.
    ['shadow over the corner and the sheet\'s edge', paperSignaturePhoto(1600, 1000, { shadow: true, edge: true }), true],
    ['a hard shadow across the signature', paperSignaturePhoto(1600, 1000, { shadow: true, shadowAt: 1.0, shadowEdge: 0.005, grain: 14 }), false],
    ['dust, grain and perspective', paperSignaturePhoto(1600, 1000, { dust: 300, grain: 12, perspective: 0.25, edge: true }), true],
  ];
  for (const [what, photo, cropWhite] of cases) {
    for (const [how, run, inner] of [['standard crop', S.standardCrop, 224], ['removal', S.removeBackground, 222]]) {
      const r = run(photo.img, 38);
      // The strokes' box, not the sheet's, is fitted to the document's inner box.
      assert.ok(Math.abs(r.placed.w - inner) <= 1 || Math.abs(r.placed.h - 39) <= 1, `${what}, ${how}: ${JSON.stringify(r.placed)}`);
      assert.ok(r.box.w < 0.6 * photo.img.width, `${what}, ${how}: box ${JSON.stringify(r.box)}`);
      assert.ok(borderWhite(r), `${what}, ${how}`);
      const j = judge(r, photo);
      assert.ok(j.ink > 0.85, `${what}, ${how}: ink kept ${j.ink}`);
      if (cropWhite || run === S.removeBackground) assert.ok(j.paper > 0.97, `${what}, ${how}: paper white ${j.paper}`);
    }
  }
});

test('a signature drawn at the document size is kept exactly as it is', () => {
  const drawn = image(236, 47);
  for (let x = 20; x < 210; x++) drawn.data.set([0, 0, 0], (Math.round(23 + 9 * Math.sin(x / 8)) * 236 + x) * 4);
  for (const run of [S.standardCrop, S.removeBackground]) {
    const r = run(drawn, 38);
    assert.deepEqual([r.width, r.height], [236, 47]);
    assert.deepEqual(Buffer.from(r.data), Buffer.from(drawn.data));
  }
});

test('signature refusals', () => {
  const blank = image(800, 400, [240, 240, 240]);
  const dark = image(800, 400, [60, 60, 60]);
  // More than 42 % of the picture darker than the ink limit, yet on light paper tiles.
  const text = image(800, 400, [235, 235, 235]);
  for (let y = 0; y < 400; y++) for (let x = 0; x < 800; x++) if ((x >> 2) % 4 !== 0 && x > 40 && x < 760 && y > 10 && y < 390) text.data.set([40, 40, 40], (y * 800 + x) * 4);
  const dots = image(800, 400, [240, 240, 240]);
  for (let k = 0; k < 6; k++) dots.data.set([20, 20, 20], ((200 + k) * 800 + 400) * 4);
  const cases = [
    ['blank, standard', () => S.standardCrop(blank, 38), 'Firma non rilevata. Usa una scansione nitida su foglio chiaro.'],
    ['six dots, standard', () => S.standardCrop(dots, 38), 'Firma non rilevata. Usa una scansione nitida su foglio chiaro.'],
    ['blank, removal', () => S.removeBackground(blank, 38), 'Firma non riconosciuta: prova una foto più nitida.'],
    ['dark, removal', () => S.removeBackground(dark, 38), 'Sfondo troppo scuro: usa una foto della firma su foglio chiaro.'],
    ['text, standard', () => S.standardCrop(text, 38), 'Immagine troppo scura o con troppo testo: isola la firma prima di caricarla.'],
    ['text, removal', () => S.removeBackground(text, 38), 'Troppi segni o sfondo non uniforme: ritaglia prima il foglio attorno alla firma.'],
  ];
  for (const [what, fn, message] of cases) assert.throws(fn, (e) => e.message === message, what);
  // Unreadable sensitivity values fall back to 38; the shortcut is 22.
  for (const v of ['', null, undefined, 'abc', NaN]) assert.equal(S.sensitivityOf(v), 38);
  assert.equal(S.sensitivityOf('55'), 55);
  assert.equal(S.THIN_STROKE_SENSITIVITY, 22);
});

// A codec made of libjpeg-turbo's command-line tools, so the encoder runs on a real JPEG
// codec under node: "canvases" are {data, width, height}.
function toPPM({ data, width, height }) {
  const head = Buffer.from(`P6\n${width} ${height}\n255\n`);
  const body = Buffer.alloc(width * height * 3);
  for (let i = 0; i < width * height; i++) {
    body[i * 3] = data[i * 4];
    body[i * 3 + 1] = data[i * 4 + 1];
    body[i * 3 + 2] = data[i * 4 + 2];
  }
  return Buffer.concat([head, body]);
}
function fromPPM(buf) {
  const text = buf.subarray(0, 64).toString('latin1');
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(text);
  const width = Number(m[1]), height = Number(m[2]);
  const px = buf.subarray(m[0].length);
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; i++) data.set([px[i * 3], px[i * 3 + 1], px[i * 3 + 2], 255], i * 4);
  return { data, width, height };
}
const cliCodec = {
  pixels: (c) => c,
  async encode(c, q) {
    const out = execFileSync('cjpeg', ['-quality', String(Math.round(q * 100)), '-sample', '2x2'], { input: toPPM(c) });
    return new Blob([out], { type: 'image/jpeg' });
  },
  async decode(blob) {
    return fromPPM(execFileSync('djpeg', ['-pnm'], { input: Buffer.from(await blob.arrayBuffer()) }));
  },
};

function photoCanvas() {
  // A smooth portrait-like picture with some detail: fits 35,000 bytes easily.
  const img = image(260, 315);
  for (let y = 0; y < 315; y++) {
    for (let x = 0; x < 260; x++) {
      const d = Math.hypot(x - 130, y - 140);
      const v = d < 80 ? [200 - d / 2, 160 - d / 3, 135] : [250, 250, 250];
      img.data.set([...v.map((c) => c + ((x * 7 + y * 13) % 9)), 255], (y * 260 + x) * 4);
    }
  }
  return img;
}
function noiseCanvas(w, h) {
  const rnd = random(42);
  const img = image(w, h);
  for (let i = 0; i < w * h * 4; i++) if (i % 4 !== 3) img.data[i] = Math.floor(rnd() * 256);
  return img;
}

test('the JPEG encoder under both byte limits, its output decoded', async () => {
  const sig = S.standardCrop(signaturePhoto(1200, 600).img, 38);
  const cases = [['photo', photoCanvas(), 35000], ['signature', sig, 20000]];
  for (const [what, canvas, limit] of cases) {
    const notices = [];
    const blob = await S.jpeg(canvas, limit, (t, k) => notices.push([t, k]), cliCodec);
    assert.ok(blob.size > 120 && blob.size <= limit, `${what}: ${blob.size}`);
    const back = await cliCodec.decode(blob);
    assert.equal(back.width, canvas.width);
    assert.equal(back.height, canvas.height);
    assert.ok(S.psnr(canvas.data, back.data) > 30, what);
    assert.deepEqual(notices, [], what);
    assert.ok(Number.isInteger(S.timings.jpegMs));
  }
});

test('the JPEG encoder refuses what it cannot fit or verify', async () => {
  const noise = noiseCanvas(520, 630);
  await assert.rejects(S.jpeg(noise, 35000, null, cliCodec),
    (e) => e.message === 'JPEG oltre il limite di 35000 byte. Modifica l’immagine e riprova.');
  // A codec that changes the size, or loses too much, or cannot decode.
  const canvas = photoCanvas();
  const resized = { ...cliCodec, decode: async () => image(259, 315) };
  await assert.rejects(S.jpeg(canvas, 35000, null, resized), (e) => e.message === 'JPEG: dimensioni cambiate durante la compressione.');
  const ruined = { ...cliCodec, decode: async () => noiseCanvas(260, 315) };
  await assert.rejects(S.jpeg(canvas, 35000, null, ruined),
    (e) => e.message === 'Compressione JPEG troppo aggressiva. Controlla i dettagli prima di salvare.');
  const blind = { ...cliCodec, decode: async () => { throw new Error('no decoder'); } };
  const notes = [];
  const blob = await S.jpeg(canvas, 35000, (t, k) => notes.push([t, k]), blind);
  assert.ok(blob.size <= 35000);
  assert.deepEqual(notes, [['JPEG verificato nel peso, ma il confronto visivo automatico non è disponibile in questo browser.', 'info']]);
  // A weak but acceptable result is accepted with a notice giving the PSNR to one decimal.
  const soft = { ...cliCodec, decode: async () => {
    const d = new Uint8ClampedArray(canvas.data);
    for (let i = 0; i < d.length; i++) if (i % 4 !== 3) d[i] = Math.max(0, d[i] - 30);
    return { data: d, width: 260, height: 315 };
  } };
  const low = [];
  await S.jpeg(canvas, 35000, (t, k) => low.push([t, k]), soft);
  assert.equal(low.length, 1);
  assert.match(low[0][0], /^JPEG compresso: controlla i dettagli nella preview prima di salvare\. PSNR stimato 1[89]\.\d dB\.$/);
  assert.equal(low[0][1], 'info');
  // The encoder stops at the first quality that fits.
  const tried = [];
  const counting = { ...cliCodec, encode: async (c, q) => { tried.push(q); return cliCodec.encode(c, q); } };
  await S.jpeg(canvas, 35000, null, counting);
  assert.deepEqual(tried, [0.91]);
});

test('PSNR', () => {
  const a = photoCanvas();
  assert.equal(S.psnr(a.data, new Uint8ClampedArray(a.data)), 99);
  const b = new Uint8ClampedArray(a.data);
  for (let i = 0; i < b.length; i += 4) b[i] = Math.min(255, b[i] + 10);
  const p = S.psnr(a.data, b);
  assert.ok(p > 20 && p < 40);
  assert.deepEqual(S.verdict(a, { ...a }), { psnr: 99, status: null });
});

test('the signature tab: load, slider, background removal, restore, thin strokes', () => {
  const St = S.signSteps;
  const photo = signaturePhoto(1200, 700).img;
  const empty = { signSource: null, signFinal: null, signatureCleaned: false, confirmed: false, threshold: 38 };
  const need = [
    ['removeBackground', 'Carica prima la firma dal computer.'],
    ['restore', 'Carica prima una firma.'],
    ['thinStrokes', 'Carica prima una firma.'],
  ];
  for (const [step, text] of need) assert.deepEqual(St[step](empty).sign, { text, kind: 'error' }, step);
  // A failed load clears both images and speaks on the main line.
  let r = St.load({ ...empty, signSource: photo, signFinal: {} }, image(400, 200, [240, 240, 240]));
  assert.equal(r.state.signSource, null);
  assert.equal(r.state.signFinal, null);
  assert.deepEqual(r.main, { text: 'Firma non rilevata. Usa una scansione nitida su foglio chiaro.', kind: 'error' });
  r = St.load({ ...empty, signatureCleaned: true, confirmed: true }, photo);
  assert.equal(r.state.signFinal.width, 236);
  assert.deepEqual([r.state.signatureCleaned, r.state.confirmed], [false, false]);
  assert.deepEqual(r.sign, { text: 'Firma isolata e centrata. Verifica che siano presenti tutti i tratti.', kind: 'success' });
  assert.deepEqual(St.ready(r.state, r.sign).sign,
    { text: 'Firma pronta. Per eliminare ombre e sfondo del foglio premi Rimuovi sfondo firma.', kind: 'info' });
  assert.deepEqual(St.ready(r.state, { text: 'x', kind: 'error' }).sign, { text: 'x', kind: 'error' });
  // Background removal marks the result as cleaned; the slider keeps the mark.
  r = St.removeBackground({ ...r.state, confirmed: true });
  assert.deepEqual([r.state.signatureCleaned, r.state.confirmed], [true, false]);
  assert.deepEqual(r.sign, { text: 'Sfondo della firma rimosso. Verifica che nessun tratto sottile sia scomparso.', kind: 'success' });
  r = St.slider(r.state, '45');
  assert.equal(r.state.threshold, 45);
  assert.equal(r.state.signatureCleaned, true);
  // Restore clears it; thin strokes always leave the slider at 22.
  r = St.restore({ ...r.state, confirmed: true });
  assert.deepEqual([r.state.signatureCleaned, r.state.confirmed], [false, false]);
  assert.deepEqual(r.sign, { text: 'Ripristinato il ritaglio standard.', kind: 'success' });
  for (const start of [20, 38, 80]) {
    const t = St.thinStrokes({ ...r.state, threshold: start });
    assert.equal(t.state.threshold, 22);
    assert.deepEqual(t.sign, { text: 'Sensibilità aumentata per tratti isolati. Controlla anche eventuali segni del foglio.', kind: 'success' });
  }
  // A slider move whose crop fails clears the result and speaks on the signature line.
  const dark = St.slider({ ...r.state, signSource: image(300, 200, [30, 30, 30]) }, 38);
  assert.equal(dark.state.signFinal, null);
  assert.equal(dark.sign.kind, 'error');
});
