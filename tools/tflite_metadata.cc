// Build-time tool: adds a TFLite metadata buffer to an image model that has none, so that the
// browser's face detector accepts it. The metadata describes one input image tensor whose
// pixels are normalised as (value - mean) / std.
//
//   tflite_metadata IN.tflite OUT.tflite [MEAN STD]
//
// A TFLite model is a FlatBuffer whose offsets all point forward and are relative to where
// they are stored. The tool writes a new root Model table, a new buffers vector (the old
// buffers plus one holding the metadata), a new metadata vector and the metadata itself in
// a block inserted right after the file header, and moves the whole old body down by the
// block's size, a multiple of 16: every old offset stays valid and every old buffer keeps
// its alignment. The metadata bytes start on a 16-byte boundary.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t rd32(const Bytes& b, std::size_t p) {
  if (p + 4 > b.size()) throw std::runtime_error("offset outside the model");
  std::uint32_t v;
  std::memcpy(&v, b.data() + p, 4);
  return v;
}
std::uint16_t rd16(const Bytes& b, std::size_t p) {
  if (p + 2 > b.size()) throw std::runtime_error("offset outside the model");
  std::uint16_t v;
  std::memcpy(&v, b.data() + p, 2);
  return v;
}

// A FlatBuffer written front to back: every table is written before its children, so each
// offset field is patched once its target has been placed. `base` is the absolute position
// of byte 0 of this writer, for alignment.
struct Writer {
  Bytes out;
  std::size_t base = 0;
  struct Patch {
    std::size_t field;  // position in `out` of a uoffset field
    std::size_t target; // absolute target position
  };
  std::vector<Patch> patches;
  std::size_t lastTable = 0;  // absolute position of the last table written

  std::size_t abs() const { return base + out.size(); }
  void pad(std::size_t align, std::size_t extra = 0) {
    while ((abs() + extra) % align) out.push_back(0);
  }
  void put32(std::uint32_t v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  }
  void put16(std::uint16_t v) {
    std::uint8_t b[2];
    std::memcpy(b, &v, 2);
    out.insert(out.end(), b, b + 2);
  }
  void set32(std::size_t pos, std::uint32_t v) { std::memcpy(out.data() + pos, &v, 4); }

  // A table whose fields are each one 4-byte slot; `present` tells which fields exist.
  // Returns the position in `out` of each field's slot (or npos for absent ones).
  // `from`, when given, is an offset field that comes to point at the table.
  std::vector<std::size_t> table(const std::vector<bool>& present, std::size_t from = std::string::npos) {
    std::size_t n = present.size();
    std::size_t count = 0;
    for (bool p : present) count += p;
    std::uint16_t vtSize = static_cast<std::uint16_t>(4 + 2 * n);
    std::uint16_t tSize = static_cast<std::uint16_t>(4 + 4 * count);
    pad(4, vtSize);  // the table itself, right after the vtable, starts 4-aligned
    std::size_t vt = abs();
    put16(vtSize);
    put16(tSize);
    std::uint16_t slot = 4;
    for (bool p : present) {
      put16(p ? slot : 0);
      if (p) slot += 4;
    }
    std::size_t t = abs();
    lastTable = t;
    if (from != std::string::npos) link(from, t);
    put32(static_cast<std::uint32_t>(static_cast<std::int32_t>(t - vt)));
    std::vector<std::size_t> fields(n, std::string::npos);
    for (std::size_t i = 0; i < n; ++i) {
      if (present[i]) {
        fields[i] = out.size();
        put32(0);
      }
    }
    return fields;
  }
  void link(std::size_t field, std::size_t target) { patches.push_back({field, target}); }
  // Points `field` at the next byte to be written.
  void linkHere(std::size_t field) { link(field, abs()); }
  void string(std::size_t field, const std::string& s) {
    pad(4);
    linkHere(field);
    put32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  void floats(std::size_t field, float v) {
    pad(4);
    linkHere(field);
    put32(1);
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put32(bits);
  }
  // A vector of offsets; returns the positions of its elements.
  std::vector<std::size_t> offsets(std::size_t field, std::size_t n) {
    pad(4);
    linkHere(field);
    put32(static_cast<std::uint32_t>(n));
    std::vector<std::size_t> el;
    for (std::size_t i = 0; i < n; ++i) {
      el.push_back(out.size());
      put32(0);
    }
    return el;
  }
  void resolve() {
    for (const auto& p : patches) {
      std::size_t at = base + p.field;
      if (p.target <= at) throw std::runtime_error("backward offset");
      set32(p.field, static_cast<std::uint32_t>(p.target - at));
    }
    patches.clear();
  }
};

// The ModelMetadata FlatBuffer ("M001"): one subgraph, one input tensor with normalisation.
Bytes modelMetadata(float mean, float stdev) {
  Writer w;
  w.put32(0);  // root offset
  w.out.insert(w.out.end(), {'M', '0', '0', '1'});
  // ModelMetadata: name 0, description 1, version 2, subgraph_metadata 3, author 4,
  // license 5, associated_files 6, min_parser_version 7.
  auto mm = w.table({true, true, false, true, false, false, false, true});
  w.set32(0, static_cast<std::uint32_t>(w.lastTable));
  w.string(mm[0], "BlazeFace short range");
  w.string(mm[1], "Face detection, 128 x 128 RGB input");
  w.string(mm[7], "1.0.0");
  auto subgraphs = w.offsets(mm[3], 1);
  // SubGraphMetadata: name 0, description 1, input_tensor_metadata 2.
  auto sg = w.table({false, false, true}, subgraphs[0]);
  auto inputs = w.offsets(sg[2], 1);
  // TensorMetadata: name 0, description 1, dimension_names 2, content 3, process_units 4.
  auto tm = w.table({true, false, false, false, true}, inputs[0]);
  w.string(tm[0], "image");
  auto units = w.offsets(tm[4], 1);
  // ProcessUnit: options_type 0 (NormalizationOptions = 1), options 1.
  auto pu = w.table({true, true}, units[0]);
  w.set32(pu[0], 1);
  // NormalizationOptions: mean 0, std 1.
  auto no = w.table({true, true}, pu[1]);
  w.floats(no[0], mean);
  w.floats(no[1], stdev);
  w.resolve();
  w.pad(4);
  return w.out;
}

Bytes addMetadata(const Bytes& in, float mean, float stdev) {
  if (in.size() < 16 || std::memcmp(in.data() + 4, "TFL3", 4) != 0) throw std::runtime_error("not a TFLite model");
  std::size_t root = rd32(in, 0);
  std::size_t vt = root - static_cast<std::int32_t>(rd32(in, root));
  std::size_t nfields = (rd16(in, vt) - 4) / 2;
  if (nfields > 8) throw std::runtime_error("unknown Model fields");
  auto fieldPos = [&](std::size_t i) -> std::size_t {
    if (i >= nfields) return 0;
    std::uint16_t o = rd16(in, vt + 4 + 2 * i);
    return o ? root + o : 0;
  };
  auto target = [&](std::size_t p) { return p + rd32(in, p); };
  // Model: version 0, operator_codes 1, subgraphs 2, description 3, buffers 4,
  // metadata_buffer 5, metadata 6, signature_defs 7.
  if (!fieldPos(4) || !fieldPos(2)) throw std::runtime_error("model without buffers or subgraphs");
  std::size_t buffers = target(fieldPos(4));
  std::uint32_t nbuf = rd32(in, buffers);
  std::vector<std::size_t> oldMeta;
  if (fieldPos(6)) {
    std::size_t v = target(fieldPos(6));
    for (std::uint32_t i = 0; i < rd32(in, v); ++i) {
      std::size_t e = v + 4 + 4 * i;
      std::size_t t = target(e);
      std::size_t mvt = t - static_cast<std::int32_t>(rd32(in, t));
      std::uint16_t nameOff = rd16(in, mvt) > 4 ? rd16(in, mvt + 4) : 0;
      if (nameOff) {
        std::size_t s = target(t + nameOff);
        std::string name(reinterpret_cast<const char*>(in.data() + s + 4), rd32(in, s));
        if (name == "TFLITE_METADATA") throw std::runtime_error("the model already has metadata");
      }
      oldMeta.push_back(t);
    }
  }
  Bytes meta = modelMetadata(mean, stdev);

  // The inserted block, at absolute position 8; old byte o moves to o + shift.
  Writer w;
  w.base = 8;
  std::vector<bool> present(8, false);
  for (std::size_t i = 0; i < 8; ++i) present[i] = fieldPos(i) != 0;
  present[4] = present[6] = true;
  auto f = w.table(present);
  std::size_t rootAbs = w.lastTable;
  std::vector<std::pair<std::size_t, std::size_t>> oldLinks;  // (field in out, old target)
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4 || i == 6 || !fieldPos(i)) continue;
    if (i == 0) {
      w.set32(f[0], rd32(in, fieldPos(0)));
    } else {
      oldLinks.push_back({f[i], target(fieldPos(i))});
    }
  }
  auto bufEl = w.offsets(f[4], nbuf + 1);
  for (std::uint32_t i = 0; i < nbuf; ++i) oldLinks.push_back({bufEl[i], target(buffers + 4 + 4 * i)});
  auto metaEl = w.offsets(f[6], oldMeta.size() + 1);
  for (std::size_t i = 0; i < oldMeta.size(); ++i) oldLinks.push_back({metaEl[i], oldMeta[i]});
  // Metadata: name 0, buffer 1.
  auto md = w.table({true, true}, metaEl.back());
  w.set32(md[1], nbuf);
  w.string(md[0], "TFLITE_METADATA");
  // Buffer: data 0.
  auto bt = w.table({true}, bufEl.back());
  w.pad(16, 4);
  w.linkHere(bt[0]);
  w.put32(static_cast<std::uint32_t>(meta.size()));
  w.out.insert(w.out.end(), meta.begin(), meta.end());
  w.pad(16, w.base);  // the block's size, and so the shift, is a multiple of 16
  w.resolve();
  std::size_t shift = w.out.size();
  for (const auto& [field, old] : oldLinks) {
    std::size_t at = w.base + field;
    w.set32(field, static_cast<std::uint32_t>(old + shift - at));
  }

  Bytes out(in.begin(), in.begin() + 8);
  std::uint32_t r = static_cast<std::uint32_t>(rootAbs);
  std::memcpy(out.data(), &r, 4);
  out.insert(out.end(), w.out.begin(), w.out.end());
  out.insert(out.end(), in.begin() + 8, in.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: tflite_metadata IN.tflite OUT.tflite [MEAN STD]\n";
    return 2;
  }
  float mean = argc == 5 ? std::stof(argv[3]) : 127.5f;
  float stdev = argc == 5 ? std::stof(argv[4]) : 127.5f;
  std::ifstream f(argv[1], std::ios::binary);
  Bytes in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f.eof() && !f) {
    std::cerr << "tflite_metadata: cannot read " << argv[1] << "\n";
    return 1;
  }
  try {
    Bytes out = addMetadata(in, mean, stdev);
    std::string tmp = std::string(argv[2]) + ".tmp";
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    o.close();
    if (!o || std::rename(tmp.c_str(), argv[2]) != 0) {
      std::cerr << "tflite_metadata: cannot write " << argv[2] << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "tflite_metadata: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
