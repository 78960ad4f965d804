/*
 * Exercises the encrypted channel between an agent and a controller, where each end is built from
 * its own secret and the other's public key. A message travels as JSON in a fixed-size block,
 * which is encrypted and wrapped in a small JSON envelope; open takes the same steps backwards.
 * The fixture holds both ends and a second, hand-built sealing path, which lets malformed blocks
 * pass authentication and reach the checks behind it. The error types are told apart throughout,
 * because they show which stage refused the input. The last tests cover key validation, moving
 * channels and the text encoder.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <type_traits>

#include "core/crypto.h"
#include "core/crypto_primitives.h"
#include "core/protocol.h"

namespace brimvale {
namespace {

using Code = ProtocolError::Code;
using Role = SecureChannel::Role;

constexpr std::int64_t kNow = 1'750'000'000'000;
const std::string kDeviceID = "5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60";

// Catches ProtocolError alone: any other exception leaves the function and fails the test, so the
// wrong kind of error cannot pass. Comparing case names and not codes makes a mismatch readable.
template <class F>
void expectProtocolError(F&& f, Code code) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << ProtocolError(code).caseName();
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.caseName(), ProtocolError(code).caseName());
  }
}

std::string ciphertextOf(const std::string& envelope) {
  return std::string(boost::json::parse(envelope).as_object().at("ciphertext").as_string());
}

// The version is a JSON value and not an integer, so that tests can pass one of the wrong type,
// such as "1" or 1.0.
std::string envelopeWith(const boost::json::value& version, const std::string& ciphertext) {
  return boost::json::serialize(boost::json::object{{"version", version}, {"ciphertext", ciphertext}});
}

// Both ends of one pairing, plus an independent construction of the
// controller-to-agent direction from the published primitives, so that blocks
// the channel itself would never produce can be authenticated and fed to open.
class Channel : public testing::Test {
 protected:
  // The keys must stay declared above the channels, because members are initialized in order of
  // declaration and the channels read both keys. GoogleTest builds a new fixture for each test, so
  // no keys are shared between tests.
  std::string agentKey = DeviceCrypto::randomSecret();
  std::string controllerKey = DeviceCrypto::randomSecret();
  SecureChannel agent{agentKey, DeviceCrypto::publicKey(controllerKey), kDeviceID, Role::agent};
  SecureChannel controller{controllerKey, DeviceCrypto::publicKey(agentKey), kDeviceID, Role::controller};

  // An agent reports its state, while a controller sends a request without those fields. Passing
  // the role picks the kind of message that side would send.
  Message status(Role from = Role::agent) const {
    Message m(kDeviceID, from == Role::agent ? MessageKind::status : MessageKind::statusRequest, kNow);
    if (from == Role::agent) {
      m.state = LockState::locked;
      m.observedAt = kNow;
      m.calibrated = true;
    }
    return m;
  }

  // Seals an arbitrary 2048-byte (or other size) block as the controller would.
  std::string sealRawToAgent(const Bytes& block) const {
    // Agreement is symmetric: the controller's secret with the agent's public key gives the same
    // shared value as the agent's secret with the controller's public key, so the agent can open
    // the result.
    const Primitives::Key32 shared = Primitives::x25519Agree(DeviceCrypto::key(controllerKey),
                                                             *decodeKey32(DeviceCrypto::publicKey(agentKey)));
    // The channel label and the device identifier feed both the key derivation and the associated
    // data. Another identifier therefore changes the key as well as what is authenticated.
    Bytes prefix(Labels::channel.begin(), Labels::channel.end());
    prefix.insert(prefix.end(), kDeviceID.begin(), kDeviceID.end());
    Primitives::Key32 key{};
    Primitives::hkdfSHA256(shared, prefix, asBytes(Labels::controllerToAgent), key);
    Bytes aad = prefix;
    aad.insert(aad.end(), Labels::controllerToAgent.begin(), Labels::controllerToAgent.end());
    // GCM's usual nonce length is 12 bytes. It is drawn anew for each call, because using a nonce
    // twice under one key breaks the cipher's guarantees.
    Bytes nonce(12);
    Primitives::randomBytes(nonce);
    return envelopeWith(1, base64URL(Primitives::aesGCMSeal(key, nonce, aad, block)));
  }

  // The length written into the block is separate from the JSON's real size so that a test can
  // make it lie. It is big-endian: 300 becomes 0x01, 0x2C. The copy does not check bounds, so
  // `size` must be at least the JSON's size plus 2.
  static Bytes blockFor(const std::string& json, std::size_t length, std::size_t size = 2048) {
    Bytes block(size, 0);
    block[0] = static_cast<std::uint8_t>(length >> 8);
    block[1] = static_cast<std::uint8_t>(length & 0xff);
    std::copy(json.begin(), json.end(), block.begin() + 2);
    return block;
  }
};

TEST_F(Channel, EachSideOpensWhatTheOtherSealsAndNothingElse) {
  const Message fromAgent = status(Role::agent);
  const Message fromController = status(Role::controller);
  const std::string toController = agent.seal(fromAgent);
  const std::string toAgent = controller.seal(fromController);
  EXPECT_EQ(controller.open(toController), fromAgent);
  EXPECT_EQ(agent.open(toAgent), fromController);

  // Directions use different keys and associated data: a side cannot open its own frames.
  EXPECT_THROW((void)agent.open(toController), CryptoError);
  EXPECT_THROW((void)controller.open(toAgent), CryptoError);

  // Same keys, another device identifier: nothing opens in either direction.
  const std::string otherDevice = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // The key pairs are those of the fixture, so the identifier is the sole reason for the two
  // refusals below.
  const SecureChannel otherAgent(agentKey, DeviceCrypto::publicKey(controllerKey), otherDevice, Role::agent);
  const SecureChannel otherController(controllerKey, DeviceCrypto::publicKey(agentKey), otherDevice,
                                      Role::controller);
  EXPECT_THROW((void)otherAgent.open(toAgent), CryptoError);
  EXPECT_THROW((void)otherController.open(toController), CryptoError);

  // A third party's key pair with the same device identifier.
  const std::string strangerKey = DeviceCrypto::randomSecret();
  // The stranger knows the agent's public key but not the controller's secret, so its agreement
  // gives another shared value and fails in both directions.
  const SecureChannel stranger(strangerKey, DeviceCrypto::publicKey(agentKey), kDeviceID, Role::controller);
  EXPECT_THROW((void)stranger.open(toController), CryptoError);
  EXPECT_THROW((void)agent.open(stranger.seal(fromController)), CryptoError);
}

TEST_F(Channel, EverySealedFrameHasTheSameSizeAndAFreshNonce) {
  Message large = status();
  // Far longer than the plain status, so that equal ciphertext lengths show the padding at work
  // and not messages of similar size.
  large.deviceInfo =
      DeviceInformation{std::string(160, 'n'), std::string(96, 'm'), std::string(64, 's'), "1.0"};
  std::set<std::string> seen;
  for (const Message& m : {status(), status(), large}) {
    const std::string envelope = agent.seal(m);
    const auto object = boost::json::parse(envelope).as_object();
    EXPECT_EQ(object.size(), 2u);
    EXPECT_EQ(object.at("version"), 1);
    const std::string ciphertext = ciphertextOf(envelope);
    EXPECT_EQ(ciphertext.size(), SecureChannel::ciphertextLength);
    // insert reports false for a value already in the set, so a repeated ciphertext would fail
    // here.
    EXPECT_TRUE(seen.insert(ciphertext).second);
    EXPECT_EQ(envelope.find(' '), std::string::npos);
    EXPECT_EQ(controller.open(envelope), m);
  }
  // The same message sealed twice: two ciphertexts, both open.
  const Message m = status();
  const auto first = agent.seal(m);
  const auto second = agent.seal(m);
  EXPECT_NE(ciphertextOf(first), ciphertextOf(second));
  EXPECT_EQ(controller.open(first), controller.open(second));
}

TEST_F(Channel, MessageJSONUpTo2046BytesSeals) {
  Message m = status();
  // The member is set to empty text before measuring, so that its name and quotes count towards
  // the base. Each 'r' then adds exactly one byte.
  m.replyTo = "";
  const std::size_t base = JSONText::encode(toJSON(m)).size();
  // The block has 2048 bytes and its length field takes 2, which leaves 2046 for the JSON. The one
  // character appended further down makes 2047 and must be refused.
  m.replyTo = std::string(2046 - base, 'r');
  ASSERT_EQ(JSONText::encode(toJSON(m)).size(), 2046u);
  EXPECT_EQ(controller.open(agent.seal(m)), m);
  m.replyTo->push_back('r');
  expectProtocolError([&] { (void)agent.seal(m); }, Code::invalidMessage);
}

TEST_F(Channel, SealRefusesMessagesItCannotDeliver) {
  Message other = status();
  // The channel's own identifier in upper case: a difference in letter case alone is enough for a
  // refusal.
  other.deviceID = "5F0C6F0E-6D0B-4A3E-9A57-1B2C3D4E5F60";
  expectProtocolError([&] { (void)agent.seal(other); }, Code::invalidMessage);
  // Text that is not UTF-8 would seal but never decode on the other side.
  Message broken = status();
  // Neither byte can occur in UTF-8. The explicit length of 2 covers exactly these two bytes.
  broken.replyTo = std::string("\xff\xfe", 2);
  expectProtocolError([&] { (void)agent.seal(broken); }, Code::invalidMessage);
}

TEST_F(Channel, OpenRefusesMalformedEnvelopes) {
  const std::string valid = controller.seal(status(Role::controller));
  const std::string ciphertext = ciphertextOf(valid);

  // Oversized text is refused before parsing: it is not even JSON.
  expectProtocolError([&] { (void)agent.open(std::string(8193, ' ')); }, Code::invalidMessage);
  std::string padded = valid;
  // Trailing spaces are legal JSON white space, so the padded envelope still parses and the size
  // limit is the one thing under test.
  padded.append(8192 - padded.size(), ' ');
  EXPECT_NO_THROW((void)agent.open(padded));  // exactly 8192 bytes is allowed

  expectProtocolError([&] { (void)agent.open(envelopeWith(2, ciphertext)); }, Code::invalidMessage);
  expectProtocolError([&] { (void)agent.open(envelopeWith(1, ciphertext + "=")); }, Code::invalidMessage);
  std::string plus = ciphertext;
  // The plus sign belongs to the standard base64 alphabet and not to the URL-safe one, so the text
  // is refused before any decryption.
  plus[10] = '+';
  expectProtocolError([&] { (void)agent.open(envelopeWith(1, plus)); }, Code::invalidMessage);

  // Decoder failures pass on the decoder's own error.
  for (const std::string& text : {std::string("not json"), std::string("[]"), std::string("{\"version\":1}"),
                                  std::string("{\"ciphertext\":\"AA\"}"), envelopeWith("1", ciphertext),
                                  envelopeWith(1.0, ciphertext)}) {
    EXPECT_THROW((void)agent.open(text), JSONError) << text;
  }
  // Short combined forms are the cipher's failure.
  EXPECT_THROW((void)agent.open(envelopeWith(1, "")), CryptoError);
  // One byte short of the 28 that a 12-byte nonce and a 16-byte tag need, even with no ciphertext
  // between them.
  EXPECT_THROW((void)agent.open(envelopeWith(1, base64URL(Bytes(27, 1)))), CryptoError);
}

TEST_F(Channel, ChangingAnyCharacterOfTheCiphertextBreaksIt) {
  const std::string ciphertext = ciphertextOf(controller.seal(status(Role::controller)));
  for (std::size_t i = 0; i < ciphertext.size(); ++i) {
    std::string altered = ciphertext;
    // Choosing between two letters ensures a real change at each position, even where the text
    // already has an 'A'. Both letters are in the alphabet, so decoding succeeds and the refusal
    // comes from the cipher.
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    EXPECT_THROW((void)agent.open(envelopeWith(1, altered)), CryptoError) << "position " << i;
  }
}

TEST_F(Channel, OpenChecksTheAuthenticatedBlock) {
  const std::string json = JSONText::encode(toJSON(status(Role::controller)));
  // The independent construction matches the channel's own key schedule.
  EXPECT_EQ(agent.open(sealRawToAgent(blockFor(json, json.size()))), decodeMessage(json));

  Bytes dirtyFiller = blockFor(json, json.size());
  // Index 2047 is the last byte of the block, so a check of the filler that stops early would miss
  // it.
  dirtyFiller[2047] = 1;
  Bytes dirtyRightAfter = blockFor(json, json.size());
  // The first byte after the message. A space would be harmless to a JSON parser, so this shows
  // that the filler is compared with zero and not merely skipped.
  dirtyRightAfter[2 + json.size()] = ' ';
  // The lengths sit at the edges: 0 is too short to hold a message, 2047 is one more than the
  // block can carry, and 65535 is the largest value two bytes can express.
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"length 0", blockFor(json, 0)},
      {"length 2047", blockFor(json, 2047)},
      {"length 65535", blockFor(json, 65535)},
      {"non-zero filler at the end", dirtyFiller},
      {"non-zero byte right after the message", dirtyRightAfter},
      {"block of 2047 bytes", blockFor(json, json.size(), 2047)},
      {"block of 2049 bytes", blockFor(json, json.size(), 2049)},
  };
  for (const auto& [name, block] : refused) {
    // The blocks are sealed under the right key, so decryption succeeds and the refusal has to
    // come from the checks on the block itself.
    expectProtocolError([&] { (void)agent.open(sealRawToAgent(block)); }, Code::invalidMessage);
  }

  // A message for another device, correctly sealed under this channel's keys.
  Message elsewhere = status(Role::controller);
  elsewhere.deviceID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string elsewhereJSON = JSONText::encode(toJSON(elsewhere));
  expectProtocolError(
      [&] { (void)agent.open(sealRawToAgent(blockFor(elsewhereJSON, elsewhereJSON.size()))); },
      Code::invalidMessage);
  // A length that cuts the JSON short leaves text the message decoder refuses.
  EXPECT_THROW((void)agent.open(sealRawToAgent(blockFor(json.substr(0, 10), 10))), JSONError);
}

TEST(ChannelKeys, ConstructionRefusesUnreadableOrDegenerateKeys) {
  const std::string own = DeviceCrypto::randomSecret();
  const std::string peer = DeviceCrypto::publicKey(DeviceCrypto::randomSecret());
  expectProtocolError([&] { SecureChannel(own, peer + "=", kDeviceID, Role::agent); }, Code::invalidKey);
  // Dropping one of the 43 characters leaves 42, which is too few to carry 32 bytes.
  expectProtocolError([&] { SecureChannel(own, peer.substr(1), kDeviceID, Role::agent); }, Code::invalidKey);
  expectProtocolError([&] { SecureChannel(own + "=", peer, kDeviceID, Role::agent); }, Code::invalidKey);
  expectProtocolError([&] { SecureChannel("", peer, kDeviceID, Role::controller); }, Code::invalidKey);
  // The all-zero public key is well-formed text but the agreement refuses it.
  EXPECT_THROW(SecureChannel(own, base64URL(Bytes(32, 0)), kDeviceID, Role::agent), CryptoError);
}

// The direction keys exist once: a channel moves, it is never copied.
static_assert(!std::is_copy_constructible_v<SecureChannel> && !std::is_copy_assignable_v<SecureChannel>);
static_assert(std::is_nothrow_move_constructible_v<SecureChannel> &&
              std::is_nothrow_move_assignable_v<SecureChannel>);

TEST(ChannelKeys, AMovedChannelStillWorksAndAMovedKeyLeavesZerosBehind) {
  const std::string agentKey = DeviceCrypto::randomSecret();
  const std::string controllerKey = DeviceCrypto::randomSecret();
  SecureChannel first{agentKey, DeviceCrypto::publicKey(controllerKey), kDeviceID, Role::agent};
  const SecureChannel controller{controllerKey, DeviceCrypto::publicKey(agentKey), kDeviceID,
                                 Role::controller};
  // The moved-from channel is not used again; sealing through the new one and opening at the other
  // end shows that the keys came along.
  SecureChannel moved = std::move(first);
  const Message message(kDeviceID, MessageKind::status, kNow);
  EXPECT_EQ(controller.open(moved.seal(message)).id, message.id);

  Wiped<Primitives::Key32> source(Primitives::Key32{1, 2, 3});
  Wiped<Primitives::Key32> target(std::move(source));
  EXPECT_EQ((*target)[2], 3);
  // Reading the source after the move is deliberate: it shows that the bytes were cleared and not
  // just copied.
  EXPECT_EQ(*source, Primitives::Key32{}) << "moved-from key bytes are wiped";
}

TEST(JSONText, EncodesCompactlyAndRefusesTextThatIsNotUTF8) {
  EXPECT_EQ(JSONText::encode(boost::json::object{{"a", 1}}), "{\"a\":1}");
  EXPECT_EQ(JSONText::encode(boost::json::value("中文")), "\"中文\"");
  // In order: a byte that never occurs in UTF-8, an overlong form of the null character, an
  // encoded surrogate, and a three-byte character cut after two bytes.
  for (const std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe4\xb8"}) {
    expectProtocolError([&] { (void)JSONText::encode(boost::json::value(bad)); }, Code::invalidMessage);
  }
}

}  // namespace
}  // namespace brimvale
