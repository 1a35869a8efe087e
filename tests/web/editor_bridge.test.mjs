// The PC editor's save bridge under node: the real encrypted queue (OVCaptureVault on an
// in-memory IndexedDB with node's Web Crypto), a scripted PC that can lose replies or be
// down, and an injected clock. One save at a time; the same identifier for an identical
// repeat; an unconfirmed save kept 30 minutes and resent once by the recovery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MemoryIndexedDB, MemoryLocks } from './memory_idb.mjs';
import { loadClient } from './load.mjs';

// The bridge and the encrypted queue it uses, loaded together as the page loads them.
const page = loadClient(['draft-vault.js', 'capture-vault.js', 'lan-editor-bridge.js'], undefined, { crypto: globalThis.crypto });
const Draft = page.OVDraftVault;
const Vault = page.OVCaptureVault;
const B = page.OVLANBridge;
const TOKEN = 'admin-key-0123456789abcdefghijklmnopqrstuvwxyz';
const MIN = 60 * 1000;

const img = (width, height, tag = 'x') => ({ width, height, tag });
function editorState(extra = {}) {
  return { mode: 'original', photoBase: img(260, 315, 'p'), photoClean: null, signFinal: img(236, 47, 's'), ...extra };
}
const fields = (name = 'Mario', surname = 'Rossi') => ({ name: { value: ` ${name} ` }, surname: { value: surname } });
const encoder = async (c) => ({ tag: c.tag + c.width });

// A PC that files each identifier once; `mode` is 'ok', 'lost' (files, then the reply is
// lost) or 'down' (nothing reaches it).
function pc() {
  const seen = new Map();
  const server = { mode: 'ok', posts: [], practices: 0 };
  server.fetch = async (url, init) => {
    const body = JSON.parse(init.body);
    server.posts.push(body);
    if (server.mode === 'down') throw new TypeError('Failed to fetch');
    let job = seen.get(body.client_request_id);
    if (!job) {
      server.practices += 1;
      job = { client_request_id: body.client_request_id, n: server.practices };
      seen.set(body.client_request_id, job);
    }
    if (server.mode === 'lost') throw new TypeError('network error');
    const files = [body.photo && 'Rossi_Mario_FOTO.jpg', body.signature && 'Rossi_Mario_FIRMA.jpg'].filter(Boolean);
    return { ok: true, status: 201, json: async () => (files.length === 2 ? { files, job } : { files, client_request_id: job.client_request_id }) };
  };
  return server;
}

function setup({ vault = true } = {}) {
  const server = pc();
  const clock = { t: 1_800_000_000_000 };
  const events = [];
  const win = { dispatchEvent: (e) => events.push(e.type), CustomEvent: class { constructor(t, o) { this.type = t; this.detail = o && o.detail; } } };
  const bridge = B.create({
    window: win, fetch: (...a) => server.fetch(...a), crypto: globalThis.crypto, token: () => TOKEN,
    dataURL: async (blob) => 'data:image/jpeg;base64,' + Buffer.from(blob.tag).toString('base64'),
    vault: vault ? Vault : null,
    vaultOptions: { indexedDB: new MemoryIndexedDB(), crypto: globalThis.crypto, locks: new MemoryLocks(), draftVault: Draft, now: () => clock.t },
  });
  return { server, clock, events, bridge };
}

test('the image of each kind and its checks', () => {
  const cases = [
    ['photo', editorState(), 'p'],
    ['photo', editorState({ mode: 'clean', photoClean: img(260, 315, 'c') }), 'c'],
    ['photo', editorState({ mode: 'clean' }), 'p'],
    ['photo', editorState({ photoBase: null }), B.MSG.noPhoto],
    ['photo', editorState({ photoBase: img(261, 315) }), B.MSG.size],
    ['sign', editorState(), 's'],
    ['sign', editorState({ signFinal: null }), B.MSG.noSign],
    ['sign', editorState({ signFinal: img(236, 48) }), B.MSG.size],
  ];
  for (const [kind, state, want] of cases) {
    const r = B.pickImage(kind, state);
    assert.equal(r.error ?? r.image.tag, want);
  }
  assert.equal(B.pickImage('sign', editorState()).maxBytes, 20000);
  assert.equal(B.cleanNames(' ', 'Rossi').error, B.MSG.names);
  assert.equal(B.cleanNames('A'.repeat(81), 'Rossi').error, B.MSG.names);
});

test('reply checks: one file per kind and the echoed identifier', () => {
  const id = 'a'.repeat(32);
  assert.equal(B.replyError(['photo', 'sign'], { files: ['a', 'b'], job: { client_request_id: id } }, id, true), null);
  assert.equal(B.replyError(['photo'], { files: ['a'], client_request_id: id }, id, true), null);
  assert.equal(B.replyError(['photo', 'sign'], { files: ['a'] }, id, true), B.MSG.unreadable);
  assert.equal(B.replyError(['photo'], null, id, true), B.MSG.unreadable);
  assert.equal(B.replyError(['photo'], { files: ['a'], client_request_id: 'b'.repeat(32) }, id, true), B.MSG.mismatch);
  assert.equal(B.replyError(['photo'], { files: ['a'], client_request_id: 'b'.repeat(32) }, id, false), null);
});

test('identifier: the same for an identical repeat, new after a change or a confirmation', async () => {
  const ids = B.identifiers((n) => globalThis.crypto.getRandomValues(new Uint8Array(n)));
  const s = {};
  const p = { name: 'Mario', surname: 'Rossi', photo: 'x', signature: null, icao_confirmed: true, client_request_id: '' };
  const d1 = await B.digestOf(p, globalThis.crypto.subtle);
  const id1 = ids.idFor(s, d1);
  assert.match(id1, /^[0-9a-f]{32}$/);
  assert.equal(ids.idFor(s, await B.digestOf({ ...p, client_request_id: 'other' }, globalThis.crypto.subtle)), id1);
  const id2 = ids.idFor(s, await B.digestOf({ ...p, surname: 'Rossa' }, globalThis.crypto.subtle));
  assert.notEqual(id2, id1);
  assert.notEqual(ids.idFor({}, d1), id1); // another editor state
  ids.forget(s);
  assert.notEqual(ids.idFor(s, d1), id1);
});

test('a lost reply keeps the save queued; the repeat sends the same identifier and makes one practice', async () => {
  const { server, bridge, events } = setup();
  const state = editorState();
  server.mode = 'lost';
  await assert.rejects(bridge.save(['photo', 'sign'], state, fields(), encoder, null),
    (e) => e.message === 'network error' + B.MSG.kept);
  assert.equal((await bridge.pending(TOKEN)).length, 1);
  server.mode = 'ok';
  const lines = [];
  const reply = await bridge.save(['photo', 'sign'], state, fields(), encoder, (t, k) => lines.push([t, k]));
  assert.equal(server.posts.length, 2);
  assert.equal(server.posts[0].client_request_id, server.posts[1].client_request_id);
  assert.match(server.posts[0].client_request_id, /^[0-9a-f]{32}$/);
  assert.equal(server.practices, 1);
  assert.equal(reply.job.n, 1);
  assert.deepEqual(lines.at(-1), ['Salvati: Rossi_Mario_FOTO.jpg · Rossi_Mario_FIRMA.jpg', 'success']);
  assert.equal(server.posts[1].name, 'Mario');
  assert.equal((await bridge.pending(TOKEN)).length, 0);
  assert.ok(events.includes('ov42:files-saved') && events.includes('ov:editor-queue-changed'));
  // confirmed: the same images saved again are a new practice
  await bridge.save(['photo', 'sign'], state, fields(), encoder, null);
  assert.equal(server.practices, 2);
});

test('an outage keeps the save; the recovery sends it once with its identifier', async () => {
  const { server, bridge, clock } = setup();
  server.mode = 'down';
  await assert.rejects(bridge.save(['photo'], editorState(), fields(), encoder, null), /coda cifrata per 30 minuti/);
  const id = server.posts[0].client_request_id;
  clock.t += 29 * MIN;
  server.mode = 'ok';
  assert.equal(await bridge.recover(TOKEN), 1);
  assert.equal(server.posts.at(-1).client_request_id, id);
  assert.equal(server.practices, 1);
  assert.equal(await bridge.recover(TOKEN), 0);
  assert.equal(server.posts.length, 2);
});

test('an unconfirmed save is kept for 30 minutes of the injected clock, then dropped unsent', async () => {
  const cases = [
    [30 * MIN - 1, 1],
    [30 * MIN, 0],
    [31 * MIN, 0],
  ];
  for (const [age, left] of cases) {
    const { server, bridge, clock } = setup();
    server.mode = 'down';
    const state = editorState();
    await assert.rejects(bridge.save(['sign'], state, fields(), encoder, null), /coda cifrata per 30 minuti/);
    const id = server.posts[0].client_request_id;
    clock.t += age;
    assert.equal((await bridge.pending(TOKEN)).length, left, `after ${age} ms`);
    server.mode = 'ok';
    assert.equal(await bridge.recover(TOKEN), left, `after ${age} ms`);
    assert.equal(server.posts.length, 1 + left);
    // the same save pressed again keeps its identifier even after the queue dropped it:
    // the PC answers with the practice it may already have
    await bridge.save(['sign'], state, fields(), encoder, null);
    assert.equal(server.posts.at(-1).client_request_id, id, `after ${age} ms`);
    assert.equal(server.practices, 1, `after ${age} ms`);
  }
});

test('one save at a time; bad input stops before anything is sent', async () => {
  const { server, bridge } = setup();
  let release;
  server.fetch = ((inner) => async (...a) => { await new Promise((r) => { release = r; }); return inner(...a); })(server.fetch);
  const first = bridge.save(['photo', 'sign'], editorState(), fields(), encoder, null);
  await assert.rejects(bridge.save(['photo'], editorState(), fields(), encoder, null), { message: B.MSG.busy });
  await assert.rejects(bridge.recover(TOKEN), { message: B.MSG.busyShort });
  while (!release) await new Promise((r) => setImmediate(r));
  release();
  await first;
  assert.equal(bridge.inFlight, 0);
  const cases = [
    [[], editorState(), fields(), B.MSG.noKinds],
    [['photo'], editorState(), fields('', 'Rossi'), B.MSG.names],
    [['photo'], editorState({ photoBase: null }), fields(), B.MSG.noPhoto],
    [['sign'], editorState({ signFinal: img(200, 47) }), fields(), B.MSG.size],
  ];
  const before = server.posts.length;
  for (const [kinds, state, f, message] of cases) await assert.rejects(bridge.save(kinds, state, f, encoder, null), { message });
  await assert.rejects(bridge.save(['photo'], editorState(), fields(), async () => { throw new Error('boom'); }, null), { message: B.MSG.jpeg });
  assert.equal(server.posts.length, before);
});

test('a refused save shows the PC error; without the queue module nothing is kept', async () => {
  const { server, bridge } = setup({ vault: false });
  server.fetch = async () => ({ ok: false, status: 409, json: async () => ({ error: 'Archivio in recupero: salvataggio bloccato' }) });
  await assert.rejects(bridge.save(['photo'], editorState(), fields(), encoder, null), { message: 'Archivio in recupero: salvataggio bloccato' });
  server.fetch = async () => ({ ok: false, status: 500, json: async () => { throw new Error('no json'); } });
  await assert.rejects(bridge.save(['photo'], editorState(), fields(), encoder, null), { message: 'Salvataggio non riuscito (500).' });
  assert.deepEqual(await bridge.pending(TOKEN), []);
});
