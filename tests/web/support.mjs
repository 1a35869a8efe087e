// Helpers of the browser tests: the real program in a temporary data folder, Debian's
// Chromium driven by playwright-core, and practices made through the real API.
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdtempSync, mkdirSync, rmSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(join(process.env.ORVANTA_SOURCE_DIR ?? process.cwd(), 'package.json'));
const { chromium } = require('playwright-core');

export const binary = process.env.ORVANTA_BINARY;

export function findChromium() {
  if (process.env.ORVANTA_BROWSER) return process.env.ORVANTA_BROWSER;
  for (const name of ['chromium', 'microsoft-edge', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('no Chromium-based browser on PATH');
}

export const sourceDir = process.env.ORVANTA_SOURCE_DIR ?? process.cwd();

// Where the browser tests keep their screenshots: under the build folder.
export function artefactDir() {
  const dir = join(binary ? join(binary, '..') : tmpdir(), 'test-artefacts', 'web');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The program as the office PC runs it: the build's executable at the installed path of the
// data folder under `dir` (a hard link, or a copy on another file system), so that a start
// goes straight to the normal start instead of installing itself first.
export function installedBinary(dir) {
  const folder = join(dir, 'Taldor', 'OrvantaPWA', 'Programma');
  const exe = join(folder, 'Orvanta');
  if (!existsSync(exe)) {
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    try { linkSync(binary, exe); } catch { copyFileSync(binary, exe); }
  }
  return exe;
}

// Starts the program in a fresh data folder, or in `dir` (the folder of an earlier run);
// `archive` (a list of practice records) is written as its archive file first.
export async function startOrvanta({ archive, dir: reuse } = {}) {
  const dir = reuse ?? mkdtempSync(join(tmpdir(), 'orvanta-web-'));
  if (archive) {
    const root = join(dir, 'Taldor', 'OrvantaPWA');
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, 'archive.json'), JSON.stringify(archive, null, 2));
  }
  const env = { ...process.env, LOCALAPPDATA: dir, USERPROFILE: dir, ORVANTA_LAN_IP: '192.168.50.10',
                ORVANTA_HEADLESS: '1', ORVANTA_NO_DIALOG: '1' };
  delete env.DISPLAY;
  const child = spawn(installedBinary(dir), [], { env, stdio: 'ignore' });
  // Generous bounds: a loaded machine may be slow to start either program.
  const deadline = Date.now() + 120000;
  for (;;) {
    try {
      const r = await fetch('http://127.0.0.1:18885/api/health');
      if (r.ok) break;
    } catch {}
    if (Date.now() > deadline || child.exitCode !== null) throw new Error('Orvanta did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  const root = join(dir, 'Taldor', 'OrvantaPWA');
  const config = JSON.parse(readFileSync(join(root, 'config.json'), 'utf8'));
  return {
    dir, root, config, base: 'http://127.0.0.1:18885', tls: 'https://127.0.0.1:18886',
    exportDir: config.export_dir,
    // The page as the PC's window opens it (the administrator key in the fragment).
    adminURL(extra = '') { return `http://127.0.0.1:18885/${extra}#admin=${config.admin_key}`; },
    // A practice made through the real API, with a real photo and signature.
    makePractice(name, surname) { return makePractice(this, name, surname); },
    api(path, options = {}) {
      const headers = { Authorization: `Bearer ${config.admin_key}`, ...(options.headers ?? {}) };
      return fetch('http://127.0.0.1:18885' + path, { ...options, headers });
    },
    // Ends the program at once, as a crash or a power cut would (nothing cleaned up).
    kill() {
      child.kill('SIGKILL');
      return new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on('exit', r)));
    },
    // `keep` leaves the data folder for a later start.
    async stop({ keep = false } = {}) {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on('exit', r)));
      if (!keep) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Chromium headless; `options` add to playwright's launch options (for example `env`).
export async function launchBrowser(options = {}) {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  return chromium.launch({ executablePath: findChromium(), headless: true, args, timeout: 120000, ...options });
}

// The portrait fixture framed as a document photo, and pen strokes on white, as JPEG data
// URLs (ImageMagick, as the C++ tests make them).
let uploads = null;
function uploadImages() {
  if (uploads) return uploads;
  const photo = execFileSync('/usr/bin/convert', [join(sourceDir, 'tests/fixtures/astronaut.png'), '-crop',
    '300x364+106+0', '+repage', '-resize', '260x315!', '-quality', '90', 'jpg:-']);
  const points = [];
  for (let x = 20; x <= 210; x += 10) points.push(`${x},${(x / 10) % 2 ? 36 : 10}`);
  const signature = execFileSync('/usr/bin/convert', ['-size', '236x47', 'xc:white', '-stroke', '#1e1e1e',
    '-strokewidth', '3', '-fill', 'none', '-draw', `polyline ${points.join(' ')}`, '-quality', '92', 'jpg:-']);
  const url = (b) => 'data:image/jpeg;base64,' + b.toString('base64');
  uploads = { photo: url(photo), signature: url(signature) };
  return uploads;
}

// Practices are listed newest first by their creation second: each one is made in a later
// second than the one before, so that the order is the order of making.
let lastSecond = '';
export async function makePractice(app, name, surname) {
  const { photo, signature } = uploadImages();
  while (new Date().toISOString().slice(0, 19) <= lastSecond) await new Promise((r) => setTimeout(r, 20));
  const r = await app.api('/api/jobs', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, surname, photo, signature, icao_confirmed: true }),
  });
  const body = await r.json();
  if (r.status !== 201) throw new Error(`practice not made: ${r.status} ${JSON.stringify(body)}`);
  lastSecond = body.created_at.slice(0, 19);
  return body;
}

// A practice made through the real API at once, without waiting for a later second (for
// seeding many practices; their order within a second is the archive's).
export async function postPractice(app, name, surname) {
  const { photo, signature } = uploadImages();
  const r = await app.api('/api/jobs', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, surname, photo, signature, icao_confirmed: true }),
  });
  const body = await r.json();
  if (r.status !== 201) throw new Error(`practice not made: ${r.status} ${JSON.stringify(body)}`);
  return body;
}

// Practice records for an archive file of `n` practices (no document files behind them).
export function syntheticArchive(n) {
  const out = [];
  const start = Date.UTC(2026, 0, 1);
  for (let i = 0; i < n; i += 1) {
    const id = (0x1000000000000000n + BigInt(i)).toString(16);
    const name = 'Nome' + i;
    const surname = 'Cognome' + i;
    out.push({
      id, surname, name, created_at: new Date(start + i * 60000).toISOString().replace(/\.\d{3}Z$/, 'Z'),
      photo_filename: `FOTO ${name.toUpperCase()} ${surname.toUpperCase()}.jpg`,
      signature_filename: `FIRMA ${name.toUpperCase()} ${surname.toUpperCase()}.jpg`,
      photo_bytes: 20000, signature_bytes: 5000, warnings: null,
    });
  }
  return out;
}

// Waits until `check()` is truthy (polled), or fails after `ms`.
export async function until(check, ms = 20000, what = 'condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A new page of the PC's window that records its script errors in `page.errors`, in
// `context` or in a fresh context at `width` × `height` (`contextOptions` added to it).
// `theme` sets the dashboard's preference before any script runs; `classic` serves the page
// without the dashboard's template, so that the classic shell is the one in use.
export async function openPCPage(browser, { width = 1280, height = 820, classic = false, context, theme, contextOptions = {} } = {}) {
  const ctx = context ?? (await browser.newContext({ viewport: { width, height }, ...contextOptions }));
  if (theme) await ctx.addInitScript((t) => localStorage.setItem('ov43-ux15-prefs', JSON.stringify({ theme: t })), theme);
  const page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (classic) {
    await page.route(/\/(index\.html)?(\?.*)?$/, async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/<template id="ovLanShellTemplate">[\s\S]*?<\/template>/, '');
      await route.fulfill({ response: res, body });
    });
  }
  return page;
}

// The PC window of `app` on the dashboard's settings view, once the panel has its
// configuration (it gives its save buttons then). Every confirmation is accepted, and
// recorded in `page.confirms`, unless `page.refuse` is set. `light` switches to the light
// theme; `advanced` turns the advanced mode on and opens the diagnostics.
export async function openSettingsView(browser, app, { advanced = false, light = false, height = 800, contextOptions = {} } = {}) {
  const page = await openPCPage(browser, { height, contextOptions: { locale: 'it-IT', ...contextOptions } });
  page.confirms = [];
  page.on('dialog', (d) => { page.confirms.push(d.message()); return page.refuse ? d.dismiss() : d.accept(); });
  await page.goto(app.adminURL());
  await page.waitForSelector('#ovLanShellHost .ovs', { state: 'visible' });
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('#ovExportDir', { state: 'visible' });
  await page.waitForSelector('#ovSaveFolderBtn:enabled');
  if (light) await page.click('#ovsPrefTheme');
  if (advanced) {
    await page.click('#ovsPrefMode');
    await page.click('#ovsDiag summary');
    await page.waitForSelector('#ovSelfCheckBtn', { state: 'visible' });
  }
  return page;
}
