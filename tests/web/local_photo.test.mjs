// OVLocalPhoto's plain functions under node: warnings, detection results, the lighting
// correction, the AI composition on synthetic six-mask segmentations and the conservative
// local engine on synthetic portraits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadClient, portrait, masksOf, personMaskOf, image } from './synthetic.mjs';

const page = loadClient(['framing.js', 'local-photo.js']);
const P = page.OVLocalPhoto, F = page.OVFraming;

function throwsWith(fn, message) {
  assert.throws(fn, (e) => e instanceof Error && e.message === message, message);
}

test('geometry warnings follow the framing measures, in their order', () => {
  // A box of height h at y (fractions of the cut): the crown guessed 0.78 h above it, the
  // chin 0.15 h below it, so chin to crown is 1.93 h; the mask's crown replaces the guess.
  const good = { x: 0.3, y: 0.4, w: 0.4, h: 0.39 };
  const cases = [
    [null, null, ['volto non rilevato']],
    [{ x: 0.3, y: 0.2, w: 0, h: 0.4 }, null, ['volto tagliato']],
    [{ x: 0.8, y: 0.2, w: 0.3, h: 0.4 }, null, ['volto tagliato']],
    [{ x: 0.3, y: -0.01, w: 0.4, h: 0.4 }, null, ['volto tagliato']],
    [{ x: 0.3, y: 0.2, w: 0.4, h: NaN }, null, ['volto tagliato']],
    [good, null, []],
    // chin to crown 0.695 and 0.811 of the height: outside 70–80 %
    [{ ...good, h: 0.36 }, null, ['volto potenzialmente troppo piccolo']],
    [{ ...good, h: 0.42 }, null, ['volto potenzialmente troppo grande']],
    // the crown 2.6 % from the top: inside the top 3 %
    [{ ...good, y: 0.33 }, null, ['margine superiore ridotto']],
    // the face's centre 6 % and 8 % of the width off the middle (7 % accepted)
    [{ ...good, x: 0.36 }, null, []],
    [{ ...good, x: 0.38 }, null, ['volto non centrato']],
    [{ ...good, x: 0.22 }, null, ['volto non centrato']],
    // the chin below the bottom
    [{ ...good, y: 0.56 }, null, ['margine inferiore ridotto']],
    [{ x: 0.6, y: 0.02, w: 0.4, h: 0.2 }, null, ['volto potenzialmente troppo piccolo', 'margine superiore ridotto', 'volto non centrato']],
    [{ x: 0.3, y: 0.35, w: 0.4, h: 0.6 }, null, ['volto potenzialmente troppo grande', 'margine superiore ridotto', 'margine inferiore ridotto']],
    // the mask's crown: higher hair than the guess, still inside the limits, or too near the top
    [{ ...good, y: 0.33 }, 0.05, []],
    [good, 0.05, []],
    [good, 0.02, ['volto potenzialmente troppo grande', 'margine superiore ridotto']],
    // a crown far above any head (a raised hand) is not believed: the guess stands
    [{ ...good, y: 0.33 }, -0.5, ['margine superiore ridotto']],
  ];
  for (const [box, crown, want] of cases) {
    assert.deepEqual(P.geometryWarnings(box, crown), want, JSON.stringify([box, crown]));
    // One source for the numbers: the framing's own warnings over its own measures.
    if (P.validBox(box)) assert.deepEqual(want, F.warnings(F.measures({ x: 0, y: 0, w: 1, h: 1 }, box, crown)));
  }
  assert.deepEqual(P.geometryWarnings(good), []);
});

test('detection results and the single-face rule', () => {
  const box = (x, y, w, h) => ({ originX: x, originY: y, width: w, height: h });
  const cases = [
    [[], 512, 512, { count: 0, face: null }],
    [[box(10, 10, 50, 50), box(200, 10, 50, 50)], 512, 512, { count: 2, face: null }],
    [[box(177, 82, 95, 95)], 512, 512, { count: 1, face: { x: 177 / 512, y: 82 / 512, w: 95 / 512, h: 95 / 512 } }],
    [[box(177, 82, 0, 95)], 512, 512, { count: 1, face: null }],
    [[box(-3, 82, 95, 95)], 512, 512, { count: 1, face: null }],
    [[box(450, 82, 95, 95)], 512, 512, { count: 1, face: null }],
    [[null], 512, 512, { count: 1, face: null }],
    [[box(177, 82, 95, 95)], 0, 512, { count: 1, face: null }],
  ];
  for (const [boxes, w, h, want] of cases) assert.deepEqual({ ...P.detectionResult(boxes, w, h) }, want);
  const face = { x: 0.3, y: 0.2, w: 0.3, h: 0.3 };
  assert.deepEqual(P.requireSingleFace({ count: 1, face }), face);
  throwsWith(() => P.requireSingleFace({ count: 2, face: null }), 'Più volti nel ritaglio: isola un solo volto prima di rimuovere lo sfondo.');
  throwsWith(() => P.requireSingleFace({ count: 3, face }), 'Più volti nel ritaglio: isola un solo volto prima di rimuovere lo sfondo.');
  for (const r of [null, { count: 0, face: null }, { count: 1, face: null }, { count: 1, face: { x: 0.9, y: 0, w: 0.3, h: 0.3 } }]) {
    throwsWith(() => P.requireSingleFace(r), 'Volto non rilevato con sicurezza: correggi il ritaglio o mantieni l’originale.');
  }
});

// A face of `n` grey pixels of value `v` (weight 255), plus extra pixels [value, weight].
function faceCase(n, v, extra = []) {
  const total = n + extra.length;
  const img = image(total, 1, [v, v, v]);
  const weights = new Uint8Array(total).fill(255);
  extra.forEach(([value, weight, rgb], k) => {
    img.data.set(rgb ?? [value, value, value], (n + k) * 4);
    weights[n + k] = weight;
  });
  return { px: img.data, w: total, weights };
}

test('lighting: the worked example and its limits', () => {
  // Mean 100, no shadows: raise 3.3, lower 0; a pixel at 150 keeps its value.
  let c = faceCase(300, 100, [[150, 100], [100, 128], [252, 255, [252, 200, 190]], [3, 50, [3, 90, 90]]]);
  const plan = P.lightingPlan(c.px, c.w, 1, c.weights);
  assert.equal(plan.n, 301);
  assert.ok(Math.abs(plan.raise - 0.22 * (115 - plan.mean)) < 1e-9);
  const c100 = faceCase(300, 100);
  const p100 = P.lightingPlan(c100.px, c100.w, 1, c100.weights);
  assert.ok(Math.abs(p100.mean - 100) < 1e-9);
  assert.ok(Math.abs(p100.raise - 3.3) < 1e-9);
  assert.equal(p100.lower, 0);
  c = faceCase(300, 100, [[150, 100], [100, 128], [252, 100, [252, 200, 190]], [120, 100, [3, 90, 90]]]);
  const r = P.balanceLighting(c.px, c.w, 1, c.weights);
  assert.deepEqual({ ...r }, { applied: true, clipped: false, shadow: false });
  assert.deepEqual([...c.px.slice(0, 3)], [102, 102, 102]);               // 100 + 3.3 × 0.5 (luminance 100)
  assert.deepEqual([...c.px.slice(300 * 4, 300 * 4 + 3)], [150, 150, 150]); // luminance 150: untouched
  assert.deepEqual([...c.px.slice(302 * 4, 302 * 4 + 3)], [252, 200, 190]); // a clipped channel: untouched
  assert.deepEqual([...c.px.slice(303 * 4, 303 * 4 + 3)], [3, 90, 90]);     // a channel below 4: untouched
  // Fewer than 100 face pixels: nothing changes.
  c = faceCase(99, 60);
  const before = [...c.px];
  assert.deepEqual({ ...P.balanceLighting(c.px, c.w, 1, c.weights) }, { applied: false, clipped: false, shadow: false });
  assert.deepEqual([...c.px], before);
  // A bright face is lowered; shadows and clipping are reported.
  c = faceCase(200, 230);
  assert.ok(Math.abs(P.lightingPlan(c.px, c.w, 1, c.weights).lower - 7.6) < 1e-9);
  P.balanceLighting(c.px, c.w, 1, c.weights);
  assert.ok(c.px[0] < 230);
  c = faceCase(200, 40, Array.from({ length: 20 }, () => [251, 255]));
  const dark = P.balanceLighting(c.px, c.w, 1, c.weights);
  assert.equal(dark.shadow, true);
  assert.equal(dark.clipped, true);
  assert.equal(P.lightingPlan(faceCase(200, 40).px, 200, 1, new Uint8Array(200).fill(255)).raise, 12);
});

test('AI composition: subject kept, wall white, risk on the soft edge only', () => {
  const p = portrait();
  const src = { ...p.img, data: new Uint8ClampedArray(p.img.data) };
  const r = P.composePixels(src, masksOf(p), 'standard');
  assert.deepEqual(src.data, p.img.data, 'the input pixels are unchanged');
  assert.equal(r.engine, 'ai');
  const { width, height } = p.img;
  let wallWhite = 0, wall = 0;
  for (let i = 0; i < width * height; i++) {
    const o = i * 4;
    assert.equal(r.pixels[o + 3], 255);
    if (p.region[i] === 0) {
      wall++;
      if (r.pixels[o] === 255 && r.pixels[o + 1] === 255 && r.pixels[o + 2] === 255) wallWhite++;
    } else if (p.region[i] === 1 || p.region[i] === 4) {
      assert.deepEqual([...r.pixels.slice(o, o + 3)], [...p.img.data.slice(o, o + 3)], `subject pixel ${i}`);
    }
  }
  assert.ok(wallWhite / wall > 0.97, `wall white ${wallWhite / wall}`);
  assert.ok(r.removed > 0.3 && r.removed < 0.85);
  assert.ok(r.ratio < 0.05);
  assert.equal(typeof r.lighting.applied, 'boolean');
});

test('person-mask composition: old background left and subject lost within 1 % on every wall', () => {
  const walls = [
    ['plain light wall', {}],
    ['patterned blue wall', { pattern: true }],
    ['dark grey wall', { wall: [90, 92, 96] }],
    ['grainy warm wall', { wall: [214, 190, 160], noise: 12 }],
  ];
  for (const [what, options] of walls) {
    const p = portrait(390, 472, options);
    const src = { ...p.img, data: new Uint8ClampedArray(p.img.data) };
    const r = P.composePersonPixels(src, personMaskOf(p), p.face, 'standard');
    assert.deepEqual(src.data, p.img.data, `${what}: the input pixels are unchanged`);
    assert.equal(r.engine, 'ai');
    const { width, height } = p.img;
    let wall = 0, left = 0, subject = 0, lost = 0;
    for (let i = 0; i < width * height; i++) {
      const o = i * 4;
      const diff = Math.max(...[0, 1, 2].map((k) => Math.abs(r.pixels[o + k] - p.img.data[o + k])));
      if (p.region[i] === 0) {
        wall++;
        // Background left: a wall pixel still more than a tenth of the way from white.
        if (Math.min(r.pixels[o], r.pixels[o + 1], r.pixels[o + 2]) < 230) left++;
      } else {
        subject++;
        // Subject lost: a subject pixel faded by more than a quarter towards white.
        const fade = Math.max(...[0, 1, 2].map((k) => (r.pixels[o + k] - p.img.data[o + k]) / Math.max(1, 255 - p.img.data[o + k])));
        if (fade > 0.25 && diff > 12) lost++;
      }
    }
    assert.ok(left / wall <= 0.01, `${what}: background left ${left / wall}`);
    assert.ok(lost / subject <= 0.01, `${what}: subject lost ${lost / subject}`);
  }
});

test('person-mask composition: the face is never repainted, even where the mask misses it', () => {
  const p = portrait();
  const mask = personMaskOf(p);
  // The model misses the middle of the face (a hand-sized hole in the mask).
  const fx = p.face.x + p.face.w / 2, fy = p.face.y + p.face.h / 2;
  for (let y = 0; y < mask.height; y++) {
    for (let x = 0; x < mask.width; x++) {
      if (Math.abs(x / mask.width - fx) < 0.06 && Math.abs(y / mask.height - fy) < 0.06) mask.data[y * mask.width + x] = 0.01;
    }
  }
  const r = P.composePersonPixels(p.img, mask, p.face, 'standard');
  const { width } = p.img;
  const o = (Math.round(fy * p.img.height) * width + Math.round(fx * width)) * 4;
  assert.ok(Math.abs(r.pixels[o] - p.img.data[o]) <= 12, 'the centre of the face keeps its colour');
  assert.ok(r.pixels[o] < 240);
});

test('AI composition: a pixel with hair confidence 0.3 is always kept whole', () => {
  const p = portrait();
  const { width } = p.img;
  const inStripe = (x, y) => y < 20 && x >= 40 && x < 120;
  for (const background of [0, 0.5, 0.9, 1]) {
    const masks = masksOf(p, undefined, undefined, (m, i, x, y) => {
      if (!inStripe(x, y)) return;
      for (let k = 0; k < 6; k++) m[k][i] = 0;
      m[0][i] = background;
      m[1][i] = 0.3;
    });
    const r = P.composePixels(p.img, masks, 'strong');
    for (let y = 1; y < 19; y++) {
      for (let x = 41; x < 119; x++) {
        const o = (y * width + x) * 4;
        assert.deepEqual([...r.pixels.slice(o, o + 3)], [...p.img.data.slice(o, o + 3)], `background ${background} at ${x},${y}`);
        assert.equal(r.risk[o + 3], 0);
      }
    }
  }
});

test('AI composition: masks of another size are sampled bilinearly', () => {
  const p = portrait(256, 310);
  const r = P.composePixels(p.img, masksOf(p, 128, 155), 'standard');
  const full = P.composePixels(p.img, masksOf(p), 'standard');
  let differ = 0;
  for (let i = 0; i < r.pixels.length; i += 4) if (r.pixels[i] !== full.pixels[i]) differ++;
  assert.ok(differ / (r.pixels.length / 4) < 0.03, `differing share ${differ}`);
});

test('AI composition refuses bad segmentations and unreliable separations', () => {
  const p = portrait(200, 242);
  const good = masksOf(p);
  const none = masksOf(p, undefined, undefined, (m, i) => { m[0][i] = 1; for (let k = 1; k < 6; k++) m[k][i] = 0; });
  const allPerson = masksOf(p, undefined, undefined, (m, i) => { m[0][i] = 0; m[3][i] = 0.9; });
  const tinySubject = masksOf(p, undefined, undefined, (m, i, x, y) => {
    const inside = x >= 90 && x < 110 && y >= 100 && y < 120;
    for (let k = 0; k < 6; k++) m[k][i] = 0;
    if (inside) m[3][i] = 0.9; else m[0][i] = 1;
  });
  const cases = [
    ['five masks', good.slice(0, 5), 'Maschere AI incomplete.'],
    ['seven masks', [...good, good[0]], 'Maschere AI incomplete.'],
    ['no list', null, 'Maschere AI incomplete.'],
    ['zero-size mask', [...good.slice(0, 5), { width: 0, height: 0, data: new Float32Array(0) }], 'Maschere AI non valide.'],
    ['short mask', [...good.slice(0, 5), { width: 10, height: 10, data: new Float32Array(99) }], 'Maschere AI non valide.'],
    ['no subject', none, 'Soggetto non individuato con sufficiente affidabilità.'],
    ['nothing removed', allPerson, 'Separazione AI non affidabile: originale conservato.'],
    ['almost all removed', tinySubject, 'Separazione AI non affidabile: originale conservato.'],
  ];
  for (const [what, masks, message] of cases) {
    assert.throws(() => P.composePixels(p.img, masks, 'standard'), (e) => e.message === message, what);
  }
  // MediaPipe's masks answer through getAsFloat32Array.
  const mp = good.map((m) => ({ width: m.width, height: m.height, getAsFloat32Array: () => m.data }));
  assert.equal(P.composePixels(p.img, mp, 'gentle').engine, 'ai');
});

test('local engine: a portrait on a white wall keeps its shield identical', () => {
  for (const profile of ['gentle', 'standard', 'strong', 'unknown']) {
    const p = portrait();
    const copy = new Uint8ClampedArray(p.img.data);
    const r = P.cleanPixels(p.img, p.face, profile);
    assert.deepEqual(p.img.data, copy, 'the input pixels are unchanged');
    const { width, height } = p.img;
    let shielded = 0, whiteWall = 0, wall = 0;
    for (let i = 0; i < width * height; i++) {
      const o = i * 4;
      if (r.shield[i]) {
        shielded++;
        assert.deepEqual([...r.pixels.slice(o, o + 4)], [...copy.slice(o, o + 4)], `shield pixel ${i}`);
      } else if (p.region[i] === 0) {
        wall++;
        if (r.pixels[o] === 255 && r.pixels[o + 1] === 255 && r.pixels[o + 2] === 255) whiteWall++;
      }
    }
    assert.ok(shielded > 0.15 * width * height);
    assert.ok(whiteWall / wall > 0.95, `${profile}: wall turned white ${whiteWall / wall}`);
    assert.equal(r.engine, 'local');
    assert.ok(r.removed > 0.3 && r.removed < 0.8);
    assert.ok(r.ratio > 0 && r.ratio < 0.05);
  }
});

test('local engine refusals', () => {
  const p = portrait();
  const dark = portrait(390, 472, { wall: [80, 80, 85] });
  const striped = portrait(390, 472, { pattern: true });
  const cases = [
    ['no face', p.img, null, 'Volto non rilevato: mantieni l’originale o correggi il ritaglio.'],
    ['narrow face', p.img, { x: 0.45, y: 0.2, w: 0.1, h: 0.3 }, 'Ritaglio non sicuro: verifica la testa e i margini.'],
    ['short face', p.img, { x: 0.35, y: 0.2, w: 0.3, h: 0.14 }, 'Ritaglio non sicuro: verifica la testa e i margini.'],
    ['face outside', p.img, { x: 0.8, y: 0.2, w: 0.3, h: 0.3 }, 'Ritaglio non sicuro: verifica la testa e i margini.'],
    ['face covering the frame', p.img, { x: 0, y: 0, w: 1, h: 0.9 }, 'Sfondo troppo vicino al soggetto.'],
    ['dark wall', dark.img, dark.face, 'Sfondo complesso o scuro: il motore locale non può separarlo in sicurezza.'],
    ['patterned wall', striped.img, striped.face, 'Sfondo complesso o scuro: il motore locale non può separarlo in sicurezza.'],
  ];
  for (const [what, img, face, message] of cases) {
    assert.throws(() => P.cleanPixels(img, face, 'standard'), (e) => e.message === message, what);
  }
  // Too little flooded: the wall shows only in the sampled columns and the top rows.
  const W = 390, H = 472;
  const little = image(W, H, [150, 120, 100]);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      if (y < 2 || [1, 14, W - 2, 376].includes(x)) little.data.set([236, 236, 236], (y * W + x) * 4);
    }
  }
  assert.throws(() => P.cleanPixels(little, p.face, 'standard'), (e) => e.message === 'Separazione non affidabile: originale conservato.');
  // Too much flooded: a small face at the bottom of a blank picture.
  const blank = image(W, H, [240, 240, 240]);
  assert.throws(() => P.cleanPixels(blank, { x: 0.44, y: 0.85, w: 0.12, h: 0.15 }, 'standard'),
    (e) => e.message === 'Separazione non affidabile: originale conservato.');
});

test('local engine: a picture larger than 780 × 945 is still cleaned at its own size', () => {
  const p = portrait(900, 1090);
  const r = P.cleanPixels(p.img, p.face, 'standard');
  assert.equal(r.pixels.length, 900 * 1090 * 4);
  assert.equal(r.risk.length, 900 * 1090 * 4);
});
