// The command-line kit the three programs share, and the relay on its grammar.
// deps: brimvale_cli

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/common/cli.h"
#include "core/l10n.h"

namespace brimvale {
namespace {

// Checks option parsing, bounded secret input and escaping of control characters in-process, then
// runs the relay as a child process if its path was compiled in. The parser cases share one small
// grammar, in which --relay needs a value and --quiet takes none. Refused words must throw
// cli::UsageError, while the relay reports a comparable mistake through its exit status.
cli::ParsedOptions parse(std::vector<std::string_view> words) {
  return cli::parseOptions(words, {{"--relay", true}, {"--quiet", false}});
}

TEST(CommandLineKit, OneGrammarForEveryProgram) {
  struct Case {
    const char* name;
    std::vector<std::string_view> words;
    std::optional<std::string> relay;
    bool quiet;
    std::vector<std::string> positional;
  };
  // A joined value starts after the first '=', so later ones stay in it. An empty joined value
  // counts as given, unlike nullopt, and a lone "-" is a positional word.
  const Case accepted[] = {
      {"separate value", {"--relay", "https://a.example"}, "https://a.example", false, {}},
      {"joined value", {"--relay=https://a.example"}, "https://a.example", false, {}},
      {"joined value holding '='", {"--relay=https://a.example/?x=1"}, "https://a.example/?x=1", false, {}},
      {"empty joined value", {"--relay="}, "", false, {}},
      {"flag and positional", {"link", "--quiet", "-"}, std::nullopt, true, {"link", "-"}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.words);
    EXPECT_EQ(parsed.value("--relay"), c.relay);
    EXPECT_EQ(parsed.has("--quiet"), c.quiet);
    EXPECT_EQ(parsed.positional, c.positional);
  }
  // In order: unknown option, missing value, value on a flag, repeated option, unknown short
  // option.
  const std::vector<std::vector<std::string_view>> refused{
      {"--unknown"}, {"--relay"}, {"--quiet=yes"}, {"--relay", "a", "--relay=b"}, {"-r"},
  };
  for (const auto& words : refused) {
    SCOPED_TRACE(words.front());
    EXPECT_THROW(parse(words), cli::UsageError);
  }
}

TEST(CommandLineKit, SecretsComeFromAFileOrStandardInputWithinALimit) {
  std::istringstream in("secret-from-stdin");
  std::ostringstream out, err;
  cli::Streams streams{in, out, err};
  bool truncated = false;
  // With no file named, input comes from the stream: six characters are kept and the rest sets
  // `truncated`.
  EXPECT_EQ(cli::readInput(streams, std::nullopt, 6, truncated), "secret");
  EXPECT_TRUE(truncated);
  EXPECT_THROW(cli::readInput(streams, std::string("/nonexistent/secret"), 6, truncated), cli::UsageError);
  EXPECT_EQ(cli::printable("name\x1b[2J\n"), "name\\u{1B}[2J\\u{A}");
}

#ifdef BRIMVALE_RELAY_PATH
// Yields -1 if the shell did not exit normally, so a crash cannot match an expected status.
int run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandLineKit, TheRelayTakesJoinedValuesToo) {
  // The process id keeps simultaneous runs apart.
  const auto folder = std::filesystem::temp_directory_path() / ("cli-kit-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const std::string relay = BRIMVALE_RELAY_PATH;
  EXPECT_EQ(run(relay + " dev-cert --out=" + folder.string() + " --host=localhost"), cli::kExitSuccess);
  EXPECT_FALSE(std::filesystem::is_empty(folder));
  EXPECT_EQ(run(relay + " dev-cert --out"), cli::kExitBadInput);
  std::filesystem::remove_all(folder);
}
#endif

}  // namespace
}  // namespace brimvale
