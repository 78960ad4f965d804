#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace brimvale {

// Every error of our own that reaches a user carries a localized description.
class LocalizedError : public std::exception {
 public:
  [[nodiscard]] virtual std::string errorDescription() const = 0;
};

// A JSON text that does not decode as the expected record (not JSON, a missing
// member, a wrong type, an unknown enumeration value). Distinct from ProtocolError
// so callers can tell the decoder's own failure apart, as the protocol requires.
class JSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure reported by the cryptography library (key agreement refused, AEAD
// authentication failure, ...), passed on as its own error type.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one helper that turns any caught exception into the text shown to a user.
std::string localizedDescription(const std::exception& error);
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace brimvale
