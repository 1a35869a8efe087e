// The PC goes away in the middle of the day: the tablet queues its captures in the encrypted
// local queue, survives a reload, refuses a ninth, and once the PC is back sends them all,
// in order, each once with its original request identifier. Damaged or foreign queues block
// sending until deleted; two tabs writing the queue at once lose nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  startTablet, openCapture, prepareCapture, sendCapture, pcJobs, pcTablets, portraitFile, shotsDir, rawStorage, photoReady,
  openSettings, closeSettings,
} from './tablet_support.mjs';

let t;
let tablet;
let page;
let photoFile;
before(async () => {
  t = await startTablet();
  tablet = await t.newTablet({ width: 800, height: 1280 });
  page = tablet.page;
  photoFile = portraitFile(t.home);
});
after(async () => { await t?.close(); });

const QUEUE = 'ov-capture-queue-v1';
const NAMES = ['Uno', 'Due', 'Tre', 'Quattro', 'Cinque', 'Sei', 'Sette', 'Otto'];
const shot = (name) => page.screenshot({ path: join(shotsDir(), `${name}.png`) });
const visible = (text) => page.getByText(text, { exact: false }).first().waitFor({ state: 'visible', timeout: 60000 });
const docs = () => join(t.app.dir, 'Documents', 'RINNOVO PATENTE');

const queueRaw = async () => (await rawStorage(page)).idb[QUEUE]?.vault ?? [];

test('offline queue: eight captures kept encrypted, a ninth refused, all sent in order once the PC is back', async (ctx) => {
  ctx.after(() => t.wifi.up());
  const posted = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/jobs') posted.push(r.postDataJSON().client_request_id);
  });
  const saved = [];
  page.on('response', async (r) => {
    if (r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/jobs' && r.ok()) {
      saved.push(r.request().postDataJSON().client_request_id);
    }
  });

  // The operator keeps the recommended choice when the freshly paired tablet asks.
  await openCapture(t, page, t.link, { recovery: 'yes' });
  // The tablet keeps the page's own files once its service worker has taken over.
  await page.waitForFunction(() => navigator.serviceWorker && navigator.serviceWorker.controller !== null, null,
    { timeout: 60000 });
  await openSettings(page);
  assert.equal(await page.isChecked('#cap-consent'), true);
  await visible('Recupero cifrato attivo (30 minuti, stessa postazione e origine).');
  await closeSettings(page);

  t.wifi.down();
  const ids = [];
  for (const [i, surname] of NAMES.entries()) {
    await prepareCapture(page, photoFile, surname, 'Cliente');
    const before = posted.length;
    assert.equal(await sendCapture(page), 'In attesa del PC');
    // The 4 s timer may resend an earlier capture meanwhile: this capture's identifier is
    // the first one not seen before.
    ids.push(posted.slice(before).find((id) => !ids.includes(id)));
    assert.equal(await page.textContent('#cap-finish-text'),
      'Acquisizione conservata nella coda cifrata locale. Riapri la stessa postazione entro 30 minuti.');
    // Waiting is not done: no tick, nothing called complete.
    assert.equal(await page.textContent('#cap-kicker'), 'NON ANCORA SUL PC');
    assert.deepEqual(await page.locator('#cap-finish-files li').allTextContents(),
      [`FOTO CLIENTE ${surname.toUpperCase()}.jpg · in attesa`, `FIRMA CLIENTE ${surname.toUpperCase()}.jpg · in attesa`]);
    await page.waitForFunction((n) => document.querySelector('#cap-banner-text').textContent
      .startsWith(`↻ ${n === 1 ? '1 pratica' : `${n} pratiche`} in attesa`), i + 1);
    if (i === 0) await shot('7-in-attesa-800x1280');
    await page.click('#cap-again');
  }
  assert.equal(new Set(ids).size, 8);

  await prepareCapture(page, photoFile, 'Nove', 'Cliente');
  await page.click('#cap-send');
  await visible('La coda è piena. Ricollega il PC prima di acquisire altri clienti.');
  await shot('8-coda-piena-800x1280');

  // Nothing readable in the browser's storage.
  const raw = JSON.stringify(await rawStorage(page));
  const token = new URL(t.link).hash.match(/pair=([^&]+)/)[1];
  const photoB64 = readFileSync(photoFile).toString('base64').slice(100, 160);
  for (const secret of ['Cliente', 'Quattro', 'data:image', '/9j/', photoB64, ...ids]) {
    assert.equal(raw.includes(secret), false, secret);
  }
  const entry = JSON.parse((await queueRaw())[0].value);
  assert.equal(JSON.stringify(entry).includes(token), false, 'the pairing key is not in the queue');
  assert.equal(entry.key.extractable, false);

  // A reload without the PC: the page comes from the offline shell, the queue from IndexedDB,
  // and the refused ninth, still in progress, from its sealed draft at the signature.
  await page.waitForFunction(() => document.querySelector('#captureScreen').dataset.draft === 'saved');
  await page.reload();
  await page.locator('#cap-pad').waitFor({ state: 'visible' });
  await visible('Acquisizioni recuperate: 8. Partiranno da sole appena il PC risponde.');
  await page.waitForFunction(() => document.querySelector('#cap-banner-text').textContent.startsWith('↻ 8 pratiche'));
  // Each by name, in the order taken.
  assert.deepEqual(await page.locator('#cap-waiting .cap-w-name').allTextContents(), NAMES.map((n) => `${n} Cliente`.toUpperCase()));

  // Back online, the tablet reports itself with its waiting captures as soon as it is seen.
  t.wifi.up();
  await page.evaluate(() => { window.dispatchEvent(new Event('online')); });
  await page.waitForFunction(() => document.querySelector('#cap-banner').hidden, null, { timeout: 90000 });
  const heartbeatId = await page.evaluate(() => localStorage.getItem('ov-heartbeat-id'));
  assert.match(heartbeatId, /^[0-9a-f]{32}$/);
  const seen = (await pcTablets(t.app)).find((x) => x.id === heartbeatId);
  assert.ok(seen, 'the PC knows the tablet');
  assert.equal(seen.client, 'web');
  assert.equal(seen.version, 'web');
  assert.deepEqual(saved, ids, 'sent in the order taken, each once, with its own identifier');
  assert.deepEqual(posted.filter((id) => !ids.includes(id)), [], 'no identifier was made up on the way');

  const jobs = await pcJobs(t.app);
  for (const id of ids) assert.equal(jobs.filter((j) => j.client_request_id === id).length, 1, id);
  const archive = JSON.parse(readFileSync(join(t.app.root, 'archive.json'), 'utf8'));
  const list = Array.isArray(archive) ? archive : archive.jobs;
  assert.deepEqual(list.map((j) => j.client_request_id).filter((id) => ids.includes(id)), ids, 'archived in order');
  const files = readdirSync(docs()).sort();
  for (const surname of NAMES) {
    assert.equal(files.filter((f) => f.startsWith(`FOTO CLIENTE ${surname.toUpperCase()}`)).length, 1, surname);
    assert.equal(files.filter((f) => f.startsWith(`FIRMA CLIENTE ${surname.toUpperCase()}`)).length, 1, surname);
  }
  assert.deepEqual(await queueRaw(), [], 'nothing left in IndexedDB');
  // The ninth, refused, is still the practice in progress.
  assert.equal(await page.inputValue('#cap-surname'), 'Nove');
  await page.click('#cap-drop');
  await page.waitForFunction(() => document.querySelector('#captureScreen').dataset.draft === 'saved');
  assert.equal(await page.inputValue('#cap-surname'), '');
  assert.deepEqual(page.problems, []);
});

// Writes a queue entry with the page's own modules (as another tablet, or this one earlier).
async function writeQueue(token, surname) {
  await page.evaluate(async ({ token, surname }) => {
    const q = OVCaptureVault.create();
    await q.add(token, { client_request_id: crypto.randomUUID(), surname, name: 'Test', photo: 'data:image/jpeg;base64,AA',
      signature: 'data:image/jpeg;base64,AA', icao_confirmed: true });
  }, { token, surname });
}

async function expectBlocked(message, screenshot) {
  await page.reload();
  await page.locator('#cap-surname').waitFor({ state: 'visible' });
  await visible(`Recupero bloccato: ${message}`);
  assert.equal(await page.textContent('#cap-choice'), 'Recupero: bloccato, apri le impostazioni');
  assert.equal(await page.textContent('#cap-recovery-status'), message);
  await prepareCapture(page, photoFile, 'Bloccato', 'Cliente');
  await page.click('#cap-send');
  await visible('Verifica il recupero delle acquisizioni prima di inviare.');
  assert.equal(await page.isVisible('[data-pane="4"]'), false);
  if (screenshot) await shot(screenshot);
  // Recovery cannot be switched off while a queue is blocked.
  await openSettings(page);
  await page.click('#cap-consent');
  await visible('Completa o cancella la coda prima di cambiare questa impostazione.');
  assert.equal(await page.isChecked('#cap-consent'), true);
  await page.click('#cap-discard');
  await visible('Coda locale eliminata.');
  await visible('Recupero cifrato attivo (30 minuti, stessa postazione e origine).');
  await closeSettings(page);
  assert.deepEqual(await queueRaw(), []);
  // The blocked attempt is this tablet's practice in progress: dropped for the next case.
  await page.click('#cap-drop');
  await page.waitForFunction(() => document.querySelector('#captureScreen').dataset.draft === 'saved');
}

test('a queue of another pairing or a damaged one blocks sending until deleted', async () => {
  await writeQueue('another-tablet-pairing-key-0000000000000000000', 'Altro');
  await expectBlocked('Coda appartenente a un’altra postazione: ricollegare quella originale o cancellarla esplicitamente',
    '9-coda-bloccata-800x1280');

  const token = await page.evaluate(() => localStorage.getItem('ov-device-token'));
  await writeQueue(token, 'Guasto');
  await page.evaluate(async () => {
    const db = await new Promise((res) => { const r = indexedDB.open('ov-capture-queue-v1', 1); r.onsuccess = () => res(r.result); });
    const tx = db.transaction('vault', 'readwrite');
    const store = tx.objectStore('vault');
    const r = store.get('queue');
    r.onsuccess = () => { const e = r.result; e.record.ciphertext[5] ^= 0xff; store.put(e, 'queue'); };
    await new Promise((res) => { tx.oncomplete = res; });
    db.close();
  });
  await expectBlocked('Coda cifrata non leggibile: nessun reinvio automatico');
});

test('two tabs writing the queue at once lose nothing', async () => {
  const second = await tablet.context.newPage();
  try {
    await second.goto(t.origin + '/');
    await second.waitForFunction(() => typeof OVCaptureVault === 'object');
    const token = 'two-tabs-test-key';
    const add = (p, from) => p.evaluate(async ({ token, from }) => {
      const q = OVCaptureVault.create({ namespace: 'ov-pc-editor-queue-v1' });
      const hex = (n) => n.toString(16).padStart(12, '0');
      await Promise.all([0, 1, 2, 3].map((i) => q.add(token, { client_request_id: `00000000-0000-4000-8000-${hex(from + i)}`,
        surname: 'Tab' + (from + i), name: 'Test', photo: 'p', signature: null, icao_confirmed: true })));
    }, { token, from });
    await Promise.all([add(page, 0), add(second, 100)]);
    const items = await page.evaluate(async (token) => (await OVCaptureVault.create({ namespace: 'ov-pc-editor-queue-v1' }).load(token))
      .map((p) => p.surname), token);
    assert.equal(items.length, 8);
    assert.deepEqual(items.filter((s) => s.length === 4), ['Tab0', 'Tab1', 'Tab2', 'Tab3']);
    await page.evaluate(() => OVCaptureVault.create({ namespace: 'ov-pc-editor-queue-v1' }).discard());
  } finally {
    await second.close();
  }
});

test('without the PC the photo is still framed around the whole head by the local detector', async () => {
  const fresh = await t.newTablet({ width: 800, height: 1280 });
  const p = fresh.page;
  try {
    await openCapture(t, p);
    // The detector was loaded while the PC answered (as after the day's first capture).
    await p.evaluate(() => OVLocalPhoto.detectFace(document.createElement('canvas')));
    t.wifi.down();
    await p.fill('#cap-surname', 'Senza');
    await p.fill('#cap-name', 'Rete');
    await p.click('#cap-to-photo');
    await p.setInputFiles('#cap-file', photoFile);
    await photoReady(p);
    assert.equal(await p.textContent('#cap-state'), 'Volto rilevato: verifica il ritaglio');
    // The framed preview, looked at by the same detector: one face, centred, with room above.
    const face = await p.evaluate(async () => (await OVLocalPhoto.detectFace(document.querySelector('#cap-preview'))).face);
    assert.ok(face, 'a face in the framed preview');
    assert.ok(Math.abs(face.x + face.w / 2 - 0.5) < 0.05, `face centre ${face.x + face.w / 2}`);
    assert.ok(face.y > 0.15 && face.h > 0.3 && face.h < 0.5, JSON.stringify(face));
  } finally {
    t.wifi.up();
    await fresh.context.close();
  }
});
