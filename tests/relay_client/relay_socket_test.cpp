// labels: relay
#include "relay_client/relay_socket.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/message.h"
#include "relay_client/relay_ping.h"
#include "relay_client/timeouts.h"
#include "relay_client/tls.h"
#include "tests/relay_client/test_server.h"

namespace brimvale {
namespace {

using test::asio::awaitable;
namespace asio = test::asio;
namespace websocket = test::beast::websocket;
using ServerSocket = websocket::stream<test::ServerStream>;

// What the scripted relay saw.
struct Seen {
  // The target and the two header values are copied from the upgrade request before it is accepted
  // or refused, so a refused client still leaves them filled. They stay empty when no complete
  // request arrived.
  std::string target;
  std::string authorization;
  std::string route;
  std::vector<std::string> frames;
  std::optional<int> closeCode;  // the close code the client sent, once read
  bool ended = false;
};

using Script = std::function<awaitable<void>(ServerSocket&, std::shared_ptr<Seen>)>;

// Reads frames until the client closes or the connection fails; records the close code.
awaitable<void> readAll(ServerSocket& ws, std::shared_ptr<Seen> seen) {
  // Beast answers pings only while a read is pending. A script that is in this loop therefore acts
  // as a responsive peer, and one that sleeps before entering it acts as a silent one.
  for (;;) {
    // The buffer is new on each pass because async_read appends to what it is given; a shared one
    // would glue each frame to the ones before it.
    test::beast::flat_buffer buffer;
    auto [error, n] = co_await ws.async_read(buffer, test::kTuple);
    if (error) {
      // Any other error, such as a dropped TCP connection, leaves closeCode empty. Tests can thus
      // tell a proper close frame from a connection that merely vanished.
      if (error == websocket::error::closed) seen->closeCode = ws.reason().code;
      co_return;
    }
    seen->frames.push_back(test::beast::buffers_to_string(buffer.data()));
  }
}

// Suspends only the calling coroutine. The client under test shares the same context and keeps
// running while a script sleeps.
awaitable<void> sleepFor(asio::any_io_executor executor, std::chrono::milliseconds period) {
  asio::steady_timer timer(executor, period);
  co_await timer.async_wait(test::kTuple);
}

// Runs the scripted relay and the client on one io_context and one thread, so neither makes
// progress until a test drives io_ through run, settle, settleUntil or drive. A test usually
// changes timeouts first, then starts relay(), connects, and awaits operations with run(). The
// server side reports through seen_, which needs no lock because everything happens on that single
// thread.
class RelaySocketTest : public ::testing::Test {
 protected:
  // The authority and the server identity are made once and shared by the suite. SSL_CERT_FILE is
  // set here, before any test of the suite connects.
  static void SetUpTestSuite() {
    pki_ = new test::TestPKI();
    pki_->trustForThisProcess();
    good_ = pki_->issue("IP:127.0.0.1");
  }
  // Deleting the authority also removes the CA file it wrote to the temporary directory.
  static void TearDownTestSuite() { delete pki_; }
  // The timeouts and the resolver are reached through accessors that outlive a test. Without this
  // reset, a 200 ms ping timeout or a delayed lookup set by one test would carry over into the
  // next.
  void TearDown() override {
    relayTimeouts() = RelayTimeouts{};
    relay_detail::relayResolve() = relay_detail::systemResolve;
  }

  // A WebSocket relay that accepts the upgrade (or answers `refuseWith`) and runs `script`.
  std::unique_ptr<test::TLSServer> relay(Script script, int refuseWith = 0) {
    // The handler reads the HTTP request itself instead of letting the WebSocket layer do it,
    // because the headers must be recorded even when the upgrade is then refused. Script and seen_
    // are captured by value, so a session still pending when the test body ends keeps what it
    // uses.
    return std::make_unique<test::TLSServer>(
        io_, good_, [seen = seen_, script, refuseWith](test::ServerStream stream) -> awaitable<void> {
          ServerSocket ws(std::move(stream));
          test::beast::flat_buffer buffer;
          test::http::request<test::http::string_body> request;
          auto [readError, n] =
              co_await test::http::async_read(ws.next_layer(), buffer, request, test::kTuple);
          if (readError) co_return;
          seen->target = std::string(request.target());
          seen->authorization = std::string(request[test::http::field::authorization]);
          seen->route = std::string(request["X-Brimvale-Route"]);
          if (refuseWith != 0) {
            // 11 is Beast's notation for HTTP/1.1. The body is empty, and prepare_payload states
            // its length so that the client knows where the refusal ends.
            test::http::response<test::http::string_body> refusal{static_cast<test::http::status>(refuseWith),
                                                                  11};
            refusal.prepare_payload();
            co_await test::http::async_write(ws.next_layer(), refusal, test::kTuple);
            co_return;
          }
          // Zero switches off Beast's limit on message size, so whatever the client sends is
          // recorded instead of being rejected on this side.
          ws.read_message_max(0);
          // The request has already been taken off the stream, so the accept is given the parsed
          // message and only has to write the answer.
          auto [acceptError] = co_await ws.async_accept(request, test::kTuple);
          if (acceptError) co_return;
          co_await script(ws, seen);
          seen->ended = true;
        });
  }

  // Only starts the attempt. A handshake failure shows up in the first operation a test awaits
  // afterwards, not here.
  void connect(RelaySocket& socket, const test::TLSServer& server) {
    socket.connect(server.origin(), deviceID_, "agent", "agent-token", "route-token");
  }

  // Runs the context until `done` holds, for at most five seconds: a loaded
  // machine may take its time to let the scripted relay read.
  template <class Predicate>
  void settleUntil(Predicate done) {
    // Reaching the limit is not reported, so callers have to assert the condition again
    // afterwards. The predicate is checked about every 50 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end)
      test::settle(io_, std::chrono::milliseconds(50));
  }

  template <class T>
  T run(awaitable<T> work) {
    // There is no time limit here: an operation that never completes hangs the test, so the tests
    // rely on the socket's own timeouts to end a wait.
    return test::runClient(io_, std::move(work));
  }

  // A pointer, because generating keys belongs in the suite's setup and not in static
  // initialisation.
  static inline test::TestPKI* pki_ = nullptr;
  static inline test::Identity good_;
  // Declared before the other instance members and therefore destroyed after them, and also after
  // the sockets and servers local to a test body, which refer to it.
  asio::io_context io_;
  // Shared with the server sessions, whose coroutines may stay suspended on io_ after the test
  // body has returned.
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::string deviceID_ = newUUID();
};

TEST_F(RelaySocketTest, ArgumentsAreCheckedBeforeAnyNetworkActivity) {
  const std::string id = "0A1B2C3D-0000-4000-8000-00000000000F";
  EXPECT_EQ(RelaySocket::socketURL("https://relay.example:8443", id, "agent"),
            "wss://relay.example:8443/v1/devices/" + id + "/agent");
  // A trailing slash on the origin is dropped, so the path does not begin with two slashes.
  EXPECT_EQ(RelaySocket::socketURL("https://relay.example/", id, "controller"),
            "wss://relay.example/v1/devices/" + id + "/controller");

  struct Case {
    std::string relay, deviceID, role;
    ProtocolError::Code code;
  };
  // The role is compared exactly, so "Agent" is refused, and a UUID in braces does not count as
  // one. These faults give invalidMessage, while a plain http origin or one that carries a path
  // gives insecureEndpoint.
  for (const auto& c : std::vector<Case>{
           {"https://relay.example", id, "Agent", ProtocolError::Code::invalidMessage},
           {"https://relay.example", id, "", ProtocolError::Code::invalidMessage},
           {"https://relay.example", "not-a-uuid", "agent", ProtocolError::Code::invalidMessage},
           {"https://relay.example", "{" + id + "}", "agent", ProtocolError::Code::invalidMessage},
           {"http://relay.example", id, "agent", ProtocolError::Code::insecureEndpoint},
           {"https://relay.example/v1", id, "agent", ProtocolError::Code::insecureEndpoint},
       }) {
    // A new socket per case, so that the connected() check below cannot be influenced by an
    // earlier row.
    RelaySocket socket(io_.get_executor());
    try {
      socket.connect(c.relay, c.deviceID, c.role, "t", "r");
      ADD_FAILURE() << c.relay << " " << c.deviceID << " " << c.role;
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.code(), c.code);
    }
    EXPECT_FALSE(socket.connected());
  }
  // poll returns the number of handlers it ran, so zero covers all the rejected calls above: none
  // of them posted a lookup, a timer or a coroutine.
  EXPECT_EQ(io_.poll(), 0u);  // nothing was started
}

TEST_F(RelaySocketTest, EveryOperationOnADisconnectedSocketIsUnavailable) {
  RelaySocket socket(io_.get_executor());
  socket.close();  // harmless when never connected
  // Takes a callable because the operation has to run inside the try block. An exception of
  // another type is not caught here and fails the test.
  auto unavailable = [](auto operation) {
    try {
      operation();
      ADD_FAILURE() << "no error";
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.code(), ProtocolError::Code::unavailable);
    }
  };
  unavailable([&] { run(socket.send("x")); });
  unavailable([&] { run(socket.receive()); });
  unavailable([&] { run(socket.ping()); });
}

TEST_F(RelaySocketTest, HandshakeCarriesTheCredentialsAndFramesFlowBothWays) {
  auto server = relay([](ServerSocket& ws, std::shared_ptr<Seen> seen) -> awaitable<void> {
    ws.text(true);
    // Kept in a named local because async_write only refers to the bytes, which must live until
    // the write has completed.
    const std::string notice = R"({"relay":"connected"})";
    co_await ws.async_write(asio::buffer(notice), test::kTuple);
    co_await readAll(ws, seen);
  });
  RelaySocket socket(io_.get_executor());
  connect(socket, *server);
  EXPECT_TRUE(socket.connected());
  // This has to come before the checks on seen_: connect returns early, and only a received frame
  // proves that the relay has processed the upgrade request.
  const std::string notice = run(socket.receive());
  EXPECT_TRUE(RelaySocket::isNotice(notice));
  EXPECT_EQ(seen_->target, "/v1/devices/" + deviceID_ + "/agent");
  EXPECT_EQ(seen_->authorization, "Bearer agent-token");
  EXPECT_EQ(seen_->route, "route-token");

  // 8192 bytes is the largest text allowed. One byte more is refused before anything is written,
  // which is why the connection still carries "after" below.
  run(socket.send(std::string(RelaySocket::maximumFrameBytes, 'a')));
  try {
    run(socket.send(std::string(RelaySocket::maximumFrameBytes + 1, 'b')));
    ADD_FAILURE() << "oversized frame sent";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.code(), ProtocolError::Code::unavailable);
  }
  run(socket.send("after"));
  // Frames arrive in order, so once the pong is back the relay has already read both texts sent
  // before the ping.
  run(socket.ping());  // the relay's reader answers pings
  socket.close();
  EXPECT_FALSE(socket.connected());
  // connected() turns false at once, but the close frame leaves only while the context runs.
  test::settle(io_, std::chrono::milliseconds(200));
  ASSERT_EQ(seen_->frames.size(), 2u);  // the 8193-byte text never went out
  EXPECT_EQ(seen_->frames[0].size(), 8192u);
  EXPECT_EQ(seen_->frames[1], "after");
  // 1001 is the WebSocket status for "going away".
  EXPECT_EQ(seen_->closeCode, 1001);
}

TEST_F(RelaySocketTest, RefusedFramesAreReportedAndTheConnectionStays) {
  auto server = relay([](ServerSocket& ws, std::shared_ptr<Seen> seen) -> awaitable<void> {
    // The flag marks a binary frame. The sizes lie on the limit, one byte above it and far above
    // it, and the empty text shows that no minimum length applies.
    const std::vector<std::pair<std::string, bool>> frames{
        {std::string(8192, 'x'), false},
        {std::string(8193, 'y'), false},
        {"binary", true},
        {std::string(100000, 'z'), false},
        {"", false},
        {"last", false},
    };
    for (const auto& [text, binary] : frames) {
      // The mode applies to messages written after it is set, so it has to be chosen anew for each
      // frame.
      ws.binary(binary);
      co_await ws.async_write(asio::buffer(text), test::kTuple);
    }
    co_await readAll(ws, seen);
  });
  RelaySocket socket(io_.get_executor());
  connect(socket, *server);
  EXPECT_EQ(run(socket.receive()), std::string(8192, 'x'));
  // The three rounds meet the 8193-byte text, the binary frame and the 100000-byte text in that
  // order. Each refusal must use up exactly one whole frame; leftover bytes would surface in the
  // next receive instead of the empty text.
  for (int i = 0; i < 3; ++i) {
    try {
      run(socket.receive());
      ADD_FAILURE() << "frame " << i << " accepted";
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.code(), ProtocolError::Code::invalidMessage);
    }
  }
  EXPECT_EQ(run(socket.receive()), "");
  EXPECT_EQ(run(socket.receive()), "last");
  run(socket.send("still open"));
  socket.close();
  test::settle(io_, std::chrono::milliseconds(200));
  EXPECT_EQ(seen_->frames, std::vector<std::string>{"still open"});
}

TEST_F(RelaySocketTest, ATextLeavesAsOneFrame) {
  // The relay reads the raw frame header: FIN and opcode, then the 16-bit length.
  auto header = std::make_shared<std::array<unsigned char, 4>>();
  auto server = relay([header](ServerSocket& ws, std::shared_ptr<Seen>) -> awaitable<void> {
    // Reads from the TLS stream beneath the WebSocket layer, so the header arrives undecoded.
    // async_read completes only when all four bytes are there or the stream fails.
    co_await asio::async_read(ws.next_layer(), asio::buffer(*header), test::kTuple);
  });
  RelaySocket socket(io_.get_executor());
  connect(socket, *server);
  run(socket.send(std::string(RelaySocket::maximumFrameBytes, 'a')));
  test::settle(io_, std::chrono::milliseconds(200));
  // 0x80 is the FIN bit and 0x01 the text opcode. A message split into fragments would start with
  // 0x01 instead.
  EXPECT_EQ((*header)[0], 0x81) << "a final text frame";
  // The top bit says that the payload is masked, as frames from a client must be, and is removed
  // before comparing. The value 126 announces a 16-bit length in the next two bytes.
  EXPECT_EQ((*header)[1] & 0x7f, 126);
  // The length is big-endian: 8192 is sent as 0x20 0x00, and 0x20 << 8 gives 8192 again.
  EXPECT_EQ(((*header)[2] << 8) | (*header)[3], 8192);
  socket.close();
}

TEST_F(RelaySocketTest, NothingOfAnAttemptGoesOnAfterCloseOrItsDeadline) {
  // The lookup answers only after the attempt has ended, as a getaddrinfo that is
  // already under way does. Going on from there would open a connection nobody
  // owns any more, and its upgrade would displace the live one at the relay.
  relayTimeouts().request = std::chrono::milliseconds(200);
  relay_detail::relayResolve() = [](const asio::any_io_executor& executor, const std::string& host,
                                    const std::string& port, relay_detail::ResolveDone done) {
    // The timer is held by its own handler, which keeps it alive until it fires. Its 500 ms lie
    // well beyond both the 200 ms deadline and the close after 50 ms.
    auto delay = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(500));
    delay->async_wait([delay, executor, host, port, done](boost::system::error_code) {
      relay_detail::systemResolve(executor, host, port, done);
    });
  };
  auto server = relay(
      [](ServerSocket& ws, std::shared_ptr<Seen> seen) -> awaitable<void> { co_await readAll(ws, seen); });
  // Both rounds use the same server and the same seen_, so a late connection from the first round
  // would also fail the checks of the second.
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "deadline");
    RelaySocket socket(io_.get_executor());
    connect(socket, *server);
    // Long enough for the attempt to enter the lookup, and too short for the lookup to answer.
    test::settle(io_, std::chrono::milliseconds(50));
    if (closed) socket.close();
    const auto started = std::chrono::steady_clock::now();
    if (!closed) {
      try {
        run(socket.receive());
        ADD_FAILURE() << "received a frame";
      } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::timed_out);
      }
      // The clock starts about 50 ms into the attempt. The deadline is then about 150 ms away and
      // the lookup's answer about 450 ms, so finishing below 400 ms shows that the deadline did
      // not wait for the lookup.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400))
          << "the deadline waited for the lookup";
    }
    test::settle(io_, std::chrono::milliseconds(900));  // the late answer of the lookup arrives
    EXPECT_EQ(server->handshakes(), 0);
    EXPECT_TRUE(seen_->target.empty()) << "a late attempt upgraded";
  }
}

TEST_F(RelaySocketTest, APingWhoseCallerWasCancelledBeforeItWaitsCancelsTheSocket) {
  auto server = relay(
      [](ServerSocket& ws, std::shared_ptr<Seen> seen) -> awaitable<void> { co_await readAll(ws, seen); });
  RelaySocket socket(io_.get_executor());
  connect(socket, *server);
  // Brings the connection through its handshake, so that the failure below comes from the
  // cancellation and there is an open WebSocket on which to send a close code.
  run(socket.send("open"));
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        // Like the agent's ping loop, this coroutine handles cancellation itself
        // (otherwise Asio refuses the co_await before the ping is even entered).
        co_await asio::this_coro::throw_if_cancelled(false);
        signal.emit(asio::cancellation_type::terminal);  // this very coroutine
        co_await socket.ping();
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
      }));
  const auto started = std::chrono::steady_clock::now();
  test::drive(io_, done);
  // drive would also return if the ping had missed the cancellation and ended later by other
  // means; the time limit exposes that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(failure) << "the ping went out and succeeded although its caller was cancelled";
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(socket.pendingPingCount(), 0u);
  // The ping fails before the relay has read the close frame, so the context has to run on until
  // the code is recorded.
  settleUntil([&] { return seen_->closeCode.has_value(); });
  EXPECT_EQ(seen_->closeCode, 1001);
}

TEST_F(RelaySocketTest, APeerThatNeverAnswersPingsTimesOutAndIsClosedGoingAway) {
  // Shorter than the 600 ms for which the relay stays silent, so the timeout must come first.
  relayTimeouts().ping = std::chrono::milliseconds(200);
  auto server = relay([](ServerSocket& ws, std::shared_ptr<Seen> seen) -> awaitable<void> {
    // Not reading means no pong; afterwards the close frame is waiting to be read.
    co_await sleepFor(ws.get_executor(), std::chrono::milliseconds(600));
    co_await readAll(ws, seen);
  });
  RelaySocket socket(io_.get_executor());
  connect(socket, *server);
  const auto started = std::chrono::steady_clock::now();
  try {
    run(socket.ping());
    FAIL() << "pong from a silent peer";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::timed_out);
  }
  // Staying below the relay's 600 ms shows that the ping ended through its own timeout and not
  // because the relay had begun to read.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(550));
  EXPECT_EQ(socket.pendingPingCount(), 0u);
  // A timed-out ping ends the whole connection, so later operations fail as well.
  EXPECT_THROW(run(socket.receive()), boost::system::system_error);
  settleUntil([&] { return seen_->closeCode.has_value(); });
  EXPECT_EQ(seen_->closeCode, 1001);
}

TEST_F(RelaySocketTest, CloseDuringAPingFailsItWithCancellation) {
  auto server = relay([](ServerSocket& ws, std::shared_ptr<Seen> seen) -> awaitable<void> {
    // The relay is silent for 300 ms, which keeps the ping unanswered when the test closes the
    // socket after about 100 ms.
    co_await sleepFor(ws.get_executor(), std::chrono::milliseconds(300));
    co_await readAll(ws, seen);
  });
  RelaySocket socket(io_.get_executor());
  connect(socket, *server);
  std::exception_ptr failure;
  bool done = false;
  // Spawned instead of passed to run(), because the test has to act while the ping is still
  // waiting.
  asio::co_spawn(io_, socket.ping(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  test::settle(io_, std::chrono::milliseconds(100));
  ASSERT_FALSE(done);
  EXPECT_EQ(socket.pendingPingCount(), 1u);
  socket.close();
  // The entry is gone as soon as close returns, before the context has run again. The waiting
  // coroutine learns of its failure only in the drive that follows.
  EXPECT_EQ(socket.pendingPingCount(), 0u);
  test::drive(io_, done);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  settleUntil([&] { return seen_->closeCode.has_value(); });
  EXPECT_EQ(seen_->closeCode, 1001);
}

TEST_F(RelaySocketTest, CancellingTheWaitingCoroutineFailsThePingAndClosesTheSocket) {
  auto server = relay([](ServerSocket& ws, std::shared_ptr<Seen> seen) -> awaitable<void> {
    co_await sleepFor(ws.get_executor(), std::chrono::milliseconds(300));
    co_await readAll(ws, seen);  // answers the ping now: too late to matter
  });
  RelaySocket socket(io_.get_executor());
  connect(socket, *server);
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool done = false;
  // The slot ties the signal to this one coroutine, so emitting it reaches the ping without
  // touching the socket directly.
  asio::co_spawn(io_, socket.ping(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   done = true;
                 }));
  test::settle(io_, std::chrono::milliseconds(100));
  signal.emit(asio::cancellation_type::terminal);
  test::drive(io_, done);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(socket.pendingPingCount(), 0u);
  settleUntil([&] { return seen_->closeCode.has_value(); });
  EXPECT_EQ(seen_->closeCode, 1001);
  // Cancelling one waiting caller gives up the connection for everyone who uses it.
  EXPECT_THROW(run(socket.receive()), boost::system::system_error);
}

TEST_F(RelaySocketTest, ASendThatCannotLeaveInTimeClosesTheSocket) {
  relayTimeouts().sendDeadline = std::chrono::milliseconds(200);
  auto server = relay([](ServerSocket& ws, std::shared_ptr<Seen>) -> awaitable<void> {
    // The session stays open without reading, so TCP flow control eventually stops the client's
    // writes.
    co_await sleepFor(ws.get_executor(), std::chrono::seconds(3));  // reads nothing
  });
  RelaySocket socket(io_.get_executor());
  connect(socket, *server);
  // Frames pile up in the socket buffers until one send misses its deadline.
  bool failed = false;
  // A send succeeds as soon as the buffers take it, so many may pass first. The bound of 5000
  // frames of 8192 bytes, about 41 MB, keeps the loop finite if none ever fails.
  for (int i = 0; i < 5000 && !failed; ++i) {
    try {
      run(socket.send(std::string(8192, 'f')));
    } catch (const boost::system::system_error&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  // Even a one-byte text is refused now: the missed deadline ended the connection and not just the
  // one send.
  EXPECT_THROW(run(socket.send("x")), boost::system::system_error);
}

TEST_F(RelaySocketTest, ARefusedHandshakeSurfacesOnTheNextOperation) {
  // The empty script is never called, since the handler returns right after writing the refusal.
  auto server = relay({}, 401);
  RelaySocket socket(io_.get_executor());
  connect(socket, *server);  // returns before the relay has answered
  try {
    run(socket.receive());
    FAIL() << "handshake accepted";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), websocket::error::upgrade_declined);
    // The error code only says that the upgrade was declined; the HTTP status is found in the
    // message text.
    EXPECT_NE(std::string(error.what()).find("401"), std::string::npos);
  }
  // The handshake failure is not used up by the first operation that reports it; later ones fail
  // too.
  EXPECT_THROW(run(socket.send("x")), boost::system::system_error);
}

TEST_F(RelaySocketTest, AnUntrustedRelayNeverSeesTheHandshake) {
  // This certificate is not signed by the CA that SSL_CERT_FILE names, so the client has no chain
  // to a root it accepts.
  test::TLSServer server(io_, test::TestPKI::selfSigned(),
                         [](test::ServerStream) -> awaitable<void> { co_return; });
  RelaySocket socket(io_.get_executor());
  socket.connect(server.origin(), deviceID_, "controller", "t", "r");
  EXPECT_THROW(run(socket.ping()), boost::system::system_error);
  // The count rises only when a TLS handshake completes on the server side. Zero therefore means
  // that the client broke off before it could send the upgrade request with its tokens.
  EXPECT_EQ(server.handshakes(), 0);
}

TEST(RelayPingTest, APingFinishedBeforeItWaitsIsNeverSent) {
  asio::io_context io;
  auto ping = std::make_shared<RelayPing>();
  // finish returns true only to the call that settles the outcome. wait then finds the stored
  // error and throws it without calling either callback.
  EXPECT_TRUE(ping->finish(RelayPing::timedOutError()));
  EXPECT_FALSE(ping->finish(nullptr));  // only the first result counts
  bool sent = false;
  bool cancelled = false;
  try {
    test::runClient(io, ping->wait(
                            std::chrono::seconds(10), [&](RelayPing::PingCallback) { sent = true; },
                            [&] { cancelled = true; }));
    FAIL() << "succeeded";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::timed_out);
  }
  EXPECT_FALSE(sent);
  EXPECT_FALSE(cancelled);
}

TEST(RelayPingTest, ACallerCancelledBeforeItWaitsFailsAndCancelsTheTransportWithoutSending) {
  asio::io_context io;
  auto ping = std::make_shared<RelayPing>();
  asio::cancellation_signal signal;
  bool sent = false;
  int cancels = 0;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        signal.emit(asio::cancellation_type::terminal);
        co_await ping->wait(
            std::chrono::seconds(10), [&](RelayPing::PingCallback) { sent = true; }, [&] { ++cancels; });
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
      }));
  // Uses a bounded run instead of drive: if the cancellation were ignored, the ping would stay
  // pending for its 10 s, and the check on done reports that after one second.
  io.run_for(std::chrono::seconds(1));
  ASSERT_TRUE(done) << "the cancellation was ignored";
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(sent);
  // Exactly one call, although nothing was sent: the caller's cancellation still has to take the
  // transport down, and must not do so twice.
  EXPECT_EQ(cancels, 1);
}

TEST(RelayPingTest, OnlyTheFirstOutcomeCountsAndOnlyItMayCancelTheTransport) {
  asio::io_context io;
  auto ping = std::make_shared<RelayPing>();
  RelayPing::PingCallback pong;
  int cancels = 0;
  bool done = false;
  asio::co_spawn(io,
                 ping->wait(
                     std::chrono::milliseconds(50),
                     [&](RelayPing::PingCallback callback) { pong = callback; }, [&] { ++cancels; }),
                 [&](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   done = true;
                 });
  // Runs the coroutine up to its wait, which hands over the callback. poll does not block, so the
  // 50 ms timeout is normally still ahead.
  io.poll();
  ASSERT_TRUE(pong);
  pong(nullptr);                                     // the pong wins
  test::settle(io, std::chrono::milliseconds(150));  // the timeout would have fired by now
  EXPECT_TRUE(done);
  EXPECT_EQ(cancels, 0);
  // A result that arrives after the ping has completed is turned away as well.
  EXPECT_FALSE(ping->finish(RelayPing::cancellationError()));
}

TEST(RelaySocketNoticeTest, OnlyObjectsOfStringsWithARelayMemberAreNotices) {
  struct Case {
    std::string text;
    bool notice;
  };
  // A notice is a text that is, as a whole, one JSON object whose values are all strings and which
  // has a member named relay. An empty value is enough, but a single number such as count makes
  // the entire text an ordinary one.
  for (const auto& c : std::vector<Case>{
           {R"({"relay":"peer-connected"})", true},
           {R"({"relay":"x","peer":"controller","at":"now"})", true},
           {R"({"relay":""})", true},
           {R"({"relay":"x","count":1})", false},
           {R"({"relay":null})", false},
           {R"({"relay":{"a":"b"}})", false},
           {R"({"peer":"x"})", false},
           {R"({})", false},
           {R"([{"relay":"x"}])", false},
           {R"("relay")", false},
           {R"({"version":1,"ciphertext":"abc"})", false},
           // The name spelled with an escape is the same member; as a bare part of
           // another string it is none.
           {R"({"\u0072elay":"x"})", true},
           {R"({"ciphertext":"xrelayx","note":"relay-ish"})", false},
           {"not json", false},
           {R"({"relay":"x"} trailing)", false},
           {"", false},
       }) {
    EXPECT_EQ(RelaySocket::isNotice(c.text), c.notice) << c.text;
  }
}

}  // namespace
}  // namespace brimvale
