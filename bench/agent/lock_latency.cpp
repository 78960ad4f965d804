// End-to-end latency of a lock command on loopback: a real brimvale-relay, a real
// brimvale-agent on the simulated session, and this program as the controller.
// With the connection established, each round unlocks the simulated screen, asks
// for the status (for the current revision) and sends a lock; the time from the
// controller's send to the lockResult is recorded. The status round trip is
// measured the same way, as the reference for what the lock adds.
//
// Beside each round trip it prints the CPU time the three processes (this
// controller, the relay and the agent, all threads) spent during it: the sum of
// the real work on every hop. What the round trip takes beyond that sum is waiting.
//
//   scripts/bench-agent [BUILD_FOLDER] [ROUNDS]

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "core/l10n.h"
#include "relay_client/relay_api.h"
#include "tests/support/e2e_harness.h"

using namespace brimvale;
using namespace brimvale::e2e;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time (ms) a process has run so far, summed over its threads.
double cpuMilliseconds(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t nanoseconds = 0;
    if (in >> nanoseconds) total += nanoseconds;
  }
  return static_cast<double>(total) / 1e6;
}

// The CPU of the controller, the relay and the agent, so the difference over one
// round trip is the work done on its hops.
struct HopClock {
  std::array<pid_t, 3> pids;
  [[nodiscard]] std::array<double, 3> now() const {
    return {cpuMilliseconds(pids[0]), cpuMilliseconds(pids[1]), cpuMilliseconds(pids[2])};
  }
};

struct Samples {
  std::vector<double> wall;
  std::array<std::vector<double>, 3> cpu;  // controller, relay, agent
  std::vector<double> hops;                // their sum

  void add(double wallMs, const std::array<double, 3>& before, const std::array<double, 3>& after) {
    wall.push_back(wallMs);
    double sum = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      cpu[i].push_back(after[i] - before[i]);
      sum += after[i] - before[i];
    }
    hops.push_back(sum);
  }
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::path("build/bench");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  const auto relayProgram = (bin / "cmd" / "relay" / "brimvale-relay").string();
  const auto agentProgram = (bin / "cmd" / "agent" / "brimvale-agent").string();
  const fs::path folder = fs::temp_directory_path() / ("brimvale-latency-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto fifo = folder / "control";
  ::mkfifo(fifo.c_str(), 0600);
  const std::map<std::string, std::string> agentEnvironment{
      {"BRIMVALE_SESSION", "simulated"}, {"BRIMVALE_SIMULATED_CONTROL", fifo.string()}, {"LANGUAGE", "en"}};

  Process({relayProgram, "dev-cert", "--out", (folder / "tls").string()}, {}, folder / "cert.log").wait();
  ::setenv("SSL_CERT_FILE", (folder / "tls" / "ca.pem").c_str(), 1);
  Process relay(
      {relayProgram, "serve", "--listen", "127.0.0.1:0", "--tls-cert", (folder / "tls/cert.pem").string(),
       "--tls-key", (folder / "tls/key.pem").string(), "--data", (folder / "data").string(), "--rate-limit",
       "0", "--frame-rate", "100000", "--frame-burst", "100000"},
      {}, folder / "relay.log");
  if (!relay.waitFor("listening on ")) {
    std::cerr << relay.output();
    return 1;
  }
  const auto out = relay.output();
  const auto at = out.find("listening on ") + 13;
  const auto origin = out.substr(at, out.find('\n', at) - at);
  Process({relayProgram, "issue-token", "--data", (folder / "data").string()}, {}, folder / "token").wait();
  auto calibrateEnvironment = agentEnvironment;
  calibrateEnvironment["BRIMVALE_SIMULATED_UNLOCK_AFTER"] = "0.2";
  Process({agentProgram, "calibrate"}, calibrateEnvironment, folder / "calibrate.log").wait();
  Process agent({agentProgram, "pair", "--relay", origin, "--enrollment-token-file",
                 (folder / "token").string(), "--link-file", (folder / "link").string()},
                agentEnvironment, folder / "agent.log");
  if (!agent.waitFor("brimvale://pair#")) {
    std::cerr << agent.output();
    return 1;
  }
  auto link = readFile(folder / "link");
  while (!link.empty() && link.back() == '\n') link.pop_back();
  Controller controller(DeviceCrypto::newController(PairingPayload::parse(link, Time::now())));
  controller.await(RelayAPI::claim(controller.credentials()));
  controller.connect();
  controller.send(boost::json::serialize(toJSON(DeviceCrypto::hello(controller.credentials(), newUUID()))));
  if (!controller.next()) {
    std::cerr << "no pairing reply\n" << agent.output();
    return 1;
  }

  const auto unlock = [&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)::write(fd, "unlock\n", 7);
      ::close(fd);
    }
  };
  const HopClock hopClock{{::getpid(), relay.pid(), agent.pid()}};
  Samples status;
  Samples lock;
  int confirmed = 0;
  for (int round = 0; round < rounds; ++round) {
    unlock();
    std::optional<Message> current;
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto request = controller.request(MessageKind::statusRequest);
      const auto sealed = controller.channel().seal(request);
      const auto cpuBefore = hopClock.now();
      const auto started = Clock::now();
      current = controller.exchange(sealed, request.id);
      const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      status.add(elapsed, cpuBefore, hopClock.now());
      if (current->state == LockState::unlocked) break;
    }
    auto command = controller.request(MessageKind::lock);
    command.bootID = current->bootID;
    command.revision = current->revision;
    const auto sealed = controller.channel().seal(command);
    const auto cpuBefore = hopClock.now();
    const auto started = Clock::now();
    const auto result = controller.exchange(sealed, command.id);
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    lock.add(elapsed, cpuBefore, hopClock.now());
    if (result.outcome == LockOutcome::confirmed) ++confirmed;
  }
  // The status round trip's goal is tighter than the lock's, which waits for the
  // session to report the lock.
  const auto print = [](const char* name, const Samples& samples, double goalP50, double goalP99) {
    const double p50 = percentile(samples.wall, 0.5);
    const double p99 = percentile(samples.wall, 0.99);
    std::cout << name << " ms: p50 " << p50 << ", p99 " << p99 << "  (goal p50 <= " << goalP50
              << ", p99 <= " << goalP99 << ": " << (p50 <= goalP50 && p99 <= goalP99 ? "met" : "missed")
              << ")\n"
              << "  CPU on its hops ms, p50: " << percentile(samples.hops, 0.5) << " (each alone: controller "
              << percentile(samples.cpu[0], 0.5) << ", relay " << percentile(samples.cpu[1], 0.5)
              << ", agent " << percentile(samples.cpu[2], 0.5) << "); waiting p50 "
              << percentile(samples.wall, 0.5) - percentile(samples.hops, 0.5) << "\n";
  };
  std::cout << "rounds: " << rounds << ", confirmed: " << confirmed << "\n";
  print("status round trip", status, 1.2, 5);
  print("lock send -> lockResult", lock, 2, 5);
  agent.stop();
  relay.stop();
  fs::remove_all(folder);
  return confirmed == rounds ? 0 : 1;
}
