// The command-line controller's status round trip through an already running
// relay and agent: the reference that scripts/bench-web compares the browser
// controller with, measured in the same run. It pairs with the agent's link (read
// from a file), then times ROUNDS status requests from send to the opened reply,
// as agent_lock_latency does, and prints the samples' p50 and p99 in ms. With
// PAUSE_MS the requests are spaced like the browser's (which waits between its
// rounds) instead of back to back: every process on the way then wakes from idle
// for each request, as it does for the browser.
//
//   agent_status_round_trip LINK_FILE [ROUNDS] [PAUSE_MS]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "relay_client/relay_api.h"
#include "tests/support/e2e_harness.h"

using namespace brimvale;
using namespace brimvale::e2e;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: agent_status_round_trip LINK_FILE [ROUNDS] [PAUSE_MS]\n";
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const std::chrono::milliseconds pause(argc > 3 ? std::max(0, std::atoi(argv[3])) : 0);
  auto link = readFile(argv[1]);
  while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
  try {
    Controller controller(DeviceCrypto::newController(PairingPayload::parse(link, Time::now())));
    controller.await(RelayAPI::claim(controller.credentials()));
    controller.connect();
    controller.send(boost::json::serialize(toJSON(DeviceCrypto::hello(controller.credentials(), newUUID()))));
    if (!controller.next()) {
      std::cerr << "no pairing reply\n";
      return 1;
    }
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      const auto request = controller.request(MessageKind::statusRequest);
      const auto sealed = controller.channel().seal(request);
      const auto started = std::chrono::steady_clock::now();
      controller.exchange(sealed, request.id);
      samples.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double p) {
      return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * (samples.size() - 1) + 0.5))];
    };
    std::cout << "{\"rounds\":" << rounds << ",\"p50\":" << at(0.5) << ",\"p99\":" << at(0.99) << "}\n";
  } catch (const std::exception& error) {
    std::cerr << "status round trip failed: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
