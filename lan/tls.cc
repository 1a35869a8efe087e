/*
 * Finds the address under which tablets reach this PC and keeps the certificate files that HTTPS
 * on that address needs. localIP tries a configured value, then the system's routing, then the
 * interface list. ensureTLS takes such an address, creates a local authority when its key file is
 * missing, and issues a server certificate signed by it when the present one does not fit. The
 * steps hand over through the files in the "certs" folder: even a new authority is read back from
 * disk before it signs. Failures travel as Result values, with texts partly drawn from OpenSSL's
 * error queue.
 */
#include "lan/tls.h"

#include "lan/pem.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "practice/atomic.h"
#include "common/time.h"

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

namespace ov {

namespace {

// ensureTLS decides by this file alone whether an authority exists. Under another name an existing
// folder would seem to have none, a new authority would be made, and tablets that installed the
// earlier certificate would no longer accept the server.
constexpr const char* kCAKeyName = "ca-private.key";
constexpr const char* kCACertName = "ca-per-tablet.crt";
constexpr const char* kServerCertName = "server.crt";
constexpr const char* kServerKeyName = "server.key";
constexpr const char* kIPName = "ip.txt";
constexpr const char* kSetupNoteName = "COME_COLLEGARE_TABLET.txt";

constexpr int kCABits = 3072;
constexpr int kServerBits = 2048;
// Certificates start a day in the past, so a tablet whose clock runs some hours behind does not
// see them as not yet valid.
constexpr auto kBackdate = std::chrono::hours(24);
constexpr const char* kAuthorityNameConstraints =
    "critical,"
    "permitted;IP:10.0.0.0/255.0.0.0,permitted;IP:172.16.0.0/255.240.0.0,permitted;IP:192.168.0.0/255.255.0.0,"
    "permitted;IP:127.0.0.0/255.0.0.0,permitted;IP:169.254.0.0/255.255.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,permitted;IP:fc00::/fe00::,permitted;IP:fe80::/ffc0::,"
    "permitted;DNS:localhost";
// Counted from the moment of issue; with kBackdate in front, a server certificate spans 366 days
// and the authority 1096.
constexpr auto kCAValidity = std::chrono::hours(1095 * 24);
constexpr auto kServerValidity = std::chrono::hours(365 * 24);

// ---- OpenSSL ownership --------------------------------------------------------------

struct Free {
  // One deleter for all OpenSSL types used here: the pointer type picks the overload. The unsigned
  // char one is for buffers that the i2d functions allocate, which must go back through
  // OPENSSL_free and not delete.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(AUTHORITY_KEYID* p) const { AUTHORITY_KEYID_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The reason of the most recent OpenSSL error, and an empty error queue afterwards.
std::string sslReason() {
  unsigned long last = 0;
  // ERR_get_error removes the oldest entry first, so the value left when the queue runs dry is the
  // newest one.
  for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
  if (last == 0) return "errore sconosciuto della libreria crittografica";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Use this straight after the failed OpenSSL call. Where the code words the reason itself, it
// clears the queue and calls fail, so that old entries do not surface in a later message.
std::unexpected<Error> sslFail(std::string_view what) { return fail(cat(what, ": ", sslReason())); }

// ---- Addresses ----------------------------------------------------------------------

// A numeric IPv4 or IPv6 address (no zone), or nothing.
std::optional<ip::address> parseLiteral(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos)
    return std::nullopt;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// The IPv4 form of an IPv4 or IPv4-mapped IPv6 address.
std::optional<ip::address_v4> asV4(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

bool isLoopbackV4(const ip::address_v4& a) { return a.to_bytes()[0] == 127; }
bool isLinkLocalV4(const ip::address_v4& a) { return a.to_bytes()[0] == 169 && a.to_bytes()[1] == 254; }

// The address bytes as a certificate lists them: 4 for IPv4 (mapped forms included), 16
// for IPv6.
std::optional<std::string> certificateIPBytes(const std::string& text) {
  auto a = parseLiteral(text);
  if (!a) return std::nullopt;
  if (auto v4 = asV4(*a)) {
    auto b = v4->to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a->to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

// ---- Files --------------------------------------------------------------------------

// Writes one of the certificate files, then gives it its permission.
Status writeCertFile(const fs::path& path, std::string_view bytes, fs::perms mode) {
  if (auto s = atomicWrite(path, bytes); !s) return s;
  std::error_code ec;
  // With replace, the file ends up with exactly these permission bits, whatever it had before. If
  // this fails, the error is returned although the new content is already in place.
  fs::permissions(path, mode, fs::perm_options::replace, ec);
  if (ec) return fail(fileError("chmod", path, ec));
  return ok();
}

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kWorldReadable = kOwnerOnly | fs::perms::group_read | fs::perms::others_read;

// An empty result means failure, and the callers test for it; the reason is then still in
// OpenSSL's queue for sslFail.
std::string pemEncode(const char* type, const std::string& der) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  if (PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0)
    return {};
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  // The memory still belongs to the BIO, so the text is copied before the BIO is freed on return.
  return std::string(p, static_cast<size_t>(n));
}

// ---- Keys and certificates ----------------------------------------------------------

Result<Owned<EVP_PKEY>> generateRSA(int bits) {
  Owned<EVP_PKEY> key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return sslFail("Generazione della chiave RSA non riuscita");
  return key;
}

// The key as PKCS #1 DER in a PEM block "RSA PRIVATE KEY".
Result<std::string> keyPEM(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates the buffer itself. It is handed to an owner only after the
  // length check, and pemEncode works on a copy.
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return sslFail("Codifica della chiave privata non riuscita");
  Owned<unsigned char> hold(der);
  std::string pem = pemEncode("RSA PRIVATE KEY", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  if (pem.empty()) return sslFail("Codifica della chiave privata non riuscita");
  return pem;
}

Result<std::string> certPEM(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return sslFail("Codifica del certificato non riuscita");
  // Takes over the buffer that i2d_X509 allocated, so it is freed on both returns below.
  Owned<unsigned char> hold(der);
  std::string pem = pemEncode("CERTIFICATE", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  if (pem.empty()) return sslFail("Codifica del certificato non riuscita");
  return pem;
}

// A PKCS #1 RSAPrivateKey (and nothing else).
Result<Owned<EVP_PKEY>> parsePKCS1(const std::string& der) {
  EVP_PKEY* raw = nullptr;
  // The decoder stores its result in raw when it runs, so raw has to outlive the context; it is
  // not owned until decoding has succeeded.
  Owned<OSSL_DECODER_CTX> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return sslFail("Lettura della chiave privata della CA non riuscita");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The decoder moves p forward and lowers left as it reads, so the original size has to be taken
  // from der in the comparison below.
  size_t left = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    ERR_clear_error();
    return fail("Lettura della chiave privata della CA non riuscita: non è una chiave RSA PKCS #1 valida");
  }
  Owned<EVP_PKEY> key(raw);
  // The decoder also takes other layouts (PKCS #8); only the PKCS #1 form, which encodes
  // back to the very same bytes, is the key file's format.
  unsigned char* again = nullptr;
  int n = i2d_PrivateKey(key.get(), &again);
  Owned<unsigned char> hold(again);
  // The length test comes first, so memcmp never reads past the new encoding. It also turns away a
  // valid key followed by extra bytes, since those do not come back when the key is encoded.
  if (n <= 0 || static_cast<size_t>(n) != der.size() || std::memcmp(again, der.data(), der.size()) != 0) {
    ERR_clear_error();
    return fail("Lettura della chiave privata della CA non riuscita: non è una chiave RSA PKCS #1 valida");
  }
  return key;
}

// A certificate with version, serial, names, validity and public key set; unsigned.
Result<Owned<X509>> newCertificate(EVP_PKEY* subjectKey, const char* commonName, X509_NAME* issuerName,
                                   SysTime now, std::chrono::hours validity) {
  Owned<X509> cert(X509_new());
  if (!cert) return sslFail("Creazione del certificato non riuscita");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return sslFail("Creazione del certificato non riuscita");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslFail("Generazione del numero di serie non riuscita");
  // The 16 random bytes are read as an unsigned number, so the serial is never negative.
  Owned<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return sslFail("Generazione del numero di serie non riuscita");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName),
                                 -1, -1, 0) != 1)
    return sslFail("Creazione del certificato non riuscita");
  // Without an issuer the certificate names itself, as the authority does. The subject must be
  // filled in before this point, because the issuer is copied from it.
  if (X509_set_issuer_name(cert.get(), issuerName != nullptr ? issuerName : subject) != 1)
    return sslFail("Creazione del certificato non riuscita");

  // With a validity of 365 days, a certificate made on 10 March at noon is valid from 9 March at
  // noon.
  std::time_t from = std::chrono::system_clock::to_time_t(now - kBackdate);
  std::time_t to = std::chrono::system_clock::to_time_t(now + validity);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), to) == nullptr)
    return sslFail("Impostazione della validità del certificato non riuscita");
  // The certificate takes its own reference to the key, and the caller keeps ownership of the one
  // it passed.
  if (X509_set_pubkey(cert.get(), subjectKey) != 1) return sslFail("Creazione del certificato non riuscita");
  return cert;
}

// Builds one extension from OpenSSL's configuration syntax. The public key must already be set,
// because the value "hash" is computed from it, and the certificate must not be signed yet. The
// certificate stores a copy, so ext is freed here in either case.
Status addConfExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslFail("Creazione delle estensioni del certificato non riuscita");
  return ok();
}

struct Authority {
  std::string keyPEM;
  std::string certPEM;
};

Result<Authority> createAuthority(SysTime now) {
  auto key = generateRSA(kCABits);
  if (!key) return fail(key.error());
  // A null issuer makes this a self-issued certificate, signed further down with its own key.
  auto cert = newCertificate(key->get(), "Orvanta - CA locale", nullptr, now, kCAValidity);
  if (!cert) return fail(cert.error());
  X509* c = cert->get();
  // Trusted as a root by every tablet, the authority may sign only end certificates
  // (path length 0) and only for the names a PC in an office has: private, loopback and
  // link-local addresses, and the name "localhost".
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_name_constraints, kAuthorityNameConstraints}}) {
    // The authority is passed as both issuer and subject, since it vouches for itself.
    if (auto s = addConfExtension(c, c, nid, value); !s) return fail(s.error());
  }
  // The signature covers the extensions, so it comes after the last of them. X509_sign returns the
  // signature's length, and zero means failure.
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return sslFail("Firma del certificato della CA non riuscita");
  auto k = keyPEM(key->get());
  if (!k) return fail(k.error());
  auto p = certPEM(c);
  if (!p) return fail(p.error());
  return Authority{std::move(*k), std::move(*p)};
}

struct ServerPair {
  std::string certPEM;
  std::string keyPEM;
};

Result<ServerPair> issueServerCertificate(X509* ca, EVP_PKEY* caKey, const std::string& lanIP, SysTime now) {
  // Checked before any key is generated, so a bad address fails at once and without the costly
  // step.
  auto lanBytes = certificateIPBytes(lanIP);
  if (!lanBytes) return fail(cat("Indirizzo LAN non valido: ", lanIP));
  // The key and the certificate come from two separate files. If they did not belong together, the
  // signature made below would not verify against the certificate installed on the tablets.
  if (X509_check_private_key(ca, caKey) != 1) {
    ERR_clear_error();
    return fail("La chiave privata della CA non corrisponde al certificato della CA");
  }
  auto key = generateRSA(kServerBits);
  if (!key) return fail(key.error());
  auto cert = newCertificate(key->get(), "Orvanta PC", X509_get_subject_name(ca), now, kServerValidity);
  if (!cert) return fail(cert.error());
  X509* c = cert->get();
  // The key may sign a handshake but not decrypt a key exchange, so TLS 1.2 clients need a suite
  // with ephemeral Diffie-Hellman.
  if (auto s = addConfExtension(c, ca, NID_key_usage, "critical,digitalSignature"); !s) return fail(s.error());
  if (auto s = addConfExtension(c, ca, NID_ext_key_usage, "serverAuth"); !s) return fail(s.error());

  // Copies the authority's key identifier so that a verifier can match the certificate to its
  // issuer. An authority without that identifier simply leads to a certificate without this
  // extension.
  if (const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(ca); skid != nullptr) {
    Owned<AUTHORITY_KEYID> akid(AUTHORITY_KEYID_new());
    if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(skid)) == nullptr ||
        X509_add1_ext_i2d(c, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1)
      return sslFail("Creazione delle estensioni del certificato non riuscita");
  }

  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (!names) return sslFail("Creazione dei nomi del certificato non riuscita");
  // Ownership moves inward step by step: set0_value gives value to gn, and a successful push gives
  // gn to names. Each failure branch therefore frees only the outermost object that is still
  // loose.
  auto addName = [&](int type, const std::string& bytes) -> bool {
    ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (value == nullptr) return false;
    if (ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, value);
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  // The length is given explicitly because the address contains zero bytes, at which a plain C
  // string would end.
  const std::string loopback("\x7f\x00\x00\x01", 4);
  if (!addName(GEN_DNS, "localhost") || !addName(GEN_IPADD, loopback) || !addName(GEN_IPADD, *lanBytes) ||
      X509_add1_ext_i2d(c, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return sslFail("Creazione dei nomi del certificato non riuscita");

  if (X509_sign(c, caKey, EVP_sha256()) <= 0) return sslFail("Firma del certificato del server non riuscita");
  auto p = certPEM(c);
  if (!p) return fail(p.error());
  auto k = keyPEM(key->get());
  if (!k) return fail(k.error());
  return ServerPair{std::move(*p), std::move(*k)};
}

// True only when the query of `path` says that nothing is there.
bool reportedMissing(const fs::path& path) {
  // The error code is ignored on purpose and the file type decides. A query that fails for another
  // reason, such as denied access, must not count as missing, or ensureTLS would replace an
  // authority that tablets already rely on.
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return st.type() == fs::file_type::not_found;
}

}  // namespace

// ---- LAN address --------------------------------------------------------------------

std::optional<std::string> lanIPFromEnv(std::string_view value) {
  // The text is returned as it was written, not in canonical form. IPv6 and loopback addresses
  // pass too, so a configured value overrides the filters applied to detected ones.
  if (!parseLiteral(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> outgoingProbe() {
  try {
    boost::asio::io_context io;
    ip::udp::socket sock(io);
    boost::system::error_code ec;
    // Connecting a UDP socket sends no packet; it only makes the system choose a route and with it
    // the local address. The target comes from a block reserved for documentation, so no real host
    // is meant.
    ip::udp::endpoint target(ip::make_address_v4("192.0.2.1"), 1);
    sock.open(target.protocol(), ec);
    if (ec) return std::nullopt;
    sock.connect(target, ec);
    std::optional<std::string> out;
    if (!ec) {
      ip::udp::endpoint local = sock.local_endpoint(ec);
      if (!ec) out = local.address().to_string();
    }
    sock.close(ec);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> probeChoice(std::string_view localAddress) {
  auto a = parseLiteral(localAddress);
  if (!a) return std::nullopt;
  auto v4 = asV4(*a);
  if (!v4 || isLoopbackV4(*v4)) return std::nullopt;
  return v4->to_string();
}

std::optional<std::string> scanChoice(const std::vector<platform::InterfaceAddress>& addresses) {
  for (const auto& a : addresses) {
    if (!a.up || a.loopback) continue;
    std::optional<ip::address_v4> v4;
    // An address of any length other than 4 or 16 leaves v4 empty and is skipped below, as is an
    // IPv6 address that maps no IPv4 one.
    if (a.ip.size() == 4) {
      v4 = ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
    } else if (a.ip.size() == 16) {
      ip::address_v6::bytes_type b;
      std::copy(a.ip.begin(), a.ip.end(), b.begin());
      v4 = asV4(ip::address(ip::address_v6(b)));
    }
    if (!v4 || isLoopbackV4(*v4) || isLinkLocalV4(*v4)) continue;
    // The first match wins, so the order in which the interfaces are listed decides between
    // several network cards.
    return v4->to_string();
  }
  return std::nullopt;
}

std::string chooseLocalIP(std::string_view envValue, const std::function<std::optional<std::string>()>& probe,
                          const std::function<std::vector<platform::InterfaceAddress>()>& scan) {
  // The sources are tried lazily: probe runs only without a usable configured value, and scan only
  // when the probe gave nothing usable.
  if (auto v = lanIPFromEnv(envValue)) return *v;
  if (auto local = probe()) {
    if (auto v = probeChoice(*local)) return *v;
  }
  if (auto v = scanChoice(scan())) return *v;
  return "127.0.0.1";
}

std::string localIP() {
  return chooseLocalIP(platform::getEnv("ORVANTA_LAN_IP"), outgoingProbe, platform::interfaceAddresses);
}

// ---- Certificates -------------------------------------------------------------------

bool fileExists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // The file type is not looked at, so a folder of that name counts as existing too.
  return !ec;
}

Result<TLSFiles> ensureTLS(const fs::path& dataDir, const std::string& lanIP) {
  return ensureTLS(dataDir, lanIP, SystemClock::instance());
}

Result<TLSFiles> ensureTLS(const fs::path& dataDir, const std::string& lanIP, const Clock& clock) {
  const fs::path dir = dataDir / "certs";
  if (auto s = platform::makeOwnerDirs(dir); !s) return fail(s.error());
  const fs::path caKeyPath = dir / kCAKeyName;
  const fs::path caCertPath = dir / kCACertName;
  const fs::path certPath = dir / kServerCertName;
  const fs::path keyPath = dir / kServerKeyName;
  const fs::path ipPath = dir / kIPName;
  TLSFiles files{certPath, keyPath, caCertPath};

  // A new authority also renews the server certificate: one issued by an earlier
  // authority would not verify against the certificate that tablets are told to install.
  bool newAuthority = false;
  // An existing key file is never overwritten here, which keeps the certificate installed on the
  // tablets valid across address changes.
  if (reportedMissing(caKeyPath)) {
    auto ca = createAuthority(clock.now());
    if (!ca) return fail(ca.error());
    if (auto s = writeCertFile(caKeyPath, ca->keyPEM, kOwnerOnly); !s) return fail(s.error());
    if (auto s = writeCertFile(caCertPath, ca->certPEM, kWorldReadable); !s) return fail(s.error());
    newAuthority = true;
  }

  auto recorded = readWholeFile(ipPath);
  // The address is compared byte for byte with the whole file, which is written without a line
  // end; a newline added by an editor would cause a renewal. An unreadable ip.txt also renews.
  bool renew = newAuthority || !recorded || *recorded != lanIP || !fileExists(certPath) || !fileExists(keyPath);
  if (!renew) return files;

  // Old and new authorities take the same path from here, so a key just written also passes the
  // checks of parsePKCS1.
  auto keyText = readWholeFile(caKeyPath);
  if (!keyText) return fail(keyText.error());
  auto keyBlock = firstPEMBlock(*keyText);
  if (!keyBlock) return fail("CA privata danneggiata");
  auto caKey = parsePKCS1(keyBlock->der);
  if (!caKey) return fail(caKey.error());

  auto certText = readWholeFile(caCertPath);
  if (!certText) return fail(certText.error());
  auto certBlock = firstPEMBlock(*certText);
  if (!certBlock) return fail("Certificato della CA danneggiato");
  // d2i_X509 advances the pointer it is given, so it gets a separate one and the block's own data
  // stays untouched.
  const auto* p = reinterpret_cast<const unsigned char*>(certBlock->der.data());
  Owned<X509> caCert(d2i_X509(nullptr, &p, static_cast<long>(certBlock->der.size())));
  if (!caCert) return sslFail("Lettura del certificato della CA non riuscita");

  auto pair = issueServerCertificate(caCert.get(), caKey->get(), lanIP, clock.now());
  if (!pair) return fail(pair.error());
  if (auto s = writeCertFile(certPath, pair->certPEM, kWorldReadable); !s) return fail(s.error());
  if (auto s = writeCertFile(keyPath, pair->keyPEM, kOwnerOnly); !s) return fail(s.error());
  // Written last: after an address change, a failure in one of the writes above leaves the old
  // address recorded, so the next call with the new one renews again.
  if (auto s = writeCertFile(ipPath, lanIP, kWorldReadable); !s) return fail(s.error());
  return files;
}

// ---- Setup note ---------------------------------------------------------------------

std::string setupNoteText(const fs::path& certDir) {
  // Windows line ends, so that the note also shows its lines in simple editors there.
  const char* crlf = "\r\n";
  return cat("ORVANTA - Tablet Android", crlf, crlf,
             "Apri l'app dal PC, scansiona il codice QR sullo stesso Wi-Fi.", crlf,
             "Per HTTPS sicuro occorre installare il certificato PUBBLICO: ", pathText(certDir / kCACertName), crlf,
             crlf,
             "ATTENZIONE: installare la CA solo su tablet aziendali controllati, previa verifica. NON copiare la "
             "chiave privata.",
             crlf);
}

// The note goes into the data folder itself, beside "certs". The result is dropped, so a failed
// write does not reach the caller.
void writeSetupInfo(const fs::path& dataDir, const fs::path& certDir) {
  (void)atomicWrite(dataDir / kSetupNoteName, setupNoteText(certDir));
}

}  // namespace ov
