#pragma once

// An in-process login session that tests and the demo drive by hand. It behaves
// like a desktop whose lock triggers work (or not, as configured): a trigger that
// locks makes the session report itself locked and announces it, and the session
// stays locked until someone unlocks it.
//
// Environment (read by fromEnvironment(), used when BRIMVALE_SESSION=simulated):
//   BRIMVALE_SIMULATED_TRIGGERS      comma-separated triggers that fire and lock
//                                    (default "privateLogin,appleMenu,keyShortcut";
//                                    an empty value means none can be fired)
//   BRIMVALE_SIMULATED_PREFLIGHT     "0" = synthetic key events are not allowed
//   BRIMVALE_SIMULATED_LOCKED        "1" = the session starts locked
//   BRIMVALE_SIMULATED_BUILD         the OS build it reports (default "simulated")
//   BRIMVALE_SIMULATED_UNLOCK_AFTER  seconds; after a calibration request locks the
//                                    session, the simulated user unlocks it again
//                                    after this delay (locks caused by lock commands
//                                    stay until unlocked through the control channel)
//   BRIMVALE_SIMULATED_CONTROL       path of the control FIFO (default
//                                    $XDG_RUNTIME_DIR/brimvale-simulated-session; no
//                                    channel when neither is set)
// The control FIFO takes one word per line from any other process:
//   lock | unlock | sleep | wake | activate | resign
// for example: echo unlock > "$XDG_RUNTIME_DIR/brimvale-simulated-session".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/session_platform.h"

namespace brimvale::platform {

class SimulatedSession : public SessionPlatform, public std::enable_shared_from_this<SimulatedSession> {
 public:
  struct Settings {
    std::uint32_t userID = 0;  // 0 here means "this process's user id"
    bool hasSession = true;
    bool onConsole = true;
    // The console shows someone else's session (or nobody's) when false.
    bool ownsConsole = true;
    // Desktops that maintain no lock flag are simulated with false.
    bool reportsLockFlag = true;
    bool locked = false;
    std::optional<std::string> build = "simulated";
    std::string versionDisplay = "Simulated 1.0";
    bool preflight = true;
    // Triggers that can be fired; of those, the ones that also lock the session.
    std::set<LockTrigger> firing{LockTrigger::privateLogin, LockTrigger::appleMenu, LockTrigger::keyShortcut};
    std::set<LockTrigger> locking{LockTrigger::privateLogin, LockTrigger::appleMenu,
                                  LockTrigger::keyShortcut};
    std::optional<std::chrono::milliseconds> unlockAfterCalibration;
    bool withoutPassword = false;
    std::string controlPath;
  };

  static Settings fromEnvironment();

  SimulatedSession(boost::asio::any_io_executor executor, Settings settings);
  ~SimulatedSession() override;

  // Opens the control FIFO, if the settings name one. Separate from construction
  // because it needs shared_from_this.
  void startControlChannel();

  // SessionPlatform
  std::optional<SessionObservation> observeSession() override;
  std::optional<ConsoleUser> consoleUser() override;
  std::uint32_t processUserID() override;
  std::optional<std::string> osBuild() override;
  std::string osVersionDisplay() override;
  bool preflightPostEvent() override;
  bool fire(LockTrigger trigger) override;
  void calibrationRequested() override;
  bool accountWithoutPassword() override { return settings_.withoutPassword; }
  void setEventHandler(EventHandler handler) override;

  // Driving the session (tests, the demo, the control channel).
  void lock();
  void unlock();
  void sleep();
  void wake();
  void becomeActive();
  void resignActive();
  // Interprets one control word; false when the word is unknown.
  bool control(const std::string& word);

  Settings& settings() { return settings_; }
  [[nodiscard]] bool isLocked() const { return settings_.locked; }
  // Every trigger fire() was asked for, in order, whether or not it could fire.
  [[nodiscard]] const std::vector<LockTrigger>& requested() const { return requested_; }
  // Called for each trigger that fires, after the session has reacted to it.
  std::function<void(LockTrigger)> onFire;

 private:
  void emit(SessionEvent event);
  void readControl();

  boost::asio::any_io_executor executor_;
  Settings settings_;
  EventHandler handler_;
  std::vector<LockTrigger> requested_;
  bool unlockArmed_ = false;
  boost::asio::steady_timer unlockTimer_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> control_;
  std::string controlBuffer_;
  std::array<char, 256> readBuffer_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brimvale::platform
