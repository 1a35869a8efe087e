// The certificate authority, the server certificate and the LAN address, on real files.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "common/text.h"
#include "lan/tls.h"
#include "common/time.h"
#include "lan/tls.h"
#include "platform/platform.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Certificates are dated with this clock, and verified at the same instant.
constexpr std::int64_t kIssueTime = 1'800'000'000;
constexpr const char* kSeedIP = "192.168.1.20";
const char* const kFiles[] = {"ca-private.key", "ca-per-tablet.crt", "server.crt", "server.key", "ip.txt"};

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, X509Free>;

X509Ptr parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(c);
}

// The only PEM block of a key file, which must be "RSA PRIVATE KEY" holding PKCS #1 DER.
KeyPtr parsePKCS1KeyFile(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  KeyPtr out;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1 && std::string(name) == "RSA PRIVATE KEY" &&
      std::string(header).empty()) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const unsigned char* p = data;
    size_t left = static_cast<size_t>(len);
    if (ctx != nullptr && OSSL_DECODER_from_data(ctx, &p, &left) == 1 && left == 0) out.reset(key);
    OSSL_DECODER_CTX_free(ctx);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::string ipBytes(const std::string& text) {
  auto a = boost::asio::ip::make_address(text);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

// The subject alternative names as "DNS:name" and "IP:" + raw address bytes.
std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<size_t>(ASN1_STRING_length(value)));
    out.push_back(type == GEN_DNS ? "DNS:" + bytes : type == GEN_IPADD ? "IP:" + bytes : "other");
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<std::string> expectedAltNames(const std::string& lanIP) {
  return {"DNS:localhost", "IP:" + ipBytes("127.0.0.1"), "IP:" + ipBytes(lanIP)};
}

// Every extension as its short name and criticality, in order.
std::vector<std::pair<std::string, bool>> extensions(X509* cert) {
  std::vector<std::pair<std::string, bool>> out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* e = X509_get_ext(cert, i);
    out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(e))), X509_EXTENSION_get_critical(e) == 1);
  }
  return out;
}

// The single common name of a name that must hold nothing else.
std::string onlyCommonName(const X509_NAME* name) {
  if (X509_NAME_entry_count(name) != 1) return "<" + std::to_string(X509_NAME_entry_count(name)) + " voci>";
  const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, 0);
  if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != NID_commonName) return "<non CN>";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

void expectSerialIn128Bits(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  ASSERT_NE(bn, nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  EXPECT_LE(BN_num_bits(bn), 128);
  EXPECT_GT(BN_num_bits(bn), 64);  // a random 128-bit value; shorter than 65 bits once in 2^64
  BN_free(bn);
}

// `openssl verify` of server.crt against the authority for one host name or address.
test::ProcessResult opensslVerify(const fs::path& certs, const std::string& flag, const std::string& name) {
  return test::runProcess({"openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-attime",
                           std::to_string(kIssueTime), "-CAfile", (certs / "ca-per-tablet.crt").string(), flag, name,
                           (certs / "server.crt").string()});
}

std::map<std::string, std::string> snapshot(const fs::path& certs) {
  std::map<std::string, std::string> out;
  for (const char* f : kFiles) out[f] = fs::exists(certs / f) ? readFile(certs / f) : "<assente>";
  return out;
}

std::map<std::string, fs::file_time_type> writeTimes(const fs::path& certs) {
  std::map<std::string, fs::file_time_type> out;
  for (const char* f : kFiles) out[f] = fs::last_write_time(certs / f);
  return out;
}

fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// One real first start per test program: an authority and a server certificate for
// kSeedIP, made with the clock at kIssueTime. Tests copy these files instead of paying
// for another 3072-bit key.
struct Seed {
  TempDir dir;
  fs::path certs() const { return dir.path() / "data" / "dati" / "certs"; }
  Result<TLSFiles> files;
  std::map<std::string, std::string> bytes;
};

const Seed& seed() {
  static Seed* s = [] {
    auto* n = new Seed;
    ManualClock clock{SysTime(std::chrono::seconds(kIssueTime))};
    n->files = ensureTLS(n->dir.path() / "data" / "dati", kSeedIP, clock);
    if (n->files) n->bytes = snapshot(n->certs());
    return n;
  }();
  return *s;
}

// A data folder holding a copy of the seed's five files.
void copySeed(const fs::path& dataDir) {
  fs::create_directories(dataDir / "certs");
  for (const auto& [name, bytes] : seed().bytes) writeFile(dataDir / "certs" / name, bytes);
}

// ---- First start ----------------------------------------------------------------------

TEST(EnsureTLS, FirstStartCreatesAllFilesThatVerify) {
  const Seed& s = seed();
  ASSERT_TRUE(s.files) << s.files.error().message();
  const fs::path certs = s.certs();
  EXPECT_EQ(s.files->serverCert, certs / "server.crt");
  EXPECT_EQ(s.files->serverKey, certs / "server.key");
  EXPECT_EQ(s.files->caCert, certs / "ca-per-tablet.crt");

  const std::map<std::string, fs::perms> modes = {
      {"ca-private.key", fs::perms(0600)}, {"ca-per-tablet.crt", fs::perms(0644)}, {"server.crt", fs::perms(0644)},
      {"server.key", fs::perms(0600)},     {"ip.txt", fs::perms(0644)},
  };
  std::set<std::string> present;
  for (const auto& e : fs::directory_iterator(certs)) present.insert(e.path().filename().string());
  EXPECT_EQ(present, (std::set<std::string>(std::begin(kFiles), std::end(kFiles))));  // no temporary left over
  for (const auto& [name, mode] : modes) EXPECT_EQ(modeOf(certs / name), mode) << name;
  EXPECT_EQ(modeOf(certs), fs::perms(0700));
  EXPECT_EQ(readFile(certs / "ip.txt"), kSeedIP);

  for (const char* key : {"ca-private.key", "server.key"})
    EXPECT_NE(parsePKCS1KeyFile(readFile(certs / key)), nullptr) << key;
  for (const char* crt : {"ca-per-tablet.crt", "server.crt"}) {
    std::string pem = readFile(certs / crt);
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << crt;
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n")) << crt;
    EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos) << crt;  // one block only
  }

  if (!test::haveCommand("openssl")) GTEST_SKIP() << "openssl non disponibile";
  struct Check {
    std::string flag, name;
    bool ok;
  } checks[] = {
      {"-verify_hostname", "localhost", true}, {"-verify_ip", "127.0.0.1", true}, {"-verify_ip", kSeedIP, true},
      {"-verify_ip", "192.168.1.21", false},   {"-verify_hostname", "orvanta.example", false},
  };
  for (const auto& c : checks) {
    auto r = opensslVerify(certs, c.flag, c.name);
    EXPECT_EQ(r.exitCode == 0, c.ok) << c.name << "\n" << r.out << r.err;
  }
  auto chk = test::runProcess({"openssl", "rsa", "-check", "-noout", "-in", (certs / "server.key").string()});
  EXPECT_EQ(chk.exitCode, 0) << chk.err;
}

// ---- Certificate fields ---------------------------------------------------------------

TEST(EnsureTLS, AuthorityCertificateFields) {
  ASSERT_TRUE(seed().files) << seed().files.error().message();
  X509Ptr ca = parseCert(seed().bytes.at("ca-per-tablet.crt"));
  ASSERT_NE(ca, nullptr);
  KeyPtr caKey = parsePKCS1KeyFile(seed().bytes.at("ca-private.key"));
  ASSERT_NE(caKey, nullptr);

  EXPECT_EQ(X509_get_version(ca.get()), X509_VERSION_3);
  expectSerialIn128Bits(ca.get());
  EXPECT_EQ(onlyCommonName(X509_get_subject_name(ca.get())), "Orvanta - CA locale");
  EXPECT_EQ(onlyCommonName(X509_get_issuer_name(ca.get())), "Orvanta - CA locale");
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(ca.get()), kIssueTime - 24 * 3600), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(ca.get()), kIssueTime + 1095LL * 24 * 3600), 0);
  EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_sha256WithRSAEncryption);

  EVP_PKEY* pub = X509_get0_pubkey(ca.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 3072);
  EXPECT_EQ(X509_verify(ca.get(), pub), 1);  // self-signed
  EXPECT_EQ(X509_check_private_key(ca.get(), caKey.get()), 1);

  EXPECT_EQ(extensions(ca.get()),
            (std::vector<std::pair<std::string, bool>>{{"basicConstraints", true},
                                                       {"keyUsage", true},
                                                       {"subjectKeyIdentifier", false},
                                                       {"nameConstraints", true}}));
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  ASSERT_NE(bc->pathlen, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));

  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(ca.get());
  unsigned char sha1[20];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(bits->data, static_cast<size_t>(bits->length), sha1, &n, EVP_sha1(), nullptr), 1);
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(ca.get());
  ASSERT_NE(skid, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)), ASN1_STRING_length(skid)),
            std::string(reinterpret_cast<const char*>(sha1), n));
}

// A certificate signed with `issuer` and its key by the openssl command, as whoever took
// the authority's key could make one; `extensions` are lines of an openssl extension file.
fs::path signLeaf(const fs::path& dir, const std::string& name, const std::string& extensions, const fs::path& issuer,
                  const fs::path& issuerKey) {
  // One key serves every certificate of the folder (the intermediate's included).
  fs::path key = dir / "leaf.key", csr = dir / (name + ".csr"), crt = dir / (name + ".crt"), ext = dir / (name + ".ext");
  if (!fs::exists(key)) {
    auto gen = test::runProcess({"openssl", "genrsa", "-out", key.string(), "2048"});
    EXPECT_EQ(gen.exitCode, 0) << gen.err;
  }
  writeFile(ext, extensions);
  auto req = test::runProcess(
      {"openssl", "req", "-new", "-key", key.string(), "-subj", "/CN=" + name, "-out", csr.string()});
  EXPECT_EQ(req.exitCode, 0) << req.err;
  auto sign = test::runProcess({"openssl", "x509", "-req", "-in", csr.string(), "-CA", issuer.string(), "-CAkey",
                                issuerKey.string(), "-set_serial", "4242", "-days", "800", "-extfile", ext.string(),
                                "-out", crt.string()});
  EXPECT_EQ(sign.exitCode, 0) << sign.err;
  return crt;
}

// Every tablet trusts the authority as a root, so what it can sign is bounded: end
// certificates for the office's own addresses and "localhost", nothing for a public name
// or address, and no authority below it.
TEST(EnsureTLS, AuthoritySignsOnlyForTheOffice) {
  ASSERT_TRUE(seed().files) << seed().files.error().message();
  if (!test::haveCommand("openssl")) GTEST_SKIP() << "openssl non disponibile";
  TempDir d;
  copySeed(d.path());
  fs::path ca = d.path() / "certs" / "ca-per-tablet.crt", caKey = d.path() / "certs" / "ca-private.key";
  const std::string leafExt = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=";
  struct Case {
    const char* names;
    bool trusted;
  } cases[] = {
      {"DNS:www.example.com", false},       {"IP:8.8.8.8", false},        {"IP:172.32.0.1", false},
      {"IP:2001:db8::1", false},            {"IP:192.168.1.10,IP:8.8.8.8", false},
      {"IP:192.168.1.10", true},            {"IP:10.20.30.40", true},     {"IP:172.16.5.4", true},
      {"IP:127.0.0.2", true},               {"IP:169.254.3.3", true},     {"IP:fd12::5", true},
      {"IP:fe80::1", true},                 {"IP:::1", true},             {"DNS:localhost,IP:127.0.0.1", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path leaf = signLeaf(d.path(), cat("leaf", n++), leafExt + c.names + "\n", ca, caKey);
    auto r = test::runProcess({"openssl", "verify", "-purpose", "sslserver", "-attime", std::to_string(kIssueTime + 3600),
                               "-CAfile", ca.string(), leaf.string()});
    EXPECT_EQ(r.exitCode == 0, c.trusted) << c.names << "\n" << r.out << r.err;
  }

  // An intermediate authority made with the key: its leaf, even for a private address, fails.
  fs::path mid = signLeaf(d.path(), "mid", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n", ca, caKey);
  fs::path below = signLeaf(d.path(), "below", leafExt + "IP:192.168.1.10\n", mid, d.path() / "leaf.key");
  auto r = test::runProcess({"openssl", "verify", "-purpose", "sslserver", "-attime", std::to_string(kIssueTime + 3600),
                             "-CAfile", ca.string(), "-untrusted", mid.string(), below.string()});
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_NE((r.out + r.err).find("path length"), std::string::npos) << r.out << r.err;
}

// An authority made before these constraints stays in use: the server certificate is
// renewed under it, and it is not replaced.
TEST(EnsureTLS, ExistingUnconstrainedAuthorityStaysInUse) {
  if (!test::haveCommand("openssl")) GTEST_SKIP() << "openssl non disponibile";
  TempDir d;
  fs::path certs = d.path() / "certs";
  fs::create_directories(certs);
  auto key = test::runProcess({"openssl", "genrsa", "-traditional", "-out", (certs / "ca-private.key").string(), "2048"});
  ASSERT_EQ(key.exitCode, 0) << key.err;
  auto crt = test::runProcess({"openssl", "req", "-x509", "-new", "-key", (certs / "ca-private.key").string(), "-subj",
                               "/CN=Orvanta - CA locale", "-days", "3650", "-addext",
                               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                               "-out", (certs / "ca-per-tablet.crt").string()});
  ASSERT_EQ(crt.exitCode, 0) << crt.err;
  std::string before = readFile(certs / "ca-per-tablet.crt");
  auto files = ensureTLS(d.path(), "192.168.1.30");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(readFile(certs / "ca-per-tablet.crt"), before);
  auto r = test::runProcess({"openssl", "verify", "-purpose", "sslserver", "-CAfile", (certs / "ca-per-tablet.crt").string(),
                             "-verify_ip", "192.168.1.30", (certs / "server.crt").string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(EnsureTLS, ServerCertificateFields) {
  ASSERT_TRUE(seed().files) << seed().files.error().message();
  X509Ptr ca = parseCert(seed().bytes.at("ca-per-tablet.crt"));
  X509Ptr srv = parseCert(seed().bytes.at("server.crt"));
  KeyPtr key = parsePKCS1KeyFile(seed().bytes.at("server.key"));
  ASSERT_TRUE(ca && srv && key);

  EXPECT_EQ(X509_get_version(srv.get()), X509_VERSION_3);
  expectSerialIn128Bits(srv.get());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(srv.get()), X509_get0_serialNumber(ca.get())), 0);
  EXPECT_EQ(onlyCommonName(X509_get_subject_name(srv.get())), "Orvanta PC");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(srv.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(srv.get()), kIssueTime - 24 * 3600), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(srv.get()), kIssueTime + 365LL * 24 * 3600), 0);
  EXPECT_EQ(X509_get_signature_nid(srv.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(srv.get(), X509_get0_pubkey(ca.get())), 1);

  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(srv.get())), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(srv.get())), 2048);
  EXPECT_EQ(X509_check_private_key(srv.get(), key.get()), 1);

  EXPECT_EQ(extensions(srv.get()),
            (std::vector<std::pair<std::string, bool>>{{"keyUsage", true},
                                                       {"extendedKeyUsage", false},
                                                       {"authorityKeyIdentifier", false},
                                                       {"subjectAltName", false}}));
  EXPECT_EQ(X509_get_key_usage(srv.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(srv.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_EQ(X509_get_ext_by_NID(srv.get(), NID_basic_constraints, -1), -1);

  auto* akid = static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(srv.get(), NID_authority_key_identifier, nullptr, nullptr));
  ASSERT_NE(akid, nullptr);
  ASSERT_NE(akid->keyid, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid->keyid, X509_get0_subject_key_id(ca.get())), 0);
  EXPECT_EQ(akid->issuer, nullptr);
  EXPECT_EQ(akid->serial, nullptr);
  AUTHORITY_KEYID_free(akid);

  EXPECT_EQ(altNames(srv.get()), expectedAltNames(kSeedIP));
}

// ---- Later starts ---------------------------------------------------------------------

TEST(EnsureTLS, RenewalDecisions) {
  ASSERT_TRUE(seed().files) << seed().files.error().message();
  struct Case {
    const char* name;
    std::string lanIP;
    std::function<void(const fs::path& certs)> change;
    bool renews;
  } cases[] = {
      {"stesso indirizzo", kSeedIP, [](const fs::path&) {}, false},
      {"indirizzo diverso", "10.20.30.40", [](const fs::path&) {}, true},
      {"server.key rimossa", kSeedIP, [](const fs::path& c) { fs::remove(c / "server.key"); }, true},
      {"server.crt rimosso", kSeedIP, [](const fs::path& c) { fs::remove(c / "server.crt"); }, true},
      {"ip.txt rimosso", kSeedIP, [](const fs::path& c) { fs::remove(c / "ip.txt"); }, true},
      {"ip.txt con fine riga", kSeedIP, [](const fs::path& c) { writeFile(c / "ip.txt", std::string(kSeedIP) + "\n"); },
       true},
      {"ip.txt con CR LF", kSeedIP,
       [](const fs::path& c) { writeFile(c / "ip.txt", std::string(kSeedIP) + "\r\n"); }, true},
      {"server.key cartella", kSeedIP,  // can be queried, so the pair counts as present
       [](const fs::path& c) {
         fs::remove(c / "server.key");
         fs::create_directory(c / "server.key");
       },
       false},
      {"solo loopback", "127.0.0.1", [](const fs::path&) {}, true},
      {"indirizzo IPv6", "fd00::5", [](const fs::path&) {}, true},
  };
  ManualClock later{SysTime(std::chrono::seconds(kIssueTime))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copySeed(dir.path());
    const fs::path certs = dir.path() / "certs";
    c.change(certs);
    std::map<std::string, std::string> before;
    for (const char* f : kFiles)
      before[f] = fs::is_regular_file(certs / f) ? readFile(certs / f) : "<assente>";
    std::map<std::string, fs::file_time_type> times;
    for (const char* f : kFiles)
      if (fs::exists(certs / f)) times[f] = fs::last_write_time(certs / f);

    auto r = ensureTLS(dir.path(), c.lanIP, later);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->serverCert, certs / "server.crt");
    EXPECT_EQ(r->serverKey, certs / "server.key");
    EXPECT_EQ(r->caCert, certs / "ca-per-tablet.crt");

    // The authority never changes.
    EXPECT_EQ(readFile(certs / "ca-private.key"), seed().bytes.at("ca-private.key"));
    EXPECT_EQ(readFile(certs / "ca-per-tablet.crt"), seed().bytes.at("ca-per-tablet.crt"));
    if (!c.renews) {
      for (const auto& [f, t] : times) EXPECT_EQ(fs::last_write_time(certs / f), t) << f;
      for (const char* f : kFiles)
        if (fs::is_regular_file(certs / f)) {
          EXPECT_EQ(readFile(certs / f), before[f]) << f;
        }
      continue;
    }
    EXPECT_EQ(readFile(certs / "ip.txt"), c.lanIP);
    EXPECT_NE(readFile(certs / "server.crt"), seed().bytes.at("server.crt"));
    EXPECT_NE(readFile(certs / "server.key"), seed().bytes.at("server.key"));  // a new key every time
    EXPECT_EQ(modeOf(certs / "server.key"), fs::perms(0600));
    EXPECT_EQ(modeOf(certs / "server.crt"), fs::perms(0644));
    EXPECT_EQ(modeOf(certs / "ip.txt"), fs::perms(0644));
    X509Ptr srv = parseCert(readFile(certs / "server.crt"));
    KeyPtr key = parsePKCS1KeyFile(readFile(certs / "server.key"));
    ASSERT_TRUE(srv && key);
    EXPECT_EQ(X509_check_private_key(srv.get(), key.get()), 1);
    EXPECT_EQ(altNames(srv.get()), expectedAltNames(c.lanIP));
    if (test::haveCommand("openssl")) {
      for (const auto& [flag, name] : std::vector<std::pair<std::string, std::string>>{
               {"-verify_hostname", "localhost"}, {"-verify_ip", "127.0.0.1"}, {"-verify_ip", c.lanIP}}) {
        auto v = opensslVerify(certs, flag, name);
        EXPECT_EQ(v.exitCode, 0) << name << "\n" << v.out << v.err;
      }
    }

    // The start after a renewal writes nothing and keeps the certificate's digest.
    auto renewed = snapshot(certs);
    auto renewedTimes = writeTimes(certs);
    auto again = ensureTLS(dir.path(), c.lanIP, later);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(snapshot(certs), renewed);
    EXPECT_EQ(writeTimes(certs), renewedTimes);
  }
}

TEST(EnsureTLS, LoopbackAddressIsListedTwice) {
  ASSERT_TRUE(seed().files) << seed().files.error().message();
  TempDir dir;
  copySeed(dir.path());
  ASSERT_TRUE(ensureTLS(dir.path(), "127.0.0.1"));
  X509Ptr srv = parseCert(readFile(dir / "certs" / "server.crt"));
  ASSERT_NE(srv, nullptr);
  const std::string lo = "IP:" + std::string("\x7f\x00\x00\x01", 4);
  EXPECT_EQ(altNames(srv.get()), (std::vector<std::string>{"DNS:localhost", lo, lo}));
}

TEST(EnsureTLS, MissingAuthorityKeyMakesANewAuthorityAndServerCertificate) {
  ASSERT_TRUE(seed().files) << seed().files.error().message();
  TempDir dir;
  copySeed(dir.path());
  const fs::path certs = dir.path() / "certs";
  fs::remove(certs / "ca-private.key");
  ManualClock clock{SysTime(std::chrono::seconds(kIssueTime))};
  auto r = ensureTLS(dir.path(), kSeedIP, clock);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(readFile(certs / "ca-private.key"), seed().bytes.at("ca-private.key"));
  EXPECT_NE(readFile(certs / "ca-per-tablet.crt"), seed().bytes.at("ca-per-tablet.crt"));
  EXPECT_NE(readFile(certs / "server.crt"), seed().bytes.at("server.crt"));
  EXPECT_EQ(modeOf(certs / "ca-private.key"), fs::perms(0600));
  EXPECT_EQ(modeOf(certs / "ca-per-tablet.crt"), fs::perms(0644));
  X509Ptr ca = parseCert(readFile(certs / "ca-per-tablet.crt"));
  X509Ptr srv = parseCert(readFile(certs / "server.crt"));
  ASSERT_TRUE(ca && srv);
  EXPECT_EQ(X509_verify(srv.get(), X509_get0_pubkey(ca.get())), 1);
  if (test::haveCommand("openssl")) {
    auto v = opensslVerify(certs, "-verify_ip", kSeedIP);
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
  }
}

// ---- A damaged authority --------------------------------------------------------------

std::string pkcs8PEM(const std::string& pkcs1PEM) {
  KeyPtr key = parsePKCS1KeyFile(pkcs1PEM);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string otherRSAKeyPEM() {
  KeyPtr key(EVP_RSA_gen(2048u));
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key.get(), &der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "RSA PRIVATE KEY", "", der, n);
  OPENSSL_free(der);
  char* p = nullptr;
  long len = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

TEST(EnsureTLS, DamagedAuthorityFailsOnlyWhenRenewing) {
  ASSERT_TRUE(seed().files) << seed().files.error().message();
  const std::string kNotPKCS1 =
      "Lettura della chiave privata della CA non riuscita: non è una chiave RSA PKCS #1 valida";
  const std::string garbagePEM = "-----BEGIN RSA PRIVATE KEY-----\nAAECAwQFBgcICQ==\n-----END RSA PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& certs)> damage;
    std::string lanIP;
    std::string error;  // exact message; "*" for any message that is not "CA privata danneggiata"
  } cases[] = {
      {"chiave senza blocco PEM, rinnovo dovuto",
       [](const fs::path& c) { writeFile(c / "ca-private.key", "non è una chiave\n"); }, "10.0.0.9",
       "CA privata danneggiata"},
      {"chiave vuota, rinnovo dovuto", [](const fs::path& c) { writeFile(c / "ca-private.key", ""); }, "10.0.0.9",
       "CA privata danneggiata"},
      {"chiave senza blocco PEM, nessun rinnovo",
       [](const fs::path& c) { writeFile(c / "ca-private.key", "non è una chiave\n"); }, kSeedIP, ""},
      {"blocco PEM che non è una chiave",
       [&](const fs::path& c) { writeFile(c / "ca-private.key", garbagePEM); }, "10.0.0.9", kNotPKCS1},
      {"chiave in PKCS #8",
       [](const fs::path& c) { writeFile(c / "ca-private.key", pkcs8PEM(seed().bytes.at("ca-private.key"))); },
       "10.0.0.9", kNotPKCS1},
      {"chiave di un'altra autorità", [](const fs::path& c) { writeFile(c / "ca-private.key", otherRSAKeyPEM()); },
       "10.0.0.9", "La chiave privata della CA non corrisponde al certificato della CA"},
      {"chiave illeggibile (cartella)",
       [](const fs::path& c) {
         fs::remove(c / "ca-private.key");
         fs::create_directory(c / "ca-private.key");
       },
       "10.0.0.9", "*"},
      {"certificato CA senza blocco PEM",
       [](const fs::path& c) { writeFile(c / "ca-per-tablet.crt", "nessun certificato\n"); }, "10.0.0.9",
       "Certificato della CA danneggiato"},
      {"certificato CA mancante", [](const fs::path& c) { fs::remove(c / "ca-per-tablet.crt"); }, "10.0.0.9", "*"},
      {"certificato CA non valido",
       [](const fs::path& c) {
         writeFile(c / "ca-per-tablet.crt", "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n");
       },
       "10.0.0.9", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copySeed(dir.path());
    const fs::path certs = dir.path() / "certs";
    c.damage(certs);
    std::map<std::string, std::string> before;
    for (const char* f : kFiles) before[f] = fs::is_regular_file(certs / f) ? readFile(certs / f) : "<assente>";

    auto r = ensureTLS(dir.path(), c.lanIP);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      if (c.error == "*") {
        EXPECT_FALSE(r.error().message().empty());
        EXPECT_NE(r.error().message(), "CA privata danneggiata");
      } else {
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
    // Nothing is written and the authority is not replaced.
    for (const char* f : kFiles) {
      std::string now = fs::is_regular_file(certs / f) ? readFile(certs / f) : "<assente>";
      EXPECT_EQ(now, before[f]) << f;
    }
  }
}

TEST(EnsureTLS, FailsWhenTheFolderCannotBeCreated) {
  TempDir dir;
  writeFile(dir / "file", "x");
  auto r = ensureTLS(dir / "file", kSeedIP);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(FileExists, AnyEntryThatCanBeQueried) {
  TempDir dir;
  writeFile(dir / "f", "x");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "missing", dir / "dangling");
  struct Case {
    fs::path path;
    bool exists;
  } cases[] = {
      {dir / "f", true}, {dir / "d", true}, {dir / "missing", false}, {dir / "f" / "below", false},
      {dir / "dangling", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileExists(c.path), c.exists) << c.path;
}

// ---- Setup note -----------------------------------------------------------------------

TEST(SetupInfo, WritesTheNoteWithCRLF) {
  TempDir dir;
  fs::create_directories(dir / "data");
  const fs::path note = dir / "data" / "COME_COLLEGARE_TABLET.txt";
  writeFile(note, "vecchia nota");
  writeSetupInfo(dir / "data", dir / "data" / "certs");
  const std::string expected =
      "ORVANTA - Tablet Android\r\n"
      "\r\n"
      "Apri l'app dal PC, scansiona il codice QR sullo stesso Wi-Fi.\r\n"
      "Per HTTPS sicuro occorre installare il certificato PUBBLICO: " +
      (dir.path() / "data" / "certs" / "ca-per-tablet.crt").string() +
      "\r\n"
      "\r\n"
      "ATTENZIONE: installare la CA solo su tablet aziendali controllati, previa verifica. NON copiare la chiave "
      "privata.\r\n";
  EXPECT_EQ(readFile(note), expected);

  // A folder that cannot take the note: nothing happens, nothing is thrown.
  writeSetupInfo(dir / "data" / "COME_COLLEGARE_TABLET.txt" / "sotto", dir / "data" / "certs");
  EXPECT_EQ(readFile(note), expected);
}

// ---- LAN address ----------------------------------------------------------------------

TEST(LocalIP, EnvironmentValue) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"10.1.2.3", true},     {"192.168.0.250", true}, {"2001:DB8::7", true},  {"::ffff:10.0.0.1", true},
      {"fe80::1", true},      {"", false},             {" 10.1.2.3", false},  {"10.1.2.3 ", false},
      {"10.1.2.3\n", false},  {"10.1.2", false},       {"10.1.2.256", false}, {"pc-ufficio.lan", false},
      {"fe80::1%eth0", false}, {"[::1]", false},
  };
  for (const auto& c : cases) {
    auto v = lanIPFromEnv(c.value);
    EXPECT_EQ(v.has_value(), c.valid) << '"' << c.value << '"';
    if (v) {
      EXPECT_EQ(*v, c.value);  // exactly as written
    }
  }
}

TEST(LocalIP, ProbeChoice) {
  struct Case {
    std::string local;
    std::optional<std::string> chosen;
  } cases[] = {
      {"192.168.1.7", "192.168.1.7"}, {"::ffff:10.0.0.8", "10.0.0.8"}, {"127.0.0.1", std::nullopt},
      {"127.1.2.3", std::nullopt},    {"::ffff:127.0.0.1", std::nullopt}, {"2001:db8::1", std::nullopt},
      {"::1", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probeChoice(c.local), c.chosen) << c.local;
}

platform::InterfaceAddress iface(std::string name, bool up, bool loopback, const std::string& addr) {
  auto b = ipBytes(addr);
  return {std::move(name), up, loopback, std::vector<unsigned char>(b.begin(), b.end())};
}

TEST(LocalIP, InterfaceScanChoice) {
  using L = std::vector<platform::InterfaceAddress>;
  struct Case {
    const char* name;
    L list;
    std::optional<std::string> chosen;
  } cases[] = {
      {"vuota", {}, std::nullopt},
      {"solo loopback", {iface("lo", true, true, "127.0.0.1"), iface("lo", true, true, "::1")}, std::nullopt},
      {"prima utile",
       {iface("lo", true, true, "127.0.0.1"), iface("eth0", true, false, "fe80::2"),
        iface("eth0", true, false, "10.0.0.4"), iface("wlan0", true, false, "192.168.1.9")},
       "10.0.0.4"},
      {"interfaccia spenta saltata",
       {iface("eth0", false, false, "10.0.0.4"), iface("wlan0", true, false, "192.168.1.9")}, "192.168.1.9"},
      {"link-local saltato",
       {iface("eth0", true, false, "169.254.10.1"), iface("eth0", true, false, "172.16.0.3")}, "172.16.0.3"},
      {"loopback su interfaccia normale", {iface("eth0", true, false, "127.0.0.5")}, std::nullopt},
      {"indirizzo su interfaccia loopback", {iface("lo", true, true, "10.9.9.9")}, std::nullopt},
      {"solo IPv6", {iface("eth0", true, false, "2001:db8::5")}, std::nullopt},
      {"IPv4 in forma IPv6", {iface("eth0", true, false, "::ffff:10.1.1.1")}, "10.1.1.1"},
      {"pubblico", {iface("eth0", true, false, "203.0.113.5")}, "203.0.113.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(scanChoice(c.list), c.chosen) << c.name;
}

TEST(LocalIP, RulesInOrder) {
  int probes = 0, scans = 0;
  std::optional<std::string> probeAnswer;
  std::vector<platform::InterfaceAddress> scanAnswer;
  auto probe = [&]() {
    ++probes;
    return probeAnswer;
  };
  auto scan = [&]() {
    ++scans;
    return scanAnswer;
  };
  struct Case {
    const char* name;
    std::string env;
    std::optional<std::string> probe;
    std::vector<platform::InterfaceAddress> scan;
    std::string result;
    int probes, scans;
  } cases[] = {
      {"ambiente", "10.5.5.5", "192.168.1.2", {iface("eth0", true, false, "172.16.1.1")}, "10.5.5.5", 0, 0},
      {"ambiente con spazio", " 10.5.5.5", "192.168.1.2", {}, "192.168.1.2", 1, 0},
      {"sonda", "", "192.168.1.2", {iface("eth0", true, false, "172.16.1.1")}, "192.168.1.2", 1, 0},
      {"sonda loopback", "", "127.0.0.1", {iface("eth0", true, false, "172.16.1.1")}, "172.16.1.1", 1, 1},
      {"nessuna sonda", "", std::nullopt, {iface("eth0", true, false, "172.16.1.1")}, "172.16.1.1", 1, 1},
      {"nessuna rete", "", std::nullopt, {iface("lo", true, true, "127.0.0.1")}, "127.0.0.1", 1, 1},
  };
  for (const auto& c : cases) {
    probes = scans = 0;
    probeAnswer = c.probe;
    scanAnswer = c.scan;
    EXPECT_EQ(chooseLocalIP(c.env, probe, scan), c.result) << c.name;
    EXPECT_EQ(probes, c.probes) << c.name;
    EXPECT_EQ(scans, c.scans) << c.name;
  }
}

TEST(LocalIP, EnvironmentWinsOnThisMachine) {
  {
    test::ScopedEnv env("ORVANTA_LAN_IP", "10.99.0.1");
    EXPECT_EQ(localIP(), "10.99.0.1");
  }
  {
    test::ScopedEnv env("ORVANTA_LAN_IP", " 10.99.0.1");
    std::string ip = localIP();
    EXPECT_NE(ip, " 10.99.0.1");
    EXPECT_TRUE(lanIPFromEnv(ip)) << ip;
  }
  test::ScopedEnv env("ORVANTA_LAN_IP", std::nullopt);
  std::string ip = localIP();
  EXPECT_TRUE(lanIPFromEnv(ip)) << ip;
  EXPECT_EQ(ip, chooseLocalIP("", outgoingProbe, platform::interfaceAddresses));
}

TEST(LocalIP, RealProbeAndInterfaces) {
  auto list = platform::interfaceAddresses();
  bool loopbackSeen = false;
  std::set<std::string> v4;
  for (const auto& a : list) {
    EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16) << a.interfaceName;
    EXPECT_FALSE(a.interfaceName.empty());
    if (a.ip.size() == 4) {
      v4.insert(boost::asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}).to_string());
      if (a.ip[0] == 127 && a.loopback && a.up) loopbackSeen = true;
    }
  }
  EXPECT_TRUE(loopbackSeen) << "nessuna interfaccia loopback con 127.x";
  // The probe only picks among the machine's own addresses.
  if (auto local = outgoingProbe()) {
    if (auto chosen = probeChoice(*local)) {
      EXPECT_TRUE(v4.contains(*chosen)) << *chosen;
    }
  }
}

}  // namespace
}  // namespace ov
