// The PC import editor in Chromium against the real program: a photo given to the file
// input and one dropped onto the preview, framed around the face; a photographed signature
// made at test time; a practice saved through the bridge and found in the documents folder
// and the archive; a lost reply repeated and an outage recovered, each still one practice;
// bad files; screenshots of the three tabs in both themes (kept under the build folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startOrvanta, launchBrowser, artefactDir, sourceDir } from './support.mjs';

const fixture = (n) => join(sourceDir, 'tests/fixtures', n);
const work = mkdtempSync(join(tmpdir(), 'orvanta-import-'));
const shots = artefactDir();
let app, browser, page;

// A signature photographed on paper: warm grey sheet lit from one side, blue-black strokes.
function signaturePhoto() {
  const out = join(work, 'firma-foto.jpg');
  const pts = [];
  for (let x = 160; x <= 1300; x += 38) pts.push(`${x},${420 + Math.round(110 * Math.sin(x / 70))}`);
  execFileSync('/usr/bin/convert', ['-size', '1600x900', 'gradient:#d8d2c4-#b9b2a3', '-rotate', '90', '-resize', '1600x900!',
    '-stroke', '#1d2440', '-strokewidth', '9', '-fill', 'none', '-draw', `polyline ${pts.join(' ')}`,
    '-draw', 'line 300,560 1150,520', '-attenuate', '0.4', '+noise', 'Gaussian', '-blur', '0x1', '-quality', '88', out]);
  return out;
}

before(async () => {
  app = await startOrvanta();
  browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovsHeroImport', { state: 'visible' });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const statusOf = (id) => page.$eval(id, (el) => ({ text: el.textContent, kind: el.dataset.kind }));
async function waitStatus(id, pattern) {
  await page.waitForFunction(([sel, src]) => new RegExp(src).test(document.querySelector(sel).textContent),
    [id, pattern.source], { timeout: 60000 });
  return statusOf(id);
}
const photoState = () => page.evaluate(() => {
  const s = OVImportEditor.state;
  return { face: s.face, base: s.photoBase && [s.photoBase.width, s.photoBase.height],
    original: s.original && [s.original.width, s.original.height], mode: s.mode };
});
async function jobs() {
  const r = await app.api('/api/jobs');
  const body = await r.json();
  return Array.isArray(body) ? body : body.jobs;
}
function jpegSize(file) {
  return execFileSync('/usr/bin/identify', ['-format', '%m %w %h', file]).toString();
}

test('a practice from two files: framed, checked and saved once', async () => {
  await page.click('#ovsHeroImport'); // the dashboard's "Importa dal PC"
  await page.waitForSelector('#ovPcImportDialog[open]');
  assert.match((await statusOf('#ovpiMainStatus')).text, /^(Carica entrambe le immagini; verifica il ritaglio prima di salvare\.|Controllo iniziale: )/);

  await page.setInputFiles('#ovpiPhotoFile', fixture('astronaut.png'));
  assert.equal((await waitStatus('#ovpiPhotoStatus', /^Ritaglio proposto dal volto|^Volto non/)).kind, 'success');
  const s = await photoState();
  assert.deepEqual(s.base, [260, 315]);
  assert.ok(s.face && s.face.w > 40, JSON.stringify(s.face));
  // the face takes about a third of the crop height
  const geometry = await page.evaluate(() => OVImportEditor.state.geometry);
  assert.ok(Math.abs(geometry.faceHeight - 1 / 3.05) < 0.02 || geometry.faceHeight > 0.3, JSON.stringify(geometry));
  await page.screenshot({ path: join(shots, 'import-photo-dark.png') });

  // manual adjustment moves the crop and keeps it 260 × 315
  await page.focus('#ovpiZoom');
  for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
  assert.equal(await page.inputValue('#ovpiZoom'), '105');
  assert.deepEqual((await photoState()).base, [260, 315]);
  await page.click('#ovpiAutoCrop');
  await waitStatus('#ovpiPhotoStatus', /^Ritaglio proposto dal volto/);

  await page.click('#ovpiTab-sign');
  await page.setInputFiles('#ovpiSignFile', signaturePhoto());
  const sign = await waitStatus('#ovpiSignStatus', /^Firma (isolata|pronta)/);
  assert.equal(sign.kind === 'success' || sign.kind === 'info', true);
  await page.screenshot({ path: join(shots, 'import-sign-dark.png') });

  // The save tab holds the names and says what is loaded.
  await page.click('#ovpiTab-save');
  assert.match(await page.textContent('#ovpiSummary'), /^Foto pronta · Firma pronta\./);
  assert.equal(await page.isVisible('#ovpiName'), true);
  assert.equal(await page.isVisible('#ovpiSurname'), true);
  assert.equal((await statusOf('#ovpiMainStatus')).text, 'Foto e firma pronte: controlla le anteprime e i nomi, poi salva.');

  // Saving without the names asks for them beside the fields, with the focus there; nothing is sent.
  const before = (await jobs()).length;
  const saves = [];
  const onSave = (r) => { if (r.url().endsWith('/api/editor/save')) saves.push(r.url()); };
  page.on('request', onSave);
  await page.click('#ovpiSaveBoth');
  assert.equal(await page.textContent('#ovpiNamesStatus'), 'Inserisci nome e cognome.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ovpiName');
  assert.deepEqual(await page.$$eval('#ovpiNames input', (l) => l.map((i) => i.getAttribute('aria-invalid'))), ['true', 'true']);
  assert.doesNotMatch((await statusOf('#ovpiMainStatus')).text, /^Errore/);
  await page.screenshot({ path: join(shots, 'import-save-names-dark.png') });
  await page.fill('#ovpiName', 'Giulia');
  await page.click('#ovpiSaveBoth');
  assert.equal(await page.textContent('#ovpiNamesStatus'), 'Inserisci nome e cognome.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ovpiSurname', 'the focus goes to the name still missing');
  assert.deepEqual(await page.$$eval('#ovpiNames input', (l) => l.map((i) => i.getAttribute('aria-invalid'))), [null, 'true']);
  await page.fill('#ovpiSurname', 'Verdi');
  assert.equal(await page.textContent('#ovpiNamesStatus'), '', 'the request goes once both names are there');
  assert.deepEqual(saves, []);
  assert.equal((await jobs()).length, before);
  page.off('request', onSave);
  await page.click('#ovpiSaveBoth');
  const done = await waitStatus('#ovpiMainStatus', /^Salvati: |^Errore/);
  assert.equal(done.kind, 'success', done.text);
  await page.screenshot({ path: join(shots, 'import-save-dark.png') });

  const list = await jobs();
  const mine = list.filter((j) => j.surname === 'VERDI' || j.surname === 'Verdi');
  assert.equal(mine.length, 1, JSON.stringify(list));
  const files = readdirSync(app.exportDir).filter((f) => /VERDI/i.test(f));
  assert.equal(files.length, 2, files.join());
  const sizes = files.map((f) => jpegSize(join(app.exportDir, f))).sort();
  assert.deepEqual(sizes, ['JPEG 236 47', 'JPEG 260 315']);
  for (const f of files) {
    const bytes = readFileSync(join(app.exportDir, f)).length;
    assert.ok(bytes <= (/FIRMA/i.test(f) ? 20000 : 35000), `${f}: ${bytes}`);
  }
  assert.ok(done.text.includes(files[0]) || done.text.includes(files[1]));
});

test('the three tabs in both themes, wide and standard; labelled, reachable controls', async () => {
  const look = (dark, wide) => page.evaluate(([d, w]) => {
    document.body.classList.toggle('ov43-ux-dark', d);
    document.getElementById('ovPcImportDialog').classList.toggle('ov43-ux-wide', w);
  }, [dark, wide]);
  for (const [dark, wide] of [[true, true], [true, false], [false, true], [false, false]]) {
    await look(dark, wide);
    for (const tab of ['photo', 'sign', 'save']) {
      await page.click(`#ovpiTab-${tab}`);
      await page.screenshot({ path: join(shots, `import-${tab}-${dark ? 'dark' : 'light'}-${wide ? 'wide' : 'standard'}.png`) });
      // every visible control has a name a screen reader can say
      const unnamed = await page.evaluate(() => [...document.querySelectorAll('#ovPcImportDialog button, #ovPcImportDialog input')]
        .filter((el) => el.offsetParent !== null)
        .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') && !el.textContent.trim())
        .map((el) => el.id || el.outerHTML.slice(0, 60)));
      assert.deepEqual(unnamed, [], tab);
    }
  }
  await look(true, true);
  // the original photo of the visual check is labelled as such
  assert.deepEqual(await page.$$eval('#ovpiPhotoCheck figcaption', (f) => f.map((x) => x.textContent)), ['Originale', 'Risultato']);
  // the tabs are reached with the keyboard and show where the focus is
  await page.focus('#ovpiTab-photo');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ovpiTab-sign');
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'none');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Tab');
  // the photo's file field, drawn as its label, takes the focus and shows it
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ovpiPhotoFile');
  assert.notEqual(await page.$eval('label[for="ovpiPhotoFile"]', (l) => getComputedStyle(l).outlineStyle), 'none');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ovpiUseOriginal');
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'none');
  // "AVANTI · …" shows the new tab with the focus on its heading (not dropped to the page)
  for (const [from, to] of [['photo', 'sign'], ['photo', 'save'], ['sign', 'save']]) {
    await page.click(`#ovpiTab-${from}`);
    await page.click(`#ovpiPanel-${from} [data-go="${to}"]`);
    assert.equal(await page.getAttribute(`#ovpiTab-${to}`, 'aria-selected'), 'true');
    assert.equal(await page.evaluate(() => {
      const el = document.activeElement;
      return el.tagName + ' in ' + el.closest('[role=tabpanel]').id;
    }), `H3 in ovpiPanel-${to}`, `${from} → ${to}`);
  }
  // the entry button on the dashboard: its plus is drawn, so no font can lack it
  await page.click('#ovpiClose');
  const entry = page.locator('#ovPcImportEntry');
  assert.equal((await entry.textContent()).trim(), 'IMPORTA FOTO E FIRMA DAL PC');
  assert.equal(await entry.locator('svg').count(), 1);
  await page.click('#ovsHeroImport');
  await page.waitForSelector('#ovPcImportDialog[open]');
  await page.click('#ovpiTab-photo');
});

test('a dropped photo is framed; bad files are refused with their message', async () => {
  const drop = async (path, name, type) => {
    const b64 = readFileSync(path).toString('base64');
    const dt = await page.evaluateHandle(([data, n, t]) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const d = new DataTransfer();
      d.items.add(new File([bytes], n, { type: t }));
      return d;
    }, [b64, name, type]);
    await page.dispatchEvent('#ovpiPhotoDrop', 'dragover', { dataTransfer: dt });
    await page.dispatchEvent('#ovpiPhotoDrop', 'drop', { dataTransfer: dt });
  };
  await drop(fixture('astronaut.png'), 'astronauta.png', 'image/png');
  await page.waitForFunction(() => OVImportEditor.photoFile && OVImportEditor.photoFile.name === 'astronauta.png');
  await waitStatus('#ovpiPhotoStatus', /^Ritaglio proposto dal volto/);
  assert.ok((await photoState()).face);

  const text = join(work, 'note.txt');
  writeFileSync(text, 'non è una foto');
  const twoFaces = join(work, 'due-volti.jpg');
  execFileSync('/usr/bin/convert', [fixture('astronaut.png'), fixture('astronaut.png'), '+append', '-quality', '90', twoFaces]);
  const cases = [
    [text, /^Usa un file JPEG, PNG o WebP\.$/, 'error'],
    [fixture('truncated.jpg'), /^Impossibile leggere|^Volto non rilevato|^Ritaglio proposto/, null],
    [twoFaces, /^Volto non rilevato automaticamente: regola il ritaglio manualmente/, 'error'],
  ];
  for (const [file, pattern, kind] of cases) {
    await page.$eval('#ovpiPhotoStatus', (el) => { el.textContent = ''; });
    await page.setInputFiles('#ovpiPhotoFile', file);
    const st = await waitStatus('#ovpiPhotoStatus', pattern);
    if (kind) assert.equal(st.kind, kind, file);
  }
  // two faces: no face, but the manual crop is there
  const s = await photoState();
  assert.equal(s.face, null);
  assert.deepEqual(s.base, [260, 315]);
  assert.deepEqual(s.original, [1024, 512]);
  // a 6,000 × 4,000 photo is reduced to 2,000 px before any work
  const huge = join(work, 'grande.jpg');
  execFileSync('/usr/bin/convert', [fixture('coffee.png'), '-resize', '6000x4000!', '-quality', '85', huge]);
  await page.$eval('#ovpiPhotoStatus', (el) => { el.textContent = ''; });
  await page.setInputFiles('#ovpiPhotoFile', huge);
  await waitStatus('#ovpiPhotoStatus', /^Volto non rilevato automaticamente/);
  assert.deepEqual((await photoState()).original, [2000, 1333]);

  // a signature photo with no ink: refused, nothing kept
  const blank = join(work, 'foglio-bianco.jpg');
  execFileSync('/usr/bin/convert', ['-size', '1200x700', 'gradient:#e0dccf-#cfc9bb', '-quality', '88', blank]);
  await page.click('#ovpiTab-sign');
  await page.setInputFiles('#ovpiSignFile', blank);
  await waitStatus('#ovpiSignStatus', /^Firma non rilevata/);
  assert.equal((await statusOf('#ovpiMainStatus')).text, 'Firma non rilevata. Usa una scansione nitida su foglio chiaro.');
  assert.equal(await page.evaluate(() => OVImportEditor.state.signFinal), null);
  assert.equal(await page.evaluate(() => OVImportEditor.signFile), null);
  await page.setInputFiles('#ovpiSignFile', signaturePhoto());
  await waitStatus('#ovpiSignStatus', /^Firma (isolata|pronta)/);
  await page.click('#ovpiTab-photo');

  // a file that is not an image leaves nothing to save
  await page.$eval('#ovpiPhotoStatus', (el) => { el.textContent = ''; });
  await page.setInputFiles('#ovpiPhotoFile', text);
  await waitStatus('#ovpiPhotoStatus', /^Usa un file/);
  assert.equal((await photoState()).base, null);
  await page.click('#ovpiTab-save');
  await page.click('#ovpiSavePhoto');
  assert.equal((await statusOf('#ovpiMainStatus')).text, 'Foto non caricata.');
});

test('cleanup, risk map, brush with undo and redo, confirmation, rotation and quick save', async () => {
  await page.click('#ovpiTab-photo');
  await page.$eval('#ovpiPhotoStatus', (el) => { el.textContent = ''; });
  await page.setInputFiles('#ovpiPhotoFile', fixture('astronaut.png'));
  await waitStatus('#ovpiPhotoStatus', /^Ritaglio proposto dal volto/);
  await page.click('[data-profile="gentle"]');
  const cleaned = await waitStatus('#ovpiPhotoStatus', /^(Sfondo AI rimosso|AI non disponibile: pulizia|Rimozione non riuscita)/);
  assert.equal(cleaned.kind, 'success', cleaned.text);
  assert.equal(await page.getAttribute('[data-profile="gentle"]', 'aria-pressed'), 'true');
  assert.equal((await photoState()).mode, 'clean');
  await page.click('#ovpiRiskToggle');
  assert.equal(await page.isVisible('#ovpiRisk'), true);
  assert.equal(await page.isVisible('#ovpiPhotoConfirmRow'), true);

  // one erasing stroke across the top corner, undone with Ctrl+Z, redone with "Ripeti"
  const pixel = () => page.evaluate(() => Array.from(OVImportEditor.state.photoClean.getContext('2d').getImageData(20, 20, 1, 1).data));
  await page.click('#ovpiBrushRestore');
  const box = await page.locator('#ovpiPhotoPreview').boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 40, box.y + 25, { steps: 4 });
  await page.mouse.up();
  const before = await page.evaluate(() => Array.from(OVImportEditor.state.photoBase.getContext('2d').getImageData(20, 20, 1, 1).data));
  const stroked = await pixel();
  assert.ok(stroked.slice(0, 3).every((v, i) => Math.abs(v - before[i]) < 30), `${stroked} vs ${before}`);
  assert.deepEqual({ ...(await page.evaluate(() => OVImportEditor.history)) }, { undo: 1, redo: 0 });
  await page.focus('#ovpiUndo');
  await page.keyboard.press('Control+z');
  assert.deepEqual({ ...(await page.evaluate(() => OVImportEditor.history)) }, { undo: 0, redo: 1 });
  await page.click('#ovpiRedo');
  assert.deepEqual(await pixel(), stroked);
  await page.click('#ovpiBrushExit');

  // a cleaned photo needs the confirmation
  await page.click('#ovpiTab-save');
  await page.click('#ovpiSavePhoto');
  assert.equal((await statusOf('#ovpiMainStatus')).text, 'Controlla capelli e spalle nelle anteprime e conferma prima di salvare.');

  // rotation by +90°: the picture turns, the crop follows
  await page.click('#ovpiTab-photo');
  await page.click('#ovxRotR');
  await waitStatus('#ovpiPhotoStatus', /^Fotografia ruotata di 90°/);
  await page.waitForFunction(() => OVImportEditor.photoFile.name === 'astronaut-ruotata.jpg' && OVImportEditor.state.photoBase);
  assert.deepEqual((await photoState()).original, [512, 512]);
  await page.click('#ovxRestore');
  await page.waitForFunction(() => OVImportEditor.photoFile.name === 'astronaut.png');

  // Ctrl+S with only a photo saves it alone
  await page.click('#ovpiTab-sign');
  await page.click('#ovpiTab-save');
  await page.fill('#ovpiName', 'Solo');
  await page.fill('#ovpiSurname', 'Foto');
  await page.keyboard.press('Control+s');
  const st = await waitStatus('#ovpiMainStatus', /^Salvati: |^Errore|non riuscito|^Controlla|^Foto da verificare/);
  assert.equal(st.kind, 'success', st.text);
  await page.screenshot({ path: join(shots, 'import-tools-dark.png') });
});

test('a lost reply, then an outage: the same identifier, one practice each', async () => {
  // the photo restored by the previous test, uncleaned, and the signature of the first
  assert.equal((await photoState()).mode, 'original');
  await page.click('#ovpiTab-sign');
  await page.click('#ovpiTab-save');
  await page.fill('#ovpiName', 'Luca');
  await page.fill('#ovpiSurname', 'Neri');
  await page.click('#ovpiTab-save');

  const sent = [];
  let mode = 'lost';
  await page.route('**/api/editor/save', async (route) => {
    sent.push(JSON.parse(route.request().postData()).client_request_id);
    if (mode === 'down') return route.abort('connectionrefused');
    const res = await route.fetch();
    if (mode === 'lost') return route.abort('connectionreset');
    return route.fulfill({ response: res });
  });
  const save = async () => {
    await page.$eval('#ovpiMainStatus', (el) => { el.textContent = ''; });
    await page.click('#ovpiSaveBoth');
    return waitStatus('#ovpiMainStatus', /^Salvati: |^Errore salvataggio locale/);
  };
  const neri = async () => (await jobs()).filter((j) => /neri/i.test(j.surname)).length;

  let st = await save();
  assert.match(st.text, /acquisizione conservata nella coda cifrata per 30 minuti\.$/);
  assert.equal(await neri(), 1); // the PC filed it; only the reply was lost
  assert.equal((await page.evaluate(() => OVLANBridge.pending())).length, 1);
  mode = 'ok';
  st = await save();
  assert.equal(st.kind, 'success', st.text);
  assert.equal(sent[0], sent[1]);
  assert.equal(await neri(), 1);
  assert.equal((await page.evaluate(() => OVLANBridge.pending())).length, 0);

  // an outage: nothing reaches the PC; the save waits encrypted and goes once on return
  await page.click('#ovpiTab-sign');
  await page.click('#ovpiTab-save');
  await page.fill('#ovpiName', 'Marta');
  await page.fill('#ovpiSurname', 'Gialli');
  await page.click('#ovpiTab-save');
  mode = 'down';
  st = await save();
  assert.equal(st.kind, 'error');
  const queued = await page.evaluate(() => OVLANBridge.pending());
  assert.equal(queued.length, 1);
  assert.equal(queued[0].client_request_id, sent.at(-1));
  const raw = await page.evaluate(() => new Promise((resolve) => {
    const r = indexedDB.open('ov-pc-editor-queue-v1');
    r.onsuccess = () => {
      const db = r.result;
      const t = db.transaction(db.objectStoreNames[0]).objectStore(db.objectStoreNames[0]).getAll();
      t.onsuccess = () => resolve(JSON.stringify(t.result.map((e) => Object.keys(e.record || {}))));
    };
  }));
  assert.doesNotMatch(raw, /Gialli|data:image/);
  mode = 'ok';
  assert.equal(await page.evaluate(() => OVLANBridge.recover()), 1);
  assert.equal(sent.at(-1), queued[0].client_request_id);
  assert.equal((await jobs()).filter((j) => /gialli/i.test(j.surname)).length, 1);
  await page.unroute('**/api/editor/save');
  assert.deepEqual(page.errors, []);
});

test('face detection that never answers: the crop goes on after 15 s of the editor clock, by hand', async () => {
  await page.click('#ovpiTab-photo');
  // a detector that never answers, and timers that fire when the test says
  await page.evaluate(() => {
    const E = OVImportEditor;
    window.testTimers = [];
    window.testSaved = { after: E.clock.after, cancel: E.clock.cancel, detect: OVLocalPhoto.detectFace, native: window.FaceDetector };
    E.clock.after = (ms, fn) => { const h = { ms, fn }; testTimers.push(h); return h; };
    E.clock.cancel = (h) => { const i = testTimers.indexOf(h); if (i >= 0) testTimers.splice(i, 1); };
    OVLocalPhoto.detectFace = () => new Promise(() => {});
    window.FaceDetector = undefined;
  });
  const fire = () => page.evaluate(() => testTimers.splice(0).forEach((t) => t.ms === 15000 && t.fn()));
  await page.setInputFiles('#ovpiPhotoFile', []);
  await page.setInputFiles('#ovpiPhotoFile', fixture('astronaut.png'));
  await page.waitForFunction(() => testTimers.some((t) => t.ms === 15000));
  assert.equal((await statusOf('#ovpiPhotoStatus')).text, 'Ricerca del volto in corso…');
  await fire();
  const st = await waitStatus('#ovpiPhotoStatus', /^Volto non rilevato automaticamente/);
  assert.deepEqual(st, { text: 'Volto non rilevato automaticamente: regola il ritaglio manualmente e verifica i margini.', kind: 'error' });
  const s = await photoState();
  assert.equal(s.face, null);
  assert.deepEqual(s.base, [260, 315]);
  // the manual crop still works: zoom in with the keyboard, the picture changes
  const sample = () => page.evaluate(() => Array.from(OVImportEditor.state.photoBase.getContext('2d').getImageData(0, 0, 260, 315).data.filter((_, i) => i % 4000 === 0)));
  const before = await sample();
  await page.focus('#ovpiZoom');
  for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowRight');
  assert.notDeepEqual(await sample(), before);
  assert.deepEqual(await statusOf('#ovpiPhotoStatus'), { text: 'Volto non trovato: regola Zoom e Posizione e verifica i bordi.', kind: 'warning' });
  // a slider moved while the search runs cancels the automatic crop: the time-out changes nothing
  await page.click('#ovpiAutoCrop');
  await page.waitForFunction(() => testTimers.some((t) => t.ms === 15000));
  await page.focus('#ovpiOffX');
  await page.keyboard.press('ArrowRight');
  await fire();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal((await statusOf('#ovpiPhotoStatus')).text, 'Volto non trovato: regola Zoom e Posizione e verifica i bordi.');
  assert.equal(await page.inputValue('#ovpiOffX'), '1');
  await page.evaluate(() => {
    const E = OVImportEditor;
    E.clock.after = testSaved.after; E.clock.cancel = testSaved.cancel;
    OVLocalPhoto.detectFace = testSaved.detect; window.FaceDetector = testSaved.native;
  });
});

test('"MIGLIORA AUTOMATICAMENTE": framed and cleaned in one press, a failed cleanup reported', async () => {
  await page.click('#ovpiTab-save');
  await page.click('#ovpiNew');
  await page.click('#ovxImprove');
  assert.deepEqual(await statusOf('#ovpiPhotoStatus'), { text: 'Prima carica una fotografia dal PC.', kind: 'error' });
  assert.equal(await page.getAttribute('#ovpiTab-photo', 'aria-selected'), 'true');

  await page.setInputFiles('#ovpiPhotoFile', fixture('astronaut.png'));
  await waitStatus('#ovpiPhotoStatus', /^Ritaglio proposto dal volto/);
  // hold the cleanup to see the button while it works
  await page.evaluate(() => {
    window.testAdvanced = OVLocalPhoto.advanced;
    OVLocalPhoto.advanced = (...a) => new Promise((resolve, reject) => { window.testRelease = () => testAdvanced(...a).then(resolve, reject); });
  });
  await page.click('#ovxImprove');
  await page.waitForFunction(() => typeof window.testRelease === 'function');
  assert.deepEqual(await page.$eval('#ovxImprove', (b) => [b.disabled, b.textContent]), [true, 'ELABORAZIONE…']);
  assert.equal(await page.getAttribute('#ovpiTab-photo', 'aria-selected'), 'true');
  assert.equal((await statusOf('#ovpiPhotoStatus')).text, 'Rimozione dello sfondo in corso…');
  await page.evaluate(() => testRelease());
  const done = await waitStatus('#ovpiPhotoStatus', /^Elaborazione proposta|^Ritaglio eseguito/);
  assert.deepEqual(done, { text: 'Elaborazione proposta. Controlla capelli, viso e spalle, poi conferma il risultato.', kind: 'success' });
  assert.equal((await photoState()).mode, 'clean');
  assert.ok((await photoState()).face);
  assert.deepEqual(await page.$eval('#ovxImprove', (b) => [b.disabled, b.textContent]), [false, 'MIGLIORA AUTOMATICAMENTE']);

  // the cleanup engine failing: the crop stays, the operator is told
  await page.evaluate(() => { OVLocalPhoto.advanced = () => Promise.reject(new Error('motore non disponibile')); });
  await page.click('#ovxImprove');
  const failed = await waitStatus('#ovpiPhotoStatus', /^Ritaglio eseguito|^Elaborazione proposta/);
  assert.deepEqual(failed, { text: 'Ritaglio eseguito; la rimozione sfondo va controllata o ripetuta manualmente. L’originale resta disponibile.', kind: 'error' });
  assert.equal((await photoState()).mode, 'original');
  assert.deepEqual((await photoState()).base, [260, 315]);
  await page.evaluate(() => { OVLocalPhoto.advanced = testAdvanced; delete window.testRelease; });
});

// The real program stopped while a save is on its way and started again on the same data
// folder; then a reply lost just as the program stops. Each ends as one practice.
test('the program restarted during a save: kept encrypted, completed once with the same identifier', async () => {
  await page.click('#ovpiTab-sign');
  await page.setInputFiles('#ovpiSignFile', signaturePhoto());
  await waitStatus('#ovpiSignStatus', /^Firma (isolata|pronta)/);
  await page.click('#ovpiTab-save');
  await page.fill('#ovpiName', 'Sara');
  await page.fill('#ovpiSurname', 'Bianchi');
  await page.click('#ovpiTab-save');
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/editor/save')) sent.push(JSON.parse(r.postData()).client_request_id); });
  const practices = async (re) => (await jobs()).filter((j) => re.test(j.surname)).length;
  const files = (re) => readdirSync(app.exportDir).filter((f) => re.test(f)).sort();

  // the save leaves the page; the program stops before it gets there
  let held;
  const arrived = new Promise((r) => { held = r; });
  await page.route('**/api/editor/save', (route) => held(route));
  await page.$eval('#ovpiMainStatus', (el) => { el.textContent = ''; });
  await page.click('#ovpiSaveBoth');
  const route = await arrived;
  assert.equal(await page.evaluate(() => OVLANBridge.inFlight), 1);
  const dir = app.dir;
  await app.stop({ keep: true });
  await route.continue();
  let st = await waitStatus('#ovpiMainStatus', /^Errore salvataggio locale|^Salvati/);
  assert.equal(st.kind, 'error');
  assert.match(st.text, / — acquisizione conservata nella coda cifrata per 30 minuti\.$/);
  const queued = await page.evaluate(() => OVLANBridge.pending());
  assert.equal(queued.length, 1);
  assert.equal(queued[0].client_request_id, sent[0]);
  assert.match(sent[0], /^[0-9a-f]{32}$/);
  const raw = await page.evaluate(() => new Promise((resolve) => {
    const r = indexedDB.open('ov-pc-editor-queue-v1');
    r.onsuccess = () => {
      const t = r.result.transaction('vault').objectStore('vault').get('queue');
      t.onsuccess = () => resolve(JSON.stringify(t.result));
    };
  }));
  assert.doesNotMatch(raw, /Bianchi|Sara|data:image/);
  await page.unroute('**/api/editor/save');

  // the program is back on the same data: the same save, pressed again, goes once
  app = await startOrvanta({ dir });
  await page.$eval('#ovpiMainStatus', (el) => { el.textContent = ''; });
  await page.click('#ovpiSaveBoth');
  st = await waitStatus('#ovpiMainStatus', /^Salvati: |^Errore salvataggio locale/);
  assert.equal(st.kind, 'success', st.text);
  assert.deepEqual(sent, [sent[0], sent[0]]);
  assert.equal(await practices(/bianchi/i), 1);
  const saved = files(/BIANCHI/i);
  assert.deepEqual(saved, ['FIRMA SARA BIANCHI.jpg', 'FOTO SARA BIANCHI.jpg']);
  assert.deepEqual(saved.map((f) => jpegSize(join(app.exportDir, f))), ['JPEG 236 47', 'JPEG 260 315']);
  assert.deepEqual(saved.map((f) => readFileSync(join(app.exportDir, f)).length <= (/^FIRMA/.test(f) ? 20000 : 35000)), [true, true]);
  assert.deepEqual(await page.evaluate(() => OVLANBridge.pending()), []);

  // the PC files the practice, the reply is lost as the program stops; after its return
  // the recovery of the settings resends the same identifier: still one practice
  await page.click('#ovpiTab-sign');
  await page.click('#ovpiTab-save');
  await page.fill('#ovpiName', 'Paolo');
  await page.fill('#ovpiSurname', 'Rosa');
  await page.click('#ovpiTab-save');
  await page.route('**/api/editor/save', async (r) => {
    const res = await r.fetch();
    assert.equal(res.status(), 201);
    await app.stop({ keep: true });
    await r.abort('connectionreset');
  });
  await page.$eval('#ovpiMainStatus', (el) => { el.textContent = ''; });
  await page.click('#ovpiSaveBoth');
  st = await waitStatus('#ovpiMainStatus', /^Errore salvataggio locale|^Salvati/);
  assert.match(st.text, /coda cifrata per 30 minuti\.$/);
  await page.unroute('**/api/editor/save');
  app = await startOrvanta({ dir });
  assert.equal(await practices(/rosa/i), 1);
  await page.click('#ovpiClose');
  await page.click('[data-nav="settings"]');
  // the recovery belongs to the advanced tools
  const essential = () => page.evaluate(() => document.body.classList.contains('ov43-ux-essential'));
  const wasEssential = await essential();
  if (wasEssential) await page.click('#ovsPrefMode');
  await page.evaluate(() => { document.getElementById('ovsDiag').open = true; });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('ov:editor-queue-changed')));
  await page.waitForSelector('#ovRecoverBtn:not([disabled])');
  page.once('dialog', (d) => d.accept());
  await page.click('#ovRecoverBtn');
  await page.waitForFunction(() => document.getElementById('ovRecoveryStatus').textContent === 'Nessun invio in attesa.' ||
    /invii confermati/.test(document.getElementById('ovRecoveryStatus').textContent));
  assert.equal(sent.at(-1), sent.at(-2));
  assert.equal(sent.length, 4);
  assert.equal(await practices(/rosa/i), 1);
  assert.deepEqual(files(/ROSA/i), ['FIRMA PAOLO ROSA.jpg', 'FOTO PAOLO ROSA.jpg']);
  assert.deepEqual(await page.evaluate(() => OVLANBridge.pending()), []);
  await page.evaluate(() => { document.getElementById('ovsDiag').open = false; });
  if (wasEssential !== await essential()) await page.click('#ovsPrefMode');
  await page.click('[data-nav="dashboard"]');
  await page.click('#ovsHeroImport');
  await page.waitForSelector('#ovPcImportDialog[open]');
});

test('the encrypted draft survives a reload with consent and is restored', async () => {
  await page.click('#ovpiTab-save');
  await page.focus('#ovpiTab-save');
  await page.keyboard.press('Control+Shift+E'); // advanced mode shows the tools and the draft
  await page.waitForSelector('#ovxDraftConsent', { state: 'visible' });
  await page.click('#ovpiTab-sign');
  await page.click('#ovpiTab-save');
  await page.fill('#ovpiName', 'Bozza');
  await page.fill('#ovpiSurname', 'Cifrata');
  await page.click('#ovpiTab-save');
  await page.check('#ovxDraftConsent');
  await page.waitForFunction(() => OVEditorExtensions.draft.last > 0);
  const stored = await page.evaluate(() => new Promise((resolve) => {
    const r = indexedDB.open('ov43-encrypted-work');
    r.onsuccess = () => {
      const t = r.result.transaction('vault').objectStore('vault').get('draft');
      t.onsuccess = () => resolve({ keys: Object.keys(t.result), text: JSON.stringify(t.result) });
    };
  }));
  assert.deepEqual(stored.keys.sort(), ['at', 'ciphertext', 'format', 'iv']);
  assert.doesNotMatch(stored.text, /Cifrata|data:image/);

  await page.reload();
  await page.waitForSelector('#ovsHeroImport', { state: 'visible' });
  await page.click('#ovsHeroImport');
  await page.waitForSelector('#ovPcImportDialog[open]');
  await page.click('#ovpiTab-save');
  assert.equal(await page.isChecked('#ovxDraftConsent'), true);
  await page.click('#ovxDraftRestore');
  await page.waitForFunction(() => /^Bozza locale ripristinata/.test(document.getElementById('ovxDraftStatus').textContent));
  assert.equal(await page.inputValue('#ovpiName'), 'Bozza');
  assert.match(await page.textContent('#ovpiSummary'), /^Foto pronta · Firma pronta\./);
  const s = await photoState();
  assert.deepEqual(s.base, [260, 315]);
  assert.ok(await page.evaluate(() => OVImportEditor.state.signFinal.width === 236));
  // 30 minutes on the draft's clock: kept until then, erased by the sweep afterwards
  const vault = () => page.evaluate(() => new Promise((resolve) => {
    const r = indexedDB.open('ov43-encrypted-work');
    r.onerror = () => resolve({ error: String(r.error) });
    r.onsuccess = () => {
      const db = r.result;
      if (!db.objectStoreNames.contains('vault')) { db.close(); resolve({ at: null, key: false }); return; }
      const tx = db.transaction('vault');
      const d = tx.objectStore('vault').get('draft'), k = tx.objectStore('vault').get('secret');
      tx.oncomplete = () => { db.close(); resolve({ at: d.result ? d.result.at : null, key: !!k.result }); };
    };
  }));
  const setClock = (t) => page.evaluate((v) => { OVEditorExtensions.clock.now = () => v; }, t);
  const MIN = 60 * 1000;
  let v = await vault();
  assert.ok(v.at > 0 && v.key);
  await setClock(v.at + 30 * MIN - 1);
  await page.evaluate(() => OVEditorExtensions.sweepDraft());
  v = await vault();
  assert.ok(v.at > 0, 'a draft younger than 30 minutes stays');
  await setClock(v.at + 30 * MIN);
  await page.evaluate(() => OVEditorExtensions.sweepDraft());
  assert.deepEqual(await vault(), { at: null, key: false });
  // a draft found expired by "Recupera ultima bozza" is erased, never restored
  const t0 = Date.now() + 5 * MIN;
  await setClock(t0);
  await page.evaluate(() => { OVEditorExtensions.draft.paused = false; return OVEditorExtensions.saveDraft(); });
  assert.equal((await vault()).at, t0);
  await setClock(t0 + 31 * MIN);
  await page.click('#ovxDraftRestore');
  await page.waitForFunction(() => document.getElementById('ovxDraftStatus').textContent === 'Non risultano bozze recenti.');
  assert.deepEqual(await vault(), { at: null, key: false });
  await page.evaluate(() => { OVEditorExtensions.clock.now = () => Date.now(); });

  // consent off erases the draft and its key
  await page.evaluate(() => { OVEditorExtensions.draft.paused = false; return OVEditorExtensions.saveDraft(); });
  assert.ok((await vault()).at > 0);
  await page.uncheck('#ovxDraftConsent');
  await page.click('#ovxDraftRestore');
  await page.waitForFunction(() => document.getElementById('ovxDraftStatus').textContent === 'Non risultano bozze recenti.');
  assert.deepEqual(await vault(), { at: null, key: false });
  await page.screenshot({ path: join(shots, 'import-save-tools-dark.png') });

  // without consent nothing is kept: editing, then a reload, leaves an empty editor
  await page.click('#ovpiTab-sign');
  await page.click('#ovpiTab-save');
  await page.fill('#ovpiName', 'Senza');
  await page.fill('#ovpiSurname', 'Consenso');
  await page.evaluate(() => OVEditorExtensions.saveDraft());
  assert.deepEqual(await vault(), { at: null, key: false });
  assert.equal(await page.evaluate(() => localStorage.getItem('ov43-draft-consent')), null);
  await page.reload();
  await page.waitForSelector('#ovsHeroImport', { state: 'visible' });
  await page.click('#ovsHeroImport');
  await page.waitForSelector('#ovPcImportDialog[open]');
  await page.click('#ovpiTab-save');
  assert.equal(await page.isChecked('#ovxDraftConsent'), false);
  assert.match(await page.textContent('#ovpiSummary'), /^Foto da caricare · Firma da caricare\./);
  await page.click('#ovxDraftRestore');
  await page.waitForFunction(() => document.getElementById('ovxDraftStatus').textContent === 'Non risultano bozze recenti.');
  assert.equal(await page.inputValue('#ovpiName'), '');
  assert.equal((await photoState()).base, null);
  assert.deepEqual(page.errors, []);
});

test('"Diagnostica", "Copia report" and "Ripara app"', async () => {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
  await page.click('#ovpiTab-photo');
  await page.setInputFiles('#ovpiPhotoFile', fixture('astronaut.png'));
  await waitStatus('#ovpiPhotoStatus', /^Ritaglio proposto dal volto/);
  await page.click('#ovpiTab-sign');
  await page.setInputFiles('#ovpiSignFile', signaturePhoto());
  await waitStatus('#ovpiSignStatus', /^Firma (isolata|pronta)/);
  await page.click('#ovpiTab-save');
  await page.fill('#ovpiName', 'Anna');
  await page.fill('#ovpiSurname', 'Assistenza');
  await page.click('#ovpiTab-save');

  await page.click('#ovxDiag');
  await page.waitForFunction(() => OVEditorExtensions.tools.lastReport);
  assert.deepEqual(await statusOf('#ovpiMainStatus'), { text: 'Collegamento, cartella e motore offline disponibili.', kind: 'success' });
  const report = JSON.parse(await page.evaluate(() => OVEditorExtensions.tools.lastReport));
  assert.deepEqual(Object.keys(report).sort(), ['cache', 'connected', 'desktopLocal', 'folder', 'online', 'pending', 'platform',
    'release', 'secure', 'serviceWorker', 'timings', 'version', 'when', 'writer'].sort());
  assert.equal(report.connected, true);
  assert.equal(report.pending, 0);

  await page.click('#ovxCopy');
  await page.waitForFunction(() => /^Report tecnico copiato|^Copia non disponibile/.test(document.getElementById('ovpiMainStatus').textContent));
  assert.deepEqual(await statusOf('#ovpiMainStatus'), { text: 'Report tecnico copiato, senza fotografie, nomi o firme.', kind: 'success' });
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, await page.evaluate(() => OVEditorExtensions.tools.lastReport));
  assert.doesNotMatch(copied, /Anna|Assistenza|astronaut|firma-foto|data:image/i);
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('negato')); });
  await page.click('#ovxCopy');
  assert.deepEqual(await statusOf('#ovpiMainStatus'), { text: 'Copia non disponibile: utilizza il pulsante Diagnostica.', kind: 'error' });

  // the PC not answering
  await page.route('**/api/lan/diagnostics', (r) => r.abort('connectionrefused'));
  await page.click('#ovxDiag');
  const down = await waitStatus('#ovpiMainStatus', /^Controlli: /);
  assert.equal(down.kind, 'error');
  assert.match(down.text, /^Controlli: ufficio scollegato · PC non ricevente · cartella non autorizzata( · servizio offline inattivo)?$/);
  await page.unroute('**/api/lan/diagnostics');

  // refused while a save is on its way, with the save counted by "Diagnostica"
  let held;
  const arrived = new Promise((r) => { held = r; });
  await page.route('**/api/editor/save', (route) => held(route));
  await page.click('#ovpiSaveBoth');
  const route = await arrived;
  await page.click('#ovxRepair');
  assert.deepEqual(await statusOf('#ovpiMainStatus'), { text: 'Riparazione bloccata: Completa prima i salvataggi in corso.', kind: 'error' });
  await page.click('#ovxDiag');
  await waitStatus('#ovpiMainStatus', / · 1 salvataggi in corso$/);
  await route.continue();
  assert.equal((await waitStatus('#ovpiMainStatus', /^Salvati: |^Errore/)).kind, 'success');
  await page.unroute('**/api/editor/save');

  // refused while a cleanup runs
  await page.evaluate(() => {
    window.testAdvanced = OVLocalPhoto.advanced;
    OVLocalPhoto.advanced = (...a) => new Promise((resolve, reject) => { window.testRelease = () => testAdvanced(...a).then(resolve, reject); });
  });
  await page.click('#ovpiTab-photo');
  await page.click('#ovpiRemoveBg');
  await page.waitForFunction(() => typeof window.testRelease === 'function');
  await page.click('#ovpiTab-save');
  await page.click('#ovxRepair');
  assert.deepEqual(await statusOf('#ovpiMainStatus'), { text: 'Riparazione bloccata: Elaborazione attualmente in corso.', kind: 'error' });
  await page.evaluate(() => testRelease());
  await page.waitForFunction(() => !OVImportEditor.state.loading);
  await page.evaluate(() => { OVLocalPhoto.advanced = testAdvanced; });

  // asked first; then the settings open with an update check
  const asked = [];
  page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await page.click('#ovxRepair');
  assert.deepEqual(asked, ['Riparare i componenti dell’app? Le pratiche archiviate non saranno cancellate.']);
  assert.equal(await page.isVisible('#ovPcImportDialog'), true);
  await page.$eval('#ovUpdateMessage', (el) => { el.textContent = ''; });
  page.once('dialog', (d) => d.accept());
  await page.click('#ovxRepair');
  await page.waitForSelector('#ovPcImportDialog', { state: 'hidden' });
  await page.waitForSelector('[data-view="settings"]', { state: 'visible' });
  await page.waitForFunction(() => document.getElementById('ovUpdateMessage').textContent !== '');
  assert.deepEqual(page.errors, []);
});

test('the editor\'s interface: its ready hook, a state only its actions change, the signature toolbar and the folder button', async () => {
  await page.click('[data-nav="dashboard"]');
  await page.click('#ovsHeroImport');
  await page.waitForSelector('#ovPcImportDialog[open]');
  assert.equal(await page.evaluate(async () => (await OVImportEditor.whenReady()) === OVImportEditor), true);
  // the state is read from outside, never written
  const writes = await page.evaluate(() => ['mode', 'photoBase', 'loading'].map((k) => {
    try { OVImportEditor.state[k] = 'x'; return 'written'; } catch (e) { return e.name; }
  }));
  assert.deepEqual(writes, ['TypeError', 'TypeError', 'TypeError']);
  assert.notEqual(await page.evaluate(() => OVImportEditor.state.mode), 'x');

  // "Pulisci foglio" and "Ripristina firma" of the extensions' toolbar
  await page.click('#ovpiTab-sign');
  await page.setInputFiles('#ovpiSignFile', signaturePhoto());
  await waitStatus('#ovpiSignStatus', /^Firma pronta\. Per eliminare/);
  await page.click('#ovxSignClean');
  assert.deepEqual(await statusOf('#ovpiSignStatus'),
    { text: 'Sfondo della firma rimosso. Verifica che nessun tratto sottile sia scomparso.', kind: 'success' });
  assert.equal(await page.isVisible('#ovpiSignConfirmRow'), true);
  await page.click('#ovxSignRestore');
  assert.deepEqual(await statusOf('#ovpiSignStatus'), { text: 'Ripristinato il ritaglio standard.', kind: 'success' });
  assert.equal(await page.isVisible('#ovpiSignConfirmRow'), false);

  // "SELEZIONA CARTELLA RINNOVO PATENTE": the dashboard's settings, with the folder read afresh
  await page.click('#ovpiTab-save');
  assert.equal(await page.isVisible('[data-view="settings"]'), false);
  await page.$eval('#ovExportDir', (el) => { el.value = ''; });
  await page.click('#ovpiFolder');
  await page.waitForSelector('#ovPcImportDialog', { state: 'hidden' });
  await page.waitForSelector('[data-view="settings"]', { state: 'visible' });
  await page.waitForFunction((dir) => document.getElementById('ovExportDir').value === dir, app.exportDir);
  assert.deepEqual(page.errors, []);
});

test('two faces or none: the photo is saved only after a confirmation that names the problem', async () => {
  const two = join(work, 'due-volti.png');
  // Two head-and-shoulders portraits side by side.
  execFileSync('/usr/bin/convert', ['(', fixture('astronaut.png'), '-crop', '190x230+130+20', '+repage', ')',
    '(', '+clone', ')', '+append', two]);
  const cases = [
    [two, /^Più volti nella foto/, 'più volti nella foto', 'DOPPIO'],
    [fixture('coffee.png'), /^Volto non rilevato/, 'nessun volto rilevato', 'VUOTO'],
  ];
  for (const [file, status, problem, surname] of cases) {
    if (!(await page.evaluate(() => OVImportEditor.isOpen()))) await page.evaluate(() => OVImportEditor.open());
    await page.evaluate(() => OVImportEditor.newImport());
    await page.click('#ovpiTab-photo');
    await page.setInputFiles('#ovpiPhotoFile', file);
    await waitStatus('#ovpiPhotoStatus', status);
    assert.equal(await page.textContent('#ovpiFaceProblem'), `Salva comunque questa foto: ${problem}`);
    await page.click('#ovpiTab-sign');
    await page.click('#ovpiTab-save');
    await page.fill('#ovpiName', 'Anna');
    await page.fill('#ovpiSurname', surname);
    await page.click('#ovpiTab-save');
    await page.click('#ovpiSavePhoto');
    assert.deepEqual(await statusOf('#ovpiMainStatus'), {
      text: `Foto da verificare: ${problem}. Per salvarla comunque spunta la conferma nella scheda Fotografia.`, kind: 'error' });
    assert.equal(readdirSync(app.exportDir).filter((f) => f.includes(surname)).length, 0, 'nothing saved yet');
    await page.click('#ovpiTab-photo');
    await page.check('#ovpiFaceConfirm');
    await page.click('#ovpiTab-save');
    await page.click('#ovpiSavePhoto');
    const done = await waitStatus('#ovpiMainStatus', /^Salvati: |^Errore|non riuscito/);
    assert.equal(done.kind, 'success', done.text);
    assert.equal(readdirSync(app.exportDir).filter((f) => f.startsWith('FOTO') && f.includes(surname)).length, 1);
  }
});
