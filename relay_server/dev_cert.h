#pragma once

// A development certificate authority and a server certificate signed by it,
// for running a relay locally or in tests. Clients trust the authority through
// SSL_CERT_FILE.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace brimvale::relay {

class CertificateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes ca.pem (the authority's certificate), cert.pem (the server certificate
// for `names`) and key.pem (the server's private key, mode 0600) into `directory`,
// which is created when missing. Names that are IP addresses become IP entries of
// the subject alternative names, the others DNS entries. Keys are EC P-256. The
// authority's own private key is discarded. The server certificate also serves
// as a client certificate (a development cluster node shows it to NATS).
void writeDevelopmentCertificates(const std::filesystem::path& directory,
                                  const std::vector<std::string>& names);

// True for a text usable as a certificate name: an IPv4/IPv6 address or a DNS name.
bool isCertificateName(const std::string& name);

}  // namespace brimvale::relay
