#include "platform/linux/linux_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <set>
#include <string_view>
#include <vector>

#include "platform/linux/sd_bus_loop.h"
#include "platform/os_release.h"

namespace brimvale::platform {

namespace asio = boost::asio;

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kSeat = "org.freedesktop.login1.Seat";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// logind answers quickly or not at all. A screensaver may take seconds to answer
// (its Lock fades the screen first) or hang altogether, so the agent's thread
// never waits for one: GetActive is asked asynchronously, and a Lock request is
// given only long enough for an immediate refusal to come back.
constexpr std::uint64_t kLoginTimeout = 5'000'000;
constexpr std::uint64_t kScreenSaverTimeout = 5'000'000;
constexpr std::uint64_t kLockRefusalWait = 40'000;

// The screensaver services desktops offer on the session bus, in the order they
// are tried: GNOME, the freedesktop name (KDE Plasma, light-locker, others), and
// the Xfce, MATE and Cinnamon forks of the GNOME interface.
//
// Every one of them can be asked to Lock, but their GetActive answers different
// questions. GNOME Shell (and the old gnome-screensaver), xfce4-screensaver,
// mate-screensaver and cinnamon-screensaver are active whenever their curtain is
// up: also when automatic locking is turned off, and during the grace period in
// which a mouse move removes the curtain without a password. Their "active" means
// blanked, never locked, so it is never believed. Behind the freedesktop name
// stand KDE Plasma's kscreenlocker and light-locker, which have no curtain of their
// own: they are lockers only, and active means the lock screen is up. GNOME Shell
// and xfce4-screensaver also answer to the freedesktop name, so it is believed
// only while none of the curtain-style names is on the bus.
//
// cinnamon-screensaver's Lock takes the message to show on the lock screen and
// refuses a call without it (InvalidArgs); the others take no argument.
struct ScreenSaver {
  const char* name;
  const char* path;
  const char* interface;
  bool activeMeansLocked;
  bool lockTakesMessage = false;
};
constexpr std::array<ScreenSaver, 6> kScreenSavers{{
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", false},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver", true},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", true},
    {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", "org.xfce.ScreenSaver", false},
    {"org.mate.ScreenSaver", "/org/mate/ScreenSaver", "org.mate.ScreenSaver", false},
    {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", "org.cinnamon.ScreenSaver", false, true},
}};

// xscreensaver keeps neither LockedHint nor a GetActive; its logind helper
// xscreensaver-systemd owns this name on the session bus while it runs.
constexpr const char* kXScreenSaver = "org.jwz.XScreenSaver";

struct SessionProperties {
  std::optional<std::uint32_t> userID;
  bool active = false;
  bool remote = false;
  std::string seat;
  std::optional<bool> lockedHint;
  std::string type;
  std::string name;
  std::string sessionClass;
};

bool readVariantBool(sd_bus_message* message, std::optional<bool>& out) {
  if (sd_bus_message_enter_container(message, 'v', "b") <= 0) return false;
  int value = 0;
  const bool ok = sd_bus_message_read(message, "b", &value) >= 0;
  sd_bus_message_exit_container(message);
  if (ok) out = value != 0;
  return ok;
}

bool readVariantString(sd_bus_message* message, std::string& out) {
  if (sd_bus_message_enter_container(message, 'v', "s") <= 0) return false;
  const char* value = nullptr;
  const bool ok = sd_bus_message_read(message, "s", &value) >= 0;
  sd_bus_message_exit_container(message);
  if (ok && value != nullptr) out = value;
  return ok;
}

// Walks an a{sv} property map; `read` consumes the variant of the properties it
// knows and returns false for the rest, which are skipped.
bool forEachProperty(sd_bus_message* message,
                     const std::function<bool(std::string_view, sd_bus_message*)>& read) {
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return false;
    if (!read(name != nullptr ? name : "", message) && sd_bus_message_skip(message, "v") < 0) return false;
    if (sd_bus_message_exit_container(message) < 0) return false;
  }
  return sd_bus_message_exit_container(message) >= 0;
}

SessionProperties parseSession(sd_bus_message* reply) {
  SessionProperties result;
  forEachProperty(reply, [&](std::string_view name, sd_bus_message* m) {
    if (name == "User") {
      if (sd_bus_message_enter_container(m, 'v', "(uo)") <= 0) return false;
      std::uint32_t uid = 0;
      const char* path = nullptr;
      if (sd_bus_message_read(m, "(uo)", &uid, &path) >= 0) result.userID = uid;
      sd_bus_message_exit_container(m);
      return true;
    }
    if (name == "Seat") {
      if (sd_bus_message_enter_container(m, 'v', "(so)") <= 0) return false;
      const char* seat = nullptr;
      const char* path = nullptr;
      if (sd_bus_message_read(m, "(so)", &seat, &path) >= 0 && seat != nullptr) result.seat = seat;
      sd_bus_message_exit_container(m);
      return true;
    }
    std::optional<bool> flag;
    if (name == "Active") {
      if (!readVariantBool(m, flag)) return false;
      result.active = flag.value_or(false);
      return true;
    }
    if (name == "Remote") {
      if (!readVariantBool(m, flag)) return false;
      result.remote = flag.value_or(false);
      return true;
    }
    if (name == "LockedHint") return readVariantBool(m, result.lockedHint);
    if (name == "Type") return readVariantString(m, result.type);
    if (name == "Name") return readVariantString(m, result.name);
    if (name == "Class") return readVariantString(m, result.sessionClass);
    return false;
  });
  return result;
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Xlib ends the process when the X connection breaks; losing the display must only
// make this trigger fail.
void ignoreBrokenDisplay(Display*, void*) {}

DisplayPtr openDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return nullptr;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return nullptr;
  XSetIOErrorExitHandler(display, ignoreBrokenDisplay, nullptr);
  return DisplayPtr(display);
}

bool hasXTest(Display* display) {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
}

// xscreensaver publishes its state on the root window: _SCREENSAVER_STATUS starts
// with the atom LOCK while the lock screen is up, BLANK while the screen is only
// blanked (its default configuration blanks on logind's Lock without locking) and
// 0 otherwise. Unlike a curtain's "active" this tells a lock from a blank, and
// xscreensaver keeps it itself, so it is believed both ways, like a proven
// LockedHint. Empty when xscreensaver has not published a status.
std::optional<bool> xscreensaverLocked(Display* display) {
  const Atom status = XInternAtom(display, "_SCREENSAVER_STATUS", True);
  if (status == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int result = XGetWindowProperty(display, DefaultRootWindow(display), status, 0, 1, False, XA_INTEGER,
                                        &type, &format, &items, &remaining, &data);
  std::optional<bool> locked;
  if (result == Success && type == XA_INTEGER && format == 32 && items >= 1 && data != nullptr) {
    // Xlib hands 32-bit items over as longs.
    long first = 0;
    std::memcpy(&first, data, sizeof first);
    const Atom lock = XInternAtom(display, "LOCK", True);
    locked = lock != None && static_cast<Atom>(first) == lock;
  }
  if (data != nullptr) XFree(data);
  return locked;
}

// Presses the keys in order and releases them in reverse.
bool sendChord(Display* display, std::initializer_list<KeySym> keys) {
  std::vector<KeyCode> codes;
  for (KeySym key : keys) {
    const KeyCode code = XKeysymToKeycode(display, key);
    if (code == 0) return false;
    codes.push_back(code);
  }
  bool sent = true;
  for (KeyCode code : codes) sent = XTestFakeKeyEvent(display, code, True, CurrentTime) != 0 && sent;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    sent = XTestFakeKeyEvent(display, *it, False, CurrentTime) != 0 && sent;
  }
  return sent;
}

class LinuxSession : public SessionPlatform, public std::enable_shared_from_this<LinuxSession> {
  struct LockerQuery {
    LinuxSession* session = nullptr;
    SdBusSlotPtr slot;
    bool pending = false;
    bool active = false;
  };

 public:
  explicit LinuxSession(asio::any_io_executor executor) : executor_(executor) {
    for (auto& query : lockerQueries_) query.session = this;
  }

  ~LinuxSession() override {
    *alive_ = false;
    slots_.clear();
    if (systemLoop_) systemLoop_->stop();
    if (userLoop_) userLoop_->stop();
  }

  void start() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) >= 0) {
      system_.reset(bus);
      sd_bus_set_method_call_timeout(bus, kLoginTimeout);
      systemLoop_ = std::make_shared<SdBusLoop>(executor_, bus);
      // The standard system bus lets every account emit signals; only logind's
      // own may move the lock state, prove the hint or put the agent to sleep.
      subscribe(bus, kLogin, nullptr, kProperties, "PropertiesChanged", &LinuxSession::onPropertiesChanged);
      subscribe(bus, kLogin, kLoginPath, kManager, "PrepareForSleep", &LinuxSession::onPrepareForSleep);
      systemLoop_->start();
    }
    bus = nullptr;
    if (sd_bus_open_user(&bus) >= 0) {
      user_.reset(bus);
      sd_bus_set_method_call_timeout(bus, kScreenSaverTimeout);
      userLoop_ = std::make_shared<SdBusLoop>(executor_, bus);
      // Each screensaver's signal only from whoever owns that screensaver's name.
      std::set<std::string> names;
      for (const auto& saver : kScreenSavers) {
        if (names.insert(saver.name).second) {
          subscribe(bus, saver.name, nullptr, saver.interface, "ActiveChanged",
                    &LinuxSession::onActiveChanged);
        }
      }
      userLoop_->start();
    }
    resolveSession();
  }

  std::optional<SessionObservation> observeSession() override {
    if (!system_) return std::nullopt;
    if (sessionPath_.empty() && !resolveSession()) return std::nullopt;
    auto properties = sessionProperties(sessionPath_);
    if (!properties) {
      // The session may have ended; find ours again next time.
      sessionPath_.clear();
      return std::nullopt;
    }
    sessionType_ = properties->type;
    SessionObservation observation;
    observation.userID = properties->userID;
    observation.onConsole = properties->active && !properties->seat.empty() && !properties->remote;
    // logind always has LockedHint, but only some lockers maintain it: under the
    // others it stays false while the screen is locked. A false hint is therefore
    // believed only once this session has shown the hint true, which proves its
    // locker keeps it; until then it counts as no flag at all, which an
    // uncalibrated build reports as unknown rather than as a wrong "unlocked".
    // Once proven, the hint is the only truth: a screensaver that reports itself
    // active beside a false hint has only blanked the screen. Without a proven
    // hint, xscreensaver's own status (which it keeps both ways) decides where it
    // runs.
    if (properties->lockedHint == true) hintProven_ = true;
    if (hintProven_) {
      observation.lockFlag = properties->lockedHint;
    } else if (lockerActive()) {
      observation.lockFlag = true;
    } else {
      observation.lockFlag = xscreensaverLockState();
    }
    return observation;
  }

  std::optional<ConsoleUser> consoleUser() override {
    if (!system_) return std::nullopt;
    if (seatPath_.empty()) {
      auto reply = callLogin(kLoginPath, kManager, "GetSeat", "s", "seat0");
      const char* path = nullptr;
      if (!reply || sd_bus_message_read(reply.get(), "o", &path) < 0 || path == nullptr) return std::nullopt;
      seatPath_ = path;
    }
    SdBusError error;
    sd_bus_message* raw = nullptr;
    const int result = sd_bus_get_property(system_.get(), kLogin, seatPath_.c_str(), kSeat, "ActiveSession",
                                           &error.error, &raw, "(so)");
    kickSystem();
    SdBusMessagePtr reply(raw);
    if (result < 0) {
      seatPath_.clear();
      return std::nullopt;
    }
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "(so)", &id, &path) < 0 || path == nullptr) return std::nullopt;
    activeSessionPath_ = path;
    if (std::string_view(path) == "/") return std::nullopt;
    auto properties = sessionProperties(path);
    if (!properties || !properties->userID) return std::nullopt;
    // A display manager's greeter is the login window, not a user at the console.
    if (properties->sessionClass == "greeter") return std::nullopt;
    return ConsoleUser{properties->name, *properties->userID};
  }

  std::uint32_t processUserID() override { return static_cast<std::uint32_t>(getuid()); }

  std::optional<std::string> osBuild() override { return platform::osBuild(readOSRelease()); }

  std::string osVersionDisplay() override { return osDisplayName(readOSRelease()); }

  bool preflightPostEvent() override {
    if (!isX11Session()) return false;
    auto display = openDisplay();
    return display && hasXTest(display.get());
  }

  bool fire(LockTrigger trigger) override {
    switch (trigger) {
      case LockTrigger::privateLogin:
        return lockThroughLogind();
      case LockTrigger::appleMenu:
        return lockThroughScreenSaver();
      case LockTrigger::keyShortcut:
        return lockThroughKeys();
    }
    return false;
  }

  void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }

 private:
  using SignalMember = void (LinuxSession::*)(sd_bus_message*);

  struct Subscription {
    LinuxSession* session;
    SignalMember member;
  };

  // Signals are matched on their sender's well-known name: the bus daemon
  // resolves it to the name's current owner, so a signal from any other
  // connection never reaches the handler.
  void subscribe(sd_bus* bus, const char* sender, const char* path, const char* interface, const char* member,
                 SignalMember handler) {
    auto subscription = std::make_unique<Subscription>(Subscription{this, handler});
    sd_bus_slot* slot = nullptr;
    const int result = sd_bus_match_signal(
        bus, &slot, sender, path, interface, member,
        [](sd_bus_message* message, void* data, sd_bus_error*) -> int {
          auto* s = static_cast<Subscription*>(data);
          (s->session->*(s->member))(message);
          return 0;
        },
        subscription.get());
    if (result < 0) return;
    slots_.emplace_back(slot);
    subscriptions_.push_back(std::move(subscription));
  }

  void emit(SessionEvent event) {
    asio::post(executor_, [alive = std::weak_ptr<bool>(alive_), this, event] {
      auto token = alive.lock();
      if (token && *token && handler_) handler_(event);
    });
  }

  void onPropertiesChanged(sd_bus_message* message) {
    const char* path = sd_bus_message_get_path(message);
    const char* interface = nullptr;
    if (path == nullptr || sd_bus_message_read(message, "s", &interface) < 0 || interface == nullptr) return;
    const bool ownSession =
        !sessionPath_.empty() && sessionPath_ == path && std::string_view(interface) == kSession;
    const bool seat = !seatPath_.empty() && seatPath_ == path && std::string_view(interface) == kSeat;
    if (!ownSession && !seat) return;
    std::vector<SessionEvent> events;
    forEachProperty(message, [&](std::string_view name, sd_bus_message* m) {
      std::optional<bool> value;
      if (ownSession && name == "LockedHint") {
        if (!readVariantBool(m, value)) return false;
        if (value == true) hintProven_ = true;
        events.push_back(value.value_or(true) ? SessionEvent::locked : SessionEvent::unlocked);
        return true;
      }
      if (ownSession && name == "Active") {
        if (!readVariantBool(m, value)) return false;
        events.push_back(value.value_or(false) ? SessionEvent::becameActive : SessionEvent::resignedActive);
        return true;
      }
      if (seat && name == "ActiveSession") {
        if (sd_bus_message_enter_container(m, 'v', "(so)") <= 0) return false;
        const char* id = nullptr;
        const char* active = nullptr;
        if (sd_bus_message_read(m, "(so)", &id, &active) >= 0 && active != nullptr) {
          events.push_back(sessionPath_ == active ? SessionEvent::becameActive
                                                  : SessionEvent::resignedActive);
        }
        sd_bus_message_exit_container(m);
        return true;
      }
      return false;
    });
    // Properties that changed without their new value still mean "look again".
    char** invalidated = nullptr;
    if (sd_bus_message_read_strv(message, &invalidated) >= 0 && invalidated != nullptr) {
      for (char** name = invalidated; *name != nullptr; ++name) {
        const std::string_view changed(*name);
        if (ownSession && changed == "LockedHint") events.push_back(SessionEvent::locked);
        if ((ownSession && changed == "Active") || (seat && changed == "ActiveSession")) {
          events.push_back(SessionEvent::becameActive);
        }
        free(*name);
      }
      free(invalidated);
    }
    for (SessionEvent event : events) emit(event);
  }

  void onPrepareForSleep(sd_bus_message* message) {
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return;
    emit(sleeping != 0 ? SessionEvent::willSleep : SessionEvent::didWake);
  }

  void onActiveChanged(sd_bus_message* message) {
    int active = 0;
    if (sd_bus_message_read(message, "b", &active) < 0) return;
    emit(active != 0 ? SessionEvent::locked : SessionEvent::unlocked);
  }

  void kickSystem() {
    if (systemLoop_) systemLoop_->kick();
  }
  void kickUser() {
    if (userLoop_) userLoop_->kick();
  }

  // A logind method call with at most one argument; null on any failure.
  template <class... Args>
  SdBusMessagePtr callLogin(const char* path, const char* interface, const char* member,
                            const char* signature, Args... args) {
    SdBusError error;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(system_.get(), kLogin, path, interface, member, &error.error,
                                          &reply, signature, args...);
    kickSystem();
    if (result < 0) {
      sd_bus_message_unref(reply);
      return nullptr;
    }
    return SdBusMessagePtr(reply);
  }

  std::optional<SessionProperties> sessionProperties(const std::string& path) {
    auto reply = callLogin(path.c_str(), kProperties, "GetAll", "s", kSession);
    if (!reply) return std::nullopt;
    return parseSession(reply.get());
  }

  // Our own session: the one named by XDG_SESSION_ID, else the one this process
  // belongs to, else the user's display session. Always logind's own object path.
  bool resolveSession() {
    if (!system_) return false;
    const std::string previous = sessionPath_;
    const bool found = findSession();
    if (!found || sessionPath_ != previous) hintProven_ = false;
    return found;
  }

  bool findSession() {
    const char* path = nullptr;
    if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && id[0] != '\0') {
      auto reply = callLogin(kLoginPath, kManager, "GetSession", "s", id);
      if (reply && sd_bus_message_read(reply.get(), "o", &path) >= 0 && path != nullptr) {
        sessionPath_ = path;
        return true;
      }
    }
    if (auto reply =
            callLogin(kLoginPath, kManager, "GetSessionByPID", "u", static_cast<std::uint32_t>(getpid()))) {
      if (sd_bus_message_read(reply.get(), "o", &path) >= 0 && path != nullptr) {
        sessionPath_ = path;
        return true;
      }
    }
    if (auto reply = callLogin(kLoginPath, kManager, "GetUser", "u", static_cast<std::uint32_t>(getuid()))) {
      const char* userPath = nullptr;
      if (sd_bus_message_read(reply.get(), "o", &userPath) >= 0 && userPath != nullptr) {
        SdBusError error;
        sd_bus_message* raw = nullptr;
        const int result = sd_bus_get_property(system_.get(), kLogin, userPath, kUser, "Display",
                                               &error.error, &raw, "(so)");
        kickSystem();
        SdBusMessagePtr display(raw);
        const char* id = nullptr;
        if (result >= 0 && sd_bus_message_read(display.get(), "(so)", &id, &path) >= 0 && path != nullptr &&
            std::string_view(path) != "/") {
          sessionPath_ = path;
          return true;
        }
      }
    }
    return false;
  }

  // Names of the screensaver services present on the session bus right now.
  std::vector<const ScreenSaver*> presentScreenSavers() {
    std::vector<const ScreenSaver*> present;
    if (!user_) return present;
    char** names = nullptr;
    const int result = sd_bus_list_names(user_.get(), &names, nullptr);
    kickUser();
    if (result < 0 || names == nullptr) return present;
    std::set<std::string> owned;
    for (char** name = names; *name != nullptr; ++name) {
      owned.insert(*name);
      free(*name);
    }
    free(names);
    for (const auto& saver : kScreenSavers) {
      if (owned.contains(saver.name)) present.push_back(&saver);
    }
    return present;
  }

  // A screensaver method call that does not start a service that is not running.
  SdBusMessagePtr screenSaverCall(const ScreenSaver& saver, const char* member) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(user_.get(), &raw, saver.name, saver.path, saver.interface, member) <
        0) {
      return nullptr;
    }
    SdBusMessagePtr call(raw);
    sd_bus_message_set_auto_start(call.get(), 0);
    return call;
  }

  // Whether a screensaver whose "active" means locked (see kScreenSavers) said so
  // in its latest answer. Each call asks again, without waiting: a changed answer
  // arrives later as an event, which makes the lock service look again.
  bool lockerActive() {
    const auto present = presentScreenSavers();
    const bool curtainPresent = std::any_of(present.begin(), present.end(),
                                            [](const ScreenSaver* s) { return !s->activeMeansLocked; });
    bool active = false;
    for (std::size_t index = 0; index < kScreenSavers.size(); ++index) {
      const ScreenSaver& saver = kScreenSavers[index];
      LockerQuery& query = lockerQueries_[index];
      if (!saver.activeMeansLocked) continue;
      if (curtainPresent || std::find(present.begin(), present.end(), &saver) == present.end()) {
        query.active = false;
        continue;
      }
      if (!query.pending) askLocker(index);
      active = active || query.active;
    }
    return active;
  }

  void askLocker(std::size_t index) {
    auto call = screenSaverCall(kScreenSavers[index], "GetActive");
    if (!call) return;
    LockerQuery& query = lockerQueries_[index];
    sd_bus_slot* slot = nullptr;
    const int result = sd_bus_call_async(
        user_.get(), &slot, call.get(),
        [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
          auto* asked = static_cast<LockerQuery*>(data);
          asked->session->lockerAnswered(*asked, reply);
          return 0;
        },
        &query, kScreenSaverTimeout);
    if (result < 0) return;
    query.slot.reset(slot);
    query.pending = true;
    kickUser();
  }

  // An error, including no answer within the timeout, counts as not active.
  void lockerAnswered(LockerQuery& query, sd_bus_message* reply) {
    query.pending = false;
    int value = 0;
    const bool active = sd_bus_message_is_method_error(reply, nullptr) == 0 &&
                        sd_bus_message_read(reply, "b", &value) >= 0 && value != 0;
    if (active == query.active) return;
    query.active = active;
    emit(active ? SessionEvent::locked : SessionEvent::unlocked);
  }

  // Only where xscreensaver runs (its helper's name is on the bus), so that no
  // other desktop pays for an X round trip per observation.
  std::optional<bool> xscreensaverLockState() {
    if (!user_ || !isX11Session()) return std::nullopt;
    sd_bus_creds* creds = nullptr;
    const int owned = sd_bus_get_name_creds(user_.get(), kXScreenSaver, 0, &creds);
    sd_bus_creds_unref(creds);
    kickUser();
    if (owned < 0) return std::nullopt;
    auto display = openDisplay();
    if (!display) return std::nullopt;
    return xscreensaverLocked(display.get());
  }

  bool lockThroughLogind() {
    if (!system_) return false;
    if (sessionPath_.empty() && !resolveSession()) return false;
    // logind accepts the request even when no screen locker listens; only the
    // observation afterwards tells whether anything locked.
    return callLogin(sessionPath_.c_str(), kSession, "Lock", "") != nullptr;
  }

  bool lockThroughScreenSaver() {
    for (const ScreenSaver* saver : presentScreenSavers()) {
      auto call = screenSaverCall(*saver, "Lock");
      if (!call || (saver->lockTakesMessage && sd_bus_message_append(call.get(), "s", "") < 0)) continue;
      SdBusError error;
      sd_bus_message* reply = nullptr;
      const int result = sd_bus_call(user_.get(), call.get(), kLockRefusalWait, &error.error, &reply);
      sd_bus_message_unref(reply);
      kickUser();
      // Services that only offer inhibition answer UnknownMethod or NotSupported
      // at once; either way this desktop did not lock, so the next candidate is
      // tried. One that has not answered yet got the request and may be locking;
      // only the observation afterwards tells.
      if (result >= 0 || result == -ETIMEDOUT) return true;
    }
    return false;
  }

  bool isX11Session() {
    std::string type = sessionType_;
    if (type.empty()) {
      const char* variable = std::getenv("XDG_SESSION_TYPE");
      type = variable != nullptr ? variable : "";
    }
    return type == "x11";
  }

  bool lockThroughKeys() {
    if (!isX11Session()) return false;
    auto display = openDisplay();
    if (!display || !hasXTest(display.get())) return false;
    // Super+L is the common lock shortcut (GNOME, KDE, Cinnamon); Ctrl+Alt+L is
    // Xfce's, MATE's and older desktops'.
    const bool super = sendChord(display.get(), {XK_Super_L, XK_l});
    const bool controlAlt = sendChord(display.get(), {XK_Control_L, XK_Alt_L, XK_l});
    XSync(display.get(), False);
    return super || controlAlt;
  }

  asio::any_io_executor executor_;
  SdBusPtr system_;
  SdBusPtr user_;
  std::shared_ptr<SdBusLoop> systemLoop_;
  std::shared_ptr<SdBusLoop> userLoop_;
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
  std::vector<SdBusSlotPtr> slots_;
  std::string sessionPath_;
  std::string seatPath_;
  std::string activeSessionPath_;
  std::string sessionType_;
  // The own session has reported LockedHint true at least once.
  bool hintProven_ = false;
  // The latest GetActive answer of each screensaver in kScreenSavers, and the
  // question still on its way. Declared after the buses, so the pending calls
  // are dropped before their connection.
  std::array<LockerQuery, kScreenSavers.size()> lockerQueries_;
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
