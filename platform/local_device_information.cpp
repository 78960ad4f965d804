#include "platform/local_device_information.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "core/version.h"

namespace brimvale::LocalDeviceInformation {

namespace {

constexpr const char* kEmDash = "\u2014";

std::optional<std::string> firstLine(const char* path) {
  std::ifstream stream(path);
  if (!stream) return std::nullopt;
  std::string line;
  if (!std::getline(stream, line)) return std::string();
  return line;
}

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Sources readSources() {
  Sources sources;
  // hostnamed serves PRETTY_HOSTNAME from this very file; reading it directly
  // spares a bus round trip (and starting hostnamed) on every status reply.
  if (std::ifstream machineInfo("/etc/machine-info"); machineInfo) {
    std::stringstream text;
    text << machineInfo.rdbuf();
    const auto values = platform::parseOSRelease(text.str());
    if (auto found = values.find("PRETTY_HOSTNAME"); found != values.end())
      sources.prettyHostName = found->second;
  }
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) sources.hostName = std::string(host.data());
  sources.productName = firstLine("/sys/class/dmi/id/product_name");
  sources.osRelease = platform::readOSRelease();
  sources.version = BRIMVALE_VERSION;
  sources.build = BRIMVALE_BUILD_NUMBER;
  return sources;
}

DeviceInformation describe(const Sources& sources) {
  const std::string shortVersion = nonEmpty(sources.version).value_or(kEmDash);
  const std::string build = nonEmpty(sources.build).value_or(kEmDash);
  const std::string name =
      nonEmpty(sources.prettyHostName).value_or(nonEmpty(sources.hostName).value_or(unknownComputer));
  // The machine's DMI product name is the closest thing to a model on a PC; some
  // firmware leaves it empty, which the bounding below replaces.
  const std::string model = sources.productName.value_or(unknownComputer);
  const std::string system = platform::osDisplayName(sources.osRelease);

  DeviceInformation info;
  info.name = DeviceInformation::bounded(name, DeviceInformation::nameLimit, platformName);
  info.model = DeviceInformation::bounded(model, DeviceInformation::modelLimit, platformName);
  // Unlike a fixed "macOS 14.5.0", a distribution's pretty name can be long or
  // empty, so it is bounded too: the receiver would reject the whole reply.
  info.system = DeviceInformation::bounded(system, DeviceInformation::systemLimit, platformName);
  info.appVersion = DeviceInformation::bounded(shortVersion + " (" + build + ")",
                                               DeviceInformation::appVersionLimit, shortVersion);
  return info;
}

DeviceInformation current() {
  return describe(readSources());
}

}  // namespace brimvale::LocalDeviceInformation
