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

#include "platform/linux/sd_bus_loop.h"
#include "platform/linux/x_display.h"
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

// The agent's thread never waits for another process: every call is sent
// asynchronously and its answer updates what the backend knows, announced as an
// event when it changes what the lock service sees. logind normally answers at
// once but may stall (a busy or restarting system); a screensaver may take seconds
// (its Lock fades the screen first) or hang altogether. The timeouts only bound
// how long a question stays open.
constexpr std::uint64_t kLoginTimeout = 5'000'000;
constexpr std::uint64_t kScreenSaverTimeout = 5'000'000;

// A lost bus is reconnected after a pause that doubles up to a few seconds.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{8000};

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

// LockedHint is what whoever locks the session announces; a locker helper such
// as xss-lock sets it the moment it starts the lock screen, before that has taken
// the keyboard. A lock screen that cannot take it (another client holds the
// keyboard grab: a remote desktop window, a virtual machine's viewer, a game)
// retries for about four seconds (i3lock), gives up and exits, and the hint falls
// back. A true hint therefore counts only once it has held longer than that, and
// in an X session only while someone holds the keyboard grab, as every X lock
// screen does; until then the lock state is unknown.
constexpr std::chrono::seconds kLockerGiveUp{6};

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
  std::string display;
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
    if (name == "Display") return readVariantString(m, result.display);
    return false;
  });
  return result;
}

bool failed(sd_bus_message* reply) {
  return reply == nullptr || sd_bus_message_is_method_error(reply, nullptr) != 0;
}

// Reads an object path out of a "(so)" property value; nullptr when there is none.
const char* readStructPath(sd_bus_message* reply) {
  const char* id = nullptr;
  const char* path = nullptr;
  if (failed(reply) || sd_bus_message_enter_container(reply, 'v', "(so)") <= 0) return nullptr;
  if (sd_bus_message_read(reply, "(so)", &id, &path) < 0) path = nullptr;
  sd_bus_message_exit_container(reply);
  return path;
}

bool sameObservation(const std::optional<SessionObservation>& a, const std::optional<SessionObservation>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->userID == b->userID && a->onConsole == b->onConsole && a->lockFlag == b->lockFlag &&
                a->lockUndetermined == b->lockUndetermined);
}

class LinuxSession : public SessionPlatform, public std::enable_shared_from_this<LinuxSession> {
  using SignalMember = void (LinuxSession::*)(sd_bus_message*);

  struct Subscription {
    LinuxSession* session;
    SignalMember member;
  };

  // One bus connection, reconnected with a growing pause when it ends.
  struct Link {
    Link(asio::any_io_executor executor, bool onSystemBus) : system(onSystemBus), retry(executor) {}
    const bool system;
    SdBusPtr bus;
    std::shared_ptr<SdBusLoop> loop;
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    std::vector<SdBusSlotPtr> matches;
    asio::steady_timer retry;
    std::chrono::milliseconds delay = kFirstRetry;
    // Answers that belong to an earlier connection are dropped.
    std::uint64_t generation = 0;
    bool everConnected = false;
  };

  using ReplyHandler = std::function<void(sd_bus_message*)>;

  // A call on its way. Freed by sd-bus with its slot, possibly after the session
  // (the loop keeps the bus alive a little longer), so it reaches nothing else.
  struct PendingCall {
    PendingCall(Link& link, ReplyHandler handler, std::shared_ptr<std::size_t> count)
        : generation(link.generation),
          currentGeneration(&link.generation),
          delay(&link.delay),
          done(std::move(handler)),
          inFlight(std::move(count)) {
      ++*inFlight;
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() { --*inFlight; }

    std::uint64_t generation;
    const std::uint64_t* currentGeneration;
    std::chrono::milliseconds* delay;
    ReplyHandler done;
    std::shared_ptr<std::size_t> inFlight;
  };

 public:
  explicit LinuxSession(asio::any_io_executor executor)
      : executor_(executor),
        system_(executor, true),
        user_(executor, false),
        x_(std::make_unique<XDisplay>(executor, [this] { xChanged(); })),
        hintTimer_(executor) {}

  ~LinuxSession() override {
    *alive_ = false;
    disconnect(system_);
    disconnect(user_);
  }

  void start() {
    connect(system_);
    connect(user_);
  }

  std::optional<SessionObservation> observeSession() override {
    refreshLogin();
    if (user_.bus && !namesKnown_) listScreenSavers();
    return observation();
  }

  std::optional<ConsoleUser> consoleUser() override {
    refreshLogin();
    if (!busesUp()) return std::nullopt;
    return console_;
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
        return lockThroughLogind();
      case LockTrigger::appleMenu:
        return lockThroughScreenSaver(0);
      case LockTrigger::keyShortcut:
        return lockThroughKeys();
    }
    return false;
  }

  // GNOME Shell shows its lock screen to an account without a password but
  // reports no lock. AccountsService knows the account's PasswordMode (2: none);
  // asked with each calibration request, it has answered long before the
  // calibration ends.
  void calibrationRequested() override {
    constexpr const char* kAccounts = "org.freedesktop.Accounts";
    passwordless_ = false;
    const auto mode = [this](sd_bus_message* reply) {
      std::int32_t value = 0;
      passwordless_ = !failed(reply) && sd_bus_message_read(reply, "v", "i", &value) >= 0 && value == 2;
    };
    send(system_,
         newCall(system_, kAccounts, "/org/freedesktop/Accounts", kAccounts, "FindUserById", "x",
                 static_cast<std::int64_t>(getuid())),
         kLoginTimeout, [this, mode](sd_bus_message* reply) {
           const char* user = nullptr;
           if (failed(reply) || sd_bus_message_read(reply, "o", &user) < 0 || user == nullptr) return;
           send(system_,
                newCall(system_, kAccounts, user, "org.freedesktop.DBus.Properties", "Get", "ss",
                        "org.freedesktop.Accounts.User", "PasswordMode"),
                kLoginTimeout, mode);
         });
  }

  bool accountWithoutPassword() override { return passwordless_; }

  void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }

  bool settled() override { return *inFlight_ == 0 && x_->settled(); }

 private:
  // ---- connections -------------------------------------------------------

  void connect(Link& link) {
    sd_bus* raw = nullptr;
    // Opening only connects the socket and queues the greeting; nothing here waits
    // for the bus daemon.
    const int result = link.system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
    if (result < 0) {
      sd_bus_unref(raw);
      retryLater(link);
      return;
    }
    link.bus.reset(raw);
    ++link.generation;
    link.loop =
        std::make_shared<SdBusLoop>(executor_, raw, [this, alive = std::weak_ptr<bool>(alive_), &link] {
          auto token = alive.lock();
          if (token && *token) lost(link);
        });
    if (link.system) {
      // The standard system bus lets every account emit signals; only logind's
      // own may move the lock state, prove the hint or put the agent to sleep.
      subscribe(link, kLogin, nullptr, kProperties, "PropertiesChanged", &LinuxSession::onPropertiesChanged);
      subscribe(link, kLogin, kLoginPath, kManager, "PrepareForSleep", &LinuxSession::onPrepareForSleep);
      // A logind that restarted knows its sessions afresh, and nothing announces
      // their properties: what was learnt from the previous one is read again.
      watchName(link, kLogin);
    } else {
      // Each screensaver's signal only from whoever owns that screensaver's name,
      // and the bus daemon's word on who owns the names.
      std::set<std::string> names;
      for (const auto& saver : kScreenSavers) {
        if (!names.insert(saver.name).second) continue;
        subscribe(link, saver.name, nullptr, saver.interface, "ActiveChanged",
                  &LinuxSession::onActiveChanged);
        watchName(link, saver.name);
      }
      watchName(link, kXScreenSaver);
    }
    link.loop->start();
    link.everConnected = true;
    if (link.system) {
      refreshLogin();
    } else {
      listScreenSavers();
    }
    // What the lock service sees may change now that the bus is back.
    emit(SessionEvent::becameActive);
  }

  // NameOwnerChanged for one name, from the bus daemon only.
  void watchName(Link& link, const char* name) {
    const std::string rule = std::string(
                                 "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                 "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                             name + "'";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(link.bus.get(), &slot, rule.c_str(), &LinuxSession::signalled, nullptr,
                               &nameSubscription_) >= 0) {
      link.matches.emplace_back(slot);
    }
  }

  void retryLater(Link& link) {
    link.retry.expires_after(link.delay);
    link.delay = std::min(link.delay * 2, kLongestRetry);
    link.retry.async_wait(
        [this, alive = std::weak_ptr<bool>(alive_), &link](const boost::system::error_code& error) {
          auto token = alive.lock();
          if (!error && token && *token && !link.bus) connect(link);
        });
  }

  void disconnect(Link& link) {
    link.retry.cancel();
    link.matches.clear();
    link.subscriptions.clear();
    if (link.loop) link.loop->stop();
    link.loop.reset();
    link.bus.reset();
    ++link.generation;
  }

  // The bus daemon went away: forget everything learnt over it, so that nothing
  // stale is reported while it is gone, and connect again.
  void lost(Link& link) {
    disconnect(link);
    if (link.system) {
      sessionPath_.clear();
      seatPath_.clear();
      own_.reset();
      console_.reset();
      ownPending_ = ownAgain_ = consolePending_ = consoleAgain_ = false;
    } else {
      presentNames_.clear();
      namesKnown_ = namesPending_ = false;
      refusedLock_ = {};
    }
    emit(SessionEvent::resignedActive);
    retryLater(link);
  }

  // A bus that was once there and is gone makes the session unknown until it is back.
  [[nodiscard]] bool busesUp() const {
    return system_.bus != nullptr && (user_.bus != nullptr || !user_.everConnected);
  }

  // Signals are matched on their sender's well-known name: the bus daemon
  // resolves it to the name's current owner, so a signal from any other
  // connection never reaches the handler.
  void subscribe(Link& link, const char* sender, const char* path, const char* interface, const char* member,
                 SignalMember handler) {
    auto& subscription =
        link.subscriptions.emplace_back(std::make_unique<Subscription>(Subscription{this, handler}));
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal_async(link.bus.get(), &slot, sender, path, interface, member,
                                  &LinuxSession::signalled, nullptr, subscription.get()) >= 0) {
      link.matches.emplace_back(slot);
    }
  }

  static int signalled(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* s = static_cast<Subscription*>(data);
    (s->session->*(s->member))(message);
    return 0;
  }

  template <class... Args>
  SdBusMessagePtr newCall(Link& link, const char* destination, const char* path, const char* interface,
                          const char* member, const char* signature = nullptr, Args... args) {
    sd_bus_message* raw = nullptr;
    if (!link.bus ||
        sd_bus_message_new_method_call(link.bus.get(), &raw, destination, path, interface, member) < 0) {
      return nullptr;
    }
    SdBusMessagePtr call(raw);
    if (signature != nullptr && sd_bus_message_append(raw, signature, args...) < 0) return nullptr;
    return call;
  }

  // Sends a call without waiting; `done` gets the answer (an error message when it
  // failed or timed out) on the executor. False when it could not be sent: then
  // `done` never runs.
  bool send(Link& link, SdBusMessagePtr call, std::uint64_t timeout, ReplyHandler done) {
    if (!call || !link.bus) return false;
    auto pending = std::make_unique<PendingCall>(link, std::move(done), inFlight_);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(link.bus.get(), &slot, call.get(), &LinuxSession::answered, pending.get(),
                          timeout) < 0) {
      return false;
    }
    // The bus owns the slot from here on and frees the call with it.
    sd_bus_slot_set_destroy_callback(slot, [](void* data) { delete static_cast<PendingCall*>(data); });
    pending.release();
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    link.loop->kick();
    return true;
  }

  static int answered(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* pending = static_cast<PendingCall*>(data);
    if (pending->generation != *pending->currentGeneration) return 0;
    // An answer shows the connection works: the next loss starts the pauses afresh.
    if (!failed(reply)) *pending->delay = kFirstRetry;
    pending->done(reply);
    return 0;
  }

  void emit(SessionEvent event) {
    asio::post(executor_, [alive = std::weak_ptr<bool>(alive_), this, event] {
      auto token = alive.lock();
      if (token && *token && handler_) handler_(event);
    });
  }

  // ---- logind --------------------------------------------------------------

  // Asks logind again about the own session and the console. After a change was
  // announced, a question already on its way is asked once more when it is
  // answered: its answer may predate the change.
  void refreshLogin(bool changed = false) {
    if (!system_.bus) return;
    if (ownPending_) {
      ownAgain_ = ownAgain_ || changed;
    } else {
      ownPending_ = true;
      ownAgain_ = false;
      if (sessionPath_.empty()) {
        findSession(0);
      } else {
        readOwnSession();
      }
    }
    if (consolePending_) {
      consoleAgain_ = consoleAgain_ || changed;
    } else {
      consolePending_ = true;
      consoleAgain_ = false;
      readConsole();
    }
  }

  template <class... Args>
  bool callLogin(const char* path, const char* interface, const char* member, ReplyHandler done,
                 const char* signature = nullptr, Args... args) {
    return send(system_, newCall(system_, kLogin, path, interface, member, signature, args...), kLoginTimeout,
                std::move(done));
  }

  // Our own session: the one named by XDG_SESSION_ID, else the one this process
  // belongs to, else the user's display session. Always logind's own object path.
  void findSession(int step) {
    const auto next = [this, step](sd_bus_message* reply) {
      const char* path = nullptr;
      if (!failed(reply) && sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) {
        useSession(path);
      } else {
        findSession(step + 1);
      }
    };
    bool sent = false;
    if (step == 0) {
      const char* id = std::getenv("XDG_SESSION_ID");
      if (id == nullptr || id[0] == '\0') return findSession(1);
      sent = callLogin(kLoginPath, kManager, "GetSession", next, "s", id);
    } else if (step == 1) {
      sent =
          callLogin(kLoginPath, kManager, "GetSessionByPID", next, "u", static_cast<std::uint32_t>(getpid()));
    } else if (step == 2) {
      sent = callLogin(
          kLoginPath, kManager, "GetUser",
          [this](sd_bus_message* reply) {
            const char* userPath = nullptr;
            if (failed(reply) || sd_bus_message_read(reply, "o", &userPath) < 0 || userPath == nullptr ||
                !callLogin(
                    userPath, kProperties, "Get",
                    [this](sd_bus_message* display) {
                      const char* path = readStructPath(display);
                      if (path != nullptr && std::string_view(path) != "/") {
                        useSession(path);
                      } else {
                        ownAnswered(std::nullopt);
                      }
                    },
                    "ss", kUser, "Display")) {
              ownAnswered(std::nullopt);
            }
          },
          "u", static_cast<std::uint32_t>(getuid()));
    }
    if (!sent) ownAnswered(std::nullopt);
  }

  void useSession(const char* path) {
    // The hint proven in one session says nothing about another.
    if (lastSessionPath_ != path) hintProven_ = false;
    sessionPath_ = lastSessionPath_ = path;
    readOwnSession();
  }

  void readOwnSession() {
    const bool sent = callLogin(
        sessionPath_.c_str(), kProperties, "GetAll",
        [this](sd_bus_message* reply) {
          if (failed(reply)) {
            // The session may have ended; find ours again next time.
            sessionPath_.clear();
            ownAnswered(std::nullopt);
          } else {
            ownAnswered(parseSession(reply));
          }
        },
        "s", kSession);
    if (!sent) ownAnswered(std::nullopt);
  }

  void ownAnswered(std::optional<SessionProperties> properties) {
    const auto before = observation();
    own_ = std::move(properties);
    if (own_) {
      sessionType_ = own_->type;
      displayName_ = own_->display;
      if (own_->lockedHint == true) hintProven_ = true;
    }
    hintHeard(own_ ? own_->lockedHint : std::nullopt);
    ownPending_ = false;
    // An X session's display is opened as soon as that is known, so that what it
    // says is heard before anyone asks.
    if (isX11Session()) display();
    announceChange(before);
    if (ownAgain_) refreshLogin();
  }

  void readConsole() {
    if (seatPath_.empty()) {
      const bool sent = callLogin(
          kLoginPath, kManager, "GetSeat",
          [this](sd_bus_message* reply) {
            const char* path = nullptr;
            if (failed(reply) || sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) {
              consoleAnswered(std::nullopt);
              return;
            }
            seatPath_ = path;
            readConsole();
          },
          "s", "seat0");
      if (!sent) consoleAnswered(std::nullopt);
      return;
    }
    const bool sent = callLogin(
        seatPath_.c_str(), kProperties, "Get",
        [this](sd_bus_message* reply) {
          const char* path = readStructPath(reply);
          if (path == nullptr) {
            if (failed(reply)) seatPath_.clear();
            consoleAnswered(std::nullopt);
            return;
          }
          if (std::string_view(path) == "/" ||
              !callLogin(
                  path, kProperties, "GetAll",
                  [this](sd_bus_message* session) {
                    consoleAnswered(failed(session) ? std::nullopt : std::optional(parseSession(session)));
                  },
                  "s", kSession)) {
            consoleAnswered(std::nullopt);
          }
        },
        "ss", kSeat, "ActiveSession");
    if (!sent) consoleAnswered(std::nullopt);
  }

  void consoleAnswered(const std::optional<SessionProperties>& properties) {
    std::optional<ConsoleUser> console;
    // A display manager's greeter is the login window, not a user at the console.
    if (properties && properties->userID && properties->sessionClass != "greeter") {
      console = ConsoleUser{properties->name, *properties->userID};
    }
    const bool changed =
        console.has_value() != console_.has_value() ||
        (console && (console->name != console_->name || console->userID != console_->userID));
    console_ = std::move(console);
    consolePending_ = false;
    if (changed) {
      emit(console_ && console_->userID == processUserID() ? SessionEvent::becameActive
                                                           : SessionEvent::resignedActive);
    }
    if (consoleAgain_) refreshLogin();
  }

  // What the lock service sees, from what the buses last said.
  std::optional<SessionObservation> observation() {
    if (!busesUp() || !own_) return std::nullopt;
    SessionObservation observation;
    observation.userID = own_->userID;
    observation.onConsole = own_->active && !own_->seat.empty() && !own_->remote;
    // logind always has LockedHint, but only some lockers maintain it: under the
    // others it stays false while the screen is locked. A false hint is therefore
    // believed only once this session has shown the hint true, which proves its
    // locker keeps it; until then it counts as no flag at all, which an
    // uncalibrated build reports as unknown rather than as a wrong "unlocked".
    // Once proven, the hint is the only truth: a screensaver that reports itself
    // active beside a false hint has only blanked the screen.
    if (!hintProven_ && !namesKnown_) {
      // Which lockers run is not known yet (the session bus has not answered, or
      // cannot be reached), so neither is whether one of them reports the lock.
      observation.lockUndetermined = true;
    } else if (hintProven_) {
      observation.lockFlag = own_->lockedHint;
      if (own_->lockedHint == true && !announcedLockHeld()) {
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

  // Whether the lock the hint announced has held (see kLockerGiveUp). Asks the X
  // server about the keyboard grab without waiting; its answer arrives as an event.
  bool announcedLockHeld() {
    if (!hintTrueSince_ || std::chrono::steady_clock::now() - *hintTrueSince_ < kLockerGiveUp) return false;
    if (!isX11Session()) return true;
    XDisplay* x = display();
    if (x == nullptr) return false;
    if (x->keyboardGrab() == XDisplay::Grab::heldByAnother) return true;
    x->probeKeyboardGrab();
    return false;
  }

  // Follows the hint's value: when it turned true, and nothing known of the grab
  // from before. The lock service is told when the give-up time has passed.
  void hintHeard(std::optional<bool> hint) {
    if ((hint == true) == hintTrueSince_.has_value()) return;
    x_->forgetKeyboardGrab();
    hintTimer_.cancel();
    hintTrueSince_.reset();
    if (hint != true) return;
    hintTrueSince_ = std::chrono::steady_clock::now();
    hintTimer_.expires_after(kLockerGiveUp);
    hintTimer_.async_wait(
        [this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& error) {
          auto token = alive.lock();
          if (!error && token && *token) emit(SessionEvent::locked);
        });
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
        if (own_) own_->lockedHint = value;
        hintHeard(value);
        events.push_back(value.value_or(true) ? SessionEvent::locked : SessionEvent::unlocked);
        return true;
      }
      if (ownSession && name == "Active") {
        if (!readVariantBool(m, value)) return false;
        if (own_) own_->active = value.value_or(false);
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
    if (!events.empty()) refreshLogin(true);
    for (SessionEvent event : events) emit(event);
  }

  void onPrepareForSleep(sd_bus_message* message) {
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return;
    emit(sleeping != 0 ? SessionEvent::willSleep : SessionEvent::didWake);
  }

  bool lockThroughLogind() {
    if (sessionPath_.empty()) {
      refreshLogin();
      return false;
    }
    // logind accepts the request even when no screen locker listens; only the
    // observation afterwards tells whether anything locked.
    return callLogin(sessionPath_.c_str(), kSession, "Lock", [](sd_bus_message*) {});
  }

  // ---- screensavers --------------------------------------------------------

  // A screensaver's "active" is no lock (see kScreenSavers), but its change is a
  // reason to look again.
  void onActiveChanged(sd_bus_message* message) {
    int active = 0;
    if (sd_bus_message_read(message, "b", &active) < 0) return;
    emit(active != 0 ? SessionEvent::locked : SessionEvent::unlocked);
  }

  // A screensaver name (or logind's) came, went or changed hands: what was learnt
  // of it is void.
  void onNameOwnerChanged(sd_bus_message* message) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || name == nullptr ||
        after == nullptr) {
      return;
    }
    if (std::string_view(name) == kLogin) {
      sessionPath_.clear();
      seatPath_.clear();
      own_.reset();
      console_.reset();
      hintHeard(std::nullopt);
      refreshLogin(true);
      emit(SessionEvent::becameActive);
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
    namesPending_ = send(
        user_,
        newCall(user_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"),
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
    auto call = newCall(user_, saver.name, saver.path, saver.interface, member);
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
      if (send(user_, std::move(call), kScreenSaverTimeout,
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
    std::string type = sessionType_;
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
    std::string name = displayName_;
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
  std::shared_ptr<std::size_t> inFlight_ = std::make_shared<std::size_t>(0);
  Link system_;
  Link user_;
  Subscription nameSubscription_{this, &LinuxSession::onNameOwnerChanged};

  std::string sessionPath_;
  std::string lastSessionPath_;
  std::optional<SessionProperties> own_;
  bool ownPending_ = false;
  bool ownAgain_ = false;
  std::string seatPath_;
  std::optional<ConsoleUser> console_;
  bool consolePending_ = false;
  bool consoleAgain_ = false;
  std::string sessionType_;
  std::string displayName_;
  // The own session has reported LockedHint true at least once.
  bool hintProven_ = false;

  std::set<std::string> presentNames_;
  // presentNames_ holds the session bus's answer (and what changed since).
  bool namesKnown_ = false;
  bool namesPending_ = false;
  std::array<bool, kScreenSavers.size()> refusedLock_{};
  bool passwordless_ = false;

  std::unique_ptr<XDisplay> x_;
  // Since when the own session's LockedHint has been true, as heard.
  std::optional<std::chrono::steady_clock::time_point> hintTrueSince_;
  asio::steady_timer hintTimer_;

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
