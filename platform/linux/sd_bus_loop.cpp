/*
 * Alternates between handling what sd-bus has queued and waiting for the next reason to look. Each
 * run() cancels the old waits and processes a batch, then arm() sets new waits from what sd-bus
 * asks for at that moment. A generation counter, raised by run() and stop(), marks older waits as
 * stale. Wait handlers share ownership of the loop, so a shared_ptr must own it before start().
 */
#include "platform/linux/sd_bus_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>

namespace brimvale::platform {

namespace asio = boost::asio;

namespace {

// sd-bus states its deadlines as absolute CLOCK_MONOTONIC microseconds, so arm() must compare them
// with this same clock.
std::uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

SdBusLoop::SdBusLoop(asio::any_io_executor executor, sd_bus* bus, std::function<void()> closed)
    : executor_(executor),
      bus_(sd_bus_ref(bus)),
      descriptor_(executor),
      timer_(executor),
      closed_(std::move(closed)) {}

SdBusLoop::~SdBusLoop() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
  sd_bus_unref(bus_);
}

void SdBusLoop::start() {
  const int fd = sd_bus_get_fd(bus_);
  // A duplicate of our own, so that closing the Asio descriptor never closes the
  // connection underneath sd-bus.
  const int copy = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    lose();
    return;
  }
  descriptor_.assign(copy);
  run();
}

void SdBusLoop::kick() {
  if (kickPending_ || stopped_) return;
  kickPending_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    // Cleared before run(), so that a kick() from a callback inside it posts another pass.
    self->kickPending_ = false;
    self->run();
  });
}

void SdBusLoop::stop() {
  stopped_ = true;
  // Cancelling cannot recall a handler already queued with success; the new generation makes it
  // return.
  ++generation_;
  boost::system::error_code ignored;
  descriptor_.cancel(ignored);
  timer_.cancel();
}

void SdBusLoop::lose() {
  // stop() sets this flag, so closed_ is posted at most once.
  if (stopped_) return;
  stop();
  if (closed_) asio::post(executor_, std::move(closed_));
}

void SdBusLoop::run() {
  if (stopped_ || !descriptor_.is_open()) return;
  ++generation_;
  boost::system::error_code ignored;
  descriptor_.cancel(ignored);
  timer_.cancel();
  // A bounded batch keeps one chatty bus from starving the rest of the executor;
  // anything left makes sd-bus ask for a zero timeout below.
  for (int handled = 0; handled < 256; ++handled) {
    const int result = sd_bus_process(bus_, nullptr);
    if (result < 0) {
      // The connection is gone; nothing more will arrive on it.
      lose();
      return;
    }
    if (result == 0) break;
  }
  arm();
}

void SdBusLoop::arm() {
  const std::uint64_t generation = generation_;
  auto resume = [self = shared_from_this(), generation](const boost::system::error_code& error) {
    if (error || generation != self->generation_) return;
    self->run();
  };
  const int events = sd_bus_get_events(bus_);
  if (events < 0) {
    lose();
    return;
  }
  if ((events & POLLIN) != 0) descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, resume);
  if ((events & POLLOUT) != 0) descriptor_.async_wait(asio::posix::stream_descriptor::wait_write, resume);
  std::uint64_t deadline = 0;
  if (sd_bus_get_timeout(bus_, &deadline) >= 0 && deadline != UINT64_MAX) {
    const std::uint64_t now = monotonicMicroseconds();
    // A deadline already past gives zero: with deadline 500 and now 800, the unsigned difference
    // would wrap to an enormous wait.
    timer_.expires_after(std::chrono::microseconds(deadline > now ? deadline - now : 0));
    timer_.async_wait(resume);
  }
}

}  // namespace brimvale::platform
