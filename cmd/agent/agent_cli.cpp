#include "cmd/agent/agent_cli.h"

#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "agent/agent_bus.h"
#include "agent/agent_environment.h"
#include "agent/instance_ownership.h"
#include "core/private_file.h"

namespace brimvale::agentcli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::optional<std::filesystem::path> controllerFile(const std::string& deviceID) {
  auto support = applicationSupportDirectory();
  if (!support || deviceID.empty()) return std::nullopt;
  return *support / "Brimvale" / deviceID / "controller.json";
}

// Written off the I/O thread: the record changes with every controller message,
// and a durable replacement waits for the disk, which would hold up the reply.
void persistController(const AgentSnapshot& snapshot, PrivateFileWriter& writer) {
  if (!snapshot.pairing.exists() || !snapshot.controllerInformation) return;
  auto file = controllerFile(snapshot.pairing.deviceID);
  if (!file) return;
  // The device's folder is the replay journal's too: private, whichever of the
  // two writes first, and so is the description of the paired device. A failure
  // costs only `status` its view of the controller; the agent does not depend on it.
  try {
    boost::json::object record{{"deviceInfo", toJSON(*snapshot.controllerInformation)}};
    if (snapshot.controllerInformationReceivedAt)
      record["receivedAt"] = *snapshot.controllerInformationReceivedAt;
    writer.replace(std::move(*file), boost::json::serialize(record));
  } catch (...) {
    // Not even a thread to write it: `status` goes without, the agent carries on.
  }
}

InstanceOwnership::ClaimResult claimAgentRole() {
  InstanceOwnership::Environment environment;
  environment.askOverBus = AgentBus::showWindow;
  return InstanceOwnership::claimRole(std::move(environment));
}

std::optional<int> claimOwnership() {
  switch (claimAgentRole()) {
    case InstanceOwnership::ClaimResult::owned:
      return std::nullopt;
    case InstanceOwnership::ClaimResult::anotherAgent:
      std::cerr << tr("另一个 Brimvale 代理已在运行，本进程退出。") << "\n";
      return kExitUnavailable;
    case InstanceOwnership::ClaimResult::failed:
      break;
  }
  return kExitRefused;
}

void settle(asio::io_context& io, platform::SessionPlatform& platform) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!platform.settled() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(20ms);
    io.restart();
  }
}

}  // namespace brimvale::agentcli
