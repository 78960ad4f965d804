// brimvale-relay: the relay service and its two operator commands.
//
//   brimvale-relay serve --listen HOST:PORT --tls-cert FILE --tls-key FILE --data DIR [--public-enrollment]
//   brimvale-relay dev-cert --out DIR [--host NAME]...
//   brimvale-relay issue-token --data DIR [--expires-in SECONDS]

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/l10n.h"
#include "core/protocol.h"
#include "relay_server/dev_cert.h"
#include "relay_server/log.h"
#include "relay_server/server.h"
#include "relay_server/store.h"

namespace {

using namespace brimvale;
using namespace brimvale::relay;

constexpr const char* usageText =
    "  brimvale-relay serve --listen HOST:PORT --tls-cert FILE --tls-key FILE --data DIR "
    "[--public-enrollment]\n"
    "        [--max-connections N] [--connections-per-address N] [--rate-limit PER_MINUTE]\n"
    "        [--enrollments-per-hour N] [--frame-rate PER_SECOND] [--frame-burst N]\n"
    "        [--send-queue FRAMES] [--idle-timeout SECONDS] [--handshake-timeout SECONDS] [--quiet]\n"
    "  brimvale-relay dev-cert --out DIR [--host NAME]...\n"
    "  brimvale-relay issue-token --data DIR [--expires-in SECONDS]\n";

struct UsageError {
  std::string message;
};

[[noreturn]] void usage(std::string message) {
  throw UsageError{std::move(message)};
}

// Options of one command: `valued` take one value (repeatable ones collect
// every value), `flags` take none.
struct Options {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> flags;

  Options(const std::vector<std::string>& arguments, const std::vector<std::string>& valued,
          const std::vector<std::string>& flagNames) {
    for (const auto& name : flagNames) flags[name] = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const auto& argument = arguments[i];
      if (flags.contains(argument)) {
        flags[argument] = true;
      } else if (std::find(valued.begin(), valued.end(), argument) != valued.end()) {
        if (i + 1 >= arguments.size()) usage(L10n::format("选项 %@ 缺少值。", {argument}));
        values[argument].push_back(arguments[++i]);
      } else {
        usage(L10n::format("未知的选项：%@", {argument}));
      }
    }
  }

  [[nodiscard]] std::optional<std::string> one(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    if (found->second.size() > 1) usage(L10n::format("选项 %@ 只能出现一次。", {name}));
    return found->second.front();
  }

  [[nodiscard]] std::string required(const std::string& name) const {
    auto value = one(name);
    if (!value || value->empty()) usage(L10n::format("缺少必需的选项：%@", {name}));
    return *value;
  }

  template <class Number>
  [[nodiscard]] Number number(const std::string& name, Number fallback, Number minimum,
                              Number maximum) const {
    const auto text = one(name);
    if (!text) return fallback;
    Number value{};
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (text->empty() || ec != std::errc{} || ptr != end || value < minimum || value > maximum)
      usage(L10n::format("选项 %@ 的值无效：%@", {name, *text}));
    return value;
  }
};

// "HOST:PORT", with an IPv6 host in brackets ("[::1]:0").
std::pair<std::string, std::uint16_t> listenAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    usage(L10n::format("选项 %@ 的值无效：%@", {"--listen", text}));
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto portText = text.substr(colon + 1);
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
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int serve(const std::vector<std::string>& arguments) {
  const Options options(
      arguments,
      {"--listen", "--tls-cert", "--tls-key", "--data", "--max-connections", "--connections-per-address",
       "--rate-limit", "--enrollments-per-hour", "--frame-rate", "--frame-burst", "--send-queue",
       "--idle-timeout", "--handshake-timeout"},
      {"--public-enrollment", "--quiet"});
  ServerConfig config;
  const auto listen = options.required("--listen");
  std::tie(config.host, config.port) = listenAddress(listen);
  config.certificateFile = options.required("--tls-cert");
  config.privateKeyFile = options.required("--tls-key");
  config.dataDirectory = options.required("--data");
  config.publicEnrollment = options.flags.at("--public-enrollment");
  config.maxConnections =
      options.number<std::size_t>("--max-connections", config.maxConnections, 1, 1'000'000);
  config.connectionsPerAddress =
      options.number<std::size_t>("--connections-per-address", config.connectionsPerAddress, 0, 1'000'000);
  config.requestsPerMinute =
      options.number<std::size_t>("--rate-limit", config.requestsPerMinute, 0, 1'000'000'000);
  config.enrollmentsPerHour =
      options.number<std::size_t>("--enrollments-per-hour", config.enrollmentsPerHour, 0, 1'000'000'000);
  config.framesPerSecond = options.number<double>("--frame-rate", config.framesPerSecond, 0, 1e9);
  config.frameBurst = options.number<double>("--frame-burst", config.frameBurst, 1, 1e9);
  config.sendQueueFrames = options.number<std::size_t>("--send-queue", config.sendQueueFrames, 1, 1'000'000);
  config.idleTimeout = std::chrono::seconds(
      options.number<std::int64_t>("--idle-timeout", config.idleTimeout.count() / 1000, 1, 86400));
  config.handshakeTimeout = std::chrono::seconds(
      options.number<std::int64_t>("--handshake-timeout", config.handshakeTimeout.count() / 1000, 1, 3600));
  if (options.flags.at("--quiet")) setLogging(false);

  raiseDescriptorLimit();
  // Under a file size limit a write past it must fail (and be answered 503)
  // instead of ending the relay.
  std::signal(SIGXFSZ, SIG_IGN);
  std::optional<RelayServer> server;
  try {
    server.emplace(config);
  } catch (const std::exception& error) {
    std::cerr << L10n::format("中继服务无法启动：%@", {std::string(error.what())}) << '\n';
    return 1;
  }
  const bool ipv6 = config.host.find(':') != std::string::npos;
  const auto host = ipv6 ? "[" + config.host + "]" : config.host;
  std::cout << "listening on https://" << host << ':' << server->port() << std::endl;
  logEvent("listening", {{"port", std::to_string(server->port())},
                         {"public-enrollment", config.publicEnrollment ? "on" : "off"}});
  server->run(true);
  return 0;
}

int devCert(const std::vector<std::string>& arguments) {
  const Options options(arguments, {"--out", "--host"}, {});
  const auto out = options.required("--out");
  auto names = options.values.contains("--host") ? options.values.at("--host") : std::vector<std::string>{};
  if (names.empty()) names = {"localhost", "127.0.0.1"};
  for (const auto& name : names) {
    if (!isCertificateName(name)) usage(L10n::format("选项 %@ 的值无效：%@", {"--host", name}));
  }
  try {
    writeDevelopmentCertificates(out, names);
  } catch (const std::exception& error) {
    std::cerr << L10n::format("无法生成开发证书：%@", {std::string(error.what())}) << '\n';
    return 1;
  }
  return 0;
}

int issueToken(const std::vector<std::string>& arguments) {
  const Options options(arguments, {"--data", "--expires-in"}, {});
  const auto data = options.required("--data");
  const auto expiresIn = options.number<std::int64_t>("--expires-in", 86400, 0, 10LL * 365 * 86400);
  try {
    auto store = Store::open(data);
    const auto token = DeviceCrypto::randomSecret();
    store.addEnrollmentToken(DeviceCrypto::tokenHash(token), Time::now() + expiresIn * 1000);
    std::cout << token << std::endl;
  } catch (const std::exception& error) {
    std::cerr << L10n::format("无法签发注册令牌：%@", {std::string(error.what())}) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  try {
    if (all.empty()) usage(L10n::text("缺少命令。"));
    const std::vector<std::string> arguments(all.begin() + 1, all.end());
    const auto& command = all.front();
    if (command == "--version") {
      std::cout << "brimvale-relay " BRIMVALE_VERSION "\n";
      return 0;
    }
    if (command == "--help" || command == "-h") {
      std::cout << L10n::text("用法：") << '\n' << usageText;
      return 0;
    }
    if (command == "serve") return serve(arguments);
    if (command == "dev-cert") return devCert(arguments);
    if (command == "issue-token") return issueToken(arguments);
    usage(L10n::format("未知的命令：%@", {command}));
  } catch (const UsageError& error) {
    std::cerr << error.message << '\n' << L10n::text("用法：") << '\n' << usageText;
    return 2;
  }
}
