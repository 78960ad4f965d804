#pragma once

// The agent's only contact with the screen lock: it observes whether this user's
// login session is locked, runs lock commands with an outcome that says whether the
// lock was really seen, and runs the per-OS-build calibration that has to pass
// before lock commands are accepted.
//
// Everything here lives on the one agent executor. lock() suspends only in its
// 150-millisecond sleeps, so the 1-second timer and the session events keep being
// handled while an attempt runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/user_defaults.h"
#include "core/protocol.h"
#include "platform/session_platform.h"

namespace brimvale {

// The desktop does not let applications post synthetic key events (a Wayland
// session, or X11 without XTest), so the keyboard-shortcut trigger stays unusable.
class SyntheticKeyAccessError : public LocalizedError {
 public:
  [[nodiscard]] std::string errorDescription() const override;
  [[nodiscard]] const char* what() const noexcept override { return "synthetic key events unavailable"; }
};

class LockService {
 public:
  // The pause between two observations inside a settle window. Tests replace it
  // with one that advances a virtual clock.
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  struct Options {
    // Default: a steady timer on the agent executor.
    Sleep sleep;
    // Whether the application is in front, which calibration requires so that the
    // user is watching. The headless agent has no window, so the default says yes.
    std::function<bool()> applicationActive;
    // The 1-second observation timer; tests call refresh() themselves instead.
    bool observationTimer = true;
  };

  static constexpr const char* verifiedBuildKey = "verifiedSystemBuild";
  static constexpr double settleWindowSeconds = 2.0;
  // How long a trigger's window stays open while the platform reports the lock
  // flag as not yet known: longer than a lock screen takes to give up when it
  // cannot take the keyboard.
  static constexpr double announcedLockWindowSeconds = 9.0;
  static constexpr std::chrono::milliseconds pollInterval{150};
  static constexpr double calibrationTimeoutSeconds = 15.0;

  LockService(boost::asio::any_io_executor executor, std::shared_ptr<platform::SessionPlatform> platform,
              UserDefaults defaults, Options options);
  LockService(boost::asio::any_io_executor executor, std::shared_ptr<platform::SessionPlatform> platform,
              UserDefaults defaults)
      : LockService(std::move(executor), std::move(platform), std::move(defaults), Options()) {}
  ~LockService();
  LockService(const LockService&) = delete;
  LockService& operator=(const LockService&) = delete;

  // Re-reads the session and updates the published values.
  void refresh();

  // Runs a lock command issued against the given boot and revision. Never throws;
  // the outcome says what happened. Cancelling the awaiting task stops the attempt
  // before the next trigger and answers unconfirmed; as usual with Asio, the
  // cancelled task's own next co_await then throws unless it turned that off with
  // this_coro::throw_if_cancelled(false).
  boost::asio::awaitable<LockOutcome> lock(std::optional<std::string> expectedBoot,
                                           std::optional<std::string> expectedRevision, std::string boot,
                                           std::int64_t expiresAt);

  // Both throw ProtocolError(unavailable) when their preconditions do not hold.
  void beginCalibration();
  void finishCalibration();
  // Asks the platform for synthetic key access and re-observes; throws
  // SyntheticKeyAccessError when the desktop cannot grant it.
  void requestSyntheticKeyAccess();

  // Published values.
  [[nodiscard]] LockState state() const { return state_; }
  [[nodiscard]] bool calibrated() const { return calibrated_; }
  [[nodiscard]] bool accessibilityGranted() const { return accessibilityGranted_; }
  [[nodiscard]] const std::string& calibrationMessage() const { return calibrationMessage_; }
  [[nodiscard]] bool sawCalibrationLock() const { return sawCalibrationLock_; }
  [[nodiscard]] const std::string& revision() const { return revision_; }

  // Observers are called after any published value was assigned (once per
  // refresh, since every observation assigns the permission flag), so a snapshot
  // taken inside the callback already sees the new values.
  using ObserverID = std::uint64_t;
  ObserverID addObserver(std::function<void()> observer);
  void removeObserver(ObserverID id);

  // Called with true when the system is about to sleep and false when it woke.
  std::function<void(bool)> onSleepChange;

 private:
  struct Attempt {
    bool attempted = false;
    bool locked = false;
  };

  boost::asio::awaitable<Attempt> attemptUntilObserved(std::int64_t expiresAt);
  bool fire(LockTrigger trigger);
  [[nodiscard]] bool lockObserved() const { return ownSession_ && rawFlag_ == true; }
  void handle(platform::SessionEvent event);
  void scheduleTick();
  void notify();
  void renewRevision();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<platform::SessionPlatform> platform_;
  UserDefaults defaults_;
  Options options_;

  LockState state_ = LockState::unknown;
  bool calibrated_ = false;
  bool accessibilityGranted_ = false;
  std::string calibrationMessage_;
  bool sawCalibrationLock_ = false;
  std::string revision_;

  std::optional<std::string> build_;
  std::optional<double> calibrationDeadline_;
  bool ownSession_ = false;
  std::optional<bool> rawFlag_;
  // The platform has a lock flag whose value it does not know yet.
  bool lockUndetermined_ = false;
  // How many observations have seen the lock: an attempt that a lock was seen
  // during is over even when the lock has gone by its own next look.
  std::uint64_t locksSeen_ = 0;

  boost::asio::steady_timer timer_;
  std::map<ObserverID, std::function<void()>> observers_;
  ObserverID nextObserver_ = 1;
  // Shared with every handler and coroutine this service starts; cleared on
  // destruction so that late completions do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brimvale
