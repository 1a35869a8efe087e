// Helpers of the tablet browser tests and benchmarks: the real program, its pairing link,
// a Chromium that trusts the program's own certificate authority (through an NSS database in
// a private home folder), a fake camera that films a portrait made from the fixture, and a
// touch-enabled tablet context signed in through the pairing link over TLS.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { startOrvanta, findChromium } from './support.mjs';

const source = process.env.ORVANTA_SOURCE_DIR ?? process.cwd();
const require = createRequire(join(source, 'package.json'));
const { chromium } = require('playwright-core');

export const fixture = (name) => join(source, 'tests', 'fixtures', name);

// The folder for screenshots, kept under the build folder.
export function shotsDir() {
  const dir = join(process.env.ORVANTA_BINARY ? join(process.env.ORVANTA_BINARY, '..') : join(source, 'build'),
    'screenshots', 'tablet');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A 1920 × 1080 camera frame, as MJPEG: the applicant's head and shoulders from the portrait
// fixture, as close as a tablet at the counter films them, on a light wall.
export function makeCameraFile(dir) {
  const file = join(dir, 'camera.mjpeg');
  execFileSync('convert', ['-size', '1920x1080', 'xc:#dfe5e8', '(', fixture('astronaut.png'), '-crop', '340x340+90+0',
    '+repage', '-resize', 'x1080', ')', '-gravity', 'center', '-composite', '-quality', '92', `jpeg:${file}`]);
  return file;
}

export async function pairingLink(app) {
  const r = await fetch(app.base + '/api/pairing', { headers: { Authorization: `Bearer ${app.config.admin_key}` } });
  if (!r.ok) throw new Error(`pairing: ${r.status} ${await r.text()}`);
  return (await r.json()).url;
}

// The office Wi-Fi between tablet and PC: an HTTP CONNECT proxy that carries the tablet's
// TLS connections to the PC's LAN address onto the program's LAN listener. `down()` takes
// the PC away (open connections cut, new ones refused), `up()` brings it back.
export async function startWifi(lanAddress) {
  const sockets = new Set();
  let online = true;
  const server = createServer((req, res) => { res.writeHead(405); res.end(); });
  server.on('connect', (req, client, head) => {
    if (!online || req.url !== `${lanAddress()}:18886`) {
      client.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
      return;
    }
    const pc = connect(18886, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) pc.write(head);
      pc.pipe(client);
      client.pipe(pc);
    });
    for (const s of [pc, client]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => { sockets.delete(s); pc.destroy(); client.destroy(); });
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    down() { online = false; for (const s of sockets) s.destroy(); },
    up() { online = true; },
    close: () => { for (const s of sockets) s.destroy(); return new Promise((r) => server.close(r)); },
  };
}

// Starts the program and a Chromium that trusts its certificate authority.
export async function startTablet({ camera = true, grantCamera = true } = {}) {
  const app = await startOrvanta();
  const link = await pairingLink(app);
  const wifi = await startWifi(() => new URL(link).hostname);
  const home = mkdtempSync(join(tmpdir(), 'orvanta-tablet-home-'));
  const nss = join(home, '.pki', 'nssdb');
  mkdirSync(nss, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${nss}`, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', `sql:${nss}`, '-A', '-t', 'C,,', '-n', 'Orvanta', '-i',
    join(app.root, 'certs', 'ca-per-tablet.crt')]);
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (camera) {
    args.push('--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${makeCameraFile(home)}`);
    if (grantCamera) args.push('--use-fake-ui-for-media-stream');
  }
  const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args,
    env: { ...process.env, HOME: home }, proxy: { server: wifi.url } });
  return {
    app, browser, link, home, wifi,
    origin: new URL(link).origin,
    async newTablet(viewport = { width: 800, height: 1280 }, options = {}) {
      const context = await browser.newContext({ viewport, hasTouch: true, isMobile: true, deviceScaleFactor: 1,
        locale: 'it-IT', ...options });
      const page = await context.newPage();
      page.problems = [];
      page.on('pageerror', (e) => page.problems.push(String(e)));
      return { context, page };
    },
    async close() {
      await browser.close().catch(() => {});
      await wifi.close();
      await app.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Draws a signature with touch events on the pad: a few strokes across its middle.
export async function drawSignature(page, selector = '#cap-pad') {
  const box = await page.locator(selector).boundingBox();
  const session = await page.context().newCDPSession(page);
  const stroke = async (points) => {
    const at = (p) => [{ x: box.x + p[0] * box.width, y: box.y + p[1] * box.height, id: 1 }];
    await session.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(points[0]) });
    for (const p of points.slice(1)) await session.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(p) });
    await session.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  };
  const wave = [];
  for (let i = 0; i <= 30; i++) wave.push([0.15 + i * 0.02, 0.5 + 0.18 * Math.sin(i / 3)]);
  await stroke(wave);
  await stroke([[0.3, 0.3], [0.32, 0.45], [0.34, 0.62], [0.35, 0.7]]);
  await stroke([[0.6, 0.62], [0.7, 0.6], [0.8, 0.58], [0.85, 0.55]]);
  await session.detach();
}

// Reads every IndexedDB database and the local storage of the page, raw, as text.
export async function rawStorage(page) {
  return page.evaluate(async () => {
    const out = { local: {}, idb: {} };
    for (let i = 0; i < localStorage.length; i++) out.local[localStorage.key(i)] = localStorage.getItem(localStorage.key(i));
    for (const { name } of await indexedDB.databases()) {
      const db = await new Promise((res, rej) => { const r = indexedDB.open(name); r.onsuccess = () => res(r.result); r.onerror = () => rej(r.error); });
      const stores = {};
      for (const store of db.objectStoreNames) {
        const rows = await new Promise((res) => {
          const all = [];
          const req = db.transaction(store).objectStore(store).openCursor();
          req.onsuccess = () => { const c = req.result; if (!c) return res(all); all.push({ key: c.key, value: c.value }); c.continue(); };
        });
        stores[store] = rows.map(({ key, value }) => ({ key, value: JSON.stringify(value, (k, v) => {
          if (v instanceof Uint8Array || v instanceof ArrayBuffer) return Array.from(new Uint8Array(v.buffer ?? v), (b) => String.fromCharCode(b)).join('');
          if (v instanceof CryptoKey) return { cryptoKey: true, extractable: v.extractable, usages: v.usages };
          return v;
        }) }));
      }
      db.close();
      out.idb[name] = stores;
    }
    return out;
  });
}

// Opens the pairing link as a freshly paired tablet and waits for the capture screen. A
// first pairing asks whether unsent captures are kept on the tablet: `recovery` answers
// 'yes' (keep them) or 'no' (memory only), or null to leave the question open.
export async function openCapture(t, page, url = t.link, { recovery = 'no' } = {}) {
  page.on('dialog', (d) => { page.dialogs = [...(page.dialogs ?? []), d.message()]; d.accept(); });
  await page.goto(url);
  await page.locator('#cap-surname').waitFor({ state: 'visible' });
  if (recovery !== null) await answerRecovery(page, recovery);
}

// Answers the question of a first pairing and waits until the choice is in force.
export async function answerRecovery(page, recovery) {
  await page.locator('#cap-ask').waitFor({ state: 'visible' });
  await page.click(recovery === 'yes' ? '#cap-ask-keep' : '#cap-ask-memory');
  await page.locator('#cap-ask').waitFor({ state: 'hidden' });
  await page.waitForFunction((want) => localStorage.getItem('ov-capture-recovery-consent-v1') === want &&
    document.querySelector('#cap-choice').textContent.includes(want === 'yes' ? 'attivo' : 'disattivato'), recovery);
}

// Opens the tablet's settings (the recovery choice, its state, the local queue's removal).
export async function openSettings(page) {
  if (!(await page.isVisible('#cap-settings-dialog'))) await page.click('#cap-settings');
  await page.locator('#cap-settings-dialog').waitFor({ state: 'visible' });
}

export async function closeSettings(page) {
  await page.click('#cap-settings-close');
  await page.locator('#cap-settings-dialog').waitFor({ state: 'hidden' });
}

// Waits until the practice in progress has its sealed copy on the tablet.
export function draftSaved(page) {
  return page.waitForFunction(() => document.querySelector('#captureScreen').dataset.draft === 'saved');
}

// Runs axe-core on the page (every rule of the default set) and returns its violations,
// each as "rule: target …" lines.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof globalThis.axe === 'object'))) {
    await page.addScriptTag({ path: join(source, 'node_modules', 'axe-core', 'axe.min.js') });
  }
  const result = await page.evaluate(async () => {
    const r = await globalThis.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return result;
}

// The folder for the artefacts the tests leave for a person to look at.
export function artefactsDir(...parts) {
  const dir = join(process.env.ORVANTA_BINARY ? join(process.env.ORVANTA_BINARY, '..') : join(source, 'build'),
    'test-artefacts', ...parts);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The PC's side: the practices, with the administrator key on the loopback listener.
export async function pcJobs(app) {
  const r = await fetch(app.base + '/api/jobs', { headers: { Authorization: `Bearer ${app.config.admin_key}` } });
  if (!r.ok) throw new Error(`jobs: ${r.status}`);
  return (await r.json()).jobs;
}

// The tablets the PC has heard from (heartbeats).
export async function pcTablets(app) {
  const r = await fetch(app.base + '/api/office/status', { headers: { Authorization: `Bearer ${app.config.admin_key}` } });
  if (!r.ok) throw new Error(`office status: ${r.status}`);
  return (await r.json()).tablets;
}

export async function issueCode(app, name, surname) {
  const r = await fetch(app.base + '/api/lan/practice', {
    method: 'POST', headers: { Authorization: `Bearer ${app.config.admin_key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, surname }),
  });
  if (!r.ok) throw new Error(`practice code: ${r.status} ${await r.text()}`);
  return (await r.json()).code;
}

// Width and height of a JPEG file, from its start-of-frame marker.
export function jpegSize(bytes) {
  let i = 2;
  while (i < bytes.length) {
    if (bytes[i] !== 0xff) throw new Error('not a JPEG');
    const marker = bytes[i + 1];
    const len = bytes.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: bytes.readUInt16BE(i + 5), width: bytes.readUInt16BE(i + 7) };
    }
    i += 2 + len;
  }
  throw new Error('no frame header');
}

// Makes a photo file from the portrait fixture for the upload path.
export function portraitFile(dir, name = 'portrait.jpg', geometry = '1200x1600') {
  const file = join(dir, name);
  execFileSync('convert', ['-size', geometry, 'xc:#e4e9ec', '(', fixture('astronaut.png'), '-resize', '1100x', ')',
    '-gravity', 'south', '-composite', '-quality', '90', file]);
  return file;
}

// Waits until a new photo is in the framing editor and its analysis has answered.
export function photoReady(page) {
  return page.waitForFunction(() => {
    const state = document.querySelector('#cap-state').textContent;
    return !document.querySelector('#cap-editor').hidden && state !== '' && !/Controllo qualità/.test(state);
  });
}

// Everything up to the send button: names, an uploaded photo, ICAO, the signature.
export async function prepareCapture(page, photoFile, surname, name) {
  await page.fill('#cap-surname', surname);
  await page.fill('#cap-name', name);
  await page.click('#cap-to-photo');
  await uploadAndSign(page, photoFile);
}

// From the photo step: upload the photo, confirm ICAO, draw the signature.
export async function uploadAndSign(page, photoFile) {
  await page.setInputFiles('#cap-file', photoFile);
  await photoReady(page);
  await page.check('#cap-icao');
  await page.click('#cap-to-sign');
  await page.locator('#cap-pad').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelector('#cap-pad').width > 300);
  await drawSignature(page);
}

// Sends; a click that lands while a synchronisation attempt runs is ignored, so it is
// repeated until the finish step shows.
export async function sendCapture(page) {
  for (;;) {
    await page.click('#cap-send');
    const done = await page.locator('[data-pane="4"]').waitFor({ state: 'visible', timeout: 3000 }).then(() => true, () => false);
    if (done) return page.textContent('#cap-t4');
  }
}
