// wrapper: scripts/with-mock-logind
// deps: brimvale_agent
// timeout: 300
#include "platform/linux/linux_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "agent/lock_service.h"
#include "platform/linux/sd_bus_loop.h"
#include "platform/os_release.h"

namespace brimvale {
namespace {

namespace asio = boost::asio;
using platform::SessionEvent;

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// A plain blocking connection that drives the mocks, separate from the one under test.
class Driver {
 public:
  explicit Driver(bool system) {
    sd_bus* bus = nullptr;
    const int result = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    EXPECT_GE(result, 0) << "the wrapper provides both buses";
    bus_.reset(bus);
  }

  template <class... Args>
  void call(const char* destination, const std::string& path, const char* interface, const char* member,
            const char* signature, Args... args) {
    platform::SdBusError error;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(bus_.get(), destination, path.c_str(), interface, member,
                                          &error.error, &reply, signature, args...);
    sd_bus_message_unref(reply);
    ASSERT_GE(result, 0) << member << ": " << error.name();
  }

  // Emits a signal from this connection, which owns no well-known name: what any
  // other local account can send on the standard system bus. Returns once the bus
  // daemon has routed it (a round trip to the daemon follows it on the same
  // connection), so a signal sent by anyone afterwards arrives after it.
  template <class... Args>
  void forge(const std::string& path, const char* interface, const char* member, const char* signature,
             Args... args) {
    ASSERT_GE(sd_bus_emit_signal(bus_.get(), path.c_str(), interface, member, signature, args...), 0);
    hasOwner("org.freedesktop.DBus");
  }

  bool hasOwner(const char* name) {
    platform::SdBusError error;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error.error, &reply, "s", name) >= 0) {
      sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    return owned != 0;
  }

 private:
  platform::SdBusPtr bus_;
};

// A python-dbusmock process on the session bus, stopped when the test ends.
class SessionMock {
 public:
  SessionMock(const char* name, std::vector<std::string> arguments) : name_(name) {
    arguments.insert(arguments.begin(), {"/usr/bin/python3", "-m", "dbusmock", "--session"});
    pid_ = fork();
    if (pid_ == 0) {
      // The mock must not outlive a test that dies, nor write into its output.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    Driver session(false);
    for (int i = 0; i < 200 && !session.hasOwner(name_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(session.hasOwner(name_)) << name_ << " did not appear";
  }
  ~SessionMock() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    Driver session(false);
    for (int i = 0; i < 200 && session.hasOwner(name_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  const char* name_;
  pid_t pid_ = -1;
};

class LinuxSessionTest : public ::testing::Test {
 protected:
  LinuxSessionTest() {
    logind.call(kLogin, kLoginPath, kMock, "ResetLogin", "");
    unsetenv("XDG_SESSION_ID");
    unsetenv("DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }

  // Adds a session; the newest session is the active one on its seat.
  std::string addSession(const char* id, std::uint32_t owner, const char* user = "tester") {
    logind.call(kLogin, kLoginPath, kMock, "AddLockableSession", "ssusb", id, "seat0", owner, user, 1);
    return std::string(kLoginPath) + "/session/" + id;
  }

  void setSession(const std::string& path, const char* name, const char* type, auto value) {
    logind.call(kLogin, path, kProperties, "Set", "ssv", kSession, name, type, value);
  }

  void startPlatform() {
    platform = platform::makeLinuxSession(io.get_executor());
    platform->setEventHandler([this](SessionEvent event) { events.push_back(event); });
  }

  // Runs the executor until the event arrives (or three seconds pass).
  bool waitFor(SessionEvent expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::find(events.begin(), events.end(), expected) != events.end()) return true;
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A lock service on this backend, calibrated for the running build.
  std::unique_ptr<LockService> calibratedService() {
    char pattern[] = "/tmp/linux-session-XXXXXX";
    defaultsDirectory = mkdtemp(pattern);
    UserDefaults defaults(defaultsDirectory / "defaults.json");
    defaults.set(LockService::verifiedBuildKey, platform->osBuild().value());
    LockService::Options options;
    options.observationTimer = false;
    return std::make_unique<LockService>(io.get_executor(), platform, defaults, options);
  }

  // Runs a lock command against the service's current revision to its outcome.
  std::optional<LockOutcome> lockNow(LockService& service) {
    const std::string boot = "00000000-0000-4000-8000-00000000000b";
    std::optional<LockOutcome> outcome;
    asio::co_spawn(io, service.lock(boot, service.revision(), boot, Time::now() + 15000),
                   [&](const std::exception_ptr&, LockOutcome value) { outcome = value; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return outcome;
  }

  ~LinuxSessionTest() override {
    if (!defaultsDirectory.empty()) std::filesystem::remove_all(defaultsDirectory);
  }

  Driver logind{true};
  std::filesystem::path defaultsDirectory;
  asio::io_context io;
  std::shared_ptr<platform::SessionPlatform> platform;
  std::vector<SessionEvent> events;
  const std::uint32_t uid = static_cast<std::uint32_t>(getuid());
};

TEST_F(LinuxSessionTest, ObservesTheOwnSessionNamedByTheEnvironment) {
  const auto path = addSession("c1", uid, "ada");
  setenv("XDG_SESSION_ID", "c1", 1);
  startPlatform();
  auto observation = platform->observeSession();
  ASSERT_TRUE(observation.has_value());
  EXPECT_EQ(observation->userID, uid);
  EXPECT_TRUE(observation->onConsole);
  // A false hint proves nothing until the session's locker has set it once.
  EXPECT_FALSE(observation->lockFlag.has_value());
  auto console = platform->consoleUser();
  ASSERT_TRUE(console.has_value());
  EXPECT_EQ(console->userID, uid);
  EXPECT_EQ(console->name, "ada");
  EXPECT_EQ(platform->processUserID(), uid);

  // A locker reporting through logind.
  logind.call(kLogin, path, kSession, "SetLockedHint", "b", 1);
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  EXPECT_EQ(platform->observeSession()->lockFlag, true);
  logind.call(kLogin, path, kSession, "SetLockedHint", "b", 0);
  EXPECT_TRUE(waitFor(SessionEvent::unlocked));
  EXPECT_EQ(platform->observeSession()->lockFlag, false);
}

TEST_F(LinuxSessionTest, FindsTheSessionByProcessThenByTheUsersDisplay) {
  const auto byPID = addSession("p1", uid);
  logind.call(kLogin, kLoginPath, kMock, "MapPIDToSession", "uo", static_cast<std::uint32_t>(getpid()),
              byPID.c_str());
  startPlatform();
  setSession(byPID, "LockedHint", "b", 1);
  EXPECT_EQ(platform->observeSession()->lockFlag, true);

  logind.call(kLogin, kLoginPath, kMock, "ResetLogin", "");
  const auto display = addSession("d1", uid);
  logind.call(kLogin, std::string(kLoginPath) + "/user/" + std::to_string(uid), kProperties, "Set", "ssv",
              "org.freedesktop.login1.User", "Display", "(so)", "d1", display.c_str());
  startPlatform();
  auto observation = platform->observeSession();
  ASSERT_TRUE(observation.has_value());
  EXPECT_EQ(observation->userID, uid);
  EXPECT_TRUE(observation->onConsole);

  // No session at all: nothing to observe and nothing to lock.
  logind.call(kLogin, kLoginPath, kMock, "ResetLogin", "");
  startPlatform();
  EXPECT_FALSE(platform->observeSession().has_value());
  EXPECT_FALSE(platform->consoleUser().has_value());
  EXPECT_FALSE(platform->fire(LockTrigger::privateLogin));
}

TEST_F(LinuxSessionTest, OnConsoleNeedsAnActiveLocalSessionOnASeat) {
  struct Case {
    const char* property;
    const char* type;
    bool boolean;
  };
  for (const Case& c : {Case{"Active", "b", false}, Case{"Remote", "b", true}, Case{"Seat", "(so)", false}}) {
    SCOPED_TRACE(c.property);
    logind.call(kLogin, kLoginPath, kMock, "ResetLogin", "");
    const auto path = addSession("o1", uid);
    setenv("XDG_SESSION_ID", "o1", 1);
    if (std::string_view(c.type) == "b") {
      setSession(path, c.property, c.type, c.boolean ? 1 : 0);
    } else {
      logind.call(kLogin, path, kProperties, "Set", "ssv", kSession, "Seat", "(so)", "", "/");
    }
    startPlatform();
    auto observation = platform->observeSession();
    ASSERT_TRUE(observation.has_value());
    EXPECT_FALSE(observation->onConsole);
  }
}

TEST_F(LinuxSessionTest, MissingLockedHintIsReportedAsMissing) {
  const auto path = addSession("m1", uid);
  setenv("XDG_SESSION_ID", "m1", 1);
  logind.call(kLogin, kLoginPath, kMock, "RemoveSessionProperty", "os", path.c_str(), "LockedHint");
  startPlatform();
  auto observation = platform->observeSession();
  ASSERT_TRUE(observation.has_value());
  EXPECT_FALSE(observation->lockFlag.has_value());
  EXPECT_TRUE(observation->onConsole);
}

TEST_F(LinuxSessionTest, AnotherUserOrAGreeterOnTheConsoleIsNotOurs) {
  addSession("u1", uid);
  setenv("XDG_SESSION_ID", "u1", 1);
  startPlatform();
  ASSERT_TRUE(platform->consoleUser().has_value());
  // Someone else switches to their own session on the same seat.
  const auto other = addSession("u2", uid + 1, "grace");
  EXPECT_TRUE(waitFor(SessionEvent::resignedActive));
  auto console = platform->consoleUser();
  ASSERT_TRUE(console.has_value());
  EXPECT_EQ(console->userID, uid + 1);
  EXPECT_EQ(console->name, "grace");

  logind.call(kLogin, other, kProperties, "Set", "ssv", kSession, "Class", "s", "greeter");
  EXPECT_FALSE(platform->consoleUser().has_value());
}

TEST_F(LinuxSessionTest, PrepareForSleepAnnouncesSleepAndWake) {
  addSession("z1", uid);
  setenv("XDG_SESSION_ID", "z1", 1);
  startPlatform();
  logind.call(kLogin, kLoginPath, kMock, "EmitSignal", "sssav", "org.freedesktop.login1.Manager",
              "PrepareForSleep", "b", 1, "b", 1);
  EXPECT_TRUE(waitFor(SessionEvent::willSleep));
  logind.call(kLogin, kLoginPath, kMock, "EmitSignal", "sssav", "org.freedesktop.login1.Manager",
              "PrepareForSleep", "b", 1, "b", 0);
  EXPECT_TRUE(waitFor(SessionEvent::didWake));
}

TEST_F(LinuxSessionTest, LoginLockIsFiredOnTheOwnSession) {
  addSession("l1", uid);
  setenv("XDG_SESSION_ID", "l1", 1);
  startPlatform();
  EXPECT_TRUE(platform->fire(LockTrigger::privateLogin));
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  EXPECT_EQ(platform->observeSession()->lockFlag, true);
}

TEST_F(LinuxSessionTest, NoScreenSaverAndNoDisplayMeanThoseTriggersCannotFire) {
  const auto path = addSession("n1", uid);
  setenv("XDG_SESSION_ID", "n1", 1);
  startPlatform();
  EXPECT_FALSE(platform->fire(LockTrigger::appleMenu));
  EXPECT_FALSE(platform->preflightPostEvent());
  EXPECT_FALSE(platform->fire(LockTrigger::keyShortcut));
  // A Wayland session never gets synthetic key events, whatever DISPLAY says.
  setSession(path, "Type", "s", "wayland");
  setenv("DISPLAY", ":97", 1);
  platform->observeSession();
  EXPECT_FALSE(platform->preflightPostEvent());
  EXPECT_FALSE(platform->fire(LockTrigger::keyShortcut));
}

TEST_F(LinuxSessionTest, GnomeScreenSaverLocksButItsActiveIsNotALock) {
  const auto path = addSession("g1", uid);
  setenv("XDG_SESSION_ID", "g1", 1);
  SessionMock saver("org.gnome.ScreenSaver", {"--template", "gnome_screensaver"});
  startPlatform();
  EXPECT_FALSE(platform->observeSession()->lockFlag.has_value());
  // The mock's Lock activates the screensaver, which announces ActiveChanged: a
  // reason to look again, not a lock. GNOME's curtain is active also when it only
  // blanks, and GNOME keeps LockedHint itself.
  EXPECT_TRUE(platform->fire(LockTrigger::appleMenu));
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  EXPECT_FALSE(platform->observeSession()->lockFlag.has_value());
  setSession(path, "LockedHint", "b", 1);
  EXPECT_EQ(platform->observeSession()->lockFlag, true);
}

// A screensaver that is active while the proven LockedHint reads false has only
// blanked the screen (automatic locking off, or the grace period before the lock);
// where the hint proves nothing, only a locker whose "active" is its lock screen
// fills in.
TEST_F(LinuxSessionTest, AnActiveScreenSaverNeverOverridesTheProvenHint) {
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> mock;
    bool hintProven;
    std::optional<bool> lockFlag;
  };
  const std::vector<std::string> freedesktop{"org.freedesktop.ScreenSaver", "/ScreenSaver",
                                             "org.freedesktop.ScreenSaver"};
  const Case cases[] = {
      {"GNOME blanked, hint proven false",
       "org.gnome.ScreenSaver",
       {"--template", "gnome_screensaver"},
       true,
       false},
      {"GNOME blanked, hint unproven",
       "org.gnome.ScreenSaver",
       {"--template", "gnome_screensaver"},
       false,
       std::nullopt},
      {"a locker-only service active, hint proven false", "org.freedesktop.ScreenSaver", freedesktop, true,
       false},
      {"a locker-only service active, hint unproven", "org.freedesktop.ScreenSaver", freedesktop, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logind.call(kLogin, kLoginPath, kMock, "ResetLogin", "");
    const auto path = addSession("a1", uid);
    setenv("XDG_SESSION_ID", "a1", 1);
    SessionMock saver(c.name, c.mock);
    Driver session(false);
    const std::string saverPath = c.mock[0] == "--template" ? "/org/gnome/ScreenSaver" : "/ScreenSaver";
    session.call(c.name, saverPath, kMock, "AddMethod", "sssss", "", "GetActive", "", "b", "ret = True");
    startPlatform();
    if (c.hintProven) {
      setSession(path, "LockedHint", "b", 1);
      EXPECT_EQ(platform->observeSession()->lockFlag, true);
      setSession(path, "LockedHint", "b", 0);
    }
    // A screensaver's answer arrives later, announced as an event.
    platform->observeSession();
    if (c.lockFlag == true) {
      EXPECT_TRUE(waitFor(SessionEvent::locked));
    }
    EXPECT_EQ(platform->observeSession()->lockFlag, c.lockFlag);
  }
}

// A screensaver that answers late, or never, must not hold the agent's only
// thread: a watchdog timer on the executor measures the longest stall while the
// lock service observes and the screensaver trigger fires again and again.
TEST_F(LinuxSessionTest, ASlowOrSilentScreenSaverNeverStallsTheAgent) {
  addSession("w1", uid);
  setenv("XDG_SESSION_ID", "w1", 1);
  for (const char* code : {"time.sleep(5)\nret = True", "time.sleep(3600)\nret = True"}) {
    SCOPED_TRACE(code);
    SessionMock saver("org.freedesktop.ScreenSaver",
                      {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"});
    Driver session(false);
    for (const char* method : {"GetActive", "Lock"}) {
      session.call("org.freedesktop.ScreenSaver", "/ScreenSaver", kMock, "AddMethod", "sssss", "", method, "",
                   std::string_view(method) == "Lock" ? "" : "b", code);
    }
    startPlatform();
    auto service = calibratedService();

    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds longest{0};
    Clock::time_point expected;
    const auto measure = [&] {
      longest =
          std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - expected));
    };
    asio::steady_timer watchdog(io);
    std::function<void()> arm = [&] {
      expected = Clock::now() + std::chrono::milliseconds(10);
      watchdog.expires_at(expected);
      watchdog.async_wait([&](const boost::system::error_code& error) {
        if (error) return;
        measure();
        arm();
      });
    };
    arm();
    asio::steady_timer work(io);
    std::function<void()> next = [&] {
      work.expires_after(std::chrono::milliseconds(100));
      work.async_wait([&](const boost::system::error_code& error) {
        if (error) return;
        service->refresh();
        platform->fire(LockTrigger::appleMenu);
        next();
      });
    };
    next();
    io.restart();
    io.run_for(std::chrono::seconds(3));
    // A stall at the very end delays the watchdog past the run.
    measure();
    watchdog.cancel();
    work.cancel();
    io.restart();
    io.poll();
    std::cout << "longest stall: " << longest.count() << " ms" << std::endl;
    // The limit leaves room for a loaded, sanitised test machine; a blocking call
    // to this screensaver would stall for seconds.
    EXPECT_LT(longest.count(), 500);
  }
}

// The lock service sees an unlocked screen behind a blanking screensaver, so a
// lock command really locks instead of answering alreadyLocked.
TEST_F(LinuxSessionTest, ALockCommandBehindABlankingScreenSaverStillLocks) {
  const auto path = addSession("b1", uid);
  setenv("XDG_SESSION_ID", "b1", 1);
  SessionMock saver("org.gnome.ScreenSaver", {"--template", "gnome_screensaver"});
  Driver session(false);
  session.call("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", kMock, "AddMethod", "sssss", "",
               "GetActive", "", "b", "ret = True");
  startPlatform();
  setSession(path, "LockedHint", "b", 1);
  platform->observeSession();
  setSession(path, "LockedHint", "b", 0);
  auto service = calibratedService();
  EXPECT_EQ(service->state(), LockState::unlocked);
  EXPECT_EQ(lockNow(*service), LockOutcome::confirmed);
}

// Any connection may emit signals on the standard system bus; only logind's own,
// and on the session bus only the screensaver's own, may reach the agent.
TEST_F(LinuxSessionTest, ForgedSignalsFromOtherConnectionsAreIgnored) {
  const auto path = addSession("x1", uid);
  setenv("XDG_SESSION_ID", "x1", 1);
  SessionMock saver("org.gnome.ScreenSaver", {"--template", "gnome_screensaver"});
  startPlatform();
  platform->observeSession();

  Driver forger(true);
  forger.forge(kLoginPath, "org.freedesktop.login1.Manager", "PrepareForSleep", "b", 1);
  forger.forge(path, kProperties, "PropertiesChanged", "sa{sv}as", kSession, 1, "LockedHint", "b", 1, 0);
  forger.forge(path, kProperties, "PropertiesChanged", "sa{sv}as", kSession, 1, "Active", "b", 0, 0);
  Driver sessionForger(false);
  sessionForger.forge("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", "b", 1);

  // logind's own signal, sent after the forged ones, still arrives.
  logind.call(kLogin, kLoginPath, kMock, "EmitSignal", "sssav", "org.freedesktop.login1.Manager",
              "PrepareForSleep", "b", 1, "b", 0);
  ASSERT_TRUE(waitFor(SessionEvent::didWake));
  EXPECT_EQ(events, std::vector<SessionEvent>{SessionEvent::didWake});
  // The forged LockedHint proved nothing.
  EXPECT_FALSE(platform->observeSession()->lockFlag.has_value());

  events.clear();
  Driver session(false);
  session.call("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", kMock, "EmitSignal", "sssav", "",
               "ActiveChanged", "b", 1, "b", 1);
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  setSession(path, "LockedHint", "b", 1);
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  EXPECT_EQ(platform->observeSession()->lockFlag, true);
}

TEST_F(LinuxSessionTest, FreedesktopScreenSaverThatCannotLockIsNotFired) {
  addSession("f1", uid);
  setenv("XDG_SESSION_ID", "f1", 1);
  SessionMock saver("org.freedesktop.ScreenSaver",
                    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"});
  Driver session(false);
  const char* path = "/ScreenSaver";
  session.call("org.freedesktop.ScreenSaver", path, kMock, "AddMethod", "sssss", "", "GetActive", "", "b",
               "ret = False");
  startPlatform();
  EXPECT_FALSE(platform->observeSession()->lockFlag.has_value());
  // An inhibit-only service: first without Lock at all (UnknownMethod), then one
  // that refuses it (NotSupported).
  EXPECT_FALSE(platform->fire(LockTrigger::appleMenu));
  session.call("org.freedesktop.ScreenSaver", path, kMock, "AddMethod", "sssss", "", "Lock", "", "",
               "raise dbus.exceptions.DBusException('inhibit only', "
               "name='org.freedesktop.DBus.Error.NotSupported')");
  EXPECT_FALSE(platform->fire(LockTrigger::appleMenu));

  session.call("org.freedesktop.ScreenSaver", path, kMock, "AddMethod", "sssss", "", "Lock", "", "",
               "self.EmitSignal('', 'ActiveChanged', 'b', [True])");
  EXPECT_TRUE(platform->fire(LockTrigger::appleMenu));
  EXPECT_TRUE(waitFor(SessionEvent::locked));
}

// The lock service on the real backend: the login lock confirms on a desktop whose
// locker maintains LockedHint.
TEST_F(LinuxSessionTest, LockServiceConfirmsThroughLogind) {
  addSession("s1", uid);
  setenv("XDG_SESSION_ID", "s1", 1);
  startPlatform();
  auto service = calibratedService();
  EXPECT_TRUE(service->calibrated());
  EXPECT_EQ(service->state(), LockState::unlocked);
  EXPECT_EQ(lockNow(*service), LockOutcome::confirmed);
  EXPECT_EQ(service->state(), LockState::locked);
}

}  // namespace
}  // namespace brimvale
