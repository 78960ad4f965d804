// labels: relay
// timeout: 300
// A relay whose store stops answering (PostgreSQL stopped with SIGSTOP, or a
// store whose every call sleeps, as on a disk that takes seconds to sync) keeps
// forwarding between sockets already paired on it, while requests that need the
// store wait and then answer 503, or answer 503 at once when too many wait.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "relay_server/dev_cert.h"
#include "relay_server/server.h"
#include "tests/relay_server/postgres_server.h"
#include "tests/relay_server/relay_client.h"

namespace brimvale {
namespace {

using namespace brimvale::testing;
using relay::Store;

relay::testing::PostgresServer& postgres() {
  static relay::testing::PostgresServer server;
  return server;
}

// Holds every call of a store while closed.
class Gate {
 public:
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = false;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return !closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
};

// A store in memory whose every call first passes the gate.
class GatedStore final : public relay::StoreBackend {
 public:
  explicit GatedStore(Gate& gate) : gate_(gate) {}
  std::optional<relay::DeviceRecord> device(std::string_view id) override {
    gate_.pass();
    return inner_.device(id);
  }
  bool insertDevice(const relay::DeviceRecord& record) override {
    gate_.pass();
    return inner_.insertDevice(record);
  }
  bool claim(std::string_view id, std::string_view hash) override {
    gate_.pass();
    return inner_.claim(id, hash);
  }
  bool removeDevice(std::string_view id) override {
    gate_.pass();
    return inner_.removeDevice(id);
  }
  std::size_t removeUnclaimed(std::int64_t cutoff, std::size_t limit) override {
    gate_.pass();
    return inner_.removeUnclaimed(cutoff, limit);
  }
  void addEnrollmentToken(std::string_view hash, std::int64_t expiresAt) override {
    gate_.pass();
    inner_.addEnrollmentToken(hash, expiresAt);
  }
  std::optional<relay::EnrollmentToken> enrollmentToken(std::string_view hash) override {
    gate_.pass();
    return inner_.enrollmentToken(hash);
  }
  relay::TokenEnrollment enrollWithToken(std::string_view hash, const relay::DeviceRecord& record,
                                         std::int64_t now) override {
    gate_.pass();
    return inner_.enrollWithToken(hash, record, now);
  }
  void check() override {
    gate_.pass();
    if (!inner_.ready()) throw relay::StoreUnavailable("not ready");
  }

 private:
  Gate& gate_;
  Store inner_ = Store::inMemory();
};

struct Stall {
  const char* name;
  std::function<void(relay::ServerConfig&)> configure;
  std::function<void()> begin;
  std::function<void()> end;
};

class StoreStall : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    tls_ = new fs::path(fs::temp_directory_path() / ("brimvale-stall-" + std::to_string(::getpid())));
    relay::writeDevelopmentCertificates(*tls_, {"127.0.0.1"});
  }
  static void TearDownTestSuite() {
    fs::remove_all(*tls_);
    delete tls_;
  }
  static fs::path* tls_;
};
fs::path* StoreStall::tls_ = nullptr;

Gate gate;

const Stall stalls[] = {
    {"PostgreSQL stopped with SIGSTOP",
     [](relay::ServerConfig& config) {
       static int databases = 0;
       config.storeConnection = postgres().createDatabase("stall" + std::to_string(++databases));
     },
     [] { postgres().signalAll(SIGSTOP); }, [] { postgres().signalAll(SIGCONT); }},
    {"a store whose calls sleep",
     [](relay::ServerConfig& config) {
       config.openStore = [] { return Store(std::make_unique<GatedStore>(gate)); };
     },
     [] { gate.close(); }, [] { gate.open(); }},
};

TEST_P(StoreStall, PairedSocketsKeepForwardingWhileRequestsForTheStoreWaitAndAnswer503) {
  const auto& stall = stalls[GetParam()];
  SCOPED_TRACE(stall.name);
  relay::ServerConfig config;
  config.certificateFile = *tls_ / "cert.pem";
  config.privateKeyFile = *tls_ / "key.pem";
  config.publicEnrollment = true;
  config.requestsPerMinute = 0;
  config.enrollmentsPerHour = 0;
  config.framesPerSecond = 0;
  config.connectionsPerAddress = 0;
  config.storeQueue = 3;
  config.storeWait = std::chrono::milliseconds(1500);
  stall.configure(config);
  relay::RelayServer server(config);
  struct Serving {
    relay::RelayServer& server;
    std::thread thread{[this] { server.run(false); }};
    ~Serving() {
      server.stop();
      thread.join();
    }
  } serving{server};

  Client client(server.port(), *tls_ / "ca.pem");
  Identity identity(newUUID());
  auto answer = client.request(http::verb::post, "/v1/enroll", identity.agentToken, std::nullopt,
                               identity.enrollment(std::stoll(nowPlus(300'000))));
  ASSERT_EQ(answer.status, 200) << answer.body;
  identity.routeToken = boost::json::parse(answer.body).at("routeToken").as_string().c_str();
  answer = client.request(http::verb::post, "/v1/devices/" + identity.deviceID + "/claim", identity.pairToken,
                          identity.routeToken, identity.claimBody());
  ASSERT_EQ(answer.status, 200) << answer.body;
  Socket agent(client);
  Socket controller(client);
  ASSERT_EQ(agent.open(identity.deviceID, "agent", identity.agentToken, identity.routeToken), 101);
  ASSERT_EQ(controller.open(identity.deviceID, "controller", identity.controllerToken, identity.routeToken),
            101);
  ASSERT_TRUE(agent.next());
  ASSERT_TRUE(controller.next());
  ASSERT_TRUE(agent.next());

  stall.begin();
  // More enrollments than may wait: each on its own thread and connection.
  constexpr int enrollments = 6;
  struct Outcome {
    int status = 0;
    std::chrono::milliseconds took{};
  };
  std::array<Outcome, enrollments> outcomes;
  std::atomic<int> finished = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < enrollments; ++i) {
    callers.emplace_back([&, i] {
      Client own(server.port(), *tls_ / "ca.pem");
      Identity other(newUUID());
      const auto started = std::chrono::steady_clock::now();
      const auto refused = own.request(http::verb::post, "/v1/enroll", other.agentToken, std::nullopt,
                                       other.enrollment(std::stoll(nowPlus(300'000))));
      outcomes[static_cast<std::size_t>(i)] = {
          refused.status,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
      ++finished;
    });
  }
  // Frames flow meanwhile, both ways; none waits for the store.
  std::chrono::steady_clock::duration slowest{};
  int frames = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    const auto sent = std::chrono::steady_clock::now();
    const auto text = "frame " + std::to_string(++frames);
    auto& from = frames % 2 == 0 ? agent : controller;
    auto& to = frames % 2 == 0 ? controller : agent;
    from.send(text);
    const auto received = to.next(std::chrono::seconds(8));
    if (received != text) {
      ADD_FAILURE() << "frame " << frames << " lost";
      break;
    }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A generous bound for correctness; the benchmark measures the real figure.
  EXPECT_LT(slowest, std::chrono::seconds(1)) << frames << " frames";

  // Every enrollment but the one the store is busy with has its answer by now
  // (PostgreSQL's own query deadline answers that one too).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (finished < enrollments - 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stall.end();
  for (auto& caller : callers) caller.join();
  int refusedAtOnce = 0;
  int refused = 0;
  for (const auto& outcome : outcomes) {
    refused += outcome.status == 503 ? 1 : 0;
    if (outcome.status == 503 && outcome.took < std::chrono::milliseconds(500)) ++refusedAtOnce;
  }
  // Three wait (and are given up after 1.5 s), one is under way, two find the queue full.
  EXPECT_GE(refused, enrollments - 1);
  EXPECT_GE(refusedAtOnce, 2);

  // Once the store answers again, so does the relay.
  Identity later(newUUID());
  const auto retried = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < retried) {
    status = client
                 .request(http::verb::post, "/v1/enroll", later.agentToken, std::nullopt,
                          later.enrollment(std::stoll(nowPlus(300'000))))
                 .status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 200);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StoreStall, ::testing::Range(0, 2), [](const auto& param) {
  return param.param == 0 ? std::string("PostgreSQL") : std::string("SleepingStore");
});

}  // namespace
}  // namespace brimvale
