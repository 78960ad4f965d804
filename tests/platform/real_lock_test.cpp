// wrapper: scripts/with-xvfb-lock
// deps: brimvale_agent
// timeout: 300
// A real screen lock on a virtual X display: logind's Session.Lock reaches
// xss-lock, which starts i3lock and reports the lock through LockedHint.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/lock_service.h"
#include "platform/linux/linux_session.h"

namespace brimvale {
namespace {

namespace asio = boost::asio;

// Process ids of running i3lock screen lockers.
std::vector<pid_t> lockers() {
  std::vector<pid_t> result;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    if (text.find("(i3lock) ") != std::string::npos && text.find(") Z") == std::string::npos) {
      result.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return result;
}

class RealLockTest : public ::testing::Test {
 protected:
  RealLockTest() {
    char pattern[] = "/tmp/real-lock-XXXXXX";
    directory_ = mkdtemp(pattern);
    platform_ = platform::makeLinuxSession(io_.get_executor());
    // The backend asks logind without waiting; what it reports is its answers.
    runUntil([&] { return platform_->settled(); });
  }
  ~RealLockTest() override {
    unlockScreen();
    std::filesystem::remove_all(directory_);
  }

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

  // What the user does with their password: here, the locker simply ends.
  void unlockScreen() {
    for (pid_t pid : lockers()) kill(pid, SIGTERM);
  }

  std::unique_ptr<LockService> makeService() {
    LockService::Options options;
    options.observationTimer = true;
    return std::make_unique<LockService>(io_.get_executor(), platform_,
                                         UserDefaults(directory_ / "defaults.json"), options);
  }

  asio::io_context io_;
  std::filesystem::path directory_;
  std::shared_ptr<platform::SessionPlatform> platform_;
};

TEST_F(RealLockTest, CalibrateThenLockIsConfirmedOnTheRealLocker) {
  ASSERT_TRUE(lockers().empty());
  // The X session with XTest counts as allowed to post key events.
  EXPECT_TRUE(platform_->preflightPostEvent());
  auto service = makeService();
  // logind's false LockedHint is not trusted before the locker has set it once.
  EXPECT_EQ(service->state(), LockState::unknown);
  EXPECT_FALSE(service->calibrated());
  EXPECT_TRUE(service->accessibilityGranted());

  service->beginCalibration();
  ASSERT_TRUE(runUntil([&] { return service->sawCalibrationLock(); }));
  EXPECT_FALSE(lockers().empty()) << "i3lock guards the display";
  EXPECT_EQ(service->state(), LockState::locked);
  EXPECT_THROW(service->finishCalibration(), ProtocolError);

  unlockScreen();
  ASSERT_TRUE(runUntil([&] { return service->state() == LockState::unlocked; }));
  service->finishCalibration();
  EXPECT_TRUE(service->calibrated());

  const std::string boot = "00000000-0000-4000-8000-0000000000aa";
  std::optional<LockOutcome> outcome;
  asio::co_spawn(io_, service->lock(boot, service->revision(), boot, Time::now() + 15000),
                 [&](const std::exception_ptr&, LockOutcome value) { outcome = value; });
  ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(*outcome, LockOutcome::confirmed);
  EXPECT_FALSE(lockers().empty());

  outcome.reset();
  asio::co_spawn(io_, service->lock(boot, service->revision(), boot, Time::now() + 15000),
                 [&](const std::exception_ptr&, LockOutcome value) { outcome = value; });
  ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, LockOutcome::alreadyLocked);
}

TEST_F(RealLockTest, KeyShortcutIsPostedThroughXTest) {
  // Nothing listens for the shortcut on a bare X server; what matters is that the
  // key events could be created and sent.
  EXPECT_TRUE(platform_->fire(LockTrigger::keyShortcut));
}

}  // namespace
}  // namespace brimvale
