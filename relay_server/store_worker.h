#pragma once

// The store's own thread. A database that hangs (a partition, a lock wait, a
// failover) or a disk that is slow to sync must not hold the I/O thread, which
// forwards the frames of every paired device: the I/O thread hands each store
// call to this thread and carries on, and the answer is posted back to it.
//
// Calls wait in a bounded queue: when it is full a call is refused at once
// (the request answers 503). A call that has not started by its deadline is
// dropped and answered "unavailable" then; one that has started is waited for,
// since it may already have changed the records (a PostgreSQL query is bounded
// by its own deadline).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "relay_server/store.h"

namespace brimvale::relay {

class StoreWorker {
 public:
  using Job = std::function<void(Store&)>;

  StoreWorker(Store store, std::size_t capacity);
  // Lets the running call finish and drops the waiting ones.
  ~StoreWorker();
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  // Queues `job`; false when `capacity` calls wait already.
  bool submit(Job job);

  // Runs `call(store)` on the store's thread and completes on `executor` with its
  // result, or with nullopt when the queue is full (at once) or the call had not
  // started by `deadline`. `call` must not throw.
  template <class Result, class Call, class Token>
  auto async_call(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline,
                  Call call, Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<Result>)>(
        [this, executor, deadline](auto handler, Call body) {
          using Handler = decltype(handler);
          struct Pending {
            explicit Pending(boost::asio::any_io_executor on, Handler h) : timer(on), handler(std::move(h)) {}
            boost::asio::steady_timer timer;
            std::optional<Handler> handler;
            // Taken by whichever comes first: the worker starting the call, or the deadline.
            std::mutex claim;
            bool started = false;
            bool givenUp = false;
            void finish(std::optional<Result> result) {
              timer.cancel();
              if (handler) std::move (*std::exchange(handler, std::nullopt))(std::move(result));
            }
          };
          auto pending = std::make_shared<Pending>(executor, std::move(handler));
          const bool queued = submit([pending, executor, body = std::move(body)](Store& store) mutable {
            // The call's state (its timer and handler) belongs to the I/O thread,
            // where it is also let go of.
            auto held = std::move(pending);
            bool givenUp = false;
            {
              const std::lock_guard lock(held->claim);
              givenUp = held->givenUp;
              held->started = !givenUp;
            }
            if (givenUp) {
              boost::asio::post(executor, [held = std::move(held)] {});
              return;
            }
            auto result = body(store);
            boost::asio::post(executor, [held = std::move(held), result = std::move(result)]() mutable {
              held->finish(std::optional<Result>(std::move(result)));
            });
          });
          if (!queued) {
            boost::asio::post(executor, [pending] { pending->finish(std::nullopt); });
            return;
          }
          pending->timer.expires_at(deadline);
          pending->timer.async_wait([pending](boost::system::error_code ec) {
            if (ec) return;
            {
              const std::lock_guard lock(pending->claim);
              if (pending->started) return;
              pending->givenUp = true;
            }
            pending->finish(std::nullopt);
          });
        },
        token, std::move(call));
  }

 private:
  void run();

  Store store_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brimvale::relay
