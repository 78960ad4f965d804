// deps: brimvale_core
// Feeds arbitrary bytes to the decoder of the replay journal file. Damage must end
// in JSONError and nothing else; anything that decodes must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/errors.h"
#include "core/replay_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto entries = brimvale::journal::decode(text);
    const auto encoded = brimvale::journal::encode(entries);
    if (brimvale::journal::decode(encoded) != entries) std::abort();
    if (brimvale::journal::encode(brimvale::journal::decode(encoded)) != encoded) std::abort();
  } catch (const brimvale::JSONError&) {
  }
  return 0;
}
