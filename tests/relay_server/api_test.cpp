// labels: relay
#include "relay_server/api.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/crypto.h"

namespace brimvale::relay {
namespace {

constexpr std::int64_t now = 1'800'000'000'000;
const std::string deviceA = "0f8e5b2c-3d4a-4b6c-8d9e-1a2b3c4d5e6f";
const std::string deviceB = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// One agent identity as the agent's own enrollment call would describe it.
struct Agent {
  explicit Agent(std::string id) : deviceID(std::move(id)) {}
  std::string deviceID;
  std::string agentToken = DeviceCrypto::randomSecret();
  std::string pairToken = DeviceCrypto::randomSecret();
  std::int64_t pairExpiresAt = now + 300'000;
  std::string routeToken;  // filled in by enrollment

  [[nodiscard]] std::string body() const {
    return boost::json::serialize(boost::json::object{{"deviceID", deviceID},
                                                      {"agentTokenHash", DeviceCrypto::tokenHash(agentToken)},
                                                      {"pairTokenHash", DeviceCrypto::tokenHash(pairToken)},
                                                      {"pairExpiresAt", std::to_string(pairExpiresAt)}});
  }
};

class RelayAPI : public ::testing::Test {
 protected:
  Decision call(std::string_view method, std::string_view target, std::optional<std::string> bearer,
                std::optional<std::string> route = std::nullopt, std::string body = "", bool upgrade = false,
                std::int64_t at = now) {
    const std::optional<std::string> authorization =
        bearer ? std::optional("Bearer " + *bearer) : std::nullopt;
    const Request request{method,
                          target,
                          authorization ? std::optional<std::string_view>(*authorization) : std::nullopt,
                          route ? std::optional<std::string_view>(*route) : std::nullopt,
                          body,
                          upgrade};
    return handle(request, store, policy, at);
  }

  Agent enrolled(const std::string& deviceID) {
    Agent agent{deviceID};
    const auto decision = call("POST", "/v1/enroll", agent.agentToken, std::nullopt, agent.body());
    EXPECT_EQ(decision.status, 200) << decision.body;
    agent.routeToken = std::string(boost::json::parse(decision.body).at("routeToken").as_string());
    return agent;
  }

  Decision claim(const Agent& agent, const std::string& controllerToken, std::int64_t at = now) {
    const auto body = boost::json::serialize(
        boost::json::object{{"controllerTokenHash", DeviceCrypto::tokenHash(controllerToken)}});
    return call("POST", "/v1/devices/" + agent.deviceID + "/claim", agent.pairToken, agent.routeToken, body,
                false, at);
  }

  int socket(const std::string& deviceID, std::string_view role, std::optional<std::string> bearer,
             std::optional<std::string> route) {
    return call("GET", "/v1/devices/" + deviceID + "/" + std::string(role), std::move(bearer),
                std::move(route), "", true)
        .status;
  }

  Store store = Store::inMemory();
  Policy policy{true};
};

TEST_F(RelayAPI, PublicEnrollmentGivesAFreshRouteTokenAndRefusesASecondEnrollment) {
  const auto agent = enrolled(deviceA);
  EXPECT_EQ(agent.routeToken.size(), 43u);
  EXPECT_TRUE(decodeKey32(agent.routeToken).has_value());
  EXPECT_NE(enrolled(deviceB).routeToken, agent.routeToken);
  // Only hashes are kept.
  const auto record = store.device(deviceA);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->routeTokenHash, DeviceCrypto::tokenHash(agent.routeToken));
  EXPECT_EQ(record->agentTokenHash, DeviceCrypto::tokenHash(agent.agentToken));

  Agent again{deviceA};
  EXPECT_EQ(call("POST", "/v1/enroll", again.agentToken, std::nullopt, again.body()).status, 409);
  EXPECT_EQ(store.device(deviceA), record);
}

TEST_F(RelayAPI, PublicEnrollmentNeedsTheAgentTokenItRegistersAndTheOperatorsConsent) {
  Agent agent{deviceA};
  EXPECT_EQ(call("POST", "/v1/enroll", DeviceCrypto::randomSecret(), std::nullopt, agent.body()).status, 401);
  EXPECT_EQ(call("POST", "/v1/enroll", std::nullopt, std::nullopt, agent.body()).status, 401);
  EXPECT_EQ(call("GET", "/v1/enroll", agent.agentToken, std::nullopt, agent.body()).status, 405);
  policy.publicEnrollment = false;
  EXPECT_EQ(call("POST", "/v1/enroll", agent.agentToken, std::nullopt, agent.body()).status, 404);
  EXPECT_FALSE(store.device(deviceA));
}

TEST_F(RelayAPI, MalformedEnrollmentBodiesAreRefused) {
  const auto agentToken = DeviceCrypto::randomSecret();
  const auto hash = DeviceCrypto::tokenHash(agentToken);
  auto body = [&](boost::json::object changes, std::vector<std::string> remove = {}) {
    boost::json::object object{{"deviceID", deviceA},
                               {"agentTokenHash", hash},
                               {"pairTokenHash", hash},
                               {"pairExpiresAt", "1800000300000"}};
    for (auto& [key, value] : changes) object[key] = value;
    for (const auto& key : remove) object.erase(key);
    return boost::json::serialize(object);
  };
  std::string upperHash = hash;
  for (auto& c : upperHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upperDevice = deviceA;
  for (auto& c : upperDevice) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{"},
      {"an array", "[]"},
      {"missing deviceID", body({}, {"deviceID"})},
      {"missing pairTokenHash", body({}, {"pairTokenHash"})},
      {"numeric expiry", body({{"pairExpiresAt", 1800000300000}})},
      {"fractional expiry", body({{"pairExpiresAt", "1.5"}})},
      {"plus sign", body({{"pairExpiresAt", "+5"}})},
      {"empty expiry", body({{"pairExpiresAt", ""}})},
      {"expiry past 64 bits", body({{"pairExpiresAt", "9223372036854775808"}})},
      {"upper-case device", body({{"deviceID", upperDevice}})},
      {"not a UUID", body({{"deviceID", "not-a-uuid"}})},
      {"upper-case hash", body({{"pairTokenHash", upperHash}})},
      {"short hash", body({{"pairTokenHash", hash.substr(1)}})},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(call("POST", "/v1/enroll", agentToken, std::nullopt, text).status, 400) << name;
  }
  EXPECT_FALSE(store.device(deviceA));
  // Negative expiries and unknown members are acceptable.
  EXPECT_EQ(
      call("POST", "/v1/enroll", agentToken, std::nullopt, body({{"pairExpiresAt", "-1"}, {"extra", 1}}))
          .status,
      200);
}

TEST_F(RelayAPI, EnrollmentTokenIsUsedUpButTheSameEnrollmentMayBeRetried) {
  const auto token = DeviceCrypto::randomSecret();
  store.addEnrollmentToken(DeviceCrypto::tokenHash(token), now + 60'000);
  Agent agent{deviceA};
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, agent.body()).status, 200);
  // Both sides derive the route token from the enrollment token.
  agent.routeToken = DeviceCrypto::routeToken(token, deviceA);
  EXPECT_EQ(socket(deviceA, "agent", agent.agentToken, agent.routeToken), 101);

  // The answer may have been lost: the very same enrollment succeeds again,
  // even once the token's lifetime is over.
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, agent.body()).status, 200);
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, agent.body(), false, now + 120'000).status, 200);

  Agent other{deviceB};
  Agent sameDeviceOtherKeys{deviceA};
  Agent laterExpiry = agent;
  laterExpiry.pairExpiresAt += 1;
  for (const auto* reuse : {&other, &sameDeviceOtherKeys, &laterExpiry}) {
    const auto status = call("POST", "/v1/devices", token, std::nullopt, reuse->body()).status;
    EXPECT_TRUE(status == 401 || status == 403) << status;
  }
  EXPECT_FALSE(store.device(deviceB));
  EXPECT_EQ(store.device(deviceA)->agentTokenHash, DeviceCrypto::tokenHash(agent.agentToken));
}

TEST_F(RelayAPI, EnrollmentTokenRefusals) {
  const auto expired = DeviceCrypto::randomSecret();
  store.addEnrollmentToken(DeviceCrypto::tokenHash(expired), now);
  Agent agent{deviceA};
  EXPECT_EQ(call("POST", "/v1/devices", DeviceCrypto::randomSecret(), std::nullopt, agent.body()).status,
            401);
  EXPECT_EQ(call("POST", "/v1/devices", expired, std::nullopt, agent.body()).status, 401);
  EXPECT_EQ(call("POST", "/v1/devices", std::nullopt, std::nullopt, agent.body()).status, 401);
  EXPECT_EQ(call("POST", "/v1/devices", "", std::nullopt, agent.body()).status, 401);

  // A device identifier that is taken is a conflict, and the token stays usable.
  const auto token = DeviceCrypto::randomSecret();
  store.addEnrollmentToken(DeviceCrypto::tokenHash(token), now + 60'000);
  enrolled(deviceA);
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, agent.body()).status, 409);
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, Agent{deviceB}.body()).status, 200);
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, "{}").status, 400);
}

TEST_F(RelayAPI, ClaimChecksCredentialsThenStateThenExpiry) {
  const auto agent = enrolled(deviceA);
  const auto controllerToken = DeviceCrypto::randomSecret();
  const auto path = "/v1/devices/" + deviceA + "/claim";
  const auto body = boost::json::serialize(
      boost::json::object{{"controllerTokenHash", DeviceCrypto::tokenHash(controllerToken)}});

  EXPECT_EQ(call("POST", path, DeviceCrypto::randomSecret(), agent.routeToken, body).status, 401);
  EXPECT_EQ(call("POST", path, agent.agentToken, agent.routeToken, body).status, 401);
  EXPECT_EQ(call("POST", path, agent.pairToken, DeviceCrypto::randomSecret(), body).status, 403);
  EXPECT_EQ(call("POST", path, agent.pairToken, std::nullopt, body).status, 403);
  EXPECT_EQ(call("POST", path, agent.pairToken, agent.routeToken, "{\"controllerTokenHash\":\"ab\"}").status,
            400);
  EXPECT_EQ(call("POST", "/v1/devices/" + deviceB + "/claim", agent.pairToken, agent.routeToken, body).status,
            401);
  EXPECT_EQ(claim(agent, controllerToken, agent.pairExpiresAt).status, 410);
  EXPECT_FALSE(store.device(deviceA)->controllerTokenHash);

  EXPECT_EQ(claim(agent, controllerToken, agent.pairExpiresAt - 1).status, 200);
  EXPECT_EQ(claim(agent, controllerToken).status, 409);
  EXPECT_EQ(claim(agent, DeviceCrypto::randomSecret()).status, 409);
  EXPECT_EQ(store.device(deviceA)->controllerTokenHash, DeviceCrypto::tokenHash(controllerToken));
  // Once claimed the answer is 409 even after the offer has run out.
  EXPECT_EQ(claim(agent, controllerToken, agent.pairExpiresAt + 1).status, 409);
}

TEST_F(RelayAPI, SocketOpeningsAreAuthenticatedPerRole) {
  const auto agent = enrolled(deviceA);
  const auto other = enrolled(deviceB);
  const auto controllerToken = DeviceCrypto::randomSecret();
  EXPECT_EQ(socket(deviceA, "controller", controllerToken, agent.routeToken), 401);  // not claimed yet
  ASSERT_EQ(claim(agent, controllerToken).status, 200);

  struct Case {
    const char* name;
    std::string role;
    std::optional<std::string> bearer;
    std::optional<std::string> route;
    int status;
  };
  const std::vector<Case> cases = {
      {"agent", "agent", agent.agentToken, agent.routeToken, 101},
      {"controller", "controller", controllerToken, agent.routeToken, 101},
      {"controller token as agent", "agent", controllerToken, agent.routeToken, 401},
      {"agent token as controller", "controller", agent.agentToken, agent.routeToken, 401},
      {"pair token", "controller", agent.pairToken, agent.routeToken, 401},
      {"other device's agent token", "agent", other.agentToken, agent.routeToken, 401},
      {"other device's route", "agent", agent.agentToken, other.routeToken, 403},
      {"no route", "agent", agent.agentToken, std::nullopt, 403},
      {"empty route", "agent", agent.agentToken, "", 403},
      {"no bearer", "agent", std::nullopt, agent.routeToken, 401},
      {"empty bearer", "agent", "", agent.routeToken, 401},
      {"oversized bearer", "agent", std::string(100'000, 'a'), agent.routeToken, 401},
      {"oversized route", "agent", agent.agentToken, std::string(100'000, 'a'), 403},
      {"unknown role", "observer", agent.agentToken, agent.routeToken, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket(deviceA, c.role, c.bearer, c.route), c.status) << c.name;
  }
  const auto granted =
      call("GET", "/v1/devices/" + deviceA + "/agent", agent.agentToken, agent.routeToken, "", true);
  EXPECT_EQ(granted.socketRole, Role::agent);
  EXPECT_EQ(granted.deviceID, deviceA);
  EXPECT_EQ(call("GET", "/v1/devices/" + deviceA + "/agent", agent.agentToken, agent.routeToken).status, 426);
}

TEST_F(RelayAPI, DeletionNeedsTheAgentAndEndsEveryCredential) {
  const auto agent = enrolled(deviceA);
  const auto controllerToken = DeviceCrypto::randomSecret();
  ASSERT_EQ(claim(agent, controllerToken).status, 200);
  const auto path = "/v1/devices/" + deviceA;
  EXPECT_EQ(call("DELETE", path, controllerToken, agent.routeToken).status, 401);
  EXPECT_EQ(call("DELETE", path, agent.agentToken, DeviceCrypto::randomSecret()).status, 403);
  EXPECT_TRUE(store.device(deviceA));

  const auto removed = call("DELETE", path, agent.agentToken, agent.routeToken);
  EXPECT_EQ(removed.status, 200);
  EXPECT_TRUE(removed.closeSockets);
  EXPECT_EQ(socket(deviceA, "agent", agent.agentToken, agent.routeToken), 401);
  EXPECT_EQ(socket(deviceA, "controller", controllerToken, agent.routeToken), 401);
  EXPECT_EQ(call("DELETE", path, agent.agentToken, agent.routeToken).status, 401);
}

TEST_F(RelayAPI, RoutesAndMethods) {
  const struct {
    const char* method;
    std::string target;
    int status;
  } cases[] = {
      {"POST", "/v1/devices/" + deviceA + "/claim/more", 404},
      {"POST", "/v2/devices", 404},
      {"POST", "/v1/devices/", 404},
      {"DELETE", "/v1/devices/" + std::string("0F8E5B2C-3D4A-4B6C-8D9E-1A2B3C4D5E6F"), 404},
      {"DELETE", "/v1/devices/not-a-device", 404},
      {"POST", "/v1/devices/" + deviceA, 405},
      {"GET", "/v1/devices/" + deviceA + "/claim", 405},
      {"PUT", "/v1/devices", 405},
      {"GET", "http://example.com/v1/devices", 400},
      {"GET", "", 400},
      {"GET", "/", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.target, DeviceCrypto::randomSecret()).status, c.status)
        << c.method << ' ' << c.target;
  }
}

TEST(RelayAPIPieces, BearerTokens) {
  EXPECT_EQ(bearerToken(std::string_view("Bearer abc")), "abc");
  EXPECT_EQ(bearerToken(std::string_view("bearer abc")), "abc");
  for (std::string_view refused :
       {"Bearer ", "Bearer", "Basic abc", "Bearer a b", "Bearer  abc", "Bearerabc"}) {
    EXPECT_FALSE(bearerToken(refused)) << refused;
  }
  EXPECT_FALSE(bearerToken(std::nullopt));
}

TEST(RelayAPIPieces, DecimalIntegers) {
  EXPECT_EQ(decimalInteger("0"), 0);
  EXPECT_EQ(decimalInteger("-1"), -1);
  EXPECT_EQ(decimalInteger("9223372036854775807"), INT64_MAX);
  for (std::string_view refused : {"", "+1", "1e3", " 1", "1 ", "0x10", "-", "9223372036854775808"}) {
    EXPECT_FALSE(decimalInteger(refused)) << refused;
  }
}

}  // namespace
}  // namespace brimvale::relay
