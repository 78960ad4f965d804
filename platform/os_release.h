#pragma once

// The operating system's identification from os-release(5).

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace brimvale::platform {

using OSRelease = std::map<std::string, std::string>;

// Parses KEY=value lines with shell-style quoting; unreadable files give an empty map.
OSRelease parseOSRelease(const std::string& text);
// /etc/os-release, else /usr/lib/os-release.
OSRelease readOSRelease();

// The build identifier the calibration record is kept for: ID and VERSION_ID (or
// BUILD_ID for rolling releases), e.g. "debian-12". Absent without an ID.
std::optional<std::string> osBuild(const OSRelease& release);
// PRETTY_NAME, else NAME and VERSION; empty when neither is known.
std::string osDisplayName(const OSRelease& release);

}  // namespace brimvale::platform
