/*
 * Makes a throw-away certificate authority and a server certificate signed by it, both on P-256
 * keys, and writes them as PEM files. MakeSelfSignedPair creates both keys and builds the
 * authority through MakeCertificate. It then builds the server certificate with its subject names
 * and writes the authority's certificate, the server's certificate and the server's key into the
 * folder. The authority's private key is never written, so nothing more can be signed with it once
 * the call returns. OpenSSL objects are owned by unique_ptrs that use OpenSSL's free functions.
 */
#include "fwservice/self_signed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace tessel::fwservice {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Takes the earliest queued OpenSSL error, if there is one, and appends its text to what.
std::string OpenSslError(const char* what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + (code != 0 ? std::string(": ") + text : std::string());
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set so that values such as "hash" and "keyid:always" can be computed;
  // no configuration database is used.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` named `commonName`, signed by issuer/issuerKey (or by
// itself when issuer is null).
CertPtr MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                        const std::vector<std::pair<int, std::string>>& extensions) {
  CertPtr cert(X509_new());
  // Version 2 is X.509 v3, which the extensions need.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the 16 bytes a positive DER integer.
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serialSet) return nullptr;
  // Valid from one hour ago, so a client whose clock is a little behind still accepts it, and for
  // 30 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tessel-fwservice"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // For the authority, issuer and subject are the same name, which makes it self-signed.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return nullptr;
  for (const auto& [nid, value] : extensions)
    if (!AddExtension(cert.get(), signer, nid, value)) return nullptr;
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool WritePem(const std::string& path, mode_t mode, X509* cert, EVP_PKEY* key) {
  // The mode applies only when the file is created; the server key gets 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  const bool ok = cert ? PEM_write_X509(file, cert) == 1
                       : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose is checked as well, since buffered data is written only then.
  return std::fclose(file) == 0 && ok;
}

// True for an IPv4 or IPv6 literal, which then enters the names as IP rather than DNS.
bool IsAddress(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

bool MakeSelfSignedPair(const std::string& folder, const std::vector<std::string>& extraHosts,
                        CertificateFiles& out, std::string& error) {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) {
    error = OpenSslError("cannot make a key");
    return false;
  }
  CertPtr ca = MakeCertificate(caKey.get(), "tessel-fwservice throw-away CA", nullptr, nullptr,
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  if (!ca) {
    error = OpenSslError("cannot make the authority's certificate");
    return false;
  }
  // These names are always present, whatever the host.
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& host : extraHosts) {
    // A name with a comma would add names of its own choosing.
    if (host.empty() || host.find_first_of(", ") != std::string::npos) continue;
    names += (IsAddress(host) ? ",IP:" : ",DNS:") + host;
  }
  CertPtr server = MakeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(),
                                   {{NID_basic_constraints, "critical,CA:FALSE"},
                                    {NID_key_usage, "critical,digitalSignature"},
                                    {NID_ext_key_usage, "serverAuth"},
                                    {NID_subject_alt_name, names},
                                    {NID_authority_key_identifier, "keyid:always"}});
  if (!server) {
    error = OpenSslError("cannot make the server's certificate");
    return false;
  }
  // A folder without a trailing slash gets one; an empty folder leaves the files in the working
  // directory.
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  out = {base + "ca.pem", base + "server.pem", base + "server-key.pem"};
  if (!WritePem(out.caFile, 0644, ca.get(), nullptr) || !WritePem(out.certFile, 0644, server.get(), nullptr) ||
      !WritePem(out.keyFile, 0600, nullptr, serverKey.get())) {
    error = "cannot write the certificate files into " + folder;
    return false;
  }
  return true;
}

}  // namespace tessel::fwservice
