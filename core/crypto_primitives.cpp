/*
 * Wraps OpenSSL EVP calls for hashing, HMAC, HKDF, X25519 and AES-256-GCM, so that a failed call
 * surfaces as a CryptoError instead of a return code. Algorithms are fetched on first use and
 * shared for the life of the process, while contexts are created per call and freed by Owned, also
 * when an exception leaves the function. The helpers check and fail turn a bad result into the
 * exception and empty OpenSSL's error queue on the way. Sealing writes nonce, ciphertext and tag
 * into one buffer, and opening splits that same layout again.
 */
#include "core/crypto_primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>

#include "core/errors.h"

namespace brimvale {

Bytes PrivateKey::publicKey() const {
  Bytes raw(32);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second test against 32.
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(native(), raw.data(), &length) <= 0 || length != 32) {
    throw CryptoError("X25519 public key unavailable");
  }
  return raw;
}

namespace Primitives {

namespace {

// Turns OpenSSL's error queue into one CryptoError; the queue is emptied so a
// later, unrelated failure does not report this one.
[[noreturn]] void fail(const char* operation) {
  std::string text(operation);
  // Takes the oldest queued error, which is normally the root cause; the entries behind it are
  // dropped by the clear below.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text.append(": ").append(reason);
  }
  ERR_clear_error();
  throw CryptoError(text);
}

// OpenSSL signals failure as 0 or as a negative number depending on the call, so both are caught
// by one comparison.
void check(int result, const char* operation) {
  if (result <= 0) fail(operation);
}

// EVP lengths are plain int; a larger size_t would turn negative or wrap in the cast, so it is
// refused first.
int intSize(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw CryptoError("input too large");
  return static_cast<int>(size);
}

// OpenSSL never writes through the octet-string parameters it is given, but the
// parameter builder takes a non-const pointer. An empty span may carry a null
// data pointer, which some providers read as "not set"; point it at a byte.
void* paramData(ByteView bytes) {
  static const std::uint8_t empty = 0;
  return const_cast<std::uint8_t*>(bytes.empty() ? &empty : bytes.data());
}

// Algorithms are fetched once per process: a fetch walks the provider store and
// is a measurable part of one channel construction.
EVP_KDF* hkdfAlgorithm() {
  // The static is initialised once, even with several threads arriving together, and is never
  // freed, so the pointer stays valid for any context built on it.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) fail("HKDF unavailable");
  return kdf;
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fail("HMAC unavailable");
  return mac;
}

const EVP_MD* sha256Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fail("SHA-256 unavailable");
  return md;
}

const EVP_CIPHER* gcmAlgorithm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) fail("AES-256-GCM unavailable");
  return cipher;
}

// One deleter with an overload per context type, so that Owned picks the matching free function
// from T alone.
struct Free {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

PrivateKey own(EVP_PKEY* key, const char* operation) {
  // Tested before ownership is taken, so a PrivateKey made here never holds a null key.
  if (key == nullptr) fail(operation);
  return PrivateKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

// The parameter builder wants a non-const char pointer, which a string literal does not give. The
// array is static because OSSL_PARAM stores the pointer and not a copy of the text.
char* digestName() {
  static char name[] = "SHA256";
  return name;
}

}  // namespace

void randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // A failed generator throws, so a caller never goes on with a buffer that was not filled.
  check(RAND_bytes(out.data(), intSize(out.size())), "random generator");
}

Key32 sha256(ByteView data) {
  Key32 digest{};
  unsigned int length = 0;
  check(EVP_Digest(data.data(), data.size(), digest.data(), &length, sha256Algorithm(), nullptr), "SHA-256");
  if (length != digest.size()) fail("SHA-256 length");
  return digest;
}

Key32 hmacSHA256(ByteView key, ByteView message) {
  Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  if (!ctx) fail("HMAC context");
  // Size 0 makes the builder measure the name with strlen.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName(), 0),
                               OSSL_PARAM_construct_end()};
  // A null key means "keep the previous key" to EVP_MAC_init, so an empty key is
  // passed as a valid pointer with length zero.
  check(EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(paramData(key)), key.size(), params),
        "HMAC init");
  check(EVP_MAC_update(ctx.get(), message.data(), message.size()), "HMAC update");
  Key32 code{};
  std::size_t length = 0;
  // Unlike the X25519 getters, the capacity is a separate argument here, and length is purely an
  // output.
  check(EVP_MAC_final(ctx.get(), code.data(), &length, code.size()), "HMAC final");
  if (length != code.size()) fail("HMAC length");
  return code;
}

// The length is compared first, so CRYPTO_memcmp never reads past a short code; a 31-byte code is
// simply a mismatch.
bool verifyHMACSHA256(ByteView key, ByteView message, ByteView code) {
  Key32 expected = hmacSHA256(key, message);
  const bool same =
      code.size() == expected.size() && CRYPTO_memcmp(expected.data(), code.data(), code.size()) == 0;
  // The expected value is a valid code for this message, so it is wiped before the stack memory is
  // reused.
  OPENSSL_cleanse(expected.data(), expected.size());
  return same;
}

// Fills the whole of out, whose size is the requested output length; RFC 5869 caps it at 255 * 32
// = 8160 bytes, and asking for more fails in the derive call. With no mode parameter given,
// extract and expand both run.
void hkdfSHA256(ByteView inputKey, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
  if (!ctx) fail("HKDF context");
  // The parameters only point at the caller's spans, so those must stay alive until the derive
  // call returns.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, paramData(inputKey), inputKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, paramData(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, paramData(info), info.size()),
      OSSL_PARAM_construct_end()};
  check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "HKDF");
}

PrivateKey x25519PrivateKey(ByteView raw32) {
  if (raw32.size() != 32) throw CryptoError("X25519 private key must be 32 bytes");
  // No separate check is needed around the OpenSSL call: a null result is turned into the
  // exception by own.
  return own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw32.data(), raw32.size()),
             "X25519 key");
}

PrivateKey x25519Generate() {
  return own(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), "X25519 keygen");
}

Bytes x25519RawPrivate(const PrivateKey& key) {
  Bytes raw(32);
  std::size_t length = raw.size();
  check(EVP_PKEY_get_raw_private_key(key.native(), raw.data(), &length), "X25519 private key");
  if (length != 32) fail("X25519 private key length");
  return raw;
}

// Computes the shared secret from our private key and the peer's raw public key. The parameter
// hides the helper function own in this scope; the peer key has its own unique_ptr, which frees it
// when a later step throws.
Key32 x25519Agree(const PrivateKey& own, ByteView peerPublic32) {
  if (peerPublic32.size() != 32) throw CryptoError("X25519 public key must be 32 bytes");
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic32.data(), peerPublic32.size()),
      EVP_PKEY_free);
  if (!peer) fail("X25519 peer key");
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.native(), nullptr));
  if (!ctx) fail("X25519 context");
  // The order is fixed: the context must be initialised for derivation before it takes a peer, and
  // needs the peer before it can derive.
  check(EVP_PKEY_derive_init(ctx.get()), "X25519 derive init");
  check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), "X25519 peer");
  Key32 shared{};
  std::size_t length = shared.size();
  // OpenSSL refuses a peer key whose agreement is all zero (a small-order point).
  check(EVP_PKEY_derive(ctx.get(), shared.data(), &length), "X25519 agreement");
  if (length != shared.size()) fail("X25519 agreement length");
  return shared;
}

// Returns 12 + n + 16 bytes for n bytes of plaintext, so a 2048-byte block becomes 2076. The nonce
// comes from the caller and must not repeat under the same key, since GCM loses its protection
// when it does.
Bytes aesGCMSeal(const Key32& key, ByteView nonce, ByteView aad, ByteView plaintext) {
  // The init call receives only a pointer and reads 12 bytes from it, so the size has to be
  // checked here.
  if (nonce.size() != gcmNonceSize) throw CryptoError("AES-GCM nonce must be 12 bytes");
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("AES-GCM context");
  check(EVP_EncryptInit_ex2(ctx.get(), gcmAlgorithm(), key.data(), nonce.data(), nullptr), "AES-GCM init");
  int length = 0;
  // A null output pointer marks the input as additional data: authenticated but not encrypted. It
  // has to be fed in before any plaintext.
  if (!aad.empty())
    check(EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), intSize(aad.size())), "AES-GCM aad");
  Bytes combined(gcmNonceSize + plaintext.size() + gcmTagSize);
  std::copy(nonce.begin(), nonce.end(), combined.begin());
  std::uint8_t* body = combined.data() + gcmNonceSize;
  int written = 0;
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(ctx.get(), body, &length, plaintext.data(), intSize(plaintext.size())),
          "AES-GCM seal");
    written = length;
  }
  // GCM adds no padding, so this writes no further bytes, but it completes the tag, which can only
  // be read afterwards.
  check(EVP_EncryptFinal_ex(ctx.get(), body + written, &length), "AES-GCM final");
  written += length;
  if (static_cast<std::size_t>(written) != plaintext.size()) fail("AES-GCM length");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize), body + written),
        "AES-GCM tag");
  return combined;
}

Bytes aesGCMOpen(const Key32& key, ByteView aad, ByteView combined) {
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is allowed and stands for
  // an empty plaintext.
  if (combined.size() < gcmNonceSize + gcmTagSize) throw CryptoError("AES-GCM: sealed box too short");
  const ByteView nonce = combined.first(gcmNonceSize);
  // For 2076 bytes the nonce is bytes 0 to 11, the body 12 to 2059 and the tag 2060 to 2075.
  const ByteView body = combined.subspan(gcmNonceSize, combined.size() - gcmNonceSize - gcmTagSize);
  const ByteView tag = combined.last(gcmTagSize);
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("AES-GCM context");
  check(EVP_DecryptInit_ex2(ctx.get(), gcmAlgorithm(), key.data(), nonce.data(), nullptr), "AES-GCM init");
  int length = 0;
  if (!aad.empty())
    check(EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), intSize(aad.size())), "AES-GCM aad");
  Bytes plaintext(body.size());
  int written = 0;
  if (!body.empty()) {
    // The decrypted bytes are unauthenticated until the final call succeeds and must not leave
    // this function before that.
    check(EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, body.data(), intSize(body.size())),
          "AES-GCM open");
    written = length;
  }
  // The expected tag must be set before the final call, which compares it. The cast only satisfies
  // the void pointer parameter; the tag is read, not written.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagSize),
                            const_cast<std::uint8_t*>(tag.data())),
        "AES-GCM tag");
  // Handled without check because the unauthenticated plaintext must be wiped before throwing. The
  // queue is cleared here too, as fail is not involved.
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &length) <= 0) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ERR_clear_error();
    throw CryptoError("AES-GCM: authentication failed");
  }
  written += length;
  if (static_cast<std::size_t>(written) != plaintext.size()) fail("AES-GCM length");
  return plaintext;
}

std::string hexLower(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // The high four bits come first, so 0xa7 gives "a7".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

}  // namespace Primitives

}  // namespace brimvale
