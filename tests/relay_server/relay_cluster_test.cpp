// labels: relay cluster
// timeout: 600
// Two real brimvale-relay nodes on one PostgreSQL database and a NATS cluster of
// two servers, all started here: what crosses nodes (frames, presence,
// replacement, revocation) and what a node does when NATS goes away or stalls.
// The NATS servers take TLS clients with certificates only and then a login,
// as a production cluster should.
#include <gtest/gtest.h>

#include <thread>

#include "tests/relay_server/nats_cluster.h"
#include "tests/relay_server/postgres_server.h"
#include "tests/relay_server/relay_client.h"

namespace brimvale {
namespace {

using namespace brimvale::testing;
using relay::testing::NatsCluster;
using relay::testing::PostgresServer;

// try_again_later: the client reconnects, through the load balancer to a node
// that reaches NATS.
constexpr int clusterUnavailableCode = 1013;

// The nodes' NATS login (from a credentials file) and a second account that
// logs in with an NKey (a fixed test key pair: public key, then seed).
constexpr const char* nodeUser = "relay-node";
constexpr const char* nodePassword = "n0de-pa55-Vq7x";
constexpr const char* nodeNKey = "UB43KVROR7TFJ6KAPCYRF2FJROTZAH4FHLTJLPWX4DRZCC5NASLGJBFE";
constexpr const char* nodeSeed = "SUAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5CQ";

class RelayCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("brimvale-cluster-test-" + std::to_string(::getpid())));
    fs::create_directories(*root_);
    ASSERT_EQ(runRelayCommand({"dev-cert", "--out", (*root_ / "tls").string()}).first, 0);
    {
      std::ofstream file(*root_ / "nats-credentials");
      file << "# this node's NATS login\nuser = " << nodeUser << "\npassword = " << nodePassword << "\n";
    }
    fs::permissions(*root_ / "nats-credentials", fs::perms::owner_read | fs::perms::owner_write);
    postgres_ = new PostgresServer();
    const std::string permissions = NatsCluster::nodePermissions;
    nats_ = new NatsCluster(
        2, NatsCluster::Security{*root_ / "tls",
                                 {"{user: \"" + std::string(nodeUser) + "\", password: \"" + nodePassword +
                                      "\", " + permissions + "}",
                                  "{nkey: \"" + std::string(nodeNKey) + "\", " + permissions + "}"}});
  }

  // How a node reaches the NATS servers: TLS with the test authority, the
  // node's certificate, and the credentials file unless `credentialsFile` is
  // false (then they come from the environment).
  static std::vector<std::string> natsOptions(int node, bool credentialsFile) {
    const auto tls = *root_ / "tls";
    std::vector<std::string> credentials;
    if (credentialsFile) credentials = {"--cluster-credentials", (*root_ / "nats-credentials").string()};
    std::vector<std::string> options = {"--cluster",      nats_->url(node) + "," + nats_->url(1 - node),
                                        "--cluster-ca",   (tls / "ca.pem").string(),
                                        "--cluster-cert", (tls / "cert.pem").string(),
                                        "--cluster-key",  (tls / "key.pem").string()};
    options.insert(options.end(), credentials.begin(), credentials.end());
    return options;
  }
  static void TearDownTestSuite() {
    delete nats_;
    delete postgres_;
    std::error_code ignored;
    fs::remove_all(*root_, ignored);
    delete root_;
  }

  void SetUp() override {
    store_ = postgres_->createDatabase("cluster_" + std::to_string(++databases_));
    // Each node prefers its own NATS server, so stopping one moves exactly one node.
    secrets = {nodePassword, nodeSeed};
    for (int node = 0; node < 2; ++node) startNode(node);
  }

  // Node `node` (0 = A, 1 = B), started again if it runs.
  void startNode(int node, bool credentialsFile = true, const std::vector<std::string>& extra = {}) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto folder = *root_ / test->name() / std::string(1, char('a' + node)) / "data";
    fs::create_directories(folder.parent_path());
    if (nodes[node]) {
      EXPECT_EQ(nodes[node]->terminate(), 0) << nodes[node]->log();
    }
    auto options = natsOptions(node, credentialsFile);
    options.insert(options.end(), {"--store", store_, "--public-enrollment", "--rate-limit", "0"});
    options.insert(options.end(), extra.begin(), extra.end());
    nodes[node] = std::make_unique<RelayProcess>(*root_ / "tls", folder, options);
    clients[node] = std::make_unique<Client>(nodes[node]->port(), *root_ / "tls" / "ca.pem");
  }

  void TearDown() override {
    for (auto& node : nodes) {
      EXPECT_EQ(node->terminate(), 0) << node->log();
      const auto log = node->log();
      for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos);
    }
  }

  // Enrolled through node A, claimed through node B: both see one store.
  Identity paired() {
    Identity identity{newUUID()};
    auto answer = clients[0]->request(http::verb::post, "/v1/enroll", identity.agentToken, std::nullopt,
                                      identity.enrollment(std::stoll(nowPlus(300'000))));
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status == 200)
      identity.routeToken = boost::json::parse(answer.body).at("routeToken").as_string().c_str();
    answer = clients[1]->request(http::verb::post, "/v1/devices/" + identity.deviceID + "/claim",
                                 identity.pairToken, identity.routeToken, identity.claimBody());
    EXPECT_EQ(answer.status, 200) << answer.body;
    secrets.insert(secrets.end(), {identity.agentToken, identity.pairToken, identity.controllerToken,
                                   identity.routeToken, DeviceCrypto::tokenHash(identity.pairToken)});
    return identity;
  }

  // A socket of `role` opened on node `node` (0 = A, 1 = B).
  std::unique_ptr<Socket> open(int node, const Identity& device, const std::string& role) {
    auto socket = std::make_unique<Socket>(*clients[node]);
    const auto& token = role == "agent" ? device.agentToken : device.controllerToken;
    EXPECT_EQ(socket->open(device.deviceID, role, token, device.routeToken), 101);
    return socket;
  }

  // The device's agent on node A, then its controller on node B: each told of the other.
  std::pair<std::unique_ptr<Socket>, std::unique_ptr<Socket>> acrossNodes(const Identity& device) {
    auto agent = open(0, device, "agent");
    EXPECT_EQ(agent->next(), notice("connected", "absent"));
    auto controller = open(1, device, "controller");
    EXPECT_EQ(controller->next(), notice("connected", "present"));
    EXPECT_EQ(agent->next(), notice("peer", "present"));
    return {std::move(agent), std::move(controller)};
  }

  // Its log shows that it reconnected to NATS.
  bool waitRejoined(int node, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (nodes[node]->log().find("event=cluster-up held=") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  int ready(int node) { return clients[node]->request(http::verb::get, "/readyz", std::nullopt).status; }

  // Polls /readyz of `node` until it answers `status`.
  bool waitReady(int node, int status, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ready(node) != status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  static fs::path* root_;
  static PostgresServer* postgres_;
  static NatsCluster* nats_;
  static int databases_;
  std::string store_;
  std::unique_ptr<RelayProcess> nodes[2];
  std::unique_ptr<Client> clients[2];
  std::vector<std::string> secrets;
};

fs::path* RelayCluster::root_ = nullptr;
PostgresServer* RelayCluster::postgres_ = nullptr;
NatsCluster* RelayCluster::nats_ = nullptr;
int RelayCluster::databases_ = 0;

TEST_F(RelayCluster, FramesAndPresenceCrossNodesBothWaysExactlyOnce) {
  const auto device = paired();
  auto [agent, controller] = acrossNodes(device);

  for (int i = 0; i < 5; ++i) {
    controller->send("command " + std::to_string(i));
    agent->send("answer " + std::to_string(i));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(agent->next(), "command " + std::to_string(i));
    EXPECT_EQ(controller->next(), "answer " + std::to_string(i));
  }
  // Nothing twice.
  EXPECT_FALSE(agent->next(300ms));
  EXPECT_FALSE(controller->next(300ms));

  controller->close();
  EXPECT_EQ(agent->next(), notice("peer", "absent"));
  // The agent's next controller, on either node, is announced again.
  auto again = open(1, device, "controller");
  EXPECT_EQ(again->next(), notice("connected", "present"));
  EXPECT_EQ(agent->next(), notice("peer", "present"));
}

TEST_F(RelayCluster, FramesSentRightAfterOpeningReachAPeerOnAnotherNode) {
  // A client may speak as soon as its socket opens, before its node has heard
  // from the others where the peer is; those frames are not lost.
  const auto device = paired();
  auto agent = open(0, device, "agent");
  EXPECT_EQ(agent->next(), notice("connected", "absent"));
  auto controller = open(1, device, "controller");
  controller->send("first");
  controller->send("second");
  EXPECT_EQ(controller->next(), notice("connected", "present"));
  EXPECT_EQ(agent->next(), notice("peer", "present"));
  EXPECT_EQ(agent->next(), "first");
  EXPECT_EQ(agent->next(), "second");
  EXPECT_FALSE(agent->next(300ms));
}

TEST_F(RelayCluster, ABurstLargerThanOneReadOfTheNatsSocketArrivesWhole) {
  // The receiving node reads its NATS socket in pieces; what is left after one
  // piece must not wait for more traffic to arrive.
  const auto device = paired();
  auto [agent, controller] = acrossNodes(device);
  constexpr int frames = 60;
  for (int i = 0; i < frames; ++i) agent->send(std::to_string(i) + std::string(7000, 'x'));
  for (int i = 0; i < frames; ++i) {
    const auto frame = controller->next(3s);
    ASSERT_TRUE(frame) << "frame " << i << " of " << frames << " did not arrive";
    EXPECT_EQ(*frame, std::to_string(i) + std::string(7000, 'x'));
  }
}

TEST_F(RelayCluster, ANewerConnectionOnAnotherNodeReplacesTheOlderOne) {
  const auto device = paired();
  auto controller = open(1, device, "controller");
  EXPECT_EQ(controller->next(), notice("connected", "absent"));
  auto first = open(0, device, "agent");
  EXPECT_EQ(first->next(), notice("connected", "present"));
  EXPECT_EQ(controller->next(), notice("peer", "present"));

  auto second = open(1, device, "agent");
  EXPECT_TRUE(first->waitEnded());
  EXPECT_EQ(first->closeCode(), 4000);
  EXPECT_EQ(second->next(), notice("connected", "present"));
  EXPECT_EQ(controller->next(), notice("peer", "present"));
  controller->send("to the newer agent");
  EXPECT_EQ(second->next(), "to the newer agent");
  // The replaced connection leaving is no absence; the newer one holds the role.
  EXPECT_FALSE(controller->next(500ms));
  second->send("from the newer agent");
  EXPECT_EQ(controller->next(), "from the newer agent");
}

TEST_F(RelayCluster, TwoSimultaneousConnectionsForOneRoleEndWithExactlyOneAlive) {
  const auto device = paired();
  auto controller = open(0, device, "controller");
  EXPECT_EQ(controller->next(), notice("connected", "absent"));
  for (int round = 0; round < 5; ++round) {
    // One client per node: their handshakes run at the same time in two threads.
    Client onA(nodes[0]->port(), *root_ / "tls" / "ca.pem");
    Client onB(nodes[1]->port(), *root_ / "tls" / "ca.pem");
    Socket a(onA);
    Socket b(onB);
    int opened[2] = {0, 0};
    std::thread openA(
        [&] { opened[0] = a.open(device.deviceID, "agent", device.agentToken, device.routeToken); });
    std::thread openB(
        [&] { opened[1] = b.open(device.deviceID, "agent", device.agentToken, device.routeToken); });
    openA.join();
    openB.join();
    ASSERT_EQ(opened[0], 101);
    ASSERT_EQ(opened[1], 101);
    // Past the repeated claim, whichever side first missed the other.
    a.waitEnded(2000ms);
    b.waitEnded(2000ms);
    ASSERT_NE(a.ended, b.ended) << "round " << round;
    auto& survivor = a.ended ? b : a;
    EXPECT_EQ((a.ended ? a : b).closeCode(), 4000);
    // The controller reaches the survivor, and only it.
    while (controller->next(200ms)) {
    }
    const auto text = "round " + std::to_string(round);
    controller->send(text);
    std::optional<std::string> got;
    while ((got = survivor.next()) && got->starts_with(R"({"relay")")) {
    }
    EXPECT_EQ(got, text);
  }
}

TEST_F(RelayCluster, DeletionOnOneNodeClosesTheSocketsHeldByTheOther) {
  const auto device = paired();
  auto agent = open(0, device, "agent");
  auto controller = open(0, device, "controller");
  EXPECT_EQ(clients[1]
                ->request(http::verb::delete_, "/v1/devices/" + device.deviceID, device.agentToken,
                          device.routeToken)
                .status,
            200);
  EXPECT_TRUE(agent->waitEnded());
  EXPECT_EQ(agent->closeCode(), 4001);
  EXPECT_TRUE(controller->waitEnded());
  EXPECT_EQ(controller->closeCode(), 4001);
}

TEST_F(RelayCluster, WithoutNatsOnlyLocalPairsAreServedUntilItReturns) {
  const auto split = paired();
  auto agent = open(0, split, "agent");
  auto controller = open(1, split, "controller");
  const auto local = paired();
  auto localAgent = open(0, local, "agent");
  auto localController = open(0, local, "controller");
  for (auto* socket : {agent.get(), controller.get(), localAgent.get(), localController.get()})
    while (socket->next(300ms)) {
    }

  // Node A's NATS server goes: A moves to the other one and forwarding goes on.
  nats_->stop(0);
  ASSERT_TRUE(waitRejoined(0));
  EXPECT_EQ(ready(0), 200);
  controller->send("after fail-over");
  EXPECT_EQ(agent->next(), "after fail-over");
  agent->send("answer after fail-over");
  EXPECT_EQ(controller->next(), "answer after fail-over");
  EXPECT_FALSE(agent->ended);
  nats_->start(0);
  nats_->waitForRoutes();

  // No NATS at all: sockets whose peer is on the other node are closed so their
  // clients reconnect elsewhere; the pair on node A goes on; A is not ready.
  nats_->stop(0);
  nats_->stop(1);
  // A frame for the other node meanwhile closes its sender rather than vanish.
  ASSERT_TRUE(waitReady(0, 503));
  agent->send("into the void");
  EXPECT_TRUE(agent->waitEnded(10s));
  EXPECT_NE(nodes[0]->log().find("event=cluster-unavailable device=" + split.deviceID), std::string::npos);
  EXPECT_EQ(agent->closeCode(), clusterUnavailableCode);
  EXPECT_TRUE(controller->waitEnded(10s));
  EXPECT_EQ(controller->closeCode(), clusterUnavailableCode);
  localController->send("still here");
  EXPECT_EQ(localAgent->next(), "still here");
  localAgent->send("and back");
  EXPECT_EQ(localController->next(), "and back");
  const auto notReady = clients[0]->request(http::verb::get, "/readyz", std::nullopt);
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, R"({"error":"cluster"})");
  EXPECT_EQ(clients[0]->request(http::verb::get, "/healthz", std::nullopt).status, 200);

  // NATS returns: the nodes are ready again and pair across each other.
  nats_->start(0);
  nats_->start(1);
  nats_->waitForRoutes();
  ASSERT_TRUE(waitReady(0, 200));
  ASSERT_TRUE(waitReady(1, 200));
  auto agentAgain = open(0, split, "agent");
  auto controllerAgain = open(1, split, "controller");
  // Right after the servers' routes formed, a hello may miss the agent's node
  // once; its repeat a moment later finds it.
  const auto greeting = controllerAgain->next();
  if (greeting != notice("connected", "present")) {
    EXPECT_EQ(greeting, notice("connected", "absent"));
    EXPECT_EQ(controllerAgain->next(), notice("peer", "present"));
  }
  controllerAgain->send("back again");
  std::optional<std::string> got;
  while ((got = agentAgain->next()) && got->starts_with(R"({"relay")")) {
  }
  EXPECT_EQ(got, "back again");
  EXPECT_FALSE(localAgent->ended);
}

TEST_F(RelayCluster, ANodeLogsInWithAnNKeyFromTheEnvironment) {
  ::setenv("BRIMVALE_NATS_NKEY", nodeNKey, 1);
  ::setenv("BRIMVALE_NATS_SEED", nodeSeed, 1);
  startNode(0, false);
  ::unsetenv("BRIMVALE_NATS_NKEY");
  ::unsetenv("BRIMVALE_NATS_SEED");
  const auto device = paired();
  auto [agent, controller] = acrossNodes(device);
  agent->send("signed in");
  EXPECT_EQ(controller->next(), "signed in");
  controller->send("and answered");
  EXPECT_EQ(agent->next(), "and answered");
}

TEST_F(RelayCluster, NatsServersRefuseANodeWithoutItsCredentialsOrThatDistrustsThem) {
  const auto tls = *root_ / "tls";
  const auto other = *root_ / "other-tls";
  ASSERT_EQ(runRelayCommand({"dev-cert", "--out", other.string()}).first, 0);
  {
    std::ofstream file(*root_ / "wrong-credentials");
    file << "user = " << nodeUser << "\npassword = not-" << nodePassword << "\n";
  }
  const auto url = nats_->url(0);
  const auto credentials = (*root_ / "nats-credentials").string();
  const auto ca = (tls / "ca.pem").string();
  const auto cert = (tls / "cert.pem").string();
  const auto key = (tls / "key.pem").string();
  const struct {
    const char* what;
    std::vector<std::string> options;
  } cases[] = {
      {"no credentials", {"--cluster-ca", ca, "--cluster-cert", cert, "--cluster-key", key}},
      {"a wrong password",
       {"--cluster-credentials", (*root_ / "wrong-credentials").string(), "--cluster-ca", ca,
        "--cluster-cert", cert, "--cluster-key", key}},
      {"no client certificate", {"--cluster-credentials", credentials, "--cluster-ca", ca}},
      {"a client certificate from another authority",
       {"--cluster-credentials", credentials, "--cluster-ca", ca, "--cluster-cert",
        (other / "cert.pem").string(), "--cluster-key", (other / "key.pem").string()}},
      // The node does not trust the servers' certificate, or not for this name.
      {"another authority",
       {"--cluster-credentials", credentials, "--cluster-ca", (other / "ca.pem").string(), "--cluster-cert",
        cert, "--cluster-key", key}},
      {"another server name",
       {"--cluster-credentials", credentials, "--cluster-ca", ca, "--cluster-cert", cert, "--cluster-key",
        key, "--cluster-server-name", "nats.example.net"}},
  };
  for (const auto& [what, options] : cases) {
    std::vector<std::string> arguments = {"serve",      "--listen", "127.0.0.1:0",
                                          "--tls-cert", cert,       "--tls-key",
                                          key,          "--data",   (*root_ / "refused").string(),
                                          "--cluster",  url};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto [status, output] = runRelayCommand(arguments, true);
    EXPECT_EQ(status, 1) << what << ": " << output;
    EXPECT_NE(output.find("NATS"), std::string::npos) << what << ": " << output;
    EXPECT_EQ(output.find(nodePassword), std::string::npos) << what << ": " << output;
  }
}

TEST_F(RelayCluster, ASenderIsClosedOnceFramesPileUpForAStalledNatsServer) {
  // Node A's NATS server stops reading without closing its connection: A only
  // notices by missed pings, seconds later. Meanwhile frames gather in libnats'
  // buffer, to be lost with the connection; past a cap their sender is closed
  // (1013) so its client reconnects instead of losing them unaware.
  startNode(0, true, {"--frame-rate", "0"});
  const auto device = paired();
  auto [agent, controller] = acrossNodes(device);
  nats_->pause(0);
  int sent = 0;
  agent->sendInBackground(std::make_shared<std::string>(8000, 'x'), 4000, &sent);
  // Several MB fit in the sockets' buffers first; the stall is noticed only
  // after two unanswered pings (10-15 s).
  const bool closed = agent->waitEnded(20s);
  nats_->resume(0);
  ASSERT_TRUE(closed) << sent << " frames sent\n" << nodes[0]->log();
  EXPECT_EQ(agent->closeCode(), clusterUnavailableCode);
  const auto log = nodes[0]->log();
  // Closed for its backlog, before the stall was noticed.
  const auto backlog = log.find("event=cluster-backlog");
  EXPECT_NE(backlog, std::string::npos) << log;
  EXPECT_LT(backlog, log.find("event=cluster-down")) << log;
  nats_->waitForRoutes();
}

TEST(RelayClusterCommandLine, BadClusterURLsExitWithStatus2WithoutEchoingThem) {
  const auto folder = fs::temp_directory_path() / ("brimvale-cluster-cli-" + std::to_string(::getpid()));
  const std::vector<std::string> urls = {
      "nats://relay:s3cretpass@127.0.0.1:4222",
      "nats://s3cretpass@127.0.0.1:4222",
      "nats://127.0.0.1:4222,nats://relay:s3cretpass@127.0.0.1:4223",
      "http://127.0.0.1:4222/s3cretpass",
      "nats://127.0.0.1:4222/s3cretpass",
      "s3cretpass",
  };
  for (const auto& url : urls) {
    const auto [status, output] =
        runRelayCommand({"serve", "--listen", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--data",
                         folder.string(), "--cluster", url},
                        true);
    EXPECT_EQ(status, 2) << url;
    EXPECT_EQ(output.find("s3cretpass"), std::string::npos) << output;
  }
}

TEST(RelayClusterCommandLine, ANodeThatReachesNoNatsServerDoesNotStart) {
  const auto folder = fs::temp_directory_path() / ("brimvale-cluster-start-" + std::to_string(::getpid()));
  ASSERT_EQ(runRelayCommand({"dev-cert", "--out", (folder / "tls").string()}).first, 0);
  std::uint16_t closed = 0;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = acceptor.local_endpoint().port();
  }
  const auto [status, output] = runRelayCommand(
      {"serve", "--listen", "127.0.0.1:0", "--tls-cert", (folder / "tls" / "cert.pem").string(), "--tls-key",
       (folder / "tls" / "key.pem").string(), "--data", (folder / "data").string(), "--cluster",
       "nats://127.0.0.1:" + std::to_string(closed)},
      true);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("NATS"), std::string::npos) << output;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace brimvale
