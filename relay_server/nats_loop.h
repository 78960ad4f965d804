#pragma once

// libnats' socket read and written on the relay's io thread, through libnats'
// external event loop hooks: a publish is handed to the socket in the same
// turn of the loop, and what arrives is read (and frames taken, see
// `afterRead`) on the thread that writes the WebSockets.
//
// The hooks may run on libnats' own threads (a reconnect, a ping): they only
// record what libnats wants and post `pump`. The io thread polls a duplicate of
// libnats' socket, so a socket libnats closes on its thread never leaves a
// stale descriptor number in the reactor.

#include <nats/nats.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace brimvale::relay {

class NatsLoop {
 public:
  // `afterRead` runs on the io thread after each read event libnats processed.
  NatsLoop(boost::asio::io_context& io, bool tls, std::function<void()> afterRead);
  ~NatsLoop();
  NatsLoop(const NatsLoop&) = delete;
  NatsLoop& operator=(const NatsLoop&) = delete;

  // Hooks the loop into the options of the connection about to be made.
  natsStatus install(natsOptions* options);
  // The connection made with those options (null: none).
  void use(natsConnection* connection) { connection_ = connection; }

  // Over TLS: how many bytes libnats may hold before frames are refused, from
  // the socket's send buffer.
  [[nodiscard]] long tlsBufferCap() const { return tlsBufferCap_.load(); }

  // The io thread no longer reads or writes for libnats (the node is stopping);
  // the descriptor is kept for pumpUntilClosed.
  void stop();
  // After the io thread has stopped: reads and writes for libnats by hand
  // until `closed` says the drained connection has closed, or the deadline passes.
  void pumpUntilClosed(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& closed);
  // Closes the descriptors the loop holds (the connection is gone).
  void closeDescriptors();

 private:
  // What libnats wants of its socket (written by the hooks on any thread).
  struct Wanted {
    int adopt = -1;  // a duplicate of a newly attached socket, for the io thread to take
    std::uint64_t generation = 0;
    bool read = false;
    bool write = false;
    bool detached = false;
  };

  void pump();
  void wake();
  void read();
  void write();
  [[nodiscard]] bool socketTakesBuffer(int fd) const;

  static natsStatus onAttach(void** userData, void* loop, natsConnection*, natsSock socket);
  template <bool Wanted::*wanted>
  static natsStatus onInterest(void* userData, bool add);
  static natsStatus onDetach(void* userData);

  boost::asio::io_context& io_;
  const bool tls_;
  std::function<void()> afterRead_;
  natsConnection* connection_ = nullptr;
  std::mutex mutex_;
  Wanted wanted_;
  std::atomic<bool> pumpPosted_{false};
  std::atomic<long> tlsBufferCap_{64 * 1024};
  // io thread only.
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  std::uint64_t adopted_ = 0;
  bool stopped_ = false;
  bool reading_ = false;
  bool writing_ = false;
  boost::asio::steady_timer roomTimer_{io_};
};

}  // namespace brimvale::relay
