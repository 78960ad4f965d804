/*
 * Turns os-release text into a key/value map and derives a display name and a build identifier
 * from it. readOSRelease hands the first file that opens to parseOSRelease, which splits each line
 * and unquotes its value. The two deriving functions look keys up in that map and treat an absent
 * key like an empty value.
 */
#include "platform/os_release.h"

#include <fstream>
#include <sstream>

namespace brimvale::platform {

namespace {

// Undoes the quoting os-release allows: one pair of single or double quotes, and
// backslash escapes inside double quotes.
std::string unquote(std::string value) {
  // Goes first, since a trailing space or carriage return would hide the closing quote from the
  // tests below.
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
    value.pop_back();
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
    return value.substr(1, value.size() - 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string result;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      // The bound keeps an escape from swallowing the closing quote: in "a\" (four characters) the
      // backslash at index 2 stays literal.
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      result.push_back(value[i]);
    }
    return result;
  }
  return value;
}

std::string value(const OSRelease& release, const char* key) {
  auto found = release.find(key);
  return found == release.end() ? std::string() : found->second;
}

}  // namespace

OSRelease parseOSRelease(const std::string& text) {
  OSRelease result;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const auto equals = line.find('=', start);
    if (equals == std::string::npos) continue;
    // Only the first '=' splits, so A=b=c maps A to b=c; a repeated key keeps its last value.
    result[line.substr(start, equals - start)] = unquote(line.substr(equals + 1));
  }
  return result;
}

OSRelease readOSRelease() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream stream(path);
    // Only a failed open moves on; an empty first file still ends the search.
    if (!stream) continue;
    std::stringstream text;
    text << stream.rdbuf();
    return parseOSRelease(text.str());
  }
  return {};
}

std::optional<std::string> osBuild(const OSRelease& release) {
  const std::string id = value(release, "ID");
  if (id.empty()) return std::nullopt;
  std::string version = value(release, "VERSION_ID");
  if (version.empty()) version = value(release, "BUILD_ID");
  return version.empty() ? id : id + "-" + version;
}

std::string osDisplayName(const OSRelease& release) {
  std::string pretty = value(release, "PRETTY_NAME");
  if (!pretty.empty()) return pretty;
  const std::string name = value(release, "NAME");
  const std::string version = value(release, "VERSION");
  if (name.empty()) return version;
  return version.empty() ? name : name + " " + version;
}

}  // namespace brimvale::platform
