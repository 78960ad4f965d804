#include "core/base64url.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace brimvale {

namespace {
// A table rather than comparisons: decoding checks every character of every
// sealed frame, and the table lookup stays cheap in one pass without early exit.
constexpr std::array<bool, 256> kURLSafe = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }
  return table;
}();

// Standard (RFC 4648 §4) padded decoding with OpenSSL; refuses what is not
// well-formed padded base64 and never returns partial output.
std::optional<Bytes> standardDecode(const std::string& padded) {
  if (padded.empty()) return Bytes{};
  if (padded.size() % 4 != 0) return std::nullopt;
  const auto pad = static_cast<std::size_t>(std::count(padded.end() - 2, padded.end(), '='));
  // '=' may only appear as the trailing fill; "x===" is not base64.
  if (padded.find('=') < padded.size() - pad || pad > 2) return std::nullopt;
  Bytes out(padded.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}
}  // namespace

std::string base64URL(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  // Single passes without early exits, which the compiler vectorises: every
  // sealed frame goes through here, and two std::replace passes over a frame
  // cost more than encrypting it.
  for (char& c : text) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<Bytes> base64URLDecode(std::string_view text) {
  bool safe = true;
  for (const char c : text) safe &= kURLSafe[static_cast<unsigned char>(c)];
  if (!safe) return std::nullopt;
  std::string padded(text);
  for (char& c : padded) c = c == '-' ? '+' : (c == '_' ? '/' : c);
  padded.append((4 - padded.size() % 4) % 4, '=');
  return standardDecode(padded);
}

std::optional<Bytes> decodeKey32(std::string_view text) {
  auto bytes = base64URLDecode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

}  // namespace brimvale
