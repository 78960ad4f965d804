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

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Starts a program in the background, quiet and bound to this process's life.
pid_t spawn(std::vector<std::string> arguments) {
  const pid_t pid = fork();
  if (pid == 0) {
    // It must not outlive a test that dies, nor write into its output.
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
  return pid;
}

void stop(pid_t pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
}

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

  // Sends a call without waiting for, or asking for, its answer.
  template <class... Args>
  void post(const char* destination, const std::string& path, const char* interface, const char* member,
            const char* signature, Args... args) {
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus_.get(), &raw, destination, path.c_str(), interface, member),
              0);
    platform::SdBusMessagePtr call(raw);
    ASSERT_GE(sd_bus_message_append(raw, signature, args...), 0);
    ASSERT_GE(sd_bus_message_set_expect_reply(raw, 0), 0);
    ASSERT_GE(sd_bus_send(bus_.get(), raw, nullptr), 0);
    ASSERT_GE(sd_bus_flush(bus_.get()), 0);
  }

  pid_t ownerPID(const char* name) {
    platform::SdBusError error;
    sd_bus_message* reply = nullptr;
    std::uint32_t pid = 0;
    if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error.error, &reply, "s",
                           name) >= 0) {
      sd_bus_message_read(reply, "u", &pid);
    }
    sd_bus_message_unref(reply);
    return static_cast<pid_t>(pid);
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
    pid_ = spawn(std::move(arguments));
    Driver session(false);
    for (int i = 0; i < 200 && !session.hasOwner(name_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(session.hasOwner(name_)) << name_ << " did not appear";
  }
  ~SessionMock() {
    stop(pid_);
    Driver session(false);
    for (int i = 0; i < 200 && session.hasOwner(name_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  const char* name_;
  pid_t pid_ = -1;
};

// How long this thread has waited for a CPU while it could run, in the scheduler's
// own account: on a loaded machine that is time no handler of it spent.
std::chrono::nanoseconds runQueueWait() {
  std::ifstream schedstat("/proc/thread-self/schedstat");
  std::uint64_t onCPU = 0;
  std::uint64_t waiting = 0;
  schedstat >> onCPU >> waiting;
  return std::chrono::nanoseconds(waiting);
}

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

  // A new backend, once it has heard what the buses say now; its events from then on.
  void startPlatform() {
    platform = platform::makeLinuxSession(io.get_executor());
    platform->setEventHandler([this](SessionEvent event) { events.push_back(event); });
    settle();
    events.clear();
  }

  // Runs the executor until no call of the backend waits for its answer.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    } while (!platform->settled() && std::chrono::steady_clock::now() < deadline);
    io.restart();
    io.poll();
  }

  // What the backend reports once its questions to the buses are answered.
  std::optional<platform::SessionObservation> observe() {
    platform->observeSession();
    settle();
    return platform->observeSession();
  }
  // A true LockedHint counts once it has held longer than a lock screen takes to
  // give up (and, in an X session, while the keyboard grab is held).
  bool observedLocked() {
    return eventually([&] {
      auto observation = observe();
      return observation.has_value() && observation->lockFlag == true;
    });
  }
  std::optional<platform::ConsoleUser> console() {
    platform->consoleUser();
    settle();
    return platform->consoleUser();
  }

  // Runs the executor until the condition holds (or the time is up).
  bool eventually(const std::function<bool()>& condition,
                  std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return true;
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

  // Runs `work` every 100 ms on the executor for three seconds while a watchdog
  // timer, due every 10 ms, measures how long the executor was kept from it: how
  // much later than due it ran, less the time this thread waited for a CPU
  // meanwhile (on a loaded machine that is the scheduler's doing, not a handler's).
  //
  // The run is cut into six windows, and the stall reported is the median of the
  // windows' longest: a handler that blocks does so every time it runs, or for
  // longer than a window, while a virtual machine now and then wakes even an idle
  // thread 100 ms late (a bare timer loop shows it), which touches one window.
  struct Stalls {
    std::chrono::milliseconds typical{0};
    std::chrono::milliseconds longest{0};
  };
  Stalls measureStalls(const std::function<void()>& work) {
    using Clock = std::chrono::steady_clock;
    constexpr auto interval = std::chrono::milliseconds(10);
    constexpr auto window = std::chrono::milliseconds(500);
    std::array<std::chrono::nanoseconds, 6> windows{};
    const auto start = Clock::now();
    Clock::time_point armedAt;
    std::chrono::nanoseconds waitedAtArm{0};
    // A stall counts in every window it spans, so one that outlasts a window
    // cannot hide in the median.
    const auto measure = [&] {
      const auto now = Clock::now();
      const auto late = (now - armedAt - interval) - (runQueueWait() - waitedAtArm);
      const auto windowOf = [&](Clock::time_point at) {
        return std::min<std::size_t>(std::max<std::ptrdiff_t>(0, (at - start) / window), windows.size() - 1);
      };
      for (std::size_t index = windowOf(armedAt + interval); index <= windowOf(now); ++index) {
        windows[index] = std::max(windows[index], std::chrono::duration_cast<std::chrono::nanoseconds>(late));
      }
    };
    asio::steady_timer watchdog(io);
    std::function<void()> arm = [&] {
      armedAt = Clock::now();
      waitedAtArm = runQueueWait();
      watchdog.expires_at(armedAt + interval);
      watchdog.async_wait([&](const boost::system::error_code& error) {
        if (error) return;
        measure();
        arm();
      });
    };
    arm();
    asio::steady_timer timer(io);
    std::function<void()> next = [&] {
      timer.expires_after(std::chrono::milliseconds(100));
      timer.async_wait([&](const boost::system::error_code& error) {
        if (error) return;
        work();
        next();
      });
    };
    next();
    io.restart();
    io.run_for(window * windows.size());
    // A stall at the very end delays the watchdog past the run.
    measure();
    watchdog.cancel();
    timer.cancel();
    io.restart();
    io.poll();
    std::sort(windows.begin(), windows.end());
    return {std::chrono::duration_cast<std::chrono::milliseconds>(windows[windows.size() / 2]),
            std::chrono::duration_cast<std::chrono::milliseconds>(windows.back())};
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
  auto observation = observe();
  ASSERT_TRUE(observation.has_value());
  EXPECT_EQ(observation->userID, uid);
  EXPECT_TRUE(observation->onConsole);
  // A false hint proves nothing until the session's locker has set it once.
  EXPECT_FALSE(observation->lockFlag.has_value());
  auto user = console();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->userID, uid);
  EXPECT_EQ(user->name, "ada");
  EXPECT_EQ(platform->processUserID(), uid);

  // A locker reporting through logind.
  logind.call(kLogin, path, kSession, "SetLockedHint", "b", 1);
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  EXPECT_TRUE(observedLocked());
  logind.call(kLogin, path, kSession, "SetLockedHint", "b", 0);
  EXPECT_TRUE(waitFor(SessionEvent::unlocked));
  EXPECT_EQ(observe()->lockFlag, false);
}

TEST_F(LinuxSessionTest, FindsTheSessionByProcessThenByTheUsersDisplay) {
  const auto byPID = addSession("p1", uid);
  logind.call(kLogin, kLoginPath, kMock, "MapPIDToSession", "uo", static_cast<std::uint32_t>(getpid()),
              byPID.c_str());
  startPlatform();
  setSession(byPID, "LockedHint", "b", 1);
  EXPECT_TRUE(observedLocked());

  logind.call(kLogin, kLoginPath, kMock, "ResetLogin", "");
  const auto display = addSession("d1", uid);
  logind.call(kLogin, std::string(kLoginPath) + "/user/" + std::to_string(uid), kProperties, "Set", "ssv",
              "org.freedesktop.login1.User", "Display", "(so)", "d1", display.c_str());
  startPlatform();
  auto observation = observe();
  ASSERT_TRUE(observation.has_value());
  EXPECT_EQ(observation->userID, uid);
  EXPECT_TRUE(observation->onConsole);

  // No session at all: nothing to observe and nothing to lock.
  logind.call(kLogin, kLoginPath, kMock, "ResetLogin", "");
  startPlatform();
  EXPECT_FALSE(observe().has_value());
  EXPECT_FALSE(console().has_value());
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
    auto observation = observe();
    ASSERT_TRUE(observation.has_value());
    EXPECT_FALSE(observation->onConsole);
  }
}

TEST_F(LinuxSessionTest, MissingLockedHintIsReportedAsMissing) {
  const auto path = addSession("m1", uid);
  setenv("XDG_SESSION_ID", "m1", 1);
  logind.call(kLogin, kLoginPath, kMock, "RemoveSessionProperty", "os", path.c_str(), "LockedHint");
  startPlatform();
  auto observation = observe();
  ASSERT_TRUE(observation.has_value());
  EXPECT_FALSE(observation->lockFlag.has_value());
  EXPECT_TRUE(observation->onConsole);
}

TEST_F(LinuxSessionTest, AnotherUserOrAGreeterOnTheConsoleIsNotOurs) {
  addSession("u1", uid);
  setenv("XDG_SESSION_ID", "u1", 1);
  startPlatform();
  ASSERT_TRUE(console().has_value());
  // Someone else switches to their own session on the same seat.
  const auto other = addSession("u2", uid + 1, "grace");
  EXPECT_TRUE(waitFor(SessionEvent::resignedActive));
  auto user = console();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->userID, uid + 1);
  EXPECT_EQ(user->name, "grace");

  logind.call(kLogin, other, kProperties, "Set", "ssv", kSession, "Class", "s", "greeter");
  EXPECT_FALSE(console().has_value());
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
  EXPECT_TRUE(observedLocked());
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
  observe();
  EXPECT_FALSE(platform->preflightPostEvent());
  EXPECT_FALSE(platform->fire(LockTrigger::keyShortcut));
}

TEST_F(LinuxSessionTest, GnomeScreenSaverLocksButItsActiveIsNotALock) {
  const auto path = addSession("g1", uid);
  setenv("XDG_SESSION_ID", "g1", 1);
  SessionMock saver("org.gnome.ScreenSaver", {"--template", "gnome_screensaver"});
  startPlatform();
  EXPECT_FALSE(observe()->lockFlag.has_value());
  // The mock's Lock activates the screensaver, which announces ActiveChanged: a
  // reason to look again, not a lock. GNOME's curtain is active also when it only
  // blanks, and GNOME keeps LockedHint itself.
  EXPECT_TRUE(platform->fire(LockTrigger::appleMenu));
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  EXPECT_FALSE(observe()->lockFlag.has_value());
  setSession(path, "LockedHint", "b", 1);
  EXPECT_TRUE(observedLocked());
}

// A screensaver that is active while the proven LockedHint reads false has only
// blanked the screen (automatic locking off, or the grace period before the lock);
// where the hint proves nothing, a screensaver's "active" fills in nothing either.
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
      {"the freedesktop service active, hint proven false", "org.freedesktop.ScreenSaver", freedesktop, true,
       false},
      {"the freedesktop service active, hint unproven", "org.freedesktop.ScreenSaver", freedesktop, false,
       std::nullopt},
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
      EXPECT_TRUE(observedLocked());
      setSession(path, "LockedHint", "b", 0);
    }
    observe();
    eventually([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(observe()->lockFlag, c.lockFlag);
  }
}

// A service that answers late, or never, must not hold the agent's only thread:
// while the lock service observes and every trigger that talks to a service fires
// again and again, a watchdog measures how long the executor was kept from it.
TEST_F(LinuxSessionTest, ASlowOrSilentServiceNeverStallsTheAgent) {
  addSession("w1", uid);
  setenv("XDG_SESSION_ID", "w1", 1);
  struct Case {
    const char* what;
    const char* screenSaverCode;  // a screensaver whose GetActive and Lock run this
    bool stallLogind;             // logind busy for five seconds
    bool stopLogind;              // logind that does not answer at all
  };
  const Case cases[] = {
      {"screensaver answering after 5 s", "time.sleep(5)\nret = True", false, false},
      {"screensaver never answering", "time.sleep(3600)\nret = True", false, false},
      {"logind answering after 5 s", nullptr, true, false},
      {"logind never answering", nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<SessionMock> saver;
    if (c.screenSaverCode != nullptr) {
      saver.emplace("org.freedesktop.ScreenSaver",
                    std::vector<std::string>{"org.freedesktop.ScreenSaver", "/ScreenSaver",
                                             "org.freedesktop.ScreenSaver"});
      Driver session(false);
      for (const char* method : {"GetActive", "Lock"}) {
        session.call("org.freedesktop.ScreenSaver", "/ScreenSaver", kMock, "AddMethod", "sssss", "", method,
                     "", std::string_view(method) == "Lock" ? "" : "b", c.screenSaverCode);
      }
    }
    startPlatform();
    auto service = calibratedService();
    const pid_t logindPID = logind.ownerPID(kLogin);
    if (c.stallLogind) logind.post(kLogin, kLoginPath, kMock, "Stall", "d", 5.0);
    if (c.stopLogind) kill(logindPID, SIGSTOP);

    const auto stalls = measureStalls([&] {
      service->refresh();
      for (LockTrigger trigger : {LockTrigger::privateLogin, LockTrigger::appleMenu}) platform->fire(trigger);
    });
    if (c.stopLogind) kill(logindPID, SIGCONT);
    std::cout << c.what << ": stall " << stalls.typical.count() << " ms (longest " << stalls.longest.count()
              << " ms)" << std::endl;
    EXPECT_LT(stalls.typical.count(), 50);
    service.reset();
    platform.reset();
    io.restart();
    io.poll();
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
  observe();
  setSession(path, "LockedHint", "b", 0);
  observe();
  auto service = calibratedService();
  EXPECT_EQ(service->state(), LockState::unlocked);
  EXPECT_EQ(lockNow(*service), LockOutcome::confirmed);
}

// ActiveChanged(false) is news of its own: the agent does not keep showing an
// earlier "active" while its next question to the screensaver is still open.
TEST_F(LinuxSessionTest, AScreenSaversActiveChangedFalseIsNotOutlivedByAnOlderActive) {
  addSession("v1", uid);
  setenv("XDG_SESSION_ID", "v1", 1);
  const char* name = "org.freedesktop.ScreenSaver";
  SessionMock saver(name, {name, "/ScreenSaver", name});
  const auto activeFlag =
      std::filesystem::temp_directory_path() / ("saver-active-" + std::to_string(getpid()));
  std::ofstream(activeFlag).close();
  Driver session(false);
  // Active while the flag file exists; once it is gone, the answer takes three seconds.
  const std::string getActive =
      "import os\nret = os.path.exists('" + activeFlag.string() + "')\nif not ret: time.sleep(3)";
  session.call(name, "/ScreenSaver", kMock, "AddMethod", "sssss", "", "GetActive", "", "b",
               getActive.c_str());
  startPlatform();
  auto service = calibratedService();
  // Whatever the agent made of "active" before, it does not survive the signal.
  eventually(
      [&] {
        service->refresh();
        return service->state() == LockState::locked;
      },
      std::chrono::seconds(2));
  std::filesystem::remove(activeFlag);
  session.call(name, "/ScreenSaver", kMock, "EmitSignal", "sssav", "", "ActiveChanged", "b", 1, "b", 0);
  eventually([] { return false; }, std::chrono::seconds(1));
  service->refresh();
  EXPECT_NE(service->state(), LockState::locked);
}

// org.freedesktop.ScreenSaver is owned by lockers and by inhibit-only helpers
// alike: its "active" alone never makes the screen locked, neither for the state
// nor as the confirmation of a lock command.
TEST_F(LinuxSessionTest, AnUnvettedScreenSaverServiceIsNeverTakenForALock) {
  // A session whose logind Lock reaches no locker and whose hint nobody keeps.
  logind.call(kLogin, kLoginPath, kMock, "AddSession", "ssusb", "q1", "seat0", uid, "tester", 1);
  setenv("XDG_SESSION_ID", "q1", 1);
  const char* name = "org.freedesktop.ScreenSaver";
  SessionMock saver(name, {name, "/ScreenSaver", name});
  Driver session(false);
  session.call(name, "/ScreenSaver", kMock, "AddMethod", "sssss", "", "GetActive", "", "b", "ret = True");
  session.call(name, "/ScreenSaver", kMock, "AddMethod", "sssss", "", "Lock", "", "",
               "self.EmitSignal('', 'ActiveChanged', 'b', [True])");
  startPlatform();
  auto service = calibratedService();
  eventually([] { return false; }, std::chrono::seconds(1));
  service->refresh();
  EXPECT_NE(service->state(), LockState::locked);
  EXPECT_EQ(lockNow(*service), LockOutcome::unconfirmed);
  EXPECT_NE(service->state(), LockState::locked);
}

// Any connection may emit signals on the standard system bus; only logind's own,
// and on the session bus only the screensaver's own, may reach the agent.
TEST_F(LinuxSessionTest, ForgedSignalsFromOtherConnectionsAreIgnored) {
  const auto path = addSession("x1", uid);
  setenv("XDG_SESSION_ID", "x1", 1);
  SessionMock saver("org.gnome.ScreenSaver", {"--template", "gnome_screensaver"});
  startPlatform();
  observe();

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
  EXPECT_FALSE(observe()->lockFlag.has_value());

  events.clear();
  Driver session(false);
  session.call("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", kMock, "EmitSignal", "sssav", "",
               "ActiveChanged", "b", 1, "b", 1);
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  setSession(path, "LockedHint", "b", 1);
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  EXPECT_TRUE(observedLocked());
}

// An inhibit-only service refuses Lock (UnknownMethod when it has none,
// NotSupported when it says so). The request does not wait for that answer, so the
// refusal counts from then on: that service is not fired again while it owns its
// name, and whoever owns the name next is asked again.
TEST_F(LinuxSessionTest, AScreenSaverThatRefusedToLockIsNotFiredAgain) {
  addSession("f1", uid);
  setenv("XDG_SESSION_ID", "f1", 1);
  const char* name = "org.freedesktop.ScreenSaver";
  const char* path = "/ScreenSaver";
  const std::vector<std::string> arguments{name, path, name};
  startPlatform();
  EXPECT_FALSE(platform->fire(LockTrigger::appleMenu));
  for (const char* lock : {"",
                           "raise dbus.exceptions.DBusException('inhibit only', "
                           "name='org.freedesktop.DBus.Error.NotSupported')"}) {
    SCOPED_TRACE(lock[0] == '\0' ? "no Lock" : "Lock refused");
    events.clear();
    SessionMock saver(name, arguments);
    Driver session(false);
    session.call(name, path, kMock, "AddMethod", "sssss", "", "GetActive", "", "b", "ret = False");
    if (lock[0] != '\0') session.call(name, path, kMock, "AddMethod", "sssss", "", "Lock", "", "", lock);
    ASSERT_TRUE(waitFor(SessionEvent::becameActive)) << "the name's new owner is seen";
    EXPECT_TRUE(platform->fire(LockTrigger::appleMenu));
    settle();
    EXPECT_FALSE(platform->fire(LockTrigger::appleMenu));
    EXPECT_FALSE(observe()->lockFlag.has_value());
  }
  events.clear();
  SessionMock saver(name, arguments);
  Driver session(false);
  session.call(name, path, kMock, "AddMethod", "sssss", "", "Lock", "", "",
               "self.EmitSignal('', 'ActiveChanged', 'b', [True])");
  ASSERT_TRUE(waitFor(SessionEvent::becameActive));
  EXPECT_TRUE(platform->fire(LockTrigger::appleMenu));
  EXPECT_TRUE(waitFor(SessionEvent::locked));
  settle();
  EXPECT_TRUE(platform->fire(LockTrigger::appleMenu));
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

// A bus daemon of the test's own, which it can take away and bring back at the
// same address, as when the system's or the user's bus restarts.
class RestartableBus {
 public:
  RestartableBus(const std::filesystem::path& folder, const char* name)
      : socket_(folder / name), address_("unix:path=" + socket_.string()) {
    start();
  }
  ~RestartableBus() { stop(); }
  const std::string& address() const { return address_; }

  void start() {
    std::filesystem::remove(socket_);
    pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                  "--address=" + address_, "--nofork", "--nopidfile"});
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(std::filesystem::exists(socket_)) << "dbus-daemon did not start";
  }
  // Gone at once, as after a crash: nobody is told.
  void stop() {
    ::brimvale::stop(pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  std::filesystem::path socket_;
  std::string address_;
  pid_t pid_ = -1;
};

// The backend on buses of the test's own (the environment points there while the
// test runs) with a mock logind that can be restarted with them.
class BusRestartTest : public LinuxSessionTest {
 protected:
  BusRestartTest() {
    char pattern[] = "/tmp/brimvale-buses-XXXXXX";
    folder = mkdtemp(pattern);
    for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value != nullptr ? value : "");
    }
    systemBus.emplace(folder, "system");
    sessionBus.emplace(folder, "session");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus->address().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus->address().c_str(), 1);
  }
  ~BusRestartTest() override {
    platform.reset();
    stop(logindPID);
    systemBus.reset();
    sessionBus.reset();
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(folder);
  }

  // A fresh mock logind on the test's system bus holding one session of ours.
  std::string startLogind(const char* id) {
    const char* source = std::getenv("BRIMVALE_SOURCE_DIR");
    EXPECT_NE(source, nullptr);
    logindPID = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                       std::string(source != nullptr ? source : ".") + "/tests/platform/logind_template.py"});
    Driver system(true);
    for (int i = 0; i < 200 && !system.hasOwner(kLogin); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(system.hasOwner(kLogin)) << "the mock logind did not start";
    system.call(kLogin, kLoginPath, kMock, "AddLockableSession", "ssusb", id, "seat0", uid, "tester", 1);
    setenv("XDG_SESSION_ID", id, 1);
    return std::string(kLoginPath) + "/session/" + id;
  }

  std::filesystem::path folder;
  std::vector<std::pair<std::string, std::string>> saved;
  std::optional<RestartableBus> systemBus;
  std::optional<RestartableBus> sessionBus;
  pid_t logindPID = -1;
};

// The system bus restarts under a locked screen: while it is away the lock state
// is unknown, never the last "locked"; afterwards the backend is back by itself,
// with logind's signals, and a lock command confirms again.
TEST_F(BusRestartTest, TheSystemBusComingBackIsReconnectedAndNothingStaleIsReported) {
  startLogind("r1");
  startPlatform();
  auto service = calibratedService();
  ASSERT_EQ(service->state(), LockState::unlocked);
  ASSERT_EQ(lockNow(*service), LockOutcome::confirmed);
  ASSERT_EQ(service->state(), LockState::locked);

  // The lock service hears of the loss through an event; nothing polls here.
  systemBus->stop();
  stop(logindPID);
  EXPECT_TRUE(eventually([&] { return service->state() == LockState::unknown; }));
  EXPECT_FALSE(platform->fire(LockTrigger::privateLogin));

  systemBus->start();
  startLogind("r1");
  EXPECT_TRUE(eventually([&] { return service->state() == LockState::unlocked; }))
      << "reconnected with back-off and read the session again";
  // The lock is confirmed by logind's PropertiesChanged signal, which arrives only
  // when the match was made again on the new connection.
  EXPECT_EQ(lockNow(*service), LockOutcome::confirmed);
  EXPECT_EQ(service->state(), LockState::locked);
}

// logind restarts on the same bus: nothing it said before counts, the revision is
// renewed (a command issued against the old one is refused), and the session is
// read again from the new logind.
TEST_F(BusRestartTest, ALogindRestartRenewsTheRevisionAndIsReadAgain) {
  startLogind("r3");
  startPlatform();
  auto service = calibratedService();
  ASSERT_EQ(service->state(), LockState::unlocked);
  const std::string before = service->revision();

  stop(logindPID);
  startLogind("r3");
  EXPECT_TRUE(eventually([&] { return service->revision() != before; }));
  EXPECT_TRUE(eventually([&] { return platform->settled() && service->state() == LockState::unlocked; }));
  EXPECT_EQ(lockNow(*service), LockOutcome::confirmed);
}

// Without a session bus nobody can say which lockers run, so an owned session
// without a proven hint is unknown even on a calibrated build, never unlocked.
TEST_F(BusRestartTest, NoSessionBusLeavesTheStateUnknown) {
  startLogind("r4");
  sessionBus->stop();
  startPlatform();
  auto service = calibratedService();
  EXPECT_EQ(service->state(), LockState::unknown);
  EXPECT_TRUE(platform->observeSession()->lockUndetermined);
}

// The session bus restarts: a screensaver's word is void while it is away, and its
// signals and its Lock work again once it is back.
TEST_F(BusRestartTest, TheSessionBusComingBackIsReconnectedAndNothingStaleIsReported) {
  startLogind("r2");
  const char* name = "org.freedesktop.ScreenSaver";
  const std::vector<std::string> arguments{name, "/ScreenSaver", name};
  std::optional<SessionMock> saver(std::in_place, name, arguments);
  Driver(false).call(name, "/ScreenSaver", kMock, "AddMethod", "sssss", "", "GetActive", "", "b",
                     "ret = True");
  startPlatform();
  ASSERT_TRUE(observe().has_value());

  saver.reset();
  sessionBus->stop();
  EXPECT_TRUE(eventually([&] { return !platform->observeSession().has_value(); }));
  EXPECT_FALSE(platform->fire(LockTrigger::appleMenu));

  sessionBus->start();
  saver.emplace(name, arguments);
  Driver session(false);
  session.call(name, "/ScreenSaver", kMock, "AddMethod", "sssss", "", "GetActive", "", "b", "ret = False");
  session.call(name, "/ScreenSaver", kMock, "AddMethod", "sssss", "", "Lock", "", "",
               "self.EmitSignal('', 'ActiveChanged', 'b', [True])");
  // The names on the new bus, and what the screensaver says, are answers to wait for.
  EXPECT_TRUE(eventually([&] {
    if (!platform->settled()) return false;
    auto observation = platform->observeSession();
    return observation.has_value() && !observation->lockFlag.has_value();
  })) << "reconnected, and the screensaver asked again";
  settle();
  events.clear();
  EXPECT_TRUE(platform->fire(LockTrigger::appleMenu));
  EXPECT_TRUE(waitFor(SessionEvent::locked)) << "ActiveChanged is matched again";
}

// An Xvfb of the test's own on a display number it can start again.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(pipe[1], 3);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(pipe[1]);
    char number[16] = {};
    const ssize_t got = read(pipe[0], number, sizeof number - 1);
    close(pipe[0]);
    EXPECT_GT(got, 0) << "Xvfb did not start";
    name_ = ":" + std::string(number, got > 0 ? std::strcspn(number, "\n") : 0);
  }
  ~VirtualDisplay() { stop(); }
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  void stop() {
    ::brimvale::stop(pid_);
    pid_ = -1;
  }
  // The same display number again, ready once it accepts clients.
  void restart() {
    pid_ = spawn({"/usr/bin/Xvfb", name_, "-nolisten", "tcp"});
    const std::string socket = "/tmp/.X11-unix/X" + name_.substr(1);
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The X connection for synthetic keys is kept (a frozen server does not hold the
// agent, which never waits for it), and opened again once the server is back.
TEST_F(LinuxSessionTest, TheXConnectionIsKeptAndReopenedAfterTheServerRestarts) {
  const auto path = addSession("k1", uid);
  setenv("XDG_SESSION_ID", "k1", 1);
  setSession(path, "Type", "s", "x11");
  VirtualDisplay display;
  // logind names the session's display; the process's DISPLAY names another.
  setSession(path, "Display", "s", display.name().c_str());
  setenv("DISPLAY", ":97", 1);
  startPlatform();
  observe();  // the session's type
  // The connection opens in the background.
  ASSERT_TRUE(eventually([&] { return platform->preflightPostEvent(); }));

  kill(display.pid(), SIGSTOP);
  const auto stalls = measureStalls([&] {
    EXPECT_TRUE(platform->preflightPostEvent());
    EXPECT_TRUE(platform->fire(LockTrigger::keyShortcut));
  });
  kill(display.pid(), SIGCONT);
  EXPECT_LT(stalls.typical.count(), 50);

  display.stop();
  EXPECT_TRUE(eventually([&] { return !platform->preflightPostEvent(); }));
  EXPECT_FALSE(platform->fire(LockTrigger::keyShortcut));
  display.restart();
  EXPECT_TRUE(eventually([&] { return platform->preflightPostEvent(); })) << "reopened with back-off";
  EXPECT_TRUE(platform->fire(LockTrigger::keyShortcut));
}

// Where xscreensaver runs, its status on the root window is read from the X
// server. A server that stops answering (frozen, or held by another client's
// server grab) must not hold the agent either: a change of the status announced
// just before the server froze makes the backend ask about it while it is frozen.
TEST_F(LinuxSessionTest, AFrozenXServerUnderXScreenSaverNeverStallsTheAgent) {
  const auto path = addSession("y1", uid);
  setenv("XDG_SESSION_ID", "y1", 1);
  setSession(path, "Type", "s", "x11");
  VirtualDisplay display;
  setenv("DISPLAY", display.name().c_str(), 1);
  const char* helper = "org.jwz.XScreenSaver";
  SessionMock xscreensaver(helper, {helper, "/org/jwz/XScreenSaver", helper});
  startPlatform();
  auto service = calibratedService();
  observe();
  ASSERT_TRUE(eventually([&] { return platform->preflightPostEvent(); }));

  const std::string setStatus =
      "DISPLAY=" + display.name() + " xprop -root -f _SCREENSAVER_STATUS 32i -set _SCREENSAVER_STATUS 0";
  ASSERT_EQ(std::system(setStatus.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(display.pid(), SIGSTOP);
  // Thawed after a while whatever happens, so that an agent stuck on it returns.
  std::thread thaw([pid = display.pid()] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    kill(pid, SIGCONT);
  });
  const auto stalls = measureStalls([&] {
    service->refresh();
    platform->fire(LockTrigger::keyShortcut);
  });
  thaw.join();
  std::cout << "frozen X server: stall " << stalls.typical.count() << " ms (longest "
            << stalls.longest.count() << " ms)" << std::endl;
  EXPECT_LT(stalls.typical.count(), 50);
  EXPECT_NE(service->state(), LockState::locked);
}

}  // namespace
}  // namespace brimvale
