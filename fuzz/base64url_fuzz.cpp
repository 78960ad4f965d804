// deps: brimvale_core
// Decodes arbitrary text as base64url and encodes the same bytes. Decoding never
// returns partial output: what it accepts has the length the text implies and
// re-encodes to text that decodes to the same bytes. Encoding always yields the
// unpadded URL-safe alphabet, and decodes back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64url.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brimvale;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = base64URLDecode(text)) {
    check(size % 4 != 1);
    check(decoded->size() == size * 3 / 4);
    check(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
          std::string_view::npos);
    check(base64URLDecode(base64URL(*decoded)) == decoded);
  }

  const std::span<const std::uint8_t> bytes(data, size);
  const auto encoded = base64URL(bytes);
  check(encoded.size() == (size * 4 + 2) / 3);
  check(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
        std::string::npos);
  const auto back = base64URLDecode(encoded);
  check(back.has_value() && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  return 0;
}
