// wrapper: scripts/with-real-locker mate-screensaver
// deps: brimvale_agent
// timeout: 300
// mate-screensaver on a virtual X display. Its Lock (org.mate.ScreenSaver) locks;
// it keeps no LockedHint, and its GetActive is also true for a blank screen, so
// the agent cannot tell its lock from a blank.
#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

using MateScreenSaverTest = RealLockerTest;

// mate-screensaver follows logind's Lock only for the session its cgroup names,
// which a mock logind cannot give it; the screensaver's own Lock is what locks here.
TEST_F(MateScreenSaverTest, ItsLockLocksButTheAgentNeverClaimsToKnow) {
  lockedButNeverObserved(LockTrigger::appleMenu);
}

}  // namespace
}  // namespace brimvale
