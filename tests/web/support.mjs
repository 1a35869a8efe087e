// Helpers of the browser tests: the real program in a temporary data folder, and Debian's
// Chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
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

export async function startOrvanta() {
  const dir = mkdtempSync(join(tmpdir(), 'orvanta-web-'));
  const env = { ...process.env, LOCALAPPDATA: dir, USERPROFILE: dir, ORVANTA_LAN_IP: '127.0.0.2',
                ORVANTA_HEADLESS: '1', ORVANTA_NO_DIALOG: '1' };
  delete env.DISPLAY;
  const child = spawn(binary, [], { env, stdio: 'ignore' });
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
    dir, root, config, base: 'http://127.0.0.1:18885',
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  return chromium.launch({ executablePath: findChromium(), headless: true, args, timeout: 120000 });
}
