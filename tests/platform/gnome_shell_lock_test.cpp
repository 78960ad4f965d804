// labels: platform desktop unsteady
// wrapper: scripts/with-real-locker gnome
// deps: brimvale_agent
// timeout: 300
// serial: a desktop whose animations and D-Bus answers run on the CPU it shares
// GNOME Shell 43 on Wayland, headless, under a display manager and AccountsService
// that answer as GDM and AccountsService do. It follows logind's Lock and its own
// org.gnome.ScreenSaver.Lock, and announces its lock through LockedHint, so the
// agent confirms its lock. Its curtain also comes up without a lock (the idle
// fade, and every lock of an account without a password); the hint then stays
// false, and the agent must never take that curtain for a lock.
#include "core/l10n.h"
#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

class GnomeShellTest : public RealLockerTest {
 protected:
  // Whether the state was ever `locked` while the service ran.
  bool watchForLocked(LockService& service) {
    service.addObserver(
        [this, &service] { everLocked_ = everLocked_ || service.state() == LockState::locked; });
    return everLocked_;
  }
  bool everLocked_ = false;
};

TEST_F(GnomeShellTest, EachTriggerLocksAndTheAgentConfirmsIt) {
  waylandDesktopLocksAndIsConfirmed();
}

TEST_F(GnomeShellTest, TheAgentsDBusStatusFollowsTheLock) {
  busStatusFollowsTheLock();
}

// SetActive(true) raises the curtain as the idle fade does: GetActive turns true,
// the hint stays false. Longer than a hint would take to count, the state stays
// unlocked.
TEST_F(GnomeShellTest, ACurtainWithoutALockIsNeverLocked) {
  auto service = makeService();
  ASSERT_NO_FATAL_FAILURE(calibrate(*service));
  watchForLocked(*service);
  ASSERT_TRUE(run("BRIMVALE_LOCKER_BLANK", "on"));
  EXPECT_TRUE(runUntil([] { return lockShown(); }));
  runUntil([] { return false; }, std::chrono::seconds(8));
  EXPECT_TRUE(lockShown());
  EXPECT_EQ(service->state(), LockState::unlocked);
  EXPECT_FALSE(everLocked_);
  ASSERT_TRUE(run("BRIMVALE_LOCKER_BLANK", "off"));
  EXPECT_TRUE(runUntil([] { return !lockShown(); }));
}

// An account without a password: the lock command puts the lock screen up, yet
// the session is not locked (anyone can dismiss it), and the agent says so.
TEST_F(GnomeShellTest, WithoutAPasswordTheLockScreenIsUnconfirmed) {
  auto service = makeService();
  ASSERT_NO_FATAL_FAILURE(calibrate(*service));
  watchForLocked(*service);
  ASSERT_TRUE(run("BRIMVALE_LOCKER_NO_PASSWORD", "on"));
  EXPECT_EQ(lockCommand(*service), LockOutcome::unconfirmed);
  EXPECT_TRUE(lockShown());
  EXPECT_EQ(service->state(), LockState::unlocked);
  EXPECT_FALSE(everLocked_);
  unlockScreen();
  EXPECT_TRUE(run("BRIMVALE_LOCKER_NO_PASSWORD", "off"));
}

// Calibrating an account without a password: the lock screen comes up, no lock is
// reported, and the calibration says why instead of only that it saw no lock.
TEST_F(GnomeShellTest, CalibrationWithoutAPasswordSaysWhyNoLockWasSeen) {
  ASSERT_TRUE(run("BRIMVALE_LOCKER_NO_PASSWORD", "on"));
  auto service = makeService();
  service->beginCalibration();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(LockService::calibrationTimeoutSeconds + 1);
  runUntil([&] { return service->sawCalibrationLock() || std::chrono::steady_clock::now() > deadline; },
           std::chrono::seconds(40));
  EXPECT_FALSE(service->sawCalibrationLock());
  EXPECT_TRUE(lockShown());
  EXPECT_EQ(
      service->calibrationMessage(),
      L10n::text(
          "没有观察到系统锁定：此账户没有密码，任何人都能关掉锁屏，所以系统不报告锁定。请先为账户设置密码，"
          "再做校验。"));
  EXPECT_FALSE(service->calibrated());
  unlockScreen();
  EXPECT_TRUE(run("BRIMVALE_LOCKER_NO_PASSWORD", "off"));
}

}  // namespace
}  // namespace brimvale
