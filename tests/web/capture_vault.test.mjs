// The encrypted local queues under node: node's own Web Crypto and an in-memory IndexedDB
// that commits, isolates and fails the way the code relies on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MemoryIndexedDB, MemoryLocks } from './memory_idb.mjs';
import { loadClient } from './load.mjs';

// Both in one page, as the page loads them: the capture queue is built on OVDraftVault.
const page = loadClient(['draft-vault.js', 'capture-vault.js'], undefined, { crypto: globalThis.crypto });
const { OVDraftVault: Draft, OVCaptureVault: Vault } = page;
const { MESSAGES } = Vault;
const NS = 'ov-capture-queue-v1';
const EDITOR = 'ov-pc-editor-queue-v1';
const TOKEN = 'capture-key-of-this-pairing-0123456789abcdefghij';
const MIN = 60 * 1000;

function payload(n, extra = {}) {
  return {
    client_request_id: n.toString(16).padStart(8, '0') + '-1111-4222-8333-444455556666',
    surname: 'Rossi' + n, name: 'Mario', photo: 'data:image/jpeg;base64,PHOTO' + n,
    signature: 'data:image/jpeg;base64,SIGN' + n, icao_confirmed: true, ...extra,
  };
}

function setup(options = {}) {
  const idb = options.idb ?? new MemoryIndexedDB();
  const locks = options.locks ?? new MemoryLocks();
  const clock = { t: 1_800_000_000_000 };
  const q = Vault.create({ indexedDB: idb, crypto: globalThis.crypto, locks, now: () => clock.t, ...options.create });
  return { idb, locks, clock, q, raw: () => idb.raw(options.create?.namespace ?? NS).get('queue') };
}

const rejects = (promise, message) => assert.rejects(promise, (e) => { assert.equal(e.message, message); return true; });

test('expiry rule', () => {
  const now = 10_000_000;
  const ttl = 30 * MIN;
  const cases = [
    [NaN, true], [Infinity, true], ['5', true], [undefined, true],
    [now, false], [now + 1000, false], [now + 1001, true],
    [now - ttl + 1, false], [now - ttl, true], [now - 31 * MIN, true],
  ];
  for (const [at, want] of cases) assert.equal(Draft.expired(at, now, ttl), want, `at=${at}`);
});

test('serial runner: call order, own results, failures do not stop later tasks', async () => {
  const runner = Draft.serial();
  const log = [];
  const slow = (v, ms) => () => new Promise((r) => setTimeout(() => { log.push(v); r(v); }, ms));
  const a = runner.run(slow('a', 20));
  const b = runner.run(() => { log.push('b'); throw new Error('b failed'); });
  const c = runner.run(slow('c', 1));
  assert.equal(await a, 'a');
  await assert.rejects(b, /b failed/);
  assert.equal(await c, 'c');
  assert.deepEqual(log, ['a', 'b', 'c']);
});

test('seal and open: round trip and every alteration refused', async () => {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  const other = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  const at = 5_000_000;
  const sealed = await Draft.seal({ at, text: 'Nicolò' }, key);
  assert.equal(sealed.format, 2);
  assert.equal(sealed.at, at);
  assert.equal(sealed.iv.length, 12);
  assert.deepEqual(await Draft.open(sealed, key, at, 1000), { at, text: 'Nicolò' });
  const again = await Draft.seal({ at, text: 'Nicolò' }, key);
  assert.notDeepEqual(again.iv, sealed.iv);
  assert.equal(await Draft.open(sealed, key, at + 1000, 1000), null, 'expired');

  const alter = {
    'wrong key': (r) => ({ r, k: other }),
    'ciphertext byte': (r) => { r.ciphertext[3] ^= 1; return { r }; },
    'iv byte': (r) => { r.iv[0] = (r.iv[0] + 1) % 256; return { r }; },
    'record at': (r) => { r.at += 1; return { r }; },
    'truncated': (r) => { r.ciphertext = r.ciphertext.slice(0, 10); return { r }; },
  };
  for (const [name, fn] of Object.entries(alter)) {
    const { r, k } = fn(structuredClone(sealed));
    await assert.rejects(Draft.open(r, k ?? key, at, 10_000), name);
  }
  await rejects(Draft.open({ ...sealed, format: 3 }, key, at, 1000), 'Formato bozza non supportato');

  // A payload whose own time differs from the record's.
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: new TextEncoder().encode(String(at)) },
    key, new TextEncoder().encode(JSON.stringify({ at: at + 1 })));
  await rejects(Draft.open({ format: 2, at, iv: Array.from(iv), ciphertext: new Uint8Array(ct) }, key, at, 1000),
    'Data bozza non valida');
});

test('storage: committed writes, aborts and request errors', async () => {
  const idb = new MemoryIndexedDB();
  const s = Draft.storage(idb, 'db-a');
  assert.equal(await s.get('queue'), undefined);
  await s.put('queue', { n: 1 });
  assert.deepEqual(await s.get('queue'), { n: 1 });
  idb.inject('abort');
  await rejects(s.put('queue', { n: 2 }), 'Salvataggio bozza interrotto');
  assert.deepEqual(await s.get('queue'), { n: 1 }, 'an aborted write changes nothing');
  idb.inject('request', 'QuotaExceededError');
  await assert.rejects(s.put('queue', { n: 3 }), (e) => e.name === 'QuotaExceededError');
  idb.inject('open', 'UnknownError');
  await assert.rejects(s.get('queue'), (e) => e.name === 'UnknownError');
  await s.clear();
  assert.equal(await s.get('queue'), undefined);
  await assert.rejects(s.put('queue', { f: () => 1 }), (e) => e.name === 'DataCloneError');
});

test('create refuses what it cannot work with', () => {
  const idb = new MemoryIndexedDB();
  const locks = new MemoryLocks();
  const saved = page.OVDraftVault;
  const cases = [
    ['no vault module', () => { delete page.OVDraftVault; }, { indexedDB: idb, locks }, MESSAGES.unavailable],
    ['no subtle crypto', null, { indexedDB: idb, locks, crypto: { getRandomValues() {} } }, MESSAGES.unavailable],
    ['no IndexedDB nor storage', null, { indexedDB: null, locks }, MESSAGES.unavailable],
    ['no Web Locks', null, { indexedDB: idb, locks: null }, MESSAGES.noLocks],
    ['unknown namespace', null, { indexedDB: idb, locks, namespace: 'other' }, MESSAGES.badNamespace],
  ];
  try {
    for (const [name, before, options, message] of cases) {
      before?.();
      assert.throws(() => Vault.create(options), (e) => e.message === message, name);
      page.OVDraftVault = saved;
    }
    assert.ok(Vault.create({ storage: Draft.storage(idb, NS), locks: null }), 'a given storage needs no lock');
  } finally {
    page.OVDraftVault = saved;
  }
});

test('bound: duplicates kept once, a ninth item refused, order kept', async () => {
  const { q, clock } = setup();
  assert.deepEqual(await q.load(TOKEN), []);
  await q.add(TOKEN, payload(1));
  const twice = await q.add(TOKEN, payload(1));
  assert.equal(twice.length, 1);
  for (let i = 2; i <= 8; i++) { clock.t += 1000; await q.add(TOKEN, payload(i)); }
  await rejects(q.add(TOKEN, payload(9)), 'Coda piena');
  const items = await q.load(TOKEN);
  assert.deepEqual(items.map((p) => p.surname), [1, 2, 3, 4, 5, 6, 7, 8].map((i) => 'Rossi' + i));
  assert.deepEqual(items[0], payload(1));
  assert.deepEqual((await q.ack(TOKEN, payload(4).client_request_id)).length, 7);
  await rejects(q.load(''), 'Associazione mancante');
});

test('validation of payloads by namespace', async () => {
  const capture = setup().q;
  const editor = setup({ create: { namespace: EDITOR } }).q;
  const cases = [
    ['signature null', { signature: null }, false, true],
    ['photo null', { photo: null }, false, true],
    ['both null', { photo: null, signature: null }, false, false],
    ['short id', { client_request_id: 'abc' }, false, false],
    ['id with letters beyond f', { client_request_id: 'g'.repeat(32) }, false, false],
    ['id of 40', { client_request_id: 'A'.repeat(40) }, true, true],
    ['id of 41', { client_request_id: 'a'.repeat(41) }, false, false],
    ['not confirmed', { icao_confirmed: 'true' }, false, false],
    ['name missing', { name: undefined }, false, false],
  ];
  for (const [name, extra, inCapture, inEditor] of cases) {
    for (const [q, want] of [[capture, inCapture], [editor, inEditor]]) {
      const p = payload(1, extra);
      if (want) assert.equal((await q.add(TOKEN, p)).length >= 1, true, name);
      else await rejects(q.add(TOKEN, p), 'Acquisizione non valida');
      await q.discard();
    }
  }
});

test('expiry: old items dropped and the rest rewritten; an old record deleted whole', async () => {
  const { q, clock, raw } = setup();
  await q.add(TOKEN, payload(1));
  clock.t += 10 * MIN;
  await q.add(TOKEN, payload(2));
  clock.t += 21 * MIN; // item 1 is now 31 minutes old, item 2 21
  const before = raw().record.at;
  assert.deepEqual((await q.load(TOKEN)).map((p) => p.surname), ['Rossi2']);
  assert.equal(raw().record.at, clock.t, 'the rest was written back');
  assert.ok(raw().record.at > before);

  clock.t += 31 * MIN;
  assert.deepEqual(await q.load(TOKEN), []);
  assert.equal(raw(), undefined, 'the whole entry is gone');
});

test('another pairing: refused while fresh, deleted once expired', async () => {
  const { q, clock, raw } = setup();
  await q.add(TOKEN, payload(1));
  await rejects(q.load('another-tablet-key'), MESSAGES.otherPairing);
  await rejects(q.add('another-tablet-key', payload(2)), MESSAGES.otherPairing);
  assert.equal((await q.load(TOKEN)).length, 1, 'the original pairing still reads it');
  clock.t += 31 * MIN;
  assert.deepEqual(await q.load('another-tablet-key'), []);
  assert.equal(raw(), undefined);
});

test('damaged queue: unreadable or invalid, never sent, discard still clears it', async () => {
  const key = () => crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  const cases = [
    ['ciphertext byte', async (e) => { e.record.ciphertext[7] ^= 0x20; }, MESSAGES.unreadable],
    ['iv byte', async (e) => { e.record.iv[11] ^= 1; }, MESSAGES.unreadable],
    ['record at', async (e) => { e.record.at -= 1; }, MESSAGES.unreadable],
    ['no key', async (e) => { delete e.key; }, MESSAGES.unreadable],
    ['another key', async (e) => { e.key = await key(); }, MESSAGES.unreadable],
    ['format', async (e) => { e.record.format = 1; }, MESSAGES.unreadable],
    ['item in the future', async (e, t) => {
      e.key = await key();
      e.record = await Draft.seal({ at: t, binding: e.binding, items: [{ at: t + 2000, payload: payload(1) }] }, e.key);
    }, MESSAGES.invalid],
    ['sealed binding differs', async (e, t) => {
      e.key = await key();
      e.record = await Draft.seal({ at: t, binding: 'f'.repeat(64), items: [{ at: t, payload: payload(1) }] }, e.key);
    }, MESSAGES.invalid],
    ['nine items', async (e, t) => {
      e.key = await key();
      const items = Array.from({ length: 9 }, (_, i) => ({ at: t, payload: payload(i + 1) }));
      e.record = await Draft.seal({ at: t, binding: e.binding, items }, e.key);
    }, MESSAGES.invalid],
    ['invalid payload', async (e, t) => {
      e.key = await key();
      e.record = await Draft.seal({ at: t, binding: e.binding, items: [{ at: t, payload: payload(1, { photo: null }) }] }, e.key);
    }, MESSAGES.invalid],
  ];
  for (const [name, damage, message] of cases) {
    const { q, idb, clock } = setup();
    await q.add(TOKEN, payload(1));
    const entry = idb.raw(NS).get('queue');
    await damage(entry, clock.t);
    await rejects(q.load(TOKEN), message);
    await rejects(q.add(TOKEN, payload(2)), message);
    await rejects(q.ack(TOKEN, payload(1).client_request_id), message);
    await q.discard();
    assert.equal(idb.raw(NS).get('queue'), undefined, name);
    assert.deepEqual(await q.load(TOKEN), []);
  }
});

test('nothing readable is stored and every write takes a new key', async () => {
  const { q, raw } = setup();
  const p = payload(1, { name: 'Giuseppina', surname: 'D’Amico' });
  await q.add(TOKEN, p);
  const first = raw();
  assert.equal(first.key.extractable, false);
  await assert.rejects(crypto.subtle.exportKey('raw', first.key));
  const text = JSON.stringify(first, (k, v) => (v instanceof Uint8Array ? Buffer.from(v).toString('latin1') : v));
  for (const secret of ['Giuseppina', 'Amico', 'PHOTO1', 'SIGN1', TOKEN, p.client_request_id]) {
    assert.equal(text.includes(secret), false, secret);
  }
  assert.match(first.binding, /^[0-9a-f]{64}$/);
  await q.add(TOKEN, payload(2));
  const second = raw();
  await assert.rejects(Draft.open(second.record, first.key, second.record.at, Vault.TTL), 'the old key opens nothing new');
});

test('a failed write leaves the queue as it was', async () => {
  const { q, idb } = setup();
  await q.add(TOKEN, payload(1));
  idb.inject('abort');
  await rejects(q.add(TOKEN, payload(2)), 'Salvataggio bozza interrotto');
  assert.deepEqual((await q.load(TOKEN)).map((x) => x.surname), ['Rossi1']);
  await q.ack(TOKEN, payload(1).client_request_id);
  assert.equal(idb.raw(NS).get('queue'), undefined, 'acknowledging the last item deletes the entry');
});

test('two writers on one database through the lock lose nothing', async () => {
  const idb = new MemoryIndexedDB();
  const locks = new MemoryLocks();
  const a = setup({ idb, locks }).q;
  const b = setup({ idb, locks }).q;
  const adds = [];
  for (let i = 1; i <= 4; i++) adds.push(a.add(TOKEN, payload(i)), b.add(TOKEN, payload(10 + i)));
  await Promise.all(adds);
  const items = await a.load(TOKEN);
  assert.equal(items.length, 8);
  assert.deepEqual(items.filter((p) => p.surname.length === 6).map((p) => p.surname), ['Rossi1', 'Rossi2', 'Rossi3', 'Rossi4']);
  assert.ok(locks.requests.every((r) => r.name === NS && r.mode === 'exclusive'));
  assert.ok(locks.requests.length >= 9);

  // The same two writers without the lock: the stand-in lets them interleave, so the
  // test above is not passing by luck.
  const idb2 = new MemoryIndexedDB();
  const c = Vault.create({ storage: Draft.storage(idb2, NS), locks: null });
  const d = Vault.create({ storage: Draft.storage(idb2, NS), locks: null });
  await Promise.all([c.add(TOKEN, payload(1)), d.add(TOKEN, payload(2))]);
  assert.equal((await c.load(TOKEN)).length, 1, 'without the lock one write is lost');
});

test('editor reservations reuse an earlier attempt and refuse a reused identifier', async () => {
  const { q } = setup({ create: { namespace: EDITOR } });
  const p = payload(1, { signature: null });
  assert.equal(await q.reserveEditor(TOKEN, p), p.client_request_id);
  const retry = { ...p, client_request_id: payload(2).client_request_id };
  assert.equal(await q.reserveEditor(TOKEN, retry), p.client_request_id);
  await rejects(q.reserveEditor(TOKEN, { ...p, surname: 'Bianchi' }), MESSAGES.idConflict);
  assert.equal((await q.load(TOKEN)).length, 1);
  await rejects(setup().q.reserveEditor(TOKEN, payload(1)), 'Acquisizione non valida');
});

// The practice in progress: a draft as the capture screen keeps it.
function draft(extra = {}) {
  return {
    step: 3, surname: 'D’Amico', name: 'Anne-Marie', claim: { code: '031337', name: 'Anne-Marie', surname: 'D’Amico' },
    photo: 'data:image/jpeg;base64,PHOTO', cleaned: null, zoom: 140, x: 48, y: 20, light: 0, icao: true,
    warnings: [], state: 'Volto rilevato: verifica il ritaglio', fileStatus: 'JPEG pronto · 21.0 / 35 KB',
    face: { x: 0.4, y: 0.2, w: 0.2, h: 0.25 }, faces: 1, strokes: [[{ x: 0.1, y: 0.5 }, { x: 0.2, y: 0.6 }]],
    request: { id: '0123abcd-1111-4222-8333-444455556666', surname: 'D’Amico', name: 'Anne-Marie' }, ...extra,
  };
}

function draftSetup() {
  const idb = new MemoryIndexedDB();
  const clock = { t: 1_800_000_000_000 };
  const d = Vault.createDraft({ indexedDB: idb, crypto: globalThis.crypto, locks: new MemoryLocks(), now: () => clock.t });
  return { idb, clock, d, raw: () => idb.raw('ov-capture-draft-v1').get('draft') };
}

test('draft: sealed, bound to the pairing, kept thirty minutes after the last save', async () => {
  const { clock, d, raw } = draftSetup();
  assert.equal(await d.load(TOKEN), null);
  await d.save(TOKEN, draft());
  const stored = JSON.stringify(raw(), (k, v) => (v instanceof Uint8Array ? Array.from(v) : v));
  for (const secret of ['Amico', 'PHOTO', '031337', TOKEN]) assert.equal(stored.includes(secret), false, secret);
  assert.equal(raw().key.extractable, false);
  const firstKey = raw().key;
  clock.t += 29 * MIN;
  assert.deepEqual(await d.load(TOKEN), draft());
  await d.save(TOKEN, draft({ step: 2 }));
  assert.notEqual(raw().key, firstKey, 'a new key at every save');
  clock.t += 29 * MIN;
  assert.equal((await d.load(TOKEN)).step, 2, 'the lifetime runs from the last save');
  clock.t += 1 * MIN;
  assert.equal(await d.load(TOKEN), null);
  assert.equal(raw(), undefined, 'an expired draft is deleted');
});

test('draft: another pairing, damage and a bad shape never come back', async () => {
  const cases = [
    ['another pairing', async (d) => { assert.equal(await d.load('another-pairing-key'), null); }],
    ['altered ciphertext', async (d, raw) => { raw().record.ciphertext[3] ^= 1; await rejects(d.load(TOKEN), Vault.DRAFT_UNREADABLE); }],
    ['altered date', async (d, raw) => { raw().record.at += 1; await rejects(d.load(TOKEN), Vault.DRAFT_UNREADABLE); }],
  ];
  for (const [name, check] of cases) {
    const { d, raw } = draftSetup();
    await d.save(TOKEN, draft());
    await check(d, raw);
    assert.equal(raw(), undefined, name);
  }
  const { d } = draftSetup();
  for (const bad of [{ step: 4 }, { photo: 'javascript:alert(1)' }, { strokes: [[{ x: 2, y: 0 }]] }, { claim: 'x' },
    { zoom: NaN }, { icao: 'yes' }, { warnings: [1] }, { faces: 1.5 }, { request: undefined }, { request: { id: 'x', surname: '', name: '' } }]) {
    assert.equal(Vault.validDraft(draft(bad)), false, JSON.stringify(bad));
    await rejects(d.save(TOKEN, draft(bad)), Vault.DRAFT_UNREADABLE);
  }
  for (const good of [{ claim: null, photo: null, face: null, faces: null, strokes: [], request: null }, { cleaned: 'data:image/png;base64,AA' }]) {
    assert.equal(Vault.validDraft(draft(good)), true, JSON.stringify(good));
  }
  await d.save(TOKEN, draft());
  await d.discard();
  assert.equal(await d.load(TOKEN), null);
});

test('queue entries carry the time each capture was added, oldest first', async () => {
  const { clock, q } = setup();
  await q.add(TOKEN, payload(1));
  clock.t += 1000;
  await q.add(TOKEN, payload(2));
  const list = await q.entries(TOKEN);
  assert.deepEqual(list.map((e) => [e.at, e.payload.surname]), [[clock.t - 1000, 'Rossi1'], [clock.t, 'Rossi2']]);
});
