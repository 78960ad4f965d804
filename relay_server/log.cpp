/*
 * Formats an event into one string and hands it to stderr in a single fwrite, so a line is not
 * assembled from several writes. The event and the values pass through appendValue; keys are
 * appended as they are and must be plain words.
 */
#include "relay_server/log.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/protocol.h"

namespace brimvale::relay {

namespace {
bool logging = true;

// An empty value becomes "", and a line feed inside one becomes \x0a, so an event stays on one
// line. Bytes above 0x7f pass unchanged, which the unsigned casts ensure where char is signed.
void appendValue(std::string& line, std::string_view value) {
  const bool plain = !value.empty() && value.find_first_of(" \"=\\") == std::string_view::npos &&
                     std::all_of(value.begin(), value.end(),
                                 [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
  if (plain) {
    line.append(value);
    return;
  }
  line.push_back('"');
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line.push_back('\\');
      line.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line.append(escaped);
    } else {
      line.push_back(c);
    }
  }
  line.push_back('"');
}
}  // namespace

void setLogging(bool enabled) {
  logging = enabled;
}

void logEvent(std::string_view event, std::initializer_list<LogField> fields) {
  if (!logging) return;
  std::string line = "ts=" + std::to_string(Time::now()) + " event=";
  appendValue(line, event);
  for (const auto& [key, value] : fields) {
    line.push_back(' ');
    line.append(key);
    line.push_back('=');
    appendValue(line, value);
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace brimvale::relay
