// Cross-language vectors for the web controller, made and checked by the real core.
//
//   web_vectors write VECTORS.json
//     Writes what the C++ core produces: pairing links (valid and each kind of
//     invalid, with the error parse reports), relay origins, token hashes, key
//     fingerprints, pairing hellos, message encodings, messages that validation
//     accepts or refuses, and sealed frames in both directions with their keys. The
//     TypeScript tests open, verify and reproduce them.
//
//   web_vectors check VECTORS.json SEALED.json
//     Opens what the TypeScript side wrote (a pairing hello from a fresh browser
//     identity, frames it sealed in both directions, links it encoded) with the
//     agent's and controller's real code, and fails on any difference.

#include <boost/json.hpp>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64url.h"
#include "core/credentials.h"
#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/json.h"
#include "core/message.h"
#include "core/pairing.h"
#include "core/protocol.h"

namespace brimvale {
namespace {

namespace bj = boost::json;

// A fixed clock: the vectors are the same in every run except for fresh keys and nonces.
constexpr std::int64_t kNow = 1'750'000'000'000;

// Maps an exception to the text stored as a vector's "result": the case name of a ProtocolError,
// or "other" for another std::exception. The dynamic_cast on a pointer gives null instead of
// throwing when the type does not match.
std::string caseOf(const std::exception& error) {
  if (const auto* protocol = dynamic_cast<const ProtocolError*>(&error))
    return std::string(protocol->caseName());
  return "other";
}

// Encodes a bare JSON object rather than a PairingPayload, so a link can carry members that are
// missing, unknown or of the wrong type.
std::string linkOf(const bj::object& payload) {
  return std::string(kPairingLinkPrefix).append(base64URL(asBytes(json::serialize(payload))));
}

// The expected result is not written by hand: the link goes through the core's own parse at time
// `now` and the outcome is recorded. "payload" is present only when "result" is "ok", so a reader
// must look at "result" first.
bj::object linkVector(std::string name, const std::string& link, std::int64_t now) {
  bj::object vector{{"name", name}, {"link", link}, {"now", now}};
  try {
    const PairingPayload payload = PairingPayload::parse(link, now);
    vector["result"] = "ok";
    vector["payload"] = toJSON(payload);
  } catch (const std::exception& error) {
    vector["result"] = caseOf(error);
  }
  return vector;
}

// `count` is a number of pieces, not of bytes: 54 times the three-byte U+4E2D gives 162 bytes.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

// Builds the link cases from one valid offer. Each case starts again from `base` or from the valid
// link text, so changes do not add up from one case to the next. `good` has to be valid at kNow,
// or the cases would record its expiry instead of the change they are named after.
bj::array linkVectors(const PairingPayload& good) {
  const bj::object base = toJSON(good).as_object();
  const std::string link = good.link();
  // The text after the prefix. The cases on scheme, host, port and query put it behind a different
  // beginning, so the encoded payload stays the same and only the URL form varies.
  const std::string fragment = link.substr(kPairingLinkPrefix.size());
  bj::array out;
  const auto add = [&](std::string name, const std::string& text, std::int64_t now = kNow) {
    out.push_back(linkVector(std::move(name), text, now));
  };
  // Replaces one member in a fresh copy of `base`. `now` can be moved as well, for cases where the
  // time of parsing matters.
  const auto with = [&](std::string name, const char* key, bj::value value, std::int64_t now = kNow) {
    bj::object payload = base;
    payload[key] = std::move(value);
    add(std::move(name), linkOf(payload), now);
  };
  add("valid", link);
  add("white space around", " \n\t" + link + "\r\n \u3000");
  // Pads to exactly 4097 bytes with a letter that belongs to the base64url alphabet, so no foreign
  // character is introduced. The subtraction is unsigned, so the valid link must not be longer
  // than 4097 bytes.
  add("4097 bytes after trimming", link + std::string(4097 - link.size(), 'A'));
  add("upper-case scheme", "BRIMVALE://pair#" + fragment);
  add("upper-case host", "brimvale://PAIR#" + fragment);
  add("slash before the fragment", "brimvale://pair/#" + fragment);
  add("empty query", "brimvale://pair?#" + fragment);
  add("query", "brimvale://pair?a=b#" + fragment);
  add("user", "brimvale://user@pair#" + fragment);
  add("empty user", "brimvale://@pair#" + fragment);
  add("port", "brimvale://pair:80#" + fragment);
  add("empty port", "brimvale://pair:#" + fragment);
  add("no fragment", "brimvale://pair");
  add("empty fragment", "brimvale://pair#");
  add("padded fragment", link + "=");
  // Characters 8 and 9 are replaced by "+/", which standard base64 uses where base64url has "-_".
  // The length stays the same, so only the alphabet differs.
  add("standard base64 fragment", "brimvale://pair#" + fragment.substr(0, 8) + "+/" + fragment.substr(10));
  add("percent-encoded fragment", "brimvale://pair#%41" + fragment);
  // The substr keeps just the prefix of an encoded empty object. What follows decodes properly as
  // base64url but holds broken JSON, so the fault lies in the JSON layer only.
  add("not JSON",
      linkOf(bj::object{}).substr(0, kPairingLinkPrefix.size()) + base64URL(asBytes(std::string("{oops"))));
  add("byte-order mark before the JSON",
      std::string(kPairingLinkPrefix) + base64URL(asBytes("\xEF\xBB\xBF" + json::serialize(base))));
  add("JSON array", std::string(kPairingLinkPrefix) + base64URL(asBytes(std::string("[1]"))));
  with("version 2", "version", 2);
  with("version as text", "version", "1");
  // The same digits as the valid value, but as a JSON string, so only the type is different.
  with("expiresAt as text", "expiresAt", bj::string(std::to_string(good.expiresAt)));
  // In the 36-character form of a UUID this keeps the first 35 characters and puts an upper-case
  // hexadecimal digit last.
  with("upper-case device identifier", "deviceID", bj::string(good.deviceID.substr(0, 35) + "A"));
  // 32 hexadecimal digits plus four zeros make 36 characters, the length of a UUID with hyphens. A
  // check of the length alone would therefore not tell the two apart.
  with("device identifier without hyphens", "deviceID", "0f8fad5bd9cb469fa16570867728950e0000");
  with("empty name", "name", "");
  with("80 characters", "name", bj::string(repeat("n", 80)));
  with("81 characters", "name", bj::string(repeat("n", 81)));
  with("80 characters and a space", "name", bj::string(repeat("n", 80) + " "));
  // Each family is one visible character made of five code points: 18 bytes in UTF-8, or 8 UTF-16
  // units. Eighty of them are 400 code points and 1440 bytes, so a length taken with JavaScript's
  // `length` (640) or in bytes differs from the count of visible characters.
  with("80 family emoji", "name", bj::string(repeat("\U0001F468\u200D\U0001F469\u200D\U0001F467", 80)));
  with("81 family emoji", "name", bj::string(repeat("\U0001F468\u200D\U0001F469\u200D\U0001F467", 81)));
  with("80 flags", "name", bj::string(repeat("\U0001F1E8\U0001F1F3", 80)));
  // Each piece is a letter with two combining marks: three code points and five bytes, but one
  // visible character. The Hangul case below does the same with three jamo that join into one
  // syllable.
  with("80 letters with combining accents", "name", bj::string(repeat("e\u0301\u0327", 80)));
  with("80 Hangul syllables in jamo", "name", bj::string(repeat("\u1100\u1161\u11A8", 80)));
  // Unicode text segmentation keeps CR and LF together as one cluster, so this is 81 clusters in
  // 162 code points.
  with("81 CRLF pairs", "name", bj::string(repeat("\r\n", 81)));
  with("name with quotes, slash and controls", "name", "A \"quoted\" \\ / \u00e9\u4e2d\U0001F4BB\x7f\u2028");
  with("empty route token", "routeToken", "");
  with("padded public key", "agentPublicKey", bj::string(good.agentPublicKey + "="));
  // Valid base64url whose decoded length is one byte below 32; the next case is one byte above.
  // Only the decoded size can reveal them.
  with("31-byte pair secret", "pairSecret", bj::string(base64URL(Bytes(31, 7))));
  with("33-byte pair token", "pairToken", bj::string(base64URL(Bytes(33, 7))));
  with("http relay", "relay", "http://relay.example");
  // Two faults at once: the relay is http, and the link is parsed at the very millisecond it
  // expires. The recorded case fixes which of the two errors is reported, so reordering the checks
  // in the core could change this vector.
  with("http relay, also expired", "relay", "http://relay.example", good.expiresAt);
  with("relay with a path", "relay", "https://relay.example/v1");
  with("relay with an empty user", "relay", "https://@relay.example");
  with("relay with a port", "relay", "https://relay.example:8443");
  with("expires now", "expiresAt", kNow);
  // This case and the next lie 1 ms apart, so the pair pins the exact edge of the permitted expiry
  // rather than a rough range.
  with("expires 305000 ms ahead", "expiresAt", kNow + 305'000);
  with("expires 305001 ms ahead", "expiresAt", kNow + 305'001);
  with("expired long ago", "expiresAt", -1);
  // Removes each listed member in turn from a full payload. A member added to the payload has to
  // be added here too, or its absence goes untested.
  for (const char* key : {"version", "relay", "deviceID", "name", "agentPublicKey", "pairSecret", "pairToken",
                          "routeToken", "expiresAt"}) {
    bj::object payload = base;
    payload.erase(key);
    add(std::string("without ") + key, linkOf(payload));
  }
  bj::object extra = base;
  extra["unknown"] = bj::array{1, 2};
  add("an unknown member", linkOf(extra));
  return out;
}

// Records for each relay text whether the core accepts it and which URL it builds. Only a
// ProtocolError counts as a refusal; another exception leaves the function and ends the run
// without writing a file.
bj::array endpointVectors() {
  bj::array out;
  for (const char* relay : {"https://relay.example",
                            "https://relay.example/",
                            "https://relay.example:8443",
                            "https://127.0.0.1:9",
                            "https://[::1]:8443",
                            "https://relay.example:",
                            "http://relay.example",
                            "HTTPS://relay.example",
                            "Https://relay.example",
                            "https://relay.example/v1",
                            "https://relay.example/.",
                            "https://relay.example//",
                            "https://user@relay.example",
                            "https://user:pw@relay.example",
                            "https://@relay.example",
                            "https://relay.example?",
                            "https://relay.example?a",
                            "https://relay.example#",
                            "https://relay.example#a",
                            "https://",
                            "https:///",
                            "https:relay.example",
                            "https:/relay.example",
                            "https://relay example",
                            " https://relay.example",
                            "https://relay.example ",
                            "https://relay.example\\",
                            "https://relay.ex\u00e4mple",
                            "",
                            "relay.example",
                            "wss://relay.example",
                            "https://relay.example/?",
                            "https://relay.example:8443/",
                            "https://a.b-c_d~e"}) {
    bj::object vector{{"relay", relay}};
    try {
      // The device path is the same for every relay, so differences between the results come from
      // the relay text alone.
      const auto url =
          Endpoint::url(relay, "/v1/devices/0f8fad5b-d9cb-469f-a165-70867728950e/controller", true);
      vector["accepted"] = true;
      vector["websocketURL"] = std::string(url.buffer());
    } catch (const ProtocolError&) {
      // Refused relays get no "websocketURL" member, so "accepted" has to be read first.
      vector["accepted"] = false;
    }
    out.push_back(std::move(vector));
  }
  return out;
}

// Built as plain JSON instead of through Message, so that callers can put in values and types a
// Message could not hold. Only the two times and the device vary; the id is fixed.
bj::object messageObject(const std::string& deviceID, std::int64_t issuedAt, std::int64_t expiresAt) {
  return bj::object{{"version", 1},
                    {"deviceID", deviceID},
                    {"id", "c9bf9e57-1685-4c89-bafb-ff5af830be8a"},
                    {"kind", "statusRequest"},
                    {"issuedAt", issuedAt},
                    {"expiresAt", expiresAt}};
}

// Unlike the link vectors, these record only accepted or refused, not the error. Decoding and
// validation count together: a message that fails to decode is refused just like one whose times
// are wrong.
bj::array messageVectors(const std::string& deviceID) {
  bj::array out;
  const std::int64_t n = kNow;
  const auto add = [&](std::string name, const bj::object& object) {
    const std::string text = json::serialize(object);
    // Becomes true only after both decodeMessage and validate have returned; a throw from either
    // leaves it false.
    bool accepted = false;
    try {
      decodeMessage(text).validate(deviceID, n);
      accepted = true;
    } catch (const std::exception&) {
    }
    out.push_back(bj::object{
        {"name", name}, {"json", text}, {"deviceID", deviceID}, {"now", n}, {"accepted", accepted}});
  };
  const auto timed = [&](std::string name, std::int64_t issued, std::int64_t expires) {
    add(std::move(name), messageObject(deviceID, issued, expires));
  };
  timed("fresh", n, n + 15000);
  // The lifetime is (n + 1) - (n - 19999) = 20000 ms, with 1 ms left to live.
  timed("oldest accepted", n - 19999, n + 1);
  timed("5 s ahead with 20 s of life", n + 5000, n + 25000);
  // Issued at the same moment as the case before, but with a lifetime of 20001 ms instead of
  // 20000.
  timed("expiry 1 ms too far", n + 5000, n + 25001);
  // The lifetime is only 999 ms, so the one thing unusual here is the issue time, 5001 ms ahead of
  // the clock.
  timed("more than 5 s ahead", n + 5001, n + 6000);
  timed("expired now", n - 1000, n);
  timed("no lifetime", n, n);
  timed("lifetime 20001 ms", n - 10000, n + 10001);
  timed("too old", n - 20001, n + 1);
  // The lifetime n + 1 - INT64_MIN does not fit in a signed 64-bit integer, so this exercises the
  // time arithmetic at its limit. INT64_MAX in the next case is also beyond what a JavaScript
  // number holds exactly.
  timed("far past", INT64_MIN, n + 1);
  timed("far future", n, INT64_MAX);
  // Changes one member of a fresh message. A key that begins with "-" together with a null value
  // removes the member named after the dash; a null under a plain key stores JSON null. So "-kind"
  // leaves out "kind", while "state" stays present with the value null.
  const auto edited = [&](std::string name, const char* key, bj::value value) {
    bj::object object = messageObject(deviceID, n, n + 15000);
    if (value.is_null() && std::string_view(key).starts_with("-")) {
      object.erase(key + 1);
    } else {
      object[key] = std::move(value);
    }
    add(std::move(name), object);
  };
  std::string upperDevice = deviceID;
  // std::toupper is undefined for negative values, hence the cast to unsigned char. Validation
  // still gets the original deviceID, so the two texts differ in case only.
  for (char& c : upperDevice) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  edited("version 2", "version", 2);
  edited("device in upper case", "deviceID", bj::string(upperDevice));
  edited("id in upper case", "id", "C9BF9E57-1685-4C89-BAFB-FF5AF830BE8A");
  edited("id without hyphens", "id", "c9bf9e5716854c89bafbff5af830be8a");
  edited("id in braces", "id", "{c9bf9e57-1685-4c89-bafb-ff5af830be8a}");
  edited("state null", "state", nullptr);
  edited("state unknown value", "state", "Locked");
  edited("kind unknown", "kind", "ping");
  edited("calibrated as number", "calibrated", 1);
  edited("replyTo as number", "replyTo", 5);
  edited("issuedAt as text", "issuedAt", bj::string(std::to_string(n)));
  edited("without kind", "-kind", nullptr);
  edited("without expiresAt", "-expiresAt", nullptr);
  edited("unknown member", "extra", bj::object{{"nested", bj::array{1, "two"}}});
  // Replaces one member of an otherwise ordinary deviceInfo, the name unless `member` says
  // otherwise, and leaves the rest of the message fresh and valid.
  const auto info = [&](std::string name, std::string value, const char* member = "name") {
    bj::object device{{"name", "Desk"}, {"model", "PC"}, {"system", "Linux 12"}, {"appVersion", "1.0 (1)"}};
    device[member] = value;
    bj::object object = messageObject(deviceID, n, n + 15000);
    object["deviceInfo"] = std::move(device);
    add(std::move(name), object);
  };
  info("device info accepted", "Desk");
  info("name of 160 bytes", repeat("a", 160));
  info("name of 161 bytes", repeat("a", 161));
  // The character takes three bytes in UTF-8, so 53 of them are 159 bytes and 54 are 162: the
  // closest whole counts on either side of 160. A limit counted in characters would treat both
  // alike.
  info("name of 53 CJK characters", repeat("\u4e2d", 53));
  info("name of 54 CJK characters", repeat("\u4e2d", 54));
  info("name of spaces", "   ");
  info("name of ideographic spaces", "\u3000\u3000");
  info("name with a line feed", "a\nb");
  info("name with a tab", "a\tb");
  info("name with a zero width space", "a\u200Bb");
  info("name with a line separator", "a\u2028b");
  info("name with a soft hyphen", "a\u00ADb");
  info("name with a bidi mark", "a\u200Fb");
  // The literal is split because a \x escape takes in every hexadecimal digit that follows;
  // unsplit, the "b" would become part of the number.
  info("name with DEL",
       "a\x7f"
       "b");
  info("name with NEL", "a\u0085b");
  info("name with no-break space inside", "a\u00A0b");
  info("name with a leading no-break space", "\u00A0ab");
  info("model of 97 bytes", repeat("m", 97), "model");
  info("system of 65 bytes", repeat("s", 65), "system");
  info("version empty", "", "appVersion");
  return out;
}

// Messages as the agent sends them, to be re-encoded byte for byte.
std::vector<Message> sampleMessages(const std::string& deviceID) {
  // write() calls this function twice, once for the encodings and once for the frames. `result`
  // gets a new id in each call, so the two lists are not equal item by item.
  Message status(deviceID, MessageKind::status, kNow, "c9bf9e57-1685-4c89-bafb-ff5af830be8a");
  status.bootID = "5d1f6e0e-7c0b-4b8e-9c57-2a4f3f1e9d10";
  status.revision = "a1b2c3d4-0000-4000-8000-000000000001";
  status.state = LockState::unlocked;
  status.observedAt = kNow - 3;
  status.calibrated = true;
  status.accessibilityGranted = false;
  // Quotes, a backslash, a slash, CJK text and an emoji outside the basic plane: characters on
  // whose escaping JSON writers may differ, which matters when the output must match byte for
  // byte.
  status.deviceInfo = DeviceInformation{"Ana's \"Desk\" \\ / \u4e2d\u6587 \U0001F4BB",
                                        "ThinkPad X1 \u00b7 Gen 11", "Debian GNU/Linux 12", "1.0 (7)"};
  // Copied once `status` is complete, so it keeps the boot id, revision, observation time and
  // device information. Fields set on `status` below this line would be missing from it.
  Message result = status;
  result.id = newUUID();
  result.kind = MessageKind::lockResult;
  result.outcome = LockOutcome::confirmed;
  result.state = LockState::locked;
  Message paired(deviceID, MessageKind::paired, kNow, "0e9d1f5a-3c2b-4a1e-8f7d-6b5c4a3b2c1d");
  Message request(deviceID, MessageKind::statusRequest, kNow);
  Message lock(deviceID, MessageKind::lock, kNow);
  // The lock request repeats the boot id and revision of the status above, so the samples agree
  // with each other.
  lock.bootID = status.bootID;
  lock.revision = status.revision;
  lock.deviceInfo = DeviceInformation{"Pixel \u2014 phone", "Chrome 156", "Android 15", "web 0.1.0"};
  Message controlChars(deviceID, MessageKind::status, kNow);
  // The NUL is appended as a single char. Inside the literal it would end the text early, since a
  // conversion from const char* stops at the first NUL.
  controlChars.bootID = std::string("tab\there, nul ") + '\0' + " bell \x07 esc \x1b del \x7f end";
  // The largest message that fits one block: 2046 bytes of JSON.
  Message largest(deviceID, MessageKind::status, kNow);
  // The empty revision is set before measuring so that the measured size already includes the
  // member's name and quotes. Each 'r' then adds exactly one byte, as it needs no escape. If the
  // message measured 300 bytes, room would be 2046 - 300 = 1746. The member must not be left out
  // of the measurement, or the result would be too large.
  largest.revision = "";
  const std::size_t room = SecureChannel::maxMessageSize - encodeMessage(largest).size();
  largest.revision = std::string(room, 'r');
  return {status, result, paired, request, lock, controlChars, largest};
}

// Stores the sealed envelope beside the plain encoding, so a test can open the one and compare it
// with the other.
bj::object frame(const SecureChannel& channel, const Message& message) {
  return bj::object{{"envelope", channel.seal(message)}, {"message", encodeMessage(message)}};
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened throws, so it is not
// mistaken for an empty one.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds all the vectors in memory and opens the output only at the end, so an exception on the
// way leaves an existing file as it was.
int write(const char* path) {
  // Set before the credentials are made, because newAgent takes no time argument while linkVectors
  // parses its offer at kNow. The override has to stay in scope until the vectors are built.
  Time::Override clock([] { return kNow; }, nullptr);
  AgentCredentials agent =
      DeviceCrypto::newAgent("https://relay.example:8443", "Ana\u2019s desk \U0001F5A5\uFE0F");
  // The route token depends on the device identifier, so it comes after newAgent. It also comes
  // before newController, which receives the pairing, and before the links are built from it.
  agent.pairing.routeToken = DeviceCrypto::routeToken("enrollment token", agent.pairing.deviceID);
  agent.registered = true;
  const ControllerCredentials controller = DeviceCrypto::newController(agent.pairing);
  const std::string& deviceID = agent.pairing.deviceID;

  bj::array hashes;
  for (const char* token :
       {"", "token", "Token", "\u4e2d\u6587 \U0001F511", "a-_0123456789abcdefghijklmnopqrstuvwxyzABCDEF"}) {
    hashes.push_back(bj::object{{"token", token}, {"hash", DeviceCrypto::tokenHash(token)}});
  }
  // Adds the token of this run's controller, which is different each time, next to the fixed
  // texts.
  hashes.push_back(
      bj::object{{"token", controller.token}, {"hash", DeviceCrypto::tokenHash(controller.token)}});

  bj::array fingerprints;
  const std::string controllerPublicKey = DeviceCrypto::publicKey(controller.privateKey);
  // The two keys in use, followed by texts that vary in length, padding or characters.
  for (const std::string& key :
       {agent.pairing.agentPublicKey, controllerPublicKey, base64URL(Bytes(32, 0)), std::string(),
        agent.pairing.agentPublicKey + "=", base64URL(Bytes(31, 1)), std::string("AAAA AAAA")}) {
    // fingerprint can return nothing; that is stored as JSON null, which sets it apart from a
    // fingerprint text.
    const auto print = DeviceCrypto::fingerprint(key);
    fingerprints.push_back(
        bj::object{{"publicKey", key}, {"fingerprint", print ? bj::value(*print) : bj::value()}});
  }

  bj::array hellos;
  // The second id is not a UUID and has a non-ASCII character, so the hello is also reproduced for
  // an id that is arbitrary text.
  for (const char* id : {"0e9d1f5a-3c2b-4a1e-8f7d-6b5c4a3b2c1d", "not a uuid \u4e2d"}) {
    const PairHello hello = DeviceCrypto::hello(controller, id);
    hellos.push_back(bj::object{{"id", id}, {"json", json::serialize(toJSON(hello))}});
  }
  // A second controller whose copy of the offer names another agent key: its hello is
  // well-formed but its proof covers the wrong key.
  ControllerCredentials altered = controller;
  altered.pairing.agentPublicKey = controllerPublicKey;
  const PairHello wrongKey = DeviceCrypto::hello(altered, "0e9d1f5a-3c2b-4a1e-8f7d-6b5c4a3b2c1d");
  // The extra member marks the hello as the altered one, as its JSON has the same shape as the
  // others.
  hellos.push_back(bj::object{
      {"id", wrongKey.id}, {"json", json::serialize(toJSON(wrongKey))}, {"alteredAgentKey", true}});

  bj::array encodings;
  for (const Message& message : sampleMessages(deviceID))
    encodings.push_back(bj::string(encodeMessage(message)));

  // Limits are in bytes and several fall inside a character. Sixty CJK characters are 180 bytes,
  // and 160 is not a multiple of three. In the family case byte 10 lies within the second emoji.
  // With the accents, 21 pairs fill 63 bytes, so byte 64 would be a letter cut off from its
  // accent.
  bj::array bounded;
  for (const auto& [value, limit] :
       std::vector<std::pair<std::string, std::size_t>>{{repeat("a", 200), 160},
                                                        {repeat("\u4e2d", 60), 160},
                                                        {"  \x01\t ", 10},
                                                        {"  A\tB ", 64},
                                                        {"x\U0001F468\u200D\U0001F469\u200D\U0001F467y", 10},
                                                        {"\u200Bname\u2028with\u00ADformat", 64},
                                                        {repeat("e\u0301", 40), 64},
                                                        {"\u3000 padded \u3000", 64}}) {
    bounded.push_back(bj::object{{"value", value},
                                 {"limit", limit},
                                 {"fallback", "fallback"},
                                 {"result", DeviceInformation::bounded(value, limit, "fallback")}});
  }

  // The two ends of one pairing: each has its own private key, the other's public key, the same
  // device identifier and the opposite role.
  const SecureChannel agentSide(agent.privateKey, controllerPublicKey, deviceID, SecureChannel::Role::agent);
  const SecureChannel controllerSide(controller.privateKey, agent.pairing.agentPublicKey, deviceID,
                                     SecureChannel::Role::controller);
  bj::array toController;
  bj::array toAgent;
  for (const Message& message : sampleMessages(deviceID)) {
    // The direction follows from the kind: statusRequest and lock travel to the agent, everything
    // else to the controller. A new kind sent by the controller must be named here, or it would be
    // sealed with the agent's role.
    const bool fromAgent = message.kind != MessageKind::statusRequest && message.kind != MessageKind::lock;
    (fromAgent ? toController : toAgent).push_back(frame(fromAgent ? agentSide : controllerSide, message));
  }
  // Frames the controller must refuse: one sealed for another device from the same
  // keys, and one the controller itself sealed (the wrong direction).
  const std::string otherDevice = newUUID();
  const SecureChannel otherAgent(agent.privateKey, controllerPublicKey, otherDevice,
                                 SecureChannel::Role::agent);
  // Bare envelopes without a "message" beside them, because there is no text they should open to.
  bj::array foreign{otherAgent.seal(Message(otherDevice, MessageKind::status, kNow)),
                    controllerSide.seal(Message(deviceID, MessageKind::status, kNow))};

  // check() later reads "now", "agent" and "controller" back from this object, so renaming them or
  // leaving out the private keys breaks that mode as well as the TypeScript tests.
  bj::object vectors{
      {"now", kNow},
      {"agent", toJSON(agent)},
      {"controller", toJSON(controller)},
      {"controllerPublicKey", controllerPublicKey},
      {"links", linkVectors(agent.pairing)},
      {"endpoints", endpointVectors()},
      {"tokenHashes", std::move(hashes)},
      {"fingerprints", std::move(fingerprints)},
      {"hellos", std::move(hellos)},
      {"messages", messageVectors(deviceID)},
      {"encodings", std::move(encodings)},
      {"bounded", std::move(bounded)},
      {"framesToController", std::move(toController)},
      {"framesToAgent", std::move(toAgent)},
      {"foreignFrames", std::move(foreign)},
  };
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json::serialize(vectors);
  // Closing flushes the buffer, so the test below also sees an error that appears only when the
  // last bytes are written.
  out.close();
  if (!out) throw std::runtime_error(std::string("cannot write ") + path);
  return 0;
}

// Raised only by expect(); check() turns it into the exit status at the end.
int failures = 0;

// Counts and prints a mismatch but does not throw, so one run reports as many differences as it
// can reach.
void expect(bool condition, const std::string& what) {
  if (!condition) {
    ++failures;
    std::cerr << "FAIL: " << what << '\n';
  }
}

// Opens every frame the browser sealed and compares it with the message it says it sealed.
void checkFrames(const SecureChannel& channel, const bj::value& frames, const std::string& what) {
  const auto& list = frames.as_array();
  // Without this an empty list would pass, since the loop would have nothing to compare.
  expect(!list.empty(), what + ": no frames");
  for (const auto& item : list) {
    const std::string envelope = json::requiredString(item.as_object(), "envelope");
    const std::string expected = json::requiredString(item.as_object(), "message");
    const auto box = json::parse(envelope).as_object();
    // The size rules out extra members, and the literal beginning fixes the member order and the
    // absence of spaces, neither of which parsing alone would show.
    expect(box.size() == 2 && envelope.starts_with("{\"version\":1,\"ciphertext\":\""),
           what + ": envelope form " + envelope.substr(0, 40));
    // Compared with one constant for every frame, so a ciphertext whose length varied with its
    // message would be reported.
    expect(json::requiredString(box, "ciphertext").size() == SecureChannel::ciphertextLength,
           what + ": ciphertext length");
    try {
      const Message message = channel.open(envelope);
      // The opened message is encoded again by the core and compared as text, so the browser's
      // stated message must match the core's member order and escaping, not just its values.
      expect(encodeMessage(message) == expected,
             what + ": opened " + encodeMessage(message) + " expected " + expected);
    } catch (const std::exception& error) {
      // A frame that does not open is one failure and the loop goes on. A missing "envelope" or
      // "message" is different: it throws outside this try and ends the check.
      expect(false, what + ": open failed: " + error.what());
    }
  }
}

// The hello comes first because the channel that opens the browser's frames needs the public key
// in it. Unreadable files and missing members throw to main; differences in content are counted.
int check(const char* vectorsPath, const char* sealedPath) {
  const bj::object vectors = json::parse(readFile(vectorsPath)).as_object();
  const bj::object sealed = json::parse(readFile(sealedPath)).as_object();
  const AgentCredentials agent = agentCredentialsFromJSON(vectors.at("agent"));
  const ControllerCredentials controller = controllerCredentialsFromJSON(vectors.at("controller"));
  // The time comes from the vectors, not the system clock. The offer was made for that moment, so
  // verification and link parsing give the same answer whenever the check is run.
  const std::int64_t now = vectors.at("now").as_int64();
  const std::string& deviceID = agent.pairing.deviceID;

  // The hello from the browser's own fresh identity, verified as the agent does.
  const PairHello hello = decodePairHello(json::requiredString(sealed, "hello"));
  // A refusal is recorded and the check continues; the frames are still tried with the key from
  // this hello.
  try {
    DeviceCrypto::verify(hello, agent, now);
  } catch (const std::exception& error) {
    expect(false, std::string("the browser's hello is refused: ") + error.what());
  }
  // Guards the test itself: had the browser reused the stored controller key, the frames below
  // would not show that a new identity works.
  expect(hello.controllerPublicKey != DeviceCrypto::publicKey(controller.privateKey),
         "the browser's hello uses a fresh identity");
  // Only the id changes, after the proof was made, so the refusal expected here shows that the
  // proof covers the id.
  PairHello tampered = hello;
  tampered.id = newUUID();
  try {
    DeviceCrypto::verify(tampered, agent, now);
    // Reached only if verify returns normally. expect() does not throw, so the handler below sees
    // errors from verify alone.
    expect(false, "a hello with another id after the proof is accepted");
  } catch (const ProtocolError& error) {
    expect(error.code() == ProtocolError::Code::invalidProof, "a tampered hello gives invalidProof");
  }

  // Uses the key from the browser's hello, since the browser sealed these frames under its own
  // identity.
  const SecureChannel agentSide(agent.privateKey, hello.controllerPublicKey, deviceID,
                                SecureChannel::Role::agent);
  checkFrames(agentSide, sealed.at("framesToAgent"), "browser controller to agent");
  // Here the browser played the agent, so the frames are opened with the stored controller's
  // private key and the stored agent's public key.
  const SecureChannel controllerSide(controller.privateKey, agent.pairing.agentPublicKey, deviceID,
                                     SecureChannel::Role::controller);
  checkFrames(controllerSide, sealed.at("framesToController"), "browser agent role to controller");

  // Links the browser encoded read back to the same payload.
  for (const auto& item : sealed.at("links").as_array()) {
    const std::string link = json::requiredString(item.as_object(), "link");
    try {
      const PairingPayload payload = PairingPayload::parse(link, now);
      // Checks the meaning of the link; the next check compares the text. A link with its members
      // in another order could pass the first and fail the second.
      expect(payload == pairingPayloadFromJSON(item.as_object().at("payload")),
             "link payload differs: " + link);
      expect(payload.link() == link, "the core encodes the payload differently: " + link);
    } catch (const std::exception& error) {
      expect(false, "the browser's link is refused: " + link + ": " + error.what());
    }
  }
  if (failures == 0) std::cout << "web vectors: the browser's hello, frames and links are accepted\n";
  // 1 stands for differences found, the same status main gives for an exception; 2 is kept for
  // wrong usage.
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace brimvale

// Each mode requires its exact number of arguments, so one path too few or too many prints the
// usage and returns 2 before a file is touched.
int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 3) return brimvale::write(argv[2]);
    if (mode == "check" && argc == 4) return brimvale::check(argv[2], argv[3]);
    std::cerr << "usage: web_vectors write VECTORS.json | check VECTORS.json SEALED.json\n";
    return 2;
  } catch (const std::exception& error) {
    // Errors that the modes let through, such as an unreadable file or broken JSON, end here as
    // one line on stderr and status 1.
    std::cerr << "web_vectors: " << error.what() << '\n';
    return 1;
  }
}
