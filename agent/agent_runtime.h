#pragma once

// One agent process's machinery, the same for the desktop app and the headless
// agent: the agent executor (one io_context), the session backend, the store and,
// once offered, its service on the session bus. Who runs the context differs (the
// headless agent's main thread, the app's agent thread); the stop does not:
// SIGTERM, the tray's quit and the end of a command all go through stop().
//
//   AgentRuntime runtime;                       // loads the credentials
//   runtime.serveOnBus();                       // on the executor's thread
//   runtime.stop([&] { runtime.io().stop(); });  // later, on the executor

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "agent/agent_bus.h"
#include "agent/agent_store.h"
#include "platform/session_platform.h"

namespace brimvale {

class AgentRuntime {
 public:
  // How long a stop waits for the loop and ping tasks to end (closing the relay
  // connection cleanly) before the context is let go anyway.
  static constexpr std::chrono::seconds drainLimit{2};

  // Creates the session backend and the store (which loads the credentials and
  // starts connecting when it is registered). Nothing runs until the context does.
  AgentRuntime();
  // Stops as stop() does unless that already ran; the context must not be running
  // on another thread by then.
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  AgentStore& store() { return *store_; }
  [[nodiscard]] const std::shared_ptr<AgentStore>& sharedStore() const { return store_; }
  platform::SessionPlatform& session() { return *platform_; }

  // Offers the agent on the session bus; without a bus it runs all the same. On the
  // executor's thread.
  void serveOnBus(AgentBus::ServiceOptions options = {});

  // The one orderly stop, on the executor's thread: leaves the bus, stops the store
  // and lets its tasks end (at most drainLimit), then calls `done` on the executor.
  void stop(std::function<void()> done);
  // stop() from a thread that does not run the context: runs it until the stop ends.
  void stopHere();

 private:
  boost::asio::awaitable<void> drain();

  boost::asio::io_context io_;
  std::shared_ptr<platform::SessionPlatform> platform_;
  std::shared_ptr<AgentStore> store_;
  // Touched only on the executor's thread.
  std::shared_ptr<AgentBus::Service> bus_;
  bool stopped_ = false;
};

}  // namespace brimvale
