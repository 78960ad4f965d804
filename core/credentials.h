/*
 * Holds the lasting identity of the two sides of a pairing and declares its conversions to JSON
 * and text. Each record joins the shared pairing payload with that side's own private key and
 * token. The encodeRecord and decodeRecord templates have no general body, so a record type works
 * only where a specialisation exists.
 */
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/pairing.h"

namespace brimvale {

struct AgentCredentials {
  PairingPayload pairing;
  // Base64url text of the 32 raw X25519 private key bytes; DeviceCrypto::key turns it back into a
  // key.
  std::string privateKey;
  std::string agentToken;
  bool registered = false;
  // Once set, DeviceCrypto::verify skips the offer and its proof and accepts only a hello with
  // this key and the hash below.
  std::optional<std::string> controllerPublicKey;
  // Lower-case hex SHA-256 of the controller's token text, compared byte for byte.
  std::optional<std::string> controllerTokenHash;

  AgentCredentials() = default;
  AgentCredentials(PairingPayload pairing, std::string privateKey, std::string agentToken);
  bool operator==(const AgentCredentials&) const = default;
};

struct ControllerCredentials {
  PairingPayload pairing;
  std::string privateKey;
  std::string token;
  bool paired = false;

  ControllerCredentials() = default;
  ControllerCredentials(PairingPayload pairing, std::string privateKey, std::string token);
  [[nodiscard]] const std::string& identity() const { return pairing.deviceID; }
  bool operator==(const ControllerCredentials&) const = default;
};

boost::json::value toJSON(const AgentCredentials& credentials);
boost::json::value toJSON(const ControllerCredentials& credentials);
// Decoders throw JSONError.
AgentCredentials agentCredentialsFromJSON(const boost::json::value& value);
ControllerCredentials controllerCredentialsFromJSON(const boost::json::value& value);

// Record <-> JSON text, used by the keychain store.
template <class Record>
std::string encodeRecord(const Record& record);
template <class Record>
Record decodeRecord(std::string_view text);

// Encoding refuses (JSONError) a record whose text is not UTF-8, so nothing
// unreadable is ever stored; decoding throws JSONError.
template <>
std::string encodeRecord<AgentCredentials>(const AgentCredentials& record);
template <>
std::string encodeRecord<ControllerCredentials>(const ControllerCredentials& record);
template <>
AgentCredentials decodeRecord<AgentCredentials>(std::string_view text);
template <>
ControllerCredentials decodeRecord<ControllerCredentials>(std::string_view text);

}  // namespace brimvale
