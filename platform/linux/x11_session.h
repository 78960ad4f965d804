#pragma once

// The X side of the own session: only an X11 session has one. It reaches the
// session's own display (through XDisplay, opened in the background when first
// needed) for the synthetic lock keys, xscreensaver's status and the keyboard
// grab that every X lock screen holds.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/x_display.h"

namespace brimvale::platform {

class X11Session {
 public:
  // `changed` runs on the executor, as a task of its own, whenever something the
  // X server reports changed.
  X11Session(boost::asio::any_io_executor executor, std::function<void()> changed);

  // The own session's type and X display as logind last named them; empty where
  // it has named none, and then the process's environment says.
  void sessionNamed(std::string type, std::string display);

  // Whether the own session is an X11 session.
  [[nodiscard]] bool isX11() const;
  // Starts opening the display when there is none, so that what it says is heard
  // before anyone asks.
  void open() { display(); }
  [[nodiscard]] bool settled() const { return x_.settled(); }

  // Whether synthetic key events can be sent now, and sending the lock shortcuts.
  bool canSendKeys();
  bool sendLockChords();
  // xscreensaver's word on the lock (see XDisplay::screensaverLocked); nullopt
  // outside an X11 session or while the display is not open.
  std::optional<bool> xscreensaverLocked();
  // Whether another client is known to hold the keyboard grab. When that is not
  // known, asks without waiting (the answer is reported as a change) and says no.
  bool keyboardHeldByAnother();
  // Drops what is known of the grab.
  void forgetKeyboardGrab() { x_.forgetKeyboardGrab(); }

 private:
  XDisplay* display();

  std::string type_;
  std::string displayName_;
  XDisplay x_;
};

}  // namespace brimvale::platform
