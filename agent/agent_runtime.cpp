/*
 * Builds one agent's io_context, platform and store, and winds them down again. Both the
 * asynchronous and the blocking stop go through drain, which leaves the bus, stops the store and
 * then checks every 50 ms, about 40 times at most, whether its tasks have ended. The destructor
 * uses the blocking stop if none has begun.
 */
#include "agent/agent_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent_environment.h"
#include "platform/session_factory.h"

namespace brimvale {

namespace asio = boost::asio;
using namespace std::chrono_literals;

AgentRuntime::AgentRuntime() : platform_(platform::makeSessionPlatform(io_.get_executor())) {
  store_ = AgentStore::create(io_.get_executor(), makeAgentEnvironment(io_.get_executor(), platform_));
}

AgentRuntime::~AgentRuntime() {
  if (!stopped_) stopHere();
  store_.reset();
  // Whatever the tasks left behind (their completion handlers) runs before the
  // context goes.
  io_.restart();
  io_.poll();
}

void AgentRuntime::serveOnBus(AgentBus::ServiceOptions options) {
  bus_ = AgentBus::serve(io_.get_executor(), store_, std::move(options));
}

asio::awaitable<void> AgentRuntime::drain() {
  stopped_ = true;
  if (bus_) bus_->stop();
  bus_.reset();
  store_->stop();
  asio::steady_timer timer(io_);
  const auto end = std::chrono::steady_clock::now() + drainLimit;
  while (!store_->idle() && std::chrono::steady_clock::now() < end) {
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void AgentRuntime::stop(std::function<void()> done) {
  asio::co_spawn(io_, drain(), [done = std::move(done)](std::exception_ptr) {
    if (done) done();
  });
}

void AgentRuntime::stopHere() {
  bool finished = false;
  stop([&finished] { finished = true; });
  // A context that was stopped earlier makes run_one return at once without running anything, so
  // without this restart the loop below would spin forever.
  io_.restart();
  while (!finished) io_.run_one();
  io_.restart();
}

}  // namespace brimvale
