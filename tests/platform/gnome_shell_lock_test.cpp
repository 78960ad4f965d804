// wrapper: scripts/with-real-locker gnome
// deps: brimvale_agent
// timeout: 300
// GNOME Shell 43 on Wayland, headless. It follows logind's Lock and its own
// org.gnome.ScreenSaver.Lock, and announces its lock screen through LockedHint,
// so the agent confirms its lock.
#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

using GnomeShellTest = RealLockerTest;

TEST_F(GnomeShellTest, EachTriggerLocksAndTheAgentConfirmsIt) {
  waylandDesktopLocksAndIsConfirmed();
}

}  // namespace
}  // namespace brimvale
