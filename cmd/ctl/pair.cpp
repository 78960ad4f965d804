// pair: accepts a pairing link, claims the agent at its relay, introduces this
// controller with the pairing hello and waits for the agent's sealed answer. The
// link comes from standard input or --link-file, never from the command line: it
// holds the one-time pair secret and pair token.

#include <unistd.h>

#include <boost/json.hpp>
#include <optional>
#include <ostream>

#include "cmd/ctl/cli.h"
#include "cmd/ctl/controller.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/l10n.h"
#include "keychain/keychain_store.h"
#include "relay_client/relay_api.h"

namespace brimvale::ctl {

namespace {

constexpr std::size_t kInputLimit = 1 << 20;

int run(Arguments arguments, Streams& streams) {
  bool asJSON = false;
  try {
    const auto options = parseOptions(arguments, {{"--json", false}, {"--link-file", true}});
    asJSON = options.has("--json");
    if (!options.positional.empty()) {
      throw UsageError(L10n::text("配对链接不能写在命令行上，请通过标准输入或 --link-file 提供。"));
    }
    bool truncated = false;
    const std::string input = readInput(streams, options.value("--link-file"), kInputLimit, truncated);
    if (truncated) fail(ProtocolError::Code::invalidPairing);
    const PairingPayload payload = PairingPayload::parse(input, Time::now());

    // A record kept for this very offer holds the token the relay may already have
    // recorded (a claim whose answer was lost): it is claimed again with the same
    // token, never with a new one that would burn the pairing code.
    const KeychainStore keychain;
    const auto kept = keychain.load<ControllerCredentials>(payload.deviceID);
    const bool sameOffer = kept && kept->pairing == payload;
    if (sameOffer && kept->paired) {
      return report(
          streams, asJSON,
          Failure{kExitRefused, "alreadyPaired", L10n::text("本机已经用这个配对链接与这台设备配对。"), {}});
    }
    ControllerCredentials credentials = sameOffer ? *kept : DeviceCrypto::newController(payload);
    // Entered in the index first, so that `forget` reaches every keychain item
    // written here; then the token is kept before the relay hears of it.
    DeviceIndex::put({credentials.pairing.deviceID, credentials.pairing.name, credentials.pairing.relay});
    keychain.save(credentials, credentials.pairing.deviceID);

    const bool showProgress = !asJSON && ::isatty(STDERR_FILENO) == 1;
    Message reply;
    runOnContext([&](boost::asio::any_io_executor executor) -> boost::asio::awaitable<void> {
      auto claiming = RelayAPI::claim(credentials);
      co_await std::move(claiming);
      AgentLink link(executor, credentials, showProgress);
      auto pairing = link.pair();
      reply = co_await std::move(pairing);
    });
    // The agent has answered: the pairing stands whether or not this computer can
    // record it, and the next successful exchange records it (markPaired).
    credentials.paired = true;
    std::optional<std::string> notRecorded;
    try {
      keychain.save(credentials, credentials.pairing.deviceID);
    } catch (...) {
      notRecorded = L10n::format(
          "已与这台设备配对，但本机未能记录配对已完成：%@ 下次成功运行 brimvale-ctl status 时会自动补记。",
          {describeFailure(std::current_exception()).message});
    }

    const std::string agentFingerprint = DeviceCrypto::fingerprint(payload.agentPublicKey).value_or("");
    const std::string controllerFingerprint =
        DeviceCrypto::fingerprint(DeviceCrypto::publicKey(credentials.privateKey)).value_or("");
    if (asJSON) {
      boost::json::object object{
          {"paired", true},
          {"deviceID", payload.deviceID},
          {"name", payload.name},
          {"relay", payload.relay},
          {"agentFingerprint", agentFingerprint},
          {"controllerFingerprint", controllerFingerprint},
      };
      if (reply.deviceInfo) object["device"] = deviceJSON(*reply.deviceInfo);
      object["recorded"] = !notRecorded;
      if (notRecorded) object["warning"] = *notRecorded;
      streams.out << json::serialize(object) << "\n";
      return kExitSuccess;
    }
    streams.out << L10n::format("已与 %@ 配对。", {printable(payload.name)}) << "\n"
                << L10n::format("设备标识：%@", {payload.deviceID}) << "\n";
    if (reply.deviceInfo) printDevice(streams.out, *reply.deviceInfo);
    streams.out << L10n::text("请确认两台设备上显示的密钥指纹一致：") << "\n"
                << L10n::format("对方密钥指纹：%@", {agentFingerprint}) << "\n"
                << L10n::format("本机密钥指纹：%@", {controllerFingerprint}) << "\n";
    if (notRecorded) streams.err << *notRecorded << "\n";
    return kExitSuccess;
  } catch (...) {
    return report(streams, asJSON, describeFailure(std::current_exception()));
  }
}

const VerbRegistration registration{{
    .name = "pair",
    .summaryKey = "用配对链接与设备配对",
    .usageKey = "用法：brimvale-ctl pair [--json] [--link-file 文件]\n"
                "从标准输入（或用 --link-file 指定的文件）读取配对链接，在中继认领设备，\n"
                "发送配对问候并等待设备确认（最多 12 秒）。凭据保存在 Secret Service 中。\n"
                "成功后显示对方设备的描述以及双方的密钥指纹，请在两台设备上核对。\n"
                "  --json        输出一个 JSON 对象；失败时输出 {\"error\": 错误名称, \"message\": 说明}\n"
                "  --link-file   从这个文件读取链接，而不是标准输入\n"
                "退出状态：0 已配对；1 被拒绝；2 链接无效或用法错误；3 中继或设备未及时应答。",
    .run = run,
}};

}  // namespace

}  // namespace brimvale::ctl
