// deps: brimvale_core
// Parses arbitrary text as a scanned pairing link at a fixed time. A refusal must
// be a ProtocolError; an accepted link must satisfy every rule of the offer, and
// its own re-encoded link must parse back to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64url.h"
#include "core/endpoint.h"
#include "core/message.h"
#include "core/pairing.h"
#include "core/protocol.h"

namespace {
// The seed corpus holds links that are current at this instant (2023-11-14T22:13:20Z).
constexpr std::int64_t kNow = 1'700'000'000'000;

void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brimvale;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PairingPayload payload;
  try {
    payload = PairingPayload::parse(text, kNow);
  } catch (const ProtocolError& error) {
    const auto code = error.code();
    check(code == ProtocolError::Code::invalidPairing || code == ProtocolError::Code::insecureEndpoint ||
          code == ProtocolError::Code::expiredPairing);
    return 0;
  }
  check(payload.version == 1);
  check(isUUID(payload.deviceID));
  const auto characters = graphemeCount(payload.name);
  check(characters >= 1 && characters <= 80);
  for (const auto* key :
       {&payload.agentPublicKey, &payload.pairSecret, &payload.pairToken, &payload.routeToken}) {
    check(decodeKey32(*key).has_value());
  }
  Endpoint::validate(payload.relay);  // throws (and so crashes the run) if the relay slipped through
  check(kNow < payload.expiresAt && payload.expiresAt <= kNow + 305'000);

  const auto link = payload.link();
  if (link.size() <= 4096) check(PairingPayload::parse(link, kNow) == payload);
  return 0;
}
