#pragma once

// logind's word on this process's own session and on who is at the console, kept
// on the system bus: read when asked (never waited for), read again when logind
// announces a change, and forgotten when logind or the bus goes away.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/bus_link.h"
#include "platform/session_platform.h"

namespace brimvale::platform {

class LogindSession {
 public:
  // A session's properties as logind reports them.
  struct Properties {
    std::optional<std::uint32_t> userID;
    bool active = false;
    bool remote = false;
    std::string seat;
    std::optional<bool> lockedHint;
    std::string type;
    std::string name;
    std::string sessionClass;
    std::string display;
  };

  // What the owner is told, on the executor, while this object handles an answer
  // or a signal (so `event` should only queue the event).
  struct Hooks {
    // An event for the lock service (also "look again" after a change).
    std::function<void(SessionEvent)> event;
    // The own session's properties are about to be replaced by a new answer, and
    // have been replaced.
    std::function<void()> ownChanging;
    std::function<void()> ownChanged;
    // LockedHint turned true, or stopped being true.
    std::function<void()> hintChanged;
  };

  LogindSession(boost::asio::any_io_executor executor, Hooks hooks);
  ~LogindSession();
  LogindSession(const LogindSession&) = delete;
  LogindSession& operator=(const LogindSession&) = delete;

  // Connects to the system bus; call once.
  void start() { bus_.start(); }

  // Asks logind again about the own session and the console. After a change was
  // announced (`changed`), a question already on its way is asked once more when
  // it is answered: its answer may predate the change.
  void refresh(bool changed = false);

  [[nodiscard]] bool up() const { return bus_.up(); }
  [[nodiscard]] bool settled() const { return bus_.settled(); }

  // The own session as last read; nullopt when it is not known.
  [[nodiscard]] const std::optional<Properties>& own() const { return own_; }
  // Who is at the console as last read; nullopt for nobody (or a greeter).
  [[nodiscard]] const std::optional<ConsoleUser>& console() const { return console_; }
  // The type ("x11", "wayland", ...) and X display of the own session as last
  // heard; kept while the session cannot be read. Empty when never heard.
  [[nodiscard]] const std::string& sessionType() const { return sessionType_; }
  [[nodiscard]] const std::string& displayName() const { return displayName_; }

  // Whether the own session has shown LockedHint true at least once, which proves
  // that its locker keeps the hint.
  [[nodiscard]] bool hintProven() const { return hintProven_; }
  // Whether LockedHint has been true for longer than a lock screen that cannot
  // start takes to give up (the owner is told as that time passes).
  [[nodiscard]] bool hintOutlastedGiveUp() const;

  // Asks logind to lock the own session; true when the request could be sent.
  bool lock();

  // Asks AccountsService, on the same bus, whether the own account has a password.
  // GNOME Shell shows its lock screen to an account without one but reports no
  // lock; asked with each calibration request, it has answered long before the
  // calibration ends.
  void lookUpPasswordMode();
  // Whether the own account is known to have no password; false while not known.
  [[nodiscard]] bool accountWithoutPassword() const { return passwordless_; }

 private:
  void subscribe();
  void connected();
  void lost();
  template <class... Args>
  bool call(const char* path, const char* interface, const char* member, BusLink::MessageHandler done,
            const char* signature = nullptr, Args... args);
  void findSession(int step);
  void useSession(const char* path);
  void readOwnSession();
  void ownAnswered(std::optional<Properties> properties);
  void readConsole();
  void consoleAnswered(const std::optional<Properties>& properties);
  void hintHeard(std::optional<bool> hint);
  void onPropertiesChanged(sd_bus_message* message);
  void onPrepareForSleep(sd_bus_message* message);
  void onNameOwnerChanged(sd_bus_message* message);

  Hooks hooks_;
  BusLink bus_;

  std::string sessionPath_;
  std::string lastSessionPath_;
  std::optional<Properties> own_;
  bool ownPending_ = false;
  bool ownAgain_ = false;
  std::string seatPath_;
  std::optional<ConsoleUser> console_;
  bool consolePending_ = false;
  bool consoleAgain_ = false;
  std::string sessionType_;
  std::string displayName_;
  bool hintProven_ = false;
  // Since when the own session's LockedHint has been true, as heard.
  std::optional<std::chrono::steady_clock::time_point> hintTrueSince_;
  boost::asio::steady_timer hintTimer_;
  bool passwordless_ = false;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brimvale::platform
