// A paired tablet captures a practice as the counter does: Chromium over the program's TLS
// listener, a fake camera filming a real portrait, a signature drawn with touch events; the
// practice and its two documents are then checked on the PC.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import {
  startTablet, openCapture, drawSignature, photoReady, pcJobs, issueCode, jpegSize, portraitFile, shotsDir, rawStorage, fixture,
} from './tablet_support.mjs';

let t;
before(async () => { t = await startTablet(); });
after(async () => { await t?.close(); });

const docs = () => join(t.app.dir, 'Documents', 'RINNOVO PATENTE');
const shot = (page, name) => page.screenshot({ path: join(shotsDir(), `${name}.png`) });
const visible = (page, text) => page.getByText(text, { exact: false }).first().waitFor({ state: 'visible' });

async function photoFromCamera(page) {
  await page.click('#cap-start');
  await page.waitForFunction(() => document.querySelector('#cap-video').videoWidth > 0 &&
    !document.querySelector('#cap-shoot').disabled);
  await page.click('#cap-shoot');
  await photoReady(page);
}

// The build embeds a person segmentation model: the cleanup is the AI's.
const CLEANED = /^Sfondo AI rimosso: controlla il risultato$/;
const cleanDone = (page) => page.waitForFunction(() => !document.querySelector('#cap-clean').disabled);

// Background cleanup, the way back, and a late result for a crop that has changed meanwhile.
async function cleanup(page, tag) {
  await page.click('#cap-clean');
  await cleanDone(page);
  const state = await page.textContent('#cap-state');
  if (CLEANED.test(state)) {
    assert.equal(await page.isVisible('#cap-compare'), true, 'before and after are shown');
    await shot(page, `3b-pulizia-${tag}`);
  } else {
    assert.match(state, /^Sfondo non rimosso: /);
  }
  await page.click('#cap-restore');
  assert.equal(await page.textContent('#cap-state'), 'Sfondo originale ripristinato');
  assert.equal(await page.isVisible('#cap-compare'), false);

  // The operator moves the zoom while the cleanup runs: its result is dropped.
  const zoom = await page.inputValue('#cap-zoom');
  await page.evaluate(() => {
    document.querySelector('#cap-clean').click();
    const z = document.querySelector('#cap-zoom');
    z.value = String(Number(z.value) + 5);
    z.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await cleanDone(page);
  assert.equal(await page.isVisible('#cap-compare'), false, 'a late cleanup result is dropped');
  assert.doesNotMatch(await page.textContent('#cap-state'), CLEANED);
  await page.fill('#cap-zoom', zoom);
}

for (const viewport of [{ width: 800, height: 1280 }, { width: 1280, height: 800 }]) {
  const tag = `${viewport.width}x${viewport.height}`;
  test(`capture from practice code to the PC's documents (${tag})`, async () => {
    const { context, page } = await t.newTablet(viewport);
    try {
      await openCapture(t, page);
      assert.equal(new URL(page.url()).hash, '', 'the pairing key leaves the address bar');
      // The PC's import editor is no view of the tablet's.
      await page.waitForSelector('#ovPcImportEntry', { state: 'attached' });
      assert.equal(await page.isVisible('#ovPcImportEntry'), false, 'no import entry on the tablet');
      // The screen's level-one heading, and the framing sliders named for assistive technology.
      await page.getByRole('heading', { level: 1, name: 'Nuova acquisizione' }).waitFor({ state: 'visible' });
      for (const name of ['Zoom', 'Luminosità']) {
        assert.equal(await page.locator('#captureScreen').getByRole('slider', { name, exact: true, includeHidden: true }).count(), 1, name);
      }
      const surname = viewport.width === 800 ? 'D’Amico' : 'Rossi';
      const name = viewport.width === 800 ? 'Anne-Marie' : 'Nicolò';
      const code = await issueCode(t.app, name, surname);
      await page.fill('#cap-code', code);
      await page.click('#cap-claim');
      await visible(page, 'Pratica associata. Verifica nome e cognome.');
      assert.equal(await page.inputValue('#cap-surname'), surname);
      assert.equal(await page.inputValue('#cap-name'), name);
      assert.equal(await page.inputValue('#cap-code'), '');
      await shot(page, `1-cliente-${tag}`);

      await page.click('#cap-to-photo');
      await page.click('#cap-start');
      await page.waitForFunction(() => document.querySelector('#cap-video').videoWidth > 0);
      await shot(page, `2-fotocamera-${tag}`);
      await photoFromCamera(page);
      assert.equal(await page.textContent('#cap-state'), 'Volto rilevato: verifica il ritaglio');
      assert.ok(Number(await page.inputValue('#cap-zoom')) > 100, 'framed automatically on the face');
      if (viewport.width === 800) await cleanup(page, tag);
      await page.check('#cap-icao');
      await shot(page, `3-foto-${tag}`);
      await page.click('#cap-to-sign');
      await page.locator('#cap-pad').waitFor({ state: 'visible' });
      await page.waitForFunction(() => document.querySelector('#cap-pad').width > 300);
      assert.match(await page.textContent('#cap-file-status'), /^JPEG pronto · \d+\.\d \/ 35 KB$/);
      await drawSignature(page);
      await shot(page, `4-firma-${tag}`);
      await page.click('#cap-send');
      await visible(page, 'Pratica salvata sul PC');
      await shot(page, `5-completata-${tag}`);

      const jobs = await pcJobs(t.app);
      const job = jobs.find((j) => j.surname === surname);
      assert.ok(job, 'the practice is on the PC');
      assert.match(job.client_request_id, /^[0-9a-f-]{36}$/);
      const files = await page.locator('#cap-finish-files li').allTextContents();
      assert.deepEqual(files, [`✓ ${job.photo_filename}`, `✓ ${job.signature_filename}`]);
      const photo = readFileSync(join(docs(), job.photo_filename));
      const signature = readFileSync(join(docs(), job.signature_filename));
      assert.deepEqual(jpegSize(photo), { width: 260, height: 315 });
      assert.deepEqual(jpegSize(signature), { width: 236, height: 47 });
      assert.ok(photo.length <= 35000 && signature.length <= 20000);

      // The next customer starts from a clean screen.
      await page.click('#cap-again');
      assert.equal(await page.inputValue('#cap-surname'), '');
      assert.equal(await page.isDisabled('#cap-to-sign'), true);
      const raw = JSON.stringify(await rawStorage(page));
      for (const secret of [surname, name, 'data:image']) assert.equal(raw.includes(secret), false, secret);
      assert.deepEqual(page.problems, []);
    } finally {
      await context.close();
    }
  });
}

test('bad input: names, a refusal by the PC, upload checks', async () => {
  const { context, page } = await t.newTablet({ width: 800, height: 1280 });
  try {
    await openCapture(t, page);
    const before = (await pcJobs(t.app)).length;
    await page.fill('#cap-surname', 'R'.repeat(81));
    assert.equal((await page.inputValue('#cap-surname')).length, 80, 'the field takes at most 80 characters');
    for (const [surname, name] of [['Rossi', 'mario@example'], ['', 'Mario'], ['Rossi', '<Mario>']]) {
      await page.fill('#cap-surname', surname);
      await page.fill('#cap-name', name);
      await page.click('#cap-to-photo');
      await visible(page, 'Inserisci nome e cognome validi.');
      assert.equal(await page.isVisible('#cap-to-photo'), true, 'still on the first step');
    }
    await page.fill('#cap-surname', 'Bianchi');
    await page.fill('#cap-name', 'Luca');
    await page.click('#cap-to-photo');

    const dir = t.home;
    writeFileSync(join(dir, 'animation.gif'), Buffer.from('GIF89a'));
    await page.setInputFiles('#cap-file', { name: 'a.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
    await visible(page, 'Sono supportate immagini JPG, PNG e WEBP.');
    await page.setInputFiles('#cap-file', { name: 'x.jpg', mimeType: 'image/jpeg', buffer: Buffer.from('not a jpeg at all') });
    await visible(page, 'File immagine non leggibile');
    await page.setInputFiles('#cap-file', portraitFile(dir));
    await photoReady(page);
    assert.equal(await page.isVisible('#cap-editor'), true);

    await page.click('#cap-to-sign');
    await visible(page, 'Controlla e conferma i requisiti ICAO sotto l’anteprima.');
    await page.check('#cap-icao');
    await page.fill('#cap-zoom', '180');
    assert.equal(await page.isChecked('#cap-icao'), false, 'moving a slider asks for the check again');
    assert.equal(await page.textContent('#cap-zoom-v'), '180%');
    await page.check('#cap-icao');
    await page.click('#cap-to-sign');
    await page.locator('#cap-pad').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.querySelector('#cap-pad').width > 300);

    // Two taps are no signature.
    const box = await page.locator('#cap-pad').boundingBox();
    const tap = (fx, fy) => page.touchscreen.tap(box.x + fx * box.width, box.y + fy * box.height);
    await tap(0.3, 0.5);
    await tap(0.6, 0.5);
    await page.click('#cap-send');
    await visible(page, 'Fai firmare il cliente nell’apposito riquadro.');
    // Three faint dots pass the pad's own rule but not the PC's check: shown, not queued.
    await tap(0.8, 0.52);
    await page.click('#cap-send');
    await page.locator('#cap-message').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#cap-message'), 'Firma vuota o incompleta: acquisire nuovamente');
    assert.equal(await page.isVisible('#cap-banner'), false, 'a refused capture is not queued');
    assert.equal(await page.isVisible('#cap-send'), true, 'the capture stays on screen');
    await shot(page, '6-rifiutata-800x1280');
    assert.equal((await pcJobs(t.app)).length, before);

    // Corrected, the same capture goes through.
    await page.click('#cap-clear');
    await drawSignature(page);
    await page.click('#cap-send');
    await visible(page, 'Pratica salvata sul PC');
    assert.equal((await pcJobs(t.app)).length, before + 1);
    assert.ok(readdirSync(docs()).includes('FOTO LUCA BIANCHI.jpg'));
  } finally {
    await context.close();
  }
});

test('two faces or none: the photo goes on only after a second confirmation that names the problem', async () => {
  const { context, page } = await t.newTablet({ width: 1280, height: 800 });
  try {
    await openCapture(t, page);
    // Every confirmation recorded and answered as `answer` says (instead of always yes).
    page.removeAllListeners('dialog');
    const asked = [];
    let answer = false;
    page.on('dialog', (d) => { asked.push(d.message()); return answer ? d.accept() : d.dismiss(); });
    const two = join(t.home, 'due-volti.jpg');
    execFileSync('convert', ['(', fixture('astronaut.png'), '-crop', '190x230+130+20', '+repage', ')', '(', '+clone', ')',
      '+append', '-quality', '90', two]);
    const none = join(t.home, 'nessun-volto.jpg');
    execFileSync('convert', [fixture('coffee.png'), '-quality', '90', none]);
    await page.fill('#cap-surname', 'Prova');
    await page.fill('#cap-name', 'Volti');
    await page.click('#cap-to-photo');
    for (const [file, problem] of [[two, 'più volti nella foto'], [none, 'nessun volto rilevato']]) {
      await page.setInputFiles('#cap-file', file);
      await photoReady(page);
      await shot(page, `3c-${problem.replace(/ /g, '-')}`);
      await page.check('#cap-icao');
      asked.length = 0;
      // Refused: the photo step stays. The confirmation is asked within the click itself.
      await page.click('#cap-to-sign');
      assert.match(asked[0] ?? '', new RegExp(`^Problema nella foto: ${problem}\\.`), asked.join());
      assert.equal(await page.isVisible('#cap-to-sign'), true, 'still on the photo step');
    }
    // Accepted (the face problem, then the PC's own warnings): on to the signature. The
    // framed photo goes to the PC with the faces found here, and the PC's answer names the
    // missing face itself, once.
    answer = true;
    const analyses = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/analyze')) analyses.push(JSON.parse(r.postData() || '{}')); });
    await page.click('#cap-to-sign');
    await page.locator('#cap-pad').waitFor({ state: 'visible' });
    assert.match(asked.at(-1), /Nessun volto rilevato/);
    assert.equal(asked.at(-1).split('Nessun volto rilevato').length, 2, asked.at(-1));
    assert.equal(analyses.at(-1)?.faces, 0);
  } finally {
    await context.close();
  }
});
