#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

using Bytes = std::vector<std::uint8_t>;

// Unpadded URL-safe base64 (RFC 4648 §5), the only text form of binary values.
std::string base64URL(std::span<const std::uint8_t> bytes);
// Strict decoding: refuses any character outside A-Z a-z 0-9 - _ ; never partial.
std::optional<Bytes> base64URLDecode(std::string_view text);

// The key text rule: a key, secret or proof text is valid when it decodes to exactly 32 bytes.
std::optional<Bytes> decodeKey32(std::string_view text);

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace brimvale
