/*
 * Binds the agent store's abstract ports to real services: thin adapters forward calls to the lock
 * service, a relay socket, the relay's HTTP calls and the keychain, and makeAgentEnvironment
 * gathers them into one bundle. Most parts are built once, but sockets come from a factory because
 * the store's loop takes a new one on each pass. The lock adapter alone keeps bookkeeping of its
 * own, the id of the one observer it has registered. The data directory is worked out afresh on
 * each call from environment variables, with the password database as a fallback.
 */
#include "agent/agent_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "keychain/keychain_store.h"
#include "platform/local_device_information.h"
#include "relay_client/relay_api.h"
#include "relay_client/relay_socket.h"

namespace brimvale {

namespace asio = boost::asio;

namespace {

class LockServiceControl final : public LockControl {
 public:
  explicit LockServiceControl(std::unique_ptr<LockService> service) : service_(std::move(service)) {}
  ~LockServiceControl() override {
    // Both callbacks are detached while the service still exists: members are destroyed only after
    // this body, so tearing the service down cannot call back into the adapter's former user.
    service_->onSleepChange = {};
    if (observer_) service_->removeObserver(*observer_);
  }

  void refresh() override { service_->refresh(); }

  [[nodiscard]] LockView view() const override {
    return {service_->state(),
            service_->calibrated(),
            service_->accessibilityGranted(),
            service_->calibrationMessage(),
            service_->sawCalibrationLock(),
            service_->revision()};
  }

  // The arguments are taken by value so that they live in the coroutine frame across suspension.
  // The body reads service_ when it is awaited, so this adapter must outlive the returned
  // awaitable.
  asio::awaitable<LockOutcome> lock(std::optional<std::string> expectedBoot,
                                    std::optional<std::string> expectedRevision, std::string boot,
                                    std::int64_t expiresAt) override {
    co_return co_await service_->lock(std::move(expectedBoot), std::move(expectedRevision), std::move(boot),
                                      expiresAt);
  }

  void beginCalibration() override { service_->beginCalibration(); }
  void finishCalibration() override { service_->finishCalibration(); }
  void requestSyntheticKeyAccess() override { service_->requestSyntheticKeyAccess(); }

  void setOnSleepChange(std::function<void(bool)> callback) override {
    service_->onSleepChange = std::move(callback);
  }

  void setOnChange(std::function<void()> callback) override {
    // The old observer goes first, so at most one is registered and a second call replaces rather
    // than adds. Clearing the id before adding means that a throwing addObserver leaves no stale
    // id for the destructor to remove. An empty callback only unregisters.
    if (observer_) service_->removeObserver(*observer_);
    observer_.reset();
    if (callback) observer_ = service_->addObserver(std::move(callback));
  }

 private:
  std::unique_ptr<LockService> service_;
  std::optional<LockService::ObserverID> observer_;
};

class RelaySocketTransport final : public RelayTransport {
 public:
  explicit RelaySocketTransport(asio::any_io_executor executor) : socket_(std::move(executor)) {}

  void connect(const std::string& relay, const std::string& deviceID, const std::string& role,
               const std::string& token, const std::string& routeToken) override {
    socket_.connect(relay, deviceID, role, token, routeToken);
  }
  asio::awaitable<std::string> receive() override { co_return co_await socket_.receive(); }
  asio::awaitable<void> send(std::string text) override { co_await socket_.send(std::move(text)); }
  asio::awaitable<void> ping() override { co_await socket_.ping(); }
  void close() override { socket_.close(); }

 private:
  RelaySocket socket_;
};

class RelayClientRegistry final : public RelayRegistry {
 public:
  asio::awaitable<std::string> enrollPublic(AgentCredentials credentials) override {
    co_return co_await RelayAPI::enrollPublic(std::move(credentials));
  }
  asio::awaitable<void> enroll(AgentCredentials credentials, std::string enrollmentToken) override {
    co_await RelayAPI::enroll(std::move(credentials), std::move(enrollmentToken));
  }
  asio::awaitable<std::string> request(std::string relay, std::string path, std::string method,
                                       std::string token, std::optional<std::string> routeToken,
                                       std::map<std::string, std::string> body) override {
    co_return co_await RelayAPI::request(std::move(relay), std::move(path), std::move(method),
                                         std::move(token), std::move(routeToken), std::move(body));
  }
};

// The agent's one item in the Secret Service.
class KeychainCredentialStore final : public CredentialStore {
 public:
  std::optional<AgentCredentials> load() override { return store_.load<AgentCredentials>(account); }
  void save(const AgentCredentials& credentials) override { store_.save(credentials, account); }
  void remove() override { store_.remove(account); }

 private:
  // Load, save and remove share this key, so they address the same item.
  static constexpr const char* account = "agent";
  KeychainStore store_;
};

}  // namespace

std::unique_ptr<LockControl> makeLockControl(std::unique_ptr<LockService> service) {
  return std::make_unique<LockServiceControl>(std::move(service));
}

std::optional<std::filesystem::path> applicationSupportDirectory() {
  // Only an absolute path counts: an unset, empty or relative value such as "data" falls through
  // to the home directory.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    // The entry points into storage owned by the C library that a later lookup may overwrite, so
    // it is copied into a path below before anything else is looked up.
    const passwd* entry = ::getpwuid(::getuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  // The second test covers the fallback too: no entry for this user, or a home that is not
  // absolute, gives nullopt. With HOME=/home/user the result is /home/user/.local/share.
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share";
}

AgentEnvironment makeAgentEnvironment(asio::any_io_executor executor,
                                      std::shared_ptr<platform::SessionPlatform> platform) {
  AgentEnvironment environment;
  // The executor is copied here because the socket factory and the clock below need it as well;
  // the platform is handed over for good.
  environment.lockService =
      makeLockControl(std::make_unique<LockService>(executor, std::move(platform), UserDefaults()));
  environment.keychain = std::make_shared<KeychainCredentialStore>();
  environment.relay = std::make_shared<RelayClientRegistry>();
  // The executor is captured by value, since the factory is called long after this function has
  // returned.
  environment.makeSocket = [executor] { return std::make_shared<RelaySocketTransport>(executor); };
  environment.isNotice = [](std::string_view text) { return RelaySocket::isNotice(text); };
  environment.clock = makeSystemClock(executor);
  // The optional is always engaged here, so a missing name can only show as an empty string; the
  // store's configure checks for that and uses its own default.
  environment.computerName = [] {
    return std::optional<std::string>(LocalDeviceInformation::current().name);
  };
  environment.applicationSupport = [] { return applicationSupportDirectory(); };
  environment.localDevice = [] { return LocalDeviceInformation::current(); };
  return environment;
}

}  // namespace brimvale
