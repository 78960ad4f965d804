#pragma once

// The agent store: the agent's identity, its enrollment with a relay, the
// connection loop that hands relay frames to the message handler, and revocation.
//
// Every member runs on one single-threaded executor (the agent executor); nothing
// here is thread-safe. Other threads reach the store only through AgentInterface
// (agent/agent_interface.h), which posts commands onto the executor and receives
// immutable snapshots of the published properties. No operation throws to its
// caller: failures go to the published `error` text.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_ports.h"
#include "core/credentials.h"
#include "core/message.h"

namespace brimvale {

class SecureChannel;

// Where this computer's identity stands; published, so no view derives it from the
// credential records itself.
enum class PairingStage {
  none,        // no identity
  unfinished,  // an identity the relay has not registered (yet)
  waiting,     // registered; its pairing code is offered to a controller
  paired,      // a controller's key is kept
};

// What the published state tells about the identity: identifiers, the relay and the
// fingerprint. The private key and the agent token stay in the store; the pairing
// link (which carries the one-time pair secret and token for the controller) is
// published only while it is offered.
struct PairingStatus {
  PairingStage stage = PairingStage::none;
  std::string relay;
  std::string deviceID;
  std::string deviceName;
  std::optional<std::string> agentFingerprint;
  // While waiting: the link and its expiry (wall-clock milliseconds since 1970).
  std::string link;
  std::int64_t expiresAt = 0;

  [[nodiscard]] bool exists() const { return stage != PairingStage::none; }
  [[nodiscard]] bool registered() const {
    return stage == PairingStage::waiting || stage == PairingStage::paired;
  }
  bool operator==(const PairingStatus&) const = default;
};

PairingStatus describePairing(const std::optional<AgentCredentials>& credentials);

// The store's published properties (and the lock service's), as one immutable value.
// It holds no key and no token: every thread and view may see it.
struct AgentSnapshot {
  PairingStatus pairing;
  std::string connection;
  bool busy = false;
  std::optional<std::string> error;
  std::optional<DeviceInformation> controllerInformation;
  // Wall-clock milliseconds since 1970 at which controllerInformation arrived.
  std::optional<std::int64_t> controllerInformationReceivedAt;
  // Time::uptime() of the last controller message that described the controller.
  std::optional<double> controllerSeenAt;
  std::optional<std::string> controllerFingerprint;
  bool storageHealthy = true;
  bool socketPresent = false;
  std::string bootID;
  LockView lock;

  bool operator==(const AgentSnapshot&) const = default;
};

using SnapshotObserver = std::function<void(std::shared_ptr<const AgentSnapshot>)>;

class AgentStore : public std::enable_shared_from_this<AgentStore> {
 public:
  // The capacity of each identity's replay journal.
  static constexpr std::int64_t journalCapacity = 256;
  static constexpr std::chrono::seconds pingInterval{20};
  static constexpr int maximumBackoffSeconds = 30;

  // Creates the store and runs its initialisation: loads the credentials, installs
  // the sleep callback and starts the loop when registered credentials were found.
  // Must be called on `executor`'s thread (or before that executor runs).
  static std::shared_ptr<AgentStore> create(boost::asio::any_io_executor executor,
                                            AgentEnvironment environment);
  ~AgentStore();

  AgentStore(const AgentStore&) = delete;
  AgentStore& operator=(const AgentStore&) = delete;

  void start();
  void stop();
  boost::asio::awaitable<void> configure(std::string relay, std::optional<std::string> enrollmentToken);
  boost::asio::awaitable<void> revoke();

  // The lock service's calibration; a refusal becomes the published error text.
  void beginCalibration();
  void finishCalibration();
  // Re-observes the session and publishes the result.
  void refresh();

  // The one subscription: the observer gets the current snapshot at once and a new
  // one after every change, always on the store's executor.
  void subscribe(SnapshotObserver observer);
  [[nodiscard]] std::shared_ptr<const AgentSnapshot> snapshot() const;

  // Read-only accessors of the published state.
  [[nodiscard]] const std::optional<AgentCredentials>& credentials() const { return credentials_; }
  [[nodiscard]] const std::string& connection() const { return connection_; }
  [[nodiscard]] bool busy() const { return busy_; }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  [[nodiscard]] const std::optional<DeviceInformation>& controllerInformation() const {
    return controllerInformation_;
  }
  [[nodiscard]] std::optional<std::int64_t> controllerInformationReceivedAt() const {
    return controllerInformationReceivedAt_;
  }
  [[nodiscard]] std::optional<double> controllerSeenAt() const { return controllerSeenAt_; }
  [[nodiscard]] std::optional<std::string> controllerFingerprint() const;
  [[nodiscard]] bool storageHealthy() const { return storageHealthy_; }
  [[nodiscard]] const std::string& bootID() const { return bootID_; }
  [[nodiscard]] bool socketPresent() const { return socket_ != nullptr; }
  [[nodiscard]] bool running() const { return runner_ != nullptr; }
  // True when no loop or ping task is alive any more (used to drain before exit).
  [[nodiscard]] bool idle() const { return liveTasks_ == 0; }
  LockControl& lockService() { return *environment_.lockService; }

  // Handles one relay frame as the connection loop does; throws when the frame is
  // rejected or the reply cannot be sent. Public for the benchmarks and tests.
  boost::asio::awaitable<void> handle(std::string text, std::shared_ptr<RelayTransport> transport);
  // Builds a reply carrying the current state and this computer's description.
  Message snapshot(MessageKind kind, const std::string& replyingTo);

 private:
  struct Runner;

  AgentStore(boost::asio::any_io_executor executor, AgentEnvironment environment);
  void initialise();

  boost::asio::awaitable<void> run(std::shared_ptr<Runner> runner);
  void receiveDeviceInformation(const Message& message);
  // The channel to a controller key, derived once and kept while the key pair and
  // device stay the same: the key agreement and derivation are most of the work of
  // a frame. Shared, so a frame still being handled keeps its channel alive.
  std::shared_ptr<const SecureChannel> channelTo(const AgentCredentials& credentials,
                                                 const std::string& controllerPublicKey);
  // Drops (and so wipes) the kept channel; on stop, revocation and new credentials.
  void forgetChannel();
  // This computer's description for a reply, read again at most once a second.
  const DeviceInformation& localDevice();
  boost::asio::awaitable<void> lockPath(const Message& message, const SecureChannel& channel,
                                        const AgentCredentials& credentials, RelayTransport& transport);
  // The time the replay journal prunes by: the wall clock, but never further
  // ahead of the previous reading than the monotonic clock moved since.
  std::int64_t journalTime();

  void setConnection(std::string_view key);
  void setError(std::string text);
  void publish();

  boost::asio::any_io_executor executor_;
  AgentEnvironment environment_;

  std::optional<AgentCredentials> credentials_;
  // describePairing(credentials_), kept until the credentials change: publishing
  // follows every frame, the link and fingerprint need not.
  std::optional<AgentCredentials> describedCredentials_;
  PairingStatus pairingView_;
  std::shared_ptr<const SecureChannel> channel_;
  // The public keys and device the kept channel was derived for.
  std::string channelAgentKey_;
  std::string channelControllerKey_;
  std::string channelDeviceID_;
  std::optional<DeviceInformation> localDevice_;
  double localDeviceReadAt_ = 0;  // Time::uptime()
  std::string connection_;
  bool busy_ = false;
  std::optional<std::string> error_;
  std::optional<DeviceInformation> controllerInformation_;
  std::optional<std::int64_t> controllerInformationReceivedAt_;
  std::optional<double> controllerSeenAt_;
  std::string bootID_;
  // The last journalTime() and the Time::uptime() it was read at.
  std::optional<std::pair<std::int64_t, double>> journalReading_;
  bool storageHealthy_ = true;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<RelayTransport> socket_;

  int liveTasks_ = 0;
  std::vector<SnapshotObserver> observers_;
  std::shared_ptr<const AgentSnapshot> published_;
  // The controller's fingerprint with the key it was computed from: every status
  // request publishes, while the key changes only with a new pairing.
  mutable std::string fingerprintKey_;
  mutable std::optional<std::string> fingerprint_;
};

}  // namespace brimvale
