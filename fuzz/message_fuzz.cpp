// deps: brimvale_core
// Decodes arbitrary text as a Message, as the secure channel hands it over after
// opening a frame. Damage must end in JSONError. A decoded message must encode and
// decode to itself, and its acceptance must agree with the time rules computed in
// 128-bit arithmetic, where nothing can overflow. The same bytes also go through
// DeviceInformation::bounded, whose result must always pass validation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/message.h"
#include "core/protocol.h"

namespace {
__extension__ typedef __int128 Wide;

void check(bool condition) {
  if (!condition) std::abort();
}

bool accepted(const brimvale::Message& message, std::int64_t now) {
  try {
    message.validate(message.deviceID, now);
    return true;
  } catch (const brimvale::ProtocolError& error) {
    check(error.code() == brimvale::ProtocolError::Code::invalidMessage);
    return false;
  }
}

bool timesAcceptable(const brimvale::Message& message, std::int64_t now) {
  const Wide n = now, issued = message.issuedAt, expires = message.expiresAt;
  return issued >= n - 20000 && issued <= n + 5000 && issued < expires && expires <= n + 25000 &&
         n < expires && expires - issued <= 20000;
}

bool informationAcceptable(const brimvale::Message& message) {
  if (!message.deviceInfo) return true;
  try {
    message.deviceInfo->validate();
    return true;
  } catch (const brimvale::ProtocolError&) {
    return false;
  }
}

void checkBounded(std::string_view text) {
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    const auto result = brimvale::DeviceInformation::bounded(text, limit, "fallback");
    if (result == "fallback") continue;
    check(result.size() <= limit);
    brimvale::DeviceInformation info{result, result, result, result};
    info.validate();  // a ProtocolError here escapes and ends the run
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brimvale;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= 1024) checkBounded(text);

  Message message;
  try {
    message = decodeMessage(text);
  } catch (const JSONError&) {
    return 0;
  }
  check(decodeMessage(encodeMessage(message)) == message);

  // A few clocks around the message's own times reach both sides of every bound.
  const bool structural = message.version == 1 && isUUID(message.id) && informationAcceptable(message);
  for (const std::int64_t now : {message.issuedAt, message.expiresAt, std::int64_t{1'700'000'000'000}}) {
    for (const std::int64_t delta : {0, -1, 1, -5000, 20000, -25000}) {
      const Wide shifted = Wide{now} + delta;
      if (shifted < INT64_MIN || shifted > INT64_MAX) continue;
      const auto at = static_cast<std::int64_t>(shifted);
      check(accepted(message, at) == (structural && timesAcceptable(message, at)));
    }
  }
  return 0;
}
