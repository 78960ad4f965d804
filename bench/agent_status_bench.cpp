// deps: brimvale_agent brimvale_test_support
//
// What the agent spends on one status request, next to the cryptography that
// request cannot do without, measured in the same run:
//   reference  build the channel from the stored keys, open the sealed request,
//              seal a reply of the same size;
//   agent      AgentStore::handle on the same sealed request: notice check, hello
//              check, the channel it keeps, open, validate, this computer's
//              description, the reply snapshot, seal and hand-off to the socket.
// The printed ratio is agent / reference; the goal is at most 0.2 (the agent keeps
// the channel between frames, so the key agreement and derivation are not repeated).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <iostream>

#include "agent/agent_store.h"
#include "core/crypto.h"
#include "platform/local_device_information.h"
#include "relay_client/relay_socket.h"
#include "tests/support/agent_fakes.h"

namespace {

using namespace brimvale;
namespace asio = boost::asio;

struct Fixture {
  Fixture() {
    agent = DeviceCrypto::newAgent("https://relay.test", "Bench");
    controller = DeviceCrypto::newController(agent.pairing);
    agent.controllerPublicKey = DeviceCrypto::publicKey(controller.privateKey);
    agent.controllerTokenHash = DeviceCrypto::tokenHash(controller.token);
    keychain->item = agent;

    AgentEnvironment environment;
    environment.lockService = std::make_unique<testing::FakeLock>();
    environment.keychain = keychain;
    environment.relay = std::make_shared<testing::FakeRegistry>();
    environment.makeSocket = [this] { return std::make_shared<testing::FakeSocket>(io, script, nullptr); };
    environment.isNotice = RelaySocket::isNotice;  // the agent's own, as it runs
    environment.clock = std::make_shared<testing::VirtualClock>(io);
    environment.computerName = [] { return std::optional<std::string>("Bench"); };
    environment.applicationSupport = [] { return std::optional<std::filesystem::path>(); };
    environment.localDevice = [] { return LocalDeviceInformation::current(); };
    store = AgentStore::create(io.get_executor(), std::move(environment));
    socket = std::make_shared<testing::FakeSocket>(io, script, nullptr);
    socket->connect("", "", "agent", "", "");
  }

  // A fresh request each time would make the measurement include the sealing the
  // controller does; one request stays valid for its 15-second lifetime.
  std::string request() {
    if (!sealed.empty() && Time::now() < issuedAt + 10'000) return sealed;
    const SecureChannel channel(controller.privateKey, agent.pairing.agentPublicKey, agent.pairing.deviceID,
                                SecureChannel::Role::controller);
    Message message(agent.pairing.deviceID, MessageKind::statusRequest, Time::now());
    issuedAt = message.issuedAt;
    sealed = channel.seal(message);
    return sealed;
  }

  asio::io_context io;
  std::shared_ptr<testing::RelayScript> script = std::make_shared<testing::RelayScript>();
  std::shared_ptr<testing::FakeKeychain> keychain = std::make_shared<testing::FakeKeychain>();
  std::shared_ptr<AgentStore> store;
  std::shared_ptr<testing::FakeSocket> socket;
  AgentCredentials agent;
  ControllerCredentials controller;
  std::string sealed;
  std::int64_t issuedAt = 0;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

constexpr double kGoal = 0.2;
double referenceNanoseconds = 0;
double agentNanoseconds = 0;

void BM_ReferenceCrypto(benchmark::State& state) {
  auto& f = fixture();
  Message reply(f.agent.pairing.deviceID, MessageKind::status, Time::now(), newUUID());
  reply.deviceInfo = LocalDeviceInformation::current();
  reply.bootID = newUUID();
  reply.revision = newUUID();
  reply.state = LockState::unlocked;
  reply.observedAt = Time::now();
  reply.calibrated = true;
  reply.accessibilityGranted = true;
  for (auto _ : state) {
    const auto text = f.request();
    const SecureChannel channel(f.agent.privateKey, *f.agent.controllerPublicKey, f.agent.pairing.deviceID,
                                SecureChannel::Role::agent);
    benchmark::DoNotOptimize(channel.open(text));
    benchmark::DoNotOptimize(channel.seal(reply));
  }
}

void BM_AgentStatusRequest(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto text = f.request();
    bool failed = false;
    asio::co_spawn(f.io, f.store->handle(text, f.socket),
                   [&](std::exception_ptr error) { failed = !!error; });
    f.io.restart();
    f.io.run();
    if (failed) state.SkipWithError("the request was rejected");
    f.script->sent.clear();
  }
}

}  // namespace

BENCHMARK(BM_ReferenceCrypto)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AgentStatusRequest)->Unit(benchmark::kMicrosecond);

// Prints the ratio of the two after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double perIteration = run.GetAdjustedCPUTime();
      if (run.benchmark_name().find("Reference") != std::string::npos) referenceNanoseconds = perIteration;
      if (run.benchmark_name().find("Agent") != std::string::npos) agentNanoseconds = perIteration;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (referenceNanoseconds > 0 && agentNanoseconds > 0) {
      const double ratio = agentNanoseconds / referenceNanoseconds;
      std::cout << "status request / its cryptography (CPU time): " << ratio << " (goal <= " << kGoal << ": "
                << (ratio <= kGoal ? "met" : "missed") << ")\n";
    }
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
