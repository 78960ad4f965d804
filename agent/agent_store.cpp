#include "agent/agent_store.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "core/unicode.h"
#include "relay_client/relay_error.h"

namespace brimvale {

namespace asio = boost::asio;

// The cancellable handle of one connection loop. `cancelled` is what the loop
// checks at its cancellation points; the signal aborts whatever the loop is
// suspended in (a back-off sleep, a receive of a transport that honours it).
struct AgentStore::Runner {
  bool cancelled = false;
  asio::cancellation_signal signal;
};

namespace {

// Emitting a signal bound to a spawned coroutine may queue work that still refers
// to the signal, to run after the coroutine itself could have finished; the owner
// of the signal is kept alive until that queued work has run.
template <class Task>
void cancelTask(const std::shared_ptr<Task>& task, const asio::any_io_executor& executor) {
  if (task->cancelled) return;
  task->cancelled = true;
  task->signal.emit(asio::cancellation_type::terminal);
  asio::post(executor, [task] {});
}

}  // namespace

namespace {

class SystemClock final : public AgentClock {
 public:
  explicit SystemClock(asio::any_io_executor executor)
      : executor_(std::move(executor)), random_(std::random_device{}()) {}

  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    asio::steady_timer timer(executor_, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }

  std::chrono::nanoseconds jitter() override {
    std::uniform_int_distribution<std::int64_t> draw(0, 500'000'000);
    return std::chrono::nanoseconds(draw(random_));
  }

 private:
  asio::any_io_executor executor_;
  std::mt19937_64 random_;
};

// One liveness task per connection: ping every 20 seconds, close the socket on the
// first failure (which makes the loop's pending receive fail and reconnect).
struct PingTask {
  bool cancelled = false;
  asio::cancellation_signal signal;
};

asio::awaitable<void> pingLoop(std::shared_ptr<RelayTransport> socket, std::shared_ptr<AgentClock> clock,
                               std::shared_ptr<PingTask> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    while (!task->cancelled) {
      co_await clock->sleep(AgentStore::pingInterval);
      if (task->cancelled) break;
      co_await socket->ping();
    }
  } catch (...) {
    // Any failure, cancellation included, ends the connection below.
  }
  socket->close();
}

std::string describe(const std::exception_ptr& error) {
  return localizedDescription(error);
}

}  // namespace

std::shared_ptr<AgentClock> makeSystemClock(asio::any_io_executor executor) {
  return std::make_shared<SystemClock>(std::move(executor));
}

AgentStore::AgentStore(asio::any_io_executor executor, AgentEnvironment environment)
    : executor_(std::move(executor)),
      environment_(std::move(environment)),
      connection_(L10n::text("未配置")),
      bootID_(newUUID()) {}

AgentStore::~AgentStore() {
  if (environment_.lockService) {
    environment_.lockService->setOnSleepChange({});
    environment_.lockService->setOnChange({});
  }
}

std::shared_ptr<AgentStore> AgentStore::create(asio::any_io_executor executor, AgentEnvironment environment) {
  std::shared_ptr<AgentStore> store(new AgentStore(std::move(executor), std::move(environment)));
  store->initialise();
  return store;
}

void AgentStore::initialise() {
  try {
    credentials_ = environment_.keychain->load();
  } catch (...) {
    error_ = describe(std::current_exception());
    storageHealthy_ = false;
  }
  std::weak_ptr<AgentStore> weak = weak_from_this();
  environment_.lockService->setOnSleepChange([weak](bool sleeping) {
    auto self = weak.lock();
    if (!self) return;
    if (sleeping) {
      self->stop();
      self->setConnection("系统休眠，远程不可达");
    } else {
      self->start();
    }
  });
  environment_.lockService->setOnChange([weak] {
    if (auto self = weak.lock()) self->publish();
  });
  publish();
  start();
}

// --- published state ----------------------------------------------------------

std::optional<std::string> AgentStore::controllerFingerprint() const {
  if (!credentials_ || !credentials_->controllerPublicKey) return std::nullopt;
  const auto& key = *credentials_->controllerPublicKey;
  if (!fingerprint_ || fingerprintKey_ != key) {
    fingerprint_ = DeviceCrypto::fingerprint(key);
    fingerprintKey_ = key;
  }
  return fingerprint_;
}

void AgentStore::setConnection(std::string_view key) {
  connection_ = L10n::text(key);
  publish();
}

void AgentStore::setError(std::string text) {
  error_ = std::move(text);
  publish();
}

PairingStatus describePairing(const std::optional<AgentCredentials>& credentials) {
  PairingStatus view;
  if (!credentials) return view;
  const PairingPayload& pairing = credentials->pairing;
  view.stage = !credentials->registered           ? PairingStage::unfinished
               : credentials->controllerPublicKey ? PairingStage::paired
                                                  : PairingStage::waiting;
  view.relay = pairing.relay;
  view.deviceID = pairing.deviceID;
  view.deviceName = pairing.name;
  view.agentFingerprint = DeviceCrypto::fingerprint(pairing.agentPublicKey);
  if (view.stage == PairingStage::waiting) {
    view.link = pairing.link();
    view.expiresAt = pairing.expiresAt;
  }
  return view;
}

std::shared_ptr<const AgentSnapshot> AgentStore::snapshot() const {
  if (published_) return published_;
  return std::make_shared<const AgentSnapshot>();
}

void AgentStore::publish() {
  auto next = std::make_shared<AgentSnapshot>();
  if (describedCredentials_ != credentials_) {
    pairingView_ = describePairing(credentials_);
    describedCredentials_ = credentials_;
  }
  next->pairing = pairingView_;
  next->connection = connection_;
  next->busy = busy_;
  next->error = error_;
  next->controllerInformation = controllerInformation_;
  next->controllerInformationReceivedAt = controllerInformationReceivedAt_;
  next->controllerSeenAt = controllerSeenAt_;
  next->controllerFingerprint = controllerFingerprint();
  next->storageHealthy = storageHealthy_;
  next->socketPresent = socket_ != nullptr;
  next->bootID = bootID_;
  next->lock = environment_.lockService->view();
  // Observers re-render from every snapshot, so an unchanged one is not sent again.
  if (published_ && *published_ == *next) return;
  published_ = std::move(next);
  // A copy, so an observer may subscribe another one while being notified.
  auto observers = observers_;
  for (const auto& observer : observers) observer(published_);
}

void AgentStore::subscribe(SnapshotObserver observer) {
  if (!observer) return;
  observers_.push_back(observer);
  observer(snapshot());
}

// --- start, stop and the connection loop -----------------------------------------

void AgentStore::start() {
  if (runner_ || !credentials_ || !credentials_->registered || !storageHealthy_) return;
  auto runner = std::make_shared<Runner>();
  runner_ = runner;
  ++liveTasks_;
  asio::co_spawn(executor_, run(runner),
                 asio::bind_cancellation_slot(
                     runner->signal.slot(),
                     [self = shared_from_this(), runner](std::exception_ptr) { --self->liveTasks_; }));
}

void AgentStore::stop() {
  forgetChannel();
  if (socket_) {
    socket_->close();
    socket_.reset();
  }
  if (runner_) {
    auto runner = std::move(runner_);
    runner_.reset();
    cancelTask(runner, executor_);
  }
  connection_ = L10n::text("已停止");
  controllerSeenAt_.reset();
  publish();
}

asio::awaitable<void> AgentStore::run(std::shared_ptr<Runner> runner) {
  // The loop decides itself where cancellation is checked; a cancelled wait still
  // ends at once because the signal aborts it.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A loop that has been replaced by a newer one (stop, then start) must not
  // touch the state the newer one now owns.
  auto current = [&] { return runner_ == runner; };
  int delay = 1;
  while (!runner->cancelled) {
    if (!credentials_ || !credentials_->registered) break;
    const AgentCredentials credentials = *credentials_;
    auto socket = environment_.makeSocket();
    socket_ = socket;
    controllerSeenAt_.reset();
    setConnection("正在连接中继");

    std::shared_ptr<PingTask> ping;
    bool failed = false;
    try {
      socket->connect(credentials.pairing.relay, credentials.pairing.deviceID, "agent",
                      credentials.agentToken, credentials.pairing.routeToken);
      ping = std::make_shared<PingTask>();
      ++liveTasks_;
      asio::co_spawn(executor_, pingLoop(socket, environment_.clock, ping),
                     asio::bind_cancellation_slot(
                         ping->signal.slot(),
                         [self = shared_from_this(), ping](std::exception_ptr) { --self->liveTasks_; }));
      while (!runner->cancelled) {
        // A binary or oversized frame is refused by the socket, which keeps the
        // connection: it counts as a rejected frame, not as a broken connection.
        std::optional<std::string> text;
        std::exception_ptr rejected;
        try {
          text = co_await socket->receive();
        } catch (const ProtocolError& error) {
          if (error.code() != ProtocolError::Code::invalidMessage) throw;
          rejected = std::current_exception();
        }
        if (runner->cancelled) break;
        setConnection("中继已连接");
        if (text) {
          try {
            co_await handle(std::move(*text), socket);
          } catch (...) {
            rejected = std::current_exception();
          }
        }
        if (rejected) setError(L10n::format("已拒绝无效消息：%@", {describe(rejected)}));
        delay = 1;
      }
    } catch (const RelayUpgradeRefused& refused) {
      failed = true;
      // Retrying cannot bring back credentials the relay no longer knows (revoked,
      // or an enrollment removed because it was never claimed): the loop keeps
      // trying on its back-off, but the user is told to pair again.
      if (refused.status() == 401 || refused.status() == 403) {
        setError(RelayError(refused.status()).errorDescription());
      }
    } catch (...) {
      failed = true;
    }
    if (failed && !runner->cancelled) setConnection("连接中断，正在重连");
    if (ping) cancelTask(ping, executor_);
    socket->close();
    if (current()) {
      controllerSeenAt_.reset();
      publish();
    }
    if (runner->cancelled) break;

    bool slept = true;
    try {
      co_await environment_.clock->sleep(std::chrono::seconds(delay) + environment_.clock->jitter());
    } catch (...) {
      slept = false;
    }
    if (!slept || runner->cancelled) break;
    delay = std::min(2 * delay, maximumBackoffSeconds);
  }
}

// --- enrolling and revoking --------------------------------------------------------

asio::awaitable<void> AgentStore::configure(std::string relay, std::optional<std::string> enrollmentToken) {
  if (busy_ || !storageHealthy_) co_return;
  busy_ = true;
  error_.reset();
  publish();
  // Keeps the store alive across the enrollment call whoever awaits this.
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    AgentCredentials identity;
    bool proceed = true;
    if (!credentials_) {
      std::string name = "Mac";
      if (auto computer = environment_.computerName(); computer && !computer->empty()) name = *computer;
      const std::string trimmed(Unicode::trimWhitespaceAndNewlines(relay));
      identity = DeviceCrypto::newAgent(trimmed, name);
    } else if (credentials_->registered) {
      proceed = false;
    } else {
      // An earlier enrollment did not finish: the same identity, relay and
      // pairing code are used again, whatever relay was typed this time.
      identity = *credentials_;
    }
    if (proceed) {
      if (enrollmentToken) {
        identity.pairing.routeToken = DeviceCrypto::routeToken(*enrollmentToken, identity.pairing.deviceID);
      }
      environment_.keychain->save(identity);
      credentials_ = identity;
      forgetChannel();
      publish();
      if (enrollmentToken) {
        co_await environment_.relay->enroll(identity, *enrollmentToken);
      } else {
        identity.pairing.routeToken = co_await environment_.relay->enrollPublic(identity);
      }
      identity.registered = true;
      environment_.keychain->save(identity);
      credentials_ = identity;
      publish();
      start();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) error_ = describe(failure);
  busy_ = false;
  publish();
}

asio::awaitable<void> AgentStore::revoke() {
  if (busy_) co_return;
  if (!credentials_) co_return;
  busy_ = true;
  // What is published afterwards is this revocation's outcome, not an older
  // connection error: callers tell a half-done revocation by it.
  error_.reset();
  publish();
  auto self = shared_from_this();
  const AgentCredentials copy = *credentials_;
  stop();
  std::exception_ptr failure;
  try {
    environment_.keychain->remove();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    credentials_.reset();
    forgetChannel();
    connection_ = L10n::text("已撤销本机访问");
    controllerInformation_.reset();
    controllerInformationReceivedAt_.reset();
    controllerSeenAt_.reset();
    publish();
    try {
      co_await environment_.relay->request(copy.pairing.relay, "/v1/devices/" + copy.pairing.deviceID,
                                           "DELETE", copy.agentToken, copy.pairing.routeToken, {});
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    if (!credentials_) {
      error_ = L10n::format("本机访问已撤销，但云端记录未删除：%@", {describe(failure)});
    } else {
      error_ = describe(failure);
    }
  }
  busy_ = false;
  publish();
}

// --- calibration pass-through ------------------------------------------------------

void AgentStore::beginCalibration() {
  try {
    environment_.lockService->beginCalibration();
  } catch (...) {
    error_ = describe(std::current_exception());
  }
  publish();
}

void AgentStore::finishCalibration() {
  try {
    environment_.lockService->finishCalibration();
  } catch (...) {
    error_ = describe(std::current_exception());
  }
  publish();
}

void AgentStore::refresh() {
  environment_.lockService->refresh();
  publish();
}

}  // namespace brimvale
