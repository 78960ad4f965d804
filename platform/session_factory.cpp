/*
 * Picks the session backend from one environment variable, compared exactly, so an empty or
 * differently cased value selects the Linux session.
 */
#include "platform/session_factory.h"

#include <cstdlib>
#include <string_view>

#include "platform/linux/linux_session.h"
#include "platform/simulated/simulated_session.h"

namespace brimvale::platform {

std::shared_ptr<SessionPlatform> makeSessionPlatform(boost::asio::any_io_executor executor) {
  const char* choice = std::getenv("BRIMVALE_SESSION");
  if (choice != nullptr && std::string_view(choice) == "simulated") {
    auto session = std::make_shared<SimulatedSession>(executor, SimulatedSession::fromEnvironment());
    // Must follow make_shared, because the channel's read handler calls shared_from_this.
    session->startControlChannel();
    return session;
  }
  return makeLinuxSession(executor);
}

}  // namespace brimvale::platform
