#pragma once

// The seams between the agent store and the services it drives: the relay
// WebSocket, the relay's HTTP registration calls, the credential store, the lock
// service and the clock of the connection loop. Production code plugs in the real
// relay client, keychain and lock service (agent/agent_environment.h); the store's
// own tests plug in small fakes so that back-off, pairing and lock handling run in
// virtual time without a network.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/credentials.h"
#include "core/message.h"
#include "core/protocol.h"

namespace brimvale {

// One relay WebSocket connection as the agent uses it.
class RelayTransport {
 public:
  virtual ~RelayTransport() = default;

  // Starts connecting without waiting for the handshake; throws for bad arguments.
  virtual void connect(const std::string& relay, const std::string& deviceID, const std::string& role,
                       const std::string& token, const std::string& routeToken) = 0;
  // The next text frame; throws when the connection ends or a frame is unusable.
  virtual boost::asio::awaitable<std::string> receive() = 0;
  virtual boost::asio::awaitable<void> send(std::string text) = 0;
  // Throws unless the relay answers a ping in time.
  virtual boost::asio::awaitable<void> ping() = 0;
  // Ends the connection; a pending receive or ping then throws. Safe at any time.
  virtual void close() = 0;
};

// The relay's registration and revocation calls.
class RelayRegistry {
 public:
  virtual ~RelayRegistry() = default;

  // Public enrollment with the default relay; returns the route token to use.
  virtual boost::asio::awaitable<std::string> enrollPublic(AgentCredentials credentials) = 0;
  // Enrollment with a custom relay, authorised by a one-time enrollment token.
  virtual boost::asio::awaitable<void> enroll(AgentCredentials credentials, std::string enrollmentToken) = 0;
  // One authenticated call; the answer body is returned as text.
  virtual boost::asio::awaitable<std::string> request(std::string relay, std::string path, std::string method,
                                                      std::string token,
                                                      std::optional<std::string> routeToken,
                                                      std::map<std::string, std::string> body) = 0;
};

// The one credential item of the agent (account "agent").
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Absent when no item exists; throws on a storage failure or an undecodable item.
  virtual std::optional<AgentCredentials> load() = 0;
  // Durable when it returns; throws otherwise.
  virtual void save(const AgentCredentials& credentials) = 0;
  // Removing a missing item succeeds; throws on a storage failure.
  virtual void remove() = 0;
};

// What the lock service publishes, read in one piece.
struct LockView {
  LockState state = LockState::unknown;
  bool calibrated = false;
  bool accessibilityGranted = false;
  std::string calibrationMessage;
  bool sawCalibrationLock = false;
  std::string revision;

  bool operator==(const LockView&) const = default;
};

// The agent's screen-lock service.
class LockControl {
 public:
  virtual ~LockControl() = default;

  virtual void refresh() = 0;
  [[nodiscard]] virtual LockView view() const = 0;
  // Never throws; the outcome tells what happened.
  virtual boost::asio::awaitable<LockOutcome> lock(std::optional<std::string> expectedBoot,
                                                   std::optional<std::string> expectedRevision,
                                                   std::string boot, std::int64_t expiresAt) = 0;
  // Both throw ProtocolError(unavailable) when their preconditions do not hold.
  virtual void beginCalibration() = 0;
  virtual void finishCalibration() = 0;
  // Asks the desktop to allow the fallback trigger's synthetic key events, then
  // re-observes; throws a LocalizedError that explains why when they stay
  // unavailable. The default suits a lock service without that trigger.
  virtual void requestSyntheticKeyAccess() { fail(ProtocolError::Code::unavailable); }
  // Called with true before the system sleeps and with false after it woke.
  virtual void setOnSleepChange(std::function<void(bool)> callback) = 0;
  // Called whenever a published value may have changed.
  virtual void setOnChange(std::function<void()> callback) = 0;
};

// The time source of the connection loop's back-off.
class AgentClock {
 public:
  virtual ~AgentClock() = default;

  // Suspends for `duration`; throws when the awaiting task is cancelled.
  virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
  // A fresh random extra delay, uniformly 0 to 500 ms inclusive.
  virtual std::chrono::nanoseconds jitter() = 0;
};

// A steady-clock timer on the store's executor and a uniform random jitter.
std::shared_ptr<AgentClock> makeSystemClock(boost::asio::any_io_executor executor);

// Everything the store needs from outside; every member must be set.
struct AgentEnvironment {
  std::unique_ptr<LockControl> lockService;
  std::shared_ptr<CredentialStore> keychain;
  std::shared_ptr<RelayRegistry> relay;
  std::function<std::shared_ptr<RelayTransport>()> makeSocket;
  std::function<bool(std::string_view)> isNotice;
  std::shared_ptr<AgentClock> clock;
  // The computer's user-visible name, if it has one.
  std::function<std::optional<std::string>()> computerName;
  // The per-user data directory ("$XDG_DATA_HOME", by default ~/.local/share).
  std::function<std::optional<std::filesystem::path>()> applicationSupport;
  // This computer's description, sent in every reply.
  std::function<DeviceInformation()> localDevice;
};

}  // namespace brimvale
