#pragma once

// The desktops' screensaver services on the session bus: which of them run (kept
// from the bus daemon's word), asking one of them to Lock, and their
// ActiveChanged, which is only a reason to look again. Also whether xscreensaver
// runs, which keeps no lock flag of its own on the bus.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/linux/bus_link.h"
#include "platform/session_platform.h"

namespace brimvale::platform {

class ScreenSavers {
 public:
  // `event` receives the events for the lock service (also "look again" after a
  // change), on the executor while this object handles a message; it should only
  // queue them.
  ScreenSavers(boost::asio::any_io_executor executor, std::function<void(SessionEvent)> event);
  ScreenSavers(const ScreenSavers&) = delete;
  ScreenSavers& operator=(const ScreenSavers&) = delete;

  // Connects to the session bus; call once.
  void start() { bus_.start(); }

  [[nodiscard]] bool up() const { return bus_.up(); }
  // Whether a session bus was ever reached (a session may have none at all).
  [[nodiscard]] bool everConnected() const { return bus_.everConnected(); }
  [[nodiscard]] bool settled() const { return bus_.settled(); }

  // Whether the services on the bus are known: the bus daemon has answered since
  // the connection was made. Until then, which lockers run is not known.
  [[nodiscard]] bool namesKnown() const { return namesKnown_; }
  // Asks the bus daemon which services run when that is not known and a question
  // can be sent; the answer arrives as an event.
  void lookUnlessKnown();
  // Whether xscreensaver's helper runs on the bus.
  [[nodiscard]] bool xscreensaverRuns() const;

  // Asks the first running screensaver that has not refused to Lock; true when a
  // request could be sent, not whether anything locked.
  bool lock() { return lock(0); }

 private:
  static constexpr std::size_t kServices = 6;

  void subscribe();
  void connected();
  void lost();
  void listNames();
  bool lock(std::size_t first);
  void lockAnswered(std::size_t index, sd_bus_message* reply);
  void onActiveChanged(sd_bus_message* message);
  void onNameOwnerChanged(sd_bus_message* message);
  void forget(std::string_view name);

  std::function<void(SessionEvent)> event_;
  BusLink bus_;
  std::set<std::string> presentNames_;
  // presentNames_ holds the session bus's answer (and what changed since).
  bool namesKnown_ = false;
  bool namesPending_ = false;
  std::array<bool, kServices> refusedLock_{};
};

}  // namespace brimvale::platform
