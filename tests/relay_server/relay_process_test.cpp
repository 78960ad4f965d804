// labels: relay
// timeout: 300
// Runs the real brimvale-relay executable on 127.0.0.1 with a development CA
// and talks to it over TLS like the agent and the controller do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/message.h"
#include "tests/relay_server/relay_client.h"

// Starts a real relay process for the test at hand and drives it over TLS in the roles of agent
// and controller, checking HTTP statuses, forwarded frames, close codes and log events. The usual
// path is to enroll a device, claim it for a controller, open sockets for both roles and read
// their notices in order. One certificate folder serves the whole fixture, while the data folder,
// port and client belong to the running test. Options are fixed when the process starts, so a test
// that needs others starts the relay again. Later tests take disk space or descriptors from the
// running process, and the last ones run the command line without a server.
extern char** environ;

namespace brimvale {
namespace {

// The clients, the relay process and the namespace names of the tests.
using namespace brimvale::testing;

// Holds the relay process and client of the running test. A stream or socket built on `client`
// uses its io_context, so it has to be gone before start() or an assignment puts a new client in
// its place. A test that makes a credential itself passes it to remember() or adds it to
// `secrets`, or else TearDown cannot look for it in the log.
class RelayService : public ::testing::Test {
 protected:
  // Runs once for the suite: the certificates made here serve each relay that start() launches,
  // and their ca.pem is what the clients are given.
  static void SetUpTestSuite() {
    // The process ID in the name keeps two test processes that run at the same time out of each
    // other's folders.
    root_ = new fs::path(fs::temp_directory_path() / ("brimvale-relay-test-" + std::to_string(::getpid())));
    fs::create_directories(*root_);
    const auto [status, output] = runRelayCommand({"dev-cert", "--out", (*root_ / "tls").string()});
    ASSERT_EQ(status, 0);
  }
  // Removal takes an error code, so a folder that cannot be deleted does not throw out of the
  // suite's cleanup.
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(*root_, ignored);
    delete root_;
  }

  // Public enrollment lets enrolled() work without an issued token. The request limit is off
  // because most tests make many requests from the one address 127.0.0.1.
  void SetUp() override { start({"--public-enrollment", "--rate-limit", "0"}); }

  // `relay` is null when start() threw before a process existed. Otherwise the relay has to be
  // running here and must exit with 0 when asked to stop, so a test that stops it starts it again
  // before it ends.
  void TearDown() override {
    if (relay) {
      // Ending the process before the log is read means that lines written during shutdown are
      // searched as well.
      EXPECT_EQ(relay->terminate(), 0) << relay->log();
      // Nothing secret reaches the log.
      const auto log = relay->log();
      // Compares the position found, not the strings, so a failure prints a number and not the
      // secret itself.
      for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos);
    }
  }

  // `folder`: the data folder, when not the test's own.
  void start(std::vector<std::string> extra, std::optional<fs::path> folder = std::nullopt) {
    // The test's name gives it a folder of its own under the shared root. A second start() in the
    // same test therefore finds the same data again.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    data = folder.value_or(*root_ / test->name() / "data");
    // Creates just the parent folder. The data folder is left to the relay, so the owner-only mode
    // that the kill -9 test checks does not come from here.
    fs::create_directories(data.parent_path());
    // The new process is built before the assignment destroys the old one. Tests that call
    // terminate() first avoid having two relays on one data folder for a moment.
    relay = std::make_unique<RelayProcess>(*root_ / "tls", data, std::move(extra));
    // Has to come after the relay is up, because the port is read from the running process.
    client = std::make_unique<Client>(relay->port(), *root_ / "tls" / "ca.pem");
  }

  // Publicly enrolled, with a pairing code that expires after the given time
  // (negative: expired that long ago).
  Identity enrolled(std::int64_t expiresInMilliseconds = 300'000) {
    // A fresh UUID for each identity keeps devices apart when one test enrolls several.
    Identity identity{newUUID()};
    // The expiry goes out as a point in time, not a duration: with the default it is now plus
    // 300,000 ms, with -1 it passed a millisecond ago. The enrollment itself still succeeds then;
    // the expiry counts at the claim and in the relay's sweep.
    const auto answer = client->request(http::verb::post, "/v1/enroll", identity.agentToken, std::nullopt,
                                        identity.enrollment(std::stoll(nowPlus(expiresInMilliseconds))));
    // A failure is recorded but does not stop the test. The identity then comes back with an empty
    // route token, and the caller's next step fails too.
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status == 200)
      identity.routeToken = boost::json::parse(answer.body).at("routeToken").as_string().c_str();
    // Called after the route token is set, because remember() leaves out an empty one.
    remember(identity);
    return identity;
  }

  // Enrolls a device and claims it with its pairing token. The claim is what makes the controller
  // token valid, so a test needs this and not just enrolled() before it opens a controller socket.
  Identity paired() {
    auto identity = enrolled();
    const auto answer = client->request(http::verb::post, "/v1/devices/" + identity.deviceID + "/claim",
                                        identity.pairToken, identity.routeToken, identity.claimBody());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return identity;
  }

  // Adds the identity's credentials to those TearDown searches for, with the hash of the pairing
  // token, which must not be logged either.
  void remember(const Identity& identity) {
    secrets.insert(secrets.end(), {identity.agentToken, identity.pairToken, identity.controllerToken,
                                   DeviceCrypto::tokenHash(identity.pairToken)});
    // An empty string is found at position 0 of any log, so adding one would make TearDown's check
    // fail for no reason.
    if (!identity.routeToken.empty()) secrets.push_back(identity.routeToken);
  }

  // Static because the suite's set-up and tear-down are static. It is a pointer so that the path
  // is made when the suite starts and deleted when it ends.
  static fs::path* root_;
  // Data folder of the relay started last; start() sets it again on each call.
  fs::path data;
  std::unique_ptr<RelayProcess> relay;
  // Declared after `relay`, so it is destroyed first and its connections end while the process
  // object still exists.
  std::unique_ptr<Client> client;
  // Grows over the whole test, restarts included, and is checked once at the end.
  std::vector<std::string> secrets;
};

fs::path* RelayService::root_ = nullptr;

TEST_F(RelayService, ForwardsTextBothWaysWithPresenceNotices) {
  const auto device = paired();
  Socket agent(*client);
  // open() gives the HTTP status of the upgrade request: 101 means that the socket is open,
  // anything else is the relay's refusal.
  ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  // A socket first hears "connected" with the state of the other side at that moment, and after
  // that a "peer" notice when it changes. The agent opens first here, so it gets "absent" now and
  // "present" later.
  EXPECT_EQ(agent.next(), notice("connected", "absent"));

  // A frame with nobody to receive it is dropped, not kept for later.
  agent.send("nobody hears this");

  Socket controller(*client);
  ASSERT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken), 101);
  EXPECT_EQ(controller.next(), notice("connected", "present"));
  EXPECT_EQ(agent.next(), notice("peer", "present"));

  const std::string sealedSize(2768, 'c');
  controller.send(sealedSize);
  EXPECT_EQ(agent.next(), sealedSize);
  // Exactly the largest frame that passes; the one sent below is a single byte longer.
  const std::string largest(8192, 'a');
  agent.send(largest);
  // Also shows that the early frame was dropped: had the relay kept it, "nobody hears this" would
  // come out before this one.
  EXPECT_EQ(controller.next(), largest);

  // A frame over 8192 bytes ends the sender's connection; its peer hears it left.
  agent.send(std::string(8193, 'x'));
  EXPECT_TRUE(agent.waitEnded());
  EXPECT_EQ(controller.next(), notice("peer", "absent"));
  // The notice was the last thing to arrive, so no part of the oversized frame was forwarded.
  EXPECT_TRUE(controller.inbox.empty());
}

TEST_F(RelayService, WhatASocketMayNotSendClosesItWithTheMatchingCode) {
  const struct {
    const char* name;
    std::string frame;
    bool binary;
    // The close code expected in the relay's close frame: 1003 for data of a kind it does not
    // take, 1009 for a message that is too big.
    int code;
  } cases[] = {
      // The protocol is text only: binary data is unsupported data (1003).
      {"binary frame", "binary", true, 1003},
      {"empty binary frame", "", true, 1003},
      {"text over 8192 bytes", std::string(8193, 'x'), false, 1009},
  };
  for (const auto& c : cases) {
    // A new device for each case, so that no socket or notice of the case before can mix with this
    // one's.
    const auto device = paired();
    // A client per case: its sockets' pending reads end with it.
    Client local(relay->port(), *root_ / "tls" / "ca.pem");
    // Both sockets are declared after `local` and so are destroyed before it, which their use of
    // its io_context needs.
    Socket agent(local);
    Socket controller(local);
    ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
    ASSERT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken), 101);
    // Takes the first notice out of the way, so that the next message the controller reads must be
    // the one about the agent leaving.
    EXPECT_EQ(controller.next(), notice("connected", "present")) << c.name;
    agent.send(c.frame, c.binary);
    // The close code is known once the connection has ended, so this wait comes before
    // closeCode().
    EXPECT_TRUE(agent.waitEnded()) << c.name;
    EXPECT_EQ(agent.closeCode(), c.code) << c.name;
    // Nothing of it reaches the peer, which hears the sender left.
    EXPECT_EQ(controller.next(), notice("peer", "absent")) << c.name;
    EXPECT_TRUE(controller.inbox.empty()) << c.name;
  }
}

// The raw bytes of a client's text frame (masked, as clients must send them).
std::string clientFrame(const std::string& text) {
  // 0x81 marks a complete message (the final-fragment bit) of type text (opcode 1).
  std::string frame{'\x81'};
  // Lengths below 126 fit in the second byte next to the mask bit. Longer ones put 126 there and
  // the length in two bytes, high byte first: 2768 becomes fe 0a d0. The eight-byte form is not
  // built, so the text must be shorter than 65,536 bytes.
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xff));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  // Each byte is XORed with the mask byte at its position modulo four: 'f' (0x66) at position 0
  // goes out as 0x77. The relay undoes this with the four mask bytes sent just before.
  for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return frame;
}

TEST_F(RelayService, BytesSentWithTheUpgradeRequestBelongToTheWebSocket) {
  // A client may write its first frame (or part of it) together with the
  // upgrade request; the relay must not lose or misread those bytes.
  const struct {
    const char* name;
    std::string text;
    std::size_t withRequest;  // bytes of the frame sent in the same write as the request
  } cases[] = {
      {"a whole frame", "first frame", std::string::npos},
      {"half a frame", std::string(2768, 'h'), 1000},
      {"the frame header only", "header first", 1},
  };
  for (const auto& c : cases) {
    const auto device = paired();
    // A client per case: its sockets' pending reads end with it.
    Client local(relay->port(), *root_ / "tls" / "ca.pem");
    Socket controller(local);
    ASSERT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken), 101);
    // Read before the agent connects, so that the controller's next messages are the agent's
    // arrival and then its frames.
    EXPECT_EQ(controller.next(), notice("connected", "absent")) << c.name;

    // A bare TLS stream instead of a Socket, because the test itself must decide which bytes share
    // a write with the upgrade request.
    beast::ssl_stream<beast::tcp_stream> agent(local.io, local.tls_);
    ASSERT_FALSE(local.connect(agent)) << c.name;
    // The second frame shows that the relay is still in step after the first: one byte lost or
    // read twice would garble its header.
    const auto frame = clientFrame(c.text) + clientFrame("second frame");
    // With npos the minimum is the whole string, here 35 bytes, so both frames travel with the
    // request. In the second case 1000 bytes are the 8-byte frame header and 992 bytes of text. In
    // the third, one byte is just the start of a 6-byte header.
    const auto split = std::min(c.withRequest, frame.size());
    const std::string upgrade = "GET /v1/devices/" + device.deviceID +
                                "/agent HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                                device.agentToken + "\r\nX-Brimvale-Route: " + device.routeToken + "\r\n\r\n";
    // One string and one write, so request and frame bytes are handed to TLS together.
    const auto first = upgrade + frame.substr(0, split);
    ASSERT_FALSE(local.wait([&](auto handler) { asio::async_write(agent, asio::buffer(first), handler); }));
    beast::flat_buffer buffer;
    http::response<http::empty_body> response;
    ASSERT_FALSE(local.wait([&](auto handler) { http::async_read(agent, buffer, response, handler); }));
    EXPECT_EQ(response.result_int(), 101u) << c.name;
    // When everything went out with the request nothing is left, and an empty write is skipped.
    if (split < frame.size()) {
      const auto rest = frame.substr(split);
      ASSERT_FALSE(local.wait([&](auto handler) { asio::async_write(agent, asio::buffer(rest), handler); }));
    }
    // The order matters: the agent's presence is announced before the first of its frames,
    // although those bytes may have reached the relay before it answered the upgrade.
    EXPECT_EQ(controller.next(), notice("peer", "present")) << c.name;
    EXPECT_EQ(controller.next(), c.text) << c.name;
    EXPECT_EQ(controller.next(), "second frame") << c.name;
  }
}

TEST_F(RelayService, FramesThatArriveTogetherAreForwardedWithoutWaitingForMore) {
  // The relay's TLS layer reads every record that has arrived in one go; the
  // frames in records after the first must be handed on from there, not left
  // until the socket has something new.
  const auto device = paired();
  Socket agent(*client);
  Socket controller(*client);
  ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  ASSERT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken), 101);
  EXPECT_EQ(controller.next(), notice("connected", "present"));
  const std::vector<std::string> frames{"first", std::string(2768, 's'), "third"};
  // Nothing more is sent after this call, so a frame left inside the relay's TLS layer would not
  // come out and next() below would miss it.
  agent.sendTogether(frames);
  for (const auto& frame : frames) EXPECT_EQ(controller.next(), frame);
  // And back the other way, after the sockets were idle.
  controller.sendTogether({"one", "two"});
  // The agent has read nothing so far, so its two notices from the opening come first and the
  // forwarded frames after them.
  EXPECT_EQ(agent.next(), notice("connected", "absent"));
  EXPECT_EQ(agent.next(), notice("peer", "present"));
  EXPECT_EQ(agent.next(), "one");
  EXPECT_EQ(agent.next(), "two");
}

TEST_F(RelayService, ANewerConnectionReplacesTheOlderOneOfTheSameRole) {
  const auto device = paired();
  Socket controller(*client);
  ASSERT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken), 101);
  EXPECT_EQ(controller.next(), notice("connected", "absent"));
  Socket first(*client);
  // The first agent's own "connected" notice is left unread; the test only needs that socket to
  // hold the slot.
  ASSERT_EQ(first.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  EXPECT_EQ(controller.next(), notice("peer", "present"));

  Socket second(*client);
  ASSERT_EQ(second.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  // The older connection is ended by the relay, not by the test, which still holds `first` open.
  EXPECT_TRUE(first.waitEnded());
  EXPECT_EQ(second.next(), notice("connected", "present"));
  // The controller hears "present" a second time, with no "absent" between the two agents.
  EXPECT_EQ(controller.next(), notice("peer", "present"));
  controller.send("to the newer agent");
  EXPECT_EQ(second.next(), "to the newer agent");
  // The replaced connection leaving is no absence: the newer one holds the slot.
  EXPECT_FALSE(controller.next(300ms));
}

TEST_F(RelayService, SocketOpeningsWithBadCredentialsAreRefusedBeforeTheUpgrade) {
  const auto device = paired();
  // A real, enrolled device whose credentials are valid for itself, which shows that tokens are
  // tied to their device and not merely known to the relay.
  const auto other = paired();
  const auto revoked = paired();
  // Deleted before the cases run, so its tokens were valid once and must now count as unknown.
  ASSERT_EQ(client
                ->request(http::verb::delete_, "/v1/devices/" + revoked.deviceID, revoked.agentToken,
                          revoked.routeToken)
                .status,
            200);
  // 401 stands for a bearer token the relay does not accept for that device and role, 403 for a
  // good bearer with a route token that does not fit. A token of 4000 characters is still read and
  // judged as a token; one of 10,000 makes the request head too large, which gives 431.
  const struct {
    const char* name;
    std::string deviceID;
    std::string role;
    std::string bearer;
    std::string route;
    int status;
  } cases[] = {
      {"wrong agent token", device.deviceID, "agent", DeviceCrypto::randomSecret(), device.routeToken, 401},
      {"other device's token", device.deviceID, "agent", other.agentToken, device.routeToken, 401},
      {"other device's route", device.deviceID, "controller", device.controllerToken, other.routeToken, 403},
      {"deleted device", revoked.deviceID, "agent", revoked.agentToken, revoked.routeToken, 401},
      {"deleted device's controller", revoked.deviceID, "controller", revoked.controllerToken,
       revoked.routeToken, 401},
      {"empty token", device.deviceID, "agent", "", device.routeToken, 401},
      {"oversized token", device.deviceID, "agent", std::string(4000, 'A'), device.routeToken, 401},
      {"token beyond the header limit", device.deviceID, "agent", std::string(10000, 'A'), device.routeToken,
       431},
  };
  for (const auto& c : cases) {
    // A new socket for each case, because an opening that was refused has used up its connection.
    Socket socket(*client);
    EXPECT_EQ(socket.open(c.deviceID, c.role, c.bearer, c.route), c.status) << c.name;
  }
}

// What a browser does: the credentials travel as subprotocols, and the answer
// names only the version.
TEST_F(RelayService, BrowsersOpenTheSocketWithTheirCredentialsAsSubprotocols) {
  const auto device = paired();
  // Builds a function that changes the upgrade request before it is sent. The strings are captured
  // by value because that function outlives this call and its parameters.
  const auto offering = [](std::string protocols, std::optional<std::string> bearerHeader = std::nullopt) {
    return [protocols, bearerHeader](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, protocols);
      if (bearerHeader) request.set(http::field::authorization, "Bearer " + *bearerHeader);
    };
  };
  // A browser's WebSocket API lets a page name subprotocols but not set an Authorization header,
  // so the credentials travel as prefixed subprotocol names.
  const auto bearer = "brimvale.bearer." + device.controllerToken;
  const auto route = "brimvale.route." + device.routeToken;

  Socket agent(*client);
  ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  EXPECT_EQ(agent.response.count(http::field::sec_websocket_protocol), 0u);  // the header form asks for none
  EXPECT_EQ(agent.next(), notice("connected", "absent"));
  Socket controller(*client);
  // The version stands between the two credentials here and first in most cases below, so the
  // order of the offered values does not matter.
  ASSERT_EQ(controller.openWith(device.deviceID, "controller", offering(route + ", brimvale.v1, " + bearer)),
            101);
  EXPECT_EQ(controller.response.count(http::field::sec_websocket_protocol), 1u);
  // Only the version comes back; an echo of the offered list would put the tokens into the answer.
  EXPECT_EQ(controller.response[http::field::sec_websocket_protocol], "brimvale.v1");
  EXPECT_EQ(controller.next(), notice("connected", "present"));
  controller.send("from the browser");
  EXPECT_EQ(agent.next(), notice("peer", "present"));
  EXPECT_EQ(agent.next(), "from the browser");

  // Each entry differs from an accepted offer in one respect. Just the wrong route gives 403,
  // since its bearer is good; an offer that is incomplete, doubled or mixed with a header is a
  // 401, even though the token in it is right.
  const struct {
    const char* name;
    std::function<void(websocket::request_type&)> decorate;
    int status;
  } refusals[] = {
      {"wrong token", offering("brimvale.v1, brimvale.bearer." + DeviceCrypto::randomSecret() + ", " + route),
       401},
      {"wrong route", offering("brimvale.v1, " + bearer + ", brimvale.route." + DeviceCrypto::randomSecret()),
       403},
      {"no brimvale.v1", offering(bearer + ", " + route), 401},
      {"mixed with a header", offering("brimvale.v1, " + route, device.controllerToken), 401},
      {"a duplicate", offering("brimvale.v1, " + bearer + ", " + bearer + ", " + route), 401},
      {"an unknown value", offering("brimvale.v1, " + bearer + ", " + route + ", chat"), 401},
      {"two header lines",
       [&](websocket::request_type& request) {
         // insert() adds a second header line, where set() would replace the first. Joined, the
         // two lines would make a complete offer, so it is the split that is refused.
         request.insert(http::field::sec_websocket_protocol, "brimvale.v1, " + bearer);
         request.insert(http::field::sec_websocket_protocol, route);
       },
       401},
  };
  for (const auto& c : refusals) {
    Socket refused(*client);
    EXPECT_EQ(refused.openWith(device.deviceID, "controller", c.decorate), c.status) << c.name;
    // A refusal names no subprotocol, and never echoes a credential.
    EXPECT_EQ(refused.response.count(http::field::sec_websocket_protocol), 0u) << c.name;
  }
}

TEST_F(RelayService, DeletionClosesTheDevicesSocketsAndEndsItsCredentials) {
  const auto device = paired();
  Socket agent(*client);
  Socket controller(*client);
  ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  ASSERT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken), 101);
  // Deletes with the agent's own token while both sockets are open, so the relay has live
  // connections to end as well as a record to remove.
  EXPECT_EQ(client
                ->request(http::verb::delete_, "/v1/devices/" + device.deviceID, device.agentToken,
                          device.routeToken)
                .status,
            200);
  EXPECT_TRUE(agent.waitEnded());
  EXPECT_TRUE(controller.waitEnded());
  Socket again(*client);
  // 401 and not 403: after the deletion the bearer token itself is no longer known.
  EXPECT_EQ(again.open(device.deviceID, "agent", device.agentToken, device.routeToken), 401);
}

TEST_F(RelayService, ClaimAnswersOverHTTPS) {
  auto device = enrolled();
  // Takes bearer and route apart from the claimer, so that a case can spoil one of them and keep
  // the other and the body right.
  const auto claim = [&](const std::string& bearer, const std::string& route, const Identity& claimer) {
    return client
        ->request(http::verb::post, "/v1/devices/" + claimer.deviceID + "/claim", bearer, route,
                  claimer.claimBody())
        .status;
  };
  // The two failed attempts come before the good one and so also show that a wrong token does not
  // use up the pairing code.
  EXPECT_EQ(claim(DeviceCrypto::randomSecret(), device.routeToken, device), 401);
  EXPECT_EQ(claim(device.pairToken, DeviceCrypto::randomSecret(), device), 403);
  EXPECT_EQ(claim(device.pairToken, device.routeToken, device), 200);
  // The same claim again (its answer may have been lost) succeeds again; the
  // claimed controller's socket then opens. Another controller is refused.
  EXPECT_EQ(claim(device.pairToken, device.routeToken, device), 200);
  Socket controller(*client);
  EXPECT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken), 101);
  // The same device and pairing token but another controller token, which makes this a second
  // controller asking for a device that is taken: 409, not the 200 of a repeated claim.
  Identity other = device;
  other.controllerToken = DeviceCrypto::randomSecret();
  remember(other);
  EXPECT_EQ(claim(device.pairToken, device.routeToken, other), 409);

  // Enrolled with a code that ran out a millisecond ago. The tokens are right, so the answer is
  // 410 for the expired code and not 401.
  const auto late = enrolled(-1);
  EXPECT_EQ(claim(late.pairToken, late.routeToken, late), 410);
}

TEST_F(RelayService, ASlowReaderIsDisconnectedInsteadOfBuffered) {
  // The relay from SetUp runs with other options, so it is ended and a new one started on the same
  // data folder.
  relay->terminate();
  // The frame rate limit is off so that it cannot end the fast sender first. What remains is the
  // send queue of 8 frames, which the unread controller soon fills.
  start({"--public-enrollment", "--rate-limit", "0", "--frame-rate", "0", "--send-queue", "8"});
  const auto device = paired();
  Socket agent(*client);
  Socket controller(*client);
  ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  // The controller never reads, and its receive window is small.
  ASSERT_EQ(
      controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken, false, 4096),
      101);
  // Both notices are taken out now, so that the next message in the agent's inbox can only be the
  // one about the controller leaving.
  EXPECT_EQ(agent.next(), notice("connected", "absent"));
  EXPECT_EQ(agent.next(), notice("peer", "present"));

  int sent = 0;
  // Up to 4000 frames of 8192 bytes, about 31 MiB in all, far more than a small receive window and
  // eight queued frames can hold.
  agent.sendInBackground(std::make_shared<std::string>(8192, 'f'), 4000, &sent);
  // Runs the client's event loop, which both sends the frames and receives the notice, until
  // something arrives, the agent's own connection ends or a minute has passed.
  client->runUntil([&] { return !agent.inbox.empty() || agent.ended; }, 60s);
  // Waits no longer, since the loop above has already done so. The agent must hear that the
  // controller left and must still be connected itself.
  EXPECT_EQ(agent.next(0ms), notice("peer", "absent")) << "frames sent: " << sent;
  EXPECT_NE(relay->log().find("event=slow-reader"), std::string::npos);
}

TEST_F(RelayService, ASilentSocketIsPingedThenClosedWhileAnAnsweringOneStays) {
  relay->terminate();
  // An idle time of two seconds keeps the test short: the ping is due after one second and the
  // close after the second one.
  start({"--public-enrollment", "--rate-limit", "0", "--idle-timeout", "2"});
  const auto device = paired();
  Socket agent(*client);
  Socket controller(*client);
  // The agent keeps a read pending, so it answers pings; the controller never reads.
  ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  // The last argument leaves the socket without a pending read. Beast answers a ping while
  // reading, so this side sends no pong.
  ASSERT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken, false),
            101);
  EXPECT_EQ(agent.next(), notice("connected", "absent"));
  EXPECT_EQ(agent.next(), notice("peer", "present"));

  // Pinged after half the idle time, closed when the other half passes without an answer.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.next(8000ms), notice("peer", "absent"));
  // The close is due about two seconds after the controller's last sign of life. The bound is
  // lower because the clock here starts after the sockets were opened.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  // The relay logs the close just after it told the agent, which may read first.
  const auto closed = "role=controller reason=\"" + beast::error_code(beast::error::timeout).message();
  // Looks up to 40 times, 50 ms apart, so the log line has about two seconds to appear.
  for (int i = 0; i < 40 && relay->log().find(closed) == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(relay->log().find(closed), std::string::npos) << relay->log();
  // Answering pings is enough to stay: three more idle halves pass.
  EXPECT_FALSE(agent.waitEnded(3500ms));
}

TEST_F(RelayService, AControllerThatStopsReadingIsReleasedWhateverItStillDoes) {
  // The queue is long enough that only a write's age can end the connection.
  const struct {
    const char* name;
    // What the controller does once the relay's write to it is stuck. None of it may put off the
    // release.
    std::function<void(Socket& controller, const Identity& device)> then;
  } cases[] = {
      {"keeps chattering",
       [&](Socket& controller, const Identity&) {
         // Up to 30 messages, 300 ms apart, so about nine seconds of incoming traffic. It stops
         // early when the relay has logged the release or a write fails.
         for (int i = 0;
              i < 30 && !controller.ended && relay->log().find("event=stalled") == std::string::npos; ++i) {
           if (controller.trySend("chatter")) break;
           std::this_thread::sleep_for(300ms);
         }
       }},
      {"sends a binary frame", [](Socket& controller, const Identity&) { controller.trySend("x", true); }},
      {"is replaced",
       [&](Socket&, const Identity& device) {
         // Takes over the controller's slot while the older connection still has a blocked write,
         // and closes again as soon as this function returns.
         Socket newer(*client);
         EXPECT_EQ(newer.open(device.deviceID, "controller", device.controllerToken, device.routeToken), 101);
       }},
  };
  for (const auto& c : cases) {
    relay->terminate();
    // The queue of 100,000 is far above the 2000 frames sent, so its length cannot be what ends
    // the connection, as it is in the slow-reader test.
    start({"--public-enrollment", "--rate-limit", "0", "--frame-rate", "0", "--send-queue", "100000",
           "--idle-timeout", "2"});
    const auto device = paired();
    Socket agent(*client);
    Socket controller(*client);
    ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101) << c.name;
    // The controller never reads, and its receive window is small.
    ASSERT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken, false,
                              4096),
              101)
        << c.name;
    EXPECT_EQ(agent.next(), notice("connected", "absent")) << c.name;
    EXPECT_EQ(agent.next(), notice("peer", "present")) << c.name;
    // Enough to fill every buffer on the way, so that the relay's write blocks.
    int sent = 0;
    // 2000 frames of 8000 bytes make 16 million bytes for a controller that reads none of them.
    agent.sendInBackground(std::make_shared<std::string>(8000, 'f'), 2000, &sent);
    // The agent is not held back by the stuck controller, so its frames normally all go out. The
    // count is not checked here but appears in the failure message.
    client->runUntil([&] { return sent >= 2000; }, 10s);
    const auto started = std::chrono::steady_clock::now();
    c.then(controller, device);
    // Released within one and a half idle times of its last progress. The bound has
    // slack for a loaded machine, where the buffers take longer to fill; what it
    // tells apart is a connection held for minutes.
    for (int i = 0; i < 400 && relay->log().find("event=stalled") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    // The device ID ties the event to this case's device, and the role shows that the blocked side
    // was released and not the agent.
    EXPECT_NE(relay->log().find("event=stalled device=" + device.deviceID + " role=controller"),
              std::string::npos)
        << c.name << ", frames sent: " << sent << "\n"
        << relay->log();
    // With an idle time of two seconds the release is due after about three. Twenty is also what
    // the loop above waits at most.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
  }
}

TEST_F(RelayService, FramesFasterThanTheLimitCloseTheConnection) {
  relay->terminate();
  // The burst lets about five frames through at once and the rate then allows one more each
  // second, so ten frames sent without a pause go over it.
  start({"--public-enrollment", "--rate-limit", "0", "--frame-rate", "1", "--frame-burst", "5"});
  const auto device = paired();
  Socket agent(*client);
  ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  // A write may meet the relay's close already on its way.
  for (int i = 0; i < 10 && !agent.ended; ++i) {
    // trySend() reports a failed write instead of failing the test, because the relay may have
    // closed the connection by then.
    if (agent.trySend("frame")) break;
  }
  EXPECT_TRUE(agent.waitEnded());
  EXPECT_NE(relay->log().find("event=rate-limited"), std::string::npos);
}

TEST_F(RelayService, RequestsBeyondTheAddressLimitGet429) {
  relay->terminate();
  // Public enrollment is not needed here: the requests ask for an unknown path, and even those
  // count against the limit.
  start({"--rate-limit", "3"});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i)
    statuses.push_back(client->request(http::verb::get, "/v1/nothing", std::nullopt).status);
  // Three requests use up the allowance and get their ordinary 404; the fourth is stopped by the
  // limit.
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 404, 429}));
}

TEST_F(RelayService, AnAddressOverItsLimitIsRefusedBeforeItsCredentialsAreLookedAt) {
  // 10 requests a minute; a wrong credential costs 5.
  relay->terminate();
  start({"--public-enrollment", "--rate-limit", "10"});
  const auto device = paired();
  Client guesser(relay->port(), *root_ / "tls" / "ca.pem", "127.0.0.2");
  // The socket lives only for this call, so the attempts do not hold connections open.
  const auto open = [&](Client& from, const std::string& token) {
    Socket socket(from);
    return socket.open(device.deviceID, "agent", token, device.routeToken, false);
  };
  std::vector<int> guesses;
  // Two wrong tokens cost 5 each and use up the 10, so the third and fourth attempts get 429
  // without their token being judged.
  for (int i = 0; i < 4; ++i) guesses.push_back(open(guesser, DeviceCrypto::randomSecret()));
  EXPECT_EQ(guesses, (std::vector<int>{401, 401, 429, 429}));
  // Now even the right token is refused from that address, unseen...
  EXPECT_EQ(open(guesser, device.agentToken), 429);
  // A request without any credential is refused as well: the limit belongs to the address, not to
  // the kind of call.
  EXPECT_EQ(guesser.request(http::verb::get, "/v1/nothing", std::nullopt).status, 429);
  // ...while another address is not held back by it.
  EXPECT_EQ(open(*client, device.agentToken), 101);
}

TEST_F(RelayService, OneAddressCannotTakeEveryConnection) {
  relay->terminate();
  // Three connections for one address out of eight in all, so one address at its limit still
  // leaves room for others.
  start({"--max-connections", "8", "--connections-per-address", "3", "--rate-limit", "0"});
  Client attacker(relay->port(), *root_ / "tls" / "ca.pem", "127.0.0.2");
  // Keep-alive connections, each used once and then held open.
  std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> held;
  // 0 is the test's own mark for a connection that failed before any HTTP answer could come.
  std::vector<int> statuses;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<beast::ssl_stream<beast::tcp_stream>>(attacker.io, attacker.tls_));
    const bool connected = !attacker.connect(*held.back());
    statuses.push_back(
        connected ? attacker.exchange(*held.back(), http::verb::get, "/v1/nothing", std::nullopt).status : 0);
  }
  // The connections over the share do not get as far as a 429 or 503; their TLS set-up already
  // fails. All ten stay in `held`, so the first three go on occupying the share.
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 404, 0, 0, 0, 0, 0, 0, 0}));
  // Every other address is still served.
  EXPECT_EQ(client->request(http::verb::get, "/v1/nothing", std::nullopt).status, 404);
  // A connection given back makes room for the same address again.
  held.erase(held.begin());
  // Gives the relay time to notice that the connection has ended and to count it out.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attacker.request(http::verb::get, "/v1/nothing", std::nullopt).status, 404);
}

TEST_F(RelayService, ARefusalForLoadClosesTheConnection) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {"rate limited", {"--rate-limit", "1"}, 429},
      {"at the connection limit", {"--max-connections", "1", "--rate-limit", "0"}, 503},
  };
  for (const auto& c : cases) {
    relay->terminate();
    // Both streams below use this client's io_context and end with the loop body, before the next
    // round's start() replaces the client.
    start(c.options);
    // The first connection is served and kept alive; it also holds the one slot.
    beast::ssl_stream<beast::tcp_stream> first(client->io, client->tls_);
    ASSERT_FALSE(client->connect(first)) << c.name;
    EXPECT_EQ(client->exchange(first, http::verb::get, "/v1/nothing", std::nullopt).status, 404) << c.name;
    // An ordinary 404 leaves the connection open. Without this check the last one could pass on a
    // relay that closes after any answer.
    EXPECT_FALSE(client->closedByRelay(first, 300ms)) << c.name;
    beast::ssl_stream<beast::tcp_stream> second(client->io, client->tls_);
    // Unlike a connection over the share of its address, this one completes TLS, so that the
    // refusal can be sent as an HTTP status.
    ASSERT_FALSE(client->connect(second)) << c.name;
    EXPECT_EQ(client->exchange(second, http::verb::get, "/v1/nothing", std::nullopt).status, c.status)
        << c.name;
    EXPECT_TRUE(client->closedByRelay(second)) << c.name;
  }
}

// Resident memory of a process in bytes (0 when it cannot be read).
std::size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The line has the form "VmRSS:    2048 kB". The number is read after the six characters of the
  // label, stops at the unit, and is multiplied by 1024 to give 2,097,152 bytes.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// True when the relay ends the connection within `limit`, whatever it answered first.
bool endedByRelay(Client& client, beast::ssl_stream<beast::tcp_stream>& stream,
                  std::chrono::milliseconds limit) {
  // Asks in slices of up to half a second, so the last one may run a little past the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline)
    if (client.closedByRelay(stream, 500ms)) return true;
  return false;
}

TEST_F(RelayService, ARequestThatNeverEndsIsCutWithoutGrowingTheRelay) {
  const struct {
    const char* name;
    // Both openings stop in the middle of a line, one in a chunk extension and one in a header
    // value. The pieces that follow hold no line end, so they only make that line longer.
    std::string start;
  } cases[] = {
      {"a chunk size line that never ends",
       "POST /v1/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;"},
      {"a header that never ends", "GET /v1/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: "},
  };
  // 64 MiB, sent in pieces of 64 KiB, so at most 1024 writes.
  constexpr std::size_t total = 64 << 20;
  const std::string piece(64 << 10, 'a');
  for (const auto& c : cases) {
    beast::ssl_stream<beast::tcp_stream> stream(client->io, client->tls_);
    ASSERT_FALSE(client->connect(stream)) << c.name;
    // Measured once the connection is up, so the cost of its TLS session is not taken for growth.
    const auto before = residentBytes(relay->pid());
    // 0 means that the memory could not be read, which would make the comparison below worthless.
    ASSERT_GT(before, 0u);
    std::size_t sent = 0;
    auto written =
        client->wait([&](auto handler) { asio::async_write(stream, asio::buffer(c.start), handler); });
    // Sends until the relay cuts the connection or the whole amount went out.
    while (!written && sent < total) {
      written = client->wait([&](auto handler) { asio::async_write(stream, asio::buffer(piece), handler); });
      // Counts only pieces that were written; the one during which the relay cut the connection is
      // left out.
      if (!written) sent += piece.size();
    }
    // An ordinary write error is the expected way out, since the relay closed the connection. A
    // time-out would mean that it neither read on nor closed.
    EXPECT_NE(written, asio::error::timed_out) << c.name << ": the relay stopped reading without closing";
    // Read before waiting for the end of the connection, so memory that the relay frees on closing
    // is still likely to be counted.
    const auto after = residentBytes(relay->pid());
    EXPECT_TRUE(endedByRelay(*client, stream, 10s)) << c.name;
    // A generous bound: a relay that keeps what it is sent grows by more than twice it.
    EXPECT_LT(after, before + (16 << 20))
        << c.name << ": " << before << " -> " << after << " bytes after " << sent << " sent";
  }
  EXPECT_NE(relay->log().find("event=read-failed"), std::string::npos) << relay->log();
}

// A plain TCP connection to the relay; what it sends is up to the test.
struct RawConnection {
  explicit RawConnection(std::uint16_t port) : socket(io) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // Writes all the bytes or throws; there are no partial sends to handle.
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  // The relay's first bytes within `limit`: empty when it ended the connection,
  // nullopt when it stayed silent.
  std::optional<std::string> answer(std::chrono::milliseconds limit) {
    // poll() also reports a closed connection as readable, which is how an ended connection is
    // told from a silent one.
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[512];
    const auto got = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    // An orderly end (0) and a reset (-1) both give the empty string, since the relay may end a
    // connection either way.
    return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  // Declared before the socket, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::socket socket;
};

// A real client's first flight: its ClientHello records, from OpenSSL in memory.
std::string clientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // Hands both buffers to the SSL object, which frees them in SSL_free(); freeing them here too
  // would be a double free.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // Writes the ClientHello into `out` and then stops, because `in` holds no answer. The failure it
  // returns is expected and not looked at.
  SSL_do_handshake(ssl);
  std::string hello(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

// OpenSSL would set aside what a ClientHello claims (up to 128 KiB) for the whole
// handshake timeout; the relay reads that claim first and refuses a large one.
TEST_F(RelayService, AClientHelloClaimingMoreThanAnyClientSendsIsRefusedAtOnce) {
  // A handshake record of 16 KiB whose message claims 131,000 bytes.
  const std::string oversized =
      std::string("\x16\x03\x01\x40\x00\x01\x01\xff\xb8", 9) + std::string(4000, 'a');
  // The last three header bytes are the claim: 01 ff b8 is 65,536 + 65,464 = 131,000. The
  // literal's length is given as 9 because it holds a zero byte.
  RawConnection greedy(relay->port());
  greedy.send(oversized);
  // Only 4009 bytes were sent, fewer than the record announces. A relay that waited for the rest
  // would stay silent, which answer() reports as nullopt and not as "".
  EXPECT_EQ(greedy.answer(3s), "") << "the relay waits for the claimed bytes";

  // A real ClientHello still gets its answer, also when its headers arrive a
  // few bytes at a time.
  const auto hello = clientHello();
  ASSERT_GT(hello.size(), 9u);
  RawConnection slow(relay->port());
  // Sends at 0, 2, 4, 6 and 8, two bytes each and so ten in all, which is why the rest below
  // starts at 10. The pieces cut through both the 5-byte record header and the 4-byte message
  // header.
  for (std::size_t at = 0; at < 9; at += 2) {
    slow.send(std::string_view(hello).substr(at, 2));
    std::this_thread::sleep_for(30ms);
  }
  slow.send(std::string_view(hello).substr(10));
  const auto serverHello = slow.answer(5s);
  ASSERT_TRUE(serverHello && !serverHello->empty()) << relay->log();
  // 0x16 is a handshake record. A refusal by TLS alert would start with 0x15.
  EXPECT_EQ(serverHello->front(), '\x16');
}

TEST_F(RelayService, AHeadAnswerCarriesNoBodySoTheNextAnswerOnTheConnectionParses) {
  beast::ssl_stream<beast::tcp_stream> stream(client->io, client->tls_);
  ASSERT_FALSE(client->connect(stream));
  // One buffer for the connection: bytes past an answer belong to the next one.
  beast::flat_buffer buffer;
  const auto exchange = [&](http::verb method, const std::string& target) {
    http::request<http::empty_body> message{method, target, 11};
    message.set(http::field::host, "127.0.0.1");
    http::response_parser<http::string_body> parser;
    // A HEAD answer carries a Content-Length but no body, so the parser must be told not to wait
    // for one.
    parser.skip(method == http::verb::head);
    if (client->wait([&](auto handler) { http::async_write(stream, message, handler); }) ||
        client->wait([&](auto handler) { http::async_read(stream, buffer, parser, handler); }))
      return http::response<http::string_body>{};
    return parser.release();
  };
  const struct {
    const char* target;
    int status;
    std::string body;
  } cases[] = {{"/healthz", 200, "{}"}, {"/v1/nothing", 404, ""}};
  for (const auto& c : cases) {
    // HEAD goes first on purpose: if the relay sent a body with it, those bytes would still be in
    // the buffer and the GET after it would fail to parse.
    const auto head = exchange(http::verb::head, c.target);
    const auto get = exchange(http::verb::get, c.target);
    EXPECT_EQ(head.result_int(), c.status) << c.target;
    EXPECT_EQ(get.result_int(), c.status) << c.target;
    // HEAD must announce the length of the body that GET delivers, so "2" for the "{}" of
    // /healthz.
    EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size())) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(get.body(), c.body) << c.target;
    }
  }
}

TEST_F(RelayService, PublicEnrollmentsPerAddressAreCappedPerHour) {
  relay->terminate();
  // The request limit is off, so the 429 below can only come from the cap on enrollments.
  start({"--public-enrollment", "--rate-limit", "0", "--enrollments-per-hour", "2"});
  const auto enroll = [&](Client& from) {
    Identity identity{newUUID()};
    remember(identity);
    return from
        .request(http::verb::post, "/v1/enroll", identity.agentToken, std::nullopt,
                 identity.enrollment(std::stoll(nowPlus(300'000))))
        .status;
  };
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(enroll(*client));
  // Each attempt uses a new device and a new token, so the cap counts by address and not by
  // device.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
  Client other(relay->port(), *root_ / "tls" / "ca.pem", "127.0.0.2");
  EXPECT_EQ(enroll(other), 200);
}

TEST_F(RelayService, AnEnrollmentLeftUnclaimedADayPastItsCodeIsRemoved) {
  // 25 and 23 hours lie on either side of the one-day limit, one hour away from it each.
  const auto stale = enrolled(-25LL * 3600 * 1000);
  const auto recent = enrolled(-23LL * 3600 * 1000);
  const auto claimed = paired();
  // The relay sweeps when it starts (and every hour).
  relay->terminate();
  // Starts the same RelayProcess again on its data. The client is then made anew, because the port
  // is asked for again.
  relay->start();
  client = std::make_unique<Client>(relay->port(), *root_ / "tls" / "ca.pem");
  const struct {
    const char* name;
    // A reference to one of the identities above, which outlive the table.
    const Identity& identity;
    int status;
  } cases[] = {{"unclaimed, expired over a day ago", stale, 401},
               {"unclaimed, expired less than a day ago", recent, 101},
               {"claimed", claimed, 101}};
  for (const auto& c : cases) {
    Socket agent(*client);
    EXPECT_EQ(agent.open(c.identity.deviceID, "agent", c.identity.agentToken, c.identity.routeToken, false),
              c.status)
        << c.name;
  }
  // Exactly one device: the sweep took the stale one and neither of the others.
  EXPECT_NE(relay->log().find("event=removed-unclaimed devices=1"), std::string::npos) << relay->log();
}

TEST_F(RelayService, AnAcknowledgedEnrollmentAndClaimSurviveKill9) {
  relay->terminate();
  // Without public enrollment a device can only be added with a token from issue-token.
  start({});
  const auto [status, output] =
      runRelayCommand({"issue-token", "--data", data.string(), "--expires-in", "600"});
  ASSERT_EQ(status, 0);
  // 43 characters of token and the line end, which is cut off below.
  ASSERT_EQ(output.size(), 44u);
  const auto token = output.substr(0, 43);
  secrets.push_back(token);

  Identity identity{newUUID()};
  // Worked out on this side from the token and the device ID, where publicly enrolled devices read
  // it from the answer.
  identity.routeToken = DeviceCrypto::routeToken(token, identity.deviceID);
  remember(identity);
  // Kept so that the retry after the kill sends exactly the same enrollment.
  const auto body = identity.enrollment(std::stoll(nowPlus(300'000)));
  ASSERT_EQ(client->request(http::verb::post, "/v1/devices", token, std::nullopt, body).status, 200);
  ASSERT_EQ(client
                ->request(http::verb::post, "/v1/devices/" + identity.deviceID + "/claim", identity.pairToken,
                          identity.routeToken, identity.claimBody())
                .status,
            200);

  // Comes straight after the claim was answered and leaves the relay no shutdown in which to save
  // anything, so what was acknowledged must already be stored.
  relay->killHard();
  relay->start();
  client = std::make_unique<Client>(relay->port(), *root_ / "tls" / "ca.pem");
  Socket agent(*client);
  EXPECT_EQ(agent.open(identity.deviceID, "agent", identity.agentToken, identity.routeToken), 101);
  Socket controller(*client);
  EXPECT_EQ(controller.open(identity.deviceID, "controller", identity.controllerToken, identity.routeToken),
            101);
  // The enrollment may be retried; the token does nothing else any more.
  EXPECT_EQ(client->request(http::verb::post, "/v1/devices", token, std::nullopt, body).status, 200);
  // Another device with the used token is refused, while the same enrollment was accepted again
  // just above.
  Identity other{newUUID()};
  EXPECT_EQ(client->request(http::verb::post, "/v1/devices", token, std::nullopt, other.enrollment(0)).status,
            403);

  // Only hashes are on disk.
  std::string stored;
  // Reads each file in the folder and not just the database, so that its journal files are
  // searched too.
  for (const auto& entry : fs::directory_iterator(data)) stored += readFile(entry.path());
  for (const auto& secret :
       {token, identity.agentToken, identity.pairToken, identity.controllerToken, identity.routeToken}) {
    EXPECT_EQ(stored.find(secret), std::string::npos);
  }
  // Mode 0700: nobody but the owner can enter the folder.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

// --- resource faults ------------------------------------------------------------------

// A small file system the test can fill under the relay's data folder: a tmpfs
// mounted in a mount namespace of the test's own (CI runs as root). Where
// mounting is not allowed, the relay's file size limit stands in for it: a write
// past the limit fails like one on a full disk.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    // The order matters and each step runs only if the one before it worked. The namespace must be
    // separate and its mounts private before the tmpfs is mounted, or the mount could show up
    // outside the test. A relay sees the small disk only when it is started after this, since a
    // child process inherits the namespace.
    mounted_ = ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") == 0;
  }
  ~SmallDisk() {
    // The test body ends before TearDown stops the relay, so its files may still be open here.
    // MNT_DETACH unmounts all the same and lets the file system go when they are closed.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the folder a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] const fs::path& folder() const { return folder_; }
  [[nodiscard]] bool mounted() const { return mounted_; }

  // Leaves no room for anything the relay writes from now on.
  void fill(pid_t relay) {
    if (!mounted_) {
      // Nothing may grow past the largest file there is now.
      std::uintmax_t largest = 0;
      for (const auto& entry : fs::recursive_directory_iterator(folder_))
        if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
      // Pages inside existing files can still be rewritten, but no file may grow beyond the
      // largest one.
      setFileSizeLimit(relay, largest);
      return;
    }
    const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'f');
    // Writes blocks of 65,536 bytes until one does not fit, then halves the size down to single
    // bytes. Stopping after the large blocks could leave almost 64 KiB, enough for the relay to go
    // on writing.
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    // Left by the last write of one byte. It shows that the disk is really full and that the loop
    // did not stop for another reason.
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  // Undoes fill() in the same manner it was done: the limit is lifted, or the filler file is
  // removed.
  void makeRoom(pid_t relay) {
    if (!mounted_) {
      setFileSizeLimit(relay, RLIM_INFINITY);
      return;
    }
    fs::remove(folder_ / "filler");
  }

 private:
  static void setFileSizeLimit(pid_t process, rlim_t size) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(process, RLIMIT_FSIZE, nullptr, &limit), 0);
    // Changes only the soft limit and keeps the hard one that was read, so that makeRoom() can
    // raise it again.
    limit.rlim_cur = size;
    ASSERT_EQ(::prlimit(process, RLIMIT_FSIZE, &limit, nullptr), 0);
  }

  fs::path folder_;
  bool mounted_ = false;
};

std::string integrityCheck(const fs::path& database) {
  sqlite3* db = nullptr;
  // Stays the result when the database opens but the check itself cannot run.
  std::string result = "cannot open";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      // Copied into the string now, because the text belongs to the statement and is gone after it
      // is finalized.
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  // Comes after the statement is finalized, since SQLite refuses to close a connection that still
  // has one. The handle must be closed even when opening failed.
  sqlite3_close(db);
  return result;
}

TEST_F(RelayService, AFullDiskAnswers503LosesNothingAndServesAgainOnceThereIsRoom) {
  relay->terminate();
  // Created before the relay starts, so that the process inherits the namespace in which the disk
  // is mounted.
  SmallDisk disk(data.parent_path() / "disk");
  SCOPED_TRACE(disk.mounted() ? "on a full tmpfs" : "under a file size limit");
  // The data folder is the small disk itself; the relay's log stays outside it.
  start({"--public-enrollment", "--rate-limit", "0", "--enrollments-per-hour", "0"}, disk.folder());
  // The paired device comes first because stored[0] is used below to open a socket while the disk
  // is full. The list holds whatever the relay has acknowledged.
  std::vector<Identity> stored{paired(), enrolled(), enrolled()};
  // Enrolled but not claimed, so that there is a claim to try while the disk is full and again
  // afterwards.
  const auto waiting = enrolled();

  disk.fill(relay->pid());
  // A write that still fits (a page of the log file already there) is answered as
  // usual; the first one that does not is refused with 503.
  int refused = 0;
  // Ends at the first refusal. Fifty attempts are the limit in case room never runs out.
  for (int i = 0; i < 50 && refused == 0; ++i) {
    Identity next{newUUID()};
    remember(next);
    const auto answer = client->request(http::verb::post, "/v1/enroll", next.agentToken, std::nullopt,
                                        next.enrollment(std::stoll(nowPlus(300'000))));
    ASSERT_TRUE(answer.status == 200 || answer.status == 503) << answer.status << " " << answer.body;
    if (answer.status == 503) {
      EXPECT_EQ(answer.body, R"({"error":"storage"})");
      ++refused;
    } else {
      // This enrollment was answered with 200, so it joins those that must still work after the
      // restart.
      next.routeToken = boost::json::parse(answer.body).at("routeToken").as_string().c_str();
      stored.push_back(next);
    }
  }
  ASSERT_EQ(refused, 1) << relay->log();
  const auto claim = [&](const Identity& identity) {
    return client
        ->request(http::verb::post, "/v1/devices/" + identity.deviceID + "/claim", identity.pairToken,
                  identity.routeToken, identity.claimBody())
        .status;
  };
  EXPECT_EQ(claim(waiting), 503);
  // What is stored stays readable: a paired device still opens its sockets.
  {
    Socket agent(*client);
    EXPECT_EQ(agent.open(stored[0].deviceID, "agent", stored[0].agentToken, stored[0].routeToken, false),
              101);
  }

  disk.makeRoom(relay->pid());
  // The same claim that was refused now succeeds, so the failed attempt left nothing behind that
  // blocks it.
  EXPECT_EQ(claim(waiting), 200);
  stored.push_back(waiting);
  stored.push_back(enrolled());

  // Every acknowledged record survives a restart, in a sound database.
  relay->terminate();
  // Checked while the relay is stopped, so that nothing is writing to the database.
  EXPECT_EQ(integrityCheck(data / "relay.sqlite3"), "ok");
  relay->start();
  client = std::make_unique<Client>(relay->port(), *root_ / "tls" / "ca.pem");
  for (const auto& identity : stored) {
    Socket agent(*client);
    EXPECT_EQ(agent.open(identity.deviceID, "agent", identity.agentToken, identity.routeToken, false), 101)
        << identity.deviceID;
  }
  // A repeated claim by the same controller gives 200.
  EXPECT_EQ(claim(waiting), 200) << "the claim made once there was room again is kept";
}

std::size_t openDescriptors(pid_t process) {
  const auto folder = fs::path("/proc") / std::to_string(process) / "fd";
  // The folder holds one entry for each open descriptor, so counting the entries counts the
  // descriptors.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Processor time (user and system) the process has used so far.
double processorSeconds(pid_t process) {
  std::istringstream stat(readFile(fs::path("/proc") / std::to_string(process) / "stat"));
  std::string field;
  // The name (field 2) may hold spaces, but never ')'.
  std::getline(stat, field, ')');
  double ticks = 0;
  // After the ')' the next field is number 3. Fields 14 and 15 are user and system time in clock
  // ticks: with 120 and 30 ticks at 100 a second the result is 1.5 seconds.
  for (int index = 3; index <= 15 && stat >> field; ++index)
    if (index >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(RelayService, OutOfDescriptorsNewConnectionsAreRefusedAtOnceAndOpenSocketsKeepForwarding) {
  const auto device = paired();
  Socket agent(*client);
  ASSERT_EQ(agent.open(device.deviceID, "agent", device.agentToken, device.routeToken), 101);
  Socket controller(*client);
  ASSERT_EQ(controller.open(device.deviceID, "controller", device.controllerToken, device.routeToken), 101);
  EXPECT_EQ(agent.next(), notice("connected", "absent"));
  EXPECT_EQ(controller.next(), notice("connected", "present"));
  EXPECT_EQ(agent.next(), notice("peer", "present"));

  // Two descriptors beyond what the relay holds now.
  rlimit original{};
  // The original limits are kept, so that the relay can get them back further down.
  ASSERT_EQ(::prlimit(relay->pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit low = original;
  // With 20 descriptors open the limit becomes 22. Each connection needs one, so only the first
  // few of the eight attempts below can get in.
  low.rlim_cur = openDescriptors(relay->pid()) + 2;
  ASSERT_EQ(::prlimit(relay->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  const double processorBefore = processorSeconds(relay->pid());
  const auto wallBefore = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> held;
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(client->io, client->tls_);
    const auto started = std::chrono::steady_clock::now();
    const auto ec = client->connect(*stream);
    if (!ec) {
      // Kept open, or the descriptor would be free again for the next attempt.
      held.push_back(std::move(stream));
      continue;
    }
    // Refused, not left waiting in the backlog until the client gives up.
    ++refused;
    EXPECT_NE(ec, asio::error::timed_out) << "connection " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "connection " << i;
  }
  // Leaves slack on both sides: about two connections should fit, but the relay may free or use a
  // descriptor of its own meanwhile.
  EXPECT_GE(refused, 4);
  EXPECT_LE(held.size(), 4u);

  // The open sockets keep forwarding both ways.
  controller.send("while out of descriptors");
  EXPECT_EQ(agent.next(), "while out of descriptors");
  agent.send("and back");
  EXPECT_EQ(controller.next(), "and back");
  // A quiet second, so that a loop retrying the failed accept would show up in the processor time.
  std::this_thread::sleep_for(1s);
  // Refusing costs little: no loop spins on the failing accept.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  // A spinning thread would use about as much processor time as wall time, so half of it tells the
  // two cases apart.
  EXPECT_LT(processorSeconds(relay->pid()) - processorBefore, wall / 2);
  EXPECT_NE(relay->log().find("event=accept-failed"), std::string::npos);

  // With descriptors again, new connections are served.
  ASSERT_EQ(::prlimit(relay->pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  // Gives back the descriptors of the connections that did get in.
  held.clear();
  const auto later = enrolled();
  Socket another(*client);
  EXPECT_EQ(another.open(later.deviceID, "agent", later.agentToken, later.routeToken), 101);
  controller.send("still here");
  EXPECT_EQ(agent.next(), "still here");
}

// A built controller stand-in: what the web build leaves in its dist folder.
fs::path standInController(const fs::path& folder) {
  fs::create_directories(folder / "icons");
  std::ofstream(folder / "index.html") << "<!doctype html><title>Brimvale</title>";
  std::ofstream(folder / "app.3FJ2K7QX.js") << "console.log('brimvale')";
  std::ofstream(folder / "sw.js") << "self.addEventListener('fetch', () => {})";
  std::ofstream(folder / "manifest.webmanifest") << "{\"name\":\"Brimvale\"}";
  std::ofstream(folder / "icons" / "icon.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  std::ofstream(folder.parent_path() / "outside.txt") << "not for the web";
  // A link that leads out of the folder: the file must be neither served nor counted among the web
  // root's files.
  fs::create_symlink(folder.parent_path() / "outside.txt", folder / "outside.txt");
  return folder;
}

TEST_F(RelayService, ServesTheWebControllerWithItsSecurityHeaders) {
  // The folder has to be complete before the relay starts, since a web root without an index.html
  // stops the start.
  const auto dist = standInController(data.parent_path() / "dist");
  start({"--rate-limit", "0", "--web-root", dist.string()});
  // The policy names the address the browser used, port included, so it can be built only once the
  // relay's port is known.
  const auto host = "127.0.0.1:" + std::to_string(relay->port());
  const auto policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' "
      "blob: mediastream:; connect-src 'self' wss://" +
      host +
      "; worker-src 'self'; manifest-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'; form-action 'none'";
  const auto secure = [&](const http::response<http::string_body>& answer, const std::string& what) {
    EXPECT_EQ(answer["Content-Security-Policy"], policy) << what;
    EXPECT_EQ(answer[http::field::strict_transport_security], "max-age=31536000") << what;
    EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff") << what;
    EXPECT_EQ(answer["Referrer-Policy"], "no-referrer") << what;
    EXPECT_EQ(answer["Cross-Origin-Opener-Policy"], "same-origin") << what;
    EXPECT_EQ(answer["Permissions-Policy"],
              "camera=(self), microphone=(), geolocation=(), publickey-credentials-get=(self), "
              "publickey-credentials-create=(self)")
        << what;
  };
  const struct {
    const char* target;
    const char* type;
    // Only the script with a hash in its name may be cached for good, as new contents would get a
    // new name. The others keep their names and have to be checked again.
    const char* cache;
  } files[] = {
      {"/", "text/html; charset=utf-8", "no-cache"},
      {"/app.3FJ2K7QX.js", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
      {"/sw.js", "text/javascript; charset=utf-8", "no-cache"},
      {"/manifest.webmanifest", "application/manifest+json", "no-cache"},
      {"/icons/icon.svg", "image/svg+xml", "no-cache"},
  };
  for (const auto& f : files) {
    const auto get = client->fetch(http::verb::get, f.target);
    EXPECT_EQ(get.result_int(), 200u) << f.target;
    EXPECT_EQ(get[http::field::content_type], f.type) << f.target;
    EXPECT_EQ(get[http::field::cache_control], f.cache) << f.target;
    secure(get, f.target);
    const auto head = client->fetch(http::verb::head, f.target);
    EXPECT_EQ(head.result_int(), 200u) << f.target;
    EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size())) << f.target;
    EXPECT_EQ(head[http::field::etag], get[http::field::etag]) << f.target;
  }
  EXPECT_EQ(client->fetch(http::verb::get, "/").body(), "<!doctype html><title>Brimvale</title>");
  // Copied into a string, because the header value belongs to a response that is gone at the end
  // of the statement.
  const auto etag = std::string(client->fetch(http::verb::get, "/sw.js")[http::field::etag]);
  EXPECT_EQ(client->fetch(http::verb::get, "/sw.js", {{"If-None-Match", etag}}).result_int(), 304u);

  // The relay's usual refusals; the targets go out byte for byte as written.
  const struct {
    http::verb method;
    std::string target;
    unsigned status;
  } refusals[] = {
      {http::verb::post, "/", 405},
      {http::verb::delete_, "/index.html", 405},
      {http::verb::get, "/../etc/passwd", 400},
      {http::verb::get, "/icons/../../outside.txt", 400},
      {http::verb::get, "/%2e%2e/outside.txt", 400},
      {http::verb::get, "/icons%2F..%2F..%2Foutside.txt", 400},
      {http::verb::get, "/..\\outside.txt", 400},
      {http::verb::get, "/.hidden", 400},
      {http::verb::get, "/outside.txt", 404},
      {http::verb::get, "/missing.js", 404},
      {http::verb::get, "/" + std::string(9000, 'a'), 431},
  };
  for (const auto& r : refusals) {
    const auto answer = client->fetch(r.method, r.target);
    EXPECT_EQ(answer.result_int(), r.status) << r.target.substr(0, 40);
    EXPECT_EQ(answer.body().find("not for the web"), std::string::npos);
    // A request too large to read has no Host to name in the policy.
    if (r.status != 431) secure(answer, r.target.substr(0, 40));
    // Checked for the 431 answer as well, which the full set of headers is not asked of.
    EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
  }
  // The API beside it is unchanged, and its answers are as guarded.
  const auto health = client->fetch(http::verb::get, "/healthz");
  EXPECT_EQ(health.result_int(), 200u);
  secure(health, "/healthz");
  EXPECT_EQ(client->fetch(http::verb::get, "/v1/nothing").result_int(), 404u);
  // Five files: the page, script, service worker, manifest and icon, without the link to
  // outside.txt.
  EXPECT_NE(relay->log().find("event=web-root folder=" + dist.string() + " files=5"), std::string::npos)
      << relay->log();

  // Static requests count against the address's limit like any other.
  start({"--rate-limit", "3", "--web-root", dist.string()});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->fetch(http::verb::get, "/").result_int(), 200u);
  EXPECT_EQ(client->fetch(http::verb::get, "/").result_int(), 429u);

  start({"--rate-limit", "0", "--no-web"});
  // With the web part off, "/" is a path the relay does not know, as any other would be.
  EXPECT_EQ(client->fetch(http::verb::get, "/").result_int(), 404u);
  EXPECT_EQ(client->fetch(http::verb::get, "/sw.js").result_int(), 404u);
}

TEST_F(RelayService, TheClaimCallAnswersAcrossOriginsOnlyForConfiguredOrigins) {
  // Given with a capital letter and a closing slash, yet it has to match the form a browser sends,
  // which is the one in `allowed`.
  start({"--public-enrollment", "--rate-limit", "0", "--controller-origin", "https://Controller.example.net/",
         "--controller-origin", "http://localhost:5173"});
  const std::string allowed = "https://controller.example.net";
  auto device = enrolled();
  const auto target = "/v1/devices/" + device.deviceID + "/claim";
  const auto preflight = [&](const std::string& origin) {
    // A preflight carries no credentials, just the method and headers the browser wants to use.
    return client->fetch(http::verb::options, target,
                         {{"Origin", origin},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "authorization,content-type,x-brimvale-route"}});
  };
  for (const auto& origin : {allowed, std::string("http://localhost:5173")}) {
    const auto answer = preflight(origin);
    EXPECT_EQ(answer.result_int(), 204u) << origin;
    EXPECT_EQ(answer[http::field::access_control_allow_origin], origin);
    EXPECT_EQ(answer[http::field::access_control_allow_methods], "POST");
    EXPECT_EQ(answer[http::field::access_control_allow_headers],
              "Authorization, Content-Type, X-Brimvale-Route");
    EXPECT_EQ(answer[http::field::vary], "Origin");
    EXPECT_EQ(answer.count(http::field::access_control_allow_credentials), 0u);
  }
  // "null" is what browsers send for an origin they will not name, such as a sandboxed frame, and
  // must not match anything.
  for (const auto& origin : {std::string("https://other.example.net"), std::string("null")}) {
    const auto answer = preflight(origin);
    EXPECT_EQ(answer.result_int(), 405u) << origin;
    EXPECT_EQ(answer.count(http::field::access_control_allow_origin), 0u) << origin;
  }
  const auto claim = [&](const std::string& origin) {
    return client->fetch(http::verb::post, target,
                         {{"Origin", origin},
                          {"Authorization", "Bearer " + device.pairToken},
                          {"X-Brimvale-Route", device.routeToken},
                          {"Content-Type", "application/json"}},
                         device.claimBody());
  };
  const auto unlisted = claim("https://other.example.net");
  EXPECT_EQ(unlisted.result_int(), 200u);  // the browser, not the relay, withholds the answer
  EXPECT_EQ(unlisted.count(http::field::access_control_allow_origin), 0u);
  // Present even without permission, so that a cache does not hand this answer to a listed origin.
  EXPECT_EQ(unlisted[http::field::vary], "Origin");
  // The device is already claimed by the call before. The same controller token asks again, so the
  // repeat still gives 200.
  const auto listed = claim(allowed);
  EXPECT_EQ(listed.result_int(), 200u);
  EXPECT_EQ(listed[http::field::access_control_allow_origin], allowed);
  EXPECT_EQ(listed[http::field::vary], "Origin");
  // Other calls are never opened to other origins.
  const auto enroll = client->fetch(http::verb::options, "/v1/enroll",
                                    {{"Origin", allowed}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(enroll.count(http::field::access_control_allow_origin), 0u);

  // Nothing by default.
  start({"--public-enrollment", "--rate-limit", "0"});
  device = enrolled();
  // Builds the path anew, because `target` still names the first device.
  const auto closed = client->fetch(http::verb::options, "/v1/devices/" + device.deviceID + "/claim",
                                    {{"Origin", allowed}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(closed.result_int(), 405u);
  EXPECT_EQ(closed.count(http::field::access_control_allow_origin), 0u);
}

// A PROXY protocol v2 header as a load balancer sends it: the client at
// `source` (IPv4), or LOCAL (the balancer's own health check) when empty.
std::string proxyHeader(const std::string& source) {
  // The 12-byte signature that opens each version 2 header. The length is given because the text
  // holds a zero byte.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  // 0x20 is version 2 with the LOCAL command; no address family and a length of 0 follow.
  if (source.empty()) return header + std::string("\x20\x00\x00\x00", 4);
  // 0x21 is version 2 with the PROXY command, 0x11 is TCP over IPv4, and 00 0c announces 12 bytes:
  // two addresses of four bytes and two ports of two.
  header += std::string("\x21\x11\x00\x0c", 4);
  const auto from = asio::ip::make_address_v4(source).to_bytes();
  const auto to = asio::ip::make_address_v4("127.0.0.1").to_bytes();
  header.append(from.begin(), from.end()).append(to.begin(), to.end());
  // The source port 51000 (c7 38) and the destination port 8443 (20 fb), high byte first. The
  // whole header is 28 bytes.
  return header + std::string("\xc7\x38\x20\xfb", 4);
}

TEST_F(RelayService, BehindATrustedBalancerTheClientAddressComesFromItsProxyHeader) {
  relay->terminate();
  start({"--trusted-proxy", "127.0.0.0/30", "--connections-per-address", "2", "--rate-limit", "0"});
  const auto ca = *root_ / "tls" / "ca.pem";
  // Two clients behind the balancer (127.0.0.1): each has its own share.
  Client first(relay->port(), ca);
  first.preamble = proxyHeader("203.0.113.7");
  Client second(relay->port(), ca);
  second.preamble = proxyHeader("198.51.100.9");
  std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> held;
  // Opens a connection and keeps it, so that it counts against the share of its client. 0 means
  // that connecting failed.
  const auto hold = [&](Client& via) {
    held.push_back(std::make_unique<beast::ssl_stream<beast::tcp_stream>>(via.io, via.tls_));
    if (via.connect(*held.back())) return 0;
    return via.exchange(*held.back(), http::verb::get, "/v1/nothing", std::nullopt).status;
  };
  // The entries of a braced list are evaluated from left to right, so the third connection of the
  // first client meets the limit of two. The second client still gets both of its own, though all
  // five come from 127.0.0.1.
  EXPECT_EQ((std::vector<int>{hold(first), hold(first), hold(first), hold(second), hold(second)}),
            (std::vector<int>{404, 404, 0, 404, 404}));
  // The balancer's own health check (LOCAL) counts as the balancer.
  Client check(relay->port(), ca);
  check.preamble = proxyHeader("");
  EXPECT_EQ(check.request(http::verb::get, "/healthz", std::nullopt).status, 200);

  // Refused: a trusted address without a header, a cut or hostile header, and a
  // header from an address that is not trusted (127.0.0.5).
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"127.0.0.1", ""},
      {"127.0.0.1", proxyHeader("203.0.113.8").substr(0, 20)},
      {"127.0.0.1", "PROXY TCP4 203.0.113.8 127.0.0.1 51000 8443\r\n"},
      {"127.0.0.2", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\xff\xff", 16)},
      {"127.0.0.5", proxyHeader("203.0.113.8")},
  };
  for (const auto& [source, preamble] : refused) {
    Client other(relay->port(), ca, source);
    other.preamble = preamble;
    beast::ssl_stream<beast::tcp_stream> stream(other.io, other.tls_);
    const auto failed = other.connect(stream);
    EXPECT_TRUE(failed) << source << " " << preamble.size();
  }
  held.clear();
  const auto log = relay->log();
  EXPECT_NE(log.find("peer=203.0.113.7"), std::string::npos) << log;
  // The limit is logged against the address from the header, not against the balancer's.
  EXPECT_NE(log.find("event=address-limit peer=203.0.113.7"), std::string::npos) << log;
  EXPECT_NE(log.find("event=proxy-header-refused peer=127.0.0.2"), std::string::npos) << log;
}

TEST(RelayCommandLine, ADataFolderOfAnotherUserIsRefusedWithAClearMessage) {
  // Without root the folder cannot be given to another user, so there would be nothing to refuse.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root (CI runs as root)";
  const auto folder = fs::temp_directory_path() / ("brimvale-relay-owner-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  ASSERT_EQ(runRelayCommand({"dev-cert", "--out", (folder / "tls").string()}).first, 0);
  fs::create_directories(folder / "data");
  ::setenv("LANGUAGE", "en", 1);
  // The relay here runs as root, so it could use the folder all the same. The refusal must come
  // from a check of the owner, not from a failed access.
  ASSERT_EQ(::chown((folder / "data").c_str(), 65534, 65534), 0);
  const auto [status, output] = runRelayCommand(
      {"serve", "--listen", "127.0.0.1:0", "--tls-cert", (folder / "tls" / "cert.pem").string(), "--tls-key",
       (folder / "tls" / "key.pem").string(), "--data", (folder / "data").string()},
      true);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find((folder / "data").string() + " belongs to another user (UID 65534)"),
            std::string::npos)
      << output;
  // The folder is checked before the relay announces that it listens.
  EXPECT_EQ(output.find("listening"), std::string::npos) << output;
  fs::remove_all(folder);
}

TEST(RelayCommandLine, AWebRootThatCannotBeServedStopsTheStart) {
  const auto folder = fs::temp_directory_path() / ("brimvale-relay-web-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  ASSERT_EQ(runRelayCommand({"dev-cert", "--out", (folder / "tls").string()}).first, 0);
  // Only "empty" is created. "missing" stays absent, so the two causes can be told apart by their
  // messages.
  fs::create_directories(folder / "empty");
  ::setenv("LANGUAGE", "en", 1);
  for (const auto& [root, message] : {std::pair{folder / "missing", "does not exist or is not a folder"},
                                      std::pair{folder / "empty", "holds no index.html"}}) {
    const auto [status, output] = runRelayCommand(
        {"serve", "--listen", "127.0.0.1:0", "--tls-cert", (folder / "tls" / "cert.pem").string(),
         "--tls-key", (folder / "tls" / "key.pem").string(), "--data", (folder / "data").string(),
         "--web-root", root.string()},
        true);
    // Status 1 is a start that failed on what it found; wrong arguments give 2, as the next test
    // shows.
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(root.string() + " " + message), std::string::npos) << output;
  }
  fs::remove_all(folder);
}

TEST(RelayCommandLine, BadUsageExitsWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"launch"},
      {"serve", "--listen", "127.0.0.1:0"},
      {"serve", "--listen", "127.0.0.1", "--tls-cert", "c", "--tls-key", "k", "--data", "d"},
      {"dev-cert"},
      {"dev-cert", "--out", "x", "--host", "a,b"},
      {"issue-token", "--data", "x", "--expires-in", "soon"},
      {"issue-token", "--data"},
      {"serve", "--listen", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--data", "d", "--web-root",
       "w", "--no-web"},
      {"serve", "--listen", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--data", "d",
       "--controller-origin", "http://controller.example.net"},
      {"serve", "--listen", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--data", "d",
       "--controller-origin", "https://controller.example.net/app"},
      {"serve", "--listen", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--data", "d",
       "--trusted-proxy", "10.0.0.0/33"},
  };
  for (const auto& arguments : cases) {
    // The first case has no arguments, and front() on an empty list is undefined, hence the check
    // before it.
    EXPECT_EQ(runRelayCommand(arguments).first, 2) << (arguments.empty() ? "" : arguments.front());
  }
}

}  // namespace
}  // namespace brimvale
