// wrapper: scripts/with-real-locker cinnamon-screensaver
// deps: brimvale_agent
// timeout: 300
// cinnamon-screensaver on a virtual X display. It follows logind's Lock, and its
// own Lock (org.cinnamon.ScreenSaver, which takes the message to show) locks; it
// keeps no LockedHint, and its GetActive is also true for a blank screen, so the
// agent cannot tell its lock from a blank.
#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

using CinnamonScreenSaverTest = RealLockerTest;

// The screensaver's Lock, with its message argument (refused without one). One
// lock per run: a cinnamon-screensaver restarted after being ended while locked
// does not lock again, and ending it is the only unlock without a password.
TEST_F(CinnamonScreenSaverTest, ItsLockLocksButTheAgentNeverClaimsToKnow) {
  lockedButNeverObserved(LockTrigger::appleMenu);
}

}  // namespace
}  // namespace brimvale
