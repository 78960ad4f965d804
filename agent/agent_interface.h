#pragma once

// The agent as another thread sees it (the Qt dashboard, the headless command
// line): commands are posted onto the agent executor, and the published state
// comes back as immutable snapshots through one subscription. Nothing behind this
// interface is touched from the caller's thread.

#include <memory>
#include <optional>
#include <string>

#include "agent/agent_store.h"

namespace brimvale {

class AgentInterface {
 public:
  virtual ~AgentInterface() = default;

  virtual void configure(std::string relay, std::optional<std::string> enrollmentToken) = 0;
  virtual void revoke() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void beginCalibration() = 0;
  virtual void finishCalibration() = 0;
  virtual void refresh() = 0;
  // The observer runs on the agent executor; a user interface re-posts each
  // snapshot to its own thread.
  virtual void subscribe(SnapshotObserver observer) = 0;
};

std::unique_ptr<AgentInterface> makeAgentInterface(std::shared_ptr<AgentStore> store,
                                                   boost::asio::any_io_executor executor);

}  // namespace brimvale
