#include "platform/linux/linux_session.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/logind_session.h"
#include "platform/linux/screen_savers.h"
#include "platform/linux/x11_session.h"
#include "platform/os_release.h"

namespace brimvale::platform {

namespace asio = boost::asio;

namespace {

bool sameObservation(const std::optional<SessionObservation>& a, const std::optional<SessionObservation>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->userID == b->userID && a->onConsole == b->onConsole && a->lockFlag == b->lockFlag &&
                a->lockUndetermined == b->lockUndetermined);
}

// The real desktop session is what three mechanisms report together: logind (the
// own session, the console, LockedHint, sleep), the screensaver services on the
// session bus, and the X server of an X11 session. This class only decides what
// the lock service sees from their reports and which of them a trigger uses.
//
// The agent's thread never waits for another process: every question is sent
// without waiting and its answer updates what the mechanism knows, announced as
// an event when it may change what the lock service sees.
class LinuxSession : public SessionPlatform, public std::enable_shared_from_this<LinuxSession> {
 public:
  explicit LinuxSession(asio::any_io_executor executor)
      : executor_(executor),
        login_(executor, {[this](SessionEvent event) { emit(event); }, [this] { before_ = observation(); },
                          [this] { ownChanged(); }, [this] { x_.forgetKeyboardGrab(); }}),
        savers_(executor, [this](SessionEvent event) { emit(event); }),
        x_(executor, [this] { xChanged(); }) {}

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

  bool preflightPostEvent() override { return x_.canSendKeys(); }

  bool fire(LockTrigger trigger) override {
    switch (trigger) {
      case LockTrigger::privateLogin:
        return login_.lock();
      case LockTrigger::appleMenu:
        return savers_.lock();
      case LockTrigger::keyShortcut:
        return x_.sendLockChords();
    }
    return false;
  }

  void calibrationRequested() override { login_.lookUpPasswordMode(); }

  bool accountWithoutPassword() override { return login_.accountWithoutPassword(); }

  void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }

  bool settled() override { return login_.settled() && savers_.settled() && x_.settled(); }

 private:
  // A bus that was once there and is gone makes the session unknown until it is back.
  [[nodiscard]] bool busesUp() const { return login_.up() && (savers_.up() || !savers_.everConnected()); }

  void emit(SessionEvent event) {
    asio::post(executor_, [alive = std::weak_ptr<bool>(alive_), this, event] {
      auto token = alive.lock();
      if (token && *token && handler_) handler_(event);
    });
  }

  // logind has a new answer about the own session. An X session's display is
  // opened as soon as that is known, so that what it says is heard before anyone
  // asks.
  void ownChanged() {
    x_.sessionNamed(login_.sessionType(), login_.displayName());
    if (x_.isX11()) x_.open();
    announceChange(before_);
  }

  // Something the X server said changed what the lock service may see.
  void xChanged() {
    const auto now = observation();
    emit(now && now->lockFlag == true ? SessionEvent::locked : SessionEvent::unlocked);
  }

  // What the lock service sees, from what the mechanisms last said.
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
      // Without a proven hint, xscreensaver's own status decides where it runs
      // (and only there is the X server asked for it, so that no other desktop
      // keeps an X connection for it); until it is known (read, and its daemon
      // alive) the state is unknown.
      observation.lockFlag = x_.xscreensaverLocked();
      observation.lockUndetermined = !observation.lockFlag.has_value();
    }
    return observation;
  }

  // Whether the lock the hint announced has held: it has outlasted a lock screen
  // that cannot start, and in an X session someone holds the keyboard grab, as
  // every X lock screen does. The grab is asked about without waiting; its answer
  // arrives as a change.
  bool announcedLockHeld() {
    if (!login_.hintOutlastedGiveUp()) return false;
    if (!x_.isX11()) return true;
    return x_.keyboardHeldByAnother();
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

  asio::any_io_executor executor_;
  LogindSession login_;
  ScreenSavers savers_;
  X11Session x_;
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
