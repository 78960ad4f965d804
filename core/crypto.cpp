/*
 * Creates the keys and tokens of both devices, proves a pairing and encrypts the messages between
 * the two sides. newAgent makes an offer with a pair secret; the controller uses that secret in
 * hello to authenticate its public key and token hash, and verify checks the result on the agent.
 * Each side then builds a SecureChannel from its own private key and the other's public key, and
 * seal and open exchange blocks of one fixed size. Labels, field order and text forms enter the
 * hashes and keys, so both sides must change them together.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <cstring>

#include "core/crypto_primitives.h"
#include "core/endpoint.h"
#include "core/json.h"
#include "core/protocol.h"
#include "core/wiped.h"

namespace brimvale {

namespace {

using Primitives::Key32;

void append(Bytes& out, std::string_view text) {
  const auto bytes = asBytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Matches the form tokenHash produces. Upper case is refused because the hash is compared and
// authenticated as text, not as a number.
bool isLowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// label LF deviceID LF id LF controllerPublicKey LF controllerTokenHash LF agentPublicKey
Bytes proofMessage(const PairHello& hello, std::string_view agentPublicKey) {
  // The agent key is not a field of the hello. Each side adds the one from its own pairing, so a
  // proof made for a different agent key does not verify.
  Bytes message = DeviceCrypto::transcript(hello);
  message.push_back('\n');
  append(message, agentPublicKey);
  return message;
}

// One new X25519 key pair: the key, and its private half as stored text.
std::pair<PrivateKey, std::string> newKeyPair() {
  PrivateKey generated = Primitives::x25519Generate();
  // The raw private bytes are needed only to make the text, so they are held in a wiped buffer
  // that ends with this function.
  Wiped<Bytes> raw(Primitives::x25519RawPrivate(generated));
  std::string text = base64URL(*raw);
  return {std::move(generated), std::move(text)};
}

}  // namespace

// ---- PairHello ------------------------------------------------------------

PairHello::PairHello(std::string deviceID_, std::string id_, std::string controllerPublicKey_,
                     std::string controllerTokenHash_, std::string proof_)
    : deviceID(std::move(deviceID_)),
      id(std::move(id_)),
      controllerPublicKey(std::move(controllerPublicKey_)),
      controllerTokenHash(std::move(controllerTokenHash_)),
      proof(std::move(proof_)) {}

boost::json::value toJSON(const PairHello& hello) {
  return boost::json::object{{"type", hello.type},
                             {"version", hello.version},
                             {"deviceID", hello.deviceID},
                             {"id", hello.id},
                             {"controllerPublicKey", hello.controllerPublicKey},
                             {"controllerTokenHash", hello.controllerTokenHash},
                             {"proof", hello.proof}};
}

// Checks only that the members exist and have the right types. The values are judged by verify, so
// a decoded hello proves nothing yet.
PairHello pairHelloFromJSON(const boost::json::value& value) {
  const auto& object = json::asObject(value, "pairing hello");
  PairHello hello;
  hello.type = json::requiredString(object, "type");
  hello.version = json::requiredInt64(object, "version");
  hello.deviceID = json::requiredString(object, "deviceID");
  hello.id = json::requiredString(object, "id");
  hello.controllerPublicKey = json::requiredString(object, "controllerPublicKey");
  hello.controllerTokenHash = json::requiredString(object, "controllerTokenHash");
  hello.proof = json::requiredString(object, "proof");
  return hello;
}

PairHello decodePairHello(std::string_view text) {
  return pairHelloFromJSON(json::parse(text));
}

// ---- DeviceCrypto ---------------------------------------------------------

namespace DeviceCrypto {

std::string randomSecret() {
  Wiped<Key32> bytes(Key32{});
  Primitives::randomBytes(*bytes);
  return base64URL(*bytes);
}

// Hashes the token's text, not the 32 bytes it decodes to; both sides must hash the same spelling.
std::string tokenHash(std::string_view token) {
  return Primitives::hexLower(Primitives::sha256(asBytes(token)));
}

// HMAC-SHA256 keyed with the enrollment token's text over the route label and the device ID. The
// same inputs give the same token, so it can be computed again at any time, and a different device
// ID gives a different one.
std::string routeToken(std::string_view enrollmentToken, std::string_view deviceID) {
  Bytes message;
  message.reserve(Labels::route.size() + deviceID.size());
  append(message, Labels::route);
  append(message, deviceID);
  Wiped<Key32> code(Primitives::hmacSHA256(asBytes(enrollmentToken), message));
  return base64URL(*code);
}

PrivateKey key(std::string_view privateKeyText) {
  auto raw = decodeKey32(privateKeyText);
  if (!raw) fail(ProtocolError::Code::invalidKey);
  Wiped<Bytes> secret(std::move(*raw));
  return Primitives::x25519PrivateKey(*secret);
}

std::string publicKey(std::string_view privateKeyText) {
  return base64URL(key(privateKeyText).publicKey());
}

// Hashes the 32 raw key bytes rather than their text. The 64 hex digits are cut into 8 groups of 8
// with 7 spaces between them, which makes the 71 characters reserved below.
std::optional<std::string> fingerprint(std::string_view publicKeyText) {
  const auto raw = decodeKey32(publicKeyText);
  if (!raw) return std::nullopt;
  std::string hex = Primitives::hexLower(Primitives::sha256(*raw));
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  std::string text;
  text.reserve(71);
  for (std::size_t group = 0; group < 8; ++group) {
    if (group > 0) text.push_back(' ');
    text.append(hex, group * 8, 8);
  }
  return text;
}

AgentCredentials newAgent(std::string_view relay, std::string_view name) {
  // The relay is checked before any key or secret is made for it.
  Endpoint::validate(relay);
  auto [generated, privateKey] = newKeyPair();
  std::string deviceID = newUUID();
  // The device ID is compared as exact text and enters proofs and channel keys as bytes, so it is
  // fixed to one letter case from the start.
  std::transform(deviceID.begin(), deviceID.end(), deviceID.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  std::string shortName = graphemePrefix(name, 80);
  std::string agentPublicKey = base64URL(generated.publicKey());
  std::string pairSecret = randomSecret();
  std::string pairToken = randomSecret();
  const std::int64_t expiresAt = Time::now() + 300'000;
  PairingPayload pairing(std::string(relay), std::move(deviceID), std::move(shortName),
                         std::move(agentPublicKey), std::move(pairSecret), std::move(pairToken),
                         std::string(), expiresAt);
  // The private key and the agent's own token stay outside the pairing, which newController copies
  // as a whole.
  return AgentCredentials(std::move(pairing), std::move(privateKey), randomSecret());
}

ControllerCredentials newController(const PairingPayload& pairing) {
  // Only the text is kept; hello and SecureChannel rebuild the key from it.
  std::string privateKey = newKeyPair().second;
  return ControllerCredentials(pairing, std::move(privateKey), randomSecret());
}

PairHello hello(const ControllerCredentials& controller, std::string id) {
  const PrivateKey own = key(controller.privateKey);
  // The proof starts out empty and is filled in last, because it is computed over the other fields
  // of this same object.
  PairHello result(controller.pairing.deviceID, std::move(id), base64URL(own.publicKey()),
                   tokenHash(controller.token), std::string());
  auto secret = decodeKey32(controller.pairing.pairSecret);
  if (!secret) fail(ProtocolError::Code::invalidKey);
  Wiped<Bytes> pairSecret(std::move(*secret));
  Wiped<Key32> proof(
      Primitives::hmacSHA256(*pairSecret, proofMessage(result, controller.pairing.agentPublicKey)));
  result.proof = base64URL(*proof);
  return result;
}

// Checks the form of the hello, then takes one of two paths: an agent with a stored controller
// compares identities, an agent without one needs a live offer and a valid proof. A normal return
// means accepted. The agent is not changed, so recording the new controller is up to the caller.
void verify(const PairHello& hello, const AgentCredentials& agent, std::int64_t now) {
  using Code = ProtocolError::Code;
  if (hello.type != "pair") fail(Code::invalidProof);
  if (hello.version != 1) fail(Code::invalidProof);
  if (hello.deviceID != agent.pairing.deviceID) fail(Code::invalidProof);
  if (!isUUID(hello.id)) fail(Code::invalidProof);
  if (!decodeKey32(hello.controllerPublicKey)) fail(Code::invalidProof);
  // Neither the key nor the hash can now contain a line feed, which separates the fields in the
  // transcript.
  if (!isLowerHex64(hello.controllerTokenHash)) fail(Code::invalidProof);

  if (agent.controllerPublicKey) {
    // A paired agent accepts only its own controller again, whatever the proof:
    // the offer is used up, and the stored key and token hash are the identity.
    // The token hash stands for a bearer token, so it is compared in constant time.
    const auto& stored = agent.controllerTokenHash;
    const bool sameKey = hello.controllerPublicKey == *agent.controllerPublicKey;
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides. A missing stored hash counts as a mismatch.
    const bool sameHash =
        stored && stored->size() == hello.controllerTokenHash.size() &&
        CRYPTO_memcmp(stored->data(), hello.controllerTokenHash.data(), stored->size()) == 0;
    if (!sameKey || !sameHash) fail(Code::invalidProof);
    return;
  }

  // Reached only without a stored controller. The offer is already over at expiresAt itself.
  if (!(now < agent.pairing.expiresAt)) fail(Code::expiredPairing);
  auto secret = decodeKey32(agent.pairing.pairSecret);
  if (!secret) fail(Code::expiredPairing);
  Wiped<Bytes> pairSecret(std::move(*secret));
  const auto proof = base64URLDecode(hello.proof);
  if (!proof) fail(Code::expiredPairing);
  if (!Primitives::verifyHMACSHA256(*pairSecret, proofMessage(hello, agent.pairing.agentPublicKey), *proof)) {
    fail(Code::invalidProof);
  }
}

// Builds the label and four fields, each after a line feed, which are the 4 extra bytes reserved.
// The order is part of the proof, and hello and verify both come through here, so they agree on
// it. The type, version and proof are not included.
Bytes transcript(const PairHello& hello) {
  Bytes out;
  out.reserve(Labels::pairing.size() + hello.deviceID.size() + hello.id.size() +
              hello.controllerPublicKey.size() + hello.controllerTokenHash.size() + 4);
  append(out, Labels::pairing);
  for (const std::string* part :
       {&hello.deviceID, &hello.id, &hello.controllerPublicKey, &hello.controllerTokenHash}) {
    out.push_back('\n');
    append(out, *part);
  }
  return out;
}

}  // namespace DeviceCrypto

// ---- SecureChannel --------------------------------------------------------

SecureChannel::SecureChannel(std::string_view privateKey, std::string_view peerPublicKey,
                             std::string deviceID, Role role)
    : deviceID_(std::move(deviceID)) {
  const auto peer = decodeKey32(peerPublicKey);
  if (!peer) fail(ProtocolError::Code::invalidKey);
  const PrivateKey own = DeviceCrypto::key(privateKey);
  // Own private key with peer public key gives both sides the same secret, so no key has to be
  // sent.
  Wiped<Key32> shared(Primitives::x25519Agree(own, *peer));

  Bytes prefix;
  prefix.reserve(Labels::channel.size() + deviceID_.size());
  // The device ID goes into both keys and the associated data, so two ends with different IDs
  // cannot open each other's frames.
  append(prefix, Labels::channel);
  append(prefix, deviceID_);

  // Wiped even when a derivation throws halfway.
  Wiped<Key32> toAgent;
  Wiped<Key32> toController;
  // One key per direction: a frame sent back to its own sender is tried with the other key and
  // fails.
  Primitives::hkdfSHA256(*shared, prefix, asBytes(Labels::controllerToAgent), *toAgent);
  Primitives::hkdfSHA256(*shared, prefix, asBytes(Labels::agentToController), *toController);

  Bytes toAgentAAD = prefix;
  append(toAgentAAD, Labels::controllerToAgent);
  // The prefix may be moved from only here, after both derivations and the copy above have used
  // it.
  Bytes toControllerAAD = std::move(prefix);
  append(toControllerAAD, Labels::agentToController);

  // The two roles mirror each other: what the agent sends with is what the controller receives
  // with. Two ends built with the same role could not read each other.
  if (role == Role::agent) {
    outgoing_ = std::move(toController);
    outgoingAAD_ = std::move(toControllerAAD);
    incoming_ = std::move(toAgent);
    incomingAAD_ = std::move(toAgentAAD);
  } else {
    outgoing_ = std::move(toAgent);
    outgoingAAD_ = std::move(toAgentAAD);
    incoming_ = std::move(toController);
    incomingAAD_ = std::move(toControllerAAD);
  }
}

std::string SecureChannel::seal(const Message& message) const {
  if (message.deviceID != deviceID_) fail(ProtocolError::Code::invalidMessage);
  // The same strict encoder as the envelope: a message that is not valid UTF-8
  // could be sealed but never opened by the peer's decoder, so it is refused here.
  const std::string json = JSONText::encode(toJSON(message));
  if (json.size() > maxMessageSize) fail(ProtocolError::Code::invalidMessage);

  // Layout is a two-byte big-endian length, the JSON, then zeros: 300 bytes of JSON start with
  // 0x01 0x2C. Every block has the same size, so the ciphertext does not show how long the message
  // is. maxMessageSize must stay at or below blockSize - 2, or the copy would run past the end.
  Bytes block(blockSize, 0);
  block[0] = static_cast<std::uint8_t>(json.size() >> 8);
  block[1] = static_cast<std::uint8_t>(json.size() & 0xff);
  std::copy(json.begin(), json.end(), block.begin() + 2);

  std::array<std::uint8_t, Primitives::gcmNonceSize> nonce{};
  // Each frame needs a fresh nonce, since repeating one under the same key breaks both the secrecy
  // and the authentication of GCM.
  Primitives::randomBytes(nonce);
  const Bytes combined = Primitives::aesGCMSeal(*outgoing_, nonce, outgoingAAD_, block);
  if (combined.size() != combinedSize) fail(ProtocolError::Code::invalidMessage);
  // Base64url and two fixed names are ASCII: the envelope needs no UTF-8 check,
  // which would otherwise walk its whole ciphertext once more.
  return json::serialize(boost::json::object{{"version", 1}, {"ciphertext", base64URL(combined)}});
}

Message SecureChannel::open(std::string_view text) const {
  using Code = ProtocolError::Code;
  // Oversized input is refused before any parsing work is spent on it.
  if (text.size() > maxFrameSize) fail(Code::invalidMessage);
  // The envelope lives only until its ciphertext is decoded; it is parsed into
  // this frame's own storage rather than the heap.
  std::array<unsigned char, 4096> scratch;
  // Must be declared before the envelope, which allocates from it and has to be destroyed first.
  // When the scratch array is full, the resource takes further memory from the heap.
  boost::json::monotonic_resource storage(scratch.data(), scratch.size());
  boost::system::error_code parseError;
  const boost::json::value envelope = boost::json::parse(text, parseError, &storage);
  if (parseError.failed()) throw JSONError("not valid JSON");
  const auto& box = json::asObject(envelope, "sealed frame");
  const std::int64_t version = json::requiredInt64(box, "version");
  // Read in place: the ciphertext is the bulk of the frame.
  const auto* ciphertext = box.if_contains("ciphertext");
  if (ciphertext == nullptr || !ciphertext->is_string()) {
    throw JSONError("JSON member \"ciphertext\" is missing or not a string");
  }
  if (version != 1) fail(Code::invalidMessage);
  const auto combined = base64URLDecode(ciphertext->get_string());
  if (!combined) fail(Code::invalidMessage);

  // Uses the incoming key and associated data, the counterpart of what the peer's seal used.
  const Bytes block = Primitives::aesGCMOpen(*incoming_, incomingAAD_, *combined);
  if (block.size() != blockSize) fail(Code::invalidMessage);
  const std::size_t length = (std::size_t{block[0]} << 8) | block[1];
  // The length is checked before it is used for the iterator and the view below, so neither can
  // reach outside the block.
  if (length < 1 || length > maxMessageSize) fail(Code::invalidMessage);
  // Only zeros may follow the message, exactly as seal writes them, so no extra data can travel in
  // the padding.
  if (std::any_of(block.begin() + 2 + static_cast<std::ptrdiff_t>(length), block.end(),
                  [](std::uint8_t b) { return b != 0; })) {
    fail(Code::invalidMessage);
  }
  Message message = decodeMessage(std::string_view(reinterpret_cast<const char*>(block.data()) + 2, length));
  // The ID inside the message must also match the channel, the same rule seal applies before
  // sending.
  if (message.deviceID != deviceID_) fail(Code::invalidMessage);
  return message;
}

}  // namespace brimvale
