#pragma once

// The agent's own thread: one io_context running the store, the lock service and
// the relay connection, exactly as the headless agent runs them on its main thread.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "agent/agent_bus.h"
#include "agent/agent_interface.h"
#include "agent/agent_store.h"

namespace brimvale {

class AgentThread {
 public:
  // Creates the store (loading its credentials) and starts the thread.
  AgentThread();
  // Stops the store, lets its tasks finish (bounded) and joins the thread.
  ~AgentThread();
  AgentThread(const AgentThread&) = delete;
  AgentThread& operator=(const AgentThread&) = delete;

  // A new interface to the store; commands are posted onto the agent thread.
  std::unique_ptr<AgentInterface> makeInterface();
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Offers the agent on the session bus (agent/agent_bus.h); `showWindow` runs on
  // the agent thread when a caller asks for the window.
  void serveOnBus(std::function<void()> showWindow);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<AgentStore> store_;
  // Touched only on the agent thread.
  std::shared_ptr<AgentBus::Service> bus_;
  std::thread thread_;
};

}  // namespace brimvale
