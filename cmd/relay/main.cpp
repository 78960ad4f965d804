// brimvale-relay: the relay service and its two operator commands.
//
//   brimvale-relay serve --listen HOST:PORT --tls-cert FILE --tls-key FILE {--data DIR | --store URI |
//   --store-file FILE} [--public-enrollment] brimvale-relay dev-cert --out DIR [--host NAME]...
//   brimvale-relay issue-token {--data DIR|--store URI|--store-file FILE} [--expires-in SECONDS]
//
// The store is --data DIR (SQLite), --store postgresql://... or --store-file FILE;
// --cluster nats://... makes the relay one node of a cluster.

#include <sys/resource.h>
#include <sys/stat.h>

#ifdef BRIMVALE_RELAY_IO_URING
#include <liburing.h>
#endif

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/common/cli.h"
#include "core/crypto.h"
#include "core/l10n.h"
#include "core/protocol.h"
#include "core/version.h"
#include "relay_server/cluster.h"
#include "relay_server/dev_cert.h"
#include "relay_server/log.h"
#include "relay_server/server.h"
#include "relay_server/store.h"
#include "relay_server/web.h"

namespace {

using namespace brimvale;
using namespace brimvale::relay;

// The text holds one %@, which usageHelp fills with the default web root; a further %@ needs a
// further value there. The default numbers are typed in by hand, while the effective ones come
// from ServerConfig and from serve and issueToken, so a changed default must be changed here as
// well.
constexpr const char* usageText =
    "用法：\n"
    "  brimvale-relay serve --listen 主机:端口 --tls-cert 文件 --tls-key 文件 {--data 文件夹|--store "
    "URI|--store-file 文件} [选项]\n"
    "      运行中继，直到收到 SIGINT 或 SIGTERM\n"
    "  brimvale-relay dev-cert --out 文件夹 [--host 名称]...\n"
    "      写入开发用证书颁发机构（ca.pem）和服务器证书（cert.pem、key.pem）；默认名称为 localhost 和 "
    "127.0.0.1\n"
    "  brimvale-relay issue-token {--data 文件夹|--store URI|--store-file 文件} [--expires-in 秒数]\n"
    "      打印一个私有中继用的一次性注册令牌（默认 86400 秒内有效）\n"
    "存储（三者选一）：\n"
    "  --data 文件夹                   SQLite 存储所在的文件夹（单个中继）\n"
    "  --store postgresql://…          多个中继共用的 PostgreSQL 数据库的连接 URI，不得含密码\n"
    "  --store-file 文件               从文件读取这个 URI（可以含密码）\n"
    "      URI 未给出的项（密码、主机、用户……）由 libpq 从环境取得：PGPASSWORD、PGPASSFILE（默认 "
    "~/.pgpass）、PGSERVICE、PGHOST 等\n"
    "集群：\n"
    "  --cluster nats://主机:端口[,…]  作为集群的一个节点运行：帧、在线状态、替换和撤销经 NATS "
    "传给其他节点（URL 不得含凭据；用 tls://主机:端口 时经 TLS 连接）\n"
    "  --cluster-credentials 文件      节点的 NATS 凭据：NATS 凭据文件（.creds），或每行一项“user、password、"
    "token、nkey 或 seed = 值”；不给出时取自环境变量 BRIMVALE_NATS_USER、BRIMVALE_NATS_PASSWORD、"
    "BRIMVALE_NATS_TOKEN、BRIMVALE_NATS_NKEY、BRIMVALE_NATS_SEED\n"
    "  --cluster-ca 文件               签发 NATS 服务器证书的证书颁发机构（PEM；tls:// 时必需）\n"
    "  --cluster-cert 文件             节点的证书链（PEM），供要求客户端证书的 NATS 服务器验证\n"
    "  --cluster-key 文件              这个证书的私钥（PEM）\n"
    "  --cluster-server-name 名称      NATS 服务器证书上须有的名称（默认为 URL 的主机名）\n"
    "serve 的选项：\n"
    "  --listen 主机:端口              监听地址（端口 0 表示任选空闲端口）\n"
    "  --tls-cert 文件                 PEM 格式的证书链\n"
    "  --tls-key 文件                  PEM 格式的私钥\n"
    "  --public-enrollment             允许任何代理不用注册令牌即可注册\n"
    "  --web-root 文件夹               网页控制端的文件夹，在 / 提供（默认 "
    "%@，不存在时不提供）；启动时整个读入内存，"
    "换了文件须重启中继\n"
    "  --no-web                        不提供网页控制端（/ 回答 404）\n"
    "  --controller-origin 源          允许这个源（https://主机[:端口]，开发时也可用 http://localhost）"
    "上的网页控制端跨源调用认领接口；可重复给出\n"
    "  --max-connections 数量          同时保持的连接数（默认 6000）；超出的请求得到 503\n"
    "  --connections-per-address 数量  来自同一地址（IPv6 为同一 /64）的连接数（默认 64；0 为不限）\n"
    "  --trusted-proxy 地址[/前缀]     这个地址或网络上的负载均衡器在每个连接开头发送 PROXY 协议 v2 头，"
    "中继按头中的客户端地址计算限额和写日志；可重复给出。来自这些地址而没有有效头的连接、"
    "来自其他地址而带有头的连接都被拒绝\n"
    "  --rate-limit 每分钟次数         每个地址每分钟的 HTTP 请求数（默认 120；0 为不限）\n"
    "  --enrollments-per-hour 数量     每个地址每小时的公开注册数（默认 20；0 为不限）\n"
    "  --frame-rate 每秒帧数           每个连接每秒的帧数（默认 20；0 为不限）；超出即断开\n"
    "  --frame-burst 数量              允许超出速率的突发帧数（默认 60）\n"
    "  --send-queue 帧数               为慢速读取方排队的帧数上限（默认 64），超出即断开\n"
    "  --idle-timeout 秒数             对方静默多久后关闭连接（默认 60；中途发送 ping）\n"
    "  --handshake-timeout 秒数        TLS 握手和 HTTP 请求的时限（默认 10）\n"
    "  --drain-delay 秒数              收到 SIGTERM 后继续服务的秒数，其间 GET /readyz 回答 "
    "503，好让负载均衡器先移走新连接（默认 "
    "0）；之后停止接受连接，以 1001 关闭所有连接，最多再等 3 秒\n"
    "  --quiet                         不写日志\n"
    "GET /healthz 在进程运行时回答 200；GET /readyz 在存储可用时回答 200，否则 503（供负载均衡器检查）。\n"
    "数据库暂时不可用时，需要存储的请求得到 503，已建立的连接照常转发；数据库恢复后自动重连。\n"
    "集群节点连不上 NATS 时，/readyz 回答 503，对端在其他节点的连接以 1013 关闭，客户端随后重连到其他节点。\n"
    "退出状态：\n"
    "  0  完成\n"
    "  1  中继无法启动，或无法写入证书或令牌\n"
    "  2  未知命令或参数错误\n";

// Where the package installs the web controller; the relay serves it from there
// unless told otherwise.
constexpr const char* defaultWebRoot = BRIMVALE_RELAY_WEB_ROOT;

std::string usageHelp() {
  return L10n::format(usageText, {std::string(defaultWebRoot)});
}

// Not derived from std::exception on purpose of use: the handlers in serve, devCert and issueToken
// let it pass, so it reaches main, which prints the message with the help and returns the
// bad-input status.
struct UsageError {
  std::string message;
};

// Because this does not return, callers may use a value right after the check that calls it, as
// required() does when it dereferences its optional.
[[noreturn]] void usage(std::string message) {
  throw UsageError{std::move(message)};
}

// Options of one command in the kit's grammar (cmd/common/cli.h): `valued` take one
// value (repeatable ones collect every value), `flags` take none.
struct Options {
  // An option that was not given has no entry here, so callers ask contains() before at(). A given
  // one keeps its values in command-line order.
  std::map<std::string, std::vector<std::string>> values;
  // The constructor enters each flag name as false, so at() finds a declared flag whether or not
  // it was given; a name missing from the command's flag list would make at() throw.
  std::map<std::string, bool> flags;

  // Parsing checks names and the presence of values only. Repetition, emptiness and ranges are
  // judged later by one(), required() and number(), because whether an option may repeat depends
  // on who reads it.
  Options(const std::vector<std::string>& arguments, const std::vector<std::string>& valued,
          const std::vector<std::string>& flagNames) {
    for (const auto& name : flagNames) flags[name] = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const auto& argument = arguments[i];
      const auto [word, inlineValue] = cli::splitOption(argument);
      const std::string name(word);
      if (flags.contains(name)) {
        if (inlineValue) usage(L10n::format("选项不接受值：%@", {name}));
        flags[name] = true;
      } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
        if (inlineValue) {
          values[name].emplace_back(*inlineValue);
          continue;
        }
        if (i + 1 >= arguments.size()) usage(L10n::format("选项 %@ 缺少值。", {name}));
        // The next argument is the value whatever it looks like, even with leading dashes.
        // Advancing i here keeps the loop from reading it again as an option.
        values[name].push_back(arguments[++i]);
      } else {
        usage(L10n::format("未知的选项：%@", {argument}));
      }
    }
  }

  // Absent gives no value, while an option given with an empty value gives an empty string;
  // callers that treat the two differently rely on this. Repeatable options are read from `values`
  // directly, since a second occurrence is a usage error here.
  [[nodiscard]] std::optional<std::string> one(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    if (found->second.size() > 1) usage(L10n::format("选项 %@ 只能出现一次。", {name}));
    return found->second.front();
  }

  // An empty value counts as missing, so the returned string has at least one character.
  [[nodiscard]] std::string required(const std::string& name) const {
    auto value = one(name);
    if (!value || value->empty()) usage(L10n::format("缺少必需的选项：%@", {name}));
    return *value;
  }

  template <class Number>
  [[nodiscard]] Number number(const std::string& name, Number fallback, Number minimum,
                              Number maximum) const {
    // The fallback is returned as it is, without the range check; the limits apply to what the
    // user typed.
    const auto text = one(name);
    if (!text) return fallback;
    Number value{};
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be a number: for "10s" the conversion succeeds with 10 but stops at the
    // "s", so ptr differs from end and the value is refused. A number too large for the type sets
    // ec. Both limits are themselves allowed values.
    if (text->empty() || ec != std::errc{} || ptr != end || value < minimum || value > maximum)
      usage(L10n::format("选项 %@ 的值无效：%@", {name, *text}));
    return value;
  }
};

// "HOST:PORT", with an IPv6 host in brackets ("[::1]:0").
std::pair<std::string, std::uint16_t> listenAddress(const std::string& text) {
  // The last colon separates the port, so the colons inside an IPv6 host do no harm: "[::1]:0"
  // splits into "[::1]" and "0". A colon in first place means there is no host.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    usage(L10n::format("选项 %@ 的值无效：%@", {"--listen", text}));
  auto host = text.substr(0, colon);
  // The brackets are dropped because the server gets the bare address; serve puts them back when
  // it prints the URL. "[]:80" becomes an empty host here and is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto portText = text.substr(colon + 1);
  // Parsed in a type wider than a port, so 65536 is read in full and then refused by the range
  // check; the cast to 16 bits afterwards loses nothing. Port 0 passes and lets the system choose.
  unsigned port = 0;
  const auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (host.empty() || portText.empty() || ec != std::errc{} || ptr != portText.data() + portText.size() ||
      port > 65535)
    usage(L10n::format("选项 %@ 的值无效：%@", {"--listen", text}));
  return {host, static_cast<std::uint16_t>(port)};
}

// A relay holds one descriptor per connection; use all the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  // Only the soft limit is raised, up to the hard limit, which a process may do without
  // privileges. A failure is ignored: the relay then runs with the limit it was given.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Where the records are kept. Only one of the three store options may be given.
struct StoreChoice {
  std::optional<std::string> data;
  std::optional<std::string> connection;
  std::optional<std::string> connectionFile;
};

bool isPostgresURI(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// On return exactly one of the three fields is set, and a folder or file name is not empty.
// connectionString depends on this when it falls through to the file.
StoreChoice storeChoice(const Options& options) {
  StoreChoice choice{options.one("--data"), options.one("--store"), options.one("--store-file")};
  const int given = int(choice.data.has_value()) + int(choice.connection.has_value()) +
                    int(choice.connectionFile.has_value());
  if (given > 1) usage(L10n::text("--data、--store 和 --store-file 只能给出一个。"));
  // With no store option at all the message names --data, the simplest of the three; an empty
  // folder name is treated the same way.
  if (given == 0 || (choice.data && choice.data->empty()))
    usage(L10n::format("缺少必需的选项：%@", {"--data"}));
  if (choice.connectionFile && choice.connectionFile->empty())
    usage(L10n::format("缺少必需的选项：%@", {"--store-file"}));
  if (choice.connection) {
    // The value is not repeated in the message: it may hold a password.
    bool password = false;
    // The scheme is tested first, so connectionHasPassword sees only text that starts like a
    // PostgreSQL URI. If it cannot parse the rest it throws, which gives the same message as a
    // wrong scheme. Text with another scheme leaves password false and is refused just below.
    try {
      password = isPostgresURI(*choice.connection) && connectionHasPassword(*choice.connection);
    } catch (const StoreError&) {
      usage(L10n::format("选项 %@ 的值不是 PostgreSQL 连接 URI（postgresql://…）。", {"--store"}));
    }
    if (!isPostgresURI(*choice.connection))
      usage(L10n::format("选项 %@ 的值不是 PostgreSQL 连接 URI（postgresql://…）。", {"--store"}));
    if (password)
      usage(
          L10n::text("--store 的 URI 不得含密码：命令行对本机的其他用户可见。请把 URI 写进文件并用 "
                     "--store-file 给出，或通过 PGPASSWORD 或 PGPASSFILE（~/.pgpass）提供密码。"));
  }
  return choice;
}

// The PostgreSQL connection the choice names, empty for SQLite. A connection
// file holds the URI on its first line (surrounding white space is ignored);
// its content is never shown.
std::string connectionString(const StoreChoice& choice) {
  // Called within the try blocks of serve and issueToken, so a file that cannot be read ends with
  // the refused status and not with the usage text.
  if (choice.data) return {};
  if (choice.connection) return *choice.connection;
  std::ifstream file(*choice.connectionFile);
  std::string connection;
  // An empty file fails here too, since getline finds no character to extract.
  if (!file || !std::getline(file, connection))
    throw StoreError(L10n::format("无法读取文件：%@", {*choice.connectionFile}));
  const auto begin = connection.find_first_not_of(" \t\r");
  const auto end = connection.find_last_not_of(" \t\r");
  connection = begin == std::string::npos ? std::string() : connection.substr(begin, end - begin + 1);
  if (!isPostgresURI(connection))
    throw StoreError(
        L10n::format("%@ 不含 PostgreSQL 连接 URI（postgresql://…）。", {*choice.connectionFile}));
  return connection;
}

// The NATS servers of --cluster, separated by commas. A URL is not repeated in
// a message: it may hold credentials.
std::vector<std::string> clusterURLs(const Options& options) {
  // An empty list means that the relay is not part of a cluster; clusterOptions and serve both
  // test for that.
  const auto list = options.one("--cluster");
  if (!list) return {};
  std::vector<std::string> urls;
  std::string_view rest = *list;
  // The piece before each comma is added, then the last one, so "a,b" gives "a" and "b". An empty
  // value gives one empty entry, which has to pass the URL checks like the others and does not
  // stand for "no cluster".
  for (;;) {
    const auto comma = rest.find(',');
    urls.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const auto& url : urls) {
    // Credentials are tested before the form of the URL, so a URL that holds them gets the message
    // that explains why they do not belong on the command line.
    if (clusterURLHasCredentials(url))
      usage(L10n::text("--cluster 的 URL 不得含用户名、密码或令牌：命令行对本机的其他用户可见。"));
    if (!isClusterURL(url))
      usage(L10n::format("选项 %@ 的值不是 NATS URL（nats:// 或 tls://主机:端口）。", {"--cluster"}));
  }
  return urls;
}

// --cluster with its TLS options (credentials are read later, with the other
// files the node needs to start).
ClusterOptions clusterOptions(const Options& options) {
  ClusterOptions cluster;
  cluster.urls = clusterURLs(options);
  // These options mean nothing without --cluster, so giving one alone is an error, not silently
  // ignored. Presence is what counts: an option with an empty value is also a given one.
  const bool any = options.one("--cluster-credentials") || options.one("--cluster-ca") ||
                   options.one("--cluster-cert") || options.one("--cluster-key") ||
                   options.one("--cluster-server-name");
  if (cluster.urls.empty()) {
    if (any) usage(L10n::format("缺少必需的选项：%@", {"--cluster"}));
    return cluster;
  }
  // In these fields an empty string stands for "not given".
  cluster.caFile = options.one("--cluster-ca").value_or("");
  cluster.certificateFile = options.one("--cluster-cert").value_or("");
  cluster.keyFile = options.one("--cluster-key").value_or("");
  cluster.serverName = options.one("--cluster-server-name").value_or("");
  // The combination is checked while the command line is still being read, so a mistake in it ends
  // with the usage text and the bad-input status, before any store is opened.
  try {
    checkClusterOptions(cluster);
  } catch (const ClusterOptionError& error) {
    usage(error.what());
  }
  return cluster;
}

// The web controller's folder, or none: --no-web, or no --web-root and nothing
// installed at the default place (a relay built without the web controller).
// A folder named with --web-root must be usable, or the relay does not start.
std::optional<std::filesystem::path> webRoot(const Options& options) {
  const auto chosen = options.one("--web-root");
  // This is tested before --no-web takes effect; otherwise a folder the user named would be
  // dropped without a word.
  if (chosen && options.flags.at("--no-web")) usage(L10n::text("--web-root 和 --no-web 只能给出一个。"));
  if (options.flags.at("--no-web")) return std::nullopt;
  if (chosen) {
    if (chosen->empty()) usage(L10n::format("选项 %@ 的值无效：%@", {"--web-root", *chosen}));
    return std::filesystem::path(*chosen);
  }
  // The overload with an error code does not throw: a default folder that cannot be examined
  // counts as missing, and the relay starts without the web controller.
  std::error_code ignored;
  if (!std::filesystem::exists(defaultWebRoot, ignored)) {
    logEvent("web-off", {{"folder", defaultWebRoot}, {"reason", "missing"}});
    return std::nullopt;
  }
  return std::filesystem::path(defaultWebRoot);
}

std::vector<std::string> controllerOrigins(const Options& options) {
  std::vector<std::string> origins;
  // at() would throw for an option that was not given, so its absence is answered first with an
  // empty list.
  if (!options.values.contains("--controller-origin")) return origins;
  for (const auto& text : options.values.at("--controller-origin")) {
    // What is kept is the result of controllerOrigin, not the text as typed. The first value it
    // does not accept ends the command.
    const auto origin = controllerOrigin(text);
    if (!origin)
      usage(L10n::format("选项 %@ 的值不是源（https://主机[:端口]，或 http://localhost[:端口]）：%@",
                         {"--controller-origin", text}));
    origins.push_back(*origin);
  }
  return origins;
}

// A relay built for io_uring cannot serve where the kernel refuses it (io_uring_disabled,
// or a container's seccomp profile): Asio would only fail later with a bare
// "io_uring_queue_init". There is no falling back to epoll inside this binary, since
// Asio is compiled for one reactor, and silently running another build would hide
// that the chosen one is not in effect; so the relay names the cause and stops.
std::optional<std::string> ioUringRefused() {
#ifdef BRIMVALE_RELAY_IO_URING
  // The probe sets up a ring with one entry and releases it at once. On failure liburing returns a
  // negated errno value, hence the sign change before strerror. In a build without io_uring the
  // whole probe drops out and the answer is no refusal.
  io_uring ring{};
  if (const int result = io_uring_queue_init(1, &ring, 0); result < 0) return std::strerror(-result);
  io_uring_queue_exit(&ring);
#endif
  return std::nullopt;
}

// The order is deliberate in effect: the options are checked first and fail with the usage text,
// then the system is probed and prepared, and only then are the store and the server opened, whose
// failures give the refused status.
int serve(const std::vector<std::string>& arguments) {
  const Options options(arguments,
                        {"--listen",
                         "--tls-cert",
                         "--tls-key",
                         "--data",
                         "--store",
                         "--store-file",
                         "--max-connections",
                         "--connections-per-address",
                         "--rate-limit",
                         "--enrollments-per-hour",
                         "--frame-rate",
                         "--frame-burst",
                         "--send-queue",
                         "--idle-timeout",
                         "--handshake-timeout",
                         "--drain-delay",
                         "--cluster",
                         "--cluster-credentials",
                         "--cluster-ca",
                         "--cluster-cert",
                         "--cluster-key",
                         "--cluster-server-name",
                         "--web-root",
                         "--controller-origin",
                         "--trusted-proxy"},
                        {"--public-enrollment", "--quiet", "--no-web"});
  ServerConfig config;
  const auto listen = options.required("--listen");
  std::tie(config.host, config.port) = listenAddress(listen);
  config.certificateFile = options.required("--tls-cert");
  config.privateKeyFile = options.required("--tls-key");
  const auto choice = storeChoice(options);
  config.cluster = clusterOptions(options);
  config.publicEnrollment = options.flags.at("--public-enrollment");
  // The current value of the config field is passed as the fallback, so ServerConfig is where this
  // default lives. The minimum is 1 here; options for which 0 means unlimited, such as
  // --connections-per-address, have a minimum of 0.
  config.maxConnections =
      options.number<std::size_t>("--max-connections", config.maxConnections, 1, 1'000'000);
  config.connectionsPerAddress =
      options.number<std::size_t>("--connections-per-address", config.connectionsPerAddress, 0, 1'000'000);
  if (options.values.contains("--trusted-proxy"))
    for (const auto& text : options.values.at("--trusted-proxy"))
      if (!config.trustedProxies.add(text))
        usage(L10n::format("选项 %@ 的值无效：%@", {"--trusted-proxy", text}));
  config.requestsPerMinute =
      options.number<std::size_t>("--rate-limit", config.requestsPerMinute, 0, 1'000'000'000);
  config.enrollmentsPerHour =
      options.number<std::size_t>("--enrollments-per-hour", config.enrollmentsPerHour, 0, 1'000'000'000);
  config.framesPerSecond = options.number<double>("--frame-rate", config.framesPerSecond, 0, 1e9);
  config.frameBurst = options.number<double>("--frame-burst", config.frameBurst, 1, 1e9);
  config.sendQueueFrames = options.number<std::size_t>("--send-queue", config.sendQueueFrames, 1, 1'000'000);
  // The config holds milliseconds and the option takes seconds. The default is divided by 1000 to
  // serve as the fallback, so 60000 becomes 60, and assigning std::chrono::seconds converts it
  // back. The handshake timeout below works the same way.
  config.idleTimeout = std::chrono::seconds(
      options.number<std::int64_t>("--idle-timeout", config.idleTimeout.count() / 1000, 1, 86400));
  config.handshakeTimeout = std::chrono::seconds(
      options.number<std::int64_t>("--handshake-timeout", config.handshakeTimeout.count() / 1000, 1, 3600));
  config.drainDelay = std::chrono::seconds(options.number<std::int64_t>("--drain-delay", 0, 0, 3600));
  // This must come before webRoot, which may log that the web controller is off; in the other
  // order --quiet would still let that line through.
  if (options.flags.at("--quiet")) setLogging(false);
  // An empty path stands for "no web controller".
  config.webRoot = webRoot(options).value_or(std::filesystem::path());
  config.controllerOrigins = controllerOrigins(options);

  // Asked before the server is built, so that the user gets the cause and the ways out in place of
  // a general start failure.
  if (const auto refused = ioUringRefused()) {
    std::cerr << L10n::format(
                     "这个中继按 io_uring 构建，但本机拒绝了 io_uring（%@）；请允许 io_uring"
                     "（sysctl kernel.io_uring_disabled=0；容器中还须 seccomp 放行 io_uring_setup），"
                     "或改用按 epoll 构建的中继",
                     {*refused})
              << '\n';
    return cli::kExitRefused;
  }
  // Done before the server exists, so the higher limit already holds for its first descriptors.
  raiseDescriptorLimit();
  // Under a file size limit a write past it must fail (and be answered 503)
  // instead of ending the relay.
  std::signal(SIGXFSZ, SIG_IGN);
  // The optional lets the server be built inside the try block and still live after it. Thus the
  // message about a failed start covers construction only, and run() is called outside the
  // handler.
  std::optional<RelayServer> server;
  try {
    // One of these two fields is empty: a folder leaves the connection empty and selects SQLite,
    // and a PostgreSQL URI leaves the folder empty.
    config.dataDirectory = choice.data.value_or("");
    config.storeConnection = connectionString(choice);
    // Credentials are read only for a cluster node. Without a file, natsCredentials gets no path
    // and can look names up through the function passed to it, which reads the environment. A
    // failure here is a failed start, not a usage error.
    if (!config.cluster.urls.empty()) {
      const auto file = options.one("--cluster-credentials");
      config.cluster.credentials =
          natsCredentials(file ? std::optional<std::filesystem::path>(*file) : std::nullopt,
                          [](const char* name) { return static_cast<const char*>(std::getenv(name)); });
    }
    server.emplace(config);
  } catch (const std::exception& error) {
    std::cerr << L10n::format("中继服务无法启动：%@", {std::string(error.what())}) << '\n';
    return cli::kExitRefused;
  }
  // A colon in the host marks an IPv6 address, whose brackets listenAddress removed. A URL needs
  // them, so "::1" is printed as "[::1]".
  const bool ipv6 = config.host.find(':') != std::string::npos;
  const auto host = ipv6 ? "[" + config.host + "]" : config.host;
  // The port is asked of the server because with port 0 the config does not hold the real one.
  // std::endl flushes, so a program reading this through a pipe sees the line while the relay is
  // running.
  std::cout << "listening on https://" << host << ':' << server->port() << std::endl;
  logEvent("listening", {{"port", std::to_string(server->port())},
                         {"public-enrollment", config.publicEnrollment ? "on" : "off"}});
  server->run(true);
  return cli::kExitSuccess;
}

int devCert(const std::vector<std::string>& arguments) {
  const Options options(arguments, {"--out", "--host"}, {});
  const auto out = options.required("--out");
  auto names = options.values.contains("--host") ? options.values.at("--host") : std::vector<std::string>{};
  if (names.empty()) names = {"localhost", "127.0.0.1"};
  // The names are all checked before anything is written, so a bad one leaves no certificates made
  // for part of the list.
  for (const auto& name : names) {
    if (!isCertificateName(name)) usage(L10n::format("选项 %@ 的值无效：%@", {"--host", name}));
  }
  try {
    writeDevelopmentCertificates(out, names);
  } catch (const std::exception& error) {
    std::cerr << L10n::format("无法生成开发证书：%@", {std::string(error.what())}) << '\n';
    return cli::kExitRefused;
  }
  return cli::kExitSuccess;
}

int issueToken(const std::vector<std::string>& arguments) {
  const Options options(arguments, {"--data", "--store", "--store-file", "--expires-in"}, {});
  const auto choice = storeChoice(options);
  // The upper limit is ten years of 365 days, 315360000 seconds. The LL suffix makes the product
  // 64 bits wide, and the later conversion to milliseconds stays far within that type.
  const auto expiresIn = options.number<std::int64_t>("--expires-in", 86400, 0, 10LL * 365 * 86400);
  try {
    auto store = Store::open(choice.data.value_or(""), connectionString(choice));
    const auto token = DeviceCrypto::randomSecret();
    // The store receives only the hash, so the printed line is the one place where the token
    // itself appears. Recording comes before printing: if the store fails, no token is shown that
    // the relay would not know. Expiry is in milliseconds, so the default 86400 seconds adds
    // 86400000 to the present time.
    store.addEnrollmentToken(DeviceCrypto::tokenHash(token), Time::now() + expiresIn * 1000);
    // Standard output carries the token alone and errors go to standard error, so a script can
    // capture it directly.
    std::cout << token << std::endl;
  } catch (const std::exception& error) {
    std::cerr << L10n::format("无法签发注册令牌：%@", {std::string(error.what())}) << '\n';
    return cli::kExitRefused;
  }
  return cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  try {
    // This check must precede the next lines: without a first element, all.begin() + 1 and
    // all.front() would be undefined behaviour.
    if (all.empty()) usage(L10n::text("缺少命令。"));
    const std::vector<std::string> arguments(all.begin() + 1, all.end());
    const auto& command = all.front();
    if (command == "--version") {
      std::cout << "brimvale-relay " BRIMVALE_VERSION "\n";
      return cli::kExitSuccess;
    }
    if (command == "--help" || command == "-h") {
      std::cout << usageHelp();
      return cli::kExitSuccess;
    }
    if (command == "serve") return serve(arguments);
    if (command == "dev-cert") return devCert(arguments);
    if (command == "issue-token") return issueToken(arguments);
    // usage throws, so the try block ends in a return or an exception on each path, and no return
    // is needed after it.
    usage(L10n::format("未知的命令：%@", {command}));
  } catch (const UsageError& error) {
    std::cerr << error.message << '\n' << usageHelp();
    return cli::kExitBadInput;
  }
}
