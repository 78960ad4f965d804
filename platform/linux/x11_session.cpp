#include "platform/linux/x11_session.h"

#include <cstdlib>
#include <utility>

namespace brimvale::platform {

X11Session::X11Session(boost::asio::any_io_executor executor, std::function<void()> changed)
    : x_(executor, std::move(changed)) {}

void X11Session::sessionNamed(std::string type, std::string display) {
  type_ = std::move(type);
  displayName_ = std::move(display);
}

bool X11Session::isX11() const {
  std::string type = type_;
  if (type.empty()) {
    const char* variable = std::getenv("XDG_SESSION_TYPE");
    type = variable != nullptr ? variable : "";
  }
  return type == "x11";
}

// The X connection, once it is open and set up; it is opened in the background
// (again, with growing pauses, after it has ended). The display is the one logind
// names for the session; the process's DISPLAY only where it names none (an agent
// started from elsewhere may have inherited another one).
XDisplay* X11Session::display() {
  if (!isX11()) return nullptr;
  std::string name = displayName_;
  if (name.empty()) {
    const char* variable = std::getenv("DISPLAY");
    name = variable != nullptr ? variable : "";
  }
  x_.drain();
  return x_.open(name) ? &x_ : nullptr;
}

bool X11Session::canSendKeys() {
  XDisplay* x = display();
  return x != nullptr && x->canSendKeys();
}

bool X11Session::sendLockChords() {
  XDisplay* x = display();
  return x != nullptr && x->sendLockChords();
}

std::optional<bool> X11Session::xscreensaverLocked() {
  XDisplay* x = display();
  return x != nullptr ? x->screensaverLocked() : std::nullopt;
}

bool X11Session::keyboardHeldByAnother() {
  XDisplay* x = display();
  if (x == nullptr) return false;
  if (x->keyboardGrab() == XDisplay::Grab::heldByAnother) return true;
  x->probeKeyboardGrab();
  return false;
}

}  // namespace brimvale::platform
