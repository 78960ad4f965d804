// wrapper: scripts/with-real-locker xscreensaver
// deps: brimvale_agent
// timeout: 300
// xscreensaver's daemon dies while the screen is locked: its grab and its lock
// window go with it, yet the status it left on the root window still reads LOCK
// and its logind helper may still own its name on the session bus.
#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

using XScreenSaverDeadDaemonTest = RealLockerTest;

TEST_F(XScreenSaverDeadDaemonTest, TheStatusOfADeadDaemonIsNotALock) {
  auto service = makeService();
  ASSERT_NO_FATAL_FAILURE(calibrate(*service));
  ASSERT_EQ(lockCommand(*service), LockOutcome::confirmed);
  ASSERT_TRUE(lockShown());

  ASSERT_TRUE(run("BRIMVALE_LOCKER_KILL"));
  EXPECT_TRUE(runUntil([&] { return service->state() != LockState::locked; }));
  runUntil([] { return false; }, std::chrono::seconds(2));
  EXPECT_EQ(service->state(), LockState::unknown);
  EXPECT_NE(lockCommand(*service), LockOutcome::alreadyLocked);
}

}  // namespace
}  // namespace brimvale
