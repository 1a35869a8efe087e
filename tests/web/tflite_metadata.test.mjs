// The face model made by tools/tflite_metadata at build time, read back as a FlatBuffer:
// the original model unchanged inside it, one metadata entry "TFLITE_METADATA" whose buffer
// is a ModelMetadata ("M001") with one input tensor normalised by mean 127.5 and std 127.5
// and a minimum parser version of at most 1.5.0, every offset inside the file and the
// metadata bytes and every old buffer keeping their alignment. (The browser test shows that
// the detector loads it and finds the face.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { sourceDir } from './synthetic.mjs';

const built = path.join(path.dirname(process.env.ORVANTA_BINARY ?? path.join(sourceDir, 'build', 'orvanta')), 'ai', 'blaze_face_short_range.tflite');
const original = path.join(sourceDir, 'node_modules', '@mediapipe', 'face_detection', 'face_detection_short_range.tflite');

// A minimal FlatBuffer reader that checks every offset it follows.
function reader(buf) {
  const v = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  const inside = (p, n) => {
    assert.ok(p >= 0 && p + n <= buf.length, `offset ${p} outside the buffer`);
    return p;
  };
  const u32 = (p) => v.getUint32(inside(p, 4), true);
  const r = {
    u32,
    deref: (p) => {
      assert.equal(p % 4, 0, `unaligned offset field at ${p}`);
      return inside(p + u32(p), 4);
    },
    table(t) {
      assert.equal(t % 4, 0, `unaligned table at ${t}`);
      const vt = inside(t - v.getInt32(inside(t, 4), true), 4);
      const vsize = v.getUint16(vt, true);
      return {
        field(i) {
          if (4 + 2 * i >= vsize) return 0;
          const o = v.getUint16(inside(vt + 4 + 2 * i, 2), true);
          return o ? t + o : 0;
        },
      };
    },
    vector(p) {
      const at = r.deref(p);
      return { at: at + 4, length: u32(at) };
    },
    string(p) {
      const { at, length } = r.vector(p);
      inside(at, length + 1);
      assert.equal(buf[at + length], 0);
      return buf.subarray(at, at + length).toString('utf8');
    },
    floats(p) {
      const { at, length } = r.vector(p);
      return Array.from({ length }, (_, i) => v.getFloat32(inside(at + 4 * i, 4), true));
    },
  };
  return r;
}

test('the face model carries the metadata the detector needs, and the original intact', () => {
  const out = readFileSync(built);
  const src = readFileSync(original);
  assert.equal(out.subarray(4, 8).toString(), 'TFL3');
  const shift = out.length - src.length;
  assert.equal(shift % 16, 0, 'the old body moved by a multiple of 16');
  assert.ok(out.subarray(8 + shift).equals(src.subarray(8)), 'the original body is unchanged');
  const m = reader(out);
  const model = m.table(m.deref(0));
  // Old and new models have the same subgraphs and operators.
  const s = reader(src);
  const old = s.table(s.deref(0));
  for (const f of [1, 2, 3]) assert.equal(m.deref(model.field(f)), s.deref(old.field(f)) + shift, `field ${f}`);
  const buffers = m.vector(model.field(4));
  const oldBuffers = s.vector(old.field(4));
  assert.equal(buffers.length, oldBuffers.length + 1);
  for (let i = 0; i < oldBuffers.length; i++) {
    assert.equal(m.deref(buffers.at + 4 * i), s.deref(oldBuffers.at + 4 * i) + shift);
  }
  const metadata = m.vector(model.field(6));
  const names = [];
  let metaBuffer = -1;
  for (let i = 0; i < metadata.length; i++) {
    const t = m.table(m.deref(metadata.at + 4 * i));
    names.push(m.string(t.field(0)));
    if (names.at(-1) === 'TFLITE_METADATA') metaBuffer = m.u32(t.field(1));
  }
  assert.deepEqual(names, ['TFLITE_METADATA']);
  assert.equal(metaBuffer, oldBuffers.length);
  const data = m.vector(m.table(m.deref(buffers.at + 4 * metaBuffer)).field(0));
  assert.equal(data.at % 16, 0, 'the metadata bytes start on a 16-byte boundary');
  const meta = out.subarray(data.at, data.at + data.length);
  assert.equal(meta.subarray(4, 8).toString(), 'M001');
  const md = reader(Buffer.from(meta));
  const root = md.table(md.deref(0));
  const version = md.string(root.field(7)).split('.').map(Number);
  assert.ok(version[0] < 1 || (version[0] === 1 && version[1] <= 5), version.join('.'));
  const subgraphs = md.vector(root.field(3));
  assert.equal(subgraphs.length, 1);
  const inputs = md.vector(md.table(md.deref(subgraphs.at)).field(2));
  assert.equal(inputs.length, 1);
  const units = md.vector(md.table(md.deref(inputs.at)).field(4));
  assert.equal(units.length, 1);
  const unit = md.table(md.deref(units.at));
  assert.equal(meta[unit.field(0)], 1, 'NormalizationOptions');
  const norm = md.table(md.deref(unit.field(1)));
  assert.deepEqual(md.floats(norm.field(0)), [127.5]);
  assert.deepEqual(md.floats(norm.field(1)), [127.5]);
});
