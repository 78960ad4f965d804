#pragma once

// The agent's own thread: it runs the agent runtime (agent/agent_runtime.h), the
// same one the headless agent runs on its main thread. This side only posts to it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "agent/agent_interface.h"
#include "agent/agent_runtime.h"

namespace brimvale {

class AgentThread {
 public:
  // Creates the runtime (loading the credentials) and starts the thread.
  AgentThread();
  // The runtime's orderly stop on the agent thread, then joins it.
  ~AgentThread();
  AgentThread(const AgentThread&) = delete;
  AgentThread& operator=(const AgentThread&) = delete;

  // A new interface to the store; commands are posted onto the agent thread.
  std::unique_ptr<AgentInterface> makeInterface();
  boost::asio::any_io_executor executor() { return runtime_.executor(); }
  // Offers the agent on the session bus (agent/agent_bus.h); `showWindow` runs on
  // the agent thread when a caller asks for the window.
  void serveOnBus(std::function<void()> showWindow);

 private:
  AgentRuntime runtime_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace brimvale
