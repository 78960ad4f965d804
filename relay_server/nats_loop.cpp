#include "relay_server/nats_loop.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>
#include <utility>

namespace brimvale::relay {

namespace asio = boost::asio;

namespace {

// Over TLS, how soon a socket without room for libnats' buffer is asked again,
// and what TLS adds to each record (header, tag, padding) at most.
constexpr auto roomRetry = std::chrono::milliseconds(2);
constexpr long tlsRecordOverhead = 64;

}  // namespace

NatsLoop::NatsLoop(asio::io_context& io, bool tls, std::function<void()> afterRead)
    : io_(io), tls_(tls), afterRead_(std::move(afterRead)) {}

NatsLoop::~NatsLoop() {
  closeDescriptors();
}

natsStatus NatsLoop::install(natsOptions* options) {
  return natsOptions_SetEventLoop(options, this, &NatsLoop::onAttach, &NatsLoop::onInterest<&Wanted::read>,
                                  &NatsLoop::onInterest<&Wanted::write>, &NatsLoop::onDetach);
}

void NatsLoop::pump() {
  pumpPosted_.store(false);
  if (stopped_) return;
  int adopt = -1;
  bool wantRead = false;
  bool wantWrite = false;
  bool detached = false;
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    adopt = std::exchange(wanted_.adopt, -1);
    generation = wanted_.generation;
    wantRead = wanted_.read;
    wantWrite = wanted_.write;
    detached = wanted_.detached;
  }
  if (adopt >= 0 || detached) {
    socket_.reset();
    reading_ = writing_ = false;
  }
  if (adopt >= 0) {
    socket_.emplace(io_, adopt);
    adopted_ = generation;
    // Whatever libnats buffered before the (re)attachment goes out now.
    wantWrite = true;
  }
  if (!socket_) return;
  if (wantRead && !reading_) read();
  if (wantWrite && !writing_) write();
}

void NatsLoop::wake() {
  if (!pumpPosted_.exchange(true)) asio::post(io_, [this] { pump(); });
}

void NatsLoop::read() {
  reading_ = true;
  socket_->async_wait(asio::posix::descriptor_base::wait_read,
                      [this, generation = adopted_](const boost::system::error_code& ec) {
                        if (generation != adopted_) return;
                        reading_ = false;
                        if (ec) return;
                        natsConnection_ProcessReadEvent(connection_);
                        afterRead_();
                        bool again = false;
                        {
                          const std::lock_guard lock(mutex_);
                          again = wanted_.read && !wanted_.detached;
                        }
                        if (again && socket_ && generation == adopted_ && !reading_) read();
                      });
}

void NatsLoop::write() {
  if (!socketTakesBuffer(socket_ ? socket_->native_handle() : -1)) {
    // Not yet: the socket is asked again in a moment.
    writing_ = true;
    roomTimer_.expires_after(roomRetry);
    roomTimer_.async_wait([this, generation = adopted_](const boost::system::error_code& ec) {
      if (generation != adopted_) return;
      writing_ = false;
      if (!ec && socket_) write();
    });
    return;
  }
  natsConnection_ProcessWriteEvent(connection_);
  bool more = false;
  {
    const std::lock_guard lock(mutex_);
    more = wanted_.write && !wanted_.detached;
  }
  if (!more || !socket_) return;
  // The socket is full: the rest goes once it takes more.
  writing_ = true;
  socket_->async_wait(asio::posix::descriptor_base::wait_write,
                      [this, generation = adopted_](const boost::system::error_code& ec) {
                        if (generation != adopted_) return;
                        writing_ = false;
                        if (!ec) write();
                      });
}

// Over TLS, libnats writes its whole buffer with one SSL_write and retries at
// once while the socket is full, holding the connection's lock: a NATS server
// that stops reading would keep the io thread spinning, and not even libnats'
// ping timer could notice. So libnats writes only when the socket takes all it
// holds: the kernel counts its own bookkeeping against the send buffer, never
// as much again as the data, so data is kept to half of it. Frames are refused
// (tlsBufferCap) before libnats' buffer could outgrow an empty socket.
bool NatsLoop::socketTakesBuffer(int fd) const {
  if (!tls_ || fd < 0) return true;
  int capacity = 0;
  socklen_t size = sizeof capacity;
  int queued = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &capacity, &size) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0)
    return true;
  const long buffered = natsConnection_Buffered(connection_);
  if (buffered <= 0) return true;
  return 2 * (queued + buffered + (buffered / 16384 + 1) * tlsRecordOverhead) <= long(capacity);
}

natsStatus NatsLoop::onAttach(void** userData, void* loopState, natsConnection*, natsSock socket) {
  auto* loop = static_cast<NatsLoop*>(loopState);
  *userData = loop;
  if (loop->tls_) {
    // A fixed send buffer instead of one that grows only while data flows: its
    // size bounds what may wait (the kernel reports and uses twice this, at
    // most twice net.core.wmem_max).
    int wanted = 1 << 20;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    int capacity = 0;
    socklen_t size = sizeof capacity;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &capacity, &size) == 0)
      loop->tlsBufferCap_.store(std::max<long>(capacity / 2 - 64 * 1024, 16 * 1024));
  }
  const int copy = fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return NATS_SYS_ERROR;
  {
    const std::lock_guard lock(loop->mutex_);
    if (loop->wanted_.adopt >= 0) ::close(loop->wanted_.adopt);
    loop->wanted_.adopt = copy;
    ++loop->wanted_.generation;
    loop->wanted_.read = true;
    loop->wanted_.detached = false;
  }
  loop->wake();
  return NATS_OK;
}

// libnats starts or stops wanting to read (or write) its socket.
template <bool NatsLoop::Wanted::*wanted>
natsStatus NatsLoop::onInterest(void* userData, bool add) {
  auto* loop = static_cast<NatsLoop*>(userData);
  {
    const std::lock_guard lock(loop->mutex_);
    loop->wanted_.*wanted = add;
  }
  if (add) loop->wake();
  return NATS_OK;
}

natsStatus NatsLoop::onDetach(void* userData) {
  auto* loop = static_cast<NatsLoop*>(userData);
  {
    const std::lock_guard lock(loop->mutex_);
    loop->wanted_.detached = true;
    loop->wanted_.read = loop->wanted_.write = false;
  }
  loop->wake();
  return NATS_OK;
}

void NatsLoop::stop() {
  stopped_ = true;
  if (!socket_) return;
  // The descriptor is kept for the drain at destruction (unless a newer one is
  // waiting to be taken); only the io thread's waits end.
  const int fd = socket_->release();
  socket_.reset();
  const std::lock_guard lock(mutex_);
  if (wanted_.adopt < 0) {
    wanted_.adopt = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
}

void NatsLoop::pumpUntilClosed(std::chrono::steady_clock::time_point deadline,
                               const std::function<bool()>& closed) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (closed()) return;
    int fd = -1;
    bool wantWrite = false;
    {
      const std::lock_guard lock(mutex_);
      fd = wanted_.adopt >= 0 ? wanted_.adopt : (socket_ ? socket_->native_handle() : -1);
      wantWrite = wanted_.write;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd watched{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    if (::poll(&watched, 1, 20) > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      natsConnection_ProcessReadEvent(connection_);
    if (wantWrite && socketTakesBuffer(fd)) natsConnection_ProcessWriteEvent(connection_);
  }
}

void NatsLoop::closeDescriptors() {
  socket_.reset();
  const std::lock_guard lock(mutex_);
  if (wanted_.adopt >= 0) ::close(std::exchange(wanted_.adopt, -1));
}

}  // namespace brimvale::relay
