#pragma once

// How a cluster node reaches NATS: the servers, the node's credentials and TLS.
// Credentials never come from the command line (every local user can read it):
// they come from a file or from the environment, and no message repeats them.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::relay {

// One of: a user and password, a token, an NKey (public key and seed), or a
// NATS credentials file (a user JWT and its NKey seed, as `nsc` writes them).
struct NatsCredentials {
  std::string user;
  std::string password;
  std::string token;
  std::string nkey;
  std::string seed;
  std::filesystem::path credsFile;

  [[nodiscard]] bool empty() const {
    return user.empty() && token.empty() && nkey.empty() && credsFile.empty();
  }
};

struct ClusterOptions {
  // nats://host[:port] or tls://host[:port], all of one scheme.
  std::vector<std::string> urls;
  NatsCredentials credentials;
  // For tls://: the authorities that sign the NATS servers' certificates, the
  // name those certificates must carry, and the node's own certificate and key
  // when the servers ask for one.
  std::filesystem::path caFile;
  std::string serverName;
  std::filesystem::path certificateFile;
  std::filesystem::path keyFile;
  // libnats keeps what the socket has not taken yet in its own buffer, and a
  // NATS server that stalls without closing the connection is only noticed by
  // missed pings; past this many buffered bytes a frame is refused (its sender
  // is closed with 1013) instead of joining what would be lost with the
  // connection.
  std::size_t maxBufferedBytes = 1 << 20;

  [[nodiscard]] bool tls() const;
};

// A bad value in the cluster options; the message is translated and never
// holds a credential.
class ClusterOptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The environment variables that may hold the node's NATS credentials.
inline constexpr const char* natsUserVariable = "BRIMVALE_NATS_USER";
inline constexpr const char* natsPasswordVariable = "BRIMVALE_NATS_PASSWORD";
inline constexpr const char* natsTokenVariable = "BRIMVALE_NATS_TOKEN";
inline constexpr const char* natsNKeyVariable = "BRIMVALE_NATS_NKEY";
inline constexpr const char* natsSeedVariable = "BRIMVALE_NATS_SEED";

// The node's credentials, from `file` when given, else from the environment
// (`environment` looks a variable up: getenv in the program, a table in tests);
// none at all is allowed (a NATS server without authorization). The file is a
// NATS credentials file, or lines "name = value" with the names user,
// password, token, nkey and seed ('#' starts a comment line). Throws
// ClusterOptionError.
NatsCredentials natsCredentials(const std::optional<std::filesystem::path>& file,
                                const std::function<const char*(const char*)>& environment);

// True when the URL carries a user, password or token.
bool clusterURLHasCredentials(std::string_view url);
// True for nats://host[:port] and tls://host[:port] without credentials.
bool isClusterURL(std::string_view url);

// Checks the options together: one scheme for every URL, a CA for tls://, TLS
// files only with tls://, a certificate and its key together, and the name the
// servers' certificates must carry (by default the URLs' host when they share
// one). Throws ClusterOptionError.
void checkClusterOptions(ClusterOptions& options);

}  // namespace brimvale::relay
