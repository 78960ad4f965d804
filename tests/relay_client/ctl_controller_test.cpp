// labels: relay ctl
// deps: brimvale_keychain
// wrapper: tests/relay_client/with-relay-and-secret-service
// timeout: 300
// brimvale-ctl's controller verbs end to end: a real relay, a real Secret Service,
// and an agent scripted here that answers through the relay like the real one.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>

#include "core/crypto.h"
#include "core/json.h"
#include "keychain/keychain_store.h"
#include "relay_client/relay_api.h"
#include "relay_client/relay_socket.h"
#include "tests/relay_client/ctl_runner.h"
#include "tests/relay_client/test_server.h"

namespace brimvale {
namespace {

namespace asio = test::asio;
using asio::awaitable;

// How the scripted agent behaves and what it saw.
struct AgentScript {
  // The agent's side of the pairing, changed in place when the first hello arrives.
  AgentCredentials credentials;
  // Frames are still read, but dropped unanswered and unrecorded.
  bool silent = false;
  bool calibrated = true;
  LockOutcome outcome = LockOutcome::confirmed;
  // Opened and validated messages only; pair hellos are not recorded. Tests clear it to count the
  // messages of one command.
  std::vector<Message> received;
  // Both ids stay fixed for the whole test, so a lock command can be compared with the status it
  // followed.
  std::string bootID = newUUID();
  std::string revision = newUUID();
};

// Builds the common body of the paired, status and lockResult replies. replyTo carries the id of
// the request being answered. The state reads unlocked even in a lock result, and the outcome is
// left for the caller to fill in.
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
  // A reference, so what pairing changes is visible to the test through script_.
  auto& agent = script.credentials;
  for (;;) {
    const std::string frame = co_await socket.receive();
    if (RelaySocket::isNotice(frame) || script.silent) continue;
    std::optional<PairHello> hello;
    try {
      // A sealed frame is not a hello: the JSONError is swallowed, hello stays empty, and the
      // frame goes on to the channel below.
      hello = pairHelloFromJSON(json::parse(frame));
    } catch (const JSONError&) {
    }
    if (hello && hello->type == "pair") {
      // Runs before anything is stored; if it throws, the loop ends with the credentials
      // unchanged.
      DeviceCrypto::verify(*hello, agent, Time::now());
      // Only the first hello binds a controller and clears the pairing secret and token. A later
      // one that passes verify() skips this and is just answered.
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
    // A sealed frame before any pairing makes value() throw, which ends the agent.
    const SecureChannel channel(agent.privateKey, agent.controllerPublicKey.value(), agent.pairing.deviceID,
                                SecureChannel::Role::agent);
    Message message = channel.open(frame);
    message.validate(agent.pairing.deviceID, Time::now());
    script.received.push_back(message);
    // Everything but a lock is answered as a status request, and only a lock result carries an
    // outcome.
    Message reply =
        snapshot(script, message.kind == MessageKind::lock ? MessageKind::lockResult : MessageKind::status,
                 message.id);
    if (message.kind == MessageKind::lock) reply.outcome = script.outcome;
    const std::string sealed = channel.seal(reply);
    co_await socket.send(sealed);
  }
}

// Each test gets a freshly enrolled agent that lives in the test process, while brimvale-ctl is
// run as a program. Both ends meet at the relay, so the checks can compare what the program
// printed with what the agent received.
class ControllerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* origin = std::getenv("BRIMVALE_TEST_RELAY");
    // Skipping in SetUp also keeps the test body from running, so it never sees the unconnected
    // socket.
    if (origin == nullptr) GTEST_SKIP() << "run through tests/relay_client/with-relay-and-secret-service";
    relay_ = origin;
    program_ = std::string(std::getenv("BRIMVALE_BINARY_DIR")) + "/cmd/ctl/brimvale-ctl";
    script_.credentials = DeviceCrypto::newAgent(relay_, "Scripted desk");
    // Enrolling yields the route token, which connect() needs, so it has to come first.
    script_.credentials.pairing.routeToken =
        test::runClient(io_, RelayAPI::enrollPublic(script_.credentials));
    socket_.connect(relay_, script_.credentials.pairing.deviceID, "agent", script_.credentials.agentToken,
                    script_.credentials.pairing.routeToken);
    // The agent advances only while io_ runs, which is why ctl() hands io_ to the runner. Being
    // detached, an exception in it is dropped: a failed check there shows up as a command that
    // gets no answer.
    asio::co_spawn(io_, scriptedAgent(socket_, script_), asio::detached);
  }

  test::CtlRun ctl(const std::vector<std::string>& arguments, const std::string& input = "") {
    return test::runCtl(io_, program_, arguments, input);
  }

  std::string relay_;
  std::string program_;
  asio::io_context io_;
  AgentScript script_;
  // Declared after io_, whose executor it takes when constructed.
  RelaySocket socket_{io_.get_executor()};
};

// One long story on one pairing and one stored record, so the order of the steps matters. Script
// changes persist: after the refused lock, calibrated stays false and outcome stays unconfirmed,
// and a lock step added later would have to reset them.
TEST_F(ControllerCommandTest, PairStatusLockDevicesAndForget) {
  // Taken before pairing, because the agent clears the secret and token from its pairing once the
  // hello is accepted.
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
  // The expected value comes from the key the agent took from the hello, so a match shows that
  // both ends hold the same controller key.
  EXPECT_EQ(pairedJSON.at("controllerFingerprint").as_string(),
            *DeviceCrypto::fingerprint(*script_.credentials.controllerPublicKey));
  EXPECT_EQ(paired.out.find(script_.credentials.privateKey), std::string::npos);

  // The same link again: refused here, before the relay or the record is touched.
  auto again = ctl({"pair", "--json"}, link);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.json().at("error").as_string(), "alreadyPaired");

  auto devices = ctl({"devices", "--json"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  // Kept in a variable because list refers into it.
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

  // Plain output shows localized texts; --json (above) keeps the raw values.
  ::setenv("LANGUAGE", "en", 1);
  auto plainStatus = ctl({"status"});
  EXPECT_NE(plainStatus.out.find("State: unlocked"), std::string::npos) << plainStatus.out;
  auto plainLock = ctl({"lock"});
  EXPECT_NE(plainLock.out.find("locked and confirmed"), std::string::npos) << plainLock.out;
  EXPECT_EQ(plainLock.out.find("Result: confirmed"), std::string::npos) << "the raw outcome was printed";
  ::setenv("LANGUAGE", "zh_CN", 1);
  // LANGUAGE stays zh_CN from here on, so later checks of plain output must not look for English
  // texts.
  EXPECT_NE(ctl({"status"}).out.find("状态：未锁定"), std::string::npos);

  // A record whose `paired: true` was never saved is mended by the next exchange.
  const std::string id = script_.credentials.pairing.deviceID;
  auto record = KeychainStore().load<ControllerCredentials>(id);
  ASSERT_TRUE(record.has_value());
  record->paired = false;
  KeychainStore().save(*record, id);
  // Shows that the edited record is what the program reads, so the change seen after the status
  // exchange is a real one.
  EXPECT_FALSE(ctl({"devices", "--json"}).json().at("devices").as_array()[0].at("paired").as_bool());
  ASSERT_EQ(ctl({"status", "--json"}).status, 0);
  EXPECT_TRUE(KeychainStore().load<ControllerCredentials>(id)->paired);

  // Lock: a status first, then the command echoing what that status said.
  script_.received.clear();
  auto locked = ctl({"lock", "--json", script_.credentials.pairing.deviceID});
  ASSERT_EQ(locked.status, 0) << locked.out << locked.err;
  EXPECT_EQ(locked.json().at("outcome").as_string(), "confirmed");
  // Exactly two: the status request, then the lock, whose bootID and revision must be those of the
  // status reply.
  ASSERT_EQ(script_.received.size(), 2u);
  EXPECT_EQ(script_.received[1].kind, MessageKind::lock);
  EXPECT_EQ(script_.received[1].bootID, script_.bootID);
  EXPECT_EQ(script_.received[1].revision, script_.revision);

  // Outcomes other than a confirmed lock, and a refusal before any command.
  script_.outcome = LockOutcome::unconfirmed;
  auto unconfirmed = ctl({"lock", "--json"});
  // The agent did answer, so the JSON has an outcome and no error, yet the exit status is still 1.
  EXPECT_EQ(unconfirmed.status, 1);
  EXPECT_EQ(unconfirmed.json().at("outcome").as_string(), "unconfirmed");
  // Reaches the program through the next status reply, and that alone makes it refuse.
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

  // Exit 2 is for a device that cannot be picked, as opposed to 1 for a refusal or failed result
  // and 3 for no answer.
  auto unknown = ctl({"status", "--json", "no-such-device"});
  EXPECT_EQ(unknown.status, 2);

  // One damaged keychain item: the others are still listed, the damaged one named.
  const std::string damagedID = newUUID();
  const std::string index = std::string(std::getenv("XDG_DATA_HOME")) + "/Brimvale/controller/devices.json";
  // The keychain item alone would not be listed; the index entry added below gives it a name and a
  // place in the list.
  SecretServiceKeychain().write(damagedID, "not a record");
  {
    auto listed = json::parse(ctl({"devices", "--json"}).out);
    auto devicesArray = listed.as_object().at("devices").as_array();
    devicesArray.push_back(
        boost::json::object{{"deviceID", damagedID}, {"name", "Damaged"}, {"relay", relay_}});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next command reads it.
    std::ofstream(index) << json::serialize(boost::json::object{{"devices", devicesArray}});
  }
  auto withDamaged = ctl({"devices", "--json"});
  // The damaged item turns the exit status to 1, though the list is printed in full.
  EXPECT_EQ(withDamaged.status, 1);
  const auto damagedList = withDamaged.json().at("devices").as_array();
  ASSERT_EQ(damagedList.size(), 2u) << withDamaged.out;
  EXPECT_TRUE(damagedList[0].at("paired").as_bool());
  EXPECT_FALSE(damagedList[0].as_object().contains("error"));
  EXPECT_EQ(damagedList[1].at("deviceID").as_string(), damagedID);
  EXPECT_FALSE(damagedList[1].at("error").as_string().empty());
  auto plainDamaged = ctl({"devices"});
  EXPECT_NE(plainDamaged.out.find(damagedID + "  Damaged"), std::string::npos) << plainDamaged.out;
  EXPECT_NE(plainDamaged.out.find(id), std::string::npos);
  // Forgetting has to work without a readable record; otherwise a damaged item could not be
  // removed.
  ASSERT_EQ(ctl({"forget", "--json", damagedID}).status, 0);

  auto forgotten = ctl({"forget", "--json", script_.credentials.pairing.deviceID});
  ASSERT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(ctl({"devices", "--json"}).json().at("devices").as_array().size(), 0u);
  // With no device left to default to, the result is the same exit 2 as for an unknown id.
  EXPECT_EQ(ctl({"status", "--json"}).status, 2);
}

}  // namespace
}  // namespace brimvale
