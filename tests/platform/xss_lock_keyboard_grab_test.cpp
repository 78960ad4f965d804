// wrapper: scripts/with-real-locker xss-lock
// deps: brimvale_agent
// timeout: 300
// xss-lock reports the lock through LockedHint the moment it starts i3lock, before
// i3lock has the keyboard. While another X client holds the keyboard (a remote
// desktop window, a virtual machine's viewer, a game), i3lock cannot take it,
// gives up after a few seconds and exits, and the screen was never locked.
#include <xcb/xcb.h>

#include <cstdlib>

#include "tests/platform/real_locker.h"

namespace brimvale {
namespace {

// Another client of the display holding the keyboard grab for as long as it lives.
class KeyboardGrab {
 public:
  KeyboardGrab() {
    connection_ = xcb_connect(nullptr, nullptr);
    EXPECT_EQ(xcb_connection_has_error(connection_), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
        connection_,
        xcb_grab_keyboard(connection_, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    EXPECT_NE(reply, nullptr);
    if (reply != nullptr) {
      EXPECT_EQ(reply->status, XCB_GRAB_STATUS_SUCCESS);
    }
    std::free(reply);
  }
  ~KeyboardGrab() { xcb_disconnect(connection_); }
  KeyboardGrab(const KeyboardGrab&) = delete;
  KeyboardGrab& operator=(const KeyboardGrab&) = delete;

 private:
  xcb_connection_t* connection_ = nullptr;
};

using XssLockKeyboardGrabTest = RealLockerTest;

TEST_F(XssLockKeyboardGrabTest, ALockerThatCouldNotTakeTheKeyboardIsNeverConfirmed) {
  auto service = makeService();
  ASSERT_NO_FATAL_FAILURE(calibrate(*service));

  bool sawLocked = false;
  service->addObserver([&] { sawLocked = sawLocked || service->state() == LockState::locked; });
  {
    KeyboardGrab grab;
    EXPECT_NE(lockCommand(*service), LockOutcome::confirmed);
    EXPECT_FALSE(sawLocked) << "announced by the hint, never observed";
    // i3lock gives up; whatever was announced falls back.
    EXPECT_TRUE(runUntil([] { return !lockShown(); }, std::chrono::seconds(15)));
    runUntil([] { return false; }, std::chrono::seconds(2));
    EXPECT_NE(service->state(), LockState::locked);
    EXPECT_FALSE(sawLocked);
  }

  // With the keyboard free again the same locker locks, and that is confirmed.
  EXPECT_EQ(lockCommand(*service), LockOutcome::confirmed);
  EXPECT_TRUE(lockShown());
  EXPECT_EQ(service->state(), LockState::locked);
  unlockScreen();
}

}  // namespace
}  // namespace brimvale
