#pragma once

// The command-line kit of brimvale-agent, brimvale-ctl and brimvale-relay: one set
// of exit statuses, one option grammar ("--name", "--name value", "--name=value"),
// secrets read from a file or standard input (never from the command line), and
// untrusted text made safe to print.

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::cli {

// Exit statuses, the same in every program, so scripts can tell the outcomes apart.
enum ExitCode : int {
  kExitSuccess = 0,
  kExitRefused = 1,   // failed or refused; the reason has been shown
  kExitBadInput = 2,  // unknown command, bad arguments or bad input
  // The outcome lies with another party: no answer in time (brimvale-ctl), another
  // agent holds the agent role (brimvale-agent).
  kExitUnavailable = 3,
};

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using Arguments = std::span<const std::string_view>;

// Bad usage; the text is already localized and is shown on standard error (exit 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One command-line word split by the grammar: "--name=value" gives both halves,
// anything else only a name.
struct OptionWord {
  std::string_view name;
  std::optional<std::string_view> value;
};
OptionWord splitOption(std::string_view argument);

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

}  // namespace brimvale::cli
