// The pairing link: its checks in order against certificates made here (with the OpenSSL
// API and the openssl command), the pin, and the pairing reply built on it.
#include "lan/pairing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lan/pairing.h"
#include "practice/atomic.h"
#include "common/json.h"
#include "common/text.h"
#include "lan/qr.h"
#include "tests/support/test_util.h"

namespace ov {
namespace {

using std::chrono::seconds;
using test::TempDir;

// Contains both - and _, the two signs that URL-safe base64 has in place of + and /. The cases
// below refuse + and /, and also = padding.
const std::string kKey = "Ab3_-xYz0123456789abcdefghijklmnopqrstuvwxy";  // 43 characters
// A fixed moment in whole seconds, used both to date the certificates and as the clock of the
// calls, so the validity cases do not depend on the day of the run. Certificate times have no
// fractions of a second, which lets the boundary cases be exact.
const SysTime kNow = SysTime(seconds(1'800'000'000));
constexpr long kDay = 86400;

// A self-signed certificate valid from now + fromSec to now + toSec, with the given
// subject alternative names (OpenSSL's "IP:..,DNS:.." form; none when empty).
struct Made {
  // The PEM text is what the tests write to disk; the DER bytes are what the expected pin is
  // computed from.
  std::string pem;
  std::string der;
};
// Every call generates a new key, so two certificates made with equal arguments still differ in
// their bytes and so in their pin.
Made makeCert(const std::string& sans, long fromSec, long toSec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, the version that allows extensions such as the
  // alternative names.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  const std::time_t base = std::chrono::system_clock::to_time_t(kNow);
  ASN1_TIME_set(X509_getm_notBefore(x), base + fromSec);
  ASN1_TIME_set(X509_getm_notAfter(x), base + toSec);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvanta"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // With no names the extension is left out entirely, which is a different case from one that
  // lists only DNS names.
  if (!sans.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, sans.c_str());
    EXPECT_NE(ext, nullptr) << sans;
    // The certificate takes a copy of the extension, so the original is freed here.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above; a change after it
  // would make the signature wrong. The result is the signature's length, 0 on failure.
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  Made m;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text has to be copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  m.pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  // Starting from a null pointer makes i2d_X509 allocate the buffer itself, which then has to be
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int dlen = i2d_X509(x, &der);
  m.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(dlen));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return m;
}

// Writes the armour by hand, so that the label and the content can be wrong independently of each
// other. The base64 text is cut into lines of 64: 100 characters give one line of 64 and one of
// 36.
std::string pemBlock(const std::string& type, const std::string& bytes) {
  std::string b64 = base64Encode(bytes), out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

// The link as the tests expect it, built apart from the code under test. The pin is the SHA-256 of
// the whole DER certificate, not of its key alone.
std::string linkFor(const std::string& ip, const std::string& der) {
  return "https://" + ip + ":18886/#pair=" + kKey + "&pin=" + sha256Hex(der);
}

// These texts are compared exactly. The parse cases also use them as a list of messages that must
// not appear.
const char* const kAddressError = "Serve un indirizzo IPv4 privato della rete ufficio";
const char* const kKeyError = "Token tablet non valido";
const char* const kPEMError = "Certificato postazione non valido";
const char* const kExpired = "Certificato postazione scaduto";

// The stages run in this order: address, key, reading the file, PEM block, parsing, validity
// dates, address in the certificate. Rows with two faults at once fix the order, because only the
// earlier one may be reported.
TEST(AndroidPairURL, ChecksInOrder) {
  TempDir dir;
  // Lists public and loopback addresses as well, so that refusing them is the address
  // check's doing and not the host check's.
  const Made good = makeCert(
      "IP:192.168.1.20,IP:10.0.0.1,IP:172.16.0.1,IP:172.31.255.254,IP:192.168.255.255,IP:8.8.8.8,"
      "IP:127.0.0.1,IP:172.32.0.1,IP:11.0.0.1,IP:::ffff:192.168.1.20",
      -kDay, 30 * kDay);
  // The DNS name is there to show that the mismatch message lists only the IP addresses.
  const Made other = makeCert("IP:192.168.1.21,DNS:pc-ufficio", -kDay, 30 * kDay);
  // An address written as a DNS name does not count as an IP entry, even though the text is
  // identical.
  const Made dnsOnly = makeCert("DNS:192.168.1.20", -kDay, 30 * kDay);
  const Made noSAN = makeCert("", -kDay, 30 * kDay);
  const Made expired = makeCert("IP:192.168.1.20", -30 * kDay, -kDay);
  const Made future = makeCert("IP:192.168.1.20", kDay, 30 * kDay);
  // Expired and for another address at once: the date must be reported, which places that check
  // before the host check.
  const Made expiredOther = makeCert("IP:192.168.1.21", -30 * kDay, -kDay);
  auto put = [&](const std::string& name, const std::string& bytes) {
    test::writeFile(dir / name, bytes);
    return name;
  };
  put("good.crt", good.pem);
  put("other.crt", other.pem);
  put("dns.crt", dnsOnly.pem);
  put("nosan.crt", noSAN.pem);
  put("expired.crt", expired.pem);
  put("future.crt", future.pem);
  put("expired-other.crt", expiredOther.pem);
  // Only the first block counts, so the second certificate, for another address, must change
  // nothing.
  put("two.crt", good.pem + other.pem);
  put("text-before.crt", "certificato della postazione\n" + good.pem);
  put("empty.crt", "");
  put("no-pem.crt", good.der);
  // A usable certificate follows, but the first block is of another type, and that alone has to
  // decide the result.
  put("key-first.crt", pemBlock("PRIVATE KEY", "not a key") + good.pem);
  // The bytes inside are a good certificate, so only the label can cause the refusal. The
  // lower-case variant below does the same for the spelling of the label.
  put("trusted.crt", pemBlock("TRUSTED CERTIFICATE", good.der));
  put("lower.crt", pemBlock("certificate", good.der));
  put("garbage.crt", pemBlock("CERTIFICATE", "this is not DER"));
  // The certificate itself is intact; the two bytes after it must be noticed and not ignored.
  put("trailing.crt", pemBlock("CERTIFICATE", good.der + "xx"));
  // Taken from the file reader itself, so the row requires the reader's error to be passed on
  // unchanged without fixing its wording here.
  const std::string missingError = readWholeFile(dir / "missing.crt").error().message();
  // Marks rows where the parser's wording is left open and only the kind of failure is checked.
  const std::string kAnyParse = "<parse>";

  struct Case {
    const char* name;
    std::string address;
    std::string key;
    std::string file;
    SysTime now;
    std::string want;  // the link, an exact message, or kAnyParse
  };
  // The exact limits written into good.crt. Both belong to the validity period, so the rows at the
  // limit succeed and those one second outside fail.
  const SysTime goodEnd = kNow + seconds(30 * kDay), goodStart = kNow - seconds(kDay);
  const std::vector<Case> cases = {
      {"listed address", "192.168.1.20", kKey, "good.crt", kNow, linkFor("192.168.1.20", good.der)},
      {"10/8", "10.0.0.1", kKey, "good.crt", kNow, linkFor("10.0.0.1", good.der)},
      {"172.16/12 low", "172.16.0.1", kKey, "good.crt", kNow, linkFor("172.16.0.1", good.der)},
      {"172.16/12 high", "172.31.255.254", kKey, "good.crt", kNow, linkFor("172.31.255.254", good.der)},
      {"192.168/16 high", "192.168.255.255", kKey, "good.crt", kNow, linkFor("192.168.255.255", good.der)},
      {"leading zeros", "192.168.001.020", kKey, "good.crt", kNow, kAddressError},
      {"IPv4-mapped", "::ffff:192.168.1.20", kKey, "good.crt", kNow, kAddressError},
      {"IPv4-mapped hex", "::ffff:c0a8:114", kKey, "good.crt", kNow, kAddressError},
      {"public", "8.8.8.8", kKey, "good.crt", kNow, kAddressError},
      {"loopback", "127.0.0.1", kKey, "good.crt", kNow, kAddressError},
      {"just past 172.16/12", "172.32.0.1", kKey, "good.crt", kNow, kAddressError},
      {"just past 10/8", "11.0.0.1", kKey, "good.crt", kNow, kAddressError},
      {"IPv6", "fd00::1", kKey, "good.crt", kNow, kAddressError},
      {"empty address", "", kKey, "good.crt", kNow, kAddressError},
      {"trailing space", "192.168.1.20 ", kKey, "good.crt", kNow, kAddressError},
      {"host name", "pc-ufficio", kKey, "good.crt", kNow, kAddressError},
      {"address before key", "8.8.8.8", "short", "missing.crt", kNow, kAddressError},
      {"key of 42", "192.168.1.20", kKey.substr(1), "good.crt", kNow, kKeyError},
      {"key of 44", "192.168.1.20", kKey + "A", "good.crt", kNow, kKeyError},
      {"key with +", "192.168.1.20", "+" + kKey.substr(1), "good.crt", kNow, kKeyError},
      {"key with /", "192.168.1.20", kKey.substr(1) + "/", "good.crt", kNow, kKeyError},
      {"key with padding", "192.168.1.20", kKey.substr(1) + "=", "good.crt", kNow, kKeyError},
      {"key with &", "192.168.1.20", kKey.substr(1) + "&", "good.crt", kNow, kKeyError},
      {"empty key", "192.168.1.20", "", "good.crt", kNow, kKeyError},
      {"key before file", "192.168.1.20", "short", "missing.crt", kNow, kKeyError},
      {"missing file", "192.168.1.20", kKey, "missing.crt", kNow, missingError},
      {"empty file", "192.168.1.20", kKey, "empty.crt", kNow, kPEMError},
      {"DER without PEM", "192.168.1.20", kKey, "no-pem.crt", kNow, kPEMError},
      {"key block first", "192.168.1.20", kKey, "key-first.crt", kNow, kPEMError},
      {"TRUSTED CERTIFICATE", "192.168.1.20", kKey, "trusted.crt", kNow, kPEMError},
      {"lower-case type", "192.168.1.20", kKey, "lower.crt", kNow, kPEMError},
      {"text before the block", "192.168.1.20", kKey, "text-before.crt", kNow, linkFor("192.168.1.20", good.der)},
      {"first of two blocks", "192.168.1.20", kKey, "two.crt", kNow, linkFor("192.168.1.20", good.der)},
      {"not DER", "192.168.1.20", kKey, "garbage.crt", kNow, kAnyParse},
      {"DER with trailing bytes", "192.168.1.20", kKey, "trailing.crt", kNow, kAnyParse},
      {"expired", "192.168.1.20", kKey, "expired.crt", kNow, kExpired},
      {"not yet valid", "192.168.1.20", kKey, "future.crt", kNow, kExpired},
      {"expired before host check", "192.168.1.20", kKey, "expired-other.crt", kNow, kExpired},
      {"at the end of validity", "192.168.1.20", kKey, "good.crt", goodEnd, linkFor("192.168.1.20", good.der)},
      {"a second after the end", "192.168.1.20", kKey, "good.crt", goodEnd + seconds(1), kExpired},
      {"at the start of validity", "192.168.1.20", kKey, "good.crt", goodStart, linkFor("192.168.1.20", good.der)},
      {"a second before the start", "192.168.1.20", kKey, "good.crt", goodStart - seconds(1), kExpired},
      {"another address", "192.168.1.20", kKey, "other.crt", kNow,
       "Il certificato postazione vale per 192.168.1.21, non per 192.168.1.20"},
      {"name, not address", "192.168.1.20", kKey, "dns.crt", kNow,
       "Il certificato postazione non contiene indirizzi IP: non vale per 192.168.1.20"},
      {"no alternative names", "192.168.1.20", kKey, "nosan.crt", kNow,
       "Il certificato postazione non contiene indirizzi IP: non vale per 192.168.1.20"},
  };
  for (const auto& c : cases) {
    auto r = androidPairURL(c.address, c.key, dir / c.file, c.now);
    if (c.want.starts_with("https://")) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
      EXPECT_LE(r->size(), 148u) << c.name;
    } else if (c.want == kAnyParse) {
      ASSERT_FALSE(r.has_value()) << c.name;
      const std::string& m = r.error().message();
      EXPECT_FALSE(m.empty()) << c.name;
      // One of the fixed messages here would mean that the file was refused at another stage than
      // parsing.
      for (const char* fixed : {kAddressError, kKeyError, kPEMError, kExpired}) EXPECT_NE(m, fixed) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

// Checks the pin against a certificate and a fingerprint that both come from the command, so an
// error shared by makeCert and linkFor could not hide. The key is RSA here, where makeCert uses an
// elliptic curve.
TEST(AndroidPairURL, CertificateOfTheOpensslCommand) {
  ASSERT_TRUE(test::haveCommand("openssl"));
  TempDir dir;
  const auto crt = dir / "server.crt";
  // The -nodes option leaves the key unencrypted, so the command does not stop to ask for a
  // passphrase.
  auto made = test::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                (dir / "server.key").string(), "-out", crt.string(), "-days", "825", "-subj",
                                "/CN=Orvanta", "-addext", "subjectAltName=IP:192.168.1.20"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto fp = test::runProcess({"openssl", "x509", "-in", crt.string(), "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(fp.exitCode, 0) << fp.err;
  // "sha256 Fingerprint=AB:CD:..." into lower-case hexadecimal without separators.
  std::string pin;
  // Starts after the "=" because the label before it contains hexadecimal digits too. "AB:CD"
  // becomes "abcd".
  for (char c : fp.out.substr(fp.out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) pin.push_back(static_cast<char>(std::tolower(c)));
  // A SHA-256 value has 32 bytes, two digits each; any other length means the command's output was
  // not read as expected.
  ASSERT_EQ(pin.size(), 64u);

  // This certificate is dated by the real clock, so the call needs the real time and not kNow.
  auto r = androidPairURL("192.168.1.20", kKey, crt, std::chrono::system_clock::now());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "https://192.168.1.20:18886/#pair=" + kKey + "&pin=" + pin);
  auto other = androidPairURL("192.168.1.21", kKey, crt, std::chrono::system_clock::now());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "Il certificato postazione vale per 192.168.1.20, non per 192.168.1.21");
}

TEST(AndroidPairURL, PinChangesOnlyWithTheCertificate) {
  TempDir dir;
  const auto crt = dir / "server.crt";
  const Made first = makeCert("IP:192.168.1.20", -kDay, 30 * kDay);
  test::writeFile(crt, first.pem);
  auto a = androidPairURL("192.168.1.20", kKey, crt, kNow);
  // A day later and still within the 30 days of validity: the time decides whether there is a link
  // but does not enter into it.
  auto b = androidPairURL("192.168.1.20", kKey, crt, kNow + seconds(kDay));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  // Same address and dates but a new key, written over the same path. A different link therefore
  // also shows that the file is read again on each call.
  const Made renewed = makeCert("IP:192.168.1.20", -kDay, 30 * kDay);
  test::writeFile(crt, renewed.pem);
  auto c = androidPairURL("192.168.1.20", kKey, crt, kNow);
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(*c, *a);
  EXPECT_EQ(*c, linkFor("192.168.1.20", renewed.der));
}

// Members are built in the order they are declared, so the folder and the clock have to stand
// before the service that is constructed from them. The certificate exists before the
// constructor's body writes it out.
struct PairingApp {
  TempDir dir;
  ManualClock clock;
  PairingService app;
  Made cert = makeCert("IP:192.168.1.20", -kDay, 30 * kDay);
  PairingApp() : clock(kNow), app(dir / "certs", clock) {
    std::filesystem::create_directories(app.certDir);
    test::writeFile(app.certDir / "server.crt", cert.pem);
    app.tabletIP = "192.168.1.20";
    app.captureKey = kKey;
  }
};

TEST(NativePairURL, UsesTheAppsAddressKeyCertificateAndClock) {
  PairingApp p;
  auto r = p.app.nativePairURL();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, linkFor("192.168.1.20", p.cert.der));
  // 31 days pass the end of a certificate valid for 30. Moving only this clock makes the service
  // refuse, so it follows the clock it was given.
  p.clock.advance(std::chrono::hours(24 * 31));
  auto late = p.app.nativePairURL();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), kExpired);
}

TEST(PairingReply, BodyOfTheReply) {
  PairingApp p;
  auto body = p.app.pairingReply("C:\\Users\\op\\Documents\\RINNOVO PATENTE");
  ASSERT_TRUE(body.has_value()) << body.error().message();
  auto v = parseJSON(body->text());
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Comparing vectors checks the order of the members as well as their names, and catches any
  // additional member.
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "ip", "port", "qr", "url"}));
  const std::string url = linkFor("192.168.1.20", p.cert.der);
  EXPECT_EQ(o.at("folder").as_string(), "C:\\Users\\op\\Documents\\RINNOVO PATENTE");
  EXPECT_EQ(o.at("ip").as_string(), "192.168.1.20");
  EXPECT_EQ(o.at("port").as_int64(), 18886);
  EXPECT_EQ(o.at("url").as_string(), url);
  const std::string qr(o.at("qr").as_string());
  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(qr.starts_with(prefix));
  auto svg = base64Decode(qr.substr(prefix.size()));
  ASSERT_TRUE(svg.has_value());
  // The image in the reply must be the one drawn from the very link in "url", so scanning it and
  // following the text lead to the same place.
  EXPECT_EQ(*svg, *qrSVG(url));
  // The "&" of the link is escaped in the JSON text.
  EXPECT_NE(body->text().find("\\u0026pin="), std::string::npos);
}

TEST(PairingReply, LinkErrorIsTheReplyError) {
  PairingApp p;
  // The reply has no message of its own for this: the link's address check refuses loopback, and
  // its error comes through unchanged.
  p.app.tabletIP = "127.0.0.1";  // the last-resort address when no LAN address was found
  auto body = p.app.pairingReply("/docs");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), kAddressError);
}

TEST(PairingReply, UnrenderableLinkGivesAnEmptyImage) {
  // A text of 193 characters gets no image. The data URL then ends right after its prefix, while
  // the reply is still produced and keeps the link as text.
  const std::string url(193, 'a');
  EXPECT_EQ(qrDataURL(url), "data:image/svg+xml;base64,");
  auto v = parseJSON(pairingJSON("/docs", "192.168.1.20", url).text());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_object().at("qr").as_string(), "data:image/svg+xml;base64,");
  EXPECT_EQ(v->as_object().at("url").as_string(), url);
  // An empty text, by contrast, is drawn like any other, so a bare prefix stands for a failed
  // drawing and not for an empty link.
  EXPECT_EQ(qrDataURL(""), "data:image/svg+xml;base64," + base64Encode(*qrSVG("")));
}

}  // namespace
}  // namespace ov
