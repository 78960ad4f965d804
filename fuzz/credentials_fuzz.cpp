// deps: brimvale_core
// Decodes arbitrary bytes as both credential records, as a damaged keychain item
// would reach them. Damage must end in JSONError; a record that decodes must be
// written back to the same record (or refused by the encoder, never corrupted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/credentials.h"
#include "core/errors.h"

namespace {
template <class Record>
void roundTrip(std::string_view text) {
  Record record;
  try {
    record = brimvale::decodeRecord<Record>(text);
  } catch (const brimvale::JSONError&) {
    return;
  }
  std::string encoded;
  try {
    encoded = brimvale::encodeRecord(record);
  } catch (const brimvale::JSONError&) {
    return;
  }
  if (brimvale::decodeRecord<Record>(encoded) != record) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<brimvale::AgentCredentials>(text);
  roundTrip<brimvale::ControllerCredentials>(text);
  return 0;
}
