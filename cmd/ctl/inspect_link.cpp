// inspect-link: reads one pairing link and shows what it offers, without pairing.
// Only the public fields are ever printed: the pair secret, the pair token and the
// route token stay inside this process.

#include <boost/json.hpp>
#include <ostream>

#include "cmd/ctl/cli.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/l10n.h"
#include "core/pairing.h"
#include "core/protocol.h"

namespace brimvale::ctl {

namespace {

// Far above any acceptable link (4096 bytes after trimming) while leaving room for
// white space around it; anything longer is refused without being read to the end.
constexpr std::size_t kInputLimit = 1 << 20;

// Floor division; the offer is current here, so this is between 0 and 305.
std::int64_t secondsLeft(std::int64_t expiresAt, std::int64_t now) {
  return (expiresAt - now) / 1000;
}

void printRefusal(Streams& streams, bool asJSON, std::string_view caseName, const std::string& description) {
  if (asJSON) {
    streams.out << json::serialize(boost::json::object{{"error", caseName}, {"message", description}})
                << "\n";
  } else {
    streams.err << description << "\n";
  }
}

int run(Arguments arguments, Streams& streams) {
  const auto options = parseOptions(arguments, {{"--json", false}, {"--link-file", true}});
  if (!options.positional.empty()) {
    throw UsageError(L10n::text("配对链接不能写在命令行上，请通过标准输入或 --link-file 提供。"));
  }
  const bool asJSON = options.has("--json");
  bool truncated = false;
  const std::string input = readInput(streams, options.value("--link-file"), kInputLimit, truncated);

  const std::int64_t now = Time::now();
  PairingPayload payload;
  try {
    if (truncated) fail(ProtocolError::Code::invalidPairing);
    payload = PairingPayload::parse(input, now);
  } catch (const ProtocolError& error) {
    printRefusal(streams, asJSON, error.caseName(), error.errorDescription());
    return kExitBadInput;
  }

  const std::int64_t left = secondsLeft(payload.expiresAt, now);
  // parse() accepted the agent key, so it always has a fingerprint (71 characters).
  const std::string fingerprint = DeviceCrypto::fingerprint(payload.agentPublicKey).value_or("");
  if (asJSON) {
    const boost::json::object fields{
        {"version", payload.version},
        {"relay", payload.relay},
        {"deviceID", payload.deviceID},
        {"name", payload.name},
        {"expiresAt", payload.expiresAt},
        {"expires", isoTime(payload.expiresAt)},
        {"secondsLeft", left},
        {"agentFingerprint", fingerprint},
    };
    streams.out << json::serialize(fields) << "\n";
    return kExitSuccess;
  }
  streams.out << L10n::format("版本：%lld", {payload.version}) << "\n"
              << L10n::format("中继：%@", {payload.relay}) << "\n"
              << L10n::format("设备标识：%@", {payload.deviceID}) << "\n"
              << L10n::format("名称：%@", {printable(payload.name)}) << "\n"
              << L10n::format("到期时间：%@（剩余 %lld 秒）", {isoTime(payload.expiresAt), left}) << "\n"
              << L10n::format("配对密钥指纹：%@", {fingerprint}) << "\n";
  return kExitSuccess;
}

const VerbRegistration registration{{
    .name = "inspect-link",
    .summaryKey = "检查配对链接并显示其中的公开信息",
    .usageKey = "用法：brimvale-ctl inspect-link [--json] [--link-file 文件]\n"
                "从标准输入（或用 --link-file 指定的文件）读取一个配对链接，按当前时间检查它，\n"
                "并显示版本、中继、设备标识、名称和到期时间。配对密钥和令牌从不显示。\n"
                "  --json        输出一个 JSON 对象；被拒绝时输出 {\"error\": 错误名称, \"message\": 说明}\n"
                "  --link-file   从这个文件读取链接，而不是标准输入\n"
                "退出状态：0 链接有效；2 链接被拒绝或用法错误。",
    .run = run,
}};

}  // namespace

}  // namespace brimvale::ctl
