#pragma once

// What the verbs of brimvale-agent share: the agent process (the agent runtime run
// on the main thread until a signal, and the terminal view of its state), the
// claim on the agent role, and the controller description `status` reads. Each verb
// lives in its own file; main.cpp parses the command line and dispatches.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_runtime.h"
#include "agent/agent_store.h"
#include "agent/instance_ownership.h"
#include "cmd/common/cli.h"
#include "core/l10n.h"
#include "core/private_file.h"
#include "platform/session_platform.h"

namespace brimvale::agentcli {

namespace asio = boost::asio;
using namespace cli;  // NOLINT(google-build-using-namespace): the kit is this program's vocabulary

inline std::string tr(std::string_view key) {
  return L10n::text(key);
}

struct PairOptions {
  std::optional<std::string> relay;
  std::optional<std::string> tokenFile;
  std::optional<std::string> linkFile;
};

int pairVerb(const PairOptions& options);
int runVerb();
int statusVerb();
int calibrateVerb();
int revokeVerb();

// The controller's last description is not secret; the running agent keeps it
// beside its replay journal so that `status` (another process) can show it.
std::optional<std::filesystem::path> controllerFile(const std::string& deviceID);
void persistController(const AgentSnapshot& snapshot, PrivateFileWriter& writer);

// The claim on the agent role; a copy that gives way asks the running agent over
// the session bus first.
InstanceOwnership::ClaimResult claimAgentRole();
// The exit status for a command that cannot own the agent role, or nullopt when it
// owns it and may go on. A storage failure has already been shown by the claim.
std::optional<int> claimOwnership();

// The session backend asks the desktop without waiting for the answers; a command
// that reads the state once lets them arrive first (a desktop service that does
// not answer is given two seconds, then counts as silent).
void settle(asio::io_context& io, platform::SessionPlatform& platform);

// One agent process: the agent runtime, run on this thread until a signal, and the
// terminal view of its published state.
class AgentProcess {
 public:
  AgentProcess() : signals_(runtime_.io(), SIGINT, SIGTERM) {}

  AgentStore& store() { return runtime_.store(); }
  asio::io_context& io() { return runtime_.io(); }

  // Offers the agent on the session bus; without one it runs all the same.
  void serveOnBus() { runtime_.serveOnBus(); }

  // Prints every change of the connection status and every new error.
  void reportChanges() {
    store().subscribe([this](const std::shared_ptr<const AgentSnapshot>& snapshot) {
      if (snapshot->connection != lastConnection_) {
        lastConnection_ = snapshot->connection;
        std::cout << L10n::format("连接状态：%@", {snapshot->connection}) << std::endl;
      }
      if (snapshot->error && snapshot->error != lastError_) {
        std::cout << L10n::format("错误：%@", {*snapshot->error}) << std::endl;
      }
      lastError_ = snapshot->error;
      if (snapshot->controllerInformationReceivedAt != lastControllerAt_) {
        lastControllerAt_ = snapshot->controllerInformationReceivedAt;
        persistController(*snapshot, controllerWriter_);
      }
    });
  }

  // Runs until SIGINT or SIGTERM, then stops the runtime the one orderly way.
  int runUntilSignalled() {
    signals_.async_wait([this](const boost::system::error_code& error, int) {
      if (error) return;
      runtime_.stop([this] { io().stop(); });
    });
    io().run();
    return kExitSuccess;
  }

 private:
  // Declared before the runtime so that it outlives the store; it writes what is
  // still pending when it goes, so the last description is on disk at exit.
  PrivateFileWriter controllerWriter_;
  AgentRuntime runtime_;
  asio::signal_set signals_;
  std::string lastConnection_;
  std::optional<std::string> lastError_;
  std::optional<std::int64_t> lastControllerAt_;
};

}  // namespace brimvale::agentcli
