#pragma once

#include <boost/system/system_error.hpp>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace brimvale {

// A relay answer whose HTTP status lies outside 200-299. Redirects are never
// followed, so a 3xx status is reported here as well.
class RelayError : public LocalizedError {
 public:
  explicit RelayError(int code);

  [[nodiscard]] int code() const noexcept { return code_; }
  [[nodiscard]] std::string errorDescription() const override;
  // "HTTP <code>", for logs and the --json error member; never localized.
  [[nodiscard]] const char* what() const noexcept override;

  bool operator==(const RelayError& other) const noexcept { return code_ == other.code_; }

 private:
  int code_;
  std::string what_;
};

// A token that cannot go into an HTTP header as it stands: anything but printable
// ASCII without spaces (a line break would add header lines of its own). Found
// before any request is made.
class InvalidTokenError : public LocalizedError {
 public:
  [[nodiscard]] std::string errorDescription() const override;
  [[nodiscard]] const char* what() const noexcept override { return "invalid token"; }
};

// Throws InvalidTokenError unless `token` is one or more printable ASCII
// characters other than space.
void requireHeaderToken(std::string_view token);

// The relay answered a WebSocket upgrade with an HTTP status instead of switching
// protocols. It stays a transport failure (the network error Beast reports), and
// also carries the status, so that the agent can tell credentials the relay no
// longer knows (401/403: revoked, or an enrollment removed unclaimed) from a
// connection that merely failed.
class RelayUpgradeRefused : public boost::system::system_error {
 public:
  RelayUpgradeRefused(const boost::system::error_code& error, int status)
      : boost::system::system_error(error, "HTTP " + std::to_string(status)), status_(status) {}

  [[nodiscard]] int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace brimvale
