/*
 * Builds the link that pairs a tablet with this PC, and the JSON reply that carries it as text and
 * as a QR image. androidPairURL checks the address, the capture key and the certificate file in
 * turn, and only when all pass joins them into a URL whose fragment holds the key and the
 * certificate's SHA-256. PairingService supplies its own address, key, folder and clock, and
 * pairingReply passes the finished link to pairingJSON. A failed check returns its message and no
 * link.
 */
#include "lan/pairing.h"

#include "lan/pem.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "common/program.h"
#include "practice/atomic.h"
#include "common/text.h"
#include "lan/qr.h"

namespace ov {

namespace {

constexpr std::string_view kQRPrefix = "data:image/svg+xml;base64,";

// The oldest error OpenSSL queued on this thread, as OpenSSL words it.
std::string opensslError(std::string_view fallback) {
  // Takes one entry and empties the rest of the queue, so a later failure on this thread cannot
  // report a leftover.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool privateIPv4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The mask accepts 172.16 to 172.31: 31 & 0xF0 is 16 and passes, 32 & 0xF0 is 32 and fails.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The address as an IPv4 address (an IPv4-mapped IPv6 form counts), when it is private.
bool officeAddress(std::string_view address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return false;
  boost::asio::ip::address_v4 v4;
  if (parsed.is_v4()) {
    v4 = parsed.to_v4();
  } else if (parsed.to_v6().is_v4_mapped()) {
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  } else {
    return false;
  }
  // Only the canonical text: no leading zeros, no mapped form, nothing around it.
  return privateIPv4(v4) && v4.to_string() == address;
}

// These characters need no escaping in a URL fragment, so a key that passes cannot contain the "&"
// or "#" that would break the link apart.
bool captureKeyShape(std::string_view key) {
  if (key.size() != 43) return false;
  for (char c : key) {
    bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
    if (!okChar) return false;
  }
  return true;
}

// Lets a unique_ptr free the certificate on each early return of androidPairURL.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The DER bytes of the first PEM block when its type is exactly "CERTIFICATE".
std::optional<std::string> firstCertificateBlock(const std::string& pem) {
  // Only the first block counts: a file that starts with a block of another type is refused even
  // if a certificate follows.
  auto block = firstPEMBlock(pem);
  if (!block || block->type != "CERTIFICATE") return std::nullopt;
  return std::move(block->der);
}

// An ASN.1 time of a certificate as a time point.
std::optional<SysTime> certificateTime(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check matters because ASN1_TIME_to_tm converts the current time when given null,
  // which would make a missing date look valid.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0, so 125 and 0 mean January 2025.
  const year_month_day day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  if (!day.ok()) return std::nullopt;
  return time_point_cast<SysTime::duration>(sys_days{day} + hours{tm.tm_hour} + minutes{tm.tm_min} +
                                            seconds{tm.tm_sec});
}

// The IP subject alternative names of the certificate, as text.
std::string ipNames(X509* cert) {
  std::string out;
  // The decoded list belongs to this function and is freed at the end; `b` below points into it,
  // so the text must be built before that.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_IPADD) continue;
    const unsigned char* b = ASN1_STRING_get0_data(g->d.iPAddress);
    int len = ASN1_STRING_length(g->d.iPAddress);
    std::string text;
    // The name holds raw address bytes, 4 for IPv4 and 16 for IPv6; other lengths are left out of
    // the list.
    if (len == 4) {
      text = boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]}).to_string();
    } else if (len == 16) {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(b, b + 16, bytes.begin());
      text = boost::asio::ip::address_v6(bytes).to_string();
    } else {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += text;
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

Result<std::string> androidPairURL(std::string_view address, std::string_view captureKey,
                                   const std::filesystem::path& certPath, SysTime now) {
  if (!officeAddress(address)) return fail("Serve un indirizzo IPv4 privato della rete ufficio");
  if (!captureKeyShape(captureKey)) return fail("Token tablet non valido");

  auto pem = readWholeFile(certPath);
  if (!pem) return fail(pem.error());
  auto der = firstCertificateBlock(*pem);
  if (!der) return fail("Certificato postazione non valido");

  // Starts from an empty queue, so that the error reported below comes from this certificate.
  ERR_clear_error();
  // d2i_X509 moves `p` past the bytes it read, which is what lets the next check detect anything
  // after the certificate.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return fail(opensslError("certificato X.509 illeggibile"));
  // The pin covers the whole block, so the block must be the certificate and nothing more.
  if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size())
    return fail("certificato X.509 seguito da dati estranei");

  auto notBefore = certificateTime(X509_get0_notBefore(cert.get()));
  auto notAfter = certificateTime(X509_get0_notAfter(cert.get()));
  if (!notBefore || !notAfter) return fail(opensslError("date di validità del certificato illeggibili"));
  // Both limits are inclusive: a `now` equal to either date is accepted.
  if (now < *notBefore || now > *notAfter) return fail("Certificato postazione scaduto");

  const std::string host(address);
  // Returns 1 on a match, 0 on none and a negative value on an error, so anything but 1 is a
  // refusal. The names are then collected only to word the message.
  int match = X509_check_ip_asc(cert.get(), host.c_str(), 0);
  ERR_clear_error();
  if (match != 1) {
    std::string names = ipNames(cert.get());
    if (names.empty()) return fail(cat("Il certificato postazione non contiene indirizzi IP: non vale per ", host));
    return fail(cat("Il certificato postazione vale per ", names, ", non per ", host));
  }

  // Browsers do not send the part after "#" to the server, so the key stays out of the request.
  return cat("https://", host, ":", kTabletPort, "/#pair=", captureKey, "&pin=", sha256Hex(*der));
}

Result<std::string> PairingService::nativePairURL() const {
  // The certificate and the clock are read at each call, so a replaced certificate changes the pin
  // in the next link.
  return androidPairURL(tabletIP, captureKey, certDir / "server.crt", clock_.now());
}

std::string qrDataURL(std::string_view text) {
  auto svg = qrSVG(text);
  // If no QR code can be made, the result is the bare prefix without image data; the reply still
  // carries the link as text.
  return cat(kQRPrefix, svg ? base64Encode(*svg) : std::string());
}

JsonWriter pairingJSON(std::string_view folder, std::string_view ip, std::string_view url) {
  JsonWriter w;
  w.beginObject();
  w.field("folder", folder);
  w.field("ip", ip);
  w.key("port").number(kTabletPort);
  w.field("qr", qrDataURL(url));
  w.field("url", url);
  w.endObject();
  return w;
}

Result<JsonWriter> PairingService::pairingReply(std::string_view folder) const {
  auto link = nativePairURL();
  if (!link) return fail(link.error());
  return pairingJSON(folder, tabletIP, *link);
}

}  // namespace ov
