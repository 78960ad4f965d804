#pragma once

// What the relay fuzz targets share: a small store holding one enrolled device
// and one enrollment token, and the statuses the request rules may answer.
// The tokens of the seeded device are the plain words below, so seeds can
// reach every rule past authentication.

#include "core/crypto.h"
#include "relay_server/store.h"

namespace brimvale::relay::fuzzing {

// The moment the targets ask the rules to decide at (Unix milliseconds).
inline constexpr std::int64_t now = 1'800'000'000'000;

inline Store seededStore() {
  auto store = Store::inMemory();
  DeviceRecord device;
  device.deviceID = "0f8e5b2c-3d4a-4b6c-8d9e-1a2b3c4d5e6f";
  device.agentTokenHash = DeviceCrypto::tokenHash("agent");
  device.pairTokenHash = DeviceCrypto::tokenHash("pair");
  device.pairExpiresAt = 2'000'000'000'000;
  device.routeTokenHash = DeviceCrypto::tokenHash("route");
  store.insertDevice(device);
  store.addEnrollmentToken(DeviceCrypto::tokenHash("enroll"), 2'000'000'000'000);
  return store;
}

inline bool knownStatus(int status) {
  switch (status) {
    case 101:
    case 200:
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 409:
    case 410:
    case 426:
    case 429:
      return true;
    default:
      return false;
  }
}

}  // namespace brimvale::relay::fuzzing
