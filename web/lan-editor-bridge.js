// OVLANBridge: the PC editor's save bridge. One save at a time; the documents encoded to
// their byte limits; a request identifier that stays the same while an identical save is
// repeated (so a lost reply never makes a second practice); the encrypted editor queue
// (OVCaptureVault, namespace "ov-pc-editor-queue-v1") keeps an unconfirmed save for 30
// minutes and `recover` resends it with its own identifier. The rules (image choice,
// identifier memory, reply checks) are plain functions node's tests call.
(function (root) {
  'use strict';

  const QUEUE = 'ov-pc-editor-queue-v1';
  const LIMITS = { photo: { w: 260, h: 315, bytes: 35000 }, sign: { w: 236, h: 47, bytes: 20000 } };
  const MSG = {
    noKinds: 'Seleziona la foto e/o la firma.',
    busy: 'Salvataggio già in corso.',
    busyShort: 'Salvataggio già in corso',
    names: 'Inserisci nome e cognome.',
    noPhoto: 'Carica prima la fotografia.',
    noSign: 'Carica prima la firma.',
    size: 'Dimensioni immagine non valide.',
    jpeg: 'Errore lettura JPEG',
    saving: 'Salvataggio nella cartella condivisa in corso…',
    noToken: 'La postazione non è autenticata. Riapri Orvanta.',
    unreadable: 'Conferma salvataggio non leggibile: riprova.',
    mismatch: 'Ricevuta acquisizione non corrispondente. Non ripetere con un nuovo identificativo.',
    kept: ' — acquisizione conservata nella coda cifrata per 30 minuti.',
    ackFailed: ' Salvataggio confermato; verifica la coda di recupero senza creare un’altra pratica.',
    noRecovery: 'Recupero non disponibile',
  };
  const queueFailed = (m) => `Recupero cifrato non disponibile: ${m}. Nessuna nuova acquisizione inviata; riprova dopo aver verificato la coda.`;
  const httpFailed = (status) => `Salvataggio non riuscito (${status}).`;

  function fail(message) {
    const e = new Error(message);
    e.userFacing = true;
    return e;
  }
  const messageOf = (e) => String((e && e.message) || e || 'errore sconosciuto');

  // ---- rules without a page ------------------------------------------------------------

  // The image a save takes for one kind, or an error message.
  function pickImage(kind, state) {
    if (kind === 'photo') {
      const img = state.mode === 'clean' && state.photoClean ? state.photoClean : state.photoBase;
      if (!img) return { error: MSG.noPhoto };
      return sized(img, LIMITS.photo);
    }
    if (!state.signFinal) return { error: MSG.noSign };
    return sized(state.signFinal, LIMITS.sign);
  }
  function sized(img, limit) {
    if (img.width !== limit.w || img.height !== limit.h) return { error: MSG.size };
    return { image: img, maxBytes: limit.bytes };
  }

  function cleanNames(name, surname) {
    const n = String(name || '').trim();
    const s = String(surname || '').trim();
    if (!n || !s || n.length > 80 || s.length > 80) return { error: MSG.names };
    return { name: n, surname: s };
  }

  function hex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  async function digestOf(payload, subtle) {
    const { client_request_id: _omit, ...rest } = payload;
    const d = await subtle.digest('SHA-256', new TextEncoder().encode(JSON.stringify(rest)));
    return hex(new Uint8Array(d));
  }

  // Per editor state: the last attempt {digest, id}. The same digest keeps its identifier.
  function identifiers(randomBytes) {
    const attempts = new WeakMap();
    return {
      idFor(state, digest) {
        const last = attempts.get(state);
        if (last && last.digest === digest) return last.id;
        const id = hex(randomBytes(16));
        attempts.set(state, { digest, id });
        return id;
      },
      adopt(state, digest, id) { attempts.set(state, { digest, id }); },
      forget(state) { attempts.delete(state); },
    };
  }

  // Checks a reply body against the kinds and the identifier sent; returns an error or null.
  function replyError(kinds, reply, sentId, checkEcho) {
    if (!reply || !Array.isArray(reply.files) || reply.files.length !== kinds.length ||
        !reply.files.every((f) => typeof f === 'string' && f)) return MSG.unreadable;
    if (sentId && checkEcho) {
      const echoed = reply.job && reply.job.client_request_id ? reply.job.client_request_id : reply.client_request_id;
      if (echoed !== sentId) return MSG.mismatch;
    }
    return null;
  }

  function kindsOf(payload) {
    const k = [];
    if (typeof payload.photo === 'string' && payload.photo) k.push('photo');
    if (typeof payload.signature === 'string' && payload.signature) k.push('sign');
    return k;
  }

  function successText(files, ackWarning, warnings) {
    let t = 'Salvati: ' + files.join(' · ');
    if (ackWarning) t += ackWarning;
    if (Array.isArray(warnings) && warnings.length) t += ' · Controllo JPEG: ' + warnings.join('; ');
    return t;
  }

  // ---- the bridge ----------------------------------------------------------------------

  function create(env) {
    const e = env || {};
    const win = e.window || root;
    const fetcher = e.fetch || ((...a) => win.fetch(...a));
    const cryptoObject = e.crypto || (win && win.crypto);
    const ids = identifiers((n) => cryptoObject.getRandomValues(new Uint8Array(n)));
    const inFlight = new Set();
    let recovering = false;
    let queue = null;

    const vaultModule = () => ('vault' in e ? e.vault : win && win.OVCaptureVault);
    function openQueue() {
      if (queue) return queue;
      const mod = vaultModule();
      queue = mod.create({ namespace: QUEUE, ...(e.vaultOptions || {}) });
      return queue;
    }
    function token() {
      if (e.token) return e.token();
      try { return win.localStorage.getItem('ov-device-token') || ''; } catch { return ''; }
    }
    function emit(name, detail) {
      if (win && typeof win.dispatchEvent === 'function' && typeof win.CustomEvent === 'function') {
        win.dispatchEvent(new win.CustomEvent(name, { detail }));
      }
    }
    async function readAsDataURL(blob) {
      if (e.dataURL) return e.dataURL(blob);
      return new Promise((resolve, reject) => {
        const r = new win.FileReader();
        r.onload = () => resolve(String(r.result));
        r.onerror = () => reject(r.error || new Error(MSG.jpeg));
        r.readAsDataURL(blob);
      });
    }

    async function post(payload, key) {
      let r;
      r = await fetcher('/api/editor/save', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + key },
        body: JSON.stringify(payload),
        cache: 'no-store',
      });
      let body = null;
      try { body = await r.json(); } catch { body = null; }
      if (!r.ok) throw fail((body && body.error) || httpFailed(r.status));
      return body;
    }

    async function save(kinds, state, elements, encoder, status) {
      const say = (text, kind) => { try { if (status) status(text, kind); } catch { /* ignored */ } };
      if (!Array.isArray(kinds) || kinds.length === 0) throw fail(MSG.noKinds);
      if (inFlight.size > 0 || recovering) throw fail(MSG.busy);
      const ticket = {};
      inFlight.add(ticket);
      try {
        const names = cleanNames(elements && elements.name && elements.name.value,
          elements && elements.surname && elements.surname.value);
        if (names.error) throw fail(names.error);
        const docs = {};
        for (const kind of ['photo', 'sign']) {
          if (!kinds.includes(kind)) continue;
          const pick = pickImage(kind, state);
          if (pick.error) throw fail(pick.error);
          let url;
          try {
            const blob = await encoder(pick.image, pick.maxBytes, say);
            url = await readAsDataURL(blob);
          } catch (err) {
            if (err && err.message && err.message.startsWith('JPEG')) throw err;
            throw fail(MSG.jpeg);
          }
          if (!url.startsWith('data:image/jpeg;base64,')) throw fail(MSG.jpeg);
          docs[kind] = url;
        }
        say(MSG.saving, 'info');
        const key = token();
        if (!key) throw fail(MSG.noToken);
        const payload = {
          name: names.name, surname: names.surname,
          photo: docs.photo || null, signature: docs.sign || null,
          icao_confirmed: true, client_request_id: '',
        };
        const digest = await digestOf(payload, cryptoObject.subtle);
        payload.client_request_id = ids.idFor(state, digest);
        let q = null;
        if (vaultModule()) {
          try {
            q = openQueue();
            const id = await q.reserveEditor(key, payload);
            payload.client_request_id = id;
            ids.adopt(state, digest, id);
          } catch (err) {
            throw fail(queueFailed(messageOf(err).replace(/\.+$/, '')));
          }
        }
        let reply;
        try {
          reply = await post(payload, key);
          const bad = replyError(kinds, reply, payload.client_request_id, !!q);
          if (bad) throw fail(bad);
        } catch (err) {
          if (q) {
            emit('ov:editor-queue-changed', {});
            throw fail(messageOf(err) + MSG.kept);
          }
          throw err;
        }
        let ackWarning = '';
        if (q) {
          try { await q.ack(key, payload.client_request_id); } catch { ackWarning = MSG.ackFailed; }
          emit('ov:editor-queue-changed', {});
        }
        ids.forget(state);
        say(successText(reply.files, ackWarning, reply.warnings), 'success');
        emit('ov42:files-saved', { types: kinds.slice() });
        if (win && win.OVApp && typeof win.OVApp.refreshJobs === 'function') {
          try { win.OVApp.refreshJobs(false); } catch { /* the list refreshes on its timer */ }
        }
        return reply;
      } finally {
        inFlight.delete(ticket);
      }
    }

    async function pending(key) {
      if (!vaultModule()) return [];
      return openQueue().load(key || token());
    }

    async function recover(key) {
      if (recovering || inFlight.size > 0) throw fail(MSG.busyShort);
      if (!vaultModule()) throw fail(MSG.noRecovery);
      recovering = true;
      try {
        const k = key || token();
        const q = openQueue();
        const waiting = await q.load(k);
        let confirmed = 0;
        for (const payload of waiting) {
          const reply = await post(payload, k);
          const bad = replyError(kindsOf(payload), reply, payload.client_request_id, true);
          if (bad) throw fail(bad);
          await q.ack(k, payload.client_request_id);
          confirmed += 1;
        }
        if (waiting.length) emit('ov:editor-queue-changed', {});
        return confirmed;
      } finally {
        recovering = false;
      }
    }

    async function discard() {
      if (recovering || inFlight.size > 0) throw fail(MSG.busyShort);
      if (!vaultModule()) return;
      await openQueue().discard();
      emit('ov:editor-queue-changed', {});
    }

    return {
      save, pending, recover, discard,
      get inFlight() { return inFlight.size; },
      get recovering() { return recovering; },
    };
  }

  const api = { QUEUE, LIMITS, MSG, pickImage, cleanNames, digestOf, identifiers, replyError, kindsOf, successText, create };
  if (root && root.document) {
    const bridge = create();
    ['save', 'pending', 'recover', 'discard'].forEach((k) => { api[k] = bridge[k]; });
    Object.defineProperty(api, 'inFlight', { get: () => bridge.inFlight });
  }
  root.OVLANBridge = api;
})(globalThis);
