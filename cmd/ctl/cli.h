#pragma once

// brimvale-ctl's verb registry, on the command-line kit the three programs share
// (cmd/common/cli.h).

#include <map>
#include <string_view>

#include "cmd/common/cli.h"

namespace brimvale::ctl {

using namespace cli;  // NOLINT(google-build-using-namespace): the kit is this program's vocabulary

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

}  // namespace brimvale::ctl
