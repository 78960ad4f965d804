#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace brimvale {

// A one-shot waiter for one WebSocket ping. Four events race to end it: the pong
// (or the ping's own failure), the timeout, cancellation of the awaiting coroutine,
// and the socket's close(). `finish` lets exactly one of them win; only the winner
// may tear the transport down, and the waiter is resumed exactly once.
//
// This is the one piece of the relay client that may be reached from other
// threads, so its state is guarded by a mutex and the waiter is resumed (posted
// to its own executor) only after the mutex has been released.
class RelayPing : public std::enable_shared_from_this<RelayPing> {
 public:
  // The awaiting coroutine, parked; resumed with a null exception_ptr for success.
  using Continuation = boost::asio::any_completion_handler<void(std::exception_ptr)>;
  // Called once, when the pong arrived (null) or the ping failed (the error).
  using PingCallback = std::function<void(std::exception_ptr)>;
  using SendPing = std::function<void(PingCallback)>;
  using CancelTransport = std::function<void()>;

  RelayPing() = default;
  RelayPing(const RelayPing&) = delete;
  RelayPing& operator=(const RelayPing&) = delete;

  // Records the result (null = success) once. True if this call finished the ping.
  bool finish(std::exception_ptr result);

  // Sends the ping through `sendPing` and waits for its outcome: returns when the
  // pong arrived; throws the ping's error, boost::system::system_error(timed_out)
  // after `timeout` (then runs cancelTransport), or system_error(operation_aborted)
  // when the awaiting coroutine is cancelled (then runs cancelTransport) or the ping
  // is finished from outside. If the ping was finished before it could wait, it
  // fails at once with that result and the ping is never sent.
  boost::asio::awaitable<void> wait(std::chrono::nanoseconds timeout, SendPing sendPing,
                                    CancelTransport cancelTransport);

  // The errors this waiter produces, as exception_ptrs.
  static std::exception_ptr timedOutError();
  static std::exception_ptr cancellationError();

 private:
  struct Ready {};
  struct Waiting {
    Continuation continuation;
    boost::asio::any_io_executor executor;
  };
  struct Finished {
    std::exception_ptr result;
  };

  // Parks the caller. True if the caller must now send the ping; false if the ping
  // was already finished, in which case the continuation has been resumed with that result.
  bool install(Continuation continuation, boost::asio::any_io_executor executor);
  static void resume(Continuation continuation, const boost::asio::any_io_executor& executor,
                     std::exception_ptr result);

  std::mutex lock_;
  std::variant<Ready, Waiting, Finished> state_;
};

}  // namespace brimvale
