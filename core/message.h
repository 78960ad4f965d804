#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace brimvale {

// A fresh random (version 4) UUID in canonical lower-case form, 36 characters.
std::string newUUID();
// Canonical 8-4-4-4-12 hexadecimal UUID text; any letter case.
bool isUUID(std::string_view text);

struct DeviceInformation {
  std::string name;
  std::string model;
  std::string system;
  std::string appVersion;

  static constexpr std::size_t nameLimit = 160;
  static constexpr std::size_t modelLimit = 96;
  static constexpr std::size_t systemLimit = 64;
  static constexpr std::size_t appVersionLimit = 64;

  // Throws ProtocolError(invalidMessage) for the first unacceptable member.
  void validate() const;
  // Fits a text to a byte limit by whole grapheme clusters, dropping forbidden ones.
  static std::string bounded(std::string_view value, std::size_t bytes, std::string_view fallback);

  bool operator==(const DeviceInformation&) const = default;
};

struct Message {
  std::int64_t version = 1;
  std::string deviceID;
  std::string id;
  MessageKind kind = MessageKind::statusRequest;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
  std::optional<std::string> replyTo;
  std::optional<std::string> bootID;
  std::optional<std::string> revision;
  std::optional<LockState> state;
  std::optional<std::int64_t> observedAt;
  std::optional<bool> calibrated;
  std::optional<bool> accessibilityGranted;
  std::optional<LockOutcome> outcome;
  std::optional<DeviceInformation> deviceInfo;

  Message() = default;
  // A message for sending: version 1, fresh lower-case id, issuedAt = now, lifetime 15 seconds.
  Message(std::string deviceID, MessageKind kind, std::int64_t now,
          std::optional<std::string> replyTo = std::nullopt);

  // Throws ProtocolError(invalidMessage) unless the message may be acted on.
  void validate(std::string_view expectedDeviceID, std::int64_t now) const;

  bool operator==(const Message&) const = default;
};

boost::json::value toJSON(const DeviceInformation& info);
boost::json::value toJSON(const Message& message);
// Decoders throw JSONError.
DeviceInformation deviceInformationFromJSON(const boost::json::value& value);
Message messageFromJSON(const boost::json::value& value);

std::string encodeMessage(const Message& message);
Message decodeMessage(std::string_view text);

}  // namespace brimvale
