#pragma once

// What this computer tells its paired controller about itself: its name, hardware
// model, operating system and the agent's version, cut to the limits the receiving
// side enforces. Computed afresh on every read.

#include <optional>
#include <string>

#include "core/message.h"
#include "platform/os_release.h"

namespace brimvale::LocalDeviceInformation {

// Everything the description is made from; current() reads them from the host.
struct Sources {
  std::optional<std::string> prettyHostName;  // PRETTY_HOSTNAME of /etc/machine-info
  std::optional<std::string> hostName;        // gethostname()
  std::optional<std::string> productName;     // /sys/class/dmi/id/product_name
  platform::OSRelease osRelease;
  std::optional<std::string> version;  // the project version
  std::optional<std::string> build;    // the build number
};

// Texts used when a source has nothing. They name this host's platform: a Linux
// computer must not call itself a Mac.
inline constexpr const char* unknownComputer = "Linux computer";
inline constexpr const char* platformName = "Linux";

Sources readSources();
DeviceInformation describe(const Sources& sources);
// describe(readSources()).
DeviceInformation current();

}  // namespace brimvale::LocalDeviceInformation
