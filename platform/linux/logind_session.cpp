#include "platform/linux/logind_session.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/bus_message.h"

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

// logind normally answers at once but may stall (a busy or restarting system);
// the timeout only bounds how long a question stays open.
constexpr std::uint64_t kLoginTimeout = 5'000'000;

// LockedHint is what whoever locks the session announces; a locker helper such
// as xss-lock sets it the moment it starts the lock screen, before that has taken
// the keyboard. A lock screen that cannot take it (another client holds the
// keyboard grab: a remote desktop window, a virtual machine's viewer, a game)
// retries for about four seconds (i3lock), gives up and exits, and the hint falls
// back. A true hint therefore counts only once it has held longer than that (and,
// in an X session, only while someone holds the keyboard grab, as every X lock
// screen does); until then the lock state is unknown.
constexpr std::chrono::seconds kLockerGiveUp{6};

using Properties = LogindSession::Properties;

Properties parseSession(sd_bus_message* reply) {
  Properties result;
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

}  // namespace

LogindSession::LogindSession(asio::any_io_executor executor, Hooks hooks)
    : hooks_(std::move(hooks)),
      bus_(executor, BusLink::Bus::system,
           {[this] { subscribe(); }, [this] { connected(); }, [this] { lost(); }}),
      hintTimer_(executor) {}

LogindSession::~LogindSession() {
  *alive_ = false;
}

void LogindSession::subscribe() {
  // The standard system bus lets every account emit signals; only logind's own
  // may move the lock state, prove the hint or put the agent to sleep.
  bus_.subscribe(kLogin, nullptr, kProperties, "PropertiesChanged",
                 [this](sd_bus_message* m) { onPropertiesChanged(m); });
  bus_.subscribe(kLogin, kLoginPath, kManager, "PrepareForSleep",
                 [this](sd_bus_message* m) { onPrepareForSleep(m); });
  // A logind that restarted knows its sessions afresh, and nothing announces
  // their properties: what was learnt from the previous one is read again.
  bus_.watchName(kLogin, [this](sd_bus_message* m) { onNameOwnerChanged(m); });
}

void LogindSession::connected() {
  refresh();
  // What the lock service sees may change now that the bus is back.
  hooks_.event(SessionEvent::becameActive);
}

// The bus daemon went away: what was learnt over it is forgotten, so that nothing
// stale is reported while it is gone.
void LogindSession::lost() {
  sessionPath_.clear();
  seatPath_.clear();
  own_.reset();
  console_.reset();
  ownPending_ = ownAgain_ = consolePending_ = consoleAgain_ = false;
  hooks_.event(SessionEvent::resignedActive);
}

void LogindSession::refresh(bool changed) {
  if (!bus_.up()) return;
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
bool LogindSession::call(const char* path, const char* interface, const char* member,
                         BusLink::MessageHandler done, const char* signature, Args... args) {
  return bus_.send(bus_.newCall(kLogin, path, interface, member, signature, args...), kLoginTimeout,
                   std::move(done));
}

// Our own session: the one named by XDG_SESSION_ID, else the one this process
// belongs to, else the user's display session. Always logind's own object path.
void LogindSession::findSession(int step) {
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
    sent = call(kLoginPath, kManager, "GetSession", next, "s", id);
  } else if (step == 1) {
    sent = call(kLoginPath, kManager, "GetSessionByPID", next, "u", static_cast<std::uint32_t>(getpid()));
  } else if (step == 2) {
    sent = call(
        kLoginPath, kManager, "GetUser",
        [this](sd_bus_message* reply) {
          const char* userPath = nullptr;
          if (failed(reply) || sd_bus_message_read(reply, "o", &userPath) < 0 || userPath == nullptr ||
              !call(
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

void LogindSession::useSession(const char* path) {
  // The hint proven in one session says nothing about another.
  if (lastSessionPath_ != path) hintProven_ = false;
  sessionPath_ = lastSessionPath_ = path;
  readOwnSession();
}

void LogindSession::readOwnSession() {
  const bool sent = call(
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

void LogindSession::ownAnswered(std::optional<Properties> properties) {
  hooks_.ownChanging();
  own_ = std::move(properties);
  if (own_) {
    sessionType_ = own_->type;
    displayName_ = own_->display;
    if (own_->lockedHint == true) hintProven_ = true;
  }
  hintHeard(own_ ? own_->lockedHint : std::nullopt);
  ownPending_ = false;
  hooks_.ownChanged();
  if (ownAgain_) refresh();
}

void LogindSession::readConsole() {
  if (seatPath_.empty()) {
    const bool sent = call(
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
  const bool sent = call(
      seatPath_.c_str(), kProperties, "Get",
      [this](sd_bus_message* reply) {
        const char* path = readStructPath(reply);
        if (path == nullptr) {
          if (failed(reply)) seatPath_.clear();
          consoleAnswered(std::nullopt);
          return;
        }
        if (std::string_view(path) == "/" ||
            !call(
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

void LogindSession::consoleAnswered(const std::optional<Properties>& properties) {
  std::optional<ConsoleUser> console;
  // A display manager's greeter is the login window, not a user at the console.
  if (properties && properties->userID && properties->sessionClass != "greeter") {
    console = ConsoleUser{properties->name, *properties->userID};
  }
  const bool changed = console.has_value() != console_.has_value() ||
                       (console && (console->name != console_->name || console->userID != console_->userID));
  console_ = std::move(console);
  consolePending_ = false;
  if (changed) {
    hooks_.event(console_ && console_->userID == static_cast<std::uint32_t>(getuid())
                     ? SessionEvent::becameActive
                     : SessionEvent::resignedActive);
  }
  if (consoleAgain_) refresh();
}

bool LogindSession::hintOutlastedGiveUp() const {
  return hintTrueSince_ && std::chrono::steady_clock::now() - *hintTrueSince_ >= kLockerGiveUp;
}

// Follows the hint's value: when it turned true, and nothing known of the grab
// from before. The lock service is told when the give-up time has passed.
void LogindSession::hintHeard(std::optional<bool> hint) {
  if ((hint == true) == hintTrueSince_.has_value()) return;
  hooks_.hintChanged();
  hintTimer_.cancel();
  hintTrueSince_.reset();
  if (hint != true) return;
  hintTrueSince_ = std::chrono::steady_clock::now();
  hintTimer_.expires_after(kLockerGiveUp);
  hintTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& error) {
    auto token = alive.lock();
    if (!error && token && *token) hooks_.event(SessionEvent::locked);
  });
}

void LogindSession::onPropertiesChanged(sd_bus_message* message) {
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
        events.push_back(sessionPath_ == active ? SessionEvent::becameActive : SessionEvent::resignedActive);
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
  if (!events.empty()) refresh(true);
  for (SessionEvent event : events) hooks_.event(event);
}

void LogindSession::onPrepareForSleep(sd_bus_message* message) {
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return;
  hooks_.event(sleeping != 0 ? SessionEvent::willSleep : SessionEvent::didWake);
}

// logind came, went or changed hands: what was learnt of it is void.
void LogindSession::onNameOwnerChanged(sd_bus_message* message) {
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || name == nullptr ||
      after == nullptr || std::string_view(name) != kLogin) {
    return;
  }
  sessionPath_.clear();
  seatPath_.clear();
  own_.reset();
  console_.reset();
  hintHeard(std::nullopt);
  refresh(true);
  hooks_.event(SessionEvent::becameActive);
}

bool LogindSession::lock() {
  if (sessionPath_.empty()) {
    refresh();
    return false;
  }
  // logind accepts the request even when no screen locker listens; only the
  // observation afterwards tells whether anything locked.
  return call(sessionPath_.c_str(), kSession, "Lock", [](sd_bus_message*) {});
}

void LogindSession::lookUpPasswordMode() {
  constexpr const char* kAccounts = "org.freedesktop.Accounts";
  constexpr std::int32_t kPasswordModeNone = 2;
  passwordless_ = false;
  const auto alive = std::weak_ptr<bool>(alive_);
  bus_.send(
      bus_.newCall(kAccounts, "/org/freedesktop/Accounts", kAccounts, "FindUserById", "x",
                   static_cast<std::int64_t>(getuid())),
      kLoginTimeout, [this, alive](sd_bus_message* reply) {
        const char* user = nullptr;
        if (alive.expired() || failed(reply) || sd_bus_message_read(reply, "o", &user) < 0 || user == nullptr)
          return;
        bus_.send(bus_.newCall(kAccounts, user, "org.freedesktop.DBus.Properties", "Get", "ss",
                               "org.freedesktop.Accounts.User", "PasswordMode"),
                  kLoginTimeout, [this, alive](sd_bus_message* answer) {
                    std::int32_t mode = 0;
                    if (alive.expired()) return;
                    passwordless_ = !failed(answer) && sd_bus_message_read(answer, "v", "i", &mode) >= 0 &&
                                    mode == kPasswordModeNone;
                  });
      });
}

}  // namespace brimvale::platform
