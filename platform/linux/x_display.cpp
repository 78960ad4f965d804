#include "platform/linux/x_display.h"

#include <X11/keysym.h>
#include <unistd.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace brimvale::platform {

namespace asio = boost::asio;

namespace {

// A lost display is reopened after a pause that doubles up to a few seconds.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{8000};

// Key events are not queued without bound on a server that takes nothing: past
// this many unanswered questions the shortcut counts as not sent.
constexpr std::size_t kMostUnanswered = 64;

// Super+L is the common lock shortcut (GNOME, KDE, Cinnamon); Ctrl+Alt+L is
// Xfce's, MATE's and older desktops'.
constexpr std::array<std::array<xcb_keysym_t, 3>, 2> kLockChords{{
    {XK_Super_L, XK_l, 0},
    {XK_Control_L, XK_Alt_L, XK_l},
}};

template <class Reply>
Reply* as(void* reply) {
  return static_cast<Reply*>(reply);
}

}  // namespace

// One attempt to open a connection, shared between the thread that waits for
// the server's greeting and the object that asked for it.
struct XDisplay::Opening {
  std::mutex mutex;
  bool abandoned = false;
  xcb_connection_t* connection = nullptr;
  int screen = 0;
  ~Opening() {
    if (connection != nullptr) xcb_disconnect(connection);
  }
};

XDisplay::XDisplay(asio::any_io_executor executor, std::function<void()> changed)
    : executor_(executor), changed_(std::move(changed)), descriptor_(executor), delay_(kFirstRetry) {}

XDisplay::~XDisplay() {
  *alive_ = false;
  if (opening_) {
    std::lock_guard lock(opening_->mutex);
    opening_->abandoned = true;
  }
  close();
}

bool XDisplay::open(const std::string& name) {
  if (connection_ != nullptr) return setUp_;
  if (opening_ || name.empty() || std::chrono::steady_clock::now() < retryAt_) return false;
  startOpening(name);
  return false;
}

bool XDisplay::settled() const {
  return !opening_ && pending_.empty();
}

void XDisplay::startOpening(const std::string& name) {
  auto opening = std::make_shared<Opening>();
  opening_ = opening;
  std::thread([opening, name, executor = executor_, alive = std::weak_ptr<bool>(alive_), this] {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(name.c_str(), &screen);
    std::lock_guard lock(opening->mutex);
    if (opening->abandoned) {
      xcb_disconnect(connection);
      return;
    }
    opening->connection = connection;
    opening->screen = screen;
    // Not abandoned: the owner, and with it the executor, is still there.
    asio::post(executor, [opening, alive, this] {
      auto token = alive.lock();
      if (token && *token) opened(opening);
    });
  }).detach();
}

void XDisplay::opened(std::shared_ptr<Opening> opening) {
  if (opening != opening_) return;
  opening_.reset();
  xcb_connection_t* connection = nullptr;
  int screen = 0;
  {
    std::lock_guard lock(opening->mutex);
    connection = std::exchange(opening->connection, nullptr);
    screen = opening->screen;
  }
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    if (connection != nullptr) xcb_disconnect(connection);
    retryAt_ = std::chrono::steady_clock::now() + delay_;
    delay_ = std::min(delay_ * 2, kLongestRetry);
    return;
  }
  connection_ = connection;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen && screens.rem > 1; ++i) xcb_screen_next(&screens);
  root_ = screens.data->root;
  const int descriptor = ::dup(xcb_get_file_descriptor(connection));
  if (descriptor < 0) {
    lose();
    return;
  }
  descriptor_.assign(descriptor);

  // What the connection needs to know, asked all at once; the answers arrive in
  // this order. XTEST's extension data is fetched for xcb's own use as well, so
  // that sending key events later never waits for it.
  xcb_prefetch_extension_data(connection, &xcb_test_id);
  constexpr std::string_view xtest = "XTEST";
  expect(xcb_query_extension(connection, xtest.size(), xtest.data()).sequence,
         [this](void* reply, xcb_generic_error_t*) {
           xtest_ = reply != nullptr && as<xcb_query_extension_reply_t>(reply)->present != 0;
         });
  const std::uint8_t firstCode = setup->min_keycode;
  const std::uint8_t codes = setup->max_keycode - setup->min_keycode + 1;
  expect(xcb_get_keyboard_mapping(connection, firstCode, codes).sequence,
         [this, firstCode](void* reply, xcb_generic_error_t*) {
           auto* mapping = as<xcb_get_keyboard_mapping_reply_t>(reply);
           if (mapping == nullptr || mapping->keysyms_per_keycode == 0) return;
           const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
           const int columns = mapping->keysyms_per_keycode;
           const int rows = xcb_get_keyboard_mapping_keysyms_length(mapping) / columns;
           // As Xlib does: the first column that has the symbol, lowest code first.
           const auto codeOf = [&](xcb_keysym_t symbol) -> std::uint8_t {
             for (int column = 0; column < columns; ++column) {
               for (int row = 0; row < rows; ++row) {
                 if (keysyms[row * columns + column] == symbol)
                   return static_cast<std::uint8_t>(firstCode + row);
               }
             }
             return 0;
           };
           chords_.clear();
           for (const auto& chord : kLockChords) {
             std::vector<std::uint8_t> keys;
             for (xcb_keysym_t symbol : chord) {
               if (symbol == 0) continue;
               const std::uint8_t code = codeOf(symbol);
               if (code == 0) {
                 keys.clear();
                 break;
               }
               keys.push_back(code);
             }
             chords_.push_back(std::move(keys));
           }
         });
  atomsMissing_ = 3;
  const auto intern = [&](std::string_view name, xcb_atom_t XDisplay::*atom) {
    expect(xcb_intern_atom(connection, 0, name.size(), name.data()).sequence,
           [this, atom](void* reply, xcb_generic_error_t*) {
             if (reply != nullptr) this->*atom = as<xcb_intern_atom_reply_t>(reply)->atom;
             if (--atomsMissing_ == 0) atomsKnown();
           });
  };
  intern("_SCREENSAVER_STATUS", &XDisplay::statusAtom_);
  intern("LOCK", &XDisplay::lockAtom_);
  intern("_SCREENSAVER_VERSION", &XDisplay::versionAtom_);
  // Changes of the root window's properties arrive as events.
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection, root_, XCB_CW_EVENT_MASK, &events);
  // Answered after everything above: from then on the connection is ready.
  expect(xcb_get_input_focus(connection).sequence, [this](void*, xcb_generic_error_t*) {
    setUp_ = true;
    delay_ = kFirstRetry;
    report();
  });
  flush();
  arm();
}

void XDisplay::arm() {
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& error) {
                           auto token = alive.lock();
                           if (error || !token || !*token || connection_ == nullptr) return;
                           process();
                           if (connection_ != nullptr) arm();
                         });
}

// Takes whatever the server sent, without waiting for more.
void XDisplay::process() {
  for (bool progress = true; progress && connection_ != nullptr;) {
    progress = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      progress = true;
      handleEvent(event);
      std::free(event);
    }
    // Replies come in the order of their requests.
    while (!pending_.empty()) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(connection_, pending_.front().sequence, &reply, &error) == 0) break;
      progress = true;
      ReplyHandler done = std::move(pending_.front().done);
      pending_.pop_front();
      done(reply, error);
      std::free(reply);
      std::free(error);
    }
  }
  if (connection_ == nullptr) return;
  if (xcb_connection_has_error(connection_) != 0) {
    lose();
    return;
  }
  flush();
}

void XDisplay::handleEvent(xcb_generic_event_t* event) {
  switch (event->response_type & 0x7f) {
    case 0: {
      // An error of a request without a reply: the daemon's window was gone
      // before it could be watched.
      auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
      if (daemon_ != 0 && error->error_code == XCB_WINDOW && error->resource_id == daemon_) daemonGone();
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (notify->window == root_ && statusAtom_ != 0 && notify->atom == statusAtom_) readStatus();
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      auto* notify = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
      if (daemon_ != 0 && notify->window == daemon_) daemonGone();
      break;
    }
    default:
      break;
  }
}

void XDisplay::expect(unsigned int sequence, ReplyHandler done) {
  pending_.push_back({sequence, std::move(done)});
}

// A connection that ended shows on its descriptor, where process() drops it.
void XDisplay::flush() {
  if (connection_ != nullptr) xcb_flush(connection_);
}

void XDisplay::lose() {
  close();
  retryAt_ = std::chrono::steady_clock::now() + delay_;
  delay_ = std::min(delay_ * 2, kLongestRetry);
  report();
}

void XDisplay::close() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
  // xcb_disconnect does not wait for the server.
  if (connection_ != nullptr) xcb_disconnect(connection_);
  connection_ = nullptr;
  pending_.clear();
  setUp_ = false;
  statusAtom_ = lockAtom_ = versionAtom_ = 0;
  atomsMissing_ = 0;
  xtest_ = false;
  chords_.clear();
  statusLock_.reset();
  statusPending_ = statusAgain_ = false;
  daemon_ = 0;
  scanPending_ = false;
  ++scan_;
  grab_ = Grab::unknown;
  grabPending_ = false;
  ++grabGeneration_;
}

void XDisplay::atomsKnown() {
  if (statusAtom_ != 0) readStatus();
}

// xscreensaver publishes its state on the root window: _SCREENSAVER_STATUS starts
// with the atom LOCK while the lock screen is up, BLANK while the screen is only
// blanked (its default configuration blanks on logind's Lock without locking) and
// 0 otherwise.
void XDisplay::readStatus() {
  if (connection_ == nullptr || statusAtom_ == 0) return;
  if (statusPending_) {
    // The answer on its way may predate the change just announced.
    statusAgain_ = true;
    return;
  }
  statusPending_ = true;
  expect(xcb_get_property(connection_, 0, root_, statusAtom_, XCB_ATOM_INTEGER, 0, 1).sequence,
         [this](void* reply, xcb_generic_error_t*) {
           statusPending_ = false;
           std::optional<bool> locked;
           auto* property = as<xcb_get_property_reply_t>(reply);
           if (property != nullptr && property->type == XCB_ATOM_INTEGER && property->format == 32 &&
               xcb_get_property_value_length(property) >= 4) {
             std::uint32_t first = 0;
             std::memcpy(&first, xcb_get_property_value(property), sizeof first);
             locked = lockAtom_ != 0 && first == lockAtom_;
           }
           const auto before = screensaverLocked();
           statusLock_ = locked;
           if (statusLock_ == true && daemon_ == 0 && !scanPending_) findDaemon();
           if (screensaverLocked() != before) report();
           if (std::exchange(statusAgain_, false)) readStatus();
         });
}

// The status outlives the daemon that wrote it: a daemon that died (and its
// grab with it) leaves LOCK behind. Its window, the one carrying
// _SCREENSAVER_VERSION among the root window's children, lives exactly as long as
// the daemon; it is found and watched for its destruction.
void XDisplay::findDaemon() {
  scanPending_ = true;
  const std::uint64_t scan = ++scan_;
  expect(xcb_query_tree(connection_, root_).sequence, [this, scan](void* reply, xcb_generic_error_t*) {
    auto* tree = as<xcb_query_tree_reply_t>(reply);
    if (scan != scan_) return;
    const int count = tree != nullptr ? xcb_query_tree_children_length(tree) : 0;
    if (count == 0) {
      scanPending_ = false;
      return;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree);
    auto remaining = std::make_shared<int>(count);
    for (int index = 0; index < count; ++index) {
      const xcb_window_t window = children[index];
      expect(xcb_get_property(connection_, 0, window, versionAtom_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0).sequence,
             [this, scan, window, remaining](void* answer, xcb_generic_error_t*) {
               if (scan != scan_) return;
               auto* property = as<xcb_get_property_reply_t>(answer);
               if (daemon_ == 0 && property != nullptr && property->type != XCB_NONE) {
                 const auto before = screensaverLocked();
                 daemon_ = window;
                 // Its end arrives as DestroyNotify; if it has ended already, the
                 // request fails with BadWindow, which arrives as an event too.
                 const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                 xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &events);
                 if (screensaverLocked() != before) report();
               }
               if (--*remaining == 0) scanPending_ = false;
             });
    }
  });
}

void XDisplay::daemonGone() {
  const auto before = screensaverLocked();
  daemon_ = 0;
  if (screensaverLocked() != before) report();
}

std::optional<bool> XDisplay::screensaverLocked() const {
  if (connection_ == nullptr || !statusLock_) return std::nullopt;
  if (*statusLock_ && daemon_ == 0) return std::nullopt;
  return statusLock_;
}

bool XDisplay::canSendKeys() const {
  return connection_ != nullptr && setUp_ && xtest_ &&
         std::any_of(chords_.begin(), chords_.end(), [](const auto& chord) { return !chord.empty(); });
}

// Presses each chord's keys in order and releases them in reverse.
bool XDisplay::sendLockChords() {
  if (!canSendKeys() || pending_.size() >= kMostUnanswered) return false;
  for (const auto& chord : chords_) {
    for (std::uint8_t code : chord) {
      xcb_test_fake_input(connection_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) {
      xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
  }
  // Counts as unanswered until the server has taken the keys.
  expect(xcb_get_input_focus(connection_).sequence, [](void*, xcb_generic_error_t*) {});
  flush();
  return true;
}

void XDisplay::probeKeyboardGrab() {
  if (connection_ == nullptr || !setUp_ || grabPending_) return;
  grabPending_ = true;
  const std::uint64_t generation = grabGeneration_;
  expect(xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
             .sequence,
         [this, generation](void* reply, xcb_generic_error_t*) {
           grabPending_ = false;
           auto* grab = as<xcb_grab_keyboard_reply_t>(reply);
           Grab next = Grab::unknown;
           if (grab != nullptr && grab->status == XCB_GRAB_STATUS_SUCCESS) {
             // Nobody holds the keyboard; give it back at once.
             xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
             next = Grab::free;
           } else if (grab != nullptr && (grab->status == XCB_GRAB_STATUS_ALREADY_GRABBED ||
                                          grab->status == XCB_GRAB_STATUS_FROZEN)) {
             next = Grab::heldByAnother;
           }
           if (generation != grabGeneration_ || next == grab_) return;
           grab_ = next;
           report();
         });
  flush();
}

void XDisplay::forgetKeyboardGrab() {
  grab_ = Grab::unknown;
  ++grabGeneration_;
}

void XDisplay::report() {
  asio::post(executor_, [this, alive = std::weak_ptr<bool>(alive_)] {
    auto token = alive.lock();
    if (token && *token && changed_) changed_();
  });
}

}  // namespace brimvale::platform
