#pragma once

#include <array>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64url.h"
#include "core/credentials.h"
#include "core/crypto_primitives.h"
#include "core/json.h"
#include "core/message.h"
#include "core/wiped.h"

namespace brimvale {

// The fixed ASCII labels of the protocol, kept together because both ends (and a
// custom relay, for the route label) must use exactly the same bytes. Changing any
// of them breaks every existing pairing and route token.
namespace Labels {
// Prefix of the route-token HMAC message; the device identifier follows it directly.
inline constexpr std::string_view route = "brimvale-route/v1.0\n";
// First line of the pairing proof transcript.
inline constexpr std::string_view pairing = "brimvale-pair/v1.0";
// Start of the channel prefix (HKDF salt and AAD); the device identifier follows it.
inline constexpr std::string_view channel = "brimvale-ch/1:";
// HKDF info and AAD suffix of each direction.
inline constexpr std::string_view controllerToAgent = "controller-to-agent";
inline constexpr std::string_view agentToController = "agent-to-controller";

static_assert(route.size() == 20 && route.back() == '\n');
static_assert(pairing.size() == 18);
static_assert(channel.size() == 14 && channel.back() == ':');
static_assert(controllerToAgent.size() == 19 && agentToController.size() == 19);
static_assert(controllerToAgent != agentToController);
}  // namespace Labels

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
// Decodes hello JSON text (not JSON, a missing member, a wrong type: JSONError).
PairHello decodePairHello(std::string_view text);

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
// Throws invalidProof or expiredPairing; returning means the hello is accepted.
void verify(const PairHello& hello, const AgentCredentials& agent, std::int64_t now);
Bytes transcript(const PairHello& hello);
}  // namespace DeviceCrypto

class SecureChannel {
 public:
  enum class Role { agent, controller };

  // Throws invalidKey, or CryptoError when the key agreement refuses the peer key.
  SecureChannel(std::string_view privateKey, std::string_view peerPublicKey, std::string deviceID, Role role);
  // Move-only: the direction keys exist once, and are wiped wherever they leave.
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  SecureChannel(SecureChannel&&) noexcept = default;
  SecureChannel& operator=(SecureChannel&&) noexcept = default;
  ~SecureChannel() = default;

  // Envelope JSON text; throws invalidMessage, or CryptoError from the cipher.
  [[nodiscard]] std::string seal(const Message& message) const;
  // Throws invalidMessage, JSONError from the decoders, or CryptoError from the cipher.
  [[nodiscard]] Message open(std::string_view text) const;

  [[nodiscard]] const std::string& deviceID() const { return deviceID_; }

  // The fixed sizes of every sealed frame.
  static constexpr std::size_t blockSize = 2048;
  static constexpr std::size_t maxMessageSize = blockSize - 2;
  static constexpr std::size_t combinedSize = 12 + blockSize + 16;
  static constexpr std::size_t ciphertextLength = 2768;
  static constexpr std::size_t maxFrameSize = 8192;

 private:
  Wiped<std::array<std::uint8_t, 32>> outgoing_;
  Wiped<std::array<std::uint8_t, 32>> incoming_;
  Bytes outgoingAAD_;
  Bytes incomingAAD_;
  std::string deviceID_;
};

}  // namespace brimvale
