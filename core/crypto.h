#pragma once

#include <boost/json/fwd.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64url.h"
#include "core/credentials.h"
#include "core/message.h"

namespace brimvale {

// The fixed ASCII labels of the protocol, kept together. The relay service
// computes route tokens with the same route label.
namespace Labels {
inline constexpr std::string_view route = "brimvale-route-v1...\n";  // placeholder, fixed by the crypto module
}

struct PairHello {
  std::string type = "pair";
  std::int64_t version = 1;
  std::string deviceID;
  std::string id;
  std::string controllerPublicKey;
  std::string controllerTokenHash;
  std::string proof;

  PairHello() = default;
  PairHello(std::string deviceID, std::string id, std::string controllerPublicKey,
            std::string controllerTokenHash, std::string proof);
  bool operator==(const PairHello&) const = default;
};

boost::json::value toJSON(const PairHello& hello);
PairHello pairHelloFromJSON(const boost::json::value& value);  // throws JSONError

// An X25519 private key held by OpenSSL.
class PrivateKey {
 public:
  explicit PrivateKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  [[nodiscard]] void* native() const { return key_.get(); }  // EVP_PKEY*

 private:
  std::shared_ptr<void> key_;
};

namespace DeviceCrypto {
std::string randomSecret();
std::string tokenHash(std::string_view token);
std::string routeToken(std::string_view enrollmentToken, std::string_view deviceID);
PrivateKey key(std::string_view privateKeyText);         // throws invalidKey
std::string publicKey(std::string_view privateKeyText);  // throws invalidKey
std::optional<std::string> fingerprint(std::string_view publicKeyText);
AgentCredentials newAgent(std::string_view relay, std::string_view name);  // throws the endpoint error
ControllerCredentials newController(const PairingPayload& pairing);
PairHello hello(const ControllerCredentials& controller, std::string id);  // throws invalidKey
void verify(const PairHello& hello, const AgentCredentials& agent, std::int64_t now);
Bytes transcript(const PairHello& hello);
}  // namespace DeviceCrypto

class SecureChannel {
 public:
  enum class Role { agent, controller };

  // Throws invalidKey, or CryptoError when the key agreement refuses the peer key.
  SecureChannel(std::string_view privateKey, std::string_view peerPublicKey, std::string deviceID, Role role);

  [[nodiscard]] std::string seal(const Message& message) const;
  [[nodiscard]] Message open(std::string_view text) const;

  [[nodiscard]] const std::string& deviceID() const { return deviceID_; }

 private:
  std::array<std::uint8_t, 32> outgoing_{};
  std::array<std::uint8_t, 32> incoming_{};
  Bytes outgoingAAD_;
  Bytes incomingAAD_;
  std::string deviceID_;
};

namespace JSONText {
// Compact JSON text of a value; throws invalidMessage when it is not UTF-8.
std::string encode(const boost::json::value& value);
}

}  // namespace brimvale
