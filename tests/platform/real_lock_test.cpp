// wrapper: scripts/with-real-locker xss-lock
// deps: brimvale_agent
// timeout: 300
// A real screen lock on a virtual X display: logind's Session.Lock reaches
// xss-lock, which starts i3lock and reports the lock through LockedHint.
#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

using XssLockTest = RealLockerTest;

TEST_F(XssLockTest, CalibrateThenLockIsConfirmedOnTheRealLocker) {
  // The X session with XTest counts as allowed to post key events.
  EXPECT_TRUE(platform_->preflightPostEvent());
  calibrateLockAndLockAgain(LockState::unknown);
}

TEST_F(XssLockTest, KeyShortcutIsPostedThroughXTest) {
  // Nothing listens for the shortcut on a bare X server; what matters is that the
  // key events could be created and sent.
  EXPECT_TRUE(platform_->fire(LockTrigger::keyShortcut));
}

}  // namespace
}  // namespace brimvale
