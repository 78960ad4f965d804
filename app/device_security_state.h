#pragma once

// The plain values the device-and-security window shows; the agent model fills them
// from the store's snapshots.

#include <cstdint>
#include <optional>
#include <string>

#include "core/message.h"

namespace brimvale {

struct DeviceSecurityState {
  DeviceInformation thisComputer;                      // LocalDeviceInformation::current()
  std::optional<std::string> thisComputerFingerprint;  // of the agent key, when credentials exist
  bool paired = false;                                 // the credentials hold a controller key
  std::optional<DeviceInformation> controllerInformation;
  std::optional<std::int64_t> controllerInformationReceivedAt;  // wall-clock ms since 1970
  std::optional<std::string> controllerFingerprint;
  std::optional<double> controllerSeenAt;  // Time::uptime() when the controller was last heard from
  bool relayConnected = false;             // a relay connection exists

  bool operator==(const DeviceSecurityState&) const = default;
};

}  // namespace brimvale
