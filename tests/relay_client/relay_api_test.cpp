// labels: relay
#include "relay_client/relay_api.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/crypto.h"
#include "core/l10n.h"
#include "relay_client/timeouts.h"
#include "relay_client/tls.h"
#include "tests/relay_client/test_server.h"

namespace brimvale {
namespace {

using test::asio::awaitable;
namespace http = test::http;

// Shared between the fixture and the server's handler through a shared_ptr. `last` is overwritten
// by each request, so a test reads it before making the next call.
struct Seen {
  int requests = 0;
  http::request<http::string_body> last;
};

// Server and client share `io_` and the test's thread: a test starts a scripted TLS server, runs a
// RelayAPI coroutine to its end through test::runClient, then compares what the server left in
// `seen_` with what the call should have sent.
class RelayAPITest : public ::testing::Test {
 protected:
  // The PKI is made once for the suite because trust is set for the whole process; `good_` is
  // issued for the loopback address that the test servers use.
  static void SetUpTestSuite() {
    pki_ = new test::TestPKI();
    pki_->trustForThisProcess();
    good_ = pki_->issue("IP:127.0.0.1");
  }
  static void TearDownTestSuite() { delete pki_; }
  // The expected error texts are in Chinese, so the language is pinned instead of being left to
  // the environment. Tests that check an English text switch it themselves.
  void SetUp() override { L10n::setLanguageForTesting("zh"); }
  // Timeouts, resolver and language are process-wide. Without this reset, a shortened deadline or
  // a delayed lookup would carry over into the next test.
  void TearDown() override {
    L10n::setLanguageForTesting("");
    relayTimeouts() = RelayTimeouts{};
    relay_detail::relayResolve() = relay_detail::systemResolve;
  }

  // A server that records each request and answers it with `raw`, then hangs up.
  std::unique_ptr<test::TLSServer> answering(std::string raw, const test::Identity& identity = good_) {
    // The handler holds its own reference to the record and its own copy of the answer, so it does
    // not depend on the arguments of this function.
    return std::make_unique<test::TLSServer>(
        io_, identity, [seen = seen_, raw](test::ServerStream stream) -> awaitable<void> {
          test::beast::flat_buffer buffer;
          http::request<http::string_body> request;
          auto [error, n] = co_await http::async_read(stream, buffer, request, test::kTuple);
          if (error) co_return;
          // Recorded before the answer is written, so a client that has received its answer finds
          // the record already up to date.
          ++seen->requests;
          seen->last = request;
          co_await test::asio::async_write(stream, test::asio::buffer(raw), test::kTuple);
          stream.next_layer().close();
        });
  }

  // `extra` is inserted ahead of the blank line that ends the headers, so it has to consist of
  // complete header lines, each with its own CRLF. Content-Length is taken from the body:
  // status(200, "answer") announces 6.
  static std::string status(int code, const std::string& body = "", const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

  // Path and token are fixed to /v1/test and token-1, which the request tests look for in the
  // record. Without a route the optional stays empty, which is different from an empty route.
  std::string call(const std::string& relay, const std::string& method = "POST",
                   std::optional<std::string> route = std::nullopt, RelayAPI::Body body = {}) {
    return test::runClient(io_, RelayAPI::request(relay, "/v1/test", method, "token-1", route, body));
  }

  AgentCredentials agent(const std::string& relay) { return DeviceCrypto::newAgent(relay, "Desk"); }

  static inline test::TestPKI* pki_ = nullptr;
  // Static so that it can serve as the default argument of answering(); a default argument cannot
  // name a non-static member.
  static inline test::Identity good_;
  test::asio::io_context io_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(RelayAPITest, StatusesOutsideTwoHundredsAreRelayErrorsWithTheirTexts) {
  struct Case {
    int code;
    std::string text;
  };
  // 302, 500 and 101 share the general text that carries the number, while the other codes have
  // texts of their own. 101 is here because it ends the exchange like a final status, unlike the
  // interim answers of the next test.
  const std::vector<Case> cases{
      {302, "服务器请求失败（HTTP 302）。"},
      {401, "服务器凭据无效或设备访问已撤销。"},
      {403, "服务器凭据无效或设备访问已撤销。"},
      {409, "设备已被其他控制端配对，请在 Mac 上撤销后重新配对。"},
      {410, "配对码已过期，请在 Mac 上重新生成。"},
      {429, "请求过于频繁，请稍后重试。"},
      {503, "服务暂时不可用，请稍后重试。"},
      {500, "服务器请求失败（HTTP 500）。"},
      {101, "服务器请求失败（HTTP 101）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The record is shared by all cases, so the count starts again for each one.
    seen_->requests = 0;
    // The redirect points at the same server: following it would show up as a second request.
    auto server = answering(status(c.code, "{}", "Location: /v1/elsewhere\r\n"));
    try {
      call(server->origin());
      // Records the failure without leaving the loop, so the remaining codes are still checked.
      ADD_FAILURE() << "no error";
    } catch (const RelayError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.errorDescription(), c.text);
    }
    // Gives a followed redirect time to reach the server before the requests are counted; counting
    // at once could miss it.
    test::settle(io_);
    EXPECT_EQ(seen_->requests, 1);
  }
  L10n::setLanguageForTesting("en");
  EXPECT_EQ(RelayError(302).errorDescription(), "The server request failed (HTTP 302).");
}

TEST_F(RelayAPITest, InterimAnswersAreReadPastToTheFinalOne) {
  const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    int code;  // the final status
  };
  // In the third case the client passes 102, 103 and 103 before it reaches 201 and returns
  // "answer". In the last, the 409 after the early hints must surface as the error, not the 103.
  const std::vector<Case> cases{
      {"early hints", early + status(200, "answer"), 200},
      {"unrequested continue", proceed + status(200, "answer"), 200},
      {"several interim answers", processing + early + early + status(201, "answer"), 201},
      {"interim, then a refusal", early + status(409, "{}"), 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = answering(c.raw);
    try {
      EXPECT_EQ(call(server->origin()), "answer");
      // Catches a refusal that came back as a normal result: for 409 the quotient is 4, not 2.
      EXPECT_EQ(c.code / 100, 2);
    } catch (const RelayError& error) {
      EXPECT_EQ(error.code(), c.code);
    }
  }
  // The claim of a controller, whose relay sends early hints first.
  auto server = answering(early + status(200));
  // The pairing carries this server's origin, so the controller made from it sends its claim here.
  auto credentials = agent(server->origin());
  credentials.pairing.routeToken = std::string(43, 'r');
  EXPECT_NO_THROW(test::runClient(io_, RelayAPI::claim(DeviceCrypto::newController(credentials.pairing))));
}

TEST_F(RelayAPITest, NothingOfACallGoesOnAfterItsDeadlineOrCancellation) {
  // The lookup answers only after the call has ended, as a getaddrinfo that is
  // already under way does; the address it gives leads to a server that accepts
  // and never answers, where a call that went on would wait without a deadline.
  relayTimeouts().request = std::chrono::milliseconds(200);
  test::TLSServer server(io_, good_, [](test::ServerStream stream) -> awaitable<void> {
    test::asio::steady_timer wait(stream.get_executor(), std::chrono::seconds(30));
    co_await wait.async_wait(test::kTuple);
  });
  // The replacement lookup takes 500 ms against a deadline of 200 ms, so the call is still waiting
  // for an address when it has to end.
  relay_detail::relayResolve() = [](const test::asio::any_io_executor& executor, const std::string& host,
                                    const std::string& port, relay_detail::ResolveDone done) {
    // The completion handler holds the timer too; otherwise it would be destroyed on return from
    // this lambda and the wait would be cancelled at once.
    auto delay = std::make_shared<test::asio::steady_timer>(executor, std::chrono::milliseconds(500));
    delay->async_wait([delay, executor, host, port, done](boost::system::error_code) {
      relay_detail::systemResolve(executor, host, port, done);
    });
  };
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled by the caller" : "deadline");
    test::asio::cancellation_signal signal;
    std::exception_ptr failure;
    bool done = false;
    // Spawned directly instead of through runClient because the completion handler has to be bound
    // to the cancellation slot.
    test::asio::co_spawn(
        io_, RelayAPI::request(server.origin(), "/v1/test", "DELETE", "t", "r", {}),
        test::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::string) {
          failure = e;
          done = true;
        }));
    if (cancelled) {
      // 50 ms lets the call get under way yet stays well short of the 200 ms deadline, so the
      // error seen comes from the cancellation and not from the timeout.
      test::settle(io_, std::chrono::milliseconds(50));
      signal.emit(test::asio::cancellation_type::terminal);
    }
    const auto started = std::chrono::steady_clock::now();
    // The 3 second bound turns a call that never ends into a failed assertion instead of a hung
    // test.
    while (!done && std::chrono::steady_clock::now() - started < std::chrono::seconds(3)) {
      test::settle(io_, std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done) << "the call outlived its deadline";
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
      // The two endings must stay distinguishable: a caller's cancellation gives
      // operation_aborted, an expired deadline gives timed_out.
      EXPECT_EQ(error.code(),
                cancelled ? boost::asio::error::operation_aborted : boost::asio::error::timed_out);
    }
    test::settle(io_, std::chrono::milliseconds(700));  // the late answer of the lookup arrives
    // The 700 ms wait above outlasts the 500 ms lookup, so an address that was still acted on
    // would show up here as a handshake.
    EXPECT_EQ(server.handshakes(), 0);
  }
}

TEST_F(RelayAPITest, PostSendsJSONAndDeleteSendsNoBody) {
  auto server = answering(status(200, "answer"));
  EXPECT_EQ(call(server->origin(), "POST"), "answer");
  EXPECT_EQ(seen_->last.method_string(), "POST");
  EXPECT_EQ(seen_->last.target(), "/v1/test");
  EXPECT_EQ(seen_->last[http::field::authorization], "Bearer token-1");
  EXPECT_EQ(seen_->last[http::field::content_type], "application/json");
  // The call passed no fields, yet a POST still carries an empty JSON object rather than an empty
  // body.
  EXPECT_EQ(seen_->last.body(), "{}");
  EXPECT_EQ(seen_->last.count("X-Brimvale-Route"), 0u);
  EXPECT_EQ(seen_->last[http::field::host], "127.0.0.1:" + std::to_string(server->port()));

  // A body is passed on purpose: DELETE has to drop it together with its content type.
  EXPECT_EQ(call(server->origin(), "DELETE", "route-1", {{"ignored", "x"}}), "answer");
  EXPECT_EQ(seen_->last.method_string(), "DELETE");
  EXPECT_EQ(seen_->last["X-Brimvale-Route"], "route-1");
  EXPECT_EQ(seen_->last.count(http::field::content_type), 0u);
  EXPECT_TRUE(seen_->last.body().empty());
  // Leaving the length out and sending 0 both describe an empty body, so either form passes.
  const auto length = seen_->last[http::field::content_length];
  EXPECT_TRUE(length.empty() || length == "0");
}

TEST_F(RelayAPITest, EnrollSendsHashesAndTheExpiryAsDecimalText) {
  // The answer is no JSON, so enroll succeeds only if it goes by the status and leaves the body
  // unparsed.
  auto server = answering(status(201, "not json at all"));
  auto credentials = agent(server->origin());
  credentials.pairing.expiresAt = -42;  // the sign must survive as text
  test::runClient(io_, RelayAPI::enroll(credentials, "enrollment-secret"));
  EXPECT_EQ(seen_->last.target(), "/v1/devices");
  EXPECT_EQ(seen_->last[http::field::authorization], "Bearer enrollment-secret");
  EXPECT_EQ(seen_->last.count("X-Brimvale-Route"), 0u);
  const auto body = boost::json::parse(seen_->last.body()).as_object();
  // Exactly four fields, so nothing beyond the ID, the two hashes and the expiry is sent; a raw
  // token added next to its hash would fail here.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body.at("deviceID").as_string(), credentials.pairing.deviceID);
  EXPECT_EQ(body.at("agentTokenHash").as_string(), DeviceCrypto::tokenHash(credentials.agentToken));
  EXPECT_EQ(body.at("pairTokenHash").as_string(), DeviceCrypto::tokenHash(credentials.pairing.pairToken));
  EXPECT_EQ(body.at("pairExpiresAt").as_string(), "-42");
}

TEST_F(RelayAPITest, EnrollPublicChecksTheRouteToken) {
  const std::string good(43, 'a');
  struct Case {
    std::string body;
    std::string expect;  // the token, or "invalidMessage", or "json"
  };
  // A route token is 43 characters of letters, digits, '-' and '_': "A-_9" plus 39 times 'z' makes
  // 43 and passes. Lengths of 42 and 44 fail, as do 42 valid characters followed by '+', '=' or
  // '/'. A string of the wrong form is an invalidMessage; a missing field, a non-string value, a
  // non-object or unparsable text is a JSONError.
  const std::vector<Case> cases{
      {R"({"routeToken":")" + good + R"(","other":1})", good},
      {R"({"routeToken":"A-_9)" + std::string(39, 'z') + R"("})", "A-_9" + std::string(39, 'z')},
      {R"({"routeToken":")" + std::string(42, 'a') + R"("})", "invalidMessage"},
      {R"({"routeToken":")" + std::string(44, 'a') + R"("})", "invalidMessage"},
      {R"({"routeToken":")" + std::string(42, 'a') + R"(+"})", "invalidMessage"},
      {R"({"routeToken":")" + std::string(42, 'a') + R"(="})", "invalidMessage"},
      {R"({"routeToken":")" + std::string(42, 'a') + R"(/"})", "invalidMessage"},
      {R"({"routeToken":42})", "json"},
      {R"({"other":"x"})", "json"},
      {R"(["routeToken"])", "json"},
      {"not json", "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto server = answering(status(200, c.body));
    auto credentials = agent(server->origin());
    // Each of the three outcomes is compared with `expect`, so a case that fails with the wrong
    // kind of error is caught as well as one that wrongly succeeds.
    try {
      EXPECT_EQ(test::runClient(io_, RelayAPI::enrollPublic(credentials)), c.expect);
    } catch (const ProtocolError& error) {
      EXPECT_EQ(c.expect, "invalidMessage");
      EXPECT_EQ(error.code(), ProtocolError::Code::invalidMessage);
    } catch (const JSONError&) {
      EXPECT_EQ(c.expect, "json");
    }
    EXPECT_EQ(seen_->last.target(), "/v1/enroll");
    // Public enrollment has no enrollment token; the agent presents its own token instead.
    EXPECT_EQ(seen_->last[http::field::authorization], "Bearer " + credentials.agentToken);
  }
}

TEST_F(RelayAPITest, ClaimPresentsThePairTokenAndRouteAndIgnoresTheAnswer) {
  auto server = answering(status(200, "\x01garbage"));
  auto credentials = agent(server->origin());
  credentials.pairing.routeToken = std::string(43, 'r');
  const auto controller = DeviceCrypto::newController(credentials.pairing);
  test::runClient(io_, RelayAPI::claim(controller));
  EXPECT_EQ(seen_->last.target(), "/v1/devices/" + credentials.pairing.deviceID + "/claim");
  EXPECT_EQ(seen_->last[http::field::authorization], "Bearer " + credentials.pairing.pairToken);
  EXPECT_EQ(seen_->last["X-Brimvale-Route"], credentials.pairing.routeToken);
  // Compared as whole text, so the body holds the hash and nothing else; the controller token
  // itself is not sent.
  EXPECT_EQ(seen_->last.body(),
            R"({"controllerTokenHash":")" + DeviceCrypto::tokenHash(controller.token) + "\"}");
}

TEST_F(RelayAPITest, TokensThatWouldChangeTheHeadersAreRefusedBeforeAnyRequest) {
  auto server = answering(status(201));
  const auto credentials = agent(server->origin());
  // Line breaks could start a new header, and spaces, tabs, control characters, non-ASCII bytes
  // and an empty token are refused too. The NUL case gives its length of 8 because a plain C
  // string would end after "nul".
  for (const std::string& token :
       {std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"), std::string("two words"),
        std::string("tab\there"), std::string("caf\xc3\xa9"), std::string("nul\0byte", 8),
        std::string("del\x7f"), std::string()}) {
    SCOPED_TRACE(token);
    EXPECT_THROW(test::runClient(io_, RelayAPI::enroll(credentials, token)), InvalidTokenError);
  }
  // The route token also travels in a header, so it goes through the same check.
  EXPECT_THROW(call(server->origin(), "DELETE", std::string("route\r\nX: y")), InvalidTokenError);
  test::settle(io_);
  // Counted after settling, so a request that was sent despite the exception would have arrived by
  // now.
  EXPECT_EQ(seen_->requests, 0);
  L10n::setLanguageForTesting("en");
  EXPECT_EQ(InvalidTokenError().errorDescription(),
            "Invalid token: it may contain only printable ASCII characters, without spaces or line breaks.");
  // Every printable character but space is accepted.
  std::string printable;
  // Runs from 0x21 to 0x7E, which is 94 characters; space lies just below the range and DEL just
  // above it.
  for (char c = '!'; c <= '~'; ++c) printable.push_back(c);
  test::runClient(io_, RelayAPI::enroll(credentials, printable));
  EXPECT_EQ(seen_->last[http::field::authorization], "Bearer " + printable);
}

TEST_F(RelayAPITest, AnAnswerThatIsNotHTTPIsUnavailable) {
  auto server = answering("SSH-2.0-OpenSSH_9.2\r\nnot a web server\r\n\r\n");
  try {
    call(server->origin());
    FAIL() << "no error";
  } catch (const ProtocolError& error) {
    // Callers get the protocol's own error here, not the HTTP parser's.
    EXPECT_EQ(error.code(), ProtocolError::Code::unavailable);
  }
}

TEST_F(RelayAPITest, ASilentServerTimesOut) {
  // The server stays silent for 5 seconds and the test allows 3, so a pass means that the client's
  // own 300 ms deadline ended the call.
  relayTimeouts().request = std::chrono::milliseconds(300);
  test::TLSServer server(io_, good_, [](test::ServerStream stream) -> awaitable<void> {
    // Accepts the TLS session, then never answers.
    test::asio::steady_timer wait(stream.get_executor(), std::chrono::seconds(5));
    co_await wait.async_wait(test::kTuple);
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    call(server.origin());
    FAIL() << "no error";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), boost::asio::error::timed_out);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(RelayAPITest, CertificatesThatDoNotProveTheRelayAreRefused) {
  const std::vector<std::pair<std::string, test::Identity>> cases{
      {"another host name", pki_->issue("DNS:other.example,IP:10.9.9.9")},
      {"self-signed", test::TestPKI::selfSigned()},
      {"expired", pki_->issue("IP:127.0.0.1", -7200, -3600)},
  };
  for (const auto& [name, identity] : cases) {
    SCOPED_TRACE(name);
    auto server = answering(status(200, "{}"), identity);
    EXPECT_THROW(call(server->origin()), boost::system::system_error);
    test::settle(io_);
    // The refusal has to come during the handshake, before the request with its bearer token could
    // be written.
    EXPECT_EQ(server->handshakes(), 0);
    EXPECT_EQ(seen_->requests, 0);
  }
}

TEST_F(RelayAPITest, RelaysThatAreNotBareHTTPSOriginsAreRefusedBeforeAnyConnection) {
  // One origin for each rule: a scheme other than https, a path after the port, and user
  // information before the host.
  for (const std::string relay : {"http://127.0.0.1:1", "https://127.0.0.1:1/v1", "https://u@127.0.0.1:1"}) {
    try {
      call(relay);
      ADD_FAILURE() << relay;
    } catch (const ProtocolError& error) {
      // The error type is what shows that no connection was tried: a failed connection would raise
      // a system_error, which this handler does not catch.
      EXPECT_EQ(error.code(), ProtocolError::Code::insecureEndpoint) << relay;
    }
  }
}

}  // namespace
}  // namespace brimvale
