// labels: agent
// The request for synthetic key access: where the desktop allows the events there
// is nothing to ask and the permission shows as granted; where it does not (a
// Wayland session), the request explains why instead of doing nothing silently.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "agent/lock_service.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "platform/simulated/simulated_session.h"

namespace brimvale {
namespace {

TEST(SyntheticKeyAccess, GrantedWithoutAskingOrRefusedWithAnExplanation) {
  L10n::setLanguageForTesting("zh");
  char pattern[] = "/tmp/synthetic-keys-XXXXXX";
  const std::filesystem::path directory = mkdtemp(pattern);
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "allowed" : "refused");
    boost::asio::io_context io;
    platform::SimulatedSession::Settings settings;
    settings.preflight = allowed;
    LockService::Options options;
    options.observationTimer = false;
    LockService service(io.get_executor(),
                        std::make_shared<platform::SimulatedSession>(io.get_executor(), settings),
                        UserDefaults(directory / "defaults.json"), options);
    int changes = 0;
    service.addObserver([&] { ++changes; });
    if (allowed) {
      EXPECT_NO_THROW(service.requestSyntheticKeyAccess());
      EXPECT_TRUE(service.accessibilityGranted());
    } else {
      try {
        service.requestSyntheticKeyAccess();
        ADD_FAILURE() << "a refused request must not pass silently";
      } catch (const SyntheticKeyAccessError& error) {
        EXPECT_NE(localizedDescription(error).find("Wayland"), std::string::npos);
      }
      EXPECT_FALSE(service.accessibilityGranted());
    }
    EXPECT_GE(changes, 1) << "the request re-observes, so the dashboard's row is current";
  }
  std::filesystem::remove_all(directory);
  L10n::setLanguageForTesting("");
}

}  // namespace
}  // namespace brimvale
