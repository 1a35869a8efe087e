// The tablet capture's rules under node: names, framing, the signature export, failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadClient } from './load.mjs';

const R = loadClient(['framing.js', 'capture-rules.js'], 'OVCaptureRules', { crypto: globalThis.crypto });
const F = loadClient('framing.js', 'OVFraming');

test('names: cleaned and checked', () => {
  const cases = [
    ['  Mario   Rossi ', 'Mario Rossi'],
    ['D’Amico', 'D’Amico'],
    ["D'Amico", "D'Amico"],
    ['Anne-Marie', 'Anne-Marie'],
    ['Nicolò', 'Nicolò'],
    ['Zoë\u0308', 'Zoë\u0308'],
    ['J. R. 2', 'J. R. 2'],
    ['a'.repeat(80), 'a'.repeat(80)],
    ['a'.repeat(81), null],
    ['mario@rossi', null],
    ['', null],
    ['   ', null],
    ['Rossi/Bianchi', null],
    ['<b>', null],
  ];
  for (const [input, want] of cases) {
    const r = R.checkNames(input, 'Mario');
    if (want === null) assert.equal(r.error, 'Inserisci nome e cognome validi.', input);
    else assert.equal(r.surname, want, input);
  }
});

test('automatic framing of the whole head from the face box', () => {
  const cases = [
    // 1800 × 1350, face 0.1 × 0.1: the head's cut is a quarter of the widest one, zoom 250
    [1800, 1350, { x: 0.45, y: 0.3, w: 0.1, h: 0.1 }, { zoom: 250 }],
    // a face touching the top edge: vertical slider 0
    [1800, 1350, { x: 0.4, y: 0, w: 0.2, h: 0.3 }, { y: 0 }],
    // a face as large as the frame allows: no zoom, centred horizontally
    [1000, 1000, { x: 0.2, y: 0.2, w: 0.6, h: 0.6 }, { zoom: 100, x: 50 }],
    // a portrait that is exactly 260:315: no room either way, both sliders 50
    [260, 315, { x: 0.3, y: 0.3, w: 0.45, h: 0.45 }, { zoom: 100, x: 50, y: 50 }],
  ];
  for (const [W, H, face, want] of cases) {
    const got = R.autoFrame(W, H, face);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${W}×${H} ${k}`);
    assert.ok(Number.isInteger(got.zoom) && Number.isInteger(got.x) && Number.isInteger(got.y));
  }
  // Framed, chin to crown fills 70–80 % of the crop, with room above the crown, the face centred.
  for (const [W, H, face] of [[1800, 1350, { x: 0.4, y: 0.35, w: 0.18, h: 0.24 }], [1080, 1440, { x: 0.38, y: 0.3, w: 0.24, h: 0.18 }]]) {
    const f = R.autoFrame(W, H, face);
    const rect = R.cropRect(W, H, f.zoom, f.x, f.y);
    const box = { x: face.x * W, y: face.y * H, w: face.w * W, h: face.h * H };
    const m = F.measures({ x: rect.sx, y: rect.sy, w: rect.sw, h: rect.sh }, box, null);
    assert.ok(m.head >= 0.69 && m.head <= 0.81, `${W}×${H}: chin to crown ${m.head}`);
    assert.ok(m.crownMargin >= 0.03, `${W}×${H}: crown ${m.crownMargin} from the top`);
    assert.ok(m.centre < 0.02, `${W}×${H}: centre ${m.centre}`);
  }
});

test('crop rectangle keeps 260:315 inside the source', () => {
  for (const [W, H] of [[1920, 1080], [1080, 1920], [1800, 1350], [260, 315]]) {
    for (const [z, x, y] of [[100, 0, 0], [100, 100, 100], [250, 50, 50], [173, 13, 87]]) {
      const r = R.cropRect(W, H, z, x, y);
      assert.ok(Math.abs(r.sw / r.sh - 260 / 315) < 1e-9);
      assert.ok(r.sx >= -1e-9 && r.sy >= -1e-9 && r.sx + r.sw <= W + 1e-9 && r.sy + r.sh <= H + 1e-9);
    }
  }
});

test('signature export: refusals and an undistorted, centred 236 × 47 layout', () => {
  const line = (x0, x1, y0, y1, n = 20) =>
    Array.from({ length: n }, (_, i) => ({ x: x0 + (x1 - x0) * i / (n - 1), y: y0 + (y1 - y0) * i / (n - 1) }));
  const cases = [
    ['two taps', [[{ x: 0.5, y: 0.5 }], [{ x: 0.6, y: 0.5 }]], 'Fai firmare il cliente nell’apposito riquadro.'],
    ['flat line', [line(0.2, 0.7, 0.5, 0.505)], 'La firma è troppo piccola: riprova.'],
    ['narrow', [line(0.5, 0.51, 0.2, 0.8)], 'La firma è troppo piccola: riprova.'],
  ];
  for (const [name, strokes, message] of cases) assert.equal(R.signatureLayout(strokes, 1000, 250).error, message, name);

  for (const strokes of [[line(0.1, 0.9, 0.3, 0.7)], [line(0.4, 0.6, 0.1, 0.9)], [line(0, 1, 0, 1)]]) {
    const l = R.signatureLayout(strokes, 1200, 260);
    assert.equal(l.error, undefined);
    assert.ok(Math.abs(l.dw / l.dh - l.sw / l.sh) < 1e-9, 'aspect kept');
    assert.ok(l.dx >= 2 - 1e-9 && l.dy >= 2 - 1e-9 && l.dx + l.dw <= 234 + 1e-9 && l.dy + l.dh <= 45 + 1e-9);
    assert.ok(Math.abs(l.dx - (236 - l.dx - l.dw)) < 1e-9 && Math.abs(l.dy - (47 - l.dy - l.dh)) < 1e-9, 'centred');
    assert.ok(l.sx >= 0 && l.sy >= 0 && l.sx + l.sw <= 1200 + 1e-9 && l.sy + l.sh <= 260 + 1e-9);
  }
});

test('pad: pixel ratio rule, point spacing and clamping', () => {
  assert.deepEqual(R.padPixels(700, 230, 3), { width: 1400, height: 460 });
  assert.deepEqual(R.padPixels(700.4, 230, 1), { width: 700, height: 230 });
  assert.deepEqual(R.padPixels(700, 230, 1.5), { width: 1050, height: 345 });
  assert.equal(R.padHeight(320), 210);
  assert.equal(R.padHeight(1280), 260);
  assert.equal(R.farEnough({ x: 0.5, y: 0.5 }, { x: 0.501, y: 0.501 }), false);
  assert.equal(R.farEnough({ x: 0.5, y: 0.5 }, { x: 0.502, y: 0.5 }), true);
  assert.deepEqual(R.padPoint(-5, 500, { left: 0, top: 0, width: 100, height: 100 }), { x: 0, y: 1 });
  assert.equal(R.strokeWidth(400), 2);
  assert.equal(R.strokeWidth(1450), 5);
});

test('payload, predicted names and failures', () => {
  const p = R.payload({ surname: 'Rossi', name: 'Mario', photo: 'p', signature: 's' });
  assert.match(p.client_request_id, /^[0-9a-f-]{36}$/);
  assert.equal(p.icao_confirmed, true);
  const noUUID = { getRandomValues: (a) => globalThis.crypto.getRandomValues(a) };
  assert.match(R.requestId(noUUID), /^[0-9a-f]{32}$/);
  assert.deepEqual(R.predictedFiles('Anne-Marie', 'D’Amico'), { photo: 'FOTO ANNE-MARIE D’AMICO.jpg', signature: 'FIRMA ANNE-MARIE D’AMICO.jpg' });
  const cases = [
    [{ message: 'Nome o cognome non valido', status: 400, retryable: false }, true],
    [{ message: 'Aggiornamento in corso: conserva la pratica e riprova', status: 409, retryable: true }, false],
    [{ message: 'Archivio non raggiungibile o occupato', status: 503, retryable: true }, false],
    [{ message: 'PC non raggiungibile. Controlla la rete Wi-Fi.', retryable: false }, false],
    [{ message: 'Failed to fetch' }, false],
    [{ message: 'NetworkError when attempting to fetch resource.' }, false],
  ];
  for (const [e, want] of cases) assert.equal(R.isRejection(e), want, e.message);
  assert.equal(R.exportLabel(23456), 'JPEG pronto · 23.5 / 35 KB');
  assert.equal(R.normalisedSize(4000, 3000).width, 1800);
  assert.deepEqual(R.normalisedSize(1920, 1080), { width: 1800, height: 1013 });
  assert.deepEqual(R.normalisedSize(800, 600), { width: 800, height: 600 });
  assert.equal(R.heartbeatId('a'.repeat(32)), 'a'.repeat(32));
  assert.match(R.heartbeatId('A'.repeat(32)), /^[0-9a-f]{32}$/);
  assert.equal(R.uploadProblem({ type: 'image/gif', size: 1 }), 'Sono supportate immagini JPG, PNG e WEBP.');
  assert.equal(R.uploadProblem({ type: 'image/png', size: 15 * 1024 * 1024 + 1 }), 'File troppo grande (massimo 15 MB).');
  assert.equal(R.analyzeConfirmText(['a', 'b']),
    'Verifica visiva aggiuntiva necessaria:\n• a\n• b\n\nVuoi comunque procedere dopo aver controllato la foto?');
});

test('counts and the warning before a reload that would lose work', () => {
  assert.deepEqual([0, 1, 2, 8].map(R.practiceCount), ['0 pratiche', '1 pratica', '2 pratiche', '8 pratiche']);
  const cases = [
    [0, false, null],
    [1, false, '1 acquisizione in attesa andrà persa: resta su questa pagina finché il PC non torna raggiungibile.'],
    [3, false, '3 acquisizioni in attesa andranno perse: resta su questa pagina finché il PC non torna raggiungibile.'],
    [3, true, '3 acquisizioni in attesa andranno perse e anche la pratica in corso: resta su questa pagina finché il PC non torna raggiungibile.'],
    [0, true, 'La pratica in corso andrà persa: resta su questa pagina finché il PC non torna raggiungibile.'],
  ];
  for (const [n, draft, want] of cases) assert.equal(R.lossWarning(n, draft), want, `${n} ${draft}`);
});

test('the practice in progress: what it holds and where it resumes', () => {
  const d = (extra) => ({ step: 3, surname: 'Rossi', name: 'Mario', photo: 'data:image/jpeg;base64,AA', strokes: [], ...extra });
  const cases = [
    [null, false, 1],
    [d({ surname: ' ', name: '', photo: null }), false, 1],
    [d({ photo: null, step: 1 }), true, 1],
    [d({ photo: null }), true, 2],
    [d({ step: 2 }), true, 2],
    [d({}), true, 3],
    [d({ surname: '', step: 2, photo: null, strokes: [[{ x: 0, y: 0 }]] }), true, 1],
  ];
  for (const [draft, content, step] of cases) {
    assert.equal(R.draftHasContent(draft), content, JSON.stringify(draft));
    assert.equal(R.resumeStep(draft), step, JSON.stringify(draft));
  }
});

test('the waiting list: each capture by name and time, in order, the head with its state', () => {
  const at = new Date(2027, 0, 4, 9, 5).getTime();
  const item = (surname, minutes) => ({ at: at + minutes * 60000, payload: { client_request_id: surname, surname, name: 'Cliente' } });
  const items = [item('Uno', 0), item('Due', 12)];
  assert.deepEqual(R.waitingRows(items, false, ''), [
    { id: 'Uno', name: 'UNO CLIENTE', time: '09:05', state: 'In attesa del PC' },
    { id: 'Due', name: 'DUE CLIENTE', time: '09:17', state: 'In attesa del PC' },
  ]);
  assert.deepEqual(R.waitingRows(items, true, 'x').map((r) => r.state), ['Invio in corso…', 'In attesa del PC']);
  assert.deepEqual(R.waitingRows(items, false, 'PC non raggiungibile').map((r) => r.state),
    ['Non inviata: PC non raggiungibile', 'In attesa del PC']);
  assert.equal(R.waitingRows([{ at: NaN, payload: { surname: 'a', name: 'b' } }], false, '')[0].time, '');
});

test('a practice code checked for its form; the face library notice told from errors', () => {
  for (const [code, want] of [['031337', null], [' 031337 ', null], ['31337', 'Codice non valido: servono 6 cifre'],
    ['0313370', 'Codice non valido: servono 6 cifre'], ['03133a', 'Codice non valido: servono 6 cifre'], ['', 'Codice non valido: servono 6 cifre']]) {
    assert.equal(R.codeProblem(code), want, code);
  }
  const cases = [
    [['INFO: Created TensorFlow Lite XNNPACK delegate for CPU.'], true],
    [['INFO: Created TensorFlow Lite XNNPACK delegate for CPU.\n'], true],
    [['ERROR: Created TensorFlow Lite XNNPACK delegate for CPU.'], false],
    [['INFO: Created TensorFlow Lite XNNPACK delegate for CPU.', 'more'], false],
    [['Aborted(OOM)'], false],
    [[new Error('INFO: Created TensorFlow Lite XNNPACK delegate for CPU.')], false],
  ];
  for (const [args, want] of cases) assert.equal(R.knownLibraryNotice(args), want, String(args[0]));
});

test('a practice sent again keeps its identifier while its names are the same', () => {
  const first = R.sendIdentity(null, { surname: 'Rossi', name: 'Mario' }, 'id-1');
  assert.deepEqual(first, { id: 'id-1', surname: 'Rossi', name: 'Mario' });
  assert.equal(R.sendIdentity(first, { surname: 'Rossi', name: 'Mario' }, 'id-2'), first);
  assert.deepEqual(R.sendIdentity(first, { surname: 'Rossi', name: 'Maria' }, 'id-3'), { id: 'id-3', surname: 'Rossi', name: 'Maria' });
});
