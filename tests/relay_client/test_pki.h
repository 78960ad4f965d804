/*
 * Creates P-256 keys and X.509 certificates in memory and hands them out as PEM text. All
 * certificates come from one builder, which signs with the issuer's key when there is one and
 * otherwise lets the certificate sign itself; the CA and the untrusted certificate both arise that
 * way. The CA pair is made on construction and signs each certificate issued later. A client has
 * to read SSL_CERT_FILE after the CA was written, and while this object lives, because its
 * destructor deletes the file.
 */
#pragma once

// A throw-away certificate authority for TLS tests: a CA, certificates it signs
// (for 127.0.0.1, for another host name, already expired) and a self-signed
// certificate nobody trusts. The CA is written to a file that SSL_CERT_FILE names,
// which is how clients trust a private relay.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace brimvale::test {

struct Identity {
  // Holds just the one certificate, without the CA that signed it, so a client must already know
  // that CA.
  std::string certificatePEM;
  std::string keyPEM;
};

class TestPKI {
 public:
  TestPKI() {
    // The key has to exist first, because the CA certificate contains it and is signed with it.
    caKey_ = generateKey();
    ca_ = makeCertificate("Brimvale Test CA", caKey_.get(), nullptr, nullptr, {}, 0, 86400, true);
  }

  // A certificate for `subjectAltName` (OpenSSL syntax, "IP:127.0.0.1,DNS:localhost").
  Identity issue(const std::string& subjectAltName, long notBefore = -3600, long notAfter = 86400) const {
    // The two times are offsets in seconds from now. With -7200 and -3600, for example, the
    // certificate expired an hour ago.
    auto key = generateKey();
    auto certificate = makeCertificate("relay", key.get(), ca_.get(), caKey_.get(), subjectAltName, notBefore,
                                       notAfter, false);
    return {pem(certificate.get()), pem(key.get())};
  }

  // A certificate for 127.0.0.1 that signs itself.
  static Identity selfSigned() {
    auto key = generateKey();
    auto certificate =
        makeCertificate("relay", key.get(), nullptr, nullptr, "IP:127.0.0.1", -3600, 86400, false);
    return {pem(certificate.get()), pem(key.get())};
  }

  [[nodiscard]] std::string caPEM() const { return pem(ca_.get()); }

  // Writes the CA to a temporary file and points SSL_CERT_FILE at it.
  void trustForThisProcess() {
    // The process id keeps test programs that run at the same time from overwriting each other's
    // file.
    caFile_ =
        std::filesystem::temp_directory_path() / ("brimvale-test-ca-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the variable names it.
    std::ofstream(caFile_) << caPEM();
    ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  }

  ~TestPKI() {
    // The path is empty unless the CA was written out, in which case there is nothing to remove.
    if (!caFile_.empty()) std::filesystem::remove(caFile_);
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

  static Key generateKey() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    return key;
  }

  static void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    // A certificate without an issuer is named as its own. The context also supplies the public
    // key from which the "hash" identifier is computed.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) throw std::runtime_error("bad extension " + value);
    // The certificate takes a copy, so the extension is still owned here and freed next. -1
    // appends it at the end.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }

  static Certificate makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                                     EVP_PKEY* issuerKey, const std::string& subjectAltName, long notBefore,
                                     long notAfter, bool isCA) {
    static long serial = 1;
    Certificate certificate(X509_new(), &X509_free);
    // The field counts from zero: 2 means version 3, the one that permits extensions.
    X509_set_version(certificate.get(), 2);
    // Each certificate made in this process gets its own number, so no two under the same issuer
    // name share one.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfter);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // For a self-signed certificate the issuer is its own subject, which must therefore be filled
    // in before this line.
    X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    addExtension(certificate.get(), issuer, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "CA:FALSE");
    if (isCA) {
      addExtension(certificate.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      addExtension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
      addExtension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
    }
    addExtension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
    if (!subjectAltName.empty())
      addExtension(certificate.get(), issuer, NID_subject_alt_name, subjectAltName);
    // Signing comes last because the signature covers everything set above. A result of zero means
    // failure.
    if (X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
      throw std::runtime_error("signing failed");
    }
    return certificate;
  }

  template <class Write>
  static std::string drain(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    write(bio.get());
    // The pending count is the exact size of the PEM text, so one read fetches it all.
    std::string out(BIO_ctrl_pending(bio.get()), '\0');
    BIO_read(bio.get(), out.data(), static_cast<int>(out.size()));
    return out;
  }
  static std::string pem(X509* certificate) {
    return drain([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
  }
  static std::string pem(EVP_PKEY* key) {
    return drain(
        [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }

  // A unique_ptr with a function pointer as deleter cannot be default-constructed, so both start
  // out null with their deleter until the constructor assigns them.
  Key caKey_{nullptr, &EVP_PKEY_free};
  Certificate ca_{nullptr, &X509_free};
  std::filesystem::path caFile_;
};

}  // namespace brimvale::test
