// labels: e2e relay cluster
// deps: brimvale_relay_server brimvale_relay_client brimvale_test_support
// wrapper: scripts/with-secret-service
// timeout: 600
//
// Relay nodes on one PostgreSQL and NATS behind haproxy (tests/e2e/relay_cluster.h),
// with raw HTTPS and WebSocket clients and with the real brimvale-agent and
// brimvale-ctl: records made through one node are seen by every node and survive
// losing a node, a device's agent and controller on different nodes talk, SIGTERM
// drains a node so its clients move to another, a killed node's clients find the
// other one, and nodes without their database answer 503 while open sockets keep
// forwarding.

#include "tests/e2e/relay_cluster.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "core/message.h"
#include "core/pairing.h"
#include "tests/relay_client/ctl_runner.h"

namespace brimvale::e2e {
namespace {

using testing::Client;
using testing::Identity;
using testing::Socket;
namespace http = boost::beast::http;

fs::path binaryDir() {
  const char* dir = std::getenv("BRIMVALE_BINARY_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(".");
}

// HTTPS to one node directly (from an address the nodes do not take PROXY
// headers from), or through haproxy.
Client clientOf(const RelayCluster& cluster, std::uint16_t port) {
  if (cluster.balancer && port == cluster.balancer->port()) return Client(port, cluster.ca());
  return Client(port, cluster.ca(), directSource);
}

Identity enrollThrough(Client& client) {
  Identity identity{newUUID()};
  const auto answer = client.request(http::verb::post, "/v1/enroll", identity.agentToken, std::nullopt,
                                     identity.enrollment(std::stoll(testing::nowPlus(300'000))));
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (answer.status == 200)
    identity.routeToken = boost::json::parse(answer.body).at("routeToken").as_string().c_str();
  return identity;
}

int claimThrough(Client& client, const Identity& identity) {
  return client
      .request(http::verb::post, "/v1/devices/" + identity.deviceID + "/claim", identity.pairToken,
               identity.routeToken, identity.claimBody())
      .status;
}

int statusOf(Client& client, const std::string& path) {
  return client.request(http::verb::get, path, std::nullopt).status;
}

// Polls until `path` answers `status` (haproxy and the store reconnect on their own time).
bool eventually(Client& client, const std::string& path, int status, std::chrono::seconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (statusOf(client, path) == status) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// An agent and a controller socket (through haproxy or to one node each), with
// the opening notices read.
struct Pair {
  Pair(Client& agentVia, Client& controllerVia, const Identity& identity)
      : agent(agentVia), controller(controllerVia) {
    EXPECT_EQ(agent.open(identity.deviceID, "agent", identity.agentToken, identity.routeToken), 101);
    EXPECT_EQ(agent.next(), testing::notice("connected", "absent"));
    EXPECT_EQ(controller.open(identity.deviceID, "controller", identity.controllerToken, identity.routeToken),
              101);
    EXPECT_EQ(controller.next(), testing::notice("connected", "present"));
    EXPECT_EQ(agent.next(), testing::notice("peer", "present"));
  }
  // One frame each way.
  void forwards(const std::string& tag) {
    agent.send("from agent " + tag);
    EXPECT_EQ(controller.next(), "from agent " + tag);
    controller.send("from controller " + tag);
    EXPECT_EQ(agent.next(), "from controller " + tag);
  }
  Socket agent;
  Socket controller;
};

TEST(RelayCluster, RecordsMadeThroughOneNodeAreSeenByTheOtherAndSurviveKill9OfBoth) {
  RelayCluster cluster(binaryDir());
  auto a = clientOf(cluster, cluster.nodes[0]->port());
  auto b = clientOf(cluster, cluster.nodes[1]->port());

  const auto identity = enrollThrough(a);
  ASSERT_EQ(claimThrough(b, identity), 200);
  // Accepted once, whichever node another controller asks.
  auto rival = identity;
  rival.controllerToken = DeviceCrypto::randomSecret();
  EXPECT_EQ(claimThrough(a, rival), 409);
  EXPECT_EQ(claimThrough(b, rival), 409);

  // Acknowledged records live in PostgreSQL, not in a node.
  cluster.nodes[0]->killHard();
  cluster.nodes[1]->killHard();
  fs::create_directories(cluster.folder / "fresh");
  testing::RelayProcess fresh(cluster.folder / "tls", cluster.folder / "fresh" / "data",
                              {"--store-file", cluster.storeFile.string()});
  auto c = clientOf(cluster, fresh.port());
  EXPECT_EQ(claimThrough(c, rival), 409);
  Socket agent(c);
  EXPECT_EQ(agent.open(identity.deviceID, "agent", identity.agentToken, identity.routeToken), 101);
  Socket controller(c);
  EXPECT_EQ(controller.open(identity.deviceID, "controller", identity.controllerToken, identity.routeToken),
            101);
  EXPECT_EQ(fresh.terminate(), 0);
}

// The tests that go through haproxy run in both layouts.
class RelayClusterLayout : public ::testing::TestWithParam<Layout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, RelayClusterLayout,
                         ::testing::Values(Layout::affinity, Layout::passthrough),
                         [](const auto& layout) { return layoutName(layout.param); });

TEST_P(RelayClusterLayout, SigtermDrainsANodeWhoseClientsReconnectThroughHaproxyToTheOther) {
  constexpr auto delay = 1s;
  RelayCluster cluster(binaryDir(), {"--drain-delay", "1"}, GetParam());
  auto front = clientOf(cluster, cluster.balancer->port());
  auto identity = enrollThrough(front);
  ASSERT_EQ(claimThrough(front, identity), 200);

  // The agent through haproxy on some node, the controller on the other node.
  auto agent = std::make_unique<Socket>(front);
  ASSERT_EQ(agent->open(identity.deviceID, "agent", identity.agentToken, identity.routeToken), 101);
  EXPECT_EQ(agent->next(), testing::notice("connected", "absent"));
  const auto holder = cluster.holder(identity.deviceID, "agent");
  ASSERT_TRUE(holder.has_value());
  auto& draining = *cluster.nodes[*holder];
  auto node = clientOf(cluster, draining.port());
  auto other = clientOf(cluster, cluster.nodes[1 - *holder]->port());
  Socket controller(other);
  ASSERT_EQ(controller.open(identity.deviceID, "controller", identity.controllerToken, identity.routeToken),
            101);
  EXPECT_EQ(controller.next(), testing::notice("connected", "present"));
  EXPECT_EQ(agent->next(), testing::notice("peer", "present"));

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(draining.pid(), SIGTERM);
  // During the delay the node is alive, not ready, and still forwards.
  EXPECT_EQ(statusOf(node, "/readyz"), 503);
  EXPECT_EQ(statusOf(node, "/healthz"), 200);
  EXPECT_EQ(statusOf(other, "/readyz"), 200);
  agent->send("while draining");
  EXPECT_EQ(controller.next(), "while draining");

  // Then its sockets are closed with 1001 and the process ends on its own, in bounds.
  ASSERT_TRUE(agent->waitEnded(delay + 3s));
  EXPECT_EQ(agent->closeCode(), 1001);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, delay);
  EXPECT_EQ(draining.waitExit(delay + 4s), 0) << draining.log();
  EXPECT_LE(std::chrono::steady_clock::now() - signalled, delay + 4s);
  EXPECT_EQ(controller.next(), testing::notice("peer", "absent"));

  // The agent reconnects through the same front and lands on the other node.
  agent = std::make_unique<Socket>(front);
  ASSERT_EQ(agent->open(identity.deviceID, "agent", identity.agentToken, identity.routeToken), 101);
  EXPECT_EQ(agent->next(), testing::notice("connected", "present"));
  EXPECT_EQ(controller.next(), testing::notice("peer", "present"));
  EXPECT_EQ(cluster.holder(identity.deviceID, "agent"), 1 - *holder);
  controller.send("after");
  EXPECT_EQ(agent->next(), "after");
}

TEST_P(RelayClusterLayout, WithoutPostgresEveryNodeAnswers503WhileOpenSocketsKeepForwarding) {
  RelayCluster cluster(binaryDir(), {}, GetParam());
  auto front = clientOf(cluster, cluster.balancer->port());
  auto identity = enrollThrough(front);
  ASSERT_EQ(claimThrough(front, identity), 200);
  Pair pair(front, front, identity);

  cluster.postgres.stop();
  for (const auto& node : cluster.nodes) {
    auto direct = clientOf(cluster, node->port());
    EXPECT_TRUE(eventually(direct, "/readyz", 503)) << node->log();
    EXPECT_EQ(statusOf(direct, "/healthz"), 200);
    const Identity other{newUUID()};
    EXPECT_EQ(direct
                  .request(http::verb::post, "/v1/enroll", other.agentToken, std::nullopt,
                           other.enrollment(std::stoll(testing::nowPlus(300'000))))
                  .status,
              503);
  }
  // Haproxy took both nodes out for new connections; the open ones pass through.
  pair.forwards("without the database");

  cluster.postgres.start();
  for (const auto& node : cluster.nodes) {
    auto direct = clientOf(cluster, node->port());
    EXPECT_TRUE(eventually(direct, "/readyz", 200)) << node->log();
  }
  EXPECT_TRUE(eventually(front, "/readyz", 200));
  auto next = enrollThrough(front);
  EXPECT_EQ(claimThrough(front, next), 200);
  pair.forwards("with the database back");
}

// The real programs through haproxy: pair, status and lock; then their node is
// killed and both find the other node on their own. Passing TLS through,
// haproxy picks the node with the fewest connections, so the agent and the
// controller are on one node or on two, run by run; with affinity, on one.
TEST_P(RelayClusterLayout, TheRealAgentAndCtlMoveToAnotherNodeWhenTheirNodeIsKilled) {
  RelayCluster cluster(binaryDir(), {}, GetParam());
  const auto folder = cluster.folder / "agent";
  fs::create_directories(folder);
  const auto fifo = folder / "session-control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("SSL_CERT_FILE", cluster.ca().c_str(), 1);
  // The agent's and the controller's records of this run only (the test runs
  // once per layout).
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  ::setenv("LANGUAGE", "en", 1);
  const std::map<std::string, std::string> session{{"BRIMVALE_SESSION", "simulated"},
                                                   {"BRIMVALE_SIMULATED_CONTROL", fifo.string()},
                                                   {"BRIMVALE_SIMULATED_UNLOCK_AFTER", "0.3"},
                                                   {"LANGUAGE", "en"}};
  const auto agentProgram = (binaryDir() / "cmd" / "agent" / "brimvale-agent").string();
  const auto ctlProgram = (binaryDir() / "cmd" / "ctl" / "brimvale-ctl").string();
  {
    Process calibrate({agentProgram, "calibrate"}, session, folder / "calibrate.log");
    ASSERT_EQ(calibrate.wait(), 0) << calibrate.output();
  }
  {
    // The keychain outlives the run for the other layout: a pairing it left is
    // revoked first (locally; its relay is gone).
    Process revoke({agentProgram, "revoke"}, session, folder / "revoke.log");
    revoke.wait();
  }
  std::ofstream(folder / "token") << cluster.issueToken() << "\n";
  Process agent({agentProgram, "pair", "--relay", cluster.balancer->origin(), "--enrollment-token-file",
                 (folder / "token").string(), "--link-file", (folder / "link").string()},
                session, folder / "agent.log");
  ASSERT_TRUE(agent.waitFor("brimvale://pair#")) << agent.output();
  const auto link = readFile(folder / "link");
  const auto deviceID = PairingPayload::parse(link, Time::now()).deviceID;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!cluster.holder(deviceID, "agent") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  const auto holder = cluster.holder(deviceID, "agent");
  ASSERT_TRUE(holder.has_value()) << agent.output();
  const auto other = 1 - *holder;

  asio::io_context io;
  const auto ctl = [&](const std::vector<std::string>& arguments, const std::string& input = "") {
    return test::runCtl(io, ctlProgram, arguments, input);
  };
  const auto paired = ctl({"pair", "--json"}, link);
  const auto logs = [&] {
    std::string text;
    for (const auto& node : cluster.nodes)
      if (node) text += node->log();
    return text + agent.output();
  };
  ASSERT_EQ(paired.status, 0) << paired.out << paired.err << logs();
  // Each run of the controller is a new connection: passing TLS through, its
  // node may change from run to run, so status and lock may go through one node
  // or across nodes; with affinity, always through the agent's node.
  for (int run = 0; run < 2; ++run) {
    const auto status = ctl({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.out << status.err << logs();
    EXPECT_EQ(status.json().at("state").as_string(), "unlocked");
  }
  for (int run = 0; run < 2; ++run) {
    const auto locked = ctl({"lock", "--json"});
    ASSERT_EQ(locked.status, 0) << locked.err << logs();
    // The second run finds the screen still locked by the first: an answer
    // from the agent all the same.
    const std::string outcome(locked.json().at("outcome").as_string());
    if (run == 0) {
      EXPECT_EQ(outcome, "confirmed");
    } else {
      EXPECT_TRUE(outcome == "confirmed" || outcome == "alreadyLocked") << outcome;
    }
  }
  EXPECT_EQ(cluster.holder(deviceID, "agent"), holder);
  if (GetParam() == Layout::affinity) {
    EXPECT_EQ(cluster.holder(deviceID, "controller"), holder);
  }

  cluster.nodes[*holder]->killHard();
  // The agent reconnects through haproxy on its back-off, to the node left.
  const auto moved = std::chrono::steady_clock::now() + 60s;
  while (cluster.holder(deviceID, "agent") != other && std::chrono::steady_clock::now() < moved)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(cluster.holder(deviceID, "agent"), other) << agent.output();
  const auto again = ctl({"status", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.json().at("state").is_string()) << again.out;
  EXPECT_EQ(cluster.holder(deviceID, "controller"), other);
  EXPECT_EQ(cluster.nodes[other]->terminate(), 0);
}

// Through haproxy ending TLS, both ends of every device meet on one node, and
// the node sees each client's own address (here 127.0.0.3) in the PROXY header.
TEST(RelayCluster, WithAffinityBothEndsOfEveryDeviceMeetOnOneNodeWhichSeesTheClientsAddress) {
  RelayCluster cluster(binaryDir());
  Client front(cluster.balancer->port(), cluster.ca(), "127.0.0.3");
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::string> devices;
  for (int i = 0; i < 6; ++i) {
    const auto identity = enrollThrough(front);
    ASSERT_EQ(claimThrough(front, identity), 200);
    pairs.push_back(std::make_unique<Pair>(front, front, identity));
    pairs.back()->forwards(std::to_string(i));
    devices.push_back(identity.deviceID);
  }
  for (const auto& device : devices) {
    const auto agent = cluster.holder(device, "agent");
    ASSERT_TRUE(agent.has_value()) << device;
    EXPECT_EQ(cluster.holder(device, "controller"), agent) << device;
  }
  std::string logs;
  for (const auto& node : cluster.nodes) logs += node->log();
  EXPECT_NE(logs.find("peer=127.0.0.3"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("event=proxy-header-refused"), std::string::npos) << logs;
}

// The configurations operators copy pass haproxy's own check as shipped, with
// only their certificate files put in place.
TEST(RelayCluster, TheShippedHaproxyConfigurationsPassHaproxysCheck) {
  const auto folder = fs::temp_directory_path() / ("brimvale-haproxy-check-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  Process certificate({(binaryDir() / "cmd" / "relay" / "brimvale-relay").string(), "dev-cert", "--out",
                       folder.string(), "--host", "relay-node.internal"},
                      {}, folder / "dev-cert.log");
  ASSERT_EQ(certificate.wait(), 0) << certificate.output();
  std::ofstream(folder / "relay.pem") << readFile(folder / "cert.pem") << readFile(folder / "key.pem");
  fs::copy_file(folder / "ca.pem", folder / "nodes-ca.pem");
  for (const auto layout : {Layout::affinity, Layout::passthrough}) {
    SCOPED_TRACE(layoutName(layout));
    auto text = readFile(fs::path(std::getenv("BRIMVALE_SOURCE_DIR")) / "packaging" / "haproxy" /
                         ("relay-" + layoutName(layout) + ".cfg"));
    if (layout == Layout::affinity) replaceAll(text, "/etc/haproxy/brimvale/", folder.string() + "/");
    const auto configuration = folder / (layoutName(layout) + ".cfg");
    std::ofstream(configuration) << text;
    Process check({"/usr/sbin/haproxy", "-c", "-f", configuration.string()}, {}, folder / "check.log");
    EXPECT_EQ(check.wait(), 0) << check.output();
    EXPECT_EQ(check.output().find("WARNING"), std::string::npos) << check.output();
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace brimvale::e2e
