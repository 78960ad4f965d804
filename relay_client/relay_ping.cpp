#include "relay_client/relay_ping.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>

namespace brimvale {

namespace asio = boost::asio;

std::exception_ptr RelayPing::timedOutError() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::timed_out));
}

std::exception_ptr RelayPing::cancellationError() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

void RelayPing::resume(Continuation continuation, const asio::any_io_executor& executor,
                       std::exception_ptr result) {
  // Always resume through the waiter's own executor, never inline: the caller may
  // be a cancellation handler, or hold locks of its own.
  asio::post(executor, [continuation = std::move(continuation), result]() mutable {
    // The cancellation handler belongs to this wait only; detach it before the
    // coroutine moves on and installs handlers of its own.
    auto slot = asio::get_associated_cancellation_slot(continuation);
    if (slot.is_connected()) slot.clear();
    std::move(continuation)(result);
  });
}

bool RelayPing::finish(std::exception_ptr result) {
  std::optional<Waiting> taken;
  {
    std::lock_guard guard(lock_);
    if (std::holds_alternative<Finished>(state_)) return false;
    if (auto* waiting = std::get_if<Waiting>(&state_)) taken.emplace(std::move(*waiting));
    state_ = Finished{result};
  }
  if (taken) resume(std::move(taken->continuation), taken->executor, result);
  return true;
}

bool RelayPing::install(Continuation continuation, asio::any_io_executor executor) {
  std::exception_ptr result;
  {
    std::lock_guard guard(lock_);
    if (std::holds_alternative<Ready>(state_)) {
      state_ = Waiting{std::move(continuation), std::move(executor)};
      return true;
    }
    // wait() installs exactly once, so the only other state is finished.
    assert(std::holds_alternative<Finished>(state_));
    result = std::get<Finished>(state_).result;
  }
  resume(std::move(continuation), executor, result);
  return false;
}

asio::awaitable<void> RelayPing::wait(std::chrono::nanoseconds timeout, SendPing sendPing,
                                      CancelTransport cancelTransport) {
  auto self = shared_from_this();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A caller cancelled before it waits gets the cancellation like any other: the
  // handler installed below would never hear of it, and co_await would refuse the
  // wait without tearing the transport down.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    if (finish(cancellationError())) cancelTransport();
  }
  auto timer = std::make_shared<asio::steady_timer>(executor, timeout);
  timer->async_wait([self, cancelTransport](const boost::system::error_code& error) {
    if (error) return;  // the wait ended first and cancelled the timer
    if (self->finish(timedOutError())) cancelTransport();
  });

  // The initiation is a named local, built outside the co_await expression: g++ 12
  // destroys lambda temporaries inside co_await operands twice.
  auto pieces = std::make_shared<std::pair<SendPing, CancelTransport>>(std::move(sendPing), cancelTransport);
  auto initiation = [self, executor, pieces](auto handler) {
    // Wrapping the handler attaches its own cancellation state to the caller's slot,
    // so the cancellation handler goes on the wrapper's slot, after wrapping.
    Continuation continuation(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(continuation);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<RelayPing>(self), pieces](asio::cancellation_type) {
        if (auto ping = weak.lock(); ping && ping->finish(cancellationError())) pieces->second();
      });
    }
    if (self->install(std::move(continuation), executor)) {
      pieces->first([self](std::exception_ptr error) { self->finish(error); });
    }
  };
  // This wait ends only through finish(), which the cancellation handler calls;
  // the caller's own setting is restored afterwards.
  const bool callerThrows = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [result] = co_await asio::async_initiate<decltype(token), void(std::exception_ptr)>(initiation, token);

  co_await asio::this_coro::throw_if_cancelled(callerThrows);
  timer->cancel();
  if (result) std::rethrow_exception(result);
}

}  // namespace brimvale
