// brimvale-agent run: the agent until SIGINT or SIGTERM.

#include "cmd/agent/agent_cli.h"

namespace brimvale::agentcli {

int runVerb() {
  if (auto refused = claimOwnership()) return *refused;
  AgentProcess agent;
  if (!agent.store().credentials() || !agent.store().credentials()->registered) {
    std::cout << tr("本机尚未注册。请先运行 brimvale-agent pair。") << std::endl;
  }
  agent.serveOnBus();
  agent.reportChanges();
  return agent.runUntilSignalled();
}

}  // namespace brimvale::agentcli
