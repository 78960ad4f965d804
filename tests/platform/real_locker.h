// The Linux backend against a real screen locker that scripts/with-real-locker
// runs: the fixture, and the two stories a locker can tell: one whose lock the
// agent can see (calibrate, lock → confirmed, lock again → alreadyLocked), and one
// whose lock it cannot (the lock happens, the agent says unknown and calibration
// finds no lock).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "agent/agent_bus.h"
#include "agent/agent_environment.h"
#include "agent/agent_store.h"
#include "agent/lock_service.h"
#include "core/errors.h"
#include "platform/linux/linux_session.h"

namespace brimvale {

class RealLockerTest : public ::testing::Test {
 protected:
  RealLockerTest() {
    char pattern[] = "/tmp/real-locker-XXXXXX";
    directory_ = mkdtemp(pattern);
    platform_ = platform::makeLinuxSession(io_.get_executor());
    // The backend asks logind without waiting; what it reports is its answers.
    runUntil([&] { return platform_->settled(); });
  }
  // A lock left up ends with the wrapper's session.
  ~RealLockerTest() override { std::filesystem::remove_all(directory_); }

  // The wrapper's commands: whether the locker's lock screen is up, and what the
  // user's password does.
  static bool run(const char* variable, const std::string& argument = {}) {
    const char* command = std::getenv(variable);
    if (command == nullptr || command[0] == '\0') {
      ADD_FAILURE() << variable << " is not set: run this test through scripts/with-real-locker";
      return false;
    }
    return std::system(
               (argument.empty() ? std::string(command) : std::string(command) + " " + argument).c_str()) ==
           0;
  }
  static bool lockShown() { return run("BRIMVALE_LOCKER_SHOWN"); }
  static void unlockScreen() { ASSERT_TRUE(run("BRIMVALE_LOCKER_UNLOCK")); }

  // Runs the executor until the condition holds or the time is up.
  bool runUntil(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  std::unique_ptr<LockService> makeService() {
    LockService::Options options;
    options.observationTimer = true;
    return std::make_unique<LockService>(io_.get_executor(), platform_,
                                         UserDefaults(directory_ / "defaults.json"), options);
  }

  std::optional<LockOutcome> lockCommand(LockService& service) {
    const std::string boot = "00000000-0000-4000-8000-0000000000aa";
    std::optional<LockOutcome> outcome;
    boost::asio::co_spawn(io_, service.lock(boot, service.revision(), boot, Time::now() + 15000),
                          [&](const std::exception_ptr&, LockOutcome value) { outcome = value; });
    runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(20));
    return outcome;
  }

  // A locker the agent can see: before calibration an unlocked screen is
  // `uncalibrated` (unknown where the only sign is logind's LockedHint, whose
  // false proves nothing until it has been true once); calibration sees the lock;
  // after the unlock a lock command is confirmed, and a second one finds it locked.
  void calibrateLockAndLockAgain(LockState uncalibrated) {
    ASSERT_FALSE(lockShown());
    auto service = makeService();
    EXPECT_EQ(service->state(), uncalibrated);
    EXPECT_FALSE(service->calibrated());
    ASSERT_NO_FATAL_FAILURE(calibrate(*service));

    EXPECT_EQ(lockCommand(*service), LockOutcome::confirmed);
    EXPECT_TRUE(lockShown());
    const LockState before = service->state();
    EXPECT_EQ(lockCommand(*service), LockOutcome::alreadyLocked)
        << "state before " << static_cast<int>(before) << ", after " << static_cast<int>(service->state());

    unlockScreen();
    EXPECT_TRUE(runUntil([&] { return service->state() == LockState::unlocked; }));
  }

  // The calibration as the user does it: request, the lock is seen, unlock, finish.
  void calibrate(LockService& service) {
    service.beginCalibration();
    ASSERT_TRUE(runUntil([&] { return service.sawCalibrationLock(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(lockShown());
    EXPECT_EQ(service.state(), LockState::locked);
    EXPECT_THROW(service.finishCalibration(), ProtocolError);

    unlockScreen();
    ASSERT_TRUE(runUntil([&] { return service.state() == LockState::unlocked; }));
    service.finishCalibration();
    EXPECT_TRUE(service.calibrated());
  }

  // A Wayland desktop whose locker keeps LockedHint: Wayland takes no synthetic
  // keys, so logind's Lock and the desktop's screensaver Lock are the triggers.
  // Each of them locks on its own, and the agent sees each lock; then the whole
  // story of a lock command.
  void waylandDesktopLocksAndIsConfirmed() {
    EXPECT_FALSE(platform_->preflightPostEvent());
    EXPECT_FALSE(platform_->fire(LockTrigger::keyShortcut));
    ASSERT_NO_FATAL_FAILURE(calibrateLockAndLockAgain(LockState::unknown));

    auto service = makeService();
    ASSERT_TRUE(service->calibrated());
    for (const LockTrigger trigger : {LockTrigger::privateLogin, LockTrigger::appleMenu}) {
      SCOPED_TRACE(static_cast<int>(trigger));
      ASSERT_EQ(service->state(), LockState::unlocked);
      ASSERT_TRUE(platform_->fire(trigger));
      EXPECT_TRUE(runUntil([] { return lockShown(); }, std::chrono::seconds(20)));
      EXPECT_TRUE(runUntil([&] { return service->state() == LockState::locked; }, std::chrono::seconds(20)));
      unlockScreen();
      EXPECT_TRUE(runUntil([&] { return service->state() == LockState::unlocked; }));
    }
  }

  // Runs a blocking call (a D-Bus client's) on another thread while this thread
  // runs the agent that answers it.
  template <typename Call>
  auto offThread(Call call) {
    auto result = std::async(std::launch::async, call);
    runUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::seconds(60));
    return result.get();
  }

  // An agent that has never been paired: nothing stored, nothing to store.
  class NoCredentials final : public CredentialStore {
   public:
    std::optional<AgentCredentials> load() override { return std::nullopt; }
    void save(const AgentCredentials&) override {}
    void remove() override {}
  };

  // The agent as it runs (its store, lock service and D-Bus interface, on a
  // connection of its own to the desktop): calibrated through its D-Bus methods,
  // its LockState property follows the lock and the unlock.
  void busStatusFollowsTheLock() {
    AgentEnvironment environment =
        makeAgentEnvironment(io_.get_executor(), platform::makeLinuxSession(io_.get_executor()));
    environment.keychain = std::make_shared<NoCredentials>();
    auto store = AgentStore::create(io_.get_executor(), std::move(environment));
    auto bus = AgentBus::serve(io_.get_executor(), store, {});
    ASSERT_TRUE(bus);
    const auto property = [this](const char* name) {
      return offThread([name] {
        auto agent = AgentBus::Client::connect(getpid());
        return agent ? agent->properties()[name] : AgentBus::Value(std::string("no agent on the bus"));
      });
    };
    const auto call = [this](const char* method) {
      return offThread([method] {
        auto agent = AgentBus::Client::connect(getpid());
        if (!agent) return std::string("no agent on the bus");
        try {
          agent->call(method);
        } catch (const AgentBus::CallError& error) {
          return error.name() + ": " + error.what();
        }
        return std::string();
      });
    };
    const auto lockStateBecomes = [&](const std::string& state) {
      return runUntil([&] { return property("LockState") == AgentBus::Value(state); },
                      std::chrono::seconds(20));
    };

    // The agent asks for its bus name without waiting for the answer, so a client
    // that looks at once may find no agent yet: wait until the name is there.
    ASSERT_TRUE(
        runUntil([&] { return property("LockState") != AgentBus::Value(std::string("no agent on the bus")); },
                 std::chrono::seconds(20)));
    EXPECT_EQ(call("BeginCalibration"), "");
    EXPECT_TRUE(runUntil([&] { return property("CalibrationLockSeen") == AgentBus::Value(true); },
                         std::chrono::seconds(20)));
    EXPECT_EQ(property("LockState"), AgentBus::Value(std::string("locked")));
    unlockScreen();
    EXPECT_TRUE(lockStateBecomes("unlocked"));
    EXPECT_EQ(call("FinishCalibration"), "");
    EXPECT_EQ(property("Calibrated"), AgentBus::Value(true));

    ASSERT_TRUE(platform_->fire(LockTrigger::privateLogin));
    EXPECT_TRUE(lockStateBecomes("locked"));
    unlockScreen();
    EXPECT_TRUE(lockStateBecomes("unlocked"));
    bus->stop();
    store->stop();
  }

  // A locker that keeps no LockedHint and whose only status is a curtain's
  // "active": the trigger locks the screen, yet the agent never claims to know,
  // calibration finds no lock it may believe, and a lock command asks for it.
  void lockedButNeverObserved(LockTrigger trigger) {
    ASSERT_FALSE(lockShown());
    auto service = makeService();
    EXPECT_EQ(service->state(), LockState::unknown);

    ASSERT_TRUE(platform_->fire(trigger));
    ASSERT_TRUE(runUntil([] { return lockShown(); }));
    // Long enough for any answer or signal of the locker to arrive.
    runUntil([] { return false; }, std::chrono::seconds(3));
    EXPECT_EQ(service->state(), LockState::unknown);

    service->beginCalibration();
    const std::string requesting = service->calibrationMessage();
    // Calibration tries every trigger and then waits out its deadline.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(LockService::calibrationTimeoutSeconds + 1);
    runUntil([&] { return service->sawCalibrationLock() || std::chrono::steady_clock::now() > deadline; },
             std::chrono::seconds(40));
    EXPECT_NE(service->calibrationMessage(), requesting);
    EXPECT_FALSE(service->sawCalibrationLock());
    EXPECT_FALSE(service->calibrated());
    EXPECT_EQ(service->state(), LockState::unknown);
    EXPECT_TRUE(lockShown());
    EXPECT_EQ(lockCommand(*service), LockOutcome::calibrationRequired);
  }

  boost::asio::io_context io_;
  std::filesystem::path directory_;
  std::shared_ptr<platform::SessionPlatform> platform_;
};

}  // namespace brimvale
