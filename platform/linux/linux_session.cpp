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
#include "platform/linux/x_display.h"
#include "platform/os_release.h"

namespace brimvale::platform {

namespace asio = boost::asio;

namespace {

// The agent's thread never waits for another process: every call is sent
// asynchronously and its answer updates what the backend knows, announced as an
// event when it changes what the lock service sees. A screensaver may take seconds
// (its Lock fades the screen first) or hang altogether. The timeout only bounds
// how long a question stays open.
constexpr std::uint64_t kScreenSaverTimeout = 5'000'000;

// The screensaver services desktops offer on the session bus, in the order they
// are tried: GNOME, the freedesktop name (KDE Plasma, light-locker, others), and
// the Xfce, MATE and Cinnamon forks of the GNOME interface.
//
// Every one of them can be asked to Lock, but none of their GetActive answers
// says that the screen is locked. GNOME Shell (and the old gnome-screensaver),
// xfce4-screensaver, mate-screensaver and cinnamon-screensaver are active whenever
// their curtain is up: also when automatic locking is turned off, and during the
// grace period in which a mouse move removes the curtain without a password. The
// freedesktop name is owned by lockers and by helpers that only offer inhibition
// alike, and whoever owns it can say "active". The desktops that lock behind it
// show their lock elsewhere: KDE Plasma keeps LockedHint, and light-locker locks
// by switching to the greeter, which takes the console from this session. So an
// ActiveChanged is only a reason to look again.
//
// cinnamon-screensaver's Lock takes the message to show on the lock screen and
// refuses a call without it (InvalidArgs); the others take no argument.
struct ScreenSaver {
  const char* name;
  const char* path;
  const char* interface;
  bool lockTakesMessage = false;
};
constexpr std::array<ScreenSaver, 6> kScreenSavers{{
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", "org.xfce.ScreenSaver"},
    {"org.mate.ScreenSaver", "/org/mate/ScreenSaver", "org.mate.ScreenSaver"},
    {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", "org.cinnamon.ScreenSaver", true},
}};

// xscreensaver keeps neither LockedHint nor a GetActive; its logind helper
// xscreensaver-systemd owns this name on the session bus while it runs.
constexpr const char* kXScreenSaver = "org.jwz.XScreenSaver";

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
        user_(executor, BusLink::Bus::session,
              {[this] { subscribeScreenSavers(); }, [this] { screenSaversConnected(); },
               [this] { screenSaversLost(); }}),
        x_(std::make_unique<XDisplay>(executor, [this] { xChanged(); })) {}

  ~LinuxSession() override { *alive_ = false; }

  void start() {
    login_.start();
    user_.start();
  }

  std::optional<SessionObservation> observeSession() override {
    login_.refresh();
    if (user_.up() && !namesKnown_) listScreenSavers();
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
        return lockThroughScreenSaver(0);
      case LockTrigger::keyShortcut:
        return lockThroughKeys();
    }
    return false;
  }

  void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }

  bool settled() override { return login_.settled() && user_.settled() && x_->settled(); }

 private:
  // ---- connections -------------------------------------------------------

  void subscribeScreenSavers() {
    // Each screensaver's signal only from whoever owns that screensaver's name,
    // and the bus daemon's word on who owns the names.
    std::set<std::string> names;
    for (const auto& saver : kScreenSavers) {
      if (!names.insert(saver.name).second) continue;
      user_.subscribe(saver.name, nullptr, saver.interface, "ActiveChanged",
                      [this](sd_bus_message* m) { onActiveChanged(m); });
      user_.watchName(saver.name, [this](sd_bus_message* m) { onNameOwnerChanged(m); });
    }
    user_.watchName(kXScreenSaver, [this](sd_bus_message* m) { onNameOwnerChanged(m); });
  }

  // What the lock service sees may change now that the bus is back.
  void screenSaversConnected() {
    listScreenSavers();
    emit(SessionEvent::becameActive);
  }

  // The bus daemon went away: what was learnt over it is forgotten, so that
  // nothing stale is reported while it is gone.
  void screenSaversLost() {
    presentNames_.clear();
    namesKnown_ = namesPending_ = false;
    refusedLock_ = {};
    emit(SessionEvent::resignedActive);
  }

  // A bus that was once there and is gone makes the session unknown until it is back.
  [[nodiscard]] bool busesUp() const { return login_.up() && (user_.up() || !user_.everConnected()); }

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
    if (!login_.hintProven() && !namesKnown_) {
      // Which lockers run is not known yet (the session bus has not answered, or
      // cannot be reached), so neither is whether one of them reports the lock.
      observation.lockUndetermined = true;
    } else if (login_.hintProven()) {
      observation.lockFlag = own->lockedHint;
      if (own->lockedHint == true && !announcedLockHeld()) {
        observation.lockFlag.reset();
        observation.lockUndetermined = true;
      }
    } else if (presentNames_.contains(kXScreenSaver)) {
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

  // ---- screensavers --------------------------------------------------------

  // A screensaver's "active" is no lock (see kScreenSavers), but its change is a
  // reason to look again.
  void onActiveChanged(sd_bus_message* message) {
    int active = 0;
    if (sd_bus_message_read(message, "b", &active) < 0) return;
    emit(active != 0 ? SessionEvent::locked : SessionEvent::unlocked);
  }

  // A screensaver name came, went or changed hands: what was learnt of it is void.
  void onNameOwnerChanged(sd_bus_message* message) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || name == nullptr ||
        after == nullptr) {
      return;
    }
    forget(name);
    if (after[0] != '\0') presentNames_.insert(name);
    emit(SessionEvent::becameActive);
  }

  void forget(std::string_view name) {
    presentNames_.erase(std::string(name));
    for (std::size_t index = 0; index < kScreenSavers.size(); ++index) {
      if (kScreenSavers[index].name == name) refusedLock_[index] = false;
    }
  }

  // Which screensaver names are on the session bus when it (re)connects; from then
  // on NameOwnerChanged keeps the list. Asked again at the next look when the
  // question failed.
  void listScreenSavers() {
    if (namesPending_) return;
    namesPending_ = user_.send(
        user_.newCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"),
        kScreenSaverTimeout, [this](sd_bus_message* reply) {
          namesPending_ = false;
          char** names = nullptr;
          if (failed(reply) || sd_bus_message_read_strv(reply, &names) < 0 || names == nullptr) return;
          namesKnown_ = true;
          for (char** name = names; *name != nullptr; ++name) {
            for (const auto& saver : kScreenSavers) {
              if (std::string_view(*name) == saver.name) presentNames_.insert(*name);
            }
            if (std::string_view(*name) == kXScreenSaver) presentNames_.insert(*name);
            free(*name);
          }
          free(names);
          emit(SessionEvent::becameActive);
        });
  }

  [[nodiscard]] bool present(const ScreenSaver& saver) const { return presentNames_.contains(saver.name); }

  // A screensaver method call that does not start a service that is not running.
  SdBusMessagePtr screenSaverCall(const ScreenSaver& saver, const char* member) {
    auto call = user_.newCall(saver.name, saver.path, saver.interface, member);
    if (call) sd_bus_message_set_auto_start(call.get(), 0);
    return call;
  }

  // Asks the first screensaver from `first` on that has not refused, without
  // waiting for its answer: a Lock may take seconds (the screen fades first), and
  // only the observation afterwards tells whether anything locked. Services that
  // only offer inhibition refuse (UnknownMethod, NotSupported); such a refusal is
  // remembered while that service owns its name, and the next candidate is asked.
  bool lockThroughScreenSaver(std::size_t first) {
    for (std::size_t index = first; index < kScreenSavers.size(); ++index) {
      const ScreenSaver& saver = kScreenSavers[index];
      if (!present(saver) || refusedLock_[index]) continue;
      auto call = screenSaverCall(saver, "Lock");
      if (call && saver.lockTakesMessage && sd_bus_message_append(call.get(), "s", "") < 0) continue;
      if (user_.send(std::move(call), kScreenSaverTimeout,
                     [this, index](sd_bus_message* reply) { lockAnswered(index, reply); })) {
        return true;
      }
    }
    return false;
  }

  void lockAnswered(std::size_t index, sd_bus_message* reply) {
    if (!failed(reply)) return;
    // A service that has not answered yet got the request and may be locking.
    if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY) != 0 ||
        sd_bus_message_is_method_error(reply, SD_BUS_ERROR_TIMEOUT) != 0 || !present(kScreenSavers[index])) {
      return;
    }
    refusedLock_[index] = true;
    lockThroughScreenSaver(index + 1);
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
  BusLink user_;

  std::set<std::string> presentNames_;
  // presentNames_ holds the session bus's answer (and what changed since).
  bool namesKnown_ = false;
  bool namesPending_ = false;
  std::array<bool, kScreenSavers.size()> refusedLock_{};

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
