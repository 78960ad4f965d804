// brimvale-agent revoke: deletes this computer's identity, locally first, then at
// the relay; through the running agent when there is one.

#include <boost/asio/co_spawn.hpp>
#include <iostream>

#include "agent/agent_bus.h"
#include "cmd/agent/agent_cli.h"

namespace brimvale::agentcli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The possible endings of a revocation, whichever process performed it. relayNotUpdated is a
// partial success: the local identity is gone but the relay step reported an error.
enum class Revocation { nothing, revoked, relayNotUpdated, failed };

// Both routes, through the bus and in this process, end here, so the wording and exit status
// match. detail is printed only for failed and relayNotUpdated; the other outcomes ignore it.
int reportRevocation(Revocation outcome, const std::string& detail) {
  switch (outcome) {
    case Revocation::nothing:
      std::cout << tr("本机没有可撤销的身份。") << std::endl;
      return kExitSuccess;
    case Revocation::failed:
      std::cerr << L10n::format("本机访问未撤销：%@", {detail}) << std::endl;
      return kExitRefused;
    case Revocation::revoked:
    // Local deletion succeeded in both cases, so they share the line printed below and differ only
    // in the relay line.
    case Revocation::relayNotUpdated:
      break;
  }
  std::cout << tr("本机：已删除本机身份。") << std::endl;
  if (outcome == Revocation::relayNotUpdated) {
    std::cout << L10n::format("中继：%@", {detail}) << std::endl;
    // A leftover relay record still counts as failure for scripts, although the local identity has
    // been deleted.
    return kExitRefused;
  }
  std::cout << tr("中继：云端记录已删除。") << std::endl;
  return kExitSuccess;
}

// Translates the bus reply into a Revocation: true means revoked, false means there was nothing to
// revoke, and two error names map to the remaining outcomes.
int revokeThrough(AgentBus::Client& agent) {
  try {
    return reportRevocation(agent.revoke() ? Revocation::revoked : Revocation::nothing, "");
  } catch (const AgentBus::CallError& error) {
    if (error.name() == AgentBus::errorRelayNotUpdated)
      return reportRevocation(Revocation::relayNotUpdated, error.what());
    if (error.name() == AgentBus::errorFailed) return reportRevocation(Revocation::failed, error.what());
    // Any other error name does not tell how far the revocation got, so only its message is shown.
    std::cerr << L10n::format("错误：%@", {std::string(error.what())}) << std::endl;
    return kExitRefused;
  }
}

}  // namespace

int revokeVerb() {
  // The running agent revokes its own identity; without one, this process does.
  if (auto agent = AgentBus::Client::connect()) return revokeThrough(*agent);
  // A running agent it cannot reach would keep using the identity this deletes.
  if (auto refused = claimOwnership()) return *refused;
  AgentProcess agent;
  if (!agent.store().credentials()) {
    // Missing credentials together with a store error are reported as a failure, not as an absent
    // identity.
    if (agent.store().error()) {
      std::cerr << L10n::format("错误：%@", {*agent.store().error()}) << std::endl;
      return kExitRefused;
    }
    return reportRevocation(Revocation::nothing, "");
  }
  bool done = false;
  // The handler ignores the exception and only ends the loop below; the outcome is read from the
  // store afterwards.
  asio::co_spawn(agent.io(), agent.store().revoke(), [&done](std::exception_ptr) { done = true; });
  while (!done) agent.io().run_one();
  agent.io().restart();
  const auto& store = agent.store();
  // The order matters: credentials still present mean the local deletion failed, whereas an error
  // without credentials concerns only the relay.
  if (store.credentials()) return reportRevocation(Revocation::failed, store.error().value_or(""));
  if (store.error()) return reportRevocation(Revocation::relayNotUpdated, *store.error());
  return reportRevocation(Revocation::revoked, "");
}

}  // namespace brimvale::agentcli
