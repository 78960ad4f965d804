// labels: platform desktop
// wrapper: scripts/with-real-locker kde
// deps: brimvale_agent
// timeout: 300
// serial: a desktop whose animations and D-Bus answers run on the CPU it shares
// KDE Plasma 5.27's screen locker in kwin_wayland. It follows logind's Lock and
// org.freedesktop.ScreenSaver.Lock, and announces the lock through LockedHint
// once its lock screen is on every output, so the agent confirms its lock.
#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

using KdePlasmaTest = RealLockerTest;

TEST_F(KdePlasmaTest, EachTriggerLocksAndTheAgentConfirmsIt) {
  waylandDesktopLocksAndIsConfirmed();
}

TEST_F(KdePlasmaTest, TheAgentsDBusStatusFollowsTheLock) {
  busStatusFollowsTheLock();
}

}  // namespace
}  // namespace brimvale
