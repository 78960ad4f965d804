// deps: brimvale_core
// Opens arbitrary frames on an agent's channel with a fixed key pair. The first
// byte picks what the rest is:
//   0  the frame text as the relay delivers it (envelope parsing, base64url, AEAD);
//   1  the plaintext block, which the harness authenticates under the controller's
//      key first, so that the checks behind the cipher (length field, filler,
//      message decoding, device identifier) are reached too.
// Every failure must be one of the three documented error types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto.h"
#include "core/crypto_primitives.h"
#include "core/protocol.h"

namespace {
using namespace brimvale;

// RFC 7748 section 6.1 key pairs: Alice is the agent, Bob the controller.
constexpr std::string_view kAgentKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo";
constexpr std::string_view kControllerKey = "XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os";
constexpr std::string_view kDeviceID = "5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60";

struct Fixture {
  SecureChannel agent{kAgentKey, DeviceCrypto::publicKey(kControllerKey), std::string(kDeviceID),
                      SecureChannel::Role::agent};
  Primitives::Key32 toAgent{};
  Bytes aad;

  Fixture() {
    const auto shared = Primitives::x25519Agree(DeviceCrypto::key(kControllerKey),
                                                *decodeKey32(DeviceCrypto::publicKey(kAgentKey)));
    Bytes prefix(Labels::channel.begin(), Labels::channel.end());
    prefix.insert(prefix.end(), kDeviceID.begin(), kDeviceID.end());
    Primitives::hkdfSHA256(shared, prefix, asBytes(Labels::controllerToAgent), toAgent);
    aad = prefix;
    aad.insert(aad.end(), Labels::controllerToAgent.begin(), Labels::controllerToAgent.end());
  }

  std::string sealBlock(std::span<const std::uint8_t> block) const {
    const Bytes nonce(Primitives::gcmNonceSize, 7);
    return "{\"version\":1,\"ciphertext\":\"" +
           base64URL(Primitives::aesGCMSeal(toAgent, nonce, aad, block)) + "\"}";
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string frame = data[0] == 1
                                ? fixture.sealBlock(rest)
                                : std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
  try {
    const Message message = fixture.agent.open(frame);
    if (message.deviceID != kDeviceID) std::abort();
  } catch (const ProtocolError& error) {
    if (error.code() != ProtocolError::Code::invalidMessage) std::abort();
  } catch (const JSONError&) {
  } catch (const CryptoError&) {
  }
  return 0;
}
