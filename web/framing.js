// OVFraming: where the 260 × 315 document photo is cut from a portrait, so that the whole
// head is in it with room above: the crown (the top of the hair) comes from the person
// mask where there is one, else from the face detector's box with a margin measured on
// real portraits; chin to crown fills 75 % of the height (70–80 % is accepted), the face is
// centred, and the crown sits a tenth of the height below the top (more when guessed). Plain functions over
// pixel coordinates, for node's tests, the tablet's framing and the PC editor's.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.OVFraming = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, () => {
  'use strict';

  const RATIO = 260 / 315;
  // The detector's box runs from the brows to the mouth's underside: the crown lies about
  // 0.7 box heights above it on the portraits measured (more with full hair), the chin
  // 0.15 below it.
  const CROWN_ABOVE_BOX = 0.78;
  const CHIN_BELOW_BOX = 0.15;
  const HEAD_SHARE = 0.75;
  // Room above the crown: a tenth of the height when the mask shows the crown, more when it
  // is only guessed from the box (full hair reaches higher than the guess).
  const CROWN_MARGIN = 0.1, GUESSED_CROWN_MARGIN = 0.13;
  const LIMITS = { headMin: 0.7, headMax: 0.8, crownMin: 0.03, centre: 0.07 };

  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);

  // The crown's row from a person mask ({width, height, data or values}, 1 = person) over a
  // picture of W × H: the highest row above the face where the mask holds a person across
  // the face's middle columns; null when the mask has none there.
  function crownFromMask(mask, W, H, face) {
    const values = mask && (mask.values || mask.data);
    if (!values || !(mask.width > 0) || !(mask.height > 0)) return null;
    const mw = mask.width, mh = mask.height;
    const x0 = clamp(Math.floor((face.x + 0.3 * face.w) / W * mw), 0, mw - 1);
    const x1 = clamp(Math.ceil((face.x + 0.7 * face.w) / W * mw), x0 + 1, mw);
    const bottom = clamp(Math.floor((face.y + 0.3 * face.h) / H * mh), 0, mh - 1);
    let top = null;
    for (let y = bottom; y >= 0; y--) {
      let person = 0;
      for (let x = x0; x < x1; x++) if (values[y * mw + x] >= 0.5) person++;
      if (person >= 0.25 * (x1 - x0)) top = y;
      else if (top !== null && bottom - y > 2) break;
    }
    return top === null ? null : top / mh * H;
  }

  // The head's rows: the crown (from the mask, or the box with its margin) and the chin.
  function headOf(face, crown) {
    const boxCrown = face.y - CROWN_ABOVE_BOX * face.h;
    // A mask's crown is believed up to a full box height above the box; beyond that it
    // is a raised arm or a hat, and the box's margin is the safer guess.
    const top = Number.isFinite(crown) && crown < face.y && crown > face.y - 1.6 * face.h ? Math.min(crown, face.y - 0.35 * face.h) : boxCrown;
    return { crown: top, chin: face.y + (1 + CHIN_BELOW_BOX) * face.h, guessed: top === boxCrown };
  }

  // The document's source rectangle {x, y, w, h} (pixels of the W × H picture) for a face
  // box {x, y, w, h} in pixels and the crown's row when known; always inside the picture,
  // at the document's proportion. A picture too small around the head gives the largest
  // rectangle that fits, placed as near as it can be.
  function headFrame(W, H, face, crown = null) {
    const head = headOf(face, crown);
    const span = head.chin - head.crown;
    let h = span / HEAD_SHARE;
    let w = h * RATIO;
    const most = Math.min(H, W / RATIO);
    if (h > most) {
      h = most;
      w = h * RATIO;
    }
    const cx = face.x + face.w / 2;
    const x = clamp(cx - w / 2, 0, Math.max(0, W - w));
    const y = clamp(head.crown - (head.guessed ? GUESSED_CROWN_MARGIN : CROWN_MARGIN) * h, 0, Math.max(0, H - h));
    return { x, y, w, h };
  }

  // The measures of a cut: chin to crown as a share of its height, the crown's distance
  // from the top, the chin's from the bottom, and how far the face's centre is from the
  // middle (shares of the width).
  function measures(rect, face, crown = null) {
    const head = headOf(face, crown);
    return {
      head: (head.chin - head.crown) / rect.h,
      crownMargin: (head.crown - rect.y) / rect.h,
      chinMargin: (rect.y + rect.h - head.chin) / rect.h,
      centre: Math.abs(face.x + face.w / 2 - (rect.x + rect.w / 2)) / rect.w,
    };
  }

  // The geometry warnings of a cut, in order, from its measures.
  function warnings(m) {
    if (!m) return ['volto non rilevato'];
    const out = [];
    if (m.head < LIMITS.headMin) out.push('volto potenzialmente troppo piccolo');
    if (m.head > LIMITS.headMax) out.push('volto potenzialmente troppo grande');
    if (m.crownMargin < LIMITS.crownMin) out.push('margine superiore ridotto');
    if (m.centre > LIMITS.centre) out.push('volto non centrato');
    if (m.chinMargin < 0) out.push('margine inferiore ridotto');
    return out;
  }

  // What is wrong with a photo's face, in Italian, or null: two or more faces, none, or the
  // geometry warnings that mean a face too small, cut or far off centre. `faces` is how many
  // faces the detector saw (null when it was not asked), `cropFace` the face in the cut,
  // `geometry` that face's geometry warnings.
  const SERIOUS = ['volto tagliato', 'volto potenzialmente troppo piccolo', 'volto non centrato'];
  function faceProblem(faces, cropFace, geometry = []) {
    if (faces !== null && faces !== undefined && faces >= 2) return 'più volti nella foto';
    if (!cropFace) return 'nessun volto rilevato';
    const serious = geometry.filter((w) => SERIOUS.includes(w));
    return serious.length ? serious.join(', ') : null;
  }

  return { headFrame, crownFromMask, measures, warnings, faceProblem, LIMITS, RATIO, CROWN_ABOVE_BOX };
});
