// deps: brimvale_platform
// Builds this computer's description from arbitrary host data: the input is split
// at zero bytes into an os-release text, a pretty host name, a host name and a DMI
// product name. Whatever the host holds, the description must pass the checks the
// controller applies, or every reply carrying it would be rejected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_device_information.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brimvale;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 3) {
    const auto zero = input.find('\0', start);
    if (zero == std::string_view::npos) break;
    parts.emplace_back(input.substr(start, zero - start));
    start = zero + 1;
  }
  parts.emplace_back(input.substr(start));
  parts.resize(4);

  LocalDeviceInformation::Sources sources;
  sources.osRelease = platform::parseOSRelease(parts[0]);
  sources.prettyHostName = parts[1];
  sources.hostName = parts[2];
  sources.productName = parts[3];
  sources.version = "0.1.0";
  sources.build = parts[2];
  (void)platform::osBuild(sources.osRelease);
  try {
    LocalDeviceInformation::describe(sources).validate();
  } catch (...) {
    std::abort();
  }
  return 0;
}
