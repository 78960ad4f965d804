/*
 * Turns a node's NATS settings into a form that can be handed to libnats, or refuses them with a
 * ClusterOptionError. Credentials come from one file or from environment variables, and both ways
 * of naming values end in the same check for a single complete kind. A file holding a NATS user
 * JWT is passed on by its path instead. URLs are judged one at a time for their shape, then
 * together with the TLS options, where a missing server name is filled in from the URLs' common
 * host.
 */
#include "relay_server/cluster_options.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <fstream>
#include <sstream>

#include "core/l10n.h"

namespace brimvale::relay {

namespace {

constexpr std::string_view credsMarker = "-----BEGIN NATS USER JWT-----";

// libnats writes user, password and token into its JSON greeting as they are,
// so quotes, backslashes and control characters would break (or extend) it.
bool isCredentialText(std::string_view text) {
  // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from comparing as negative numbers
  // below 0x20 where char is signed.
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '"' || c == '\\';
  });
}

// Carriage returns are stripped too, so a file with CRLF line ends reads the same: getline removes
// only the "\n".
std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// Exactly one complete kind of credentials, each value well formed.
void checkCredentials(const NatsCredentials& credentials, const std::string& source) {
  // One half is enough to count as the kind, so a password without a user is reported as
  // incomplete instead of being ignored.
  const bool userPassword = !credentials.user.empty() || !credentials.password.empty();
  const bool token = !credentials.token.empty();
  const bool nkey = !credentials.nkey.empty() || !credentials.seed.empty();
  if (int(userPassword) + int(token) + int(nkey) > 1)
    throw ClusterOptionError(
        L10n::format("%@ 只能给出一种 NATS 凭据：用户名和密码、令牌或 NKey。", {source}));
  // Builds the exception for the callers below to throw; it names the source but never the
  // rejected value.
  const auto bad = [&source] {
    return ClusterOptionError(L10n::format(
        "%@ 中的 NATS 凭据不完整或含有不允许的字符（用户名和密码须同时给出，NKey 须同时给出公钥和种子）。",
        {source}));
  };
  if (userPassword && (!isCredentialText(credentials.user) || !isCredentialText(credentials.password)))
    throw bad();
  if (token && !isCredentialText(credentials.token)) throw bad();
  // In NATS' key encoding a user's public key starts with "U" and its seed with "SU", so a swapped
  // pair or another type of key is refused here.
  if (nkey && (!isCredentialText(credentials.nkey) || !isCredentialText(credentials.seed) ||
               !credentials.nkey.starts_with('U') || !credentials.seed.starts_with("SU")))
    throw bad();
}

NatsCredentials fromFile(const std::filesystem::path& file) {
  std::ifstream stream(file);
  if (!stream.is_open()) throw ClusterOptionError(L10n::format("无法读取文件：%@", {file.string()}));
  std::stringstream whole;
  whole << stream.rdbuf();
  if (stream.bad()) throw ClusterOptionError(L10n::format("无法读取文件：%@", {file.string()}));
  NatsCredentials credentials;
  const auto text = whole.str();
  if (text.find(credsMarker) != std::string::npos) {
    // libnats reads the JWT and the seed itself (and wipes its copy of the seed).
    credentials.credsFile = file;
    return credentials;
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const auto content = trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    // Only the first "=" separates, so "token = ab=cd" gives the name "token" and the value
    // "ab=cd".
    const auto equals = content.find('=');
    const auto name = equals == std::string::npos ? content : trimmed(content.substr(0, equals));
    std::string* field = name == "user"       ? &credentials.user
                         : name == "password" ? &credentials.password
                         : name == "token"    ? &credentials.token
                         : name == "nkey"     ? &credentials.nkey
                         : name == "seed"     ? &credentials.seed
                                              : nullptr;
    // The line is not shown: it may be a credential without its name.
    if (field == nullptr || equals == std::string::npos || !field->empty())
      throw ClusterOptionError(
          L10n::format("%@ 第 %@ 行无效：应为 user、password、token、nkey 或 seed = 值（每项一次）。",
                       {file.string(), std::to_string(number)}));
    *field = trimmed(content.substr(equals + 1));
  }
  // A file of comments and blank lines passes this check, since it has no kind to find incomplete;
  // the next line refuses it.
  checkCredentials(credentials, file.string());
  if (credentials.empty()) throw ClusterOptionError(L10n::format("%@ 不含 NATS 凭据。", {file.string()}));
  return credentials;
}

}  // namespace

// Looks at the first URL only; checkClusterOptions refuses a list whose other URLs disagree with
// it.
bool ClusterOptions::tls() const {
  return !urls.empty() && urls.front().starts_with("tls://");
}

NatsCredentials natsCredentials(const std::optional<std::filesystem::path>& file,
                                const std::function<const char*(const char*)>& environment) {
  NatsCredentials credentials;
  bool any = false;
  for (const auto& [name, field] :
       {std::pair{natsUserVariable, &credentials.user},
        std::pair{natsPasswordVariable, &credentials.password},
        std::pair{natsTokenVariable, &credentials.token}, std::pair{natsNKeyVariable, &credentials.nkey},
        std::pair{natsSeedVariable, &credentials.seed}}) {
    if (const char* value = environment(name); value != nullptr) {
      *field = value;
      // A variable that is set but empty counts as well, so it also conflicts with a credentials
      // file.
      any = true;
    }
  }
  if (file) {
    // Two sources would leave the operator guessing which one is used.
    if (any)
      throw ClusterOptionError(
          L10n::text("已给出 --cluster-credentials，环境中不得再有 BRIMVALE_NATS_* 凭据。"));
    return fromFile(*file);
  }
  if (any) checkCredentials(credentials, "BRIMVALE_NATS_*");
  return credentials;
}

// False for text that does not parse, so false alone does not mean the URL is usable.
bool clusterURLHasCredentials(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->has_userinfo();
}

bool isClusterURL(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  return parsed && (parsed->scheme() == "nats" || parsed->scheme() == "tls") && !parsed->host().empty() &&
         !parsed->has_userinfo() && (parsed->path().empty() || parsed->path() == "/") &&
         !parsed->has_query() && !parsed->has_fragment();
}

// Changes its argument: under TLS, an empty serverName is filled in. Without a name to expect,
// libnats would accept any certificate that chains to the CA.
void checkClusterOptions(ClusterOptions& options) {
  const bool tls = options.tls();
  for (const auto& url : options.urls) {
    if (url.starts_with("tls://") != tls)
      throw ClusterOptionError(L10n::text("--cluster 的 URL 须全部是 nats:// 或全部是 tls://。"));
  }
  const bool files = !options.caFile.empty() || !options.certificateFile.empty() ||
                     !options.keyFile.empty() || !options.serverName.empty();
  if (!tls) {
    if (files)
      throw ClusterOptionError(
          L10n::text("--cluster-ca、--cluster-cert、--cluster-key 和 --cluster-server-name 只用于 tls:// 的 "
                     "NATS URL。"));
    return;
  }
  if (options.caFile.empty()) throw ClusterOptionError(L10n::format("缺少必需的选项：%@", {"--cluster-ca"}));
  // True when exactly one of the two is given; neither is fine, and the node then presents no
  // certificate.
  if (options.certificateFile.empty() != options.keyFile.empty())
    throw ClusterOptionError(L10n::text("--cluster-cert 和 --cluster-key 须同时给出。"));
  if (!options.serverName.empty()) return;
  // libnats checks one name for every server it connects to, also those it
  // learns from the cluster.
  std::string host;
  for (const auto& url : options.urls) {
    // host_name() is empty for an IP address, so such a URL needs an explicit server name. Hosts
    // "a.example" and "b.example" fail on the second URL, while one host with two ports passes.
    const auto parsed = boost::urls::parse_uri(url);
    const std::string name = parsed ? std::string(parsed->host_name()) : std::string();
    if (name.empty() || (!host.empty() && name != host))
      throw ClusterOptionError(
          L10n::text("--cluster 的 URL 主机名不同（或是 IP 地址）：请用 --cluster-server-name 给出 NATS "
                     "服务器证书上的名称。"));
    host = name;
  }
  // Not empty here: tls() was true, so there was at least one URL, and each gave the same name.
  options.serverName = host;
}

}  // namespace brimvale::relay
