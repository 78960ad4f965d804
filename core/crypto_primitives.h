#pragma once

// Thin wrappers over the OpenSSL 3 EVP calls that DeviceCrypto and SecureChannel
// are built from. They exist as separate functions so that published test vectors
// (RFC 7748, RFC 5869, RFC 4231) exercise exactly the calls the protocol uses.
// Every failure reported by OpenSSL becomes a CryptoError.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/base64url.h"

namespace brimvale {

// An X25519 private key held by OpenSSL. Copies share the one key object.
class PrivateKey {
 public:
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  [[nodiscard]] EVP_PKEY* native() const { return key_.get(); }
  // The 32-byte raw public key (RFC 7748 encoding).
  [[nodiscard]] Bytes publicKey() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

namespace Primitives {

using Key32 = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

// Bytes from the system's secure random generator.
void randomBytes(std::span<std::uint8_t> out);

Key32 sha256(ByteView data);
Key32 hmacSHA256(ByteView key, ByteView message);
// Recomputes the code and compares it in constant time; a code of any length
// other than 32 bytes is a mismatch.
bool verifyHMACSHA256(ByteView key, ByteView message, ByteView code);
// RFC 5869 extract-then-expand with SHA-256.
void hkdfSHA256(ByteView inputKey, ByteView salt, ByteView info, std::span<std::uint8_t> out);

// X25519. Any 32 bytes make a private key; a peer key that yields the all-zero
// shared secret makes the agreement fail.
PrivateKey x25519PrivateKey(ByteView raw32);
PrivateKey x25519Generate();
Bytes x25519RawPrivate(const PrivateKey& key);
Key32 x25519Agree(const PrivateKey& own, ByteView peerPublic32);

// AES-256-GCM with a 96-bit nonce and a 128-bit tag. The combined form is
// nonce || ciphertext || tag.
inline constexpr std::size_t gcmNonceSize = 12;
inline constexpr std::size_t gcmTagSize = 16;
Bytes aesGCMSeal(const Key32& key, ByteView nonce, ByteView aad, ByteView plaintext);
// Fails (CryptoError) for a combined form shorter than nonce + tag or on any
// authentication failure.
Bytes aesGCMOpen(const Key32& key, ByteView aad, ByteView combined);

// Lower-case hexadecimal, two digits per byte.
std::string hexLower(ByteView bytes);

}  // namespace Primitives

}  // namespace brimvale
