/*
 * Builds a test PKI in a directory. Two self-signed CAs, "ca" and "untrusted-ca", are loaded when
 * both of their files exist and made otherwise. Each kind then gets a leaf certificate that varies
 * the server certificate: another host, upper-case host, expired, not yet valid, or signed by the
 * untrusted CA. Existing leaf files are kept, so only missing ones are made. New leaves share one
 * lazily generated RSA key, and everything is written as PEM to "<name>.pem" and "<name>-key.pem".
 */
#include "server/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

namespace zarn::refserver {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Seconds in a day; validity bounds are offsets in seconds from the current time.
constexpr long kDay = 24 * 3600;

// A 2048-bit RSA key, or an empty pointer on failure.
KeyPtr NewKey() { return KeyPtr(EVP_RSA_gen(2048), EVP_PKEY_free); }

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set so that values such as "hash" can be derived from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Signs a certificate for `cn` with `issuer_key` (self-signed when issuer is null).
CertPtr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                 bool is_ca, long not_before, long not_after, long serial) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert) return cert;
  // Version value 2 means X.509 v3, which allows the extensions added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zarn test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as issuer and is signed with its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // The subject alternative name DNS:cn is what host checks compare, so otherhost and wrongcase
    // differ from the host there too.
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + cn).c_str());
  }
  // A failed extension or signature yields an empty pointer.
  if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    cert.reset();
  }
  return cert;
}

// Writes the certificate when one is given, otherwise the key unencrypted. A failing fclose also
// reports failure.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

struct Authority {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
};

bool LoadOrMakeCa(const std::string& dir, const std::string& name, const std::string& cn,
                  Authority* ca) {
  const std::string cert_path = dir + "/" + name + ".pem", key_path = dir + "/" + name + "-key.pem";
  // Both files must exist to load. If either is missing, a new pair replaces them. A load that
  // fails returns false instead of making a new pair.
  if (Exists(cert_path) && Exists(key_path)) {
    FILE* f = std::fopen(cert_path.c_str(), "r");
    if (f == nullptr) return false;
    ca->cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "r");
    if (f == nullptr) return false;
    ca->key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return ca->cert && ca->key;
  }
  ca->key = NewKey();
  if (!ca->key) return false;
  // Valid from a day ago for 3650 days, with serial 1.
  ca->cert = MakeCert(ca->key.get(), cn, nullptr, nullptr, true, -kDay, 3650 * kDay, 1);
  return ca->cert && WritePem(cert_path, ca->cert.get(), nullptr) &&
         WritePem(key_path, nullptr, ca->key.get());
}

}  // namespace

const std::vector<std::string>& CertificateKinds() {
  static const std::vector<std::string> kinds = {"server",      "otherhost", "wrongcase",
                                                 "expired",     "notyetvalid", "untrusted"};
  return kinds;
}

bool MakeTestCertificates(const std::string& dir, const std::string& host, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  Authority ca, untrusted;
  if (!LoadOrMakeCa(dir, "ca", "Zarn Test CA", &ca)) return fail("cannot make ca.pem");
  if (!LoadOrMakeCa(dir, "untrusted-ca", "Zarn Unknown CA", &untrusted)) {
    return fail("cannot make untrusted-ca.pem");
  }
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Incremented for every kind, including skipped ones, so each kind keeps its base serial, 101 to
  // 106.
  long serial = 100;
  KeyPtr leaf_key(nullptr, EVP_PKEY_free);
  for (const std::string& kind : CertificateKinds()) {
    ++serial;
    const std::string cert_path = dir + "/" + kind + ".pem", key_path = dir + "/" + kind + "-key.pem";
    if (Exists(cert_path) && Exists(key_path)) continue;
    std::string cn = host;
    long from = -kDay, to = 825 * kDay;
    Authority* issuer = &ca;
    if (kind == "otherhost") cn = "otherhost.invalid";
    if (kind == "wrongcase") cn = upper;
    // Expired runs from 3 days ago to 1 day ago; not yet valid runs from tomorrow to 30 days
    // ahead.
    if (kind == "expired") from = -3 * kDay, to = -kDay;
    if (kind == "notyetvalid") from = kDay, to = 30 * kDay;
    if (kind == "untrusted") issuer = &untrusted;
    if (!leaf_key) leaf_key = NewKey();  // one key serves every leaf: key making is slow
    if (!leaf_key) return fail("cannot make a key");
    EVP_PKEY* key = leaf_key.get();
    CertPtr cert = MakeCert(key, cn, issuer->cert.get(), issuer->key.get(), false, from, to,
                            serial + std::time(nullptr) % 100000 * 100);
    if (!cert || !WritePem(cert_path, cert.get(), nullptr) || !WritePem(key_path, nullptr, key)) {
      return fail("cannot write " + cert_path);
    }
  }
  return true;
}

}  // namespace zarn::refserver
