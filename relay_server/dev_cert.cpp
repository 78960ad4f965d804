/*
 * Builds a certificate authority and a server certificate in memory with OpenSSL, then writes them
 * out as PEM files. Names are checked and the directory is created before a key is generated, and
 * both certificates are signed before the first file is opened, so a failure until then leaves
 * existing files untouched. Each certificate takes the same path: newCertificate, issuer name,
 * extensions, sign, because the signature covers what was set before it.
 */
#include "relay_server/dev_cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace brimvale::relay {

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BigNumber = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

[[noreturn]] void fail(const std::string& what) {
  throw CertificateError("cannot make the development certificate: " + what);
}

bool isIPAddress(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

// `value` is OpenSSL's configuration syntax. The context lets "hash" read the subject's public key
// and "keyid" the issuer's key identifier, so both must be set before. X509_add_ext stores a copy,
// so the local extension is still freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) fail("extension " + value);
}

Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, long days) {
  Certificate certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) fail("certificate");
  BigNumber serial(BN_new());
  // 127 random bits keep the serial number positive within 16 bytes, and a repeat improbable.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr)
    fail("serial number");
  // Both offsets count from now; starting an hour back tolerates a peer whose clock runs behind.
  // 825 days become 71280000 seconds.
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 24 * 3600) == nullptr)
    fail("validity");
  auto* name = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1)
    fail("subject");
  if (X509_set_pubkey(certificate.get(), key) != 1) fail("public key");
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
  // X509_sign returns the signature's length, so success is any positive number.
  if (X509_sign(certificate, key, EVP_sha256()) <= 0) fail("signature");
}

void writeFile(const std::filesystem::path& path, mode_t mode, const std::function<int(FILE*)>& write) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail(path.string() + ": " + std::strerror(errno));
  // An existing file keeps its old mode through O_CREAT; set it explicitly.
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    fail(path.string() + ": " + std::strerror(errno));
  }
  // Once fdopen succeeds, the stream owns fd; until then each error path closes it by hand.
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    fail(path.string());
  }
  // fflush comes before fsync, which sees only what has reached the kernel. fclose stands first in
  // the condition below, so the stream is closed even after a failed write.
  const bool written = write(file) == 1;
  const bool flushed = std::fflush(file) == 0 && ::fsync(fd) == 0;
  if (std::fclose(file) != 0 || !written || !flushed) fail(path.string() + ": write");
}

}  // namespace

bool isCertificateName(const std::string& name) {
  // Addresses go first because ':' is not among the characters allowed below; *.example.test
  // passes there, an underscore does not.
  if (isIPAddress(name)) return true;
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '*';
  });
}

void writeDevelopmentCertificates(const std::filesystem::path& directory,
                                  const std::vector<std::string>& names) {
  if (names.empty()) fail("no names");
  std::string alternativeNames;
  for (const auto& name : names) {
    // Names are joined into one extension text below, so anything but a plain
    // host name or address (a comma, say) would smuggle in further entries.
    if (!isCertificateName(name)) fail("invalid name " + name);
    if (!alternativeNames.empty()) alternativeNames += ',';
    alternativeNames += (isIPAddress(name) ? "IP:" : "DNS:") + name;
  }
  // The error_code overload turns a failure into a CertificateError; an existing directory is
  // none.
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) fail(directory.string() + ": " + ec.message());

  const auto authorityKey = newKey();
  const auto authority = newCertificate(authorityKey.get(), "Brimvale development CA", 3650);
  X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get()));
  // pathlen:0 lets this authority sign end certificates but no further authority.
  addExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  sign(authority.get(), authorityKey.get());

  const auto serverKey = newKey();
  const auto server = newCertificate(serverKey.get(), names.front(), 825);
  // Verifiers find the signer by name, so this must equal the authority's subject.
  X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get()));
  addExtension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  addExtension(server.get(), authority.get(), NID_subject_key_identifier, "hash");
  // Copies the authority's key identifier, and fails if the authority has none yet.
  addExtension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
  addExtension(server.get(), authority.get(), NID_subject_alt_name, alternativeNames);
  sign(server.get(), authorityKey.get());

  // A null cipher writes the key unencrypted, so no passphrase is asked for.
  writeFile(directory / "key.pem", 0600, [&](FILE* file) {
    return PEM_write_PrivateKey(file, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  writeFile(directory / "cert.pem", 0644, [&](FILE* file) { return PEM_write_X509(file, server.get()); });
  writeFile(directory / "ca.pem", 0644, [&](FILE* file) { return PEM_write_X509(file, authority.get()); });
}

}  // namespace brimvale::relay
