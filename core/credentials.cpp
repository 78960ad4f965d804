/*
 * Turns agent and controller credentials into JSON text and back. Encoding runs from encodeRecord
 * through toJSON to encodeChecked; decoding runs from decodeRecord through json::parse to the
 * FromJSON functions, which return a whole record or throw. The member names written on one side
 * must match those read on the other, so a rename in one place makes stored records unreadable.
 */
#include "core/credentials.h"

#include <boost/json.hpp>

#include "core/json.h"

namespace brimvale {

// The flag and the optional controller fields keep their defaults, so a new record starts
// unregistered and without a controller.
AgentCredentials::AgentCredentials(PairingPayload pairing_, std::string privateKey_, std::string agentToken_)
    : pairing(std::move(pairing_)), privateKey(std::move(privateKey_)), agentToken(std::move(agentToken_)) {}

ControllerCredentials::ControllerCredentials(PairingPayload pairing_, std::string privateKey_,
                                             std::string token_)
    : pairing(std::move(pairing_)), privateKey(std::move(privateKey_)), token(std::move(token_)) {}

boost::json::value toJSON(const AgentCredentials& credentials) {
  boost::json::object object{{"pairing", toJSON(credentials.pairing)},
                             {"privateKey", credentials.privateKey},
                             {"agentToken", credentials.agentToken},
                             {"registered", credentials.registered}};
  // Absent controller fields are left out, never written as null.
  if (credentials.controllerPublicKey) object["controllerPublicKey"] = *credentials.controllerPublicKey;
  if (credentials.controllerTokenHash) object["controllerTokenHash"] = *credentials.controllerTokenHash;
  return object;
}

// The paired flag is written even when false, because the decoder requires it.
boost::json::value toJSON(const ControllerCredentials& credentials) {
  return boost::json::object{{"pairing", toJSON(credentials.pairing)},
                             {"privateKey", credentials.privateKey},
                             {"token", credentials.token},
                             {"paired", credentials.paired}};
}

// The two controller fields may be absent, which mirrors toJSON; a missing member of the others
// throws. Key texts are taken as they are, so a malformed private key shows up only when
// DeviceCrypto::key decodes it.
AgentCredentials agentCredentialsFromJSON(const boost::json::value& value) {
  const auto& object = json::asObject(value, "agent credentials");
  AgentCredentials credentials(pairingPayloadFromJSON(json::requiredObject(object, "pairing")),
                               json::requiredString(object, "privateKey"),
                               json::requiredString(object, "agentToken"));
  credentials.registered = json::requiredBool(object, "registered");
  credentials.controllerPublicKey = json::optionalString(object, "controllerPublicKey");
  credentials.controllerTokenHash = json::optionalString(object, "controllerTokenHash");
  return credentials;
}

// All four members are required, since a controller record has no optional part.
ControllerCredentials controllerCredentialsFromJSON(const boost::json::value& value) {
  const auto& object = json::asObject(value, "controller credentials");
  ControllerCredentials credentials(pairingPayloadFromJSON(json::requiredObject(object, "pairing")),
                                    json::requiredString(object, "privateKey"),
                                    json::requiredString(object, "token"));
  credentials.paired = json::requiredBool(object, "paired");
  return credentials;
}

namespace {
// A record is only ever written when it can be read back: text that is not UTF-8
// would be stored and then refused by the decoder on the next start, losing the
// identity, so it is refused as an encoder failure before anything is written.
std::string encodeChecked(const boost::json::value& value) {
  // Checking the finished text once covers every string in the record, those of the nested pairing
  // included.
  std::string text = json::serialize(value);
  if (!JSONText::isUTF8(text)) throw JSONError("credentials contain text that is not UTF-8");
  return text;
}
}  // namespace

template <>
std::string encodeRecord<AgentCredentials>(const AgentCredentials& record) {
  return encodeChecked(toJSON(record));
}

template <>
std::string encodeRecord<ControllerCredentials>(const ControllerCredentials& record) {
  return encodeChecked(toJSON(record));
}

// Both decodeRecord specialisations let the JSONError of the parser or of a missing member pass
// through, so the caller gets no half-filled record.
template <>
AgentCredentials decodeRecord<AgentCredentials>(std::string_view text) {
  return agentCredentialsFromJSON(json::parse(text));
}

template <>
ControllerCredentials decodeRecord<ControllerCredentials>(std::string_view text) {
  return controllerCredentialsFromJSON(json::parse(text));
}

}  // namespace brimvale
