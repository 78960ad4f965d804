/*
 * These tests fix the exact behaviour of the cryptographic calls behind device pairing, working
 * upwards in layers. Published vectors first check the primitives, then the key text, fingerprint,
 * token hash and route token rules are checked against those same primitives. The last part runs
 * the handshake: a new agent makes an offer, a controller is built from that offer, the controller
 * produces a hello, and the agent verifies it at a given time. Each refusal is tied to a specific
 * error code, so a change in the order of checks can fail a test even when the hello is still
 * refused.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <set>

#include "core/crypto_primitives.h"
#include "core/protocol.h"

namespace brimvale {
namespace {

using Primitives::Key32;

// Reads two digits at a time, so "0b0c" gives the bytes 0x0b and 0x0c. The loop condition i + 1 <
// size drops an unpaired last digit instead of reading past the end.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
  return Primitives::hexLower(bytes);
}

// Passes only if f throws a ProtocolError with the same case name as code. Another exception type
// is not caught here and reaches the test framework, which reports it as a failure. The codes are
// compared by name so that a mismatch prints readable text.
template <class F>
void expectProtocolError(F&& f, ProtocolError::Code code) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << ProtocolError(code).caseName();
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.caseName(), ProtocolError(code).caseName());
  }
}

// ---- Published vectors through the calls the protocol uses -----------------

TEST(PrimitiveVectors, X25519AgreementFromRFC7748) {
  // RFC 7748 section 6.1.
  const auto alice =
      Primitives::x25519PrivateKey(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob =
      Primitives::x25519PrivateKey(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(hexOf(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both directions must
  // give the same secret; pairing relies on this.
  EXPECT_EQ(hexOf(Primitives::x25519Agree(alice, bob.publicKey())), shared);
  EXPECT_EQ(hexOf(Primitives::x25519Agree(bob, alice.publicKey())), shared);

  // Section 5.2, first vector: an unclamped scalar and a u-coordinate with the top bit set.
  const auto scalar =
      Primitives::x25519PrivateKey(hex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"));
  EXPECT_EQ(hexOf(Primitives::x25519Agree(
                scalar, hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// The coordinate is little-endian, so setting byte 0 gives the value 1. Both 0 and 1 are low-order
// points: the result is all zero whichever private key is used, so a peer sending one would fix
// the shared secret in advance. The call must throw rather than return that result.
TEST(PrimitiveVectors, X25519RefusesPeersWithAnAllZeroAgreement) {
  const auto own = Primitives::x25519Generate();
  Bytes zero(32, 0);
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_THROW(Primitives::x25519Agree(own, zero), CryptoError);
  EXPECT_THROW(Primitives::x25519Agree(own, one), CryptoError);
}

TEST(PrimitiveVectors, HKDFFromRFC5869TestCase1) {
  // The size of the output buffer decides how much is derived. Here 42 bytes exceed one 32-byte
  // SHA-256 block, so the expansion runs a second round and keeps 10 bytes of it.
  Bytes okm(42);
  Primitives::hkdfSHA256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
                         okm);
  EXPECT_EQ(hexOf(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

struct HMACCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the suite and made of
  // letters, digits or underscores.
  const char* name;
  Bytes key;
  std::string data;
  const char* expected;  // a prefix for the truncated case
};

class HMACVectors : public testing::TestWithParam<HMACCase> {};

TEST_P(HMACVectors, MatchAndVerify) {
  const auto& c = GetParam();
  const Key32 code = Primitives::hmacSHA256(c.key, asBytes(c.data));
  // Only as many digits as the vector supplies are compared: 64 for a full code, 32 for case5,
  // where just the first 16 bytes are published.
  EXPECT_EQ(hexOf(code).substr(0, std::string_view(c.expected).size()), c.expected);
  EXPECT_TRUE(Primitives::verifyHMACSHA256(c.key, asBytes(c.data), code));
  Key32 altered = code;
  // Flipping one bit in the last byte shows that the comparison reaches the end of the code.
  altered[31] ^= 1;
  EXPECT_FALSE(Primitives::verifyHMACSHA256(c.key, asBytes(c.data), altered));
  // A code of another length never verifies, even as a prefix of the right one.
  EXPECT_FALSE(Primitives::verifyHMACSHA256(c.key, asBytes(c.data), std::span(code).first(31)));
}

// Cases 6 and 7 use 131-byte keys, longer than the 64-byte SHA-256 block, so the key must be
// hashed first. Cases 3 and 4 use data bytes above 0x7f, which must pass through unchanged even
// where char is signed.
INSTANTIATE_TEST_SUITE_P(
    RFC4231, HMACVectors,
    testing::Values(
        HMACCase{"case1", Bytes(20, 0x0b), "Hi There",
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HMACCase{"case2", Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HMACCase{"case3", Bytes(20, 0xaa), std::string(50, '\xdd'),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HMACCase{"case4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HMACCase{"case5", Bytes(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        HMACCase{"case6", Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HMACCase{
            "case7", Bytes(131, 0xaa),
            "This is a test using a larger than block-size key and a larger than block-size data. The key "
            "needs to be hashed before being used by the HMAC algorithm.",
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // An empty key must be a real empty key (route tokens allow one), not "no key".
        HMACCase{"emptyKey", Bytes{}, "",
                 "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PrimitiveVectors, AESGCMKnownAnswerAndTamperDetection) {
  // McGrew & Viega GCM test case 14: zero key, zero nonce, one zero block.
  const Key32 key{};
  const Bytes nonce(12, 0);
  // The sealed form is nonce, ciphertext and tag in one buffer: 12 + 16 + 16 = 44 bytes, which are
  // the 88 digits expected below. Opening therefore needs no separate nonce argument.
  const Bytes combined = Primitives::aesGCMSeal(key, nonce, {}, Bytes(16, 0));
  EXPECT_EQ(hexOf(combined),
            "000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(Primitives::aesGCMOpen(key, {}, combined), Bytes(16, 0));

  const Bytes aad{'a', 'a', 'd'};
  const Bytes sealed = Primitives::aesGCMSeal(key, nonce, aad, Bytes{1, 2, 3});
  EXPECT_EQ(Primitives::aesGCMOpen(key, aad, sealed), (Bytes{1, 2, 3}));
  // The associated data is not stored in the sealed bytes, so the opener has to supply exactly the
  // same bytes; one changed letter is enough to fail.
  EXPECT_THROW(Primitives::aesGCMOpen(key, Bytes{'a', 'a', 'e'}, sealed), CryptoError);
  // The buffer is 12 + 3 + 16 = 31 bytes, so the loop alters the nonce at 0 to 11, the ciphertext
  // at 12 to 14 and the tag at 15 to 30. A change in any position must be refused.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes altered = sealed;
    altered[i] ^= 0x80;
    EXPECT_THROW(Primitives::aesGCMOpen(key, aad, altered), CryptoError) << "byte " << i;
  }
  // Nonce and tag alone take 28 bytes, so 27 is one short of the smallest possible input and must
  // raise the ordinary error rather than be sliced out of range.
  EXPECT_THROW(Primitives::aesGCMOpen(key, aad, Bytes(27, 0)), CryptoError);
}

TEST(PrimitiveVectors, SHA256) {
  EXPECT_EQ(hexOf(Primitives::sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- Keys, tokens, fingerprints -------------------------------------------

const std::string kPrivateKey =
    base64URL(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));

// The private key is the first scalar of the X25519 test above, so its public half is already
// known. The rest shows that a key has exactly one accepted text: unpadded URL-safe base64 of 32
// bytes. Texts can therefore be compared directly without two spellings of one key.
TEST(DeviceCrypto, PublicKeyFollowsTheKeyTextRule) {
  EXPECT_EQ(DeviceCrypto::publicKey(kPrivateKey),
            base64URL(hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  // Three bytes 0xfb split into the six-bit values 62, 63, 47 and 59, which encode as "-_v7". The
  // text thus holds both characters that differ between the two base64 alphabets.
  const std::string standard = base64URL(Bytes(32, 0xfb));  // "-_" in URL-safe form
  std::string withPlus = standard;
  std::replace(withPlus.begin(), withPlus.end(), '-', '+');
  std::string withSlash = standard;
  std::replace(withSlash.begin(), withSlash.end(), '_', '/');
  // The 31-byte and 33-byte entries are well-formed base64 of the wrong length. The last entry
  // overwrites one character with a space, so its length stays 43 and only its content is wrong.
  const std::vector<std::string> refused = {
      kPrivateKey + "=",  // padded form of a valid key
      withPlus,
      withSlash,
      base64URL(Bytes(31, 7)),
      base64URL(Bytes(33, 7)),
      "",
      " " + kPrivateKey,
      kPrivateKey.substr(0, 20) + " " + kPrivateKey.substr(21),
  };
  for (const auto& text : refused) {
    expectProtocolError([&] { DeviceCrypto::key(text); }, ProtocolError::Code::invalidKey);
    expectProtocolError([&] { (void)DeviceCrypto::publicKey(text); }, ProtocolError::Code::invalidKey);
    // For unreadable text the fingerprint is simply absent, while the two calls above throw; code
    // showing a fingerprint has to handle the empty result.
    EXPECT_EQ(DeviceCrypto::fingerprint(text), std::nullopt) << text;
  }
  // The unmodified text is accepted, so the two altered copies above were refused for their
  // alphabet and not for their bytes.
  EXPECT_NO_THROW(DeviceCrypto::key(standard));
}

TEST(DeviceCrypto, FingerprintIsGroupedUpperCaseSHA256OfTheRawKey) {
  const Bytes raw = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto fingerprint = DeviceCrypto::fingerprint(base64URL(raw));
  ASSERT_TRUE(fingerprint);
  // A SHA-256 digest has 64 hex digits; eight groups of eight need seven separators, and 64 + 7 =
  // 71.
  ASSERT_EQ(fingerprint->size(), 71u);
  std::string digits = *fingerprint;
  // Positions count from 1, hence the subtraction: the first space is the 9th character, at index
  // 8. Checking them before the erase matters, because afterwards spaces in wrong places would go
  // unnoticed.
  for (std::size_t position : {9, 18, 27, 36, 45, 54, 63}) EXPECT_EQ(digits[position - 1], ' ') << position;
  std::erase(digits, ' ');
  std::string expected = hexOf(Primitives::sha256(raw));
  std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
  EXPECT_EQ(digits, expected);
}

// The hash is taken over the token's text as it stands, with no base64 decoding, trimming or case
// folding. Both sides must therefore hash the identical string, or a valid token will not match.
TEST(DeviceCrypto, TokenHashIsLowerHexOfTheExactBytes) {
  EXPECT_EQ(DeviceCrypto::tokenHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(DeviceCrypto::tokenHash("Token"), DeviceCrypto::tokenHash("Token"));
  EXPECT_NE(DeviceCrypto::tokenHash("Token"), DeviceCrypto::tokenHash("token"));
  EXPECT_NE(DeviceCrypto::tokenHash("token "), DeviceCrypto::tokenHash("token"));
}

TEST(DeviceCrypto, RouteTokenIsHMACOverLabelAndDeviceID) {
  // Pinned: a relay that knows the enrollment token recomputes exactly this, so
  // the label bytes can never change silently.
  EXPECT_EQ(DeviceCrypto::routeToken("enrollment-token", "5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60"),
            base64URL(Primitives::hmacSHA256(
                asBytes("enrollment-token"),
                asBytes("brimvale-route/v1.0\n5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60"))));
  const auto empty = DeviceCrypto::routeToken("", "device");
  EXPECT_EQ(empty.size(), 43u);
  // The route label carries its own line feed, as the pinned text above shows, so the device ID
  // follows it directly here. The pairing label differs: its line feed is added when the
  // transcript is joined.
  EXPECT_EQ(empty, base64URL(Primitives::hmacSHA256({}, asBytes(std::string(Labels::route) + "device"))));
  EXPECT_NE(DeviceCrypto::routeToken("t", "device-a"), DeviceCrypto::routeToken("t", "device-b"));
  EXPECT_NE(DeviceCrypto::routeToken("t", "device"), DeviceCrypto::routeToken("T", "device"));
}

// 32 bytes are 256 bits; 42 characters of six bits hold 252 and a 43rd holds the remaining four,
// which gives 43 without padding. The set drops repeats, so a size of 16 means that all draws
// differed.
TEST(DeviceCrypto, RandomSecretsAreFreshBase64URLOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const auto secret = DeviceCrypto::randomSecret();
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_TRUE(decodeKey32(secret));
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// ---- Identities ------------------------------------------------------------

constexpr std::int64_t kNow = 1'750'000'000'000;

TEST(DeviceCrypto, NewAgentMakesAFreshUnregisteredIdentity) {
  // The clock is frozen so that the expiry can be compared exactly; with a running clock the sum
  // below would depend on when the test ran.
  Time::Override clock([] { return kNow; }, nullptr);
  const auto agent = DeviceCrypto::newAgent("https://relay.example", "Studio Mac");
  const auto& p = agent.pairing;
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.relay, "https://relay.example");
  EXPECT_EQ(p.name, "Studio Mac");
  EXPECT_TRUE(isUUID(p.deviceID));
  EXPECT_EQ(p.deviceID.find_first_of("ABCDEF"), std::string::npos);
  // No route token is known when the agent is created, so the field starts empty.
  EXPECT_EQ(p.routeToken, "");
  EXPECT_EQ(p.expiresAt, kNow + 300'000);
  EXPECT_EQ(DeviceCrypto::publicKey(agent.privateKey), p.agentPublicKey) << "one key pair, both halves";
  EXPECT_FALSE(agent.registered);
  EXPECT_FALSE(agent.controllerPublicKey);
  EXPECT_FALSE(agent.controllerTokenHash);
  EXPECT_EQ(p.agentPublicKey, DeviceCrypto::publicKey(agent.privateKey));
  EXPECT_EQ(DeviceCrypto::fingerprint(DeviceCrypto::publicKey(agent.privateKey)),
            DeviceCrypto::fingerprint(p.agentPublicKey));
  // Equal strings would merge in the set, so a size of 4 proves that no secret is reused for two
  // purposes.
  const std::set<std::string> secrets{p.pairSecret, p.pairToken, agent.agentToken, agent.privateKey};
  EXPECT_EQ(secrets.size(), 4u);
  for (const auto& s : secrets) EXPECT_TRUE(decodeKey32(s)) << "not a 32-byte key text";
}

TEST(DeviceCrypto, NewAgentCutsTheNameByCharactersNotBytes) {
  EXPECT_EQ(DeviceCrypto::newAgent("https://relay.example", std::string(100, 'n')).pairing.name,
            std::string(80, 'n'));
  // A family emoji (four people joined by zero-width joiners) is one character.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  std::string longName;
  for (int i = 0; i < 81; ++i) longName += family;
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += family;
  EXPECT_EQ(DeviceCrypto::newAgent("https://relay.example", longName).pairing.name, expected);
  // Outer spaces are kept: the name is shortened but not trimmed.
  EXPECT_EQ(DeviceCrypto::newAgent("https://relay.example", " padded ").pairing.name, " padded ");
}

TEST(DeviceCrypto, NewAgentRaisesTheEndpointErrorAndGeneratesNothing) {
  // The three relays fail for different reasons: a scheme without TLS, a path after the host, and
  // no scheme at all.
  for (const char* relay : {"http://relay.example", "https://relay.example/path", "relay.example"}) {
    expectProtocolError([&] { DeviceCrypto::newAgent(relay, "Mac"); }, ProtocolError::Code::insecureEndpoint);
  }
}

// Building a controller does not validate the offer, so even a malformed device ID is carried over
// and becomes the identity. A caller must check the payload beforehand if it needs a valid one.
// The private key and token are newly made and do not come from the payload.
TEST(DeviceCrypto, NewControllerCopiesThePayloadUnchecked) {
  PairingPayload payload;
  payload.deviceID = "NOT-A-UUID";
  const auto controller = DeviceCrypto::newController(payload);
  EXPECT_EQ(controller.pairing, payload);
  EXPECT_EQ(controller.identity(), "NOT-A-UUID");
  EXPECT_FALSE(controller.paired);
  EXPECT_TRUE(decodeKey32(controller.privateKey));
  EXPECT_TRUE(decodeKey32(controller.token));
  EXPECT_NE(controller.privateKey, controller.token);
}

// ---- Pairing handshake -------------------------------------------------------

class Handshake : public testing::Test {
 protected:
  // The order matters: the controller copies the agent's pairing, and the hello is computed from
  // the controller. The frozen clock is a local object and fixes the offer's expiry; later checks
  // pass their time to verify explicitly. The framework builds a new fixture for each test, so
  // changes do not carry over.
  Handshake() {
    Time::Override clock([] { return kNow; }, nullptr);
    agent = DeviceCrypto::newAgent("https://relay.example", "Mac");
    controller = DeviceCrypto::newController(agent.pairing);
    hello = DeviceCrypto::hello(controller, newUUID());
  }

  void expectRefused(const PairHello& h, const AgentCredentials& a, std::int64_t now,
                     ProtocolError::Code code) {
    expectProtocolError([&] { DeviceCrypto::verify(h, a, now); }, code);
  }

  AgentCredentials agent;
  ControllerCredentials controller;
  // A valid hello for the agent above. Tests copy it and change one thing, so that a refusal can
  // be traced to that change.
  PairHello hello;
};

TEST_F(Handshake, HelloForTheAgentsOwnOfferIsAcceptedUntilItExpires) {
  EXPECT_EQ(hello.type, "pair");
  EXPECT_EQ(hello.version, 1);
  EXPECT_EQ(hello.deviceID, agent.pairing.deviceID);
  EXPECT_EQ(hello.controllerPublicKey, DeviceCrypto::publicKey(controller.privateKey));
  EXPECT_EQ(hello.controllerTokenHash, DeviceCrypto::tokenHash(controller.token));
  EXPECT_EQ(hello.proof.size(), 43u);
  EXPECT_NO_THROW(DeviceCrypto::verify(hello, agent, kNow));
  // The expiry is exclusive. With the offer made at kNow it ends at 1'750'000'300'000: one unit
  // earlier is accepted, that exact value is already refused.
  EXPECT_NO_THROW(DeviceCrypto::verify(hello, agent, agent.pairing.expiresAt - 1));
  expectRefused(hello, agent, agent.pairing.expiresAt, ProtocolError::Code::expiredPairing);
}

struct HelloFault {
  const char* name;
  // Applied to a copy of the valid hello. The proof is not recomputed, so changing a field it
  // covers also leaves the proof out of date.
  std::function<void(PairHello&)> change;
  ProtocolError::Code expected;
};

// Handshake already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HandshakeFaults : public Handshake, public testing::WithParamInterface<HelloFault> {};

TEST_P(HandshakeFaults, AreRefused) {
  PairHello altered = hello;
  GetParam().change(altered);
  expectRefused(altered, agent, kNow, GetParam().expected);
}

// A well-formed UUID, so the cases using it are refused because the value differs and not because
// of its format.
const std::string kOtherUUID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The type and version are not part of the transcript, so the proof cannot reveal a change there
// and verify has to check them itself. Among the proof cases only the padded one reports
// expiredPairing; a wrong, short or empty proof reports invalidProof. Callers may react
// differently to the two codes, so keep that split when touching the decoding step.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFaults,
    testing::Values(
        HelloFault{"typeCase", [](PairHello& h) { h.type = "Pair"; }, ProtocolError::Code::invalidProof},
        HelloFault{"version2", [](PairHello& h) { h.version = 2; }, ProtocolError::Code::invalidProof},
        HelloFault{"deviceID", [](PairHello& h) { h.deviceID = kOtherUUID; },
                   ProtocolError::Code::invalidProof},
        HelloFault{"id", [](PairHello& h) { h.id = kOtherUUID; }, ProtocolError::Code::invalidProof},
        HelloFault{"idNotUUID", [](PairHello& h) { h.id = "hello-1"; }, ProtocolError::Code::invalidProof},
        HelloFault{"controllerKey",
                   [](PairHello& h) {
                     // The replacement is a valid key, so the refusal has to come from the proof,
                     // which was made for the original one.
                     h.controllerPublicKey = DeviceCrypto::publicKey(DeviceCrypto::randomSecret());
                   },
                   ProtocolError::Code::invalidProof},
        HelloFault{"controllerKeyPadded", [](PairHello& h) { h.controllerPublicKey += "="; },
                   ProtocolError::Code::invalidProof},
        HelloFault{"tokenHash",
                   [](PairHello& h) { h.controllerTokenHash = DeviceCrypto::tokenHash("other"); },
                   ProtocolError::Code::invalidProof},
        HelloFault{"tokenHashUpper",
                   [](PairHello& h) {
                     std::transform(h.controllerTokenHash.begin(), h.controllerTokenHash.end(),
                                    h.controllerTokenHash.begin(), ::toupper);
                   },
                   ProtocolError::Code::invalidProof},
        HelloFault{"tokenHash63", [](PairHello& h) { h.controllerTokenHash.pop_back(); },
                   ProtocolError::Code::invalidProof},
        HelloFault{"tokenHash65", [](PairHello& h) { h.controllerTokenHash += "0"; },
                   ProtocolError::Code::invalidProof},
        HelloFault{"proofPadded", [](PairHello& h) { h.proof += "="; }, ProtocolError::Code::expiredPairing},
        HelloFault{"proofWrong", [](PairHello& h) { h.proof = DeviceCrypto::randomSecret(); },
                   ProtocolError::Code::invalidProof},
        HelloFault{"proof31Bytes",
                   [](PairHello& h) {
                     // Dropping a byte and encoding again gives well-formed text for 31 bytes, so
                     // this tests the length of the proof rather than its spelling. The
                     // dereference relies on the fixture's proof being decodable.
                     Bytes proof = *base64URLDecode(h.proof);
                     proof.pop_back();
                     h.proof = base64URL(proof);
                   },
                   ProtocolError::Code::invalidProof},
        HelloFault{"proofEmpty", [](PairHello& h) { h.proof = ""; }, ProtocolError::Code::invalidProof}),
    [](const auto& param) { return std::string(param.param.name); });

// The hello has no field for the agent's key, so a controller holding a different one sends the
// same visible fields. Only the proof differs, and that is how the agent notices that the offer
// was changed on its way.
TEST_F(Handshake, ProofCoversTheAgentKeyFromTheControllersCopy) {
  ControllerCredentials tampered = controller;
  tampered.pairing.agentPublicKey = DeviceCrypto::publicKey(DeviceCrypto::randomSecret());
  expectRefused(DeviceCrypto::hello(tampered, hello.id), agent, kNow, ProtocolError::Code::invalidProof);
}

TEST_F(Handshake, AUsedUpOfferIsExpiredWhateverTheProof) {
  AgentCredentials used = agent;
  // An empty pair secret with no stored controller marks an offer that can no longer be used. The
  // time passed is still before the expiry, so the refusal comes from the missing secret, and it
  // comes ahead of any judgement of the proof.
  used.pairing.pairSecret = "";
  expectRefused(hello, used, kNow, ProtocolError::Code::expiredPairing);
  PairHello noProof = hello;
  noProof.proof = "!";
  expectRefused(noProof, used, kNow, ProtocolError::Code::expiredPairing);
}

TEST_F(Handshake, APairedAgentAcceptsOnlyItsOwnControllerAndIgnoresTheProof) {
  AgentCredentials paired = agent;
  paired.controllerPublicKey = hello.controllerPublicKey;
  paired.controllerTokenHash = hello.controllerTokenHash;
  paired.pairing.pairSecret = "";
  paired.pairing.pairToken = "";
  PairHello repeat = hello;
  repeat.proof = "";
  // Once a controller is stored, neither the expiry nor the proof counts: the time lies far past
  // the offer's end and the proof is empty. This lets the same controller repeat its hello after
  // the pair secret has been erased.
  EXPECT_NO_THROW(DeviceCrypto::verify(repeat, paired, agent.pairing.expiresAt + 86'400'000));

  // Key and token hash must both match the stored ones; each is changed alone here to show that
  // the other is not enough.
  PairHello otherHash = repeat;
  otherHash.controllerTokenHash = DeviceCrypto::tokenHash("other");
  expectRefused(otherHash, paired, kNow, ProtocolError::Code::invalidProof);
  PairHello otherKey = repeat;
  otherKey.controllerPublicKey = DeviceCrypto::publicKey(DeviceCrypto::randomSecret());
  expectRefused(otherKey, paired, kNow, ProtocolError::Code::invalidProof);
  // A stored key without a stored token hash accepts nobody.
  AgentCredentials halfPaired = paired;
  halfPaired.controllerTokenHash.reset();
  expectRefused(repeat, halfPaired, kNow, ProtocolError::Code::invalidProof);
}

// The sender fails early too: a padded private key or an empty pair secret raises invalidKey, so
// no hello with a meaningless proof is produced.
TEST_F(Handshake, HelloNeedsReadableControllerKeyAndPairSecret) {
  ControllerCredentials badKey = controller;
  badKey.privateKey += "=";
  expectProtocolError([&] { DeviceCrypto::hello(badKey, hello.id); }, ProtocolError::Code::invalidKey);
  ControllerCredentials badSecret = controller;
  badSecret.pairing.pairSecret = "";
  expectProtocolError([&] { DeviceCrypto::hello(badSecret, hello.id); }, ProtocolError::Code::invalidKey);
}

TEST(PairHello, TranscriptJoinsTheLabelAndFourTextsWithLineFeeds) {
  const PairHello hello("A", "B", "C", "D", "proof is not covered");
  const Bytes transcript = DeviceCrypto::transcript(hello);
  EXPECT_EQ(std::string(transcript.begin(), transcript.end()), std::string(Labels::pairing) + "\nA\nB\nC\nD");
  // The label takes 18 bytes; four line feeds and four one-letter texts add 8. The proof is left
  // out because it is computed over these bytes.
  EXPECT_EQ(transcript.size(), 18u + 8u);
}

TEST(PairHello, JSONFormHasSevenRequiredMembers) {
  const PairHello hello("device", "id", "key", "hash", "proof");
  const auto json = toJSON(hello);
  // The constructor takes five values; type and version are filled in by the object itself and are
  // written out as well, which makes seven.
  EXPECT_EQ(json.as_object().size(), 7u);
  EXPECT_EQ(pairHelloFromJSON(json), hello);
  auto withExtra = json;
  withExtra.as_object()["extra"] = 1;
  EXPECT_EQ(pairHelloFromJSON(withExtra), hello);
  for (const char* member :
       {"type", "version", "deviceID", "id", "controllerPublicKey", "controllerTokenHash", "proof"}) {
    auto missing = json;
    missing.as_object().erase(member);
    EXPECT_THROW(pairHelloFromJSON(missing), JSONError) << member;
    // Each member gets a value of the wrong kind: text for the numeric version, a number for the
    // others. The string_view makes == compare characters, where two plain pointers would be
    // compared by address.
    auto wrongType = json;
    wrongType.as_object()[member] =
        std::string_view(member) == "version" ? boost::json::value("1") : boost::json::value(1);
    EXPECT_THROW(pairHelloFromJSON(wrongType), JSONError) << member;
  }
  // Valid JSON in the shape of a different message has to fail in the same way as text that is not
  // JSON, so a caller can tell by JSONError that the input is no hello.
  EXPECT_THROW(decodePairHello("{\"version\":1,\"ciphertext\":\"x\"}"), JSONError);
  EXPECT_THROW(decodePairHello("not json"), JSONError);
}

}  // namespace
}  // namespace brimvale
