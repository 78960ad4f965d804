// wrapper: scripts/with-real-locker xscreensaver
// deps: brimvale_agent
// timeout: 300
// xscreensaver on a virtual X display, with its logind helper xscreensaver-systemd:
// logind's Session.Lock reaches it through the helper. xscreensaver keeps no
// LockedHint and has no GetActive; the agent reads the lock from the status it
// publishes on the root window.
#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

using XScreenSaverTest = RealLockerTest;

// xscreensaver's status says "not locked" as surely as "locked", so even an
// uncalibrated agent reports the unlocked screen as unlocked.
TEST_F(XScreenSaverTest, CalibrateThenLockIsConfirmed) {
  calibrateLockAndLockAgain(LockState::unlocked);
}

TEST_F(XScreenSaverTest, NeitherTheScreenSaverServiceNorTheKeysLock) {
  // The helper also owns org.freedesktop.ScreenSaver, for inhibition only. The
  // first Lock is sent without waiting, so it counts as fired; its refusal is
  // remembered and the next attempt is not made there. The keys reach no one.
  EXPECT_TRUE(platform_->fire(LockTrigger::appleMenu));
  runUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_FALSE(platform_->fire(LockTrigger::appleMenu));
  EXPECT_TRUE(platform_->fire(LockTrigger::keyShortcut));
  runUntil([] { return false; }, std::chrono::seconds(2));
  EXPECT_FALSE(lockShown());
}

}  // namespace
}  // namespace brimvale
