// Where the document photo is cut: the whole head with room above, chin to crown 70–80 %
// of the height, the face centred; from the person mask's crown or the face box alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadClient } from './synthetic.mjs';

const F = loadClient('framing.js', 'OVFraming');

// A head in a W × H picture as the detector and the person model see it: the detector's box
// (w × h at x, y), the crown `crownAbove` box heights above it (0.7 on the portraits
// measured; more with full hair), the chin 0.14 below it, shoulders below the chin; and a
// 256 × 256 person mask of that silhouette.
function head(W, H, { x, y, w, h, crownAbove = 0.7 }) {
  const crown = y - crownAbove * h, chin = y + 1.14 * h;
  const cx = x + w / 2, cy = (crown + chin) / 2, rx = 0.62 * w, ry = (chin - crown) / 2;
  const data = new Float32Array(256 * 256);
  for (let my = 0; my < 256; my++) {
    for (let mx = 0; mx < 256; mx++) {
      const px = (mx + 0.5) * W / 256, py = (my + 0.5) * H / 256;
      const inHead = ((px - cx) / rx) ** 2 + ((py - cy) / ry) ** 2 < 1;
      const inBody = py > chin - 0.1 * h && Math.abs(px - cx) < 0.5 * w + 1.5 * (py - chin + 0.1 * h);
      data[my * 256 + mx] = inHead || inBody ? 0.98 : 0.01;
    }
  }
  return { face: { x, y, w, h }, crown, chin, mask: { width: 256, height: 256, data } };
}

test('the whole head with room above, from the mask or from the box alone', () => {
  const cases = [
    ['a portrait, head in the upper half', 1200, 1600, { x: 480, y: 420, w: 240, h: 240 }],
    ['a landscape photo, small head', 1800, 1200, { x: 800, y: 380, w: 150, h: 150 }],
    ['full hair', 1200, 1600, { x: 480, y: 520, w: 240, h: 240, crownAbove: 1.0 }],
    ['short hair', 900, 1200, { x: 360, y: 300, w: 180, h: 180, crownAbove: 0.55 }],
    ['off to the left', 1600, 1200, { x: 250, y: 330, w: 200, h: 200 }],
  ];
  for (const [what, W, H, box] of cases) {
    const t = head(W, H, box);
    for (const crown of [F.crownFromMask(t.mask, W, H, t.face), null]) {
      const how = `${what}, ${crown === null ? 'box alone' : 'mask'}`;
      const r = F.headFrame(W, H, t.face, crown);
      assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.w <= W + 1e-6 && r.y + r.h <= H + 1e-6, `${how}: inside`);
      assert.ok(Math.abs(r.w / r.h - 260 / 315) < 1e-9, `${how}: proportion`);
      // Measured against the drawn head, not against the rule's own guess.
      const share = (t.chin - t.crown) / r.h;
      const crownAt = (t.crown - r.y) / r.h;
      assert.ok(crownAt >= 0.03, `${how}: crown ${crownAt} from the top`);
      assert.ok(t.chin < r.y + r.h, `${how}: chin inside`);
      if (crown !== null || box.crownAbove === undefined) assert.ok(share >= 0.7 && share <= 0.8, `${how}: head ${share}`);
      const centre = Math.abs(box.x + box.w / 2 - (r.x + r.w / 2)) / r.w;
      assert.ok(centre < 0.01 || r.x === 0, `${how}: centre ${centre}`);
    }
  }
});

test('the crown from the mask: the hair above the face, not a raised hand beyond the head', () => {
  const W = 800, H = 1000;
  const t = head(W, H, { x: 300, y: 330, w: 200, h: 200 });
  const crown = F.crownFromMask(t.mask, W, H, t.face);
  assert.ok(Math.abs(crown - t.crown) <= H / 256 + 1, `crown ${crown}, drawn ${t.crown}`);
  // A hand raised over the head: the mask runs up to the picture's top.
  const raised = { ...t.mask, data: Float32Array.from(t.mask.data) };
  for (let y = 0; y < 256; y++) for (let x = 110; x < 146; x++) raised.data[y * 256 + x] = 1;
  const r = F.headFrame(W, H, t.face, F.crownFromMask(raised, W, H, t.face));
  assert.deepEqual(r, F.headFrame(W, H, t.face, null), 'a crown beyond any head falls back to the box');
  assert.equal(F.crownFromMask({ width: 4, height: 4, data: new Float32Array(16) }, W, H, t.face), null);
});

test('a picture tight around the head gives the largest cut that fits, and says so', () => {
  const W = 600, H = 700;
  const face = { x: 170, y: 200, w: 260, h: 300 };
  const r = F.headFrame(W, H, face, null);
  assert.ok(Math.abs(r.h - Math.min(H, W * 315 / 260)) < 1e-9);
  const m = F.measures(r, face, null);
  assert.ok(m.head > 0.8);
  assert.ok(F.warnings(m).includes('volto potenzialmente troppo grande'));
});

test('geometry warnings follow the measures, in their order', () => {
  const ok = { head: 0.75, crownMargin: 0.1, chinMargin: 0.15, centre: 0 };
  const cases = [
    [null, ['volto non rilevato']],
    [ok, []],
    [{ ...ok, head: 0.69 }, ['volto potenzialmente troppo piccolo']],
    [{ ...ok, head: 0.81 }, ['volto potenzialmente troppo grande']],
    [{ ...ok, crownMargin: 0.02 }, ['margine superiore ridotto']],
    [{ ...ok, crownMargin: -0.01, head: 0.85 }, ['volto potenzialmente troppo grande', 'margine superiore ridotto']],
    [{ ...ok, centre: 0.08 }, ['volto non centrato']],
    [{ ...ok, chinMargin: -0.02 }, ['margine inferiore ridotto']],
  ];
  for (const [m, want] of cases) assert.deepEqual(F.warnings(m), want, JSON.stringify(m));
});

test('the face problems that need a second confirmation, named', () => {
  const face = { x: 0.3, y: 0.3, w: 0.35, h: 0.35 };
  const cases = [
    [1, face, [], null],
    [2, null, [], 'più volti nella foto'],
    [3, face, [], 'più volti nella foto'],
    [0, null, [], 'nessun volto rilevato'],
    [null, null, [], 'nessun volto rilevato'],
    [1, face, ['volto potenzialmente troppo piccolo'], 'volto potenzialmente troppo piccolo'],
    [1, face, ['volto tagliato'], 'volto tagliato'],
    [1, face, ['volto non centrato', 'margine inferiore ridotto'], 'volto non centrato'],
    // warnings that a look settles are no problem of the face
    [1, face, ['margine superiore ridotto', 'volto potenzialmente troppo grande'], null],
  ];
  for (const [faces, cropFace, geometry, want] of cases) {
    assert.equal(F.faceProblem(faces, cropFace, geometry), want, JSON.stringify([faces, geometry]));
  }
});
