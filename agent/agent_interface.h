#pragma once

// The agent as another thread sees it (the Qt dashboard, the headless command
// line): commands are posted onto the agent executor, and the published state
// comes back as immutable snapshots through one subscription. Nothing behind this
// interface is touched from the caller's thread.

#include <functional>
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

  // Commands whose failure belongs to the window that asked for them rather than to
  // the store's published error: `done` gets nullopt on success, else the error's
  // localized description. It runs on the agent executor.
  using Completion = std::function<void(std::optional<std::string> error)>;
  virtual void beginCalibration(Completion done) = 0;
  virtual void finishCalibration(Completion done) = 0;
  // Asks the desktop to allow the fallback trigger's synthetic key events (on X11
  // with XTest there is nothing to ask); fails with an explanation elsewhere.
  virtual void requestSyntheticKeyAccess(Completion done) = 0;
  // This computer's description as its controller receives it. Safe on any thread:
  // it only reads host files.
  [[nodiscard]] virtual DeviceInformation localDeviceInformation() = 0;
  // The observer runs on the agent executor; a user interface re-posts each
  // snapshot to its own thread.
  virtual void subscribe(SnapshotObserver observer) = 0;
};

std::unique_ptr<AgentInterface> makeAgentInterface(std::shared_ptr<AgentStore> store,
                                                   boost::asio::any_io_executor executor);

}  // namespace brimvale
