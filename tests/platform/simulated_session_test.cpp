/*
 * Exercises the simulated session in three ways: settings read from environment variables, words
 * written to its control path, and triggers fired directly. Tests that need a live session call
 * start(), which builds one on the fixture's io_context and collects its events in a vector. Work
 * queued on that io_context advances only inside runFor(), so a test acts, pumps for a fixed time,
 * and then checks the lock state or the events.
 */
#include "platform/simulated/simulated_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>

namespace brimvale::platform {
namespace {

class SimulatedSessionTest : public ::testing::Test {
 protected:
  SimulatedSessionTest() {
    char pattern[] = "/tmp/simulated-session-XXXXXX";
    directory_ = mkdtemp(pattern);
  }
  // The variables are process-wide, so they are cleared here lest one test's settings reach the
  // next; clearing an unset name does no harm.
  ~SimulatedSessionTest() override {
    session.reset();
    std::filesystem::remove_all(directory_);
    for (const char* name :
         {"BRIMVALE_SIMULATED_TRIGGERS", "BRIMVALE_SIMULATED_PREFLIGHT", "BRIMVALE_SIMULATED_LOCKED",
          "BRIMVALE_SIMULATED_BUILD", "BRIMVALE_SIMULATED_UNLOCK_AFTER", "BRIMVALE_SIMULATED_CONTROL"}) {
      unsetenv(name);
    }
  }

  // May be called again in one test to replace the session, but events is not cleared. The handler
  // is installed before the channel starts, so no early event is missed.
  void start(SimulatedSession::Settings settings) {
    session = std::make_shared<SimulatedSession>(io.get_executor(), std::move(settings));
    session->setEventHandler([this](SessionEvent event) { events.push_back(event); });
    session->startControlChannel();
  }

  void runFor(std::chrono::milliseconds duration) {
    // An io_context that ran out of work stays stopped, and run_for() would return at once without
    // this restart.
    io.restart();
    io.run_for(duration);
  }

  boost::asio::io_context io;
  std::filesystem::path directory_;
  std::shared_ptr<SimulatedSession> session;
  std::vector<SessionEvent> events;
};

TEST_F(SimulatedSessionTest, EnvironmentConfiguresTheSession) {
  setenv("BRIMVALE_SIMULATED_TRIGGERS", "appleMenu,KeyShortcut,", 1);
  setenv("BRIMVALE_SIMULATED_PREFLIGHT", "0", 1);
  setenv("BRIMVALE_SIMULATED_LOCKED", "1", 1);
  setenv("BRIMVALE_SIMULATED_BUILD", "demo-7", 1);
  setenv("BRIMVALE_SIMULATED_UNLOCK_AFTER", "2.5", 1);
  setenv("BRIMVALE_SIMULATED_CONTROL", "/tmp/x", 1);
  const auto settings = SimulatedSession::fromEnvironment();
  // The capital K in "KeyShortcut" matches no trigger and the trailing comma adds none, so one of
  // the three pieces remains.
  EXPECT_EQ(settings.firing, std::set{LockTrigger::appleMenu});
  EXPECT_EQ(settings.locking, std::set{LockTrigger::appleMenu});
  EXPECT_FALSE(settings.preflight);
  EXPECT_TRUE(settings.locked);
  EXPECT_EQ(settings.build, "demo-7");
  // The variable is in seconds: 2.5 becomes 2500 ms.
  EXPECT_EQ(settings.unlockAfterCalibration, std::chrono::milliseconds(2500));
  EXPECT_EQ(settings.controlPath, "/tmp/x");

  setenv("BRIMVALE_SIMULATED_TRIGGERS", "", 1);
  // Text that is not a number leaves the delay unset instead of failing.
  setenv("BRIMVALE_SIMULATED_UNLOCK_AFTER", "soon", 1);
  const auto none = SimulatedSession::fromEnvironment();
  EXPECT_TRUE(none.firing.empty());
  EXPECT_FALSE(none.unlockAfterCalibration.has_value());
}

TEST_F(SimulatedSessionTest, ControlChannelDrivesTheSessionFromAnotherProcess) {
  SimulatedSession::Settings settings;
  settings.controlPath = (directory_ / "control").string();
  start(settings);
  // Any writer will do; words may arrive split across writes.
  const int writer = open(settings.controlPath.c_str(), O_WRONLY | O_NONBLOCK);
  // Without O_CREAT the open works only if start() has already put something at the path.
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "lock\nunl", 8), 8);
  runFor(std::chrono::milliseconds(50));
  ASSERT_EQ(write(writer, "ock\nbogus\nsleep\nwake\n", 21), 21);
  close(writer);
  runFor(std::chrono::milliseconds(100));
  // Five words were sent and four events arrive: "unl" waited for its "ock", and "bogus" was
  // skipped without stopping what follows.
  EXPECT_EQ(events, (std::vector{SessionEvent::locked, SessionEvent::unlocked, SessionEvent::willSleep,
                                 SessionEvent::didWake}));
  EXPECT_FALSE(session->isLocked());
}

TEST_F(SimulatedSessionTest, OnlyACalibrationLockIsUnlockedAutomatically) {
  SimulatedSession::Settings settings;
  settings.unlockAfterCalibration = std::chrono::milliseconds(30);
  start(settings);
  EXPECT_TRUE(session->fire(LockTrigger::privateLogin));
  // Five times the 30 ms delay, so an unlock wrongly scheduled would have happened by now.
  runFor(std::chrono::milliseconds(150));
  EXPECT_TRUE(session->isLocked()) << "a lock command's lock stays";

  session->unlock();
  session->calibrationRequested();
  EXPECT_TRUE(session->fire(LockTrigger::privateLogin));
  // Still locked here because the executor has not run since fire().
  EXPECT_TRUE(session->isLocked());
  runFor(std::chrono::milliseconds(150));
  EXPECT_FALSE(session->isLocked());
}

TEST_F(SimulatedSessionTest, KeyShortcutNeedsThePostEventPermission) {
  SimulatedSession::Settings settings;
  settings.preflight = false;
  start(settings);
  EXPECT_FALSE(session->fire(LockTrigger::keyShortcut));
  EXPECT_FALSE(session->isLocked());
  // The running session got its own copy of the settings, so these changes matter only to the next
  // start().
  settings.preflight = true;
  settings.reportsLockFlag = false;
  start(settings);
  EXPECT_TRUE(session->fire(LockTrigger::keyShortcut));
  // The lock took place, but the flag is absent rather than false: absent means not known.
  EXPECT_FALSE(session->observeSession()->lockFlag.has_value());
}

}  // namespace
}  // namespace brimvale::platform
