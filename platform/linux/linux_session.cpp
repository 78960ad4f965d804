#include "platform/linux/linux_session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/bus_link.h"
#include "platform/linux/bus_message.h"
#include "platform/linux/logind_session.h"
#include "platform/linux/screen_savers.h"
#include "platform/linux/x_display.h"
#include "platform/os_release.h"

namespace brimvale::platform {

namespace asio = boost::asio;

namespace {

bool sameObservation(const std::optional<SessionObservation>& a, const std::optional<SessionObservation>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->userID == b->userID && a->onConsole == b->onConsole && a->lockFlag == b->lockFlag &&
                a->lockUndetermined == b->lockUndetermined);
}

class LinuxSession : public SessionPlatform, public std::enable_shared_from_this<LinuxSession> {
 public:
  explicit LinuxSession(asio::any_io_executor executor)
      : executor_(executor),
        login_(executor, {[this](SessionEvent event) { emit(event); }, [this] { before_ = observation(); },
                          [this] { ownChanged(); }, [this] { x_->forgetKeyboardGrab(); }}),
        savers_(executor, [this](SessionEvent event) { emit(event); }),
        x_(std::make_unique<XDisplay>(executor, [this] { xChanged(); })) {}

  ~LinuxSession() override { *alive_ = false; }

  void start() {
    login_.start();
    savers_.start();
  }

  std::optional<SessionObservation> observeSession() override {
    login_.refresh();
    savers_.lookUnlessKnown();
    return observation();
  }

  std::optional<ConsoleUser> consoleUser() override {
    login_.refresh();
    if (!busesUp()) return std::nullopt;
    return login_.console();
  }

  std::uint32_t processUserID() override { return static_cast<std::uint32_t>(getuid()); }

  std::optional<std::string> osBuild() override { return platform::osBuild(readOSRelease()); }

  std::string osVersionDisplay() override { return osDisplayName(readOSRelease()); }

  bool preflightPostEvent() override {
    XDisplay* x = display();
    return x != nullptr && x->canSendKeys();
  }

  bool fire(LockTrigger trigger) override {
    switch (trigger) {
      case LockTrigger::privateLogin:
        return login_.lock();
      case LockTrigger::appleMenu:
        return savers_.lock();
      case LockTrigger::keyShortcut:
        return lockThroughKeys();
    }
    return false;
  }

  void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }

  bool settled() override { return login_.settled() && savers_.settled() && x_->settled(); }

 private:
  // ---- connections -------------------------------------------------------

  // A bus that was once there and is gone makes the session unknown until it is back.
  [[nodiscard]] bool busesUp() const { return login_.up() && (savers_.up() || !savers_.everConnected()); }

  void emit(SessionEvent event) {
    asio::post(executor_, [alive = std::weak_ptr<bool>(alive_), this, event] {
      auto token = alive.lock();
      if (token && *token && handler_) handler_(event);
    });
  }

  // ---- the lock state ------------------------------------------------------

  // logind has a new answer about the own session: an X session's display is
  // opened as soon as that is known, so that what it says is heard before anyone
  // asks.
  void ownChanged() {
    if (isX11Session()) display();
    announceChange(before_);
  }

  // What the lock service sees, from what the buses last said.
  std::optional<SessionObservation> observation() {
    const auto& own = login_.own();
    if (!busesUp() || !own) return std::nullopt;
    SessionObservation observation;
    observation.userID = own->userID;
    observation.onConsole = own->active && !own->seat.empty() && !own->remote;
    // logind always has LockedHint, but only some lockers maintain it: under the
    // others it stays false while the screen is locked. A false hint is therefore
    // believed only once this session has shown the hint true, which proves its
    // locker keeps it; until then it counts as no flag at all, which an
    // uncalibrated build reports as unknown rather than as a wrong "unlocked".
    // Once proven, the hint is the only truth: a screensaver that reports itself
    // active beside a false hint has only blanked the screen.
    if (!login_.hintProven() && !savers_.namesKnown()) {
      // Which lockers run is not known yet (the session bus has not answered, or
      // cannot be reached), so neither is whether one of them reports the lock.
      observation.lockUndetermined = true;
    } else if (login_.hintProven()) {
      observation.lockFlag = own->lockedHint;
      if (own->lockedHint == true && !announcedLockHeld()) {
        observation.lockFlag.reset();
        observation.lockUndetermined = true;
      }
    } else if (savers_.xscreensaverRuns()) {
      // Without a proven hint, xscreensaver's own status decides where it runs;
      // until it is known (read, and its daemon alive) the state is unknown.
      observation.lockFlag = xscreensaverLockState();
      observation.lockUndetermined = !observation.lockFlag.has_value();
    }
    return observation;
  }

  // Whether the lock the hint announced has held: it has outlasted a lock screen
  // that cannot start, and in an X session someone holds the keyboard grab, as
  // every X lock screen does. Asks the X server about the grab without waiting;
  // its answer arrives as an event.
  bool announcedLockHeld() {
    if (!login_.hintOutlastedGiveUp()) return false;
    if (!isX11Session()) return true;
    XDisplay* x = display();
    if (x == nullptr) return false;
    if (x->keyboardGrab() == XDisplay::Grab::heldByAnother) return true;
    x->probeKeyboardGrab();
    return false;
  }

  void announceChange(const std::optional<SessionObservation>& before) {
    const auto after = observation();
    if (sameObservation(before, after)) return;
    if (before && after && before->lockFlag != after->lockFlag) {
      emit(after->lockFlag.value_or(false) ? SessionEvent::locked : SessionEvent::unlocked);
    } else {
      emit(after && after->onConsole ? SessionEvent::becameActive : SessionEvent::resignedActive);
    }
  }

  // ---- X11 -----------------------------------------------------------------

  bool isX11Session() {
    std::string type = login_.sessionType();
    if (type.empty()) {
      const char* variable = std::getenv("XDG_SESSION_TYPE");
      type = variable != nullptr ? variable : "";
    }
    return type == "x11";
  }

  // The X connection, once it is open and set up; it is opened in the background
  // (again, with growing pauses, after it has ended). The display is the one
  // logind names for the session; the process's DISPLAY only where it names none
  // (an agent started from elsewhere may have inherited another one).
  XDisplay* display() {
    if (!isX11Session()) return nullptr;
    std::string name = login_.displayName();
    if (name.empty()) {
      const char* variable = std::getenv("DISPLAY");
      name = variable != nullptr ? variable : "";
    }
    x_->drain();
    return x_->open(name) ? x_.get() : nullptr;
  }

  // Something the X server said changed what the lock service may see.
  void xChanged() {
    const auto now = observation();
    emit(now && now->lockFlag == true ? SessionEvent::locked : SessionEvent::unlocked);
  }

  // Only where xscreensaver runs (its helper's name is on the bus), so that no
  // other desktop keeps an X connection for it.
  std::optional<bool> xscreensaverLockState() {
    XDisplay* x = display();
    return x != nullptr ? x->screensaverLocked() : std::nullopt;
  }

  bool lockThroughKeys() {
    XDisplay* x = display();
    return x != nullptr && x->sendLockChords();
  }

  asio::any_io_executor executor_;
  LogindSession login_;
  ScreenSavers savers_;

  std::unique_ptr<XDisplay> x_;
  // What the lock service saw before logind's latest answer about the own session.
  std::optional<SessionObservation> before_;
  EventHandler handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::shared_ptr<SessionPlatform> makeLinuxSession(asio::any_io_executor executor) {
  auto session = std::make_shared<LinuxSession>(executor);
  session->start();
  return session;
}

}  // namespace brimvale::platform
