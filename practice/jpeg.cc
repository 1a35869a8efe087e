#include "practice/jpeg.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include <jpeglib.h>
// After jpeglib.h: its configuration decides which messages exist.
#include <jerror.h>

#include "practice/decode_budget.h"


namespace ov {

const ErrorIdentity errJPEGOutOfMemory{"jpegOutOfMemory"};

namespace {

// A progressive file may carry any number of scans, and every scan walks the whole
// coefficient buffer: far beyond what a real encoder writes, this limit stops an upload
// made of tiny scans from keeping the decoder busy for minutes.
constexpr int kMaxScans = 500;
constexpr int kScanLimitCode = -2;

// libjpeg's default error manager ends the process; this one jumps back to the caller.
// The frames between the jump and its target hold only plain data, so nothing is leaked.
struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int code = 0;
};

// Warnings that mean the image data itself is damaged or incomplete: the decoder would go
// on with made-up pixels, so they end the decode. Other warnings (stray bytes between
// markers, an unknown JFIF revision, a bad ICC segment) leave the pixels intact.
bool fatalWarning(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      return false;
  }
}

void onErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  e->code = c->err->msg_code;
  std::longjmp(e->jump, 1);
}

void onEmitMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  if (fatalWarning(c->err->msg_code)) {
    e->code = c->err->msg_code;
    std::longjmp(e->jump, 1);
  }
  c->err->num_warnings++;
}

void onOutputMessage(j_common_ptr) {}

void initErrorMgr(ErrorMgr& e) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = onErrorExit;
  e.pub.emit_message = onEmitMessage;
  e.pub.output_message = onOutputMessage;
}

struct ProgressMgr {
  jpeg_progress_mgr pub;
  ErrorMgr* err;
};

void onProgress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    auto* p = reinterpret_cast<ProgressMgr*>(c->progress);
    p->err->code = kScanLimitCode;
    std::longjmp(p->err->jump, 1);
  }
}

// Runs f; false when libjpeg jumped out of it. f must keep no object with a destructor
// alive across a libjpeg call.
template <class F>
bool guarded(ErrorMgr& err, F&& f) {
  if (setjmp(err.jump) != 0) return false;
  f();
  return true;
}

// The operator's text for a decoder failure.
std::string decoderMessage(int code) {
  switch (code) {
    case kScanLimitCode:
      return "JPEG non supportato: troppe scansioni progressive";
    case JWRN_JPEG_EOF:
      return "JPEG incompleto: il file è troncato";
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      return "JPEG danneggiato: dati dell'immagine non validi";
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      return "JPEG danneggiato: sequenza di scansioni non valida";
    case JERR_CONVERSION_NOTIMPL:
    case JERR_BAD_J_COLORSPACE:
      return "JPEG non supportato: modello di colore";
    case JERR_BAD_PRECISION:
      return "JPEG non supportato: precisione dei campioni";
    case JERR_SOF_UNSUPPORTED:
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
      return "JPEG non supportato: tipo di compressione";
    default:
      return cat("JPEG danneggiato o non supportato (errore ", code, " del decodificatore)");
  }
}

Error outOfMemory() { return Error(std::string(kDecodeBusyMessage), errJPEGOutOfMemory); }

// A decoder failure, out of memory distinguished from a file that cannot be decoded.
Error decoderError(int code) {
  if (code == JERR_OUT_OF_MEMORY) return outOfMemory();
  return Error(decoderMessage(code));
}

inline std::uint8_t mul255(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); }

// The frame size an upload must have, with the message that refuses any other.
struct ExactSize {
  int width;
  int height;
  std::string_view message;
};

// What a decode row by row holds besides its rows, in pixels of the decode budget: a file of
// several scans (progressive, or one scan per component) keeps every coefficient of the
// frame to its end, some bytes per pixel as a full decode's pixels; a single scan only a
// few rows of blocks.
std::uint64_t rowDecodeShare(const jpeg_decompress_struct& cinfo) {
  std::uint64_t pixels = static_cast<std::uint64_t>(cinfo.image_width) * cinfo.image_height;
  bool severalScans = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
  if (severalScans) return pixels;
  return std::min<std::uint64_t>(pixels, static_cast<std::uint64_t>(cinfo.image_width) * 64);
}

// `bounded`: an upload, held to the pixel limit and the decode budget; `exact`, when
// given, the only frame size accepted. With `rows`, the picture is decoded at the scale the
// receiver chooses and handed over row by row; `out` stays empty.
Status decodeBytes(std::string_view bytes, bool bounded, const ExactSize* exact, Image* out, RowReceiver* rows) {
  jpeg_decompress_struct cinfo{};
  ErrorMgr err;
  initErrorMgr(err);
  cinfo.err = &err.pub;
  ProgressMgr progress;
  progress.pub.progress_monitor = onProgress;
  progress.err = &err;

  if (!guarded(err, [&] { jpeg_create_decompress(&cinfo); })) {
    return fail(decoderError(err.code));
  }
  // Declared before the decoder's destruction, so that the budget share is given back only
  // once the decoder's memory is.
  std::shared_ptr<void> lease;
  struct Destroy {
    jpeg_decompress_struct* c;
    ~Destroy() { jpeg_destroy_decompress(c); }
  } destroy{&cinfo};
  cinfo.progress = &progress.pub;

  // The header: frame size and colour model, nothing decoded yet.
  bool headerOK = guarded(err, [&] {
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
  });
  std::uint64_t pixels = static_cast<std::uint64_t>(cinfo.image_width) * cinfo.image_height;
  if (!headerOK || cinfo.image_width == 0 || cinfo.image_height == 0) return fail("JPEG non leggibile");
  if (exact != nullptr && (cinfo.image_width != static_cast<JDIMENSION>(exact->width) ||
                           cinfo.image_height != static_cast<JDIMENSION>(exact->height))) {
    return fail(std::string(exact->message));
  }
  if (bounded && pixels > kMaxUploadPixels) return fail("JPEG non leggibile: oltre 24.000.000 pixel");
  // Nothing of the image is allocated before its share of the budget is held.
  if (bounded) {
    auto taken = uploadDecodeBudget().take(rows != nullptr ? rowDecodeShare(cinfo) : pixels, kDecodeBudgetWait, pixels);
    if (!taken) return fail(taken.error());
    lease = std::move(*taken);
  }

  bool cmyk = false;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo.out_color_space = JCS_RGB;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      return fail(decoderMessage(JERR_CONVERSION_NOTIMPL));
  }
  // Adobe applications store CMYK inverted (255 = no ink) and mark the file with their
  // segment; a CMYK file without it holds plain ink values.
  bool inverted = cinfo.saw_Adobe_marker != 0;

  int scale = 1;
  if (rows != nullptr) {
    scale = rows->scaleFor(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height));
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8) scale = 1;
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(scale);
  }

  if (!guarded(err, [&] { jpeg_start_decompress(&cinfo); })) return fail(decoderError(err.code));

  const int outW = static_cast<int>(cinfo.output_width), outH = static_cast<int>(cinfo.output_height);
  const bool grey = cinfo.out_color_space == JCS_GRAYSCALE;
  Image img;
  // The decoder's row (four components of CMYK), and the converted row a receiver gets.
  std::vector<std::uint8_t> row, converted;
  try {
    if (rows == nullptr) {
      img = grey ? Image::grey(outW, outH) : Image::rgb(outW, outH);
    } else {
      row.resize(static_cast<std::size_t>(outW) * (cmyk ? 4 : grey ? 1 : 3));
      if (cmyk) converted.resize(static_cast<std::size_t>(outW) * 3);
    }
    if (rows == nullptr && cmyk) row.resize(static_cast<std::size_t>(outW) * 4);
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
  if (rows != nullptr) {
    RowFrame frame{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), scale, outW, outH,
                   grey ? 1 : 3};
    if (auto s = rows->begin(frame); !s) return s;
  }

  std::uint8_t* rowPtr = row.data();
  std::uint8_t* convertedPtr = converted.data();
  bool decoded = guarded(err, [&] {
    while (cinfo.output_scanline < cinfo.output_height) {
      unsigned y = cinfo.output_scanline;
      JSAMPROW dst = rows != nullptr || cmyk ? rowPtr : img.at(0, static_cast<int>(y));
      jpeg_read_scanlines(&cinfo, &dst, 1);
      std::uint8_t* pixelsOut = rowPtr;
      if (cmyk) {
        pixelsOut = rows != nullptr ? convertedPtr : img.at(0, static_cast<int>(y));
        for (unsigned x = 0; x < cinfo.output_width; ++x) {
          const std::uint8_t* p = rowPtr + 4 * x;
          unsigned k = inverted ? p[3] : 255u - p[3];
          for (int ch = 0; ch < 3; ++ch) pixelsOut[3 * x + ch] = mul255(inverted ? p[ch] : 255u - p[ch], k);
        }
      }
      if (rows != nullptr) rows->row(static_cast<int>(y), pixelsOut);
    }
    jpeg_finish_decompress(&cinfo);
  });
  if (!decoded) return fail(decoderError(err.code));
  if (out != nullptr) {
    img.budgetLease = std::move(lease);
    *out = std::move(img);
  }
  return ok();
}

Result<Image> decodeImage(std::string_view bytes, bool bounded, const ExactSize* exact = nullptr) {
  Image img;
  if (auto s = decodeBytes(bytes, bounded, exact, &img, nullptr); !s) return fail(s.error());
  return img;
}

// Writes into one caller's buffer; running past its end abandons the encoding at once.
struct DestMgr {
  jpeg_destination_mgr pub;
  ErrorMgr* err;
  unsigned char* buf;
  std::size_t cap;
  bool overflow;
};

void destInit(j_compress_ptr c) {
  auto* d = reinterpret_cast<DestMgr*>(c->dest);
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = d->cap;
}

boolean destEmpty(j_compress_ptr c) {
  auto* d = reinterpret_cast<DestMgr*>(c->dest);
  d->overflow = true;
  std::longjmp(d->err->jump, 1);
}

void destTerm(j_compress_ptr) {}

// One compressor reused for every attempt of a search.
class Encoder {
 public:
  Encoder() {
    initErrorMgr(err_);
    cinfo_.err = &err_.pub;
    created_ = guarded(err_, [&] { jpeg_create_compress(&cinfo_); });
    dest_.pub.init_destination = destInit;
    dest_.pub.empty_output_buffer = destEmpty;
    dest_.pub.term_destination = destTerm;
    dest_.err = &err_;
  }
  ~Encoder() {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes into buf (cap bytes); the byte count, or nullopt-like SIZE_MAX when the
  // result would not fit.
  static constexpr std::size_t kTooLarge = std::numeric_limits<std::size_t>::max();
  Result<std::size_t> encode(const Image& img, int quality, unsigned char* buf, std::size_t cap) {
    if (!created_) return fail(outOfMemory());
    dest_.buf = buf;
    dest_.cap = cap;
    dest_.overflow = false;
    cinfo_.dest = &dest_.pub;
    bool done = guarded(err_, [&] {
      cinfo_.image_width = static_cast<JDIMENSION>(img.width);
      cinfo_.image_height = static_cast<JDIMENSION>(img.height);
      cinfo_.input_components = img.channels;
      cinfo_.in_color_space = img.isGrey() ? JCS_GRAYSCALE : JCS_RGB;
      // Defaults: YCbCr with luminance sampled 2 × 2 and chroma 1 × 1 (or one grey
      // component), the standard Huffman tables without optimisation, no restarts.
      jpeg_set_defaults(&cinfo_);
      jpeg_set_quality(&cinfo_, quality, TRUE);
      cinfo_.optimize_coding = FALSE;
      cinfo_.restart_interval = 0;
      cinfo_.restart_in_rows = 0;
      cinfo_.write_JFIF_header = FALSE;
      cinfo_.write_Adobe_marker = FALSE;
      jpeg_start_compress(&cinfo_, TRUE);
      while (cinfo_.next_scanline < cinfo_.image_height) {
        JSAMPROW src = const_cast<std::uint8_t*>(img.at(0, static_cast<int>(cinfo_.next_scanline)));
        jpeg_write_scanlines(&cinfo_, &src, 1);
      }
      jpeg_finish_compress(&cinfo_);
    });
    if (!done) {
      jpeg_abort_compress(&cinfo_);
      if (dest_.overflow) return kTooLarge;
      if (err_.code == JERR_OUT_OF_MEMORY) return fail(outOfMemory());
      return fail(cat("Codifica JPEG non riuscita (errore ", err_.code, " del codificatore)"));
    }
    return cap - dest_.pub.free_in_buffer;
  }

 private:
  jpeg_compress_struct cinfo_{};
  ErrorMgr err_;
  DestMgr dest_{};
  bool created_ = false;
};

Status checkEncodable(const Image& img) {
  if (img.empty() || (img.channels != 1 && img.channels != 3) ||
      img.pix.size() != static_cast<std::size_t>(img.width) * img.height * img.channels) {
    return fail("Immagine non valida per la codifica JPEG");
  }
  return ok();
}

}  // namespace

// Strict standard Base64 (RFC 4648 with padding), as common/text.h's base64Decode accepts
// it, but decoding a whole upload in one pass into a buffer of the final size: the
// upload path decodes up to 11 MB of text per request.
std::optional<std::string> decodeStrictBase64(std::string_view text) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  text.remove_suffix(padding);
  std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t full = text.size() / 4 * 4;
  for (size_t i = 0; i < full; i += 4) {
    int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  size_t rest = text.size() - full;  // 0, 2 or 3 characters before the padding
  if (rest > 0) {
    int a = table[in[full]], b = table[in[full + 1]], c = rest == 3 ? table[in[full + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6);
    *o++ = static_cast<unsigned char>(v >> 16);
    // The unused low bits of the last character must be zero (canonical encoding).
    if (rest == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    if (rest == 3) {
      *o++ = static_cast<unsigned char>(v >> 8);
      if ((v & 0xFF) != 0) return std::nullopt;
    }
  }
  return out;
}

Image Image::rgb(int w, int h) {
  Image i;
  i.width = w;
  i.height = h;
  i.channels = 3;
  i.pix.assign(static_cast<std::size_t>(w) * h * 3, 0);
  return i;
}

Image Image::grey(int w, int h) {
  Image i;
  i.width = w;
  i.height = h;
  i.channels = 1;
  i.pix.assign(static_cast<std::size_t>(w) * h, 0);
  return i;
}

namespace {
// The upload's bytes: the exact prefix, then strict Base64 of at most kMaxUploadBytes.
Result<std::string> uploadBytes(std::string_view text) {
  if (!text.starts_with(kJPEGDataURLPrefix)) return fail("Formato immagine non valido: richiesto JPEG");
  std::string_view b64 = text.substr(kJPEGDataURLPrefix.size());
  // Checked before decoding, so that an oversized upload is not copied first.
  if (b64.size() / 4 * 3 > kMaxUploadBytes + 2) return fail("Immagine danneggiata o troppo grande");
  std::optional<std::string> bytes;
  try {
    bytes = decodeStrictBase64(b64);
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
  if (!bytes || bytes->empty() || bytes->size() > kMaxUploadBytes) return fail("Immagine danneggiata o troppo grande");
  return std::move(*bytes);
}

Result<Image> decodeUpload(std::string_view text, const ExactSize* exact) {
  auto bytes = uploadBytes(text);
  if (!bytes) return fail(bytes.error());
  return decodeImage(*bytes, true, exact);
}
}  // namespace

Status decodeJPEGRows(std::string_view text, RowReceiver& rows) {
  auto bytes = uploadBytes(text);
  if (!bytes) return fail(bytes.error());
  return decodeBytes(*bytes, true, nullptr, nullptr, &rows);
}

Result<Image> decodeJPEG(std::string_view text) { return decodeUpload(text, nullptr); }

Result<Image> decodeJPEGSized(std::string_view text, int width, int height, std::string_view wrongSize) {
  ExactSize exact{width, height, wrongSize};
  return decodeUpload(text, &exact);
}

std::string requiredSizeMessage(int width, int height) {
  return cat("Dimensioni richieste: ", width, "\xC3\x97", height, " pixel");
}

Result<Image> decodeJPEGBytes(std::string_view bytes) {
  if (bytes.empty()) return fail("JPEG non leggibile");
  return decodeImage(bytes, false);
}

namespace {

constexpr int kHighest = 92, kLowest = 35;

// The scale (percent) libjpeg applies to the standard tables at a quality, and back.
double tableScale(double q) { return q < 50 ? 5000.0 / q : 200.0 - 2.0 * q; }
double qualityOfScale(double scale) { return scale >= 100 ? 5000.0 / scale : (200.0 - scale) / 2.0; }

// The next quality to try for a size of `target`, strictly between `fits` (the highest
// that fits, 0 for none) and `tooLarge` (the lowest that does not): on the line through
// log(size) over log(scale) of the two attempts nearest the limit, or, after a single
// one, along a slope shallower than photographs show, so that the guess fits and the next
// attempt lies between two known sizes. The guess aims half a step under the quality the
// line gives: sizes wander a little about the line, and a guess that just misses costs
// the search its last attempt.
int predictQuality(const std::vector<std::pair<int, double>>& tried, int fits, int tooLarge, double target) {
  const std::pair<int, double>* above = nullptr;  // the lowest quality that did not fit
  const std::pair<int, double>* below = nullptr;  // the highest that fit
  for (const auto& t : tried) {
    if (t.second > target && (above == nullptr || t.first < above->first)) above = &t;
    if (t.second <= target && (below == nullptr || t.first > below->first)) below = &t;
  }
  const std::pair<int, double>* a = above != nullptr ? above : below;
  const std::pair<int, double>* b = nullptr;
  if (above != nullptr && below != nullptr) {
    b = below;
  } else {
    // The two nearest on the same side, if there are two.
    for (const auto& t : tried) {
      if (&t != a && (b == nullptr || std::abs(t.first - a->first) < std::abs(b->first - a->first))) b = &t;
    }
  }
  constexpr double kUsualSlope = -0.5;  // d log(size) / d log(scale), a shallow photograph's
  double slope = kUsualSlope;
  if (b != nullptr && b->first != a->first) {
    double s = (std::log(b->second) - std::log(a->second)) /
               (std::log(tableScale(b->first)) - std::log(tableScale(a->first)));
    if (std::isfinite(s) && s < -0.05) slope = s;
  }
  double logScale = std::log(tableScale(a->first)) + (std::log(target) - std::log(a->second)) / slope;
  double q = qualityOfScale(std::exp(logScale));
  constexpr double kAimBelow = 0.5;
  int guess = std::isfinite(q) ? static_cast<int>(std::floor(q - kAimBelow)) : fits + 1;
  const int lo = std::max(fits + 1, kLowest), hi = tooLarge - 1;
  if (lo > hi) return tooLarge;  // nothing left to try
  return std::min(std::max(guess, lo), hi);
}

}  // namespace

Result<std::string> encodeJPEG(const Image& image, int width, int height, std::size_t maxBytes, EncodeTrace* trace) {
  if (image.width != width || image.height != height) {
    return fail(requiredSizeMessage(width, height));
  }
  if (auto st = checkEncodable(image); !st) return fail(st.error());
  std::string buf;  // one buffer for every attempt
  Encoder enc;
  // Every attempt is encoded whole (into a buffer with room for any likely size), so that
  // its size tells how far the quality is from the one that fits: the sizes follow the
  // scale of the quantisation tables closely (their logarithms almost on a line), so a
  // line through the attempts so far predicts the quality whose size is the limit.
  std::string best;                      // the bytes of the highest quality that fits so far
  int fits = 0, tooLarge = kHighest + 1; // the highest that fits, the lowest that does not
  std::vector<std::pair<int, double>> tried;  // (quality, size); a size past the buffer counts as its size
  const std::size_t cap = 4 * maxBytes + 65536;
  auto attempt = [&](int q) -> Status {
    if (trace != nullptr) trace->qualities.push_back(q);
    auto r = enc.encode(image, q, reinterpret_cast<unsigned char*>(buf.data()), cap);
    if (!r) return fail(r.error());
    std::size_t size = *r == Encoder::kTooLarge ? cap + 1 : *r;
    tried.emplace_back(q, static_cast<double>(size));
    if (size <= maxBytes) {
      if (q > fits) {
        fits = q;
        best.assign(buf.data(), size);
      }
    } else {
      tooLarge = std::min(tooLarge, q);
    }
    return ok();
  };
  try {
    buf.resize(cap);
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
  if (auto s = attempt(kHighest); !s) return fail(s.error());
  while (fits + 1 < tooLarge) {
    // Once a quality fits, at most three encodings in all: the result is then the highest
    // that fits or the one below it.
    if (fits > 0 && tried.size() >= 3) break;
    int q = predictQuality(tried, fits, tooLarge, static_cast<double>(maxBytes));
    if (q <= fits || q >= tooLarge) break;
    if (auto s = attempt(q); !s) return fail(s.error());
    if (fits == 0 && tooLarge == kLowest) break;
  }
  if (fits == 0) return fail("JPEG troppo grande: migliorare lo sfondo o rifare la foto");
  if (trace != nullptr) trace->quality = fits;
  return best;
}

Result<std::string> encodeJPEGQuality(const Image& image, int quality) {
  if (auto st = checkEncodable(image); !st) return fail(st.error());
  if (quality < 1 || quality > 100) return fail("Qualità JPEG non valida");
  std::size_t cap = image.pix.size() + 65536;
  Encoder enc;
  for (;;) {
    std::string buf(cap, '\0');
    auto r = enc.encode(image, quality, reinterpret_cast<unsigned char*>(buf.data()), buf.size());
    if (!r) return fail(r.error());
    if (*r != Encoder::kTooLarge) {
      buf.resize(*r);
      return buf;
    }
    cap *= 2;
  }
}

}  // namespace ov
