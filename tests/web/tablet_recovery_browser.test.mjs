// What a reload does to the tablet's work. With recovery kept (the choice a freshly paired
// tablet is asked for), three captures waiting for the PC survive a reload and are filed
// once each when it is back; without it the page itself names what would be lost before the
// browser asks. The practice in progress (names from a code, photo, signature) comes back
// after a reload or a visit elsewhere without the code; a code's refusal says why.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  startTablet, openCapture, prepareCapture, sendCapture, pcJobs, portraitFile, rawStorage, issueCode, uploadAndSign,
  draftSaved, artefactsDir,
} from './tablet_support.mjs';

let t;
let photoFile;
before(async () => {
  t = await startTablet();
  photoFile = portraitFile(t.home);
});
after(async () => { await t?.close(); });

const NAMES = ['Uno', 'Due', 'Tre'];
const docs = () => join(t.app.dir, 'Documents', 'RINNOVO PATENTE');
const shot = (page, name) => page.screenshot({ path: join(artefactsDir('tablet-recovery'), `${name}.png`) });

// Every text the toast shows, kept in the page across reloads.
async function recordToasts(context) {
  await context.addInitScript(() => {
    const log = JSON.parse(sessionStorage.getItem('test-toasts') || '[]');
    document.addEventListener('DOMContentLoaded', () => {
      const box = document.getElementById('toast');
      new MutationObserver(() => {
        log.push(box.textContent);
        sessionStorage.setItem('test-toasts', JSON.stringify(log));
      }).observe(box, { childList: true, characterData: true, subtree: true });
    });
  });
}
const toasts = (page) => page.evaluate(() => JSON.parse(sessionStorage.getItem('test-toasts') || '[]'));

// Three captures taken while the PC is away, each ending on the waiting screen.
async function threeWaiting(page, tag) {
  t.wifi.down();
  for (const [i, surname] of NAMES.entries()) {
    await prepareCapture(page, photoFile, `${surname}${tag}`, 'Cliente');
    assert.equal(await sendCapture(page), 'In attesa del PC');
    assert.equal(await page.textContent('#cap-kicker'), 'NON ANCORA SUL PC');
    const pane = await page.textContent('[data-pane="4"]');
    assert.equal(/completat|✓/i.test(pane), false, pane);
    assert.equal(await page.locator('#cap-steps.queued').count(), 1, 'no ticks on the steps either');
    const label = i === 0 ? '↻ 1 pratica in attesa di sincronizzazione.' : `↻ ${i + 1} pratiche in attesa di sincronizzazione.`;
    await page.waitForFunction((l) => document.querySelector('#cap-banner-text').textContent.startsWith(l), label);
    assert.equal(await page.evaluate(() => document.querySelector('#cap-banner').open), true, 'the list shows on the waiting screen');
    await page.click('#cap-again');
  }
  const rows = await waitingRows(page);
  assert.deepEqual(rows.map((r) => r.name), NAMES.map((n) => `${n}${tag} Cliente`.toUpperCase()));
  for (const r of rows) assert.match(r.time, /^\d\d:\d\d$/);
  assert.ok(rows.every((r) => /^(In attesa del PC|Invio in corso…|Non inviata: .+)$/.test(r.state)), JSON.stringify(rows));
  return rows;
}

function waitingRows(page) {
  return page.$$eval('#cap-waiting li', (lis) => lis.map((li) => ({
    name: li.querySelector('.cap-w-name').textContent,
    time: li.querySelector('.cap-w-time').textContent,
    state: li.querySelector('.cap-w-state').textContent,
  })));
}

test('recovery kept: three waiting captures survive a reload and are filed once each', async () => {
  const { context, page } = await t.newTablet({ width: 1280, height: 800 });
  try {
    await recordToasts(context);
    await openCapture(t, page, t.link, { recovery: 'yes' });
    assert.equal(await page.textContent('#cap-choice'), 'Recupero: attivo, cifrato sul tablet per 30 minuti');
    await page.waitForFunction(() => navigator.serviceWorker && navigator.serviceWorker.controller !== null, null, { timeout: 60000 });
    const posted = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/jobs') posted.push(r.postDataJSON().client_request_id);
    });
    await threeWaiting(page, 'On');
    await shot(page, 'in-attesa-1280x800');
    assert.equal(await page.isVisible('#cap-loss'), false, 'nothing would be lost: no warning');
    const ids = [...new Set(posted)];
    assert.equal(ids.length, 3);

    // Kept on the tablet: the browser is not asked, the page comes back with the list.
    const leaving = [];
    page.on('dialog', (d) => { if (d.type() === 'beforeunload') leaving.push(d); });
    await draftSaved(page);
    await page.reload();
    await page.locator('#cap-surname').waitFor({ state: 'visible' });
    assert.equal(leaving.length, 0, 'no question before the reload');
    await page.waitForFunction(() => document.querySelector('#cap-banner-text').textContent.startsWith('↻ 3 pratiche'));
    assert.deepEqual((await waitingRows(page)).map((r) => r.name), NAMES.map((n) => `${n}On Cliente`.toUpperCase()));
    assert.ok((await toasts(page)).includes('Acquisizioni recuperate: 3. Partiranno da sole appena il PC risponde.'));

    t.wifi.up();
    await page.waitForFunction(() => document.querySelector('#cap-banner').hidden, null, { timeout: 90000 });
    const said = await toasts(page);
    assert.ok(said.includes('Invio automatico al PC: 3 pratiche in attesa.'), 'the synchronisation says it started by itself');
    const jobs = await pcJobs(t.app);
    for (const id of ids) assert.equal(jobs.filter((j) => j.client_request_id === id).length, 1, id);
    const files = readdirSync(docs());
    for (const n of NAMES) {
      assert.equal(files.filter((f) => f === `FOTO CLIENTE ${n.toUpperCase()}ON.jpg`).length, 1, n);
      assert.equal(files.filter((f) => f === `FIRMA CLIENTE ${n.toUpperCase()}ON.jpg`).length, 1, n);
    }
    assert.deepEqual(page.problems, []);
  } finally {
    t.wifi.up();
    await context.close();
  }
});

test('recovery off: a reload with three waiting captures first shows the page\'s own warning', async () => {
  const { context, page } = await t.newTablet({ width: 800, height: 1280 });
  try {
    await openCapture(t, page, t.link, { recovery: 'no' });
    assert.equal(await page.textContent('#cap-choice'), 'Recupero: disattivato, solo in memoria');
    // The reloads below happen without the PC: they are served by the service worker once it
    // controls the page, as on a tablet that has loaded the page before.
    await page.waitForFunction(() => navigator.serviceWorker && navigator.serviceWorker.controller !== null, null, { timeout: 60000 });
    await threeWaiting(page, 'Off');
    const warning = '⚠ 3 acquisizioni in attesa andranno perse: resta su questa pagina finché il PC non torna raggiungibile.';
    await page.locator('#cap-loss').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#cap-loss'), warning);
    await shot(page, 'avviso-perdita-800x1280');

    // The reload: the page's warning is on screen when the browser asks; staying keeps all.
    page.removeAllListeners('dialog');
    const asked = page.waitForEvent('dialog');
    page.evaluate(() => { location.reload(); }).catch(() => {});
    const dialog = await asked;
    assert.equal(dialog.type(), 'beforeunload');
    await dialog.dismiss();
    assert.equal(await page.textContent('#cap-loss'), warning);
    assert.equal((await waitingRows(page)).length, 3, 'still waiting after staying');

    // Leaving anyway loses them, as the page said.
    page.once('dialog', (d) => d.accept());
    await page.reload();
    await page.locator('#cap-surname').waitFor({ state: 'visible' });
    await page.waitForFunction(() => OVApp.capture.isReady());
    assert.equal(await page.isVisible('#cap-banner'), false);
    assert.equal(await page.isVisible('#cap-loss'), false);
  } finally {
    t.wifi.up();
    await context.close();
  }
});

test('a reload, or a visit elsewhere, mid-flow resumes the practice without its code', async () => {
  const { context, page } = await t.newTablet({ width: 800, height: 1280 });
  try {
    await openCapture(t, page, t.link, { recovery: 'yes' });
    const claims = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/lan/claim') claims.push(r.postDataJSON()); });
    const code = await issueCode(t.app, 'Giulia', 'Esposito');
    await page.fill('#cap-code', code);
    await page.click('#cap-claim');
    await page.waitForFunction(() => document.querySelector('#cap-code-status').textContent.startsWith('Pratica associata'));
    assert.match(claims[0].device, /^[0-9a-f]{32}$/, 'the claim names this tablet');
    await page.click('#cap-to-photo');
    await uploadAndSign(page, photoFile);
    await draftSaved(page);
    const strokes = await page.evaluate(() => OVApp.capture.state.signatureStrokes.length);
    const zoom = await page.inputValue('#cap-zoom');
    const raw = JSON.stringify(await rawStorage(page));
    for (const secret of ['Giulia', 'Esposito', code, 'data:image']) assert.equal(raw.includes(secret), false, secret);

    const resumed = async () => {
      await page.locator('#cap-pad').waitFor({ state: 'visible' });
      assert.equal(await page.inputValue('#cap-surname'), 'Esposito');
      assert.equal(await page.inputValue('#cap-name'), 'Giulia');
      assert.equal(await page.textContent('#cap-code-status'), `Pratica associata con il codice ${code}. Verifica nome e cognome.`);
      assert.equal(await page.evaluate(() => OVApp.capture.state.signatureStrokes.length), strokes);
      assert.equal(await page.inputValue('#cap-zoom'), zoom);
      assert.equal(await page.isChecked('#cap-icao'), true);
    };
    await page.reload();
    await resumed();
    await shot(page, 'ripresa-dopo-ricarica-800x1280');
    // Another page and back.
    await page.goto('about:blank');
    await page.goto(t.origin + '/');
    await resumed();

    await page.click('#cap-send');
    await page.getByText('Pratica salvata sul PC').waitFor({ state: 'visible' });
    assert.equal(claims.length, 1, 'the code was never asked again');
    assert.ok((await pcJobs(t.app)).some((j) => j.surname === 'Esposito' && j.name === 'Giulia'));
    // Sent: nothing of it is kept any more.
    await draftSaved(page);
    assert.equal((await rawStorage(page)).idb['ov-capture-draft-v1']?.vault?.length ?? 0, 0);
    assert.deepEqual(page.problems, []);
  } finally {
    await context.close();
  }
});

// The page goes between taking a capture and forgetting its draft: the draft carries the
// identifier the capture went with, so it is dropped when the capture waits in the queue,
// and sent again it is the practice the PC already has.
test('a practice sent just before a reload is filed once', async () => {
  const { context, page } = await t.newTablet({ width: 1280, height: 800 });
  try {
    await openCapture(t, page, t.link, { recovery: 'yes' });
    const token = await page.evaluate(() => localStorage.getItem('ov-device-token'));
    // The draft as it stood when the capture went, written back as if the page had gone
    // before forgetting it.
    const sealedBefore = async () => page.evaluate(async (token) => OVCaptureVault.createDraft().load(token), token);
    const writeBack = (d) => page.evaluate(async ({ token, d }) => OVCaptureVault.createDraft().save(token, d), { token, d });

    // The page comes back offline only from its service worker: it must control the page
    // before the PC goes away.
    await page.waitForFunction(() => navigator.serviceWorker && navigator.serviceWorker.controller !== null, null, { timeout: 60000 });
    // Queued: the PC is away.
    t.wifi.down();
    await prepareCapture(page, photoFile, 'Attesa', 'Cliente');
    await draftSaved(page);
    const queued = await sealedBefore();
    assert.equal(await sendCapture(page), 'In attesa del PC');
    const id = await page.evaluate(() => OVApp.capture.state.pending[0].client_request_id);
    await draftSaved(page);
    await writeBack({ ...queued, request: { id, surname: 'Attesa', name: 'Cliente' } });
    await page.reload();
    await page.waitForFunction(() => OVApp.capture.isReady() && document.querySelector('#cap-banner-text').textContent.startsWith('↻ 1 pratica'));
    assert.equal(await page.inputValue('#cap-surname'), '', 'the queued practice is not resumed');
    assert.equal(await page.isVisible('[data-pane="1"]'), true);
    t.wifi.up();
    await page.waitForFunction(() => document.querySelector('#cap-banner').hidden, null, { timeout: 90000 });

    // Saved: the PC answered, the page went before the draft was forgotten.
    await prepareCapture(page, photoFile, 'Salvata', 'Cliente');
    await draftSaved(page);
    const saved = await sealedBefore();
    await page.click('#cap-send');
    await page.getByText('Pratica salvata sul PC').waitFor({ state: 'visible' });
    const job = (await pcJobs(t.app)).find((j) => j.surname === 'Salvata');
    await draftSaved(page);
    await writeBack({ ...saved, request: { id: job.client_request_id, surname: 'Salvata', name: 'Cliente' } });
    await page.reload();
    await page.locator('#cap-pad').waitFor({ state: 'visible' });
    assert.equal(await page.inputValue('#cap-surname'), 'Salvata');
    await page.click('#cap-send');
    await page.getByText('Pratica salvata sul PC').waitFor({ state: 'visible' });
    assert.deepEqual(await page.locator('#cap-finish-files li').allTextContents(), [`✓ ${job.photo_filename}`, `✓ ${job.signature_filename}`]);
    const jobs = (await pcJobs(t.app)).filter((j) => j.surname === 'Salvata');
    assert.equal(jobs.length, 1, 'filed once');
    assert.equal(readdirSync(docs()).filter((f) => f.startsWith('FOTO CLIENTE SALVATA')).length, 1);
    assert.equal((await pcJobs(t.app)).filter((j) => j.client_request_id === id).length, 1, 'the queued one filed once');
  } finally {
    t.wifi.up();
    await context.close();
  }
});

test('a code refused for its form, as unknown, or as already taken by another tablet', async () => {
  const first = await t.newTablet({ width: 1280, height: 800 });
  const second = await t.newTablet({ width: 1280, height: 800 });
  try {
    await openCapture(t, first.page);
    await openCapture(t, second.page);
    const code = await issueCode(t.app, 'Paolo', 'Ferri');
    const unknown = code === '999999' ? '999998' : '999999';
    const claim = async (page, value) => {
      await page.fill('#cap-code', value);
      await page.evaluate(() => { document.querySelector('#cap-code-status').textContent = ''; });
      await page.click('#cap-claim');
      await page.waitForFunction(() => document.querySelector('#cap-code-status').textContent !== '');
      return page.textContent('#cap-code-status');
    };
    const cases = [
      [first.page, '12345', 'Codice non valido: servono 6 cifre'],
      [first.page, unknown, 'Codice sconosciuto o scaduto: chiedi al PC un nuovo codice'],
      [second.page, code, 'Pratica associata. Verifica nome e cognome.'],
      [first.page, code, 'Codice già associato a un altro tablet'],
      [second.page, code, 'Codice già associato a questo tablet'],
    ];
    for (const [page, value, want] of cases) assert.equal(await claim(page, value), want, value);
  } finally {
    await first.context.close();
    await second.context.close();
  }
});
