// labels: relay
// wrapper: scripts/with-relay
// The relay client against a real brimvale-relay (started by scripts/with-relay on
// 127.0.0.1 with a development CA that SSL_CERT_FILE names).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/crypto.h"
#include "relay_client/relay_api.h"
#include "relay_client/relay_socket.h"
#include "tests/relay_client/test_server.h"

namespace brimvale {
namespace {

namespace asio = test::asio;
using asio::awaitable;

// Empty when the variable is not set, which SetUp takes as the sign to skip.
std::string relayOrigin() {
  const char* origin = std::getenv("BRIMVALE_TEST_RELAY");
  return origin != nullptr ? origin : "";
}

// An enrollment token issued by the relay's operator command.
std::string issueToken() {
  // popen hands the command to a shell, so both paths are quoted to survive spaces.
  const std::string command = std::string("\"") + std::getenv("BRIMVALE_RELAY_PROGRAM") +
                              "\" issue-token --data \"" + std::getenv("BRIMVALE_RELAY_DATA") + "\"";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Also empty when the command could not be started or printed nothing; the caller asserts on
  // that before using the token.
  return out;
}

// All calls and sockets of a test run on `io_`, and run() drives it until the given coroutine has
// finished, so the steps of a test happen strictly one after another.
class RelayIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (relayOrigin().empty()) GTEST_SKIP() << "run through scripts/with-relay";
  }

  template <class T>
  T run(awaitable<T> work) {
    return test::runClient(io_, std::move(work));
  }

  // An agent registered through public enrollment, with its route token filled in.
  AgentCredentials enrolledAgent() {
    auto agent = DeviceCrypto::newAgent(relayOrigin(), "Integration desk");
    agent.pairing.routeToken = run(RelayAPI::enrollPublic(agent));
    agent.registered = true;
    return agent;
  }

  // The next frame that is not a relay notice.
  std::string nextMessage(RelaySocket& socket) {
    // The relay mixes its own notices into the stream at times that a test cannot predict, so they
    // are skipped here instead of being counted.
    for (;;) {
      auto text = run(socket.receive());
      if (!RelaySocket::isNotice(text)) return text;
    }
  }

  // Returns 0 when the call succeeds. Only a RelayError becomes a number; a connection or protocol
  // error passes through and fails the test.
  static int relayStatus(const std::function<void()>& call) {
    try {
      call();
    } catch (const RelayError& error) {
      return error.code();
    }
    return 0;
  }

  asio::io_context io_;
};

TEST_F(RelayIntegrationTest, EnrollmentClaimAndRevocation) {
  auto agent = enrolledAgent();
  EXPECT_EQ(agent.pairing.routeToken.size(), 43u);
  // Enrolling the same device a second time is a conflict, even with the same agent token.
  EXPECT_EQ(relayStatus([&] { run(RelayAPI::enrollPublic(agent)); }), 409);

  // A custom relay's enrollment: the route token is derived on both sides.
  auto custom = DeviceCrypto::newAgent(relayOrigin(), "Custom desk");
  const std::string enrollmentToken = issueToken();
  ASSERT_FALSE(enrollmentToken.empty());
  run(RelayAPI::enroll(custom, enrollmentToken));
  auto stranger = DeviceCrypto::newAgent(relayOrigin(), "Stranger");
  // A token that the relay did not issue may be answered with 401 or 403; the client has the same
  // text for both.
  const int refused = relayStatus([&] { run(RelayAPI::enroll(stranger, "never-issued")); });
  EXPECT_TRUE(refused == 401 || refused == 403) << refused;

  const auto controller = DeviceCrypto::newController(agent.pairing);
  run(RelayAPI::claim(controller));
  // Made from the same pairing as the first controller, whose claim has already taken the device.
  const auto intruder = DeviceCrypto::newController(agent.pairing);
  EXPECT_EQ(relayStatus([&] { run(RelayAPI::claim(intruder)); }), 409);

  const std::string path = "/v1/devices/" + agent.pairing.deviceID;
  // Any refusal will do here, but the device has to survive it, as the next call deletes it with
  // the right token.
  EXPECT_NE(relayStatus([&] {
              run(RelayAPI::request(relayOrigin(), path, "DELETE", "wrong", agent.pairing.routeToken, {}));
            }),
            0);
  // Not wrapped in relayStatus, so a refusal would throw and fail the test.
  run(RelayAPI::request(relayOrigin(), path, "DELETE", agent.agentToken, agent.pairing.routeToken, {}));

  // The revoked agent cannot open its socket any more.
  RelaySocket socket(io_.get_executor());
  // connect reports nothing itself; the refusal comes out of the first receive.
  socket.connect(relayOrigin(), agent.pairing.deviceID, "agent", agent.agentToken, agent.pairing.routeToken);
  EXPECT_THROW(run(socket.receive()), boost::system::system_error);
}

TEST_F(RelayIntegrationTest, FramesTravelBothWaysAndANewConnectionReplacesTheOld) {
  auto agent = enrolledAgent();
  const auto controller = DeviceCrypto::newController(agent.pairing);
  run(RelayAPI::claim(controller));

  RelaySocket agentSocket(io_.get_executor());
  agentSocket.connect(relayOrigin(), agent.pairing.deviceID, "agent", agent.agentToken,
                      agent.pairing.routeToken);
  // Reading the greeting first also shows that the relay has accepted the agent before the
  // controller starts sending.
  EXPECT_TRUE(RelaySocket::isNotice(run(agentSocket.receive())));  // the relay greets every connection

  RelaySocket controllerSocket(io_.get_executor());
  controllerSocket.connect(relayOrigin(), agent.pairing.deviceID, "controller", controller.token,
                           agent.pairing.routeToken);
  EXPECT_TRUE(RelaySocket::isNotice(run(controllerSocket.receive())));

  run(controllerSocket.send("from the controller"));
  EXPECT_EQ(nextMessage(agentSocket), "from the controller");
  // The largest frame the client allows has to arrive whole, so the limits along the way must not
  // be lower than this one.
  run(agentSocket.send(std::string(RelaySocket::maximumFrameBytes, 'a')));
  EXPECT_EQ(nextMessage(controllerSocket), std::string(RelaySocket::maximumFrameBytes, 'a'));
  run(agentSocket.ping());

  // A second agent connection takes the slot; the first one is closed by the relay.
  RelaySocket replacement(io_.get_executor());
  replacement.connect(relayOrigin(), agent.pairing.deviceID, "agent", agent.agentToken,
                      agent.pairing.routeToken);
  EXPECT_TRUE(RelaySocket::isNotice(run(replacement.receive())));
  // Frames may still be queued ahead of the close, so the loop reads until receive throws.
  EXPECT_THROW(
      {
        for (;;) run(agentSocket.receive());
      },
      boost::system::system_error);
  // The controller's connection was not touched by the change, and its next frame has to reach the
  // new agent socket.
  run(controllerSocket.send("to the replacement"));
  EXPECT_EQ(nextMessage(replacement), "to the replacement");

  // Wrong credentials never get a socket.
  RelaySocket stranger(io_.get_executor());
  // The device and route token are right and only the controller token is wrong, so the refusal
  // rests on that token alone.
  stranger.connect(relayOrigin(), agent.pairing.deviceID, "controller", "not-the-token",
                   agent.pairing.routeToken);
  EXPECT_THROW(run(stranger.receive()), boost::system::system_error);
}

}  // namespace
}  // namespace brimvale
