// labels: relay
#include "relay_server/cluster_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace brimvale::relay {
namespace {

namespace fs = std::filesystem;

// Checks how NATS credentials are gathered from a file or from environment variables, and how
// cluster URLs and TLS settings are accepted as a set. The fixture writes each sample to a
// temporary folder and hands natsCredentials a lookup over a map, so the real environment plays no
// part. Bad input must end in ClusterOptionError, and for credentials its text must not repeat the
// secret. The cluster options are checked without the fixture, using file names for which no files
// are created.
class NatsCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("brimvale-nats-credentials-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The counter gives each call its own file, so a path returned earlier keeps its content. The
  // temporary stream closes at the end of its statement, which puts the text on disk before the
  // path is used.
  fs::path write(const std::string& content) {
    const auto path = folder_ / ("credentials-" + std::to_string(++files_));
    std::ofstream(path) << content;
    return path;
  }

  // Credentials from `file` or, without one, from `environment`.
  static NatsCredentials read(const std::optional<fs::path>& file,
                              const std::map<std::string, std::string>& environment = {}) {
    // An absent name gives a null pointer, as getenv does, which differs from a variable set to an
    // empty string. The returned pointer refers into the map, which outlives the call.
    return natsCredentials(file, [&environment](const char* name) -> const char* {
      const auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second.c_str();
    });
  }

  fs::path folder_;
  int files_ = 0;
};

TEST_F(NatsCredentialsTest, EachKindIsReadFromAFileOrTheEnvironment) {
  // Comments and blank lines are skipped and spaces around names and values are trimmed. The line
  // is split at its first equals sign, so the password keeps its inner space and the second one:
  // "p@ss word=1".
  auto credentials = read(write("# node 7\n\n  user = relay-node \npassword=p@ss word=1\n"));
  EXPECT_EQ(credentials.user, "relay-node");
  EXPECT_EQ(credentials.password, "p@ss word=1");
  credentials = read(write("token = t0ken\n"));
  EXPECT_EQ(credentials.token, "t0ken");
  credentials = read(write("nkey = UABC\nseed = SUXYZ\n"));
  EXPECT_EQ(credentials.nkey, "UABC");
  EXPECT_EQ(credentials.seed, "SUXYZ");
  // A NATS credentials file is left to libnats, which reads the JWT and seed.
  const auto creds = write(
      "-----BEGIN NATS USER JWT-----\neyJ0eXAi\n------END NATS USER JWT------\n\n"
      "-----BEGIN USER NKEY SEED-----\nSUAM\n------END USER NKEY SEED------\n");
  credentials = read(creds);
  // Just the path is kept; user and seed stay empty, so the file does not also count as another
  // kind of credentials.
  EXPECT_EQ(credentials.credsFile, creds);
  EXPECT_TRUE(credentials.user.empty() && credentials.seed.empty());

  credentials = read(std::nullopt, {{natsUserVariable, "relay-node"}, {natsPasswordVariable, "secret"}});
  EXPECT_EQ(credentials.user, "relay-node");
  EXPECT_EQ(credentials.password, "secret");
  credentials = read(std::nullopt, {{natsNKeyVariable, "UABC"}, {natsSeedVariable, "SUXYZ"}});
  EXPECT_EQ(credentials.seed, "SUXYZ");
  // None at all: a NATS server without authorization.
  EXPECT_TRUE(read(std::nullopt).empty());
}

TEST_F(NatsCredentialsTest, BadCredentialsAreRefusedWithoutRepeatingThem) {
  // The marker s3cret stands where a secret would, including under a misspelled name and on a bare
  // line, so searching the message for it reveals a leak. The rows without the marker test the
  // refusal alone.
  const struct {
    const char* what;
    std::string file;
  } files[] = {
      {"a user without a password", "user = relay-node\n"},
      {"a password without a user", "password = s3cret\n"},
      {"two kinds", "user = relay-node\npassword = s3cret\ntoken = s3cret\n"},
      {"a name twice", "token = s3cret\ntoken = s3cret\n"},
      {"an unknown name", "passwd = s3cret\n"},
      {"a bare value", "s3cret\n"},
      // libnats would write these into its JSON greeting unescaped.
      {"a quote", "user = relay-node\npassword = s3cret\"\n"},
      {"a backslash", "token = s3cret\\\n"},
      {"an NKey without its seed", "nkey = UABC\n"},
      {"a seed that is no user seed", "nkey = UABC\nseed = SAs3cret\n"},
      {"nothing", "# s3cret\n"},
  };
  for (const auto& [what, content] : files) {
    try {
      read(write(content));
      ADD_FAILURE() << what << " was accepted";
    } catch (const ClusterOptionError& error) {
      EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << what << ": " << error.what();
    }
  }
  EXPECT_THROW(read(folder_ / "missing"), ClusterOptionError);
  EXPECT_THROW(read(std::nullopt, {{natsUserVariable, "relay-node"}}), ClusterOptionError);
  // A token and a seed belong to different kinds, so the pair is refused even though the seed also
  // lacks its key.
  EXPECT_THROW(read(std::nullopt, {{natsTokenVariable, "a"}, {natsSeedVariable, "SUXYZ"}}),
               ClusterOptionError);
  // A file and the environment at once: which one would be used is unclear.
  EXPECT_THROW(read(write("token = t0ken\n"), {{natsTokenVariable, "other"}}), ClusterOptionError);
}

TEST(ClusterOptions, UrlsAndTlsFilesAreCheckedTogether) {
  EXPECT_TRUE(isClusterURL("nats://nats1.example.net:4222"));
  EXPECT_TRUE(isClusterURL("tls://nats1.example.net"));
  // Credentials inside the URL are refused; they have their own sources above.
  EXPECT_FALSE(isClusterURL("tls://relay:pw@nats1.example.net:4222"));
  EXPECT_FALSE(isClusterURL("https://nats1.example.net:4222"));

  // checkClusterOptions may fill in serverName on the object it is given, so the lambda returns
  // the value after the check. Bad combinations throw before that.
  const auto check = [](std::vector<std::string> urls, std::string ca, std::string cert, std::string key,
                        std::string name) {
    ClusterOptions options;
    options.urls = std::move(urls);
    options.caFile = ca;
    options.certificateFile = cert;
    options.keyFile = key;
    options.serverName = name;
    checkClusterOptions(options);
    return options.serverName;
  };
  // The servers' certificates must carry the URLs' shared host name, or the one given.
  EXPECT_EQ(check({"tls://nats.example.net:4222", "tls://nats.example.net:4223"}, "ca", "", "", ""),
            "nats.example.net");
  EXPECT_EQ(check({"tls://a.example.net", "tls://b.example.net"}, "ca", "c", "k", "nats.example.net"),
            "nats.example.net");
  // Without TLS there is no certificate to match, so the name stays empty.
  EXPECT_EQ(check({"nats://a.example.net"}, "", "", "", ""), "");

  const struct {
    const char* what;
    std::vector<std::string> urls;
    std::string ca, cert, key, name;
  } bad[] = {
      {"mixed schemes", {"tls://a.example.net", "nats://b.example.net"}, "ca", "", "", ""},
      {"TLS without an authority", {"tls://a.example.net"}, "", "", "", ""},
      {"TLS files for nats://", {"nats://a.example.net"}, "ca", "", "", ""},
      {"a certificate without its key", {"tls://a.example.net"}, "ca", "c", "", ""},
      {"different hosts and no name", {"tls://a.example.net", "tls://b.example.net"}, "ca", "", "", ""},
      {"an IP address and no name", {"tls://10.0.0.1:4222"}, "ca", "", "", ""},
  };
  for (const auto& [what, urls, ca, cert, key, name] : bad)
    EXPECT_THROW(check(urls, ca, cert, key, name), ClusterOptionError) << what;
}

}  // namespace
}  // namespace brimvale::relay
