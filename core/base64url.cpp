#include "core/base64url.h"

#include <openssl/evp.h>

#include <algorithm>

namespace brimvale {

namespace {
bool isURLSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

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
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  std::erase(text, '=');
  return text;
}

std::optional<Bytes> base64URLDecode(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), isURLSafe)) return std::nullopt;
  std::string padded(text);
  std::replace(padded.begin(), padded.end(), '-', '+');
  std::replace(padded.begin(), padded.end(), '_', '/');
  padded.append((4 - padded.size() % 4) % 4, '=');
  return standardDecode(padded);
}

std::optional<Bytes> decodeKey32(std::string_view text) {
  auto bytes = base64URLDecode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

}  // namespace brimvale
