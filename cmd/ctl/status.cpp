// status and lock: ask a paired agent for its lock state, and lock it. A lock is
// only requested after a fresh status says the agent is calibrated and knows its
// state; the command carries back the boot identifier and revision just seen, so
// the agent refuses it if anything changed in between.

#include <unistd.h>

#include <boost/json.hpp>
#include <ostream>

#include "cmd/ctl/cli.h"
#include "cmd/ctl/controller.h"
#include "core/controller_policy.h"
#include "core/json.h"
#include "core/l10n.h"

namespace brimvale::ctl {

namespace {

Message statusRequest(const std::string& deviceID) {
  Message request(deviceID, MessageKind::statusRequest, Time::now());
  request.deviceInfo = localDescription();
  return request;
}

// What status and lock both start from: the options, the chosen device, its
// credentials, and whether a progress line may go to the terminal. `asJSON` is set
// before anything can fail, so a failure is reported in the requested form.
struct DeviceCall {
  DeviceEntry device;
  ControllerCredentials credentials;
  bool showProgress = false;
};

DeviceCall prepareDeviceCall(Arguments arguments, bool& asJSON) {
  const auto options = parseOptions(arguments, {{"--json", false}});
  asJSON = options.has("--json");
  DeviceCall call{chooseDevice(options.positional), {}, !asJSON && ::isatty(STDERR_FILENO) == 1};
  call.credentials = loadCredentials(call.device);
  return call;
}

int runStatus(Arguments arguments, Streams& streams) {
  bool asJSON = false;
  try {
    const DeviceCall call = prepareDeviceCall(arguments, asJSON);
    const DeviceEntry& device = call.device;
    const ControllerCredentials& credentials = call.credentials;
    const bool showProgress = call.showProgress;
    Message status;
    runOnContext([&](boost::asio::any_io_executor executor) -> boost::asio::awaitable<void> {
      AgentLink link(executor, credentials, showProgress);
      auto exchanging = link.exchange(statusRequest(device.deviceID), MessageKind::status);
      status = co_await std::move(exchanging);
    });
    markPaired(credentials);
    if (asJSON) {
      streams.out << json::serialize(snapshotJSON(status)) << "\n";
    } else {
      streams.out << L10n::format("设备标识：%@", {status.deviceID}) << "\n";
      printSnapshot(streams.out, status);
    }
    return kExitSuccess;
  } catch (...) {
    return report(streams, asJSON, describeFailure(std::current_exception()));
  }
}

int runLock(Arguments arguments, Streams& streams) {
  bool asJSON = false;
  try {
    const DeviceCall call = prepareDeviceCall(arguments, asJSON);
    const DeviceEntry& device = call.device;
    const ControllerCredentials& credentials = call.credentials;
    const bool showProgress = call.showProgress;
    Message result;
    bool allowed = true;
    runOnContext([&](boost::asio::any_io_executor executor) -> boost::asio::awaitable<void> {
      AgentLink link(executor, credentials, showProgress);
      const Message request = statusRequest(device.deviceID);
      const ResponseWindow window{request.id, Time::uptime()};
      auto asking = link.exchange(request, MessageKind::status);
      const Message status = co_await std::move(asking);
      // The person running this command is its owner; the command line has no app lock.
      allowed = ControllerLockPolicy::mayRequest(true, window.isFresh(true, Time::uptime()), false, status);
      if (!allowed) {
        result = status;
        co_return;
      }
      Message command(device.deviceID, MessageKind::lock, Time::now());
      command.bootID = status.bootID;
      command.revision = status.revision;
      command.deviceInfo = localDescription();
      auto locking = link.exchange(command, MessageKind::lockResult);
      result = co_await std::move(locking);
    });
    markPaired(credentials);
    if (!allowed) {
      Failure refusal{kExitRefused,
                      "lockNotAllowed",
                      L10n::text("现在不能锁定：设备的锁屏尚未校验，或它的锁屏状态未知。"),
                      {}};
      return report(streams, asJSON, refusal);
    }
    const bool success =
        result.outcome == LockOutcome::confirmed || result.outcome == LockOutcome::alreadyLocked;
    if (asJSON) {
      auto object = snapshotJSON(result);
      object["outcome"] = result.outcome ? std::string(rawValue(*result.outcome)) : std::string();
      streams.out << json::serialize(object) << "\n";
    } else {
      streams.out << L10n::format("结果：%@",
                                  {result.outcome ? outcomeText(*result.outcome) : std::string("—")})
                  << "\n";
      printSnapshot(streams.out, result);
    }
    return success ? kExitSuccess : kExitRefused;
  } catch (...) {
    return report(streams, asJSON, describeFailure(std::current_exception()));
  }
}

const VerbRegistration statusRegistration{{
    .name = "status",
    .summaryKey = "查询已配对设备的锁屏状态",
    .usageKey = "用法：brimvale-ctl status [--json] [设备]\n"
                "向设备请求当前状态：锁屏状态、修订、启动标识、是否已校验、辅助功能权限、\n"
                "观察时间和设备描述。只配对了一台设备时可以省略设备。\n"
                "  --json   输出一个 JSON 对象；失败时输出 {\"error\": 错误名称, \"message\": 说明}\n"
                "退出状态：0 成功；1 被拒绝；2 用法错误；3 中继或设备未及时应答。",
    .run = runStatus,
}};

const VerbRegistration lockRegistration{{
    .name = "lock",
    .summaryKey = "锁定已配对设备的屏幕",
    .usageKey = "用法：brimvale-ctl lock [--json] [设备]\n"
                "先查询状态；只有设备已校验且锁屏状态已知时才发送锁屏指令，指令带上刚看到的\n"
                "启动标识和修订。显示设备报告的结果。只配对了一台设备时可以省略设备。\n"
                "  --json   输出一个 JSON 对象（含 \"outcome\"）；失败时输出 {\"error\": 错误名称, "
                "\"message\": 说明}\n"
                "退出状态：0 已确认锁定或早已锁定；1 被拒绝或其他结果；2 用法错误；3 中继或设备未及时应答。",
    .run = runLock,
}};

}  // namespace

}  // namespace brimvale::ctl
