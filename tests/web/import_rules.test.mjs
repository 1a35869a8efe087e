// The PC import editor's rules without a page: preferences, file checks, the reduction to
// 2,000 px, the automatic crop around the face, the crop rectangle for every slider setting
// (always inside the picture), the content check before a save and the brush history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadClient } from './synthetic.mjs';

const R = loadClient(['framing.js', 'ov-pc-import-rules.js'], 'OVImportRules');
const F = loadClient('framing.js', 'OVFraming');

test('preferences are read with defaults and clamped to their ranges', () => {
  const cases = [
    [null, { tab: 'photo', zoom: 100, threshold: 38, brush: 13 }],
    ['not json', { tab: 'photo', zoom: 100, threshold: 38, brush: 13 }],
    ['[1,2]', { tab: 'photo', zoom: 100, threshold: 38, brush: 13 }],
    ['{"tab":"save","zoom":400,"threshold":2,"brush":99}', { tab: 'save', zoom: 160, threshold: 20, brush: 32 }],
    ['{"tab":"other","zoom":"90","threshold":50,"brush":5}', { tab: 'photo', zoom: 90, threshold: 50, brush: 5 }],
  ];
  for (const [text, want] of cases) assert.deepEqual({ ...R.readPrefs(text) }, want, String(text));
});

test('file check: type and size', () => {
  const cases = [
    [{ name: 'a.jpg', type: 'image/jpeg', size: 10 }, null],
    [{ name: 'a.png', type: 'image/png', size: 10 }, null],
    [{ name: 'a.webp', type: '', size: 10 }, null],
    [{ name: 'a.txt', type: 'text/plain', size: 10 }, 'Usa un file JPEG, PNG o WebP.'],
    [{ name: 'a.gif', type: 'image/gif', size: 10 }, 'Usa un file JPEG, PNG o WebP.'],
    [{ name: 'a.jpg', type: 'image/jpeg', size: 18000001 }, 'File troppo grande: massimo 18 MB.'],
  ];
  for (const [file, want] of cases) assert.equal(R.fileError(file), want, file.name);
});

test('a picture is reduced to 2,000 px on its longer side', () => {
  assert.deepEqual({ ...R.reduced(4000, 3000) }, { width: 2000, height: 1500, scale: 0.5 });
  assert.deepEqual({ ...R.reduced(6000, 4000) }, { width: 2000, height: 1333, scale: 1 / 3 });
  assert.deepEqual({ ...R.reduced(800, 600) }, { width: 800, height: 600, scale: 1 });
  assert.deepEqual({ ...R.reduced(30000, 1) }, { width: 2000, height: 1, scale: 2000 / 30000 });
});

test('face boxes: size, position and edge tolerance', () => {
  const cases = [
    [{ x: 10, y: 10, w: 20, h: 20 }, true],
    [{ x: 10, y: 10, w: 19, h: 40 }, false],
    [{ x: -1, y: 10, w: 40, h: 40 }, false],
    [{ x: 70, y: 70, w: 32, h: 32 }, true],
    [{ x: 70, y: 70, w: 33, h: 30 }, false],
    [{ x: NaN, y: 0, w: 40, h: 40 }, false],
  ];
  for (const [b, want] of cases) assert.equal(R.validFaceBox(b, 100, 100), want, JSON.stringify(b));
});

test('automatic crop around the whole head of a face of 300 × 240 px', () => {
  const face = { x: 800, y: 300, w: 240, h: 300 };
  const b = R.autoCrop(2000, 1500, face);
  const r = R.cropRect(2000, 1500, b, 100, 0, 0);
  // The cut the framing rules ask for, at zoom 100 with no offsets.
  const want = F.headFrame(2000, 1500, face, null);
  for (const k of ['x', 'y', 'w', 'h']) {
    const got = { x: r.left, y: r.top, w: r.width, h: r.height }[k];
    assert.ok(Math.abs(got - want[k]) < 1e-6, `${k}: ${got} against ${want[k]}`);
  }
  const m = F.measures(want, face, null);
  assert.ok(m.head >= 0.7 && m.head <= 0.8 && m.crownMargin >= 0.03 && m.centre < 1e-9, JSON.stringify(m));
  const none = R.autoCrop(2000, 1500, null);
  assert.deepEqual({ ...none }, { baseH: 1500, cx: 1000, cy: 750 });
  assert.ok(Math.abs(R.autoCrop(300, 1500, null).baseH - 300 * 315 / 260) < 1e-9);
});

test('the crop stays inside the picture for every zoom and offset, at 260 : 315', () => {
  const sizes = [[2000, 1500], [1500, 2000], [400, 400], [2000, 300], [1, 1]];
  for (const [w, h] of sizes) {
    const faces = [null, { x: 0, y: 0, w: Math.max(20, w / 10), h: Math.max(20, h / 10) },
      { x: w * 0.8, y: h * 0.85, w: w * 0.2, h: h * 0.15 }];
    for (const face of faces) {
      const basis = R.autoCrop(w, h, face);
      for (const zoom of [80, 100, 160]) {
        for (const ox of [-100, 0, 100]) {
          for (const oy of [-100, 0, 100]) {
            const r = R.cropRect(w, h, basis, zoom, ox, oy);
            const where = JSON.stringify({ w, h, face, zoom, ox, oy, r });
            assert.ok(r.left >= 0 && r.top >= 0, where);
            assert.ok(r.left + r.width <= w + 1e-9 && r.top + r.height <= h + 1e-9, where);
            assert.ok(Math.abs(r.width / r.height - 260 / 315) < 1e-9, where);
          }
        }
      }
    }
  }
  const basis = R.autoCrop(2000, 1500, { x: 800, y: 300, w: 240, h: 300 });
  assert.ok(Math.abs(R.cropRect(2000, 1500, basis, 160, 0, 0).height - basis.baseH / 1.6) < 1e-9);
  assert.ok(Math.abs(R.cropRect(2000, 1500, basis, 80, 0, 0).height - Math.min(1500, basis.baseH * 1.25)) < 1e-9);
});

test('the automatic crop: the face centred, its box a little under two fifths of the height', () => {
  const face = { x: 800, y: 300, w: 240, h: 300 };
  const r = R.cropRect(2000, 1500, R.autoCrop(2000, 1500, face), 100, 0, 0);
  const { cropFace, geometry } = R.faceInCrop(face, r);
  assert.ok(cropFace.h > 0.36 && cropFace.h < 0.42, `face height ${cropFace.h}`);
  assert.ok(cropFace.y > 0.25 && cropFace.y < 0.45, `face top ${cropFace.y}`);
  assert.ok(geometry.centreDeviation < 1e-9);
  assert.deepEqual({ ...R.faceInCrop(null, r) }, { cropFace: null, geometry: null });
});

test('content check: white, uniform grey and a light picture are refused; a drawing is not', () => {
  const img = (w, h, f) => {
    const d = new Uint8ClampedArray(w * h * 4);
    for (let i = 0; i < w * h; i++) { const v = f(i % w, Math.floor(i / w)); d.set([v, v, v, 255], i * 4); }
    return d;
  };
  assert.equal(R.hasContent(img(260, 315, () => 255), 260, 315), false);
  assert.equal(R.hasContent(img(260, 315, () => 120), 260, 315), false);
  assert.equal(R.hasContent(img(260, 315, (x) => 230 + (x % 20)), 260, 315), false);
  assert.equal(R.hasContent(img(236, 47, (x, y) => (y === 20 && x > 30 && x < 200 ? 20 : 255)), 236, 47), true);
});

test('brush history keeps six undo copies; undo and redo walk back and forth', () => {
  const h = R.history();
  let current = 0;
  for (let stroke = 1; stroke <= 7; stroke++) { h.push(current); current = stroke; }
  assert.deepEqual({ ...h.sizes }, { undo: 6, redo: 0 });
  for (let i = 0; i < 6; i++) current = h.undo(current);
  assert.equal(current, 1); // the state before the second stroke
  assert.equal(h.undo(current), null);
  current = h.redo(current);
  assert.equal(current, 2);
  h.push(current);
  assert.equal(h.sizes.redo, 0);
});

test('rotation canvas sizes', () => {
  assert.deepEqual({ ...R.rotatedSize(2200, 1650, 90) }, { width: 1650, height: 2200 });
  const t = R.rotatedSize(2200, 1650, 2);
  assert.equal(t.width, Math.ceil(Math.cos(Math.PI / 90) * 2200 + Math.sin(Math.PI / 90) * 1650));
  assert.equal(R.summary(true, false), 'Foto pronta · Firma da caricare. Puoi salvare i file anche singolarmente.');
});

test('the save tab: its main line follows what is loaded; missing names are asked for beside the fields', () => {
  const lines = [
    [false, false, 'Carica entrambe le immagini; verifica il ritaglio prima di salvare.'],
    [true, false, 'Foto pronta: carica la firma oppure salva solo la foto.'],
    [false, true, 'Firma pronta: carica la foto oppure salva solo la firma.'],
    [true, true, 'Foto e firma pronte: controlla le anteprime e i nomi, poi salva.'],
  ];
  for (const [photo, sign, text] of lines) {
    assert.deepEqual({ ...R.readiness(photo, sign) }, { text, kind: 'info' }, `${photo} ${sign}`);
    assert.doesNotMatch(text, /^Errore/);
  }
  const ask = 'Inserisci nome e cognome.';
  const names = [
    ['Anna', 'Rossi', { text: '', emptyName: false, emptySurname: false, focus: null }],
    ['  Anna ', ' De Santis', { text: '', emptyName: false, emptySurname: false, focus: null }],
    ['', '', { text: ask, emptyName: true, emptySurname: true, focus: 'ovpiName' }],
    ['   ', 'Rossi', { text: ask, emptyName: true, emptySurname: false, focus: 'ovpiName' }],
    ['Anna', '\t ', { text: ask, emptyName: false, emptySurname: true, focus: 'ovpiSurname' }],
    [null, undefined, { text: ask, emptyName: true, emptySurname: true, focus: 'ovpiName' }],
  ];
  for (const [name, surname, want] of names) {
    assert.deepEqual({ ...R.namesCheck(name, surname) }, want, JSON.stringify([name, surname]));
  }
  assert.equal(R.namesCheck('Anna', 'Rossi'), R.NAMES_GIVEN);
  assert.ok(Object.isFrozen(R.NAMES_GIVEN));
});

// A clock whose timers fire only when the test says so.
function manualClock() {
  const timers = new Map();
  let next = 1;
  return {
    timers,
    after(ms, fn) { const h = next++; timers.set(h, { ms, fn }); return h; },
    cancel(h) { timers.delete(h); },
    fire(ms) { for (const [h, t] of [...timers]) if (t.ms === ms) { timers.delete(h); t.fn(); } },
  };
}

test('face detection is given 15 s: a detector that never answers means no face', async () => {
  assert.equal(R.FACE_TIMEOUT, 15000);
  const face = { x: 10, y: 20, w: 100, h: 120 };
  const cases = [
    ['answers in time', () => Promise.resolve(face), face, 0],
    ['fails', () => Promise.reject(new Error('wasm')), null, 0],
    ['never answers', () => new Promise(() => {}), null, 15000],
  ];
  for (const [what, detector, want, fire] of cases) {
    const clock = manualClock();
    const got = R.within(detector(), R.FACE_TIMEOUT, clock);
    assert.deepEqual([...clock.timers.values()].map((t) => t.ms), [15000], what);
    if (fire) clock.fire(fire);
    assert.deepEqual(await got, want, what);
    assert.equal(clock.timers.size, 0, what + ': the timer is gone');
  }
  // an answer after the time-out changes nothing
  const clock = manualClock();
  let answer;
  const got = R.within(new Promise((r) => { answer = r; }), R.FACE_TIMEOUT, clock);
  clock.fire(15000);
  answer(face);
  assert.equal(await got, null);
  // without a crop basis from a face the crop is the whole height, centred
  assert.deepEqual({ ...R.autoCrop(1000, 800, null) }, { baseH: 800, cx: 500, cy: 400 });
});

// The photo's state changes: state in, new state out, the given state never changed. Images
// are opaque tokens here, as canvases are to the rules.
test('the photo state changes: which photo a save takes after each step', () => {
  const empty = { original: null, face: null, baseH: 0, cx: 0, cy: 0, photoBase: null, photoHi: null, photoClean: null,
    photoHiClean: null, mode: 'original', cropFace: null, signSource: null, signFinal: null, loading: false,
    profile: 'standard', risk: null, riskRatio: 0, geometry: null };
  const S = R.photoSteps;
  const pic = { width: 1000, height: 800 };
  const face = { x: 400, y: 200, w: 200, h: 240 };
  const loaded = S.loaded(empty, pic);
  const framed = S.framed(loaded, face);
  const rect = R.cropRect(1000, 800, framed, 100, 0, 0);
  const cropped = S.cropped(framed, 'base', 'hi', rect);
  const cleaned = S.cleaned(cropped, { engine: 'ai', risk: 'map', ratio: 0.1, lighting: { applied: true } }, 'hiClean', 'clean');
  const failed = S.cleanFailed(cleaned.state, 'motore non disponibile.');
  const brushed = S.brushed(cropped, 'hiBrushed', 'brushed');
  const cases = [
    ['a decoded picture: the whole picture as basis', loaded, { original: pic, face: null, baseH: 800, cx: 500, cy: 400, mode: 'original' }, null],
    ['a face: the basis around it', framed, { face, ...R.autoCrop(1000, 800, face) }, null],
    ['a crop: the original is taken', cropped, { photoBase: 'base', photoHi: 'hi', photoClean: null, mode: 'original' }, 'base'],
    ['a removal: the cleaned photo is taken', cleaned.state, { photoClean: 'clean', photoHiClean: 'hiClean', risk: 'map', riskRatio: 0.1, mode: 'clean' }, 'clean'],
    ['a failed removal: back to the crop', failed.state, { photoClean: null, photoHiClean: null, risk: null, mode: 'original' }, 'base'],
    ['"Usa con sfondo"', S.useOriginal(cleaned.state).state, { photoClean: 'clean', mode: 'original' }, 'base'],
    ['a brush stroke', brushed, { photoClean: 'brushed', photoHiClean: 'hiBrushed', mode: 'clean' }, 'brushed'],
    ['a new crop drops every result', S.cropped(cleaned.state, 'b2', 'h2', rect), { photoClean: null, photoHiClean: null, risk: null, mode: 'original' }, 'b2'],
    ['a failed load keeps nothing', S.unloaded(cleaned.state), { original: null, photoBase: null, photoClean: null, face: null, mode: 'original' }, null],
    ['"Nuova importazione"', S.cleared({ ...cleaned.state, signFinal: 's' }), { original: null, photoBase: null, signFinal: null, mode: 'original' }, null],
    ['a draft cleaned', S.draft(empty, { original: pic, photo: 'p', photoHi: 'ph', photoClean: 'pc', photoHiClean: 'phc', mode: 'clean' }),
      { photoBase: 'p', photoClean: 'pc', mode: 'clean', baseH: 800, face: null }, 'pc'],
    ['a draft "clean" without its cleaned photo', S.draft(empty, { original: pic, photo: 'p', photoClean: null, mode: 'clean' }), { mode: 'original' }, 'p'],
  ];
  for (const [what, got, want, shown] of cases) {
    for (const [k, v] of Object.entries(want)) {
      if (typeof v === 'number') assert.ok(Math.abs(got[k] - v) < 1e-9, `${what}: ${k} ${got[k]}`);
      else assert.deepEqual(got[k], v, `${what}: ${k}`);
    }
    assert.equal(R.shownPhoto(got), shown, what);
  }
  // the geometry of the crop around the face, and none without a face
  assert.ok(cropped.cropFace && Math.abs(cropped.geometry.faceHeight - 240 / rect.height) < 1e-9);
  assert.equal(S.cropped(loaded, 'b', 'h', rect).geometry, null);
  // the states given in are never changed
  assert.equal(empty.original, null);
  assert.equal(cropped.mode, 'original');
  assert.equal(cleaned.state.mode, 'clean');
});

test('the photo state changes: their status lines', () => {
  const S = R.photoSteps;
  const base = { photoBase: 'b', photoHi: 'h', photoHiClean: null, mode: 'original', risk: 'map' };
  assert.deepEqual(S.useOriginal({ photoBase: null }).status, { text: 'Carica prima la fotografia.', kind: 'error' });
  assert.deepEqual(S.useOriginal(base).status, { text: 'Scelto: sfondo originale. Controlla l’anteprima.', kind: 'info' });
  const texts = [
    [{ engine: 'ai' }, 'Sfondo AI rimosso. Controlla capelli, viso e spalle prima di salvare.'],
    [{ engine: 'ai', lighting: { applied: true, clipped: true, shadow: true } }, 'Sfondo AI rimosso. Luce corretta in modo conservativo. ' +
      'Possibili riflessi saturi: ripetere la foto se necessario. Ombre marcate: controllare il viso. Controlla capelli, viso e spalle prima di salvare.'],
    [{ engine: 'local' }, 'AI non disponibile: pulizia conservativa proposta. Verifica capelli e spalle.'],
  ];
  for (const [r, text] of texts) assert.deepEqual(S.cleaned(base, r, 'x', 'y').status, { text, kind: 'success' }, text);
  assert.deepEqual(S.cleanFailed(base, 'motore non disponibile...').status,
    { text: 'Rimozione non riuscita: motore non disponibile. Foto originale conservata.', kind: 'error' });
  // the brush: refused without a crop, a working copy when there is none or the original is chosen
  let copies = 0;
  const copy = () => `copy${++copies}`;
  const refused = S.brush({ photoHi: null }, copy);
  assert.deepEqual([refused.refused, refused.status.text, copies], [true, 'Carica prima una fotografia.', 0]);
  const fresh = S.brush(base, copy);
  assert.deepEqual([fresh.fresh, fresh.state.photoHiClean, fresh.state.risk, fresh.status.kind], [true, 'copy1', null, 'info']);
  const again = S.brush({ ...base, photoHiClean: 'w', mode: 'clean' }, copy);
  assert.deepEqual([again.fresh, again.state.photoHiClean, again.status, copies], [false, 'w', null, 1]);
  assert.equal(S.brush({ ...base, photoHiClean: 'w', mode: 'original' }, copy).state.photoHiClean, 'copy2');
});
