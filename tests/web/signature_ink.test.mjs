// The ink of signatures photographed on paper, against the strokes drawn at test time:
// uneven light, shadows soft and hard, grain, dust, the sheet's edge with the desk beyond,
// perspective, a thin light pen; and what is not a signature.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadClient, paperSignaturePhoto, paperCases, signaturePhoto, inkScores, image } from './synthetic.mjs';

const K = loadClient('signature-ink.js', 'OVSignatureInk');

test('ink precision and recall of at least 0.9 on every photographed sheet', () => {
  for (const { what, options, width, height } of paperCases) {
    const p = paperSignaturePhoto(width, height, options);
    const r = K.findInk(p.img);
    const s = inkScores(r.strength, p.ink, width, height);
    assert.ok(s.precision >= 0.9 && s.recall >= 0.9, `${what}: precision ${s.precision}, recall ${s.recall}`);
    // The box holds the strokes and little else: the sheet's edge and shadow are left out.
    let minX = width, maxX = 0;
    for (let i = 0; i < p.ink.length; i++) if (p.ink[i]) { const x = i % width; minX = Math.min(minX, x); maxX = Math.max(maxX, x); }
    assert.ok(r.box.w <= 1.05 * (maxX - minX + 1), `${what}: box ${JSON.stringify(r.box)}`);
  }
  for (const options of [{}, { shadow: true }, { thin: true }]) {
    const p = signaturePhoto(2000, 1200, options);
    const s = inkScores(K.findInk(p.img).strength, p.ink, 2000, 1200);
    assert.ok(s.precision >= 0.9 && s.recall >= 0.9, `${JSON.stringify(options)}: ${JSON.stringify(s)}`);
  }
});

test('grain is never made darker: paper away from the strokes comes out white', () => {
  const width = 1200, height = 800;
  const p = paperSignaturePhoto(width, height, { grain: 18, shadow: true, shadowAt: 1.0, shadowEdge: 0.01, edge: true });
  const r = K.findInk(p.img);
  let paper = 0, darkened = 0;
  // Beyond a stroke's soft rim (three pixels), every pixel is paper.
  for (let y = 3; y < height - 3; y++) {
    for (let x = 3; x < width - 3; x++) {
      let nearInk = false;
      for (let dy = -3; dy <= 3 && !nearInk; dy++) for (let dx = -3; dx <= 3; dx++) if (p.ink[(y + dy) * width + x + dx]) nearInk = true;
      if (nearInk) continue;
      paper++;
      if (r.strength[y * width + x] > 0) darkened++;
    }
  }
  assert.equal(darkened, 0, `${darkened} of ${paper} paper pixels`);
});

test('no signature, a dark sheet, a sheet covered in marks: Italian refusals', () => {
  const blank = paperSignaturePhoto(1200, 800, { strokes: false, shadow: true, edge: true, dust: 300, grain: 14 }).img;
  const dark = image(800, 500, [60, 60, 62]);
  // A dense grid of pen lines over most of the sheet.
  const marks = image(600, 400);
  for (let y = 30; y < 370; y++) {
    for (let x = 30; x < 570; x++) {
      const o = (y * 600 + x) * 4;
      if (x % 4 < 2 || y % 4 < 2) marks.data[o] = marks.data[o + 1] = marks.data[o + 2] = 20;
    }
  }
  const cases = [
    [blank, K.MSG.noSignature],
    [dark, K.MSG.paperDark],
    [marks, K.MSG.tooManyMarks],
  ];
  for (const [img, message] of cases) {
    assert.throws(() => K.findInk(img), (e) => e.message === message, message);
  }
});

test('a drawn signature of the document size on white is recognised as such', () => {
  const drawn = image(236, 47);
  for (let x = 20; x < 210; x++) {
    const y = Math.round(23 + 10 * Math.sin(x / 9));
    const o = (y * 236 + x) * 4;
    drawn.data[o] = drawn.data[o + 1] = drawn.data[o + 2] = 0;
  }
  assert.equal(K.isDrawn(drawn), true);
  assert.equal(K.isDrawn(paperSignaturePhoto(236, 47).img), false, 'a photo of that size is not white enough');
  assert.equal(K.isDrawn(image(300, 60)), false);
});
