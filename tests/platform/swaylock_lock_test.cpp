// wrapper: scripts/with-real-locker swaylock
// deps: brimvale_agent
// timeout: 300
// swaylock under a headless sway: swayidle runs it on logind's Lock. Wayland
// takes no synthetic keys and sway offers no screensaver service, so logind's
// Lock is the one trigger; nothing keeps LockedHint, so the agent cannot see the lock.
#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

using SwaylockTest = RealLockerTest;

TEST_F(SwaylockTest, LogindsLockLocksButTheAgentNeverClaimsToKnow) {
  EXPECT_FALSE(platform_->preflightPostEvent());
  EXPECT_FALSE(platform_->fire(LockTrigger::keyShortcut));
  EXPECT_FALSE(platform_->fire(LockTrigger::appleMenu));
  lockedButNeverObserved(LockTrigger::privateLogin);
}

}  // namespace
}  // namespace brimvale
