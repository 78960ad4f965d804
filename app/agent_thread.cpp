#include "app/agent_thread.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "agent/agent_environment.h"
#include "platform/session_platform.h"

namespace brimvale {

namespace asio = boost::asio;
using namespace std::chrono_literals;

AgentThread::AgentThread() : work_(asio::make_work_guard(io_)) {
  auto platform = platform::makeSessionPlatform(io_.get_executor());
  store_ = AgentStore::create(io_.get_executor(), makeAgentEnvironment(io_.get_executor(), platform));
  thread_ = std::thread([this] { io_.run(); });
}

AgentThread::~AgentThread() {
  // Stop on the agent thread, give the loop and ping tasks up to two seconds to
  // end (closing the relay connection cleanly), then let the context run out.
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        if (bus_) bus_->stop();
        bus_.reset();
        store_->stop();
        asio::steady_timer timer(io_);
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (!store_->idle() && std::chrono::steady_clock::now() < end) {
          timer.expires_after(50ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        work_.reset();
        io_.stop();
      },
      asio::detached);
  thread_.join();
  store_.reset();
  io_.restart();
  io_.poll();
}

void AgentThread::serveOnBus(std::function<void()> showWindow) {
  asio::post(io_, [this, showWindow = std::move(showWindow)]() mutable {
    AgentBus::ServiceOptions options;
    options.showWindow = std::move(showWindow);
    bus_ = AgentBus::serve(io_.get_executor(), store_, std::move(options));
  });
}

std::unique_ptr<AgentInterface> AgentThread::makeInterface() {
  return makeAgentInterface(store_, io_.get_executor());
}

}  // namespace brimvale
