// OVCaptureVault: a small encrypted queue of captures the PC has not yet confirmed. At most
// eight items, each kept thirty minutes; bound to the pairing key that wrote it (only a
// digest of the key is stored); every write seals the queue under a new non-extractable
// AES-GCM key. Operations are serial within the page and, through a Web Lock named after
// the queue, across the pages of the origin.
(function (root, factory) {
  const api = factory(root);
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.OVCaptureVault = api;
})(globalThis, function (root) {
  'use strict';

  const MAX = 8;
  const TTL = 30 * 60 * 1000;
  const FUTURE_SLACK_MS = 1000;
  const ENTRY = 'queue';

  // Namespace of the queue -> label hashed in front of the pairing key.
  const LABELS = {
    'ov-capture-queue-v1': 'orvanta-capture-binding-1:',
    'ov-pc-editor-queue-v1': 'orvanta-pc-editor-binding-1:',
  };
  const EDITOR = 'ov-pc-editor-queue-v1';

  const MESSAGES = {
    unavailable: 'Recupero cifrato non disponibile',
    noLocks: 'Recupero non disponibile: blocco concorrente del browser assente',
    badNamespace: 'Archivio recupero non valido',
    noBinding: 'Associazione mancante',
    otherPairing: 'Coda appartenente a un’altra postazione: ricollegare quella originale o cancellarla esplicitamente',
    unreadable: 'Coda cifrata non leggibile: nessun reinvio automatico',
    invalid: 'Coda cifrata non valida',
    full: 'Coda piena',
    badItem: 'Acquisizione non valida',
    idConflict: 'Identificativo già associato a dati diversi',
  };

  const REQUEST_ID = /^[0-9a-fA-F-]{32,40}$/;

  function validPayload(p, namespace) {
    if (!p || typeof p !== 'object' || Array.isArray(p)) return false;
    if (typeof p.client_request_id !== 'string' || !REQUEST_ID.test(p.client_request_id)) return false;
    if (typeof p.name !== 'string' || typeof p.surname !== 'string') return false;
    if (p.icao_confirmed !== true) return false;
    const photo = typeof p.photo === 'string';
    const signature = typeof p.signature === 'string';
    if (photo && signature) return true;
    if (namespace !== EDITOR) return false;
    return (photo && p.signature === null) || (signature && p.photo === null);
  }

  function hex(buffer) {
    return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function sameData(a, b) {
    return a.name === b.name && a.surname === b.surname && a.photo === b.photo &&
      a.signature === b.signature && a.icao_confirmed === b.icao_confirmed;
  }

  function create(options) {
    const o = options || {};
    const vault = o.draftVault || (root && root.OVDraftVault);
    const cryptoObject = o.crypto || (root && root.crypto);
    const idb = o.indexedDB || (root && root.indexedDB);
    const namespace = o.namespace === undefined ? 'ov-capture-queue-v1' : o.namespace;
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    if (!vault || !cryptoObject || !cryptoObject.subtle || (!o.storage && !idb)) throw new Error(MESSAGES.unavailable);
    const locks = 'locks' in o ? o.locks : (root && root.navigator && root.navigator.locks);
    if (!o.storage && !locks) throw new Error(MESSAGES.noLocks);
    if (!Object.prototype.hasOwnProperty.call(LABELS, namespace)) throw new Error(MESSAGES.badNamespace);

    const store = o.storage || vault.storage(idb, namespace);
    const runner = vault.serial();
    const subtle = cryptoObject.subtle;

    function exclusive(task) {
      return runner.run(() => (locks ? locks.request(namespace, { mode: 'exclusive' }, () => task()) : task()));
    }

    async function bindingOf(token) {
      if (typeof token !== 'string' || token === '') throw new Error(MESSAGES.noBinding);
      const digest = await subtle.digest('SHA-256', new TextEncoder().encode(LABELS[namespace] + token));
      return hex(digest);
    }

    async function write(binding, items) {
      if (items.length > MAX) throw new Error(MESSAGES.full);
      if (items.length === 0) {
        await store.clear();
        return;
      }
      const key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      const record = await vault.seal({ at: now(), binding, items }, key, cryptoObject);
      await store.put(ENTRY, { binding, key, record });
    }

    function validItems(plain, binding, at) {
      if (!plain || plain.binding !== binding || !Array.isArray(plain.items) || plain.items.length > MAX) return false;
      return plain.items.every((item) => item && typeof item === 'object' &&
        typeof item.at === 'number' && Number.isFinite(item.at) && item.at - at <= FUTURE_SLACK_MS &&
        validPayload(item.payload, namespace));
    }

    async function read(binding) {
      const entry = await store.get(ENTRY);
      if (entry === undefined || entry === null) return [];
      const t = now();
      if (entry.binding !== binding) {
        if (vault.expired(entry.record && entry.record.at, t, TTL)) {
          await store.clear();
          return [];
        }
        throw new Error(MESSAGES.otherPairing);
      }
      let plain;
      try {
        plain = await vault.open(entry.record, entry.key, t, TTL, cryptoObject);
      } catch {
        throw new Error(MESSAGES.unreadable);
      }
      if (plain === null) {
        await store.clear();
        return [];
      }
      if (!validItems(plain, binding, t)) throw new Error(MESSAGES.invalid);
      const fresh = plain.items.filter((item) => !vault.expired(item.at, t, TTL));
      if (fresh.length !== plain.items.length) await write(binding, fresh);
      return fresh;
    }

    const payloads = (items) => items.map((item) => item.payload);

    return {
      namespace,
      load: (token) => exclusive(async () => payloads(await read(await bindingOf(token)))),
      // The items with the time each was added ({at, payload}), oldest first.
      entries: (token) => exclusive(async () => (await read(await bindingOf(token))).map((i) => ({ at: i.at, payload: i.payload }))),
      add: (token, payload) => exclusive(async () => {
        if (!validPayload(payload, namespace)) throw new Error(MESSAGES.badItem);
        const binding = await bindingOf(token);
        const items = await read(binding);
        if (!items.some((i) => i.payload.client_request_id === payload.client_request_id)) {
          const next = items.concat([{ at: now(), payload }]);
          await write(binding, next);
          return payloads(next);
        }
        return payloads(items);
      }),
      reserveEditor: (token, payload) => exclusive(async () => {
        if (namespace !== EDITOR || !validPayload(payload, namespace)) throw new Error(MESSAGES.badItem);
        const binding = await bindingOf(token);
        const items = await read(binding);
        const same = items.find((i) => sameData(i.payload, payload));
        if (same) return same.payload.client_request_id;
        if (items.some((i) => i.payload.client_request_id === payload.client_request_id)) throw new Error(MESSAGES.idConflict);
        await write(binding, items.concat([{ at: now(), payload }]));
        return payload.client_request_id;
      }),
      ack: (token, id) => exclusive(async () => {
        const binding = await bindingOf(token);
        const items = await read(binding);
        const rest = items.filter((i) => i.payload.client_request_id !== id);
        if (rest.length !== items.length) await write(binding, rest);
        return payloads(rest);
      }),
      discard: () => exclusive(() => store.clear()),
    };
  }

  // ---- the practice in progress ---------------------------------------------------------

  const DRAFT_NAMESPACE = 'ov-capture-draft-v1';
  const DRAFT_LABEL = 'orvanta-capture-draft-binding-1:';
  const DRAFT_ENTRY = 'draft';
  const DRAFT_UNREADABLE = 'Pratica in corso non recuperabile: ricominciare';
  const MAX_STROKE_POINTS = 20000;

  const isText = (v, max) => typeof v === 'string' && v.length <= max;
  const isImage = (v) => v === null || (typeof v === 'string' && /^data:image\/(jpeg|png);base64,/.test(v));
  const fraction = (v) => typeof v === 'number' && v >= 0 && v <= 1;

  // The shape of a practice in progress as the capture screen keeps it.
  function validDraft(d) {
    if (!d || typeof d !== 'object' || Array.isArray(d)) return false;
    if (![1, 2, 3].includes(d.step) || !isText(d.surname, 400) || !isText(d.name, 400)) return false;
    if (d.claim !== null && !(d.claim && isText(d.claim.code, 6) && isText(d.claim.name, 400) && isText(d.claim.surname, 400))) return false;
    if (!isImage(d.photo) || !isImage(d.cleaned)) return false;
    for (const k of ['zoom', 'x', 'y', 'light']) if (typeof d[k] !== 'number' || !Number.isFinite(d[k])) return false;
    if (typeof d.icao !== 'boolean' || !Array.isArray(d.warnings) || !d.warnings.every((w) => isText(w, 400))) return false;
    if (!isText(d.state, 400) || !isText(d.fileStatus, 200)) return false;
    if (d.face !== null && !(d.face && ['x', 'y', 'w', 'h'].every((k) => typeof d.face[k] === 'number'))) return false;
    if (d.faces !== null && !Number.isInteger(d.faces)) return false;
    if (d.request !== null && !(d.request && typeof d.request.id === 'string' && REQUEST_ID.test(d.request.id) &&
      isText(d.request.surname, 400) && isText(d.request.name, 400))) return false;
    if (!Array.isArray(d.strokes)) return false;
    let points = 0;
    for (const stroke of d.strokes) {
      if (!Array.isArray(stroke) || !stroke.length) return false;
      points += stroke.length;
      if (points > MAX_STROKE_POINTS || !stroke.every((p) => p && fraction(p.x) && fraction(p.y))) return false;
    }
    return true;
  }

  // The practice in progress (names, claimed code, photo, framing, signature), sealed like
  // the queue: bound to the pairing, a new key at every save, kept thirty minutes after the
  // last save. A draft that cannot be read, or belongs to another pairing, is deleted.
  function createDraft(options) {
    const o = options || {};
    const vault = o.draftVault || (root && root.OVDraftVault);
    const cryptoObject = o.crypto || (root && root.crypto);
    const idb = o.indexedDB || (root && root.indexedDB);
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    if (!vault || !cryptoObject || !cryptoObject.subtle || (!o.storage && !idb)) throw new Error(MESSAGES.unavailable);
    const locks = 'locks' in o ? o.locks : (root && root.navigator && root.navigator.locks);
    if (!o.storage && !locks) throw new Error(MESSAGES.noLocks);
    const store = o.storage || vault.storage(idb, DRAFT_NAMESPACE);
    const runner = vault.serial();
    const subtle = cryptoObject.subtle;
    const exclusive = (task) => runner.run(() => (locks ? locks.request(DRAFT_NAMESPACE, { mode: 'exclusive' }, () => task()) : task()));

    async function bindingOf(token) {
      if (typeof token !== 'string' || token === '') throw new Error(MESSAGES.noBinding);
      return hex(await subtle.digest('SHA-256', new TextEncoder().encode(DRAFT_LABEL + token)));
    }

    return {
      namespace: DRAFT_NAMESPACE,
      // The draft, or null (none, expired, another pairing's).
      load: (token) => exclusive(async () => {
        const binding = await bindingOf(token);
        const entry = await store.get(DRAFT_ENTRY);
        if (entry === undefined || entry === null) return null;
        if (entry.binding !== binding) {
          await store.clear();
          return null;
        }
        let plain;
        try {
          plain = await vault.open(entry.record, entry.key, now(), TTL, cryptoObject);
        } catch {
          plain = undefined;
        }
        if (plain === null) {
          await store.clear();
          return null;
        }
        if (!plain || plain.binding !== binding || !validDraft(plain.draft)) {
          await store.clear();
          throw new Error(DRAFT_UNREADABLE);
        }
        return plain.draft;
      }),
      save: (token, draft) => exclusive(async () => {
        if (!validDraft(draft)) throw new Error(DRAFT_UNREADABLE);
        const binding = await bindingOf(token);
        const key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
        const record = await vault.seal({ at: now(), binding, draft }, key, cryptoObject);
        await store.put(DRAFT_ENTRY, { binding, key, record });
      }),
      discard: () => exclusive(() => store.clear()),
    };
  }

  return { MAX, TTL, MESSAGES, DRAFT_UNREADABLE, create, createDraft, validPayload, validDraft };
});
