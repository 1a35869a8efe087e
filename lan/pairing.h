// The pairing link that a tablet scans from the PC's screen, and the reply of the pairing
// request that shows it as a QR code.
//
// The link is "https://<LAN address>:18886/#pair=<capture key>&pin=<certificate pin>": the
// pair data travels only in the fragment, which a browser never sends to the server, and
// the pin (SHA-256 of the server certificate's DER bytes) lets the tablet trust exactly
// that certificate without a public authority.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include <utility>

#include "common/json.h"
#include "common/time.h"

namespace ov {

// Builds the pairing link, refusing when anything about the address, the key or the
// certificate is wrong. Checks, in order: the address is a private IPv4 address in its
// canonical dotted-decimal text ("Serve un indirizzo IPv4 privato della rete ufficio");
// the key is 43 characters of URL-safe Base64 ("Token tablet non valido"); the certificate
// file can be read; its first PEM block is a "CERTIFICATE" ("Certificato postazione non
// valido"); it parses as X.509; `now` lies within its validity ("Certificato postazione
// scaduto"); the address is among its IP subject alternative names. Reads only the file.
Result<std::string> androidPairURL(std::string_view address, std::string_view captureKey,
                                   const std::filesystem::path& certPath, SysTime now);


// "data:image/svg+xml;base64," followed by the QR code of `text` as SVG in standard
// Base64; nothing follows the prefix when the text cannot be encoded.
std::string qrDataURL(std::string_view text);

// The body of the pairing reply for a link already built: `folder`, `ip`, `port`
// (18886), `qr` (qrDataURL of the link) and `url`, keys in that (sorted) order.
JsonWriter pairingJSON(std::string_view folder, std::string_view ip, std::string_view url);

// The pairing of tablets with this PC: its LAN address, the certificate folder and the
// capture key the link hands out. Built by App; the address and the key are set during
// start-up before serving begins and only read afterwards, so no lock guards them.
class PairingService {
 public:
  PairingService(std::filesystem::path certDir, const Clock& clock) : certDir(std::move(certDir)), clock_(clock) {}

  // The link for this PC: tabletIP, the capture key and certs/server.crt at the clock's time.
  Result<std::string> nativePairURL() const;
  // The whole pairing reply: the link of nativePairURL and the body of pairingJSON with the
  // given documents folder. An error here is answered with status 503 and its text.
  Result<JsonWriter> pairingReply(std::string_view folder) const;

  const std::filesystem::path certDir;  // the data folder's "certs"
  std::string captureKey;  // written during start-up only, like tabletIP
  std::string tabletIP;

 private:
  const Clock& clock_;
};

}  // namespace ov
