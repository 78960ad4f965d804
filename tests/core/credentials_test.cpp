/*
 * These tests pin how stored agent and controller credentials are built, written as JSON text and
 * read back. Two helpers supply sample data with fresh random keys, so expected values are
 * compared with the object that was encoded rather than with fixed text. Most tests encode a
 * record or turn it into a JSON value, change one member, and check that decoding gives either an
 * equal object or a JSONError. The rules covered are which members are required, which may be
 * absent, and which strings cannot be encoded.
 */
#include "core/credentials.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/crypto.h"

namespace brimvale {
namespace {

PairingPayload samplePayload() {
  return PairingPayload("https://relay.example", "5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60", "Studio Mac",
                        DeviceCrypto::publicKey(DeviceCrypto::randomSecret()), DeviceCrypto::randomSecret(),
                        DeviceCrypto::randomSecret(), DeviceCrypto::randomSecret(), 1'750'000'300'000);
}

// With paired true, both controller fields are filled and the one-time pair secret and pair token
// are emptied, so the two variants differ in the optional members and in these secrets. Both
// variants are marked registered; a test that needs an earlier stage resets that itself.
AgentCredentials sampleAgent(bool paired) {
  AgentCredentials agent(samplePayload(), DeviceCrypto::randomSecret(), DeviceCrypto::randomSecret());
  agent.registered = true;
  if (paired) {
    agent.controllerPublicKey = DeviceCrypto::publicKey(DeviceCrypto::randomSecret());
    agent.controllerTokenHash = DeviceCrypto::tokenHash("controller token");
    agent.pairing.pairSecret = "";
    agent.pairing.pairToken = "";
  }
  return agent;
}

TEST(AgentCredentials, ConstructorStartsUnregisteredAndUnpaired) {
  const AgentCredentials agent(samplePayload(), "key", "token");
  EXPECT_FALSE(agent.registered);
  EXPECT_FALSE(agent.controllerPublicKey);
  EXPECT_FALSE(agent.controllerTokenHash);
  const ControllerCredentials controller(samplePayload(), "key", "token");
  EXPECT_FALSE(controller.paired);
  EXPECT_EQ(controller.identity(), controller.pairing.deviceID);
}

TEST(AgentCredentials, RoundTripsWithAndWithoutControllerFields) {
  for (const bool paired : {false, true}) {
    const AgentCredentials agent = sampleAgent(paired);
    const std::string text = encodeRecord(agent);
    EXPECT_EQ(decodeRecord<AgentCredentials>(text), agent);
    const auto object = boost::json::parse(text).as_object();
    EXPECT_EQ(object.contains("controllerPublicKey"), paired);
    EXPECT_EQ(object.contains("controllerTokenHash"), paired);
    // An unset controller field must be left out of the text altogether, not written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // "Studio" has six letters, so the first space in the text must be the one inside the name; a
    // space after an earlier colon or comma would be found sooner.
    EXPECT_EQ(text.find(' '), text.find("Studio Mac") + 6) << "compact encoding";
  }
}

// Reading is more lenient than writing: null, which the encoder does not produce, counts as absent
// for the two optional members, and an unknown member is ignored.
TEST(AgentCredentials, NullOrMissingControllerFieldsAreAbsent) {
  auto json = toJSON(sampleAgent(true));
  json.as_object()["controllerPublicKey"] = nullptr;
  json.as_object()["controllerTokenHash"] = nullptr;
  json.as_object()["unknownMember"] = "ignored";
  const auto decoded = agentCredentialsFromJSON(json);
  EXPECT_FALSE(decoded.controllerPublicKey);
  EXPECT_FALSE(decoded.controllerTokenHash);
  json.as_object().erase("controllerPublicKey");
  EXPECT_FALSE(agentCredentialsFromJSON(json).controllerPublicKey);
}

TEST(Credentials, RequiredMembersAndTypesAreStrict) {
  const auto agent = toJSON(sampleAgent(true));
  for (const char* member : {"pairing", "privateKey", "agentToken", "registered"}) {
    auto missing = agent;
    missing.as_object().erase(member);
    EXPECT_THROW(agentCredentialsFromJSON(missing), JSONError) << member;
  }
  // Values are not converted: neither the text "true" nor the number 1 passes for a boolean. Null
  // is refused for the required privateKey, and an optional member that is present must still have
  // the right type.
  for (const auto& [member, value] :
       std::vector<std::pair<const char*, boost::json::value>>{{"registered", "true"},
                                                               {"registered", 1},
                                                               {"privateKey", nullptr},
                                                               {"controllerPublicKey", 5},
                                                               {"controllerTokenHash", false},
                                                               {"pairing", "link"}}) {
    auto wrong = agent;
    wrong.as_object()[member] = value;
    EXPECT_THROW(agentCredentialsFromJSON(wrong), JSONError) << member;
  }
  auto badPairing = agent;
  badPairing.as_object()["pairing"].as_object().erase("routeToken");
  EXPECT_THROW(agentCredentialsFromJSON(badPairing), JSONError);

  const ControllerCredentials original(samplePayload(), "key", "token");
  const auto controller = toJSON(original);
  EXPECT_EQ(controllerCredentialsFromJSON(controller), original);
  for (const char* member : {"pairing", "privateKey", "token", "paired"}) {
    auto missing = controller;
    missing.as_object().erase(member);
    EXPECT_THROW(controllerCredentialsFromJSON(missing), JSONError) << member;
  }
  // The first text is valid JSON but not an object, the second is not JSON at all; callers see
  // JSONError for both.
  EXPECT_THROW(decodeRecord<AgentCredentials>("[]"), JSONError);
  EXPECT_THROW(decodeRecord<ControllerCredentials>("{"), JSONError);
}

TEST(Credentials, StoredStagesWithEmptySecretsStillDecode) {
  AgentCredentials fresh = sampleAgent(false);
  fresh.registered = false;
  fresh.pairing.routeToken = "";
  EXPECT_EQ(decodeRecord<AgentCredentials>(encodeRecord(fresh)), fresh);

  ControllerCredentials controller(samplePayload(), DeviceCrypto::randomSecret(),
                                   DeviceCrypto::randomSecret());
  controller.paired = true;
  const std::string text = encodeRecord(controller);
  EXPECT_EQ(decodeRecord<ControllerCredentials>(text), controller);
  // The four members are pairing, privateKey, token and paired; a new member in the stored form
  // would break this count.
  EXPECT_EQ(boost::json::parse(text).as_object().size(), 4u);
}

TEST(Credentials, ARecordThatCouldNotBeReadBackIsNeverEncoded) {
  AgentCredentials agent = sampleAgent(false);
  // The explicit length 5 covers "Mac " plus the byte 0xff, which can never occur in UTF-8. Below,
  // 0xc3 opens a two-byte sequence that has no second byte. Both must fail on encoding, before an
  // unreadable record could be stored.
  agent.pairing.name = std::string("Mac \xff", 5);
  EXPECT_THROW(encodeRecord(agent), JSONError);
  ControllerCredentials controller(samplePayload(), "key", std::string("\xc3", 1));
  EXPECT_THROW(encodeRecord(controller), JSONError);
}

}  // namespace
}  // namespace brimvale
