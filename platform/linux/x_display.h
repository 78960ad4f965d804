#pragma once

// The session backend's one connection to the X server, driven from the agent's
// executor like the D-Bus connections: every request is sent without waiting, the
// connection's descriptor is watched by Asio, and replies and events are taken as
// they arrive. A server that is frozen, or held by another client's server grab,
// therefore never holds the agent: what it has not answered is simply not known.
//
// Opening a connection is the one step xcb cannot do without waiting (it reads the
// server's greeting), so it runs on a thread of its own; a connection that
// arrives after its owner is gone is closed there.

#include <xcb/xcb.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

class XDisplay {
 public:
  // `changed` runs on the executor whenever something this object reports changed
  // (the connection came or went, xscreensaver's status or daemon, the keyboard
  // grab); never inside a call to one of its operations.
  XDisplay(boost::asio::any_io_executor executor, std::function<void()> changed);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Keeps a connection to the named display: starts opening one when there is
  // none (again after a pause that grows while attempts fail). True once it is
  // open and the server has answered the questions asked at opening.
  bool open(const std::string& name);
  // Takes whatever xcb has already read or can read without waiting: a write
  // may have read the server's answers into xcb's buffer, where the descriptor
  // no longer announces them.
  void drain() { process(); }
  // Whether no question is waiting for the server (and no connection is opening).
  [[nodiscard]] bool settled() const;

  // Synthetic key events (XTest): whether they can be sent, and sending the lock
  // shortcuts. Sending only queues them on the connection.
  [[nodiscard]] bool canSendKeys() const;
  bool sendLockChords();

  // xscreensaver's word: true while its status reads LOCK and the daemon that
  // wrote it is alive, false while the status says something else, nullopt while
  // it is not known (no status, not read yet, or its daemon gone).
  [[nodiscard]] std::optional<bool> screensaverLocked() const;

  // Whether another client holds the keyboard grab, as every X lock screen does.
  // probeKeyboardGrab() asks (at most one question at a time): it tries to grab
  // the keyboard itself and, if that succeeds, releases it at once.
  enum class Grab { unknown, heldByAnother, free };
  void probeKeyboardGrab();
  [[nodiscard]] Grab keyboardGrab() const { return grab_; }
  // Drops what is known of the grab, including an answer still on its way.
  void forgetKeyboardGrab();

 private:
  struct Opening;
  using ReplyHandler = std::function<void(void* reply, xcb_generic_error_t* error)>;
  struct Pending {
    unsigned int sequence;
    ReplyHandler done;
  };

  void startOpening(const std::string& name);
  void opened(std::shared_ptr<Opening> opening);
  void arm();
  void process();
  void handleEvent(xcb_generic_event_t* event);
  void expect(unsigned int sequence, ReplyHandler done);
  void flush();
  void lose();
  void close();
  void atomsKnown();
  void readStatus();
  void findDaemon();
  void daemonGone();
  void report();

  boost::asio::any_io_executor executor_;
  std::function<void()> changed_;
  std::shared_ptr<Opening> opening_;
  xcb_connection_t* connection_ = nullptr;
  boost::asio::posix::stream_descriptor descriptor_;
  xcb_window_t root_ = 0;
  std::deque<Pending> pending_;
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::milliseconds delay_;
  bool setUp_ = false;

  xcb_atom_t statusAtom_ = 0;
  xcb_atom_t lockAtom_ = 0;
  xcb_atom_t versionAtom_ = 0;
  int atomsMissing_ = 0;

  bool xtest_ = false;
  std::vector<std::vector<std::uint8_t>> chords_;

  std::optional<bool> statusLock_;
  bool statusPending_ = false;
  bool statusAgain_ = false;
  xcb_window_t daemon_ = 0;
  bool scanPending_ = false;
  std::uint64_t scan_ = 0;

  Grab grab_ = Grab::unknown;
  bool grabPending_ = false;
  std::uint64_t grabGeneration_ = 0;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brimvale::platform
