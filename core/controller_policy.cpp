/*
 * Decides from flags, scene changes and times given by the caller when the controller app is
 * unlocked, when work stops for the background and starts again, whether a reply or status is
 * still in time, and whether a slide may lock. AppAccessPolicy carries state from call to call:
 * beginAuthentication hands out an identifier, finishAuthentication takes a result only for that
 * identifier, and a move to the background clears the grant and the identifier. The scene, window,
 * lock and slide rules store nothing, so their callers must keep what comes back.
 */
#include "core/controller_policy.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "core/errors.h"

namespace brimvale {

UUID UUID::random() {
  UUID uuid;
  if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1) {
    throw CryptoError("the random generator failed");
  }
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10, the marks of a
  // random UUID: 0xAB in byte 6 turns into 0x4B. The other 122 bits stay random.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

std::string UUID::text() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string result;
  result.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) result.push_back('-');
    result.push_back(digits[bytes[i] >> 4]);
    result.push_back(digits[bytes[i] & 0x0F]);
  }
  return result;
}

namespace {
// Indexed by the numeric value of HostScene, so the order must match the enumerators; fromRawValue
// casts the index back.
constexpr std::array<std::string_view, 3> kScenes{"active", "inactive", "background"};
}  // namespace

std::string_view rawValue(HostScene scene) {
  return kScenes.at(static_cast<std::size_t>(scene));
}

template <>
std::optional<HostScene> fromRawValue<HostScene>(std::string_view raw) {
  for (std::size_t i = 0; i < kScenes.size(); ++i) {
    if (kScenes[i] == raw) return static_cast<HostScene>(i);
  }
  return std::nullopt;
}

bool AppAccessPolicy::allowsAccess() const noexcept {
  return foreground_ && (!enabled_ || authorized_);
}

bool AppAccessPolicy::shouldAutomaticallyAuthenticate() const noexcept {
  // A failed attempt leaves attempted_ set, so no prompt starts by itself again until the
  // background or a changed setting clears it.
  return enabled_ && scene_ == HostScene::active && !authorized_ && !attempted_ && !pending_;
}

void AppAccessPolicy::transition(HostScene to) noexcept {
  scene_ = to;
  switch (to) {
    case HostScene::background:
      // Leaving the foreground ends the period: the owner authenticates again.
      foreground_ = false;
      authorized_ = false;
      attempted_ = false;
      pending_.reset();
      break;
    case HostScene::active:
      foreground_ = true;
      break;
    // Inactive keeps the grant: active, inactive, active needs no new authentication.
    case HostScene::inactive:
      break;
  }
}

void AppAccessPolicy::setEnabled(bool enabled) noexcept {
  // Setting the same value again must not drop a grant or a pending authentication.
  if (enabled == enabled_) return;
  enabled_ = enabled;
  authorized_ = false;
  attempted_ = false;
  pending_.reset();
}

std::optional<UUID> AppAccessPolicy::beginAuthentication() {
  // `attempted` only stops the automatic start; an explicit request may retry.
  if (!enabled_ || scene_ != HostScene::active || authorized_ || pending_) return std::nullopt;
  pending_ = UUID::random();
  attempted_ = true;
  return pending_;
}

bool AppAccessPolicy::finishAuthentication(const UUID& id, bool succeeded) noexcept {
  if (!pending_ || *pending_ != id) return false;
  // A result that arrives in the background must not unlock the next period; the
  // identifier stays pending until the background transition clears it.
  if (!enabled_ || scene_ == HostScene::background) return false;
  pending_.reset();
  authorized_ = succeeded;
  return true;
}

namespace ControllerScenePolicy {

Action apply(HostScene to, bool stoppedForBackground) noexcept {
  switch (to) {
    case HostScene::active:
      // The values are stop, start and the new stoppedForBackground. Clearing the flag here keeps
      // a second active from starting again.
      return {false, stoppedForBackground, false};
    case HostScene::inactive:
      // The flag is passed on, so background, inactive, active still ends in a start.
      return {false, false, stoppedForBackground};
    case HostScene::background:
      return {true, false, true};
  }
  return {false, false, stoppedForBackground};
}

bool allowAutoStart(bool runnerExists, bool authFailed) noexcept {
  return !runnerExists && !authFailed;
}

}  // namespace ControllerScenePolicy

bool ResponseWindow::accepts(const std::optional<std::string>& replyTo, double now) const noexcept {
  // The upper bound is exclusive: 11.9 seconds is accepted, 12.0 is not. A time before startedAt
  // is refused.
  return replyTo && *replyTo == requestID && now >= startedAt && now - startedAt < 12.0;
}

bool ResponseWindow::isFresh(bool connected, double now) const noexcept {
  return connected && now >= startedAt && now - startedAt < 15.0;
}

namespace ControllerLockPolicy {

bool mayRequest(bool authenticated, bool fresh, bool locking,
                const std::optional<Message>& snapshot) noexcept {
  if (!authenticated || !fresh || locking || !snapshot) return false;
  if (snapshot->calibrated != true) return false;
  return snapshot->state == LockState::locked || snapshot->state == LockState::unlocked;
}

}  // namespace ControllerLockPolicy

namespace SlideLockPolicy {

double progress(double distance, double travel) noexcept {
  if (!std::isfinite(distance) || !std::isfinite(travel) || !(travel > 0)) return 0;
  const double ratio = distance / travel;
  // A backward drag counts as 0. A distance of 47 over a travel of 50 gives 0.94, which just
  // reaches completionThreshold.
  if (!(ratio > 0)) return 0;
  return std::min(ratio, 1.0);
}

bool mayCommit(double progress, double verticalOffset, double trackHeight, bool enabled,
               bool sameContext) noexcept {
  return enabled && sameContext && std::isfinite(progress) && progress >= completionThreshold &&
         progress <= 1.0 && std::isfinite(verticalOffset) && std::isfinite(trackHeight) && trackHeight > 0 &&
         std::fabs(verticalOffset) <= trackHeight;
}

}  // namespace SlideLockPolicy

}  // namespace brimvale
