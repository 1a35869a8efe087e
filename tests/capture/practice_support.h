// A realistic practice upload for the practice tests and the API tests: a 260 × 315 photo
// cut from the portrait fixture by ImageMagick, a 236 × 47 signature of pen strokes, and
// the request body that carries them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "capture/practice_service.h"
#include "practice/jpeg.h"
#include "common/json.h"
#include "common/text.h"
#include "tests/support/test_util.h"

namespace ov::test {

// The portrait's face framed as a document photo, as a JPEG file.
inline const std::string& portraitJPEG() {
  static const std::string bytes = [] {
    TempDir dir;
    auto out = dir / "photo.jpg";
    auto r = runProcess({"/usr/bin/convert", std::string(ORVANTA_FIXTURES) + "/astronaut.png", "-crop",
                         "300x364+106+0", "+repage", "-resize", "260x315!", "-quality", "90", "jpg:" + out.string()});
    if (r.exitCode != 0) throw std::runtime_error("convert failed: " + r.err);
    return readFile(out);
  }();
  return bytes;
}

// Dark pen strokes on white paper.
inline Image signatureImage() {
  Image img = Image::rgb(kSignatureWidth, kSignatureHeight);
  for (int y = 0; y < kSignatureHeight; ++y)
    for (int x = 0; x < kSignatureWidth; ++x) {
      int t = (x - 20) % 40;
      int mid = 8 + (t < 20 ? t : 40 - t) * 30 / 20;
      bool ink = x >= 20 && x <= 209 && y >= mid && y < mid + 3;
      std::uint8_t* p = img.at(x, y);
      p[0] = p[1] = p[2] = ink ? 30 : 248;
    }
  return img;
}

inline const std::string& signatureJPEG() {
  static const std::string bytes = [] {
    auto j = encodeJPEGQuality(signatureImage(), 92);
    if (!j) throw std::runtime_error(j.error().message());
    return *j;
  }();
  return bytes;
}

inline std::string jpegDataURL(const std::string& jpeg) { return std::string(kJPEGDataURLPrefix) + base64Encode(jpeg); }

// The fields of a practice upload; photo and signature as data URLs.
struct Upload {
  std::string surname = "Rossi";
  std::string name = "Mario";
  std::string requestID;  // left out when empty
  std::string photo = jpegDataURL(portraitJPEG());
  std::string signature = jpegDataURL(signatureJPEG());
  bool icao = true;

  std::string json() const {
    JsonWriter w;
    w.beginObject().field("surname", surname).field("name", name);
    if (!requestID.empty()) w.field("client_request_id", requestID);
    w.field("photo", photo).field("signature", signature).key("icao_confirmed").boolean(icao).endObject();
    return w.take();
  }
  // The practice as the route hands it to the practice service (what newPracticeRequest
  // reads from json()).
  NewPractice request() const { return NewPractice{surname, name, photo, signature, requestID, icao}; }
};

}  // namespace ov::test
