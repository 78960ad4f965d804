// labels: relay ctl
// deps: brimvale_keychain
// wrapper: scripts/with-secret-service
// timeout: 300
// brimvale-ctl pair against a scripted relay whose answer to the claim is lost:
// the controller token is kept (and the device entered in the index) before the
// claim, and a second run claims again with that same token.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/crypto.h"
#include "keychain/keychain_store.h"
#include "tests/relay_client/ctl_runner.h"
#include "tests/relay_client/test_server.h"

namespace brimvale {
namespace {

namespace asio = test::asio;
namespace http = test::http;

TEST(ControllerPairRetryTest, ALostClaimAnswerIsRetriedWithTheSameStoredToken) {
  test::TestPKI pki;
  pki.trustForThisProcess();  // the child inherits SSL_CERT_FILE
  asio::io_context io;
  // Claims seen, by controller token hash. The first is read and never answered
  // (the connection drops); later ones are accepted; any other request (the
  // WebSocket upgrade) is refused, which ends the run.
  auto claims = std::make_shared<std::vector<std::string>>();
  test::TLSServer relay(
      io, pki.issue("IP:127.0.0.1"), [claims](test::ServerStream stream) -> asio::awaitable<void> {
        test::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [error, n] = co_await http::async_read(stream, buffer, request, test::kTuple);
        if (error) co_return;
        std::string answer = "HTTP/1.1 503 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (request.target().ends_with("/claim")) {
          claims->push_back(
              std::string(boost::json::parse(request.body()).at("controllerTokenHash").as_string()));
          if (claims->size() == 1) {
            stream.next_layer().close();
            co_return;
          }
          answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        co_await asio::async_write(stream, asio::buffer(answer), test::kTuple);
        stream.next_layer().close();
      });
  const std::string program = std::string(std::getenv("BRIMVALE_BINARY_DIR")) + "/cmd/ctl/brimvale-ctl";
  auto agent = DeviceCrypto::newAgent(relay.origin(), "Desk");
  agent.pairing.routeToken = std::string(43, 'r');
  const std::string id = agent.pairing.deviceID;
  const std::string link = agent.pairing.link();

  auto first = test::runCtl(io, program, {"pair", "--json"}, link);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  ASSERT_EQ(claims->size(), 1u);
  const auto kept = KeychainStore().load<ControllerCredentials>(id);
  ASSERT_TRUE(kept.has_value()) << "the token was not kept before the claim";
  EXPECT_EQ(DeviceCrypto::tokenHash(kept->token), claims->at(0));
  EXPECT_FALSE(kept->paired);
  // The device is listed, so `forget` can reach its keychain item.
  const auto listed = test::runCtl(io, program, {"devices", "--json"}).json().at("devices").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("deviceID").as_string(), id);

  auto second = test::runCtl(io, program, {"pair", "--json"}, link);
  EXPECT_EQ(second.status, 1) << second.out << second.err;  // the scripted relay has no WebSocket
  ASSERT_EQ(claims->size(), 2u);
  EXPECT_EQ(claims->at(1), claims->at(0)) << "the retry burned the pairing code with a new token";
  EXPECT_EQ(KeychainStore().load<ControllerCredentials>(id)->token, kept->token);

  ASSERT_EQ(test::runCtl(io, program, {"forget", id}).status, 0);
  EXPECT_FALSE(KeychainStore().load<ControllerCredentials>(id).has_value());
}

}  // namespace
}  // namespace brimvale
