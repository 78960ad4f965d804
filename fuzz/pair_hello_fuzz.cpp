// deps: brimvale_core
// Decodes arbitrary text as a pairing hello and verifies it against a fixed
// agent, once with an open offer and once already paired. Decoding may only fail
// with JSONError and verification only with invalidProof or expiredPairing.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto.h"
#include "core/protocol.h"

namespace {
using namespace brimvale;

constexpr std::int64_t kNow = 1'750'000'000'000;

struct Agents {
  AgentCredentials open;
  AgentCredentials paired;
  Agents() {
    // Fixed values so that the seed corpus holds a hello that verifies.
    PairingPayload payload("https://relay.example", "5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60", "Mac",
                           DeviceCrypto::publicKey("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo"),
                           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                           "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8",
                           "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8", kNow + 300'000);
    open = AgentCredentials(payload, "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",
                            "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8");
    open.registered = true;
    paired = open;
    paired.controllerPublicKey = DeviceCrypto::publicKey("XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os");
    paired.controllerTokenHash = DeviceCrypto::tokenHash("controller-token");
    paired.pairing.pairSecret.clear();
    paired.pairing.pairToken.clear();
  }
};

void check(const PairHello& hello, const AgentCredentials& agent) {
  try {
    DeviceCrypto::verify(hello, agent, kNow);
  } catch (const ProtocolError& error) {
    if (error.code() != ProtocolError::Code::invalidProof &&
        error.code() != ProtocolError::Code::expiredPairing) {
      std::abort();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Agents agents;
  PairHello hello;
  try {
    hello = decodePairHello(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JSONError&) {
    return 0;
  }
  if (pairHelloFromJSON(toJSON(hello)) != hello) std::abort();
  check(hello, agents.open);
  check(hello, agents.paired);
  return 0;
}
