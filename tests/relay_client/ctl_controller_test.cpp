// labels: relay ctl
// deps: brimvale_keychain
// wrapper: tests/relay_client/with-relay-and-secret-service
// timeout: 300
// brimvale-ctl's controller verbs end to end: a real relay, a real Secret Service,
// and an agent scripted here that answers through the relay like the real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <thread>

#include "core/crypto.h"
#include "core/json.h"
#include "relay_client/relay_api.h"
#include "relay_client/relay_socket.h"
#include "tests/relay_client/test_server.h"

extern char** environ;

namespace brimvale {
namespace {

namespace asio = test::asio;
using asio::awaitable;

// How the scripted agent behaves and what it saw.
struct AgentScript {
  AgentCredentials credentials;
  bool silent = false;
  bool calibrated = true;
  LockOutcome outcome = LockOutcome::confirmed;
  std::vector<Message> received;
  std::string bootID = newUUID();
  std::string revision = newUUID();
};

Message snapshot(const AgentScript& script, MessageKind kind, const std::string& replyTo) {
  Message reply(script.credentials.pairing.deviceID, kind, Time::now(), replyTo);
  reply.bootID = script.bootID;
  reply.revision = script.revision;
  reply.state = LockState::unlocked;
  reply.observedAt = Time::now();
  reply.calibrated = script.calibrated;
  reply.accessibilityGranted = true;
  reply.deviceInfo = DeviceInformation{"Scripted desk", "Test model", "Linux 1.0", "0.1.0 (1)"};
  return reply;
}

// Answers hellos, status requests and lock commands the way the agent does.
awaitable<void> scriptedAgent(RelaySocket& socket, AgentScript& script) {
  auto& agent = script.credentials;
  for (;;) {
    const std::string frame = co_await socket.receive();
    if (RelaySocket::isNotice(frame) || script.silent) continue;
    std::optional<PairHello> hello;
    try {
      hello = pairHelloFromJSON(json::parse(frame));
    } catch (const JSONError&) {
    }
    if (hello && hello->type == "pair") {
      DeviceCrypto::verify(*hello, agent, Time::now());
      if (!agent.controllerPublicKey) {
        agent.controllerPublicKey = hello->controllerPublicKey;
        agent.controllerTokenHash = hello->controllerTokenHash;
        agent.pairing.pairSecret.clear();
        agent.pairing.pairToken.clear();
      }
      const SecureChannel channel(agent.privateKey, hello->controllerPublicKey, agent.pairing.deviceID,
                                  SecureChannel::Role::agent);
      const std::string sealed = channel.seal(snapshot(script, MessageKind::paired, hello->id));
      co_await socket.send(sealed);
      continue;
    }
    const SecureChannel channel(agent.privateKey, agent.controllerPublicKey.value(), agent.pairing.deviceID,
                                SecureChannel::Role::agent);
    Message message = channel.open(frame);
    message.validate(agent.pairing.deviceID, Time::now());
    script.received.push_back(message);
    Message reply =
        snapshot(script, message.kind == MessageKind::lock ? MessageKind::lockResult : MessageKind::status,
                 message.id);
    if (message.kind == MessageKind::lock) reply.outcome = script.outcome;
    const std::string sealed = channel.seal(reply);
    co_await socket.send(sealed);
  }
}

struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
  boost::json::object json() const { return boost::json::parse(out).as_object(); }
};

class ControllerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* origin = std::getenv("BRIMVALE_TEST_RELAY");
    if (origin == nullptr) GTEST_SKIP() << "run through tests/relay_client/with-relay-and-secret-service";
    relay_ = origin;
    program_ = std::string(std::getenv("BRIMVALE_BINARY_DIR")) + "/cmd/ctl/brimvale-ctl";
    script_.credentials = DeviceCrypto::newAgent(relay_, "Scripted desk");
    script_.credentials.pairing.routeToken =
        test::runClient(io_, RelayAPI::enrollPublic(script_.credentials));
    socket_.connect(relay_, script_.credentials.pairing.deviceID, "agent", script_.credentials.agentToken,
                    script_.credentials.pairing.routeToken);
    asio::co_spawn(io_, scriptedAgent(socket_, script_), asio::detached);
  }

  // Runs brimvale-ctl with `input` on its standard input while the scripted agent
  // keeps answering on this thread.
  CtlRun ctl(const std::vector<std::string>& arguments, const std::string& input = "") {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{program_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    CtlRun result;
    std::atomic<bool> done = false;
    std::thread child([&] {
      (void)!::write(in[1], input.data(), input.size());
      ::close(in[1]);
      auto drain = [](int fd, std::string& into) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
          into.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
      };
      std::thread errors([&] { drain(err[0], result.err); });
      drain(out[0], result.out);
      errors.join();
      int status = 0;
      ::waitpid(pid, &status, 0);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      done = true;
    });
    while (!done) test::settle(io_, std::chrono::milliseconds(20));
    child.join();
    return result;
  }

  std::string relay_;
  std::string program_;
  asio::io_context io_;
  AgentScript script_;
  RelaySocket socket_{io_.get_executor()};
};

TEST_F(ControllerCommandTest, PairStatusLockDevicesAndForget) {
  const std::string link = script_.credentials.pairing.link();

  // Pairing: the link arrives on standard input, never on the command line.
  auto paired = ctl({"pair", "--json"}, "  " + link + "\n");
  ASSERT_EQ(paired.status, 0) << paired.out << paired.err;
  auto pairedJSON = paired.json();
  EXPECT_EQ(pairedJSON.at("deviceID").as_string(), script_.credentials.pairing.deviceID);
  EXPECT_EQ(pairedJSON.at("device").at("name").as_string(), "Scripted desk");
  ASSERT_TRUE(script_.credentials.controllerPublicKey.has_value());
  EXPECT_EQ(pairedJSON.at("agentFingerprint").as_string(),
            *DeviceCrypto::fingerprint(script_.credentials.pairing.agentPublicKey));
  EXPECT_EQ(pairedJSON.at("controllerFingerprint").as_string(),
            *DeviceCrypto::fingerprint(*script_.credentials.controllerPublicKey));
  EXPECT_EQ(paired.out.find(script_.credentials.privateKey), std::string::npos);

  // The same link again: the relay has already been claimed.
  auto again = ctl({"pair", "--json"}, link);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.json().at("error").as_string(), "409");

  auto devices = ctl({"devices", "--json"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  const auto devicesJSON = devices.json();
  const auto& list = devicesJSON.at("devices").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("paired").as_bool(), true);

  // Status: DEVICE may be left out with one paired device.
  auto status = ctl({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  auto statusJSON = status.json();
  EXPECT_EQ(statusJSON.at("state").as_string(), "unlocked");
  EXPECT_EQ(statusJSON.at("bootID").as_string(), script_.bootID);
  EXPECT_EQ(statusJSON.at("revision").as_string(), script_.revision);
  EXPECT_EQ(statusJSON.at("calibrated").as_bool(), true);
  EXPECT_EQ(statusJSON.at("device").at("model").as_string(), "Test model");
  ASSERT_FALSE(script_.received.empty());
  EXPECT_EQ(script_.received.back().kind, MessageKind::statusRequest);
  EXPECT_TRUE(script_.received.back().deviceInfo.has_value());

  // Lock: a status first, then the command echoing what that status said.
  script_.received.clear();
  auto locked = ctl({"lock", "--json", script_.credentials.pairing.deviceID});
  ASSERT_EQ(locked.status, 0) << locked.out << locked.err;
  EXPECT_EQ(locked.json().at("outcome").as_string(), "confirmed");
  ASSERT_EQ(script_.received.size(), 2u);
  EXPECT_EQ(script_.received[1].kind, MessageKind::lock);
  EXPECT_EQ(script_.received[1].bootID, script_.bootID);
  EXPECT_EQ(script_.received[1].revision, script_.revision);

  // Outcomes other than a confirmed lock, and a refusal before any command.
  script_.outcome = LockOutcome::unconfirmed;
  auto unconfirmed = ctl({"lock", "--json"});
  EXPECT_EQ(unconfirmed.status, 1);
  EXPECT_EQ(unconfirmed.json().at("outcome").as_string(), "unconfirmed");
  script_.calibrated = false;
  script_.received.clear();
  auto refused = ctl({"lock", "--json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.json().at("error").as_string(), "lockNotAllowed");
  EXPECT_EQ(script_.received.size(), 1u);  // only the status request

  // An agent that does not answer: exit 3 once the 12-second window has closed.
  script_.silent = true;
  auto silent = ctl({"status", "--json"});
  EXPECT_EQ(silent.status, 3);
  EXPECT_EQ(silent.json().at("error").as_string(), "unavailable");
  script_.silent = false;

  auto unknown = ctl({"status", "--json", "no-such-device"});
  EXPECT_EQ(unknown.status, 2);

  auto forgotten = ctl({"forget", "--json", script_.credentials.pairing.deviceID});
  ASSERT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(ctl({"devices", "--json"}).json().at("devices").as_array().size(), 0u);
  EXPECT_EQ(ctl({"status", "--json"}).status, 2);
}

}  // namespace
}  // namespace brimvale
