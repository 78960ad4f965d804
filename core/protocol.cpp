/*
 * Maps protocol enums to their wire names and back, gives each error a name and a user-facing
 * text, and supplies the clocks. Wire names live in arrays indexed by enumerator value, used in
 * both directions. An error's Chinese text doubles as its translation key, which errorDescription
 * passes to L10n. The clocks read the system unless an Override has installed replacements, which
 * are shared by the whole process.
 */
#include "core/protocol.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/l10n.h"

namespace brimvale {

namespace {
// Position is meaning: each name must sit at the index equal to its enumerator's value, so
// reordering either side changes what goes over the wire.
constexpr std::array<std::string_view, 3> kLockStates{"locked", "unlocked", "unknown"};
constexpr std::array<std::string_view, 5> kKinds{"statusRequest", "status", "lock", "lockResult", "paired"};
constexpr std::array<std::string_view, 8> kOutcomes{
    "confirmed",      "alreadyLocked", "permissionRequired", "calibrationRequired",
    "sessionChanged", "unconfirmed",   "duplicate",          "failed"};

// The comparison is exact and case-sensitive: "unlocked" is found at index 1 and becomes the
// enumerator with value 1, while "Unlocked" gives nullopt.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view raw) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == raw) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

// at throws std::out_of_range for a value outside the table, as can come from a cast, instead of
// reading past its end.
std::string_view rawValue(LockState value) {
  return kLockStates.at(static_cast<std::size_t>(value));
}
std::string_view rawValue(MessageKind value) {
  return kKinds.at(static_cast<std::size_t>(value));
}
std::string_view rawValue(LockOutcome value) {
  return kOutcomes.at(static_cast<std::size_t>(value));
}

template <>
std::optional<LockState> fromRawValue<LockState>(std::string_view raw) {
  return lookup<LockState>(kLockStates, raw);
}
template <>
std::optional<MessageKind> fromRawValue<MessageKind>(std::string_view raw) {
  return lookup<MessageKind>(kKinds, raw);
}
template <>
std::optional<LockOutcome> fromRawValue<LockOutcome>(std::string_view raw) {
  return lookup<LockOutcome>(kOutcomes, raw);
}

std::string_view ProtocolError::caseName() const noexcept {
  switch (code_) {
    case Code::invalidMessage:
      return "invalidMessage";
    case Code::invalidPairing:
      return "invalidPairing";
    case Code::insecureEndpoint:
      return "insecureEndpoint";
    case Code::expiredPairing:
      return "expiredPairing";
    case Code::invalidKey:
      return "invalidKey";
    case Code::invalidProof:
      return "invalidProof";
    case Code::duplicateCommand:
      return "duplicateCommand";
    case Code::journalFull:
      return "journalFull";
    case Code::unavailable:
      return "unavailable";
  }
  return "unavailable";
}

const char* ProtocolError::what() const noexcept {
  // Works without a copy because caseName returns views of whole string literals, which are
  // null-terminated and live as long as the program. A view of part of a string would break this.
  return caseName().data();
}

// These texts must match the translation table's keys character for character; with no match,
// English users see the Chinese text. Both key and proof failures share one message.
std::string_view ProtocolError::text(Code code) noexcept {
  switch (code) {
    case Code::invalidMessage:
      return "消息无效或已过期。请检查两台设备的自动日期与时间。";
    case Code::invalidPairing:
      return "配对链接无效。请使用 Mac 上生成的 Brimvale 二维码。";
    case Code::insecureEndpoint:
      return "服务器必须是没有路径、账户或查询参数的 HTTPS 地址。";
    case Code::expiredPairing:
      return "配对码已过期。请在 Mac 上重新配对。";
    case Code::invalidKey:
    case Code::invalidProof:
      return "设备身份验证失败。";
    case Code::duplicateCommand:
      return "这条指令已经处理，不会重复锁屏。";
    case Code::journalFull:
      return "指令记录已满，已拒绝执行。请稍后重试。";
    case Code::unavailable:
      return "设备未响应，无法确认当前状态。";
  }
  return "设备未响应，无法确认当前状态。";
}

std::string ProtocolError::errorDescription() const {
  // Translated at the time of the call, so the result follows the language then in force.
  return L10n::text(text(code_));
}

void fail(ProtocolError::Code code) {
  throw ProtocolError(code);
}

namespace Time {
namespace {
std::mutex gMutex;
std::function<std::int64_t()> gNow;
std::function<double()> gUptime;
// Lets the ordinary path skip the mutex; the functions themselves are touched only while holding
// it.
std::atomic<bool> gOverridden{false};
}  // namespace

std::int64_t now() {
  if (gOverridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(gMutex);
    // Runs with gMutex held, so a replacement clock must not call now or uptime or create an
    // Override, which would lock the same mutex again. The null test also covers an Override that
    // ended after the flag was read.
    if (gNow) return gNow();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

double uptime() {
  if (gOverridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(gMutex);
    if (gUptime) return gUptime();
  }
  // CLOCK_MONOTONIC on Linux does not advance while the system is suspended.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds with a fraction, unlike now, which counts whole milliseconds: 12 s and 500000000 ns
  // give 12.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Either function may be empty; that clock then keeps reading the system.
Override::Override(std::function<std::int64_t()> now, std::function<double()> uptime) {
  std::lock_guard lock(gMutex);
  gNow = std::move(now);
  gUptime = std::move(uptime);
  gOverridden.store(true, std::memory_order_release);
}

// Clears both clocks without bringing back earlier ones, so overrides do not nest: when an inner
// one ends, the outer one has no effect any more.
Override::~Override() {
  std::lock_guard lock(gMutex);
  gNow = nullptr;
  gUptime = nullptr;
  gOverridden.store(false, std::memory_order_release);
}
}  // namespace Time

}  // namespace brimvale
