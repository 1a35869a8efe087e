// Benchmark: sealing and opening a 200 KB capture payload (AES-GCM with node's Web Crypto),
// and a whole queue write and read of eight such captures on the in-memory IndexedDB.
import { performance } from 'node:perf_hooks';
import { randomBytes } from 'node:crypto';
import { MemoryIndexedDB, MemoryLocks } from '../tests/web/memory_idb.mjs';
import { loadClient } from '../tests/web/load.mjs';

const Draft = loadClient('draft-vault.js', 'OVDraftVault');
const Vault = loadClient(['draft-vault.js', 'capture-vault.js'], 'OVCaptureVault');

function capture(i) {
  const blob = (n) => 'data:image/jpeg;base64,' + randomBytes(n).toString('base64');
  return { client_request_id: crypto.randomUUID(), surname: 'Rossi' + i, name: 'Mario', photo: blob(110_000),
    signature: blob(40_000), icao_confirmed: true };
}

async function measure(name, runs, fn) {
  for (let i = 0; i < 3; i++) await fn();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    await fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`${name.padEnd(44)} median ${median.toFixed(2)} ms   p90 ${times[Math.floor(times.length * 0.9)].toFixed(2)} ms   (${runs} runs)`);
}

const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
const payload = { at: Date.now(), items: [{ at: Date.now(), payload: capture(0) }] };
console.log(`payload ${(JSON.stringify(payload).length / 1024).toFixed(0)} KB`);
let sealed = await Draft.seal(payload, key);
await measure('seal 200 KB', 50, async () => { sealed = await Draft.seal(payload, key); });
await measure('open 200 KB', 50, () => Draft.open(sealed, key, payload.at, Vault.TTL));

const items = Array.from({ length: 8 }, (_, i) => capture(i));
await measure('queue: add 8 captures then ack them all', 10, async () => {
  const q = Vault.create({ indexedDB: new MemoryIndexedDB(), locks: new MemoryLocks() });
  for (const c of items) await q.add('bench-key', c);
  for (const c of items) await q.ack('bench-key', c.client_request_id);
});
