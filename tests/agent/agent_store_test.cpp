// labels: agent
// deps: brimvale_test_support
#include "agent/agent_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "agent/agent_interface.h"
#include "core/crypto.h"
#include "core/l10n.h"
#include "core/replay_journal.h"
#include "tests/support/agent_fakes.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using testing::FakeKeychain;
using testing::FakeLock;
using testing::FakeRegistry;
using testing::FakeSocket;
using testing::RelayScript;
using testing::VirtualClock;
namespace asio = boost::asio;

// The controller's end of a pairing, made from the agent's own offer.
struct Controller {
  // Each Controller gets its own private key and token from newController, even when two are made
  // from the same offer. The pairing tests rely on this to tell a repeated hello from one sent by
  // a rival.
  explicit Controller(const AgentCredentials& agent)
      : credentials(DeviceCrypto::newController(agent.pairing)) {}

  // The id given here comes back as replyTo in the agent's paired answer, so a test can match the
  // two.
  [[nodiscard]] std::string hello(const std::string& id) const {
    return boost::json::serialize(toJSON(DeviceCrypto::hello(credentials, id)));
  }
  // Builds the channel anew for each seal or open from the controller's own key and the agent's
  // public key. Nothing is kept between calls, so a reply opens only if the agent sealed it for
  // this very key pair.
  [[nodiscard]] SecureChannel channel() const {
    return {credentials.privateKey, credentials.pairing.agentPublicKey, credentials.pairing.deviceID,
            SecureChannel::Role::controller};
  }
  // Stamps the message with Time::now(), so a test that overrides the wall clock also decides when
  // the command appears to have been issued.
  [[nodiscard]] Message request(MessageKind kind) const {
    Message message(credentials.pairing.deviceID, kind, Time::now());
    message.deviceInfo = DeviceInformation{"Phone", "Handset", "iOS 17", "1.0 (1)"};
    return message;
  }
  // Tests that replay a command seal it once and hand in the same text twice; sealing a second
  // request would carry another command.
  [[nodiscard]] std::string seal(const Message& message) const { return channel().seal(message); }
  [[nodiscard]] Message open(const std::string& text) const { return channel().open(text); }

  ControllerCredentials credentials;
};

// Runs an AgentStore on one io_context with fakes for the lock, keychain, registry and relay, in
// virtual time. Tests of the loop put a registered identity in the keychain, and makeStore() then
// starts connecting by itself. Tests of frames keep the identity unregistered, so no loop runs,
// and call handle() with a socket of their own. Both kinds find the replies in relay->sent.
class AgentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L10n::setLanguageForTesting("en");
    // The process id and a fresh UUID give each test its own folder, so tests running side by side
    // never share a command journal.
    support = std::filesystem::temp_directory_path() /
              ("agent-store-test-" + std::to_string(::getpid()) + "-" + newUUID());
    std::filesystem::create_directories(support);
  }

  void TearDown() override {
    if (store) {
      // The store's environment and subscribers capture this fixture. Its tasks therefore have to
      // end, which takes running the clock until idle(), before the store is released and the
      // members go away.
      store->stop();
      clock->runUntil([&] { return store->idle(); });
      store.reset();
    }
    // Runs handlers still queued on io while the fixture and its folder exist.
    clock->poll();
    std::filesystem::remove_all(support);
    L10n::setLanguageForTesting("");
  }

  // Set the keychain, its failLoad switch and the relay script before calling this: the store
  // reads its identity on creation and starts connecting at once if it is registered. A second
  // call replaces the store, so the old one must be stopped and idle first.
  std::shared_ptr<AgentStore> makeStore() {
    AgentEnvironment environment;
    auto fakeLock = std::make_unique<FakeLock>();
    // The store takes ownership of the lock service, so the fixture keeps a plain pointer. It
    // follows the newest store and must not be used after that store is gone.
    lock = fakeLock.get();
    environment.lockService = std::move(fakeLock);
    environment.keychain = keychain;
    environment.relay = registry;
    // Keeps every socket the store asks for, in order, so that tests can deliver frames to the
    // first one and inspect it. A non-empty list also tells them that the loop has begun to
    // connect.
    environment.makeSocket = [this] {
      auto socket = std::make_shared<FakeSocket>(io, relay, clock.get());
      sockets.push_back(socket);
      return socket;
    };
    environment.isNotice = testing::isRelayNotice;
    environment.clock = clock;
    environment.computerName = [] { return std::optional<std::string>("Test Computer"); };
    // Reads the flag on each call, so a test can take the folder away after the store was made.
    environment.applicationSupport = [this] {
      return supportAvailable ? std::optional(support) : std::nullopt;
    };
    environment.localDevice = [] {
      return DeviceInformation{"Agent Host", "Test Model", "Linux 12", "0.1.0 (1)"};
    };
    store = AgentStore::create(io.get_executor(), std::move(environment));
    // Records a status only when it differs from the last one recorded, so changes of other
    // snapshot fields add nothing. The list lets a test find a status that the store has already
    // left again.
    store->subscribe([this](const std::shared_ptr<const AgentSnapshot>& snapshot) {
      if (connections.empty() || connections.back() != snapshot->connection)
        connections.push_back(snapshot->connection);
    });
    return store;
  }

  // An identity that has enrolled but is not yet paired: its offer is still open and no controller
  // key is set. Because registered is true, a store made with it connects without a call to
  // start().
  static AgentCredentials registeredAgent() {
    auto agent = DeviceCrypto::newAgent("https://relay.test", "Agent");
    agent.pairing.routeToken = std::string(43, 'R');
    agent.registered = true;
    return agent;
  }

  // Runs an operation of the store to its end in virtual time.
  void complete(asio::awaitable<void> operation) {
    bool done = false;
    // The exception pointer is dropped here. Callers learn about a failed operation from
    // store->error() and the fakes.
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(clock->runUntil([&] { return done; }));
  }

  // Hands one frame to the handler; returns the error it threw, if any.
  std::optional<std::string> handle(const std::string& text, const std::shared_ptr<FakeSocket>& socket) {
    // Absent after the run means the frame was accepted, which need not mean it was answered: a
    // relay notice leaves no reply. Otherwise this holds the error's localized text, comparable
    // with describe().
    std::optional<std::string> rejected;
    bool done = false;
    asio::co_spawn(io, store->handle(text, socket), [&](std::exception_ptr error) {
      if (error) rejected = localizedDescription(error);
      done = true;
    });
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(clock->runUntil([&] { return done; }));
    return rejected;
  }

  // A store holding a paired, registered identity, idle (not connected).
  void pairedStore() {
    // Sets up a finished pairing by writing both ends' records directly, with no hello exchanged,
    // so relay->sent is still empty when a test begins.
    auto agent = registeredAgent();
    // The controller is made while the offer still holds its one-time secrets. They are cleared
    // below, which is how the store leaves a record after a real pairing.
    controller.emplace(agent);
    // The agent's record gets only the controller's public key and a hash of its token; the
    // private key and the token itself stay with the controller.
    agent.controllerPublicKey = DeviceCrypto::publicKey(controller->credentials.privateKey);
    agent.controllerTokenHash = DeviceCrypto::tokenHash(controller->credentials.token);
    agent.pairing.pairSecret.clear();
    agent.pairing.pairToken.clear();
    agent.registered = false;  // keeps the loop from starting; handle() is driven directly
    keychain->item = agent;
    makeStore();
    // No loop runs to open a socket, so this one is connected by hand. It shares the relay script,
    // so replies written to it appear in relay->sent.
    direct = std::make_shared<FakeSocket>(io, relay, clock.get());
    direct->connect("https://relay.test", agent.pairing.deviceID, "agent", "", "");
  }

  // Expected texts are looked up by the same keys the store uses, so a changed translation does
  // not break the tests.
  static std::string text(std::string_view key) { return L10n::text(key); }
  static std::string describe(ProtocolError::Code code) { return ProtocolError(code).errorDescription(); }

  // Declared first because the clock is built from it, and because members are destroyed in
  // reverse order: io outlives the clock, the sockets and the store that use it.
  asio::io_context io;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(io);
  std::shared_ptr<RelayScript> relay = std::make_shared<RelayScript>();
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::vector<std::shared_ptr<FakeSocket>> sockets;
  std::shared_ptr<FakeSocket> direct;
  FakeLock* lock = nullptr;
  std::filesystem::path support;
  bool supportAvailable = true;
  std::shared_ptr<AgentStore> store;
  std::vector<std::string> connections;
  std::optional<Controller> controller;
  std::vector<std::shared_ptr<const AgentSnapshot>> snapshots;
};

// --- the connection loop -------------------------------------------------------------

TEST_F(AgentStoreTest, RefusedConnectionsBackOffExponentiallyUpToThirtySecondsPlusJitter) {
  clock->fixedJitter = 250ms;
  relay->refuse = true;
  keychain->item = registeredAgent();
  makeStore();
  ASSERT_TRUE(clock->runUntil([&] { return relay->connectTimes.size() >= 8; }));

  std::vector<std::chrono::nanoseconds> pauses;
  for (std::size_t i = 1; i < 8; ++i) pauses.push_back(relay->connectTimes[i] - relay->connectTimes[i - 1]);
  // The pause doubles from 1 s and the jitter of 250 ms is added after the cap: 1, 2, 4, 8 and 16
  // s, then 32 s is cut to 30 s, giving 30.25 s twice. Eight attempts make seven pauses.
  const std::vector<std::chrono::nanoseconds> expected{1250ms,  2250ms,  4250ms, 8250ms,
                                                       16250ms, 30250ms, 30250ms};
  EXPECT_EQ(pauses, expected);
  // A lower bound, since the loop may already have drawn the jitter for the pause after the eighth
  // attempt.
  EXPECT_GE(clock->jitterDraws, 7) << "each pause draws its own jitter";
  EXPECT_EQ(store->connection(), text("连接中断，正在重连"));
  EXPECT_EQ(sockets.front()->role(), "agent");
}

TEST_F(AgentStoreTest, CredentialsTheRelayNoLongerKnowsAreShownNotRetriedInSilence) {
  // 401/403 mean revoked (or an unclaimed enrollment the relay removed): the user is
  // told to pair again. Any other refusal is a plain connection failure.
  const std::vector<std::pair<int, std::optional<std::string>>> cases{
      {401, RelayError(401).errorDescription()},
      {403, RelayError(403).errorDescription()},
      {503, std::nullopt},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    // The previous store shares the relay script. If its loop were still running, its attempts
    // would be counted among those of the next store.
    if (store) {
      store->stop();
      clock->runUntil([&] { return store->idle(); });
    }
    relay->connectTimes.clear();
    relay->refuse = true;
    relay->refuseStatus = status;
    keychain->item = registeredAgent();
    makeStore();
    // Reaching a third attempt shows that the loop goes on after the refusal, also for 401 and
    // 403.
    ASSERT_TRUE(clock->runUntil([&] { return relay->connectTimes.size() >= 3; }));
    // For 503 the expected value is absent, so this line also checks that an ordinary connection
    // failure sets no error.
    EXPECT_EQ(store->error(), expected);
    EXPECT_EQ(store->connection(), text("连接中断，正在重连")) << "the loop keeps its back-off";
  }
}

// Counted from the first attempt, the connections fall at 0, 1, 3, 7 and 15 s. The fifth one
// delivers a frame and drops, so the sixth follows at 16 s, where an unbroken back-off would have
// waited until 31 s.
TEST_F(AgentStoreTest, AHandledFrameResetsTheBackOffAndTurnsTheStatusToConnected) {
  relay->refuse = true;
  keychain->item = registeredAgent();
  makeStore();
  ASSERT_TRUE(clock->runUntil([&] { return relay->connectTimes.size() >= 4; }));  // pauses 1, 2, 4 so far
  EXPECT_EQ(std::count(connections.begin(), connections.end(), text("中继已连接")), 0)
      << "an open socket alone is not a connection";

  // The next connection receives one relay notice, then drops.
  relay->refuse = false;
  relay->frames = {R"({"relay":"peer-connected"})"};
  relay->dropAfterFrames = true;
  ASSERT_TRUE(clock->runUntil([&] { return relay->connectTimes.size() >= 5; }));
  relay->frames.clear();
  relay->refuse = true;
  ASSERT_TRUE(clock->runUntil([&] { return relay->connectTimes.size() >= 6; }));

  EXPECT_EQ(relay->connectTimes[4] - relay->connectTimes[3], 8s) << "still growing before any frame";
  EXPECT_EQ(relay->connectTimes[5] - relay->connectTimes[4], 1s)
      << "back to one second after a handled frame";
  // Searches the recorded statuses because the connection has dropped again by now and the current
  // status has moved on.
  EXPECT_NE(std::find(connections.begin(), connections.end(), text("中继已连接")), connections.end());
  EXPECT_FALSE(store->error().has_value()) << "a notice is not an error";
}

TEST_F(AgentStoreTest, PingsEveryTwentySecondsAndAFailedPingReconnects) {
  keychain->item = registeredAgent();
  makeStore();
  // The clock stops as soon as the second ping is counted, at 20 s + 20 s. A single connect time
  // shows that one connection carried both pings.
  ASSERT_TRUE(clock->runUntil([&] { return relay->pings == 2; }));
  EXPECT_EQ(clock->now(), 40s);
  EXPECT_EQ(relay->connectTimes.size(), 1u);

  relay->pingFails = true;
  ASSERT_TRUE(clock->runUntil([&] { return relay->connectTimes.size() == 2; }));
  // No frame was handled, yet the pause is one second: this is the first failure, and the back-off
  // begins there.
  EXPECT_EQ(relay->connectTimes[1], 61s) << "ping at 60 s fails, reconnect one second later";
  EXPECT_TRUE(std::find(connections.begin(), connections.end(), text("连接中断，正在重连")) !=
              connections.end());
}

TEST_F(AgentStoreTest, ARejectedFrameSetsTheErrorAndKeepsTheConnection) {
  keychain->item = registeredAgent();
  makeStore();
  // The loop opens its socket only once the clock runs, and sockets.front() below needs one.
  clock->runUntil([&] { return !sockets.empty(); });
  struct Case {
    std::string name;
    std::optional<std::string> frame;  // nullopt: binary or oversized, refused by the socket
    ProtocolError::Code error;
  };
  for (const auto& c : std::vector<Case>{
           {"not a frame", "not a frame", ProtocolError::Code::invalidProof},
           {"refused by the socket", std::nullopt, ProtocolError::Code::invalidMessage},
       }) {
    SCOPED_TRACE(c.name);
    sockets.front()->deliver(c.frame);
    clock->poll();
    EXPECT_EQ(store->error(), L10n::format("已拒绝无效消息：%@", {describe(c.error)}));
    EXPECT_TRUE(sockets.front()->connected());
    // A rejected frame still moves the status to connected, although no valid frame has arrived on
    // this connection.
    EXPECT_EQ(store->connection(), text("中继已连接"));
  }
  EXPECT_EQ(relay->connectTimes.size(), 1u);
  // The sender is told nothing about the rejection; only the local error shows it.
  EXPECT_TRUE(relay->sent.empty());
}

TEST_F(AgentStoreTest, SleepStopsTheLoopAndWakeStartsItAgain) {
  keychain->item = registeredAgent();
  makeStore();
  clock->runUntil([&] { return !sockets.empty(); });
  ASSERT_TRUE(store->running());

  // The store installed its handler in the lock service, and the test calls it as the system would
  // on going to sleep.
  lock->onSleep(true);
  clock->poll();
  EXPECT_FALSE(store->running());
  EXPECT_FALSE(sockets.front()->connected());
  EXPECT_EQ(store->connection(), text("系统休眠，远程不可达"));
  EXPECT_FALSE(store->controllerSeenAt().has_value());
  // The condition never holds, so this just lets five virtual minutes pass. That is far beyond the
  // longest pause of about 30 s, so a loop that had survived the sleep would have connected again.
  clock->runUntil([] { return false; }, 5min);
  EXPECT_EQ(relay->connectTimes.size(), 1u) << "nothing reconnects while asleep";

  lock->onSleep(false);
  clock->poll();
  EXPECT_TRUE(store->running());
  // Waking connects at once, with no back-off pause before the attempt.
  EXPECT_EQ(relay->connectTimes.size(), 2u);
  EXPECT_EQ(store->connection(), text("正在连接中继"));
}

TEST_F(AgentStoreTest, StopEndsTheLoopAndALoopThatEndedItselfIsNotRestartedUntilStopped) {
  keychain->item = registeredAgent();
  makeStore();
  clock->runUntil([&] { return !sockets.empty(); });
  store->stop();
  // stop() does not wait for the tasks to end; they finish as the clock runs. The test lets them
  // do so before it calls start() again.
  EXPECT_TRUE(clock->runUntil([&] { return store->idle(); })) << "the loop and the ping task have ended";
  EXPECT_EQ(store->connection(), text("已停止"));
  EXPECT_FALSE(store->socketPresent());
  store->start();
  EXPECT_TRUE(store->running());
}

// --- enrolling ---------------------------------------------------------------------------

TEST_F(AgentStoreTest, ConfigureCreatesSavesEnrollsAndStartsConnecting) {
  makeStore();
  EXPECT_EQ(store->connection(), text("未配置"));
  EXPECT_TRUE(relay->connectTimes.empty());

  complete(store->configure("  https://relay.test\n", std::nullopt));
  // The first save holds the new identity before enrolment, the second the same identity with the
  // relay's answer. If enrolment breaks off in between, the identity is already stored and can be
  // used for the next attempt.
  ASSERT_EQ(keychain->saves.size(), 2u);
  EXPECT_FALSE(keychain->saves[0].registered) << "saved before the relay is contacted";
  EXPECT_EQ(keychain->saves[0].pairing.relay, "https://relay.test") << "the typed relay is trimmed";
  EXPECT_EQ(keychain->saves[0].pairing.name, "Test Computer");
  EXPECT_TRUE(keychain->saves[1].registered);
  // Without an enrolment token the route token comes from the registry, so it is known only at the
  // second save.
  EXPECT_EQ(keychain->saves[1].pairing.routeToken, registry->routeToken);
  EXPECT_EQ(registry->calls, std::vector<std::string>{"enrollPublic https://relay.test"});
  EXPECT_EQ(store->credentials(), keychain->item);
  EXPECT_FALSE(store->busy());
  EXPECT_EQ(relay->connectTimes.size(), 1u);
  EXPECT_EQ(store->connection(), text("正在连接中继"));

  registry->calls.clear();
  // The other address is ignored altogether: no call, no save, and the registered identity stays
  // on its first relay.
  complete(store->configure("https://elsewhere.test", std::nullopt));
  EXPECT_TRUE(registry->calls.empty()) << "a registered identity is kept";
  EXPECT_EQ(keychain->saves.size(), 2u);
}

// With a one-time token the store computes the route token itself from that token and the device
// ID. It is therefore complete in the first save and unchanged in the second, and enrolment takes
// the registry's "enroll" call instead of "enrollPublic".
TEST_F(AgentStoreTest, AnEnrollmentTokenDerivesTheRouteTokenBeforeTheFirstSave) {
  makeStore();
  complete(store->configure("https://custom.test", std::string("one-time-token")));
  ASSERT_EQ(keychain->saves.size(), 2u);
  const auto& first = keychain->saves[0];
  EXPECT_EQ(first.pairing.routeToken, DeviceCrypto::routeToken("one-time-token", first.pairing.deviceID));
  EXPECT_EQ(keychain->saves[1].pairing.routeToken, first.pairing.routeToken);
  EXPECT_EQ(registry->calls, std::vector<std::string>{"enroll https://custom.test"});
}

TEST_F(AgentStoreTest, AFailedEnrollmentLeavesAnUnregisteredIdentityThatTheNextAttemptReuses) {
  makeStore();
  registry->fail = true;
  complete(store->configure("https://first.test", std::nullopt));
  ASSERT_TRUE(store->credentials().has_value());
  EXPECT_FALSE(store->credentials()->registered);
  EXPECT_EQ(store->error(), "enroll failed");
  // An identity that is not registered never starts the connection loop.
  EXPECT_TRUE(relay->connectTimes.empty());
  const auto deviceID = store->credentials()->pairing.deviceID;

  registry->fail = false;
  complete(store->configure("https://second.test", std::nullopt));
  EXPECT_EQ(store->credentials()->pairing.deviceID, deviceID);
  // The retry completes the identity already stored, together with its relay. The address passed
  // the second time is not used.
  EXPECT_EQ(store->credentials()->pairing.relay, "https://first.test");
  EXPECT_TRUE(store->credentials()->registered);
  EXPECT_FALSE(store->error().has_value()) << "configure clears the previous error";
}

TEST_F(AgentStoreTest, ConfigureFailuresAreReportedNotThrown) {
  makeStore();
  // The scheme is checked before an identity is saved, so a plain http address leaves no trace in
  // the keychain.
  complete(store->configure("http://plain.test", std::nullopt));
  EXPECT_EQ(store->error(), describe(ProtocolError::Code::insecureEndpoint));
  EXPECT_TRUE(keychain->saves.empty());
  EXPECT_FALSE(store->busy());

  // The first save comes before any contact with the relay. When it fails, the registry is not
  // called, so the relay gets no record of a device that this computer could not store.
  keychain->failSave = true;
  complete(store->configure("https://relay.test", std::nullopt));
  EXPECT_EQ(store->error(), "save failed");
  EXPECT_FALSE(store->credentials().has_value()) << "nothing published when the first save fails";
  EXPECT_TRUE(registry->calls.empty());
}

TEST_F(AgentStoreTest, UnreadableStorageDisablesStartAndConfigureAndKeepsTheError) {
  // Has to be set before makeStore(), because the identity is loaded while the store is being
  // created.
  keychain->failLoad = true;
  makeStore();
  EXPECT_FALSE(store->storageHealthy());
  EXPECT_EQ(store->error(), "load failed");
  // Here configure neither clears the load error nor saves. An identity that exists but could not
  // be read is thus not overwritten by a new one.
  complete(store->configure("https://relay.test", std::nullopt));
  EXPECT_EQ(store->error(), "load failed");
  EXPECT_TRUE(keychain->saves.empty());
  EXPECT_FALSE(store->busy());
}

// --- revoking ---------------------------------------------------------------------------

TEST_F(AgentStoreTest, RevokeIsLocalFirstThenTheRelay) {
  keychain->item = registeredAgent();
  // Copied now, because the keychain item is gone by the time the DELETE call is compared.
  const auto deviceID = keychain->item->pairing.deviceID;
  makeStore();
  clock->runUntil([&] { return !sockets.empty(); });

  // Only the relay's part fails. The local identity is still removed, and the error says that the
  // record on the relay remains.
  registry->fail = true;
  complete(store->revoke());
  EXPECT_FALSE(store->credentials().has_value());
  EXPECT_FALSE(keychain->item.has_value());
  EXPECT_FALSE(store->running());
  EXPECT_EQ(store->connection(), text("已撤销本机访问"));
  EXPECT_EQ(store->error(),
            L10n::format("本机访问已撤销，但云端记录未删除：%@", {std::string("relay unreachable")}));
  EXPECT_EQ(registry->calls, std::vector<std::string>{"DELETE /v1/devices/" + deviceID});
  EXPECT_FALSE(store->busy());

  registry->calls.clear();
  complete(store->revoke());
  EXPECT_TRUE(registry->calls.empty()) << "nothing to revoke";
}

// The order is: stop the loop, delete locally, then ask the relay. When the local deletion fails,
// the relay is not called, so the device keeps its record there along with its credentials here.
TEST_F(AgentStoreTest, RevokeKeepsEverythingWhenTheLocalDeletionFails) {
  keychain->item = registeredAgent();
  makeStore();
  keychain->failRemove = true;
  complete(store->revoke());
  EXPECT_TRUE(store->credentials().has_value());
  EXPECT_EQ(store->error(), "remove failed");
  EXPECT_TRUE(registry->calls.empty());
  EXPECT_FALSE(store->running()) << "the loop was already stopped";

  // A later revocation that succeeds leaves no error behind: callers (the D-Bus
  // Revoke) tell a half-done revocation by the error left after it.
  keychain->failRemove = false;
  complete(store->revoke());
  EXPECT_FALSE(store->credentials().has_value());
  EXPECT_EQ(store->error(), std::nullopt);
}

// --- handling frames ----------------------------------------------------------------------

TEST_F(AgentStoreTest, AHelloPairsOnceAndIsAnsweredWithASealedPairedSnapshot) {
  auto agent = registeredAgent();
  agent.registered = false;  // handle() is driven directly, without the loop
  keychain->item = agent;
  makeStore();
  auto socket = std::make_shared<FakeSocket>(io, relay, clock.get());
  socket->connect("", "", "agent", "", "");
  Controller peer(agent);

  // Before pairing, a sealed-looking frame and a hello of another type are refused.
  EXPECT_EQ(handle(peer.seal(peer.request(MessageKind::statusRequest)), socket),
            describe(ProtocolError::Code::invalidProof));
  // Everything else in this hello is genuine, so only the changed type can be the reason for the
  // refusal.
  auto wrongType = boost::json::parse(peer.hello(newUUID())).as_object();
  wrongType["type"] = "Pair";
  EXPECT_EQ(handle(boost::json::serialize(wrongType), socket), describe(ProtocolError::Code::invalidProof));

  const auto helloID = newUUID();
  EXPECT_EQ(handle(peer.hello(helloID), socket), std::nullopt);
  ASSERT_EQ(relay->sent.size(), 1u);
  // Opening the reply is itself a check: it works only if the agent sealed it for the key that
  // came with the hello.
  const auto reply = peer.open(relay->sent[0]);
  EXPECT_EQ(reply.kind, MessageKind::paired);
  EXPECT_EQ(reply.replyTo, helloID);
  EXPECT_EQ(reply.deviceInfo->name, "Agent Host");
  EXPECT_EQ(reply.bootID, store->bootID());

  // The published record and the stored one must agree. Both hold the controller's key and token
  // hash, and the one-time secrets of the offer are erased from both.
  for (const auto& record : {*store->credentials(), *keychain->item}) {
    EXPECT_EQ(record.controllerPublicKey, DeviceCrypto::publicKey(peer.credentials.privateKey));
    EXPECT_EQ(record.controllerTokenHash, DeviceCrypto::tokenHash(peer.credentials.token));
    EXPECT_TRUE(record.pairing.pairSecret.empty());
    EXPECT_TRUE(record.pairing.pairToken.empty());
  }
  EXPECT_EQ(store->controllerFingerprint(),
            DeviceCrypto::fingerprint(DeviceCrypto::publicKey(peer.credentials.privateKey)));

  // The same controller may repeat its hello; nothing is stored again.
  const auto saves = keychain->saves.size();
  // The stored offer has lost its secrets by now, yet the controller that paired is still accepted
  // and gets a new paired reply.
  EXPECT_EQ(handle(peer.hello(newUUID()), socket), std::nullopt);
  EXPECT_EQ(relay->sent.size(), 2u);
  EXPECT_EQ(keychain->saves.size(), saves);

  // Another controller cannot take over, even with a hello made for the same offer.
  Controller intruder(agent);
  // The intruder is built from the test's own copy of the offer, which still has the secrets. Its
  // hello fits the offer, but its key is not the one already paired.
  EXPECT_EQ(handle(intruder.hello(newUUID()), socket), describe(ProtocolError::Code::invalidProof));
  EXPECT_EQ(relay->sent.size(), 2u);
  EXPECT_EQ(store->controllerInformation(), std::nullopt) << "a hello never records device information";
}

// The pairing is saved before it is published or answered. A controller therefore gets no paired
// reply for a pairing that would be lost at the next start.
TEST_F(AgentStoreTest, AFirstPairingThatCannotBeSavedIsNotPublishedOrAnswered) {
  auto agent = registeredAgent();
  agent.registered = false;
  keychain->item = agent;
  makeStore();
  auto socket = std::make_shared<FakeSocket>(io, relay, clock.get());
  socket->connect("", "", "agent", "", "");
  keychain->failSave = true;
  EXPECT_EQ(handle(Controller(agent).hello(newUUID()), socket), "save failed");
  EXPECT_FALSE(store->credentials()->controllerPublicKey.has_value());
  EXPECT_TRUE(relay->sent.empty());
}

TEST_F(AgentStoreTest, AStatusRequestIsAnsweredWithTheCurrentSnapshot) {
  pairedStore();
  // The two flags are given different values, so a reply that mixed up calibrated and
  // accessibilityGranted would fail below.
  lock->current = {LockState::locked, true, false, "", false, "rev-42"};
  const auto before = Time::now();
  const auto request = controller->request(MessageKind::statusRequest);
  EXPECT_EQ(handle(controller->seal(request), direct), std::nullopt);
  ASSERT_EQ(relay->sent.size(), 1u);
  const auto reply = controller->open(relay->sent[0]);
  EXPECT_EQ(reply.kind, MessageKind::status);
  EXPECT_EQ(reply.replyTo, request.id);
  EXPECT_EQ(reply.deviceID, request.deviceID);
  EXPECT_EQ(reply.state, LockState::locked);
  EXPECT_EQ(reply.revision, "rev-42");
  EXPECT_EQ(reply.bootID, store->bootID());
  EXPECT_EQ(reply.calibrated, true);
  EXPECT_EQ(reply.accessibilityGranted, false);
  // A missing time becomes 0, which is earlier than before, so the check fails for it too.
  EXPECT_GE(reply.observedAt.value_or(0), before);
  EXPECT_EQ(reply.deviceInfo->model, "Test Model");
  EXPECT_FALSE(reply.outcome.has_value());
  EXPECT_GE(lock->refreshes, 1) << "the state is re-observed before it is reported";

  EXPECT_EQ(store->controllerInformation(), request.deviceInfo);
  EXPECT_TRUE(store->controllerSeenAt().has_value());
  EXPECT_TRUE(store->controllerInformationReceivedAt().has_value());

  // A message without a description clears only the seen-at mark.
  auto bare = controller->request(MessageKind::statusRequest);
  bare.deviceInfo.reset();
  EXPECT_EQ(handle(controller->seal(bare), direct), std::nullopt);
  EXPECT_FALSE(store->controllerSeenAt().has_value());
  EXPECT_EQ(store->controllerInformation(), request.deviceInfo);
}

// The channel is derived once and kept; after revocation and a new pairing only
// the new controller's frames open, and the replies are sealed for it alone.
TEST_F(AgentStoreTest, TheKeptChannelIsDroppedOnRevocationAndRePairing) {
  pairedStore();
  // A copy of the first controller, used after the revocation to show that its frames no longer
  // open.
  const Controller old = *controller;
  // The first round derives the agent's channel and the second uses the one that was kept.
  for (int round = 0; round < 2; ++round) {
    const auto request = old.request(MessageKind::statusRequest);
    EXPECT_EQ(handle(old.seal(request), direct), std::nullopt);
    EXPECT_EQ(old.open(relay->sent.back()).replyTo, request.id);
  }

  complete(store->revoke());
  ASSERT_FALSE(store->credentials().has_value());
  // Revocation leaves no credentials, so the frame fails as unavailable before its seal matters.
  EXPECT_EQ(handle(old.seal(old.request(MessageKind::statusRequest)), direct),
            describe(ProtocolError::Code::unavailable));

  complete(store->configure("https://relay.test", std::nullopt));
  ASSERT_TRUE(store->credentials().has_value());
  const Controller renewed(*store->credentials());
  // relay->sent still holds the replies from before the revocation, so the new pairing is checked
  // by growth and not by a total.
  const auto pairedAt = relay->sent.size();
  ASSERT_EQ(handle(renewed.hello(newUUID()), direct), std::nullopt);
  ASSERT_EQ(relay->sent.size(), pairedAt + 1);
  EXPECT_EQ(renewed.open(relay->sent.back()).kind, MessageKind::paired);

  const auto request = renewed.request(MessageKind::statusRequest);
  EXPECT_EQ(handle(renewed.seal(request), direct), std::nullopt);
  EXPECT_EQ(renewed.open(relay->sent.back()).replyTo, request.id);
  EXPECT_ANY_THROW((void)old.open(relay->sent.back())) << "a reply sealed for the revoked controller";

  const auto sent = relay->sent.size();
  // Only the fact of a rejection is checked, not which error it is.
  EXPECT_NE(handle(old.seal(old.request(MessageKind::statusRequest)), direct), std::nullopt);
  EXPECT_EQ(relay->sent.size(), sent) << "the revoked controller's frame is not answered";
}

TEST_F(AgentStoreTest, ALockCommandRunsAtMostOnce) {
  pairedStore();
  const auto command = controller->request(MessageKind::lock);
  // Sealed once and handed in twice, so both frames carry the same command id.
  const auto sealed = controller->seal(command);
  EXPECT_EQ(handle(sealed, direct), std::nullopt);
  EXPECT_EQ(handle(sealed, direct), std::nullopt);
  ASSERT_EQ(relay->sent.size(), 2u);
  const auto first = controller->open(relay->sent[0]);
  const auto second = controller->open(relay->sent[1]);
  EXPECT_EQ(first.kind, MessageKind::lockResult);
  EXPECT_EQ(first.replyTo, command.id);
  EXPECT_EQ(first.outcome, LockOutcome::confirmed);
  EXPECT_EQ(first.state, LockState::locked) << "the reply reports the state after the attempt";
  // The repeat is not rejected: it gets a sealed reply of its own that says duplicate, while the
  // lock count stays at one.
  EXPECT_EQ(second.outcome, LockOutcome::duplicate);
  EXPECT_EQ(lock->locks, 1);
  EXPECT_TRUE(std::filesystem::exists(support / "Brimvale" / controller->credentials.pairing.deviceID /
                                      "commands.json"));
}

TEST_F(AgentStoreTest, AJournalThatCannotTakeTheCommandAnswersFailedWithoutLocking) {
  pairedStore();
  const auto directory = support / "Brimvale" / controller->credentials.pairing.deviceID;
  // Fills the journal to its capacity with entries that stay valid for another 60 s, so none has
  // expired to make room for the new command.
  const auto fill = [&] {
    std::filesystem::create_directories(directory);
    std::vector<journal::Entry> entries;
    for (int i = 0; i < AgentStore::journalCapacity; ++i)
      entries.push_back({newUUID(), Time::now() + 60'000});
    std::ofstream(directory / "commands.json") << journal::encode(entries);
  };
  // Leaves a lone opening brace, which is not valid JSON, in place of the journal.
  const auto damage = [&] {
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "commands.json") << "{";
  };
  const auto noSupport = [&] { supportAvailable = false; };

  // The order matters: damage replaces the full journal by truncating the file, and noSupport
  // comes last because the flag stays false from then on.
  for (const auto& prepare : std::vector<std::function<void()>>{fill, damage, noSupport}) {
    relay->sent.clear();
    prepare();
    // The frame itself is valid, so handle() reports no error; the failure travels to the
    // controller as the outcome of a sealed reply.
    EXPECT_EQ(handle(controller->seal(controller->request(MessageKind::lock)), direct), std::nullopt);
    ASSERT_EQ(relay->sent.size(), 1u);
    EXPECT_EQ(controller->open(relay->sent[0]).outcome, LockOutcome::failed);
  }
  // A command that cannot be recorded could not be recognised when repeated, so it must not run at
  // all.
  EXPECT_EQ(lock->locks, 0);
}

TEST_F(AgentStoreTest, FramesThatMustBeRejectedGetNoReply) {
  pairedStore();
  struct Case {
    const char* name;
    // A function rather than a finished text, so each message is stamped just before it is handled
    // and cannot grow old while earlier cases run.
    std::function<std::string()> frame;
    // Absent: the cipher's own error, whose wording is the library's.
    std::optional<ProtocolError::Code> expected;
  };
  const auto sealedKind = [&](MessageKind kind) { return controller->seal(controller->request(kind)); };
  const std::vector<Case> cases{
      {"status from the controller", [&] { return sealedKind(MessageKind::status); },
       ProtocolError::Code::invalidMessage},
      {"lockResult from the controller", [&] { return sealedKind(MessageKind::lockResult); },
       ProtocolError::Code::invalidMessage},
      {"paired from the controller", [&] { return sealedKind(MessageKind::paired); },
       ProtocolError::Code::invalidMessage},
      {"issued 21 seconds ago",
       [&] {
         auto message = controller->request(MessageKind::statusRequest);
         message.issuedAt -= 21'000;
         // Issue and expiry stay 15 s apart. Moved back by 21 s, the message expired 6 s ago.
         message.expiresAt = message.issuedAt + 15'000;
         return controller->seal(message);
       },
       ProtocolError::Code::invalidMessage},
      {"issued in the future",
       [&] {
         auto message = controller->request(MessageKind::lock);
         // Issued 6 s ahead, the command expires 21 s from now, so it is refused for being early
         // and not for being late.
         message.issuedAt += 6'000;
         message.expiresAt = message.issuedAt + 15'000;
         return controller->seal(message);
       },
       ProtocolError::Code::invalidMessage},
      {"tampered in transit",
       [&] {
         auto frame = boost::json::parse(sealedKind(MessageKind::lock)).as_object();
         auto ciphertext = std::string(frame["ciphertext"].as_string());
         // Changes the eleventh character whatever it is: 'A' becomes 'B', anything else becomes
         // 'A'. The text keeps its length and the frame stays valid JSON.
         ciphertext[10] = ciphertext[10] == 'A' ? 'B' : 'A';
         frame["ciphertext"] = ciphertext;
         return boost::json::serialize(frame);
       },
       std::nullopt},
  };
  for (const auto& item : cases) {
    const auto rejected = handle(item.frame(), direct);
    ASSERT_TRUE(rejected.has_value()) << item.name;
    if (item.expected) {
      EXPECT_EQ(rejected, describe(*item.expected)) << item.name;
    }
  }
  // One check covers all cases, since pairedStore() starts with nothing sent and no case clears
  // the list.
  EXPECT_TRUE(relay->sent.empty());
  EXPECT_EQ(lock->locks, 0);

  // A relay notice is consumed silently.
  EXPECT_EQ(handle(R"({"relay":"controller-connected","detail":"x"})", direct), std::nullopt);
  EXPECT_TRUE(relay->sent.empty());
}

TEST_F(AgentStoreTest, WallClockJumpsOfAnHourKeepTheWindowAndRunEachCommandAtMostOnce) {
  // Both ends read the wall clock the test sets; the monotonic clock stays real.
  std::int64_t wall = Time::now();
  // The override reads wall by reference, so setting the variable moves the clock of the agent and
  // the controller together.
  const Time::Override clocks([&wall] { return wall; }, nullptr);
  pairedStore();
  constexpr std::int64_t hour = 3'600'000;
  const std::int64_t base = wall;
  // Requests are stamped with Time::now(), so the clock is moved first. The clock stays there
  // afterwards, but each step below sets its own time.
  const auto commandAt = [&](std::int64_t issuedAt) {
    wall = issuedAt;
    return controller->seal(controller->request(MessageKind::lock));
  };
  const std::string first = commandAt(base);
  const std::string ahead = commandAt(base + hour);
  const std::string behind = commandAt(base - hour);

  struct Step {
    const char* name;
    std::int64_t agentClock;
    const std::string& frame;
    std::optional<LockOutcome> reply;  // absent: rejected without a reply
    // A running total over the steps, not the number of locks made in one step.
    int locks;                         // lock attempts made so far
  };
  // At base + 2000 and base + 3000 the first command is within its time window again, so only the
  // journal can stop it. Its entry must therefore outlast the writes made an hour ahead, when it
  // had expired, and an hour behind.
  const Step steps[] = {
      {"the first command runs", base, first, LockOutcome::confirmed, 1},
      {"an hour ahead it has expired", base + hour, first, std::nullopt, 1},
      {"an hour ahead a command made then runs", base + hour, ahead, LockOutcome::confirmed, 2},
      // The journal was written an hour ahead; the first command is valid again.
      {"back again the first command does not run twice", base + 2000, first, LockOutcome::duplicate, 2},
      {"a command from the hour ahead is not early", base + 2000, ahead, std::nullopt, 2},
      {"an hour behind the first command is from the future", base - hour, first, std::nullopt, 2},
      {"an hour behind a command made then runs", base - hour, behind, LockOutcome::confirmed, 3},
      {"and runs only once", base - hour + 1000, behind, LockOutcome::duplicate, 3},
      {"back again nothing runs twice", base + 3000, first, LockOutcome::duplicate, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    wall = step.agentClock;
    relay->sent.clear();
    const auto rejected = handle(step.frame, direct);
    if (step.reply) {
      EXPECT_EQ(rejected, std::nullopt);
      ASSERT_EQ(relay->sent.size(), 1u);
      EXPECT_EQ(controller->open(relay->sent[0]).outcome, step.reply);
    } else {
      // Too old and too early give the same error, so the step's name has to tell which of the two
      // is meant.
      EXPECT_EQ(rejected, describe(ProtocolError::Code::invalidMessage));
      EXPECT_TRUE(relay->sent.empty());
    }
    EXPECT_EQ(lock->locks, step.locks);
    // A confirmed lock leaves the fake locked. Unlocking it gives each later command a computer
    // that still has to be locked.
    lock->current.state = LockState::unlocked;
  }
}

// Notices are recognised before the credentials are looked at, so they pass even without an
// identity. A frame that calls itself a pairing does not, as there is no offer it could answer.
TEST_F(AgentStoreTest, WithoutCredentialsEveryFrameButANoticeIsUnavailable) {
  makeStore();
  auto socket = std::make_shared<FakeSocket>(io, relay, clock.get());
  socket->connect("", "", "agent", "", "");
  EXPECT_EQ(handle(R"({"type":"pair"})", socket), describe(ProtocolError::Code::unavailable));
  EXPECT_EQ(handle(R"({"relay":"hello"})", socket), std::nullopt);
}

// --- the command interface ----------------------------------------------------------------

TEST_F(AgentStoreTest, CommandsArePostedAndSnapshotsArriveThroughOneSubscription) {
  makeStore();
  // The interface posts each command to the executor, so subscribe and configure return before
  // anything has happened; the work starts when the clock runs io.
  auto agent = makeAgentInterface(store, io.get_executor());
  // Owned by the fixture: the store keeps notifying until it is torn down.
  auto& seen = snapshots;
  agent->subscribe(
      [&](std::shared_ptr<const AgentSnapshot> snapshot) { seen.push_back(std::move(snapshot)); });
  agent->configure("https://relay.test", std::nullopt);
  EXPECT_TRUE(seen.empty()) << "nothing runs on the caller's thread";
  clock->runUntil([&] { return !seen.empty() && seen.back()->pairing.registered(); }, 1s);
  ASSERT_FALSE(seen.empty());
  // The first snapshot shows the state before configure ran, because the subscription was posted
  // first and begins with the current state.
  EXPECT_EQ(seen.front()->connection, text("未配置"));
  EXPECT_TRUE(seen.back()->pairing.registered());
  // The busy mark is gone again when configure ends, so it has to be looked for among the earlier
  // snapshots.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s->busy; }));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(*seen[i] == *seen[i - 1]) << "no repeats";
}

// Snapshots reach every view and thread: identifiers and fingerprints, the pairing
// link only while it is offered, never a key or a token.
TEST_F(AgentStoreTest, SnapshotsPublishTheStageAndHoldNoKeyOrToken) {
  makeStore();
  store->subscribe(
      [this](std::shared_ptr<const AgentSnapshot> snapshot) { snapshots.push_back(std::move(snapshot)); });
  complete(store->configure("https://relay.test", std::nullopt));
  ASSERT_TRUE(store->credentials() && store->credentials()->registered);
  // Copied before the hello, because pairing erases the one-time secrets from the store's record
  // and the search below needs them.
  const AgentCredentials offered = *store->credentials();
  Controller peer(offered);
  auto socket = std::make_shared<FakeSocket>(io, relay, clock.get());
  socket->connect("", "", "agent", "", "");
  ASSERT_EQ(handle(peer.hello(newUUID()), socket), std::nullopt);
  const AgentCredentials paired = *store->credentials();
  ASSERT_TRUE(paired.controllerPublicKey.has_value());

  std::vector<PairingStage> stages;
  for (const auto& snapshot : snapshots) {
    const PairingStatus& pairing = snapshot->pairing;
    // Keeps one entry for each run of equal stages, since several snapshots may share a stage.
    if (stages.empty() || stages.back() != pairing.stage) stages.push_back(pairing.stage);
    // Joins the snapshot's texts into one string, so a single search for a secret covers all these
    // fields.
    std::string everything = pairing.relay + pairing.deviceID + pairing.deviceName +
                             pairing.agentFingerprint.value_or("") + snapshot->connection +
                             snapshot->error.value_or("") + snapshot->controllerFingerprint.value_or("") +
                             snapshot->bootID + snapshot->lock.calibrationMessage;
    if (!pairing.link.empty()) {
      // The link is the offer itself, for the controller to read.
      EXPECT_EQ(pairing.stage, PairingStage::waiting);
      EXPECT_EQ(pairing.link, offered.pairing.link());
      EXPECT_EQ(pairing.expiresAt, offered.pairing.expiresAt);
      // The offer's plain JSON is searched as well, so a private key or agent token inside the
      // offer would be found whatever form the link has.
      everything += boost::json::serialize(toJSON(offered.pairing));
    }
    // These two must not appear at any stage, not even in the offer.
    for (const std::string& secret : {offered.privateKey, offered.agentToken}) {
      EXPECT_EQ(everything.find(secret), std::string::npos) << "stage " << static_cast<int>(pairing.stage);
    }
    // The pairing secret and token belong to the offer, so they may be seen while it is waiting
    // and at no other stage.
    if (pairing.stage != PairingStage::waiting) {
      EXPECT_TRUE(pairing.link.empty());
      for (const std::string& secret : {offered.pairing.pairSecret, offered.pairing.pairToken}) {
        EXPECT_EQ(everything.find(secret), std::string::npos);
      }
    }
  }
  // The stages follow the steps above: nothing stored, saved but not enrolled, enrolled with an
  // open offer, and paired after the hello.
  EXPECT_EQ(stages, (std::vector{PairingStage::none, PairingStage::unfinished, PairingStage::waiting,
                                 PairingStage::paired}));
  EXPECT_EQ(snapshots.back()->pairing.agentFingerprint,
            DeviceCrypto::fingerprint(paired.pairing.agentPublicKey));
  EXPECT_EQ(snapshots.back()->pairing.deviceID, paired.pairing.deviceID);
}

}  // namespace
}  // namespace brimvale
