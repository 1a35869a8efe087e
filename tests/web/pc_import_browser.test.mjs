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
  await page.fill('#ovpiName', 'Giulia');
  await page.fill('#ovpiSurname', 'Verdi');
  await page.screenshot({ path: join(shots, 'import-sign-dark.png') });

  await page.click('#ovpiTab-save');
  assert.match(await page.textContent('#ovpiSummary'), /^Foto pronta · Firma pronta\./);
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
  assert.equal(await page.evaluate(() => document.activeElement.closest('#ovpiPanel-photo') !== null), true);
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
  await page.fill('#ovpiName', 'Solo');
  await page.fill('#ovpiSurname', 'Foto');
  await page.$eval('#ovpiMainStatus', (el) => { el.textContent = ''; });
  await page.keyboard.press('Control+s');
  const st = await waitStatus('#ovpiMainStatus', /^(?!Salvataggio nella).+/);
  assert.equal(st.kind, 'success', st.text);
  await page.screenshot({ path: join(shots, 'import-tools-dark.png') });
});

test('a lost reply, then an outage: the same identifier, one practice each', async () => {
  // the photo restored by the previous test, uncleaned, and the signature of the first
  assert.equal((await photoState()).mode, 'original');
  await page.click('#ovpiTab-sign');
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

test('the encrypted draft survives a reload with consent and is restored', async () => {
  await page.click('#ovpiTab-save');
  await page.focus('#ovpiTab-save');
  await page.keyboard.press('Control+Shift+E'); // advanced mode shows the tools and the draft
  await page.waitForSelector('#ovxDraftConsent', { state: 'visible' });
  await page.click('#ovpiTab-sign');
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
  // consent off erases the draft and its key
  await page.uncheck('#ovxDraftConsent');
  await page.click('#ovxDraftRestore');
  await page.waitForFunction(() => document.getElementById('ovxDraftStatus').textContent === 'Non risultano bozze recenti.');
  await page.screenshot({ path: join(shots, 'import-save-tools-dark.png') });
  assert.deepEqual(page.errors, []);
});
