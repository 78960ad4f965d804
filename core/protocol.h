#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace brimvale {

enum class LockState { locked, unlocked, unknown };
enum class MessageKind { statusRequest, status, lock, lockResult, paired };
enum class LockOutcome {
  confirmed,
  alreadyLocked,
  permissionRequired,
  calibrationRequired,
  sessionChanged,
  unconfirmed,
  duplicate,
  failed,
};

std::string_view rawValue(LockState value);
std::string_view rawValue(MessageKind value);
std::string_view rawValue(LockOutcome value);

// Construction from a raw string: exact, case-sensitive, no fallback case.
template <class E>
std::optional<E> fromRawValue(std::string_view raw);
template <>
std::optional<LockState> fromRawValue<LockState>(std::string_view raw);
template <>
std::optional<MessageKind> fromRawValue<MessageKind>(std::string_view raw);
template <>
std::optional<LockOutcome> fromRawValue<LockOutcome>(std::string_view raw);

class ProtocolError : public LocalizedError {
 public:
  enum class Code {
    invalidMessage,
    invalidPairing,
    insecureEndpoint,
    expiredPairing,
    invalidKey,
    invalidProof,
    duplicateCommand,
    journalFull,
    unavailable,
  };

  explicit ProtocolError(Code code) noexcept : code_(code) {}
  [[nodiscard]] Code code() const noexcept { return code_; }
  // The case name as the protocol spells it ("invalidPairing", ...).
  [[nodiscard]] std::string_view caseName() const noexcept;
  [[nodiscard]] const char* what() const noexcept override;
  [[nodiscard]] std::string errorDescription() const override;
  bool operator==(const ProtocolError& other) const noexcept { return code_ == other.code_; }

  // The untranslated (development-language) text of a case.
  static std::string_view text(Code code) noexcept;

 private:
  Code code_;
};

// Shorthands: throw ProtocolError(ProtocolError::Code::x).
[[noreturn]] void fail(ProtocolError::Code code);

// The two clocks of the protocol. Tests replace them with Time::Override.
namespace Time {
// Wall-clock milliseconds since 1970, truncated toward zero.
std::int64_t now();
// Monotonic seconds since boot, not counting time spent suspended.
double uptime();

// While alive, now()/uptime() answer from the given functions (null = keep real).
class Override {
 public:
  Override(std::function<std::int64_t()> now, std::function<double()> uptime);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;
};
}  // namespace Time

}  // namespace brimvale
