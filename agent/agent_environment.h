#pragma once

// The agent store's real surroundings: the relay client, the Secret Service
// credential item, the lock service on this desktop's session (or the simulated
// one, when BRIMVALE_SESSION=simulated) and the system clock.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "agent/agent_ports.h"
#include "agent/lock_service.h"
#include "platform/session_platform.h"

namespace brimvale {

// Adapts the lock service to the store's seam; owns it.
std::unique_ptr<LockControl> makeLockControl(std::unique_ptr<LockService> service);

// The per-user data directory: $XDG_DATA_HOME, else ~/.local/share; absent when
// neither can be told.
std::optional<std::filesystem::path> applicationSupportDirectory();

// The environment of a real agent process on `executor`. `platform` is the session
// backend the lock service observes (see platform::makeSessionPlatform).
AgentEnvironment makeAgentEnvironment(boost::asio::any_io_executor executor,
                                      std::shared_ptr<platform::SessionPlatform> platform);

}  // namespace brimvale
