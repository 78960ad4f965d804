// labels: relay
#include "relay_server/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "core/message.h"
#include "relay_server/address_key.h"
#include "relay_server/rate_limit.h"

namespace brimvale::relay {
namespace {

// Calls the relay's request handler directly, without a network, and judges it by the returned
// status and by what the store holds afterwards. A test on the RelayAPI fixture usually makes an
// Agent, enrolls it to obtain its route token, claims it for a controller and then asks for a
// socket; each step needs the secrets of the one before. The fixture holds an in-memory store that
// is new for each test, and the policy that handle reads. Time is passed in as milliseconds, with
// this constant as the default, so expiry limits can be tested to the millisecond. The later tests
// cover the address limiter, address keys, the modes and owners of the store's files, and two
// small parsers.
constexpr std::int64_t now = 1'800'000'000'000;
const std::string deviceA = "0f8e5b2c-3d4a-4b6c-8d9e-1a2b3c4d5e6f";
const std::string deviceB = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// One agent identity as the agent's own enrollment call would describe it.
struct Agent {
  // Each construction draws new random secrets, so two Agents with the same deviceID are different
  // enrollments. To repeat an enrollment exactly, reuse or copy the object.
  explicit Agent(std::string id) : deviceID(std::move(id)) {}
  std::string deviceID;
  std::string agentToken = DeviceCrypto::randomSecret();
  std::string pairToken = DeviceCrypto::randomSecret();
  // The offer runs for 300 seconds, until 1'800'000'300'000.
  std::int64_t pairExpiresAt = now + 300'000;
  std::string routeToken;  // filled in by enrollment

  // Sends the hashes of the agent and pair tokens, not the tokens themselves. The expiry goes out
  // as a decimal string because a JSON number there is refused with 400. The route token is left
  // out, since it is an outcome of enrollment.
  [[nodiscard]] std::string body() const {
    return boost::json::serialize(boost::json::object{{"deviceID", deviceID},
                                                      {"agentTokenHash", DeviceCrypto::tokenHash(agentToken)},
                                                      {"pairTokenHash", DeviceCrypto::tokenHash(pairToken)},
                                                      {"pairExpiresAt", std::to_string(pairExpiresAt)}});
  }
};

class RelayAPI : public ::testing::Test {
 protected:
  // An absent bearer or route stays absent in the request, while an empty string is passed on as
  // an empty value; the tests use both. Raising `upgrade` asks for a WebSocket, and `at` moves the
  // clock for this one request.
  Decision call(std::string_view method, std::string_view target, std::optional<std::string> bearer,
                std::optional<std::string> route = std::nullopt, std::string body = "", bool upgrade = false,
                std::int64_t at = now) {
    // The request holds string views, so the joined header value needs a named string that lives
    // until handle has returned.
    const std::optional<std::string> authorization =
        bearer ? std::optional("Bearer " + *bearer) : std::nullopt;
    Request request{method,
                    target,
                    authorization ? std::optional<std::string_view>(*authorization) : std::nullopt,
                    route ? std::optional<std::string_view>(*route) : std::nullopt,
                    body,
                    upgrade};
    request.publicEnrollmentAllowed = publicEnrollmentAllowed;
    return handle(request, store, policy, at);
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
  // After a failed enrollment the JSON lookup may therefore throw, which also ends the test.
  Agent enrolled(const std::string& deviceID) {
    Agent agent{deviceID};
    const auto decision = call("POST", "/v1/enroll", agent.agentToken, std::nullopt, agent.body());
    EXPECT_EQ(decision.status, 200) << decision.body;
    agent.routeToken = std::string(boost::json::parse(decision.body).at("routeToken").as_string());
    return agent;
  }

  // Presents the agent's own pair and route tokens, so a refusal comes from the state of the
  // device or from the time. Tests of wrong credentials build the request themselves.
  Decision claim(const Agent& agent, const std::string& controllerToken, std::int64_t at = now) {
    const auto body = boost::json::serialize(
        boost::json::object{{"controllerTokenHash", DeviceCrypto::tokenHash(controllerToken)}});
    return call("POST", "/v1/devices/" + agent.deviceID + "/claim", agent.pairToken, agent.routeToken, body,
                false, at);
  }

  // Returns 101 when the socket is granted, otherwise the status of the refusal.
  int socket(const std::string& deviceID, std::string_view role, std::optional<std::string> bearer,
             std::optional<std::string> route) {
    return call("GET", "/v1/devices/" + deviceID + "/" + std::string(role), std::move(bearer),
                std::move(route), "", true)
        .status;
  }

  Store store = Store::inMemory();
  Policy policy{true};
  // The verdict on the address's allowance reaches handle as a flag in the request, so a test sets
  // it here without having to use up a limiter.
  bool publicEnrollmentAllowed = true;
};

TEST_F(RelayAPI, PublicEnrollmentGivesAFreshRouteTokenAndRefusesASecondEnrollment) {
  const auto agent = enrolled(deviceA);
  // 32 bytes are 256 bits, which take 43 characters at 6 bits each without padding. The next check
  // decodes them back to a 32-byte key.
  EXPECT_EQ(agent.routeToken.size(), 43u);
  EXPECT_TRUE(decodeKey32(agent.routeToken).has_value());
  EXPECT_NE(enrolled(deviceB).routeToken, agent.routeToken);
  // Only hashes are kept.
  const auto record = store.device(deviceA);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->routeTokenHash, DeviceCrypto::tokenHash(agent.routeToken));
  EXPECT_EQ(record->agentTokenHash, DeviceCrypto::tokenHash(agent.agentToken));

  // Same device with new secrets: accepting it would replace the first agent's hashes. Comparing
  // the whole record shows that the 409 changed nothing.
  Agent again{deviceA};
  EXPECT_EQ(call("POST", "/v1/enroll", again.agentToken, std::nullopt, again.body()).status, 409);
  EXPECT_EQ(store.device(deviceA), record);
}

TEST_F(RelayAPI, PublicEnrollmentNeedsTheAgentTokenItRegistersAndTheOperatorsConsent) {
  Agent agent{deviceA};
  // The bearer must hash to the agentTokenHash in the body, so a random token fails even though
  // the body is well formed.
  EXPECT_EQ(call("POST", "/v1/enroll", DeviceCrypto::randomSecret(), std::nullopt, agent.body()).status, 401);
  EXPECT_EQ(call("POST", "/v1/enroll", std::nullopt, std::nullopt, agent.body()).status, 401);
  EXPECT_EQ(call("GET", "/v1/enroll", agent.agentToken, std::nullopt, agent.body()).status, 405);
  // With public enrollment switched off, the same request gets 404, as if the path did not exist.
  policy.publicEnrollment = false;
  EXPECT_EQ(call("POST", "/v1/enroll", agent.agentToken, std::nullopt, agent.body()).status, 404);
  EXPECT_FALSE(store.device(deviceA));
}

TEST_F(RelayAPI, AnAddressOverItsEnrollmentAllowanceIsRefusedBeforeItsRequestIsJudged) {
  // With the allowance available these cases would give 200, 401 and 400. Getting 429 for each
  // shows that the allowance is looked at before the token and the body.
  publicEnrollmentAllowed = false;
  Agent agent{deviceA};
  const struct {
    const char* name;
    std::optional<std::string> bearer;
    std::string body;
  } cases[] = {
      {"a valid enrollment", agent.agentToken, agent.body()},
      {"a wrong agent token", DeviceCrypto::randomSecret(), agent.body()},
      {"a malformed body", agent.agentToken, "{"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("POST", "/v1/enroll", c.bearer, std::nullopt, c.body).status, 429) << c.name;
  }
  EXPECT_FALSE(store.device(deviceA));
  // The allowance covers public enrollment only.
  const auto token = DeviceCrypto::randomSecret();
  store.addEnrollmentToken(DeviceCrypto::tokenHash(token), now + 60'000);
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, agent.body()).status, 200);
}

TEST_F(RelayAPI, MalformedEnrollmentBodiesAreRefused) {
  const auto agentToken = DeviceCrypto::randomSecret();
  const auto hash = DeviceCrypto::tokenHash(agentToken);
  // Starts from a valid body, then applies the changes and the removals, so a case differs from a
  // good enrollment only where it says so. Both hash fields hold the bearer's hash; with that, a
  // 400 is due to the body and not to a token mismatch.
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
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char first.
  for (auto& c : upperHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upperDevice = deviceA;
  for (auto& c : upperDevice) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The past-64-bits case is 9223372036854775808, one more than the largest signed 64-bit value.
  // The last four cases show that identifiers and hashes must arrive in their exact lower-case,
  // full-length form instead of being normalized.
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
  // No refused body left a record behind. The accepted enrollment below depends on that too,
  // because it uses the same device and would otherwise get 409.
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
  // The answer's body is not read here. The 101 proves that the relay stored the hash of the same
  // derived route token.
  EXPECT_EQ(socket(deviceA, "agent", agent.agentToken, agent.routeToken), 101);

  // The answer may have been lost: the very same enrollment succeeds again,
  // even once the token's lifetime is over.
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, agent.body()).status, 200);
  // The token ran out at now + 60'000 and this retry comes 60 seconds after that. A repeat is
  // recognized by the enrollment already made, so the token's lifetime no longer counts.
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, agent.body(), false, now + 120'000).status, 200);

  Agent other{deviceB};
  Agent sameDeviceOtherKeys{deviceA};
  // Keeps the device and both secrets and moves the expiry by one millisecond. Its refusal shows
  // that a retry must match in the expiry as well, not just in device and tokens.
  Agent laterExpiry = agent;
  laterExpiry.pairExpiresAt += 1;
  for (const auto* reuse : {&other, &sameDeviceOtherKeys, &laterExpiry}) {
    // The test accepts either 401 or 403, so it does not fix which of the two a reused token gets.
    // What matters is that nothing is stored or replaced, as checked below.
    const auto status = call("POST", "/v1/devices", token, std::nullopt, reuse->body()).status;
    EXPECT_TRUE(status == 401 || status == 403) << status;
  }
  EXPECT_FALSE(store.device(deviceB));
  EXPECT_EQ(store.device(deviceA)->agentTokenHash, DeviceCrypto::tokenHash(agent.agentToken));
}

TEST_F(RelayAPI, EnrollmentTokenRefusals) {
  const auto expired = DeviceCrypto::randomSecret();
  // A token whose expiry equals the current time is already refused: it is good up to that
  // millisecond, not through it.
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
  // Enrolls the device under other secrets, so the request by `agent` on the next line collides
  // with an existing record.
  enrolled(deviceA);
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, agent.body()).status, 409);
  // This 200 is the proof that the 409 before it did not use up the token.
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, Agent{deviceB}.body()).status, 200);
  // The token is spent on deviceB by now, yet the answer is 400 and not a token refusal: the form
  // of the body is judged first.
  EXPECT_EQ(call("POST", "/v1/devices", token, std::nullopt, "{}").status, 400);
}

// The order of the checks decides the status when several things are wrong at once: 401 for the
// pair token, 403 for the route token, 400 for the body, 409 for a device claimed by another
// controller, and 410 for an expired offer.
TEST_F(RelayAPI, ClaimChecksCredentialsThenStateThenExpiry) {
  const auto agent = enrolled(deviceA);
  const auto controllerToken = DeviceCrypto::randomSecret();
  const auto path = "/v1/devices/" + deviceA + "/claim";
  const auto body = boost::json::serialize(
      boost::json::object{{"controllerTokenHash", DeviceCrypto::tokenHash(controllerToken)}});

  EXPECT_EQ(call("POST", path, DeviceCrypto::randomSecret(), agent.routeToken, body).status, 401);
  // The agent's own token does not open a claim; only the pair token does.
  EXPECT_EQ(call("POST", path, agent.agentToken, agent.routeToken, body).status, 401);
  EXPECT_EQ(call("POST", path, agent.pairToken, DeviceCrypto::randomSecret(), body).status, 403);
  EXPECT_EQ(call("POST", path, agent.pairToken, std::nullopt, body).status, 403);
  EXPECT_EQ(call("POST", path, agent.pairToken, agent.routeToken, "{\"controllerTokenHash\":\"ab\"}").status,
            400);
  // deviceB was not enrolled. An unknown device gets the same 401 as a wrong token, so the answer
  // does not tell the two apart.
  EXPECT_EQ(call("POST", "/v1/devices/" + deviceB + "/claim", agent.pairToken, agent.routeToken, body).status,
            401);
  // At exactly 1'800'000'300'000 the offer is over, and one millisecond earlier it still holds.
  // The refused attempt must leave the device unclaimed, or the 200 below could not follow.
  EXPECT_EQ(claim(agent, controllerToken, agent.pairExpiresAt).status, 410);
  EXPECT_FALSE(store.device(deviceA)->controllerTokenHash);

  EXPECT_EQ(claim(agent, controllerToken, agent.pairExpiresAt - 1).status, 200);
  EXPECT_EQ(claim(agent, DeviceCrypto::randomSecret()).status, 409);
  EXPECT_EQ(store.device(deviceA)->controllerTokenHash, DeviceCrypto::tokenHash(controllerToken));
  // Once claimed another controller gets 409 even after the offer has run out.
  EXPECT_EQ(claim(agent, DeviceCrypto::randomSecret(), agent.pairExpiresAt + 1).status, 409);
}

TEST_F(RelayAPI, TheSameClaimRepeatedIsAnsweredAgainWhateverTheTime) {
  // The controller may not have seen the first answer; it retries with the same
  // controller token. Another controller token is still a conflict.
  const auto agent = enrolled(deviceA);
  const auto controllerToken = DeviceCrypto::randomSecret();
  ASSERT_EQ(claim(agent, controllerToken).status, 200);
  // The rows run against a device that is already claimed, so the outcome depends on the
  // controller token alone. The second row is a full hour past the expiry and still gets 200,
  // where a first claim would get 410.
  const struct {
    const char* name;
    std::string token;
    std::int64_t at;
    int status;
  } cases[] = {
      {"same token at once", controllerToken, now, 200},
      {"same token after the code expired", controllerToken, agent.pairExpiresAt + 3'600'000, 200},
      {"other token", DeviceCrypto::randomSecret(), now, 409},
      {"other token after the code expired", DeviceCrypto::randomSecret(), agent.pairExpiresAt + 1, 409},
  };
  for (const auto& c : cases) EXPECT_EQ(claim(agent, c.token, c.at).status, c.status) << c.name;
  EXPECT_EQ(store.device(deviceA)->controllerTokenHash, DeviceCrypto::tokenHash(controllerToken));
  // Credentials are still checked first.
  EXPECT_EQ(call("POST", "/v1/devices/" + deviceA + "/claim", DeviceCrypto::randomSecret(), agent.routeToken,
                 boost::json::serialize(
                     boost::json::object{{"controllerTokenHash", DeviceCrypto::tokenHash(controllerToken)}}))
                .status,
            401);
}

TEST_F(RelayAPI, UnclaimedPublicEnrollmentsAreRemovedADayAfterTheirCodeExpired) {
  constexpr std::int64_t day = 86'400'000;
  // The store is handed the limit and does not work out the day itself. Here it is
  // 1'799'913'600'000.
  const auto cutoff = now - day;
  struct Case {
    const char* name;
    std::int64_t pairExpiresAt;
    bool claimed;
    bool withToken;
    bool removed;
  };
  // The comparison is strict: an expiry of cutoff - 1 is removed and one equal to cutoff stays.
  // The last two rows are 31 days past their expiry and stay because of a controller hash or an
  // enrollment token hash, so age alone is not enough.
  const std::vector<Case> cases = {
      {"unclaimed, expired over a day ago", cutoff - 1, false, false, true},
      {"unclaimed, expired exactly a day ago", cutoff, false, false, false},
      {"unclaimed, expired an hour ago", now - 3'600'000, false, false, false},
      {"unclaimed, not yet expired", now + 300'000, false, false, false},
      {"claimed long ago", cutoff - 30 * day, true, false, false},
      {"enrolled with an operator's token", cutoff - 30 * day, false, true, false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    DeviceRecord record;
    record.deviceID = newUUID();
    // The hashes play no part in the choice of what to remove, so the records can share one
    // placeholder value.
    record.agentTokenHash = record.pairTokenHash = record.routeTokenHash = DeviceCrypto::tokenHash("x");
    record.pairExpiresAt = c.pairExpiresAt;
    if (c.claimed) record.controllerTokenHash = DeviceCrypto::tokenHash("controller");
    if (c.withToken) record.enrollmentTokenHash = DeviceCrypto::tokenHash("enrollment");
    ASSERT_TRUE(store.insertDevice(record));
    ids.push_back(record.deviceID);
  }
  // The batch limit of 100 is far above the six records, so the count of 1 comes from the removal
  // rule and not from the limit.
  EXPECT_EQ(store.removeUnclaimed(cutoff, 100), 1u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(!store.device(ids[i]), cases[i].removed) << cases[i].name;
  }
  // Removal goes in batches of the given size.
  for (int i = 0; i < 5; ++i) {
    DeviceRecord record;
    record.deviceID = newUUID();
    record.agentTokenHash = record.pairTokenHash = record.routeTokenHash = DeviceCrypto::tokenHash("x");
    record.pairExpiresAt = cutoff - 1;
    ASSERT_TRUE(store.insertDevice(record));
  }
  // Five records qualify, so batches of three remove 3, then 2, then 0. The records kept from the
  // first part must not be counted here.
  EXPECT_EQ(store.removeUnclaimed(cutoff, 3), 3u);
  EXPECT_EQ(store.removeUnclaimed(cutoff, 3), 2u);
  EXPECT_EQ(store.removeUnclaimed(cutoff, 3), 0u);
}

TEST_F(RelayAPI, SocketOpeningsAreAuthenticatedPerRole) {
  const auto agent = enrolled(deviceA);
  const auto other = enrolled(deviceB);
  const auto controllerToken = DeviceCrypto::randomSecret();
  // Before a claim there is no controller hash to compare with, and that has to count as a
  // refusal, not as a match.
  EXPECT_EQ(socket(deviceA, "controller", controllerToken, agent.routeToken), 401);  // not claimed yet
  ASSERT_EQ(claim(agent, controllerToken).status, 200);

  struct Case {
    const char* name;
    std::string role;
    std::optional<std::string> bearer;
    std::optional<std::string> route;
    int status;
  };
  // A wrong, missing or oversized bearer gives 401. With a good bearer, the same faults in the
  // route give 403. The tokens are bound to their role and device, so a token that is valid
  // elsewhere is refused like an unknown one.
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
  // The status alone would not show which socket was granted. The role and device in the decision
  // tell the caller where to attach it.
  EXPECT_EQ(granted.socketRole, Role::agent);
  EXPECT_EQ(granted.deviceID, deviceA);
  // Good credentials on a plain GET, without the upgrade, get 426 instead of a socket.
  EXPECT_EQ(call("GET", "/v1/devices/" + deviceA + "/agent", agent.agentToken, agent.routeToken).status, 426);
}

// A browser offers its credentials as subprotocols; the socket takes them in one
// form or the other, whole, and anything else is refused like a wrong token.
TEST_F(RelayAPI, SocketCredentialsComeWholeFromHeadersOrFromSubprotocols) {
  const auto agent = enrolled(deviceA);
  const auto bearer = "brimvale.bearer." + agent.agentToken;
  const auto route = "brimvale.route." + agent.routeToken;
  const std::string authorization = "Bearer " + agent.agentToken;
  struct Case {
    const char* name;
    std::optional<std::string> protocols;
    bool repeated;
    bool withAuthorization;
    bool withRoute;
    int status;
  };
  // A list that is well formed but holds a wrong route gives 403, as with headers. A list with no
  // route at all gives 401, although a missing route header gives 403: an incomplete offer is
  // refused as a whole before its values are compared.
  const std::vector<Case> cases = {
      {"headers only", std::nullopt, false, true, true, 101},
      {"subprotocols", "brimvale.v1, " + bearer + ", " + route, false, false, false, 101},
      {"any order, no spaces", route + "," + bearer + ",brimvale.v1", false, false, false, 101},
      {"tabs around values", "brimvale.v1,\t" + bearer + "\t,\t" + route, false, false, false, 101},
      {"wrong token", "brimvale.v1, brimvale.bearer." + DeviceCrypto::randomSecret() + ", " + route, false,
       false, false, 401},
      {"wrong route", "brimvale.v1, " + bearer + ", brimvale.route." + DeviceCrypto::randomSecret(), false,
       false, false, 403},
      {"no brimvale.v1", bearer + ", " + route, false, false, false, 401},
      {"another version", "brimvale.v2, " + bearer + ", " + route, false, false, false, 401},
      {"no route", "brimvale.v1, " + bearer, false, false, false, 401},
      {"no bearer", "brimvale.v1, " + route, false, false, false, 401},
      {"bearer twice", "brimvale.v1, " + bearer + ", " + bearer + ", " + route, false, false, false, 401},
      {"brimvale.v1 twice", "brimvale.v1, brimvale.v1, " + bearer + ", " + route, false, false, false, 401},
      {"an unknown value", "brimvale.v1, " + bearer + ", " + route + ", chat", false, false, false, 401},
      {"an empty value", "brimvale.v1, " + bearer + ", , " + route, false, false, false, 401},
      {"empty token", "brimvale.v1, brimvale.bearer., " + route, false, false, false, 401},
      {"oversized token", "brimvale.v1, brimvale.bearer." + std::string(600, 'a') + ", " + route, false,
       false, false, 401},
      {"repeated header", "brimvale.v1, " + bearer + ", " + route, true, false, false, 401},
      {"mixed: bearer header", "brimvale.v1, " + route, false, true, false, 401},
      {"mixed: route header", "brimvale.v1, " + bearer, false, false, true, 401},
      {"both forms whole", "brimvale.v1, " + bearer + ", " + route, false, true, true, 401},
      {"headers with brimvale.v1 offered", "brimvale.v1", false, true, true, 401},
      {"empty header", "", false, true, true, 401},
  };
  for (const auto& c : cases) {
    // Built by hand because the fixture's call has no parameter for subprotocols or for a repeated
    // header.
    Request request;
    // A named string, since the request refers to the target through a view that must stay valid
    // until handle returns.
    const auto target = "/v1/devices/" + deviceA + "/agent";
    request.method = "GET";
    request.target = target;
    request.websocketUpgrade = true;
    if (c.withAuthorization) request.authorization = authorization;
    if (c.withRoute) request.route = agent.routeToken;
    // An empty value is still set. The last row relies on this: the mere presence of the protocols
    // header rules out the header form, even with good headers.
    if (c.protocols) request.protocols = *c.protocols;
    request.protocolsRepeated = c.repeated;
    const auto decision = handle(request, store, policy, now);
    EXPECT_EQ(decision.status, c.status) << c.name;
    // Only the subprotocol form is answered with the subprotocol.
    if (decision.status == 101) {
      EXPECT_EQ(decision.subprotocol, c.protocols.has_value()) << c.name;
    }
  }
}

TEST_F(RelayAPI, DeletionNeedsTheAgentAndEndsEveryCredential) {
  const auto agent = enrolled(deviceA);
  const auto controllerToken = DeviceCrypto::randomSecret();
  ASSERT_EQ(claim(agent, controllerToken).status, 200);
  const auto path = "/v1/devices/" + deviceA;
  // The controller holds a valid token for this device, but that token does not allow deletion.
  EXPECT_EQ(call("DELETE", path, controllerToken, agent.routeToken).status, 401);
  EXPECT_EQ(call("DELETE", path, agent.agentToken, DeviceCrypto::randomSecret()).status, 403);
  EXPECT_TRUE(store.device(deviceA));

  const auto removed = call("DELETE", path, agent.agentToken, agent.routeToken);
  EXPECT_EQ(removed.status, 200);
  // handle is given no sockets to act on, so it asks its caller through this flag to close those
  // still open.
  EXPECT_TRUE(removed.closeSockets);
  EXPECT_EQ(socket(deviceA, "agent", agent.agentToken, agent.routeToken), 401);
  EXPECT_EQ(socket(deviceA, "controller", controllerToken, agent.routeToken), 401);
  // A repeated deletion gets 401 because the record, and with it the hash to compare against, is
  // gone.
  EXPECT_EQ(call("DELETE", path, agent.agentToken, agent.routeToken).status, 401);
}

TEST_F(RelayAPI, RoutesAndMethods) {
  // The bearer is random throughout, yet no row expects 401: path and method are judged before
  // credentials. A known path with the wrong method gives 405, an unknown path or malformed
  // identifier 404, and a target that does not begin with a slash 400.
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

TEST(RelayLimits, RefusedCredentialsSpendTheAllowanceFasterThanAnswers) {
  // 10 requests a minute; a refused credential costs 5 of them (as the server does).
  const auto spend = [](AddressLimiter& limiter, const std::string& address, double at, bool refused) {
    if (!limiter.allow(address, at)) return false;
    if (refused) limiter.charge(address, at, 4);
    return true;
  };
  const struct {
    const char* name;
    bool refused;
    int allowed;  // requests allowed in a row at one instant
  } cases[] = {{"accepted requests", false, 10}, {"refused credentials", true, 2}};
  for (const auto& c : cases) {
    // A new limiter for each case, so spending in one does not carry over to the next. The loop
    // below stops at 100, so a limiter that fails to refuse cannot hang the test.
    AddressLimiter limiter(10, 60);
    int allowed = 0;
    while (allowed < 100 && spend(limiter, "192.0.2.1", 1000, c.refused)) ++allowed;
    EXPECT_EQ(allowed, c.allowed) << c.name;
    // Nothing else is allowed from that address either, while others are untouched.
    EXPECT_FALSE(limiter.available("192.0.2.1", 1000)) << c.name;
    EXPECT_TRUE(limiter.allow("192.0.2.2", 1000)) << c.name;
    // The allowance comes back with time: one request per 6 seconds.
    EXPECT_FALSE(limiter.available("192.0.2.1", 1005.9)) << c.name;
    // 10 units in 60 seconds is one unit in 6 seconds. After 5.9 seconds about 0.98 of a unit is
    // back, which is not enough; at 6 seconds it is exactly one.
    EXPECT_TRUE(limiter.allow("192.0.2.1", 1006)) << c.name;
  }
  // An allowance of 0 means no limit, and the extra charges must not change that.
  AddressLimiter unlimited(0, 60);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(spend(unlimited, "192.0.2.1", 0, true));
}

TEST(RelayLimits, AddressKeysCountAnIPv6Slash64AsOneClient) {
  const auto key = [](const char* text) { return addressKey(boost::asio::ip::make_address(text)); };
  // A /64 is the first four 16-bit groups, so 2001:db8:1:2 with different endings is one client
  // while 2001:db8:1:3 is another. An IPv4 address written in its IPv6-mapped form must share the
  // key of the plain address, or one client would have two allowances.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8::1", "192.0.2.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(key("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
}

// The data folder and the database files are made private to the relay's user.
class RelayStoreFiles : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs apart. The folder is removed first because
  // a process id can come round again after a run that ended without TearDown. The data folder is
  // left for Store::open to create.
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("brimvale-store-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    data = folder / "data";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  static unsigned modeOf(const std::filesystem::path& path) {
    // lstat describes the path itself and does not follow a symbolic link. The struct starts
    // zeroed, so a failed call returns mode 0, which none of the comparisons expects.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // Masks out the file type and keeps the permission bits along with setuid, setgid and sticky,
    // so a stray special bit fails the comparison too.
    return status.st_mode & 07777;
  }

  std::filesystem::path folder;
  std::filesystem::path data;
};

TEST_F(RelayStoreFiles, WideModesAreNarrowedAtOpen) {
  // A folder and files an earlier version (or a careless operator) left readable.
  { Store::open(data); }
  ::chmod(data.c_str(), 0755);
  for (const char* name : {"relay.sqlite3", "relay.sqlite3-wal", "relay.sqlite3-shm"}) {
    // SQLite normally deletes the -wal and -shm files when the last connection closes, so they may
    // have to be created again. Append mode does that without truncating the database, which does
    // exist.
    std::ofstream(data / name, std::ios::app).flush();
    ::chmod((data / name).c_str(), 0644);
  }
  // The store stays open in a variable while the modes are read, because closing it could remove
  // the two side files.
  auto store = Store::open(data);
  EXPECT_EQ(modeOf(data), 0700u);
  for (const char* name : {"relay.sqlite3", "relay.sqlite3-wal", "relay.sqlite3-shm"}) {
    EXPECT_EQ(modeOf(data / name), 0600u) << name;
  }
}

TEST_F(RelayStoreFiles, AFolderOrFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root (CI runs as root)";
  const struct {
    const char* name;
    std::string owned;  // relative to the data folder; "" = the folder itself
  } cases[] = {{"folder", ""}, {"database", "relay.sqlite3"}, {"write-ahead log", "relay.sqlite3-wal"}};
  for (const auto& c : cases) {
    // The previous case left something owned by another user, so each case starts from a fresh
    // folder that opens normally.
    std::filesystem::remove_all(data);
    { Store::open(data); }
    const auto path = c.owned.empty() ? data : data / c.owned;
    if (!c.owned.empty()) std::ofstream(path, std::ios::app).flush();
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << c.name;
    // Caught by hand rather than with EXPECT_THROW because the message is checked as well: it must
    // name the path and the id of its owner, so that an operator can find and correct it.
    try {
      Store::open(data);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const StoreError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(path.string()), std::string::npos) << message;
      EXPECT_NE(message.find("65534"), std::string::npos) << message;
    }
  }
}

TEST(RelayAPIPieces, BearerTokens) {
  EXPECT_EQ(bearerToken(std::string_view("Bearer abc")), "abc");
  EXPECT_EQ(bearerToken(std::string_view("bearer abc")), "abc");
  // Exactly one space must separate the scheme from a token that is not empty and contains no
  // space itself. The scheme's letter case does not matter, as the check above shows.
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
  // The whole text must be the number: signs other than a leading minus, spaces, exponents and
  // prefixes are refused, and so is a lone minus. The last value is one past INT64_MAX and must be
  // refused, not wrapped or clamped.
  for (std::string_view refused : {"", "+1", "1e3", " 1", "1 ", "0x10", "-", "9223372036854775808"}) {
    EXPECT_FALSE(decimalInteger(refused)) << refused;
  }
}

}  // namespace
}  // namespace brimvale::relay
