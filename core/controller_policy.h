#pragma once

// Rules of the controller application that live in the shared core: the app's own
// access lock, scene handling, the response window, the lock-request rule and the
// slide-to-lock gesture. Pure values; the application supplies clocks, prompts and
// connections.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"
#include "core/protocol.h"

namespace brimvale {

// A 128-bit identifier. Random ones are version 4 and come from the cryptographic
// random generator, so a pending authentication cannot be guessed or collide.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  static UUID random();
  // Canonical lower-case 8-4-4-4-12 text.
  [[nodiscard]] std::string text() const;
  auto operator<=>(const UUID&) const = default;
};

enum class HostScene { active, inactive, background };
std::string_view rawValue(HostScene scene);
template <>
std::optional<HostScene> fromRawValue<HostScene>(std::string_view raw);

// The controller's access lock: whether the owner must authenticate before the app
// may be used in the current foreground period.
class AppAccessPolicy {
 public:
  explicit AppAccessPolicy(bool enabled) noexcept : enabled_(enabled) {}

  [[nodiscard]] bool enabled() const noexcept { return enabled_; }
  [[nodiscard]] HostScene scene() const noexcept { return scene_; }
  [[nodiscard]] bool authorized() const noexcept { return authorized_; }
  [[nodiscard]] bool attempted() const noexcept { return attempted_; }
  [[nodiscard]] const std::optional<UUID>& pending() const noexcept { return pending_; }
  [[nodiscard]] bool foreground() const noexcept { return foreground_; }

  [[nodiscard]] bool allowsAccess() const noexcept;
  [[nodiscard]] bool shouldAutomaticallyAuthenticate() const noexcept;

  void transition(HostScene to) noexcept;
  void setEnabled(bool enabled) noexcept;
  // Starts an authentication and returns its identifier, or nullopt (and changes
  // nothing) when none may start now.
  std::optional<UUID> beginAuthentication();
  // Applies the result of the authentication `id`; false (and nothing changed) when
  // it is not the one pending or arrives while disabled or in the background.
  bool finishAuthentication(const UUID& id, bool succeeded) noexcept;

  bool operator==(const AppAccessPolicy&) const = default;

 private:
  bool enabled_;
  HostScene scene_ = HostScene::inactive;
  bool authorized_ = false;
  bool attempted_ = false;
  std::optional<UUID> pending_;
  bool foreground_ = false;
};

namespace ControllerScenePolicy {
struct Action {
  bool stop = false;
  bool start = false;
  bool stoppedForBackground = false;
  bool operator==(const Action&) const = default;
};
Action apply(HostScene to, bool stoppedForBackground) noexcept;
bool allowAutoStart(bool runnerExists, bool authFailed) noexcept;
}  // namespace ControllerScenePolicy

// The request in flight, timed on one monotonic clock in seconds.
struct ResponseWindow {
  std::string requestID;
  double startedAt = 0;

  // The reply answers this request and arrived within 12 seconds.
  [[nodiscard]] bool accepts(const std::optional<std::string>& replyTo, double now) const noexcept;
  // The status obtained by this request is younger than 15 seconds.
  [[nodiscard]] bool isFresh(bool connected, double now) const noexcept;
};

namespace ControllerLockPolicy {
// A lock may be requested only for a fresh, calibrated status that knows the state.
bool mayRequest(bool authenticated, bool fresh, bool locking,
                const std::optional<Message>& snapshot) noexcept;
}  // namespace ControllerLockPolicy

namespace SlideLockPolicy {
inline constexpr double completionThreshold = 0.94;
// The share of the track covered, in [0, 1]; 0 for unusable input.
double progress(double distance, double travel) noexcept;
bool mayCommit(double progress, double verticalOffset, double trackHeight, bool enabled,
               bool sameContext) noexcept;
}  // namespace SlideLockPolicy

// What a slide gesture was started against; the gesture commits only if it is the
// same when it ends.
struct LockInteractionContext {
  UUID connection;
  std::string bootID;
  std::string revision;
  bool operator==(const LockInteractionContext&) const = default;
};

}  // namespace brimvale
