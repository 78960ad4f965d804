/*
 * Runs the runtime's io_context on one owned thread, where the work guard keeps run() from
 * returning while idle. The destructor and serveOnBus post their work there.
 */
#include "app/agent_thread.h"

#include <boost/asio/post.hpp>

namespace brimvale {

namespace asio = boost::asio;

AgentThread::AgentThread() : work_(asio::make_work_guard(runtime_.io())) {
  thread_ = std::thread([this] { runtime_.io().run(); });
}

AgentThread::~AgentThread() {
  asio::post(runtime_.io(), [this] {
    // The guard goes only in stop's callback, so run() cannot run out of work midway.
    runtime_.stop([this] {
      work_.reset();
      runtime_.io().stop();
    });
  });
  thread_.join();
}

void AgentThread::serveOnBus(std::function<void()> showWindow) {
  asio::post(runtime_.io(), [this, showWindow = std::move(showWindow)]() mutable {
    AgentBus::ServiceOptions options;
    options.showWindow = std::move(showWindow);
    runtime_.serveOnBus(std::move(options));
  });
}

std::unique_ptr<AgentInterface> AgentThread::makeInterface() {
  return makeAgentInterface(runtime_.sharedStore(), runtime_.executor());
}

}  // namespace brimvale
