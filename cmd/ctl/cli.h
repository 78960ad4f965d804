#pragma once

// The small framework of brimvale-ctl: exit codes, the verb registry, option parsing,
// reading secret input and making untrusted text safe to print.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::ctl {

// Exit statuses every verb uses, so scripts can tell the outcomes apart.
enum ExitCode : int {
  kExitSuccess = 0,
  kExitRefused = 1,   // a refusal or any other outcome that is not success
  kExitBadInput = 2,  // bad input or bad usage
  kExitNoAnswer = 3,  // no answer in time
};

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using Arguments = std::span<const std::string_view>;

struct Verb {
  std::string_view name;
  // Development-language texts (translation keys): a one-line summary for the
  // program's help and the verb's own usage text for `<verb> --help`.
  std::string_view summaryKey;
  std::string_view usageKey;
  // Runs the verb with the arguments that follow its name; returns an ExitCode.
  int (*run)(Arguments arguments, Streams& streams);
};

// Each verb file defines one static VerbRegistration; the registry keeps them by name.
class VerbRegistration {
 public:
  explicit VerbRegistration(Verb verb);
};
const std::map<std::string_view, Verb>& verbs();

// Bad usage; the text is already localized and is shown on standard error (exit 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string_view name;  // with the leading "--"
  bool takesValue = false;
};

struct ParsedOptions {
  std::set<std::string, std::less<>> flags;
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> positional;

  [[nodiscard]] bool has(std::string_view name) const { return flags.contains(name); }
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
};

// Accepts "--name", "--name value" and "--name=value" for the given options and
// collects everything else that does not start with "-" as positional. Unknown
// options, a missing value, a value given to a flag or a repeated option: UsageError.
ParsedOptions parseOptions(Arguments arguments, std::initializer_list<OptionSpec> specs);

// Reads secret input (a link, a token) from the file at `path`, or from standard
// input when there is none, never from the command line. At most `limit` bytes are
// read; `truncated` tells whether more were there. Unreadable file: UsageError.
std::string readInput(Streams& streams, const std::optional<std::string>& path, std::size_t limit,
                      bool& truncated);

// Text from outside (a device name) made safe for a terminal: control and format
// characters, line separators and malformed bytes are shown as \u{...} or \x.. escapes.
std::string printable(std::string_view text);

// Milliseconds since 1970 as an ISO 8601 UTC time with milliseconds.
std::string isoTime(std::int64_t milliseconds);

}  // namespace brimvale::ctl
