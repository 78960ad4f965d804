// labels: e2e
// deps: brimvale_relay_client brimvale_keychain brimvale_agent brimvale_test_support
// wrapper: scripts/with-secret-service
// timeout: 240
//
// The whole system as separate processes: a real brimvale-relay on loopback with a
// development CA, a real brimvale-agent on the simulated session, and this test as
// the controller (it pairs, claims, and sends sealed frames, including frames a
// real controller would never send). The tests share one relay and one pairing and
// run in order; the last one revokes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/l10n.h"
#include "keychain/keychain_store.h"
#include "platform/local_device_information.h"
#include "relay_client/relay_api.h"
#include "relay_client/relay_error.h"
#include "relay_client/relay_socket.h"
#include "tests/support/e2e_harness.h"

namespace brimvale {
namespace {

using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes one device through its whole life: pairing, status and lock, rejected frames, sleep, a
// relay restart and revocation. The suite setup prepares certificate, relay, enrollment token,
// calibration and agent in that order, then builds the controller from the link the agent wrote. A
// test acts on the agent through sealed frames or words written to the FIFO, and checks both the
// decoded replies and the text in the agent's log. The second test claims the device and opens the
// controller's connection, which later tests use without setting it up, so they cannot run alone.
class RoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Pins the language on the test's side; agentEnvironment sets the same one for the agent. The
    // tests search the agent's output for texts they look up themselves, so the two must agree.
    L10n::setLanguageForTesting("en");
    const char* binary = std::getenv("BRIMVALE_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    bin = binary;
    // The process id in the name keeps two runs on one machine from sharing a folder.
    folder = fs::temp_directory_path() / ("brimvale-e2e-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fifo = folder / "session-control";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Has to finish before the relay starts, because serve is given cert.pem and key.pem from this
    // folder.
    Process certificate({relayProgram(), "dev-cert", "--out", (folder / "tls").string()}, {},
                        folder / "dev-cert.log");
    ASSERT_EQ(certificate.wait(), 0) << readFile(folder / "dev-cert.log");
    ::setenv("SSL_CERT_FILE", (folder / "tls" / "ca.pem").c_str(), 1);
    // Port 0 lets the system pick a free port, so the real address has to be read back from the
    // relay's output.
    startRelay("127.0.0.1:0");
    const auto listening = readFile(folder / "relay.out");
    const std::string marker = "listening on ";
    const auto at = listening.find(marker);
    ASSERT_NE(at, std::string::npos) << listening;
    const auto start = at + marker.size();
    origin = listening.substr(start, listening.find('\n', start) - start);
    listen = origin.substr(std::string("https://").size());

    // The output file of this process is itself the token file handed to the agent below. The data
    // folder must be the one the relay serves from.
    Process token({relayProgram(), "issue-token", "--data", (folder / "data").string()}, {},
                  folder / "token");
    ASSERT_EQ(token.wait(), 0);

    // One calibration makes the simulated build acceptable for lock commands.
    Process calibrate({agentProgram(), "calibrate"},
                      agentEnvironment({{"BRIMVALE_SIMULATED_UNLOCK_AFTER", "0.3"}}),
                      folder / "calibrate.log");
    ASSERT_EQ(calibrate.wait(), 0) << readFile(folder / "calibrate.log");

    // A link planted where the pairing link goes, pointing at a file others may
    // read: the pairing link must replace it, never follow it.
    std::ofstream(folder / "decoy") << "decoy";
    // The mode is set explicitly so that it does not depend on the umask of the run.
    fs::permissions(folder / "decoy", fs::perms(0644));
    fs::create_symlink(folder / "decoy", folder / "link");
    // This process is not finished once the link is out: it stays up to answer the hello and
    // serves the tests until restartAgent replaces it.
    agent = std::make_unique<Process>(
        std::vector<std::string>{agentProgram(), "pair", "--relay", origin, "--enrollment-token-file",
                                 (folder / "token").string(), "--link-file", (folder / "link").string()},
        agentEnvironment(), folder / "agent.log");
    // The link in the output is the signal to read the file, so the file has to be complete by the
    // time the agent prints it.
    ASSERT_TRUE(agent->waitFor("brimvale://pair#")) << agent->output();
    auto link = readFile(folder / "link");
    while (!link.empty() && link.back() == '\n') link.pop_back();
    controller =
        std::make_unique<Controller>(DeviceCrypto::newController(PairingPayload::parse(link, Time::now())));
  }

  // The folder goes last because the logs, the relay's data and the FIFO are in it. After a setup
  // that stopped early the pointers may still be null, and reset accepts that.
  static void TearDownTestSuite() {
    controller.reset();
    agent.reset();
    relay.reset();
    fs::remove_all(folder);
  }

  static std::string relayProgram() { return (bin / "cmd" / "relay" / "brimvale-relay").string(); }
  static std::string agentProgram() { return (bin / "cmd" / "agent" / "brimvale-agent").string(); }

  // emplace leaves an existing key alone, so a value passed in extra wins over the default given
  // here.
  static std::map<std::string, std::string> agentEnvironment(std::map<std::string, std::string> extra = {}) {
    extra.emplace("BRIMVALE_SESSION", "simulated");
    extra.emplace("BRIMVALE_SIMULATED_CONTROL", fifo.string());
    extra.emplace("LANGUAGE", "en");
    return extra;
  }

  // Can be called again with the same data folder, so what the relay stored outlives a restart.
  // With a fixed address the old relay must already be stopped: the new process is created before
  // the assignment lets go of the old one.
  static void startRelay(const std::string& address) {
    // Text left by an earlier relay must not satisfy the wait for "listening on".
    fs::remove(folder / "relay.out");
    relay = std::make_unique<Process>(
        std::vector<std::string>{relayProgram(), "serve", "--listen", address, "--tls-cert",
                                 (folder / "tls" / "cert.pem").string(), "--tls-key",
                                 (folder / "tls" / "key.pem").string(), "--data", (folder / "data").string(),
                                 "--rate-limit", "0"},
        std::map<std::string, std::string>{}, folder / "relay.out");
    ASSERT_TRUE(relay->waitFor("listening on")) << relay->output();
  }

  // Stops the old process first so that two agents never overlap, then uses run instead of pair,
  // which works from the stored credentials. It returns without waiting for a connection; callers
  // count the connected lines before the restart and wait for one more.
  static void restartAgent() {
    agent->stop();
    agent = std::make_unique<Process>(std::vector<std::string>{agentProgram(), "run"}, agentEnvironment(),
                                      folder / "agent.log");
  }

  // Writes one word to the simulated session's control channel.
  static void session(const std::string& word) {
    // Opening a FIFO for writing with O_NONBLOCK fails at once when no process has it open for
    // reading. Without the flag the test would hang if the agent were not listening.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string line = word + "\n";
    // A write this short to a pipe is never split, so anything but the full length is an error.
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }

  // Builds a new request with its own id on each call, so the agent does not see a repeat, and
  // passes that id on to pick out the matching reply.
  static Message status() {
    const auto request = controller->request(MessageKind::statusRequest);
    return controller->exchange(controller->channel().seal(request), request.id);
  }

  // The Chinese text is the lookup key; the result is the line in the current language as the
  // agent prints it.
  static std::string connected() { return "Connection: " + L10n::text("中继已连接"); }

  // The state is static because GoogleTest creates a new fixture object for each test, while
  // processes and pairing must carry over.
  static inline fs::path bin;
  static inline fs::path folder;
  static inline fs::path fifo;
  static inline std::string origin;
  static inline std::string listen;
  static inline std::unique_ptr<Process> relay;
  static inline std::unique_ptr<Process> agent;
  static inline std::unique_ptr<Controller> controller;
};

TEST_F(RoundTrip, ThePairingLinkFileIsNewAndPrivate) {
  struct stat info {};
  // lstat looks at the entry itself. stat would follow a surviving link and report the decoy,
  // which is a regular file too, and the next check would pass wrongly.
  ASSERT_EQ(::lstat((folder / "link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the planted symbolic link was followed";
  // The mask drops the file type bits: 0100600 becomes 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(folder / "decoy"), "decoy");
}

TEST_F(RoundTrip, PairingAnswersTheHelloAndSpendsTheOneTimeCode) {
  // A refused claim throws and ends the test here, before the connection is opened.
  controller->await(RelayAPI::claim(controller->credentials()));
  controller->connect();
  // The id is chosen here so that replyTo can show the answer belongs to this hello.
  const auto helloID = newUUID();
  // The hello is not sealed with the channel, unlike the later requests; the answer is already
  // opened with it.
  controller->send(boost::json::serialize(toJSON(DeviceCrypto::hello(controller->credentials(), helloID))));
  const auto frame = controller->next();
  ASSERT_TRUE(frame) << agent->output();
  const auto paired = controller->channel().open(*frame);
  EXPECT_EQ(paired.kind, MessageKind::paired);
  EXPECT_EQ(paired.replyTo, helloID);
  ASSERT_TRUE(agent->waitFor(L10n::text("已与控制端配对。")));

  // Reads the record the agent process wrote, since both use the same keychain. The wait above
  // makes sure the agent has reported the pairing first.
  const auto stored = KeychainStore().load<AgentCredentials>("agent");
  ASSERT_TRUE(stored);
  // Once pairing is done, the one-time secret and token must be gone from the stored record.
  EXPECT_TRUE(stored->pairing.pairSecret.empty());
  EXPECT_TRUE(stored->pairing.pairToken.empty());
  const auto controllerKey = DeviceCrypto::publicKey(controller->credentials().privateKey);
  EXPECT_EQ(stored->controllerPublicKey, controllerKey);

  // Both ends show the same two fingerprints.
  Process show({agentProgram(), "status"}, agentEnvironment(), folder / "status.log");
  ASSERT_EQ(show.wait(), 0);
  const auto output = show.output();
  EXPECT_NE(output.find(*DeviceCrypto::fingerprint(controllerKey)), std::string::npos) << output;
  EXPECT_NE(output.find(*DeviceCrypto::fingerprint(controller->credentials().pairing.agentPublicKey)),
            std::string::npos)
      << output;
}

TEST_F(RoundTrip, StatusDescribesThisComputerAndALockIsConfirmedOnce) {
  const auto reply = status();
  EXPECT_EQ(reply.kind, MessageKind::status);
  EXPECT_EQ(reply.state, LockState::unlocked);
  EXPECT_EQ(reply.calibrated, true);
  EXPECT_TRUE(reply.bootID && reply.revision && reply.observedAt && reply.accessibilityGranted);
  // Agent and test run on the same machine, so the test can work out the expected description
  // itself.
  EXPECT_EQ(reply.deviceInfo, LocalDeviceInformation::current());

  auto command = controller->request(MessageKind::lock);
  // A lock must name the boot and revision the controller last saw; the next test shows that
  // another revision is refused as a changed session.
  command.bootID = reply.bootID;
  command.revision = reply.revision;
  // Sealed once and kept, because the same bytes are sent three times below.
  const auto sealed = controller->channel().seal(command);
  const auto first = controller->exchange(sealed, command.id);
  EXPECT_EQ(first.outcome, LockOutcome::confirmed);
  EXPECT_EQ(first.state, LockState::locked);

  // The identical sealed frame again: answered, but never executed twice.
  session("unlock");
  EXPECT_EQ(controller->exchange(sealed, command.id).outcome, LockOutcome::duplicate);

  // Also not by a new agent process.
  const auto connections = agent->occurrences(connected());
  restartAgent();
  // The log still holds the old process's lines. If one connection was counted before the restart,
  // this waits for the second; a plain search would succeed at once.
  ASSERT_TRUE(agent->waitFor(connected(), 20s, connections + 1)) << agent->output();
  const auto again = controller->exchange(sealed, command.id);
  // The frame carries the old boot ID and the new agent has another, yet the outcome is duplicate.
  // The record of executed commands therefore has to survive the process, and the repeat has to be
  // recognised before the boot is compared.
  EXPECT_EQ(again.outcome, LockOutcome::duplicate);
  EXPECT_EQ(again.state, LockState::unlocked) << "the screen was not locked again";
  EXPECT_NE(again.bootID, reply.bootID);

  // The controller's description reaches the agent's status.
  Process show({agentProgram(), "status"}, agentEnvironment(), folder / "status2.log");
  ASSERT_EQ(show.wait(), 0);
  EXPECT_NE(show.output().find("Test Controller"), std::string::npos) << show.output();

  // The device's folder and the controller's description in it are private,
  // although the description was written before the journal's first entry.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  const auto device = fs::path(data) / "Brimvale" / controller->credentials().pairing.deviceID;
  struct stat info {};
  ASSERT_EQ(::stat(device.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((device / "controller.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RoundTrip, FramesThatMustBeRejectedGetNoReplyAndKeepTheConnection) {
  const auto current = status();

  auto stale = controller->request(MessageKind::lock);
  stale.bootID = current.bootID;
  // A new UUID matches no revision the agent has reported. This request is well formed, so it does
  // get a reply, unlike the frames collected below.
  stale.revision = newUUID();
  EXPECT_EQ(controller->exchange(controller->channel().seal(stale), stale.id).outcome,
            LockOutcome::sessionChanged);

  auto expired = controller->request(MessageKind::lock);
  // For a request made at T, the window becomes T-19,000 to T-4,000, so it closed before the frame
  // is sent.
  expired.issuedAt -= 19'000;
  expired.expiresAt = expired.issuedAt + 15'000;
  auto future = controller->request(MessageKind::lock);
  // Here the window runs from T+6,000 to T+21,000. Its length is the same as above, so the start
  // in the future is what is wrong.
  future.issuedAt += 6'000;
  future.expiresAt = future.issuedAt + 15'000;
  // Same pairing payload but new keys: a second controller trying to use a code that has already
  // been spent.
  Controller intruder(DeviceCrypto::newController(controller->credentials().pairing));
  // The last three are sealed correctly but have kinds that belong to the agent's side, such as
  // the status and paired replies seen earlier.
  const std::vector<std::string> rejected{
      controller->channel().seal(expired),
      controller->channel().seal(future),
      boost::json::serialize(toJSON(DeviceCrypto::hello(intruder.credentials(), newUUID()))),
      controller->channel().seal(controller->request(MessageKind::status)),
      controller->channel().seal(controller->request(MessageKind::lockResult)),
      controller->channel().seal(controller->request(MessageKind::paired)),
  };
  const auto before = agent->occurrences("Error: ");
  for (const auto& frame : rejected) controller->send(frame);
  // Frames are answered in order: had any of the rejected ones been answered, that
  // answer would arrive before the reply to this request.
  const auto reply = status();
  EXPECT_EQ(reply.kind, MessageKind::status);
  // The agent shows the rejection (a repeated identical text is not shown again).
  EXPECT_TRUE(agent->waitFor("Error: ", 5s, before + 1)) << agent->output();
  // The expired and the future frame were both lock commands, so a locked screen would mean one
  // had been carried out.
  EXPECT_EQ(reply.state, LockState::unlocked) << "nothing was locked";
}

TEST_F(RoundTrip, SleepStopsTheConnectionAndWakeRestartsIt) {
  const auto asleep = "Connection: " + L10n::text("系统休眠，远程不可达");
  // Counted before the sleep, so that the wait after waking needs a new connection and not an
  // earlier line.
  const auto connections = agent->occurrences(connected());
  session("sleep");
  ASSERT_TRUE(agent->waitFor(asleep, 10s)) << agent->output();
  session("wake");
  ASSERT_TRUE(agent->waitFor(connected(), 20s, connections + 1)) << agent->output();
  // The controller has not connected again, so its own connection must have lasted through the
  // agent's absence.
  EXPECT_EQ(status().kind, MessageKind::status);
}

TEST_F(RoundTrip, TheAgentReconnectsAfterTheRelayRestarts) {
  const auto connections = agent->occurrences(connected());
  // SIGKILL gives the relay no chance to say goodbye; the agent has to notice the loss by itself.
  relay->stop(SIGKILL);
  ASSERT_TRUE(agent->waitFor("Connection: " + L10n::text("连接中断，正在重连"), 10s)) << agent->output();
  // The agent's stored relay address includes the port, so the relay must return on the same one.
  startRelay(listen);
  ASSERT_TRUE(agent->waitFor(connected(), 30s, connections + 1)) << agent->output();
  // The controller's old connection ended with the killed relay.
  controller->connect();
  std::optional<Message> reply;
  // A request may still fail shortly after the restart. Each failure opens a new connection and
  // tries again, up to 20 times, and the first reply ends the loop. An exception from connect
  // itself is not caught and fails the test.
  for (int attempt = 0; attempt < 20 && !reply; ++attempt) {
    try {
      reply = status();
    } catch (...) {
      controller->connect();
    }
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, MessageKind::status);
}

TEST_F(RoundTrip, RevokeRemovesTheRelayRecordAndTheControllerIsTold) {
  // The revoke command runs as its own process, with no other agent using the stored credentials
  // meanwhile.
  agent->stop();
  Process revoke({agentProgram(), "revoke"}, agentEnvironment(), folder / "revoke.log");
  ASSERT_EQ(revoke.wait(), 0) << revoke.output();
  EXPECT_NE(revoke.output().find(L10n::text("中继：云端记录已删除。")), std::string::npos) << revoke.output();
  // Revoking must also remove the local record, not just the relay's.
  EXPECT_FALSE(KeychainStore().load<AgentCredentials>("agent"));

  try {
    // The same claim succeeded in the pairing test, so a refusal now comes from the revocation. An
    // exception of another type is not caught here and fails the test.
    controller->await(RelayAPI::claim(controller->credentials()));
    ADD_FAILURE() << "the relay still knows the device";
  } catch (const RelayError& error) {
    EXPECT_EQ(error.errorDescription(), L10n::text("服务器凭据无效或设备访问已撤销。"));
  }
}

}  // namespace
}  // namespace brimvale
