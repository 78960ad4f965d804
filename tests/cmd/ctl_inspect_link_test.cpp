// labels: cmd
// deps: brimvale_core
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/base64url.h"
#include "core/json.h"
#include "core/l10n.h"
#include "core/pairing.h"
#include "core/protocol.h"

// POSIX leaves the declaration of this variable to the program; run() walks it to build the
// environment of the child.
extern char** environ;

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// A status of -1 stands for a failed spawn or a child ended by a signal. No exit code can equal
// it, since those lie between 0 and 255.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads in binary mode so that the bytes come back as the child wrote them. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the real brimvale-ctl with `input` on standard input, in English.
class Ctl : public testing::Test {
 protected:
  // The fatal assertion matters here: when it fails in SetUp, GoogleTest skips the test body, so
  // no test runs without its folder.
  void SetUp() override {
    char pattern[] = "/tmp/brimvale-ctl-test-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // This sets the language of the test process, so that description() gives the same English
    // text that the child prints. The child gets its own language through its environment in
    // run().
    L10n::setLanguageForTesting("en");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    L10n::setLanguageForTesting("");
  }

  // Standard input, output and error are plain files and not pipes, so the parent has nothing to
  // feed or drain while the child runs, and even the two-megabyte input cannot block either side.
  // The same three file names serve every call in a test, so the output is read into the Result
  // before returning.
  Result run(const std::vector<std::string>& arguments, const std::string& input) {
    const auto in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // O_TRUNC is needed because a test calls run() several times: without it, a short output would
    // keep the tail of a longer one from the call before.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argv{BRIMVALE_CTL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argp;
    // The pointers refer into the strings of argv, so they are taken once the vector has its final
    // size. A later insertion could move the strings and leave the pointers dangling. The closing
    // null pointer marks the end of the list for posix_spawn.
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Inherited language settings are dropped so that the LANGUAGE entry added below is the only
      // one and the output does not depend on the machine. The equals sign keeps the match to
      // whole names: "LANG=" does not match "LANGUAGE=de".
      if (entry.starts_with("LANGUAGE=") || entry.starts_with("LC_ALL=") ||
          entry.starts_with("LC_MESSAGES=") || entry.starts_with("LANG=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.emplace_back("LANGUAGE=en");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    Result result;
    // posix_spawn returns its error number directly and does not use errno. The check after it is
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; the early return then leaves the status at -1.
    const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    // Destroyed before the early return, so the success and failure paths both release the
    // actions.
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal is
    // reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  fs::path dir_;
};

// Secrets that are easy to spot if they ever leak into the output.
const std::string kSecret = base64URL(Bytes(32, 0xA1));
// A different fill byte gives each secret its own text, so a search for one cannot match another.
const std::string kPairToken = base64URL(Bytes(32, 0xB2));
const std::string kRouteToken = base64URL(Bytes(32, 0xC3));

// Goes through the real PairingPayload and toJSON, so a test starts from an object with the right
// members and then spoils just the one it is about. The expiry is in milliseconds.
boost::json::object payloadJSON(std::int64_t expiresAt) {
  const PairingPayload payload("https://relay.example.com:8443", "0f8fad5b-d9cb-469f-a165-70867728950e",
                               "Studio Mac", base64URL(Bytes(32, 0x11)), kSecret, kPairToken, kRouteToken,
                               expiresAt);
  return toJSON(payload).as_object();
}

// Nothing is validated here: whatever object is given is serialized and encoded, which is how the
// tests get links with broken content.
std::string linkOf(const boost::json::object& object) {
  return std::string(kPairingLinkPrefix) + base64URL(asBytes(json::serialize(object)));
}

// A link two minutes from now, after `change`, is well inside the offer's window
// even on a slow, sanitised run.
std::string linkWith(const std::function<void(boost::json::object&)>& change = {}) {
  // Adding 120'000 milliseconds gives the two minutes. An empty `change` tests as false and leaves
  // the object as it is.
  auto object = payloadJSON(Time::now() + 120'000);
  if (change) change(object);
  return linkOf(object);
}

// A valid link of exactly `bytes` bytes, padded with a member readers ignore.
std::string linkOfSize(std::size_t bytes) {
  // For 4096 bytes, (4096 - 16) * 3 / 4 gives 3060 JSON bytes, which encode to 4080 characters.
  // For 4098 the division rounds 3061.5 down to 3061, which encodes to 4082 characters. A size of
  // 4097 cannot be met and would yield 4096, so callers assert the size they got.
  auto object = payloadJSON(Time::now() + 120'000);
  object["padding"] = "";
  // Measured with the padding member already present but empty, so each 'p' added afterwards costs
  // exactly one byte. The size asked for must leave room for this base, because the subtraction
  // below is unsigned.
  const std::size_t base = json::serialize(object).size();
  // 16 prefix bytes, then 4 base64url characters per 3 JSON bytes (unpadded).
  const std::size_t jsonBytes = (bytes - 16) * 3 / 4;
  object["padding"] = std::string(jsonBytes - base, 'p');
  return linkOf(object);
}

void expectNoSecret(const Result& result, const std::string& what) {
  for (const auto* secret : {&kSecret, &kPairToken, &kRouteToken}) {
    EXPECT_EQ(result.out.find(*secret), std::string::npos) << what << ": a secret is on standard output";
    EXPECT_EQ(result.err.find(*secret), std::string::npos) << what << ": a secret is on standard error";
  }
}

std::string description(ProtocolError::Code code) {
  return ProtocolError(code).errorDescription();
}

// `error` is both the value expected in the JSON output and the key into `codes`, so a new name
// has to be added there too.
struct LinkCase {
  std::string what;
  std::string input;
  std::string error;  // empty when the link is accepted
};

TEST_F(Ctl, InspectLinkJudgesATableOfLinks) {
  const std::string good = linkWith();
  const std::string fragment = good.substr(16);
  const std::string exact = linkOfSize(4096);
  ASSERT_EQ(exact.size(), 4096u);
  const std::string over = linkOfSize(4098);  // base64url never has 4081 characters
  ASSERT_EQ(over.size(), 4098u);

  // The links are built once, before the first run, so the rows that expect success must be
  // reached within two minutes. They stand at the top of the table.
  const std::vector<LinkCase> cases{
      {"plain link", good, ""},
      {"white space and line breaks around", " \t\r\n" + good + "\n \n", ""},
      {"exactly 4096 bytes", "\n" + exact + "\n", ""},
      {"over 4096 bytes", over, "invalidPairing"},
      {"empty input", "", "invalidPairing"},
      {"upper-case scheme", "BRIMVALE://pair#" + fragment, "invalidPairing"},
      {"upper-case host", "brimvale://Pair#" + fragment, "invalidPairing"},
      {"a path", "brimvale://pair/#" + fragment, "invalidPairing"},
      {"an empty query", "brimvale://pair?#" + fragment, "invalidPairing"},
      {"a query", "brimvale://pair?x=1#" + fragment, "invalidPairing"},
      {"a user", "brimvale://me@pair#" + fragment, "invalidPairing"},
      {"a port", "brimvale://pair:9#" + fragment, "invalidPairing"},
      {"no fragment", "brimvale://pair", "invalidPairing"},
      {"an empty fragment", "brimvale://pair#", "invalidPairing"},
      {"padded base64", good + "=", "invalidPairing"},
      {"standard base64", "brimvale://pair#+" + fragment.substr(1), "invalidPairing"},
      {"version 2", linkWith([](auto& o) { o["version"] = 2; }), "invalidPairing"},
      {"missing pair token", linkWith([](auto& o) { o.erase("pairToken"); }), "invalidPairing"},
      {"empty route token", linkWith([](auto& o) { o["routeToken"] = ""; }), "invalidPairing"},
      {"upper-case device identifier",
       linkWith([](auto& o) { o["deviceID"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }), "invalidPairing"},
      {"expiry as text", linkWith([](auto& o) { o["expiresAt"] = "soon"; }), "invalidPairing"},
      {"insecure relay", linkWith([](auto& o) { o["relay"] = "http://relay.example.com"; }),
       "insecureEndpoint"},
      {"relay rule before expiry rule", linkWith([](auto& o) {
         // The relay has a path and the expiry lies long past, so both rules are broken. The
         // single error reported shows which one is checked first.
         o["relay"] = "https://relay.example.com/v1";
         o["expiresAt"] = 1;
       }),
       "insecureEndpoint"},
      {"expired", linkWith([](auto& o) { o["expiresAt"] = Time::now() - 1; }), "expiredPairing"},
      {"expires too far ahead", linkWith([](auto& o) { o["expiresAt"] = Time::now() + 3'600'000; }),
       "expiredPairing"},
      {"expires at the end of time", linkWith([](auto& o) { o["expiresAt"] = INT64_MAX; }), "expiredPairing"},
      {"longer than anything read", std::string(2 << 20, ' ') + good, "invalidPairing"},
  };

  const std::map<std::string, ProtocolError::Code> codes{
      {"invalidPairing", ProtocolError::Code::invalidPairing},
      {"insecureEndpoint", ProtocolError::Code::insecureEndpoint},
      {"expiredPairing", ProtocolError::Code::expiredPairing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each input runs through both output forms, because they report an error in different places:
    // as an object on standard output, or as text on standard error.
    const auto asJSON = run({"inspect-link", "--json"}, c.input);
    const auto plain = run({"inspect-link"}, c.input);
    expectNoSecret(asJSON, c.what);
    expectNoSecret(plain, c.what);
    // Parsed before the branch, since the JSON form must write an object for refused links as well
    // as accepted ones.
    const auto object = json::parse(asJSON.out).as_object();
    if (c.error.empty()) {
      EXPECT_EQ(asJSON.status, 0);
      EXPECT_EQ(plain.status, 0);
      EXPECT_EQ(object.at("deviceID"), "0f8fad5b-d9cb-469f-a165-70867728950e");
      EXPECT_EQ(plain.err, "");
    } else {
      EXPECT_EQ(asJSON.status, 2);
      EXPECT_EQ(plain.status, 2);
      const auto text = description(codes.at(c.error));
      // Comparing the whole object means that any further member beside these two fails the test.
      EXPECT_EQ(object, (boost::json::object{{"error", c.error}, {"message", text}}));
      EXPECT_EQ(plain.err, text + "\n");
      EXPECT_EQ(plain.out, "");
    }
  }
}

TEST_F(Ctl, InspectLinkShowsThePublicFields) {
  // Kept in a variable so that the exact number can be compared with the field that comes back.
  const std::int64_t expiresAt = Time::now() + 120'000;
  auto object = payloadJSON(expiresAt);
  object["name"] = "Ana’s Mac\x1b[2J";  // an escape sequence must not reach the terminal raw
  const auto link = linkOf(object);

  const auto asJSON = run({"inspect-link", "--json"}, link);
  ASSERT_EQ(asJSON.status, 0) << asJSON.err;
  const auto fields = json::parse(asJSON.out).as_object();
  EXPECT_EQ(fields.at("version"), 1);
  EXPECT_EQ(fields.at("relay"), "https://relay.example.com:8443");
  // A JSON parser refuses raw control characters inside strings, so getting the name back whole
  // shows that the escape character was written in escaped form.
  EXPECT_EQ(fields.at("name"), "Ana’s Mac\x1b[2J");
  EXPECT_EQ(fields.at("expiresAt"), expiresAt);
  const auto left = fields.at("secondsLeft").as_int64();
  // The link starts with 120 seconds; the lower bound allows up to 20 seconds for starting the
  // child on a slow machine.
  EXPECT_GE(left, 100);
  EXPECT_LE(left, 120);
  const std::string expires(fields.at("expires").as_string());
  // A date of 10 characters, a T, a time of 8, milliseconds of 4 with their point, and a Z make
  // 24.
  EXPECT_EQ(expires.size(), 24u) << expires;
  EXPECT_EQ(expires.back(), 'Z');
  // The public key is not among the values expectNoSecret looks for, so its absence is checked
  // here by member name.
  for (const char* key : {"pairSecret", "pairToken", "routeToken", "agentPublicKey"}) {
    EXPECT_FALSE(fields.contains(key)) << key;
  }

  const auto plain = run({"inspect-link"}, link);
  ASSERT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("Version: 1\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("Relay: https://relay.example.com:8443\n"), std::string::npos);
  EXPECT_NE(plain.out.find("Device identifier: 0f8fad5b-d9cb-469f-a165-70867728950e\n"), std::string::npos);
  EXPECT_NE(plain.out.find("Name: Ana’s Mac\\u{1B}[2J\n"), std::string::npos) << plain.out;
  // The time text depends on the expiry alone, so the value from the JSON run fits this one too.
  // The match stops at the bracket because what follows may change from one run to the next.
  EXPECT_NE(plain.out.find("Expires: " + expires + " ("), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  expectNoSecret(plain, "plain");
}

TEST_F(Ctl, ReadsTheLinkFromAFileButNeverFromTheCommandLine) {
  const auto link = linkWith();
  const auto file = dir_ / "link.txt";
  std::ofstream(file) << link << "\n";
  EXPECT_EQ(run({"inspect-link", "--link-file", file.string()}, "").status, 0);
  // The garbage on standard input shows that a given file takes the place of standard input.
  EXPECT_EQ(run({"inspect-link", "--link-file=" + file.string(), "--json"}, "garbage").status, 0);

  // A good link waits on standard input, so falling back to it when the file is absent would exit
  // with 0 and fail the test.
  const auto missing = run({"inspect-link", "--link-file", (dir_ / "absent").string()}, link);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("Cannot read the file"), std::string::npos) << missing.err;

  const auto onCommandLine = run({"inspect-link", link}, "");
  EXPECT_EQ(onCommandLine.status, 2);
  EXPECT_EQ(onCommandLine.out, "");
  // Searches for the payload without its prefix, so echoing just that part would be caught as
  // well.
  EXPECT_EQ(onCommandLine.err.find(link.substr(16)), std::string::npos) << "the link was echoed";
}

TEST_F(Ctl, UsageAndHelp) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* expectedOutput;  // found on stdout for status 0, on stderr otherwise
  };
  const Case cases[] = {
      {{}, 2, "Usage: brimvale-ctl"},
      {{"--help"}, 0, "inspect-link"},
      {{"help"}, 0, "Exit status"},
      {{"inspect-link", "--help"}, 0, "--link-file"},
      {{"frobnicate"}, 2, "Unknown command: frobnicate"},
      {{"inspect-link", "--verbose"}, 2, "Unknown option: --verbose"},
      {{"inspect-link", "--link-file"}, 2, "Option needs a value: --link-file"},
      {{"inspect-link", "--json=yes"}, 2, "Option takes no value: --json"},
      {{"inspect-link", "--json", "--json"}, 2, "Option given more than once: --json"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.arguments, "");
    EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.arguments);
    // Help that was asked for belongs on standard output, while usage errors belong on standard
    // error; looking at one stream per case checks that the text went to the right one.
    const auto& text = c.status == 0 ? result.out : result.err;
    EXPECT_NE(text.find(c.expectedOutput), std::string::npos) << testing::PrintToString(c.arguments) << text;
  }
}

}  // namespace
}  // namespace brimvale
