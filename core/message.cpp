#include "core/message.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <limits>

#include "core/json.h"
#include "core/unicode.h"

namespace brimvale {

namespace {

constexpr std::int64_t kMessageLifetime = 15000;
constexpr std::int64_t kMaximumAge = 20000;
constexpr std::int64_t kMaximumClockLead = 5000;
constexpr std::int64_t kMaximumExpiryLead = 25000;
constexpr std::int64_t kMaximumLifetime = 20000;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// value >= base - offset, exactly, for offset >= 0 (a bound below the 64-bit range always holds).
bool atLeastBefore(std::int64_t value, std::int64_t base, std::int64_t offset) {
  return base < kMin + offset || value >= base - offset;
}

// value <= base + offset, exactly, for offset >= 0 (a bound above the 64-bit range always holds).
bool atMostAfter(std::int64_t value, std::int64_t base, std::int64_t offset) {
  return base > kMax - offset || value <= base + offset;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void validateMember(std::string_view value, std::size_t limit) {
  if (Unicode::trimWhitespaceAndNewlines(value).empty()) fail(ProtocolError::Code::invalidMessage);
  if (value.size() > limit) fail(ProtocolError::Code::invalidMessage);
  // A malformed UTF-8 sequence counts as forbidden: it has no scalar to show.
  if (Unicode::containsForbidden(value)) fail(ProtocolError::Code::invalidMessage);
}

template <class E>
std::optional<E> optionalRaw(const boost::json::object& object, std::string_view key) {
  auto raw = json::optionalString(object, key);
  if (!raw) return std::nullopt;
  auto value = fromRawValue<E>(*raw);
  if (!value) throw JSONError(std::string("JSON member \"").append(key).append("\" has an unknown value"));
  return value;
}

}  // namespace

namespace {

// Random bytes for identifiers, drawn from the generator a batch at a time: each
// draw costs a system call (the generator's fork check), and every reply needs an
// identifier besides its nonce. Identifiers are not secrets; a forked child drops
// the batch it inherited, so parent and child never hand out the same one.
struct IdentifierBytes {
  std::array<std::uint8_t, 16 * 32> batch{};
  std::size_t used = 16 * 32;

  std::array<std::uint8_t, 16> next() {
    if (used == batch.size()) {
      if (RAND_bytes(batch.data(), static_cast<int>(batch.size())) != 1) {
        throw CryptoError("the random generator failed");
      }
      used = 0;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(batch.begin() + static_cast<std::ptrdiff_t>(used), bytes.size(), bytes.begin());
    std::fill_n(batch.begin() + static_cast<std::ptrdiff_t>(used), bytes.size(), std::uint8_t{0});
    used += bytes.size();
    return bytes;
  }
};

thread_local IdentifierBytes identifierBytes;

// Only the forking thread lives on in the child, so its batch is the one to drop.
const bool forkHandlerInstalled = [] {
  return ::pthread_atfork(nullptr, nullptr, [] { identifierBytes.used = identifierBytes.batch.size(); }) == 0;
}();

}  // namespace

std::string newUUID() {
  (void)forkHandlerInstalled;
  std::array<std::uint8_t, 16> bytes = identifierBytes.next();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

void DeviceInformation::validate() const {
  validateMember(name, nameLimit);
  validateMember(model, modelLimit);
  validateMember(system, systemLimit);
  validateMember(appVersion, appVersionLimit);
}

std::string DeviceInformation::bounded(std::string_view value, std::size_t bytes, std::string_view fallback) {
  std::string result;
  for (const std::string_view character : Unicode::graphemes(value)) {
    if (Unicode::containsForbidden(character)) continue;
    if (result.size() + character.size() > bytes) break;
    result.append(character);
  }
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(result);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(trimmed);
}

Message::Message(std::string deviceID_, MessageKind kind_, std::int64_t now,
                 std::optional<std::string> replyTo_)
    : deviceID(std::move(deviceID_)),
      id(newUUID()),
      kind(kind_),
      issuedAt(now),
      // A sender whose clock sits at the very end of the range cannot express a later
      // instant; its message then expires at the last representable millisecond.
      expiresAt(now > kMax - kMessageLifetime ? kMax : now + kMessageLifetime),
      replyTo(std::move(replyTo_)) {}

void Message::validate(std::string_view expectedDeviceID, std::int64_t now) const {
  const bool accepted = version == 1 && deviceID == expectedDeviceID && isUUID(id) &&
                        atLeastBefore(issuedAt, now, kMaximumAge) &&
                        atMostAfter(issuedAt, now, kMaximumClockLead) && issuedAt < expiresAt &&
                        atMostAfter(expiresAt, now, kMaximumExpiryLead) && now < expiresAt &&
                        // issuedAt < expiresAt holds here, so the lifetime is positive; it may still
                        // exceed the 64-bit range, and then it is certainly too long.
                        atMostAfter(expiresAt, issuedAt, kMaximumLifetime);
  if (!accepted) fail(ProtocolError::Code::invalidMessage);
  if (deviceInfo) deviceInfo->validate();
}

boost::json::value toJSON(const DeviceInformation& info) {
  return boost::json::object{
      {"name", info.name}, {"model", info.model}, {"system", info.system}, {"appVersion", info.appVersion}};
}

boost::json::value toJSON(const Message& message) {
  boost::json::object object;
  object["version"] = message.version;
  object["deviceID"] = message.deviceID;
  object["id"] = message.id;
  object["kind"] = rawValue(message.kind);
  object["issuedAt"] = message.issuedAt;
  object["expiresAt"] = message.expiresAt;
  if (message.replyTo) object["replyTo"] = *message.replyTo;
  if (message.bootID) object["bootID"] = *message.bootID;
  if (message.revision) object["revision"] = *message.revision;
  if (message.state) object["state"] = rawValue(*message.state);
  if (message.observedAt) object["observedAt"] = *message.observedAt;
  if (message.calibrated) object["calibrated"] = *message.calibrated;
  if (message.accessibilityGranted) object["accessibilityGranted"] = *message.accessibilityGranted;
  if (message.outcome) object["outcome"] = rawValue(*message.outcome);
  if (message.deviceInfo) object["deviceInfo"] = toJSON(*message.deviceInfo);
  return object;
}

DeviceInformation deviceInformationFromJSON(const boost::json::value& value) {
  const auto& object = json::asObject(value, "deviceInfo");
  DeviceInformation info;
  info.name = json::requiredString(object, "name");
  info.model = json::requiredString(object, "model");
  info.system = json::requiredString(object, "system");
  info.appVersion = json::requiredString(object, "appVersion");
  return info;
}

Message messageFromJSON(const boost::json::value& value) {
  const auto& object = json::asObject(value, "message");
  Message message;
  message.version = json::requiredInt64(object, "version");
  message.deviceID = json::requiredString(object, "deviceID");
  message.id = json::requiredString(object, "id");
  const auto kind = fromRawValue<MessageKind>(json::requiredString(object, "kind"));
  if (!kind) throw JSONError("JSON member \"kind\" has an unknown value");
  message.kind = *kind;
  message.issuedAt = json::requiredInt64(object, "issuedAt");
  message.expiresAt = json::requiredInt64(object, "expiresAt");
  message.replyTo = json::optionalString(object, "replyTo");
  message.bootID = json::optionalString(object, "bootID");
  message.revision = json::optionalString(object, "revision");
  message.state = optionalRaw<LockState>(object, "state");
  message.observedAt = json::optionalInt64(object, "observedAt");
  message.calibrated = json::optionalBool(object, "calibrated");
  message.accessibilityGranted = json::optionalBool(object, "accessibilityGranted");
  message.outcome = optionalRaw<LockOutcome>(object, "outcome");
  if (const auto* info = json::optionalObject(object, "deviceInfo"))
    message.deviceInfo = deviceInformationFromJSON(*info);
  return message;
}

std::string encodeMessage(const Message& message) {
  return json::serialize(toJSON(message));
}

Message decodeMessage(std::string_view text) {
  return messageFromJSON(json::parse(text));
}

}  // namespace brimvale
