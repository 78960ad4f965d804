// devices and forget: the list of paired devices and removing one of them. Only
// this computer's records change; the agent keeps its pairing until it revokes it.

#include <boost/json.hpp>
#include <optional>
#include <ostream>

#include "cmd/ctl/cli.h"
#include "cmd/ctl/controller.h"
#include "core/json.h"
#include "core/l10n.h"
#include "keychain/keychain_store.h"

namespace brimvale::ctl {

namespace {

// Lists the index and asks the keychain about each entry. Text lines go out as the entries are
// read, while JSON is gathered and printed as one object at the end.
int runDevices(Arguments arguments, Streams& streams) {
  // Declared outside the try block so that the handler can see it. It is still false while the
  // options are parsed, so an error in them is reported as text.
  bool asJSON = false;
  try {
    const auto options = parseOptions(arguments, {{"--json", false}});
    asJSON = options.has("--json");
    if (!options.positional.empty()) throw UsageError(L10n::text("这个命令不接受参数。"));
    const auto entries = DeviceIndex::load();
    const KeychainStore keychain;
    boost::json::array devices;
    bool anyUnreadable = false;
    for (const auto& entry : entries) {
      // One item that cannot be read is named; the others are listed all the same.
      bool paired = false;
      std::optional<std::string> unreadable;
      try {
        const auto credentials = keychain.load<ControllerCredentials>(entry.deviceID);
        // A missing keychain item and an unfinished pairing both give false and are listed alike,
        // as not fully paired. Only a failed read counts as unreadable.
        paired = credentials && credentials->paired;
      } catch (...) {
        unreadable = describeFailure(std::current_exception()).message;
        anyUnreadable = true;
      }
      if (asJSON) {
        boost::json::object device{
            {"deviceID", entry.deviceID}, {"name", entry.name}, {"relay", entry.relay}, {"paired", paired}};
        if (unreadable) device["error"] = *unreadable;
        devices.push_back(std::move(device));
      } else {
        streams.out << entry.deviceID << "  " << printable(entry.name) << "  " << entry.relay;
        if (unreadable) {
          streams.out << "  " << L10n::format("（凭据无法读取：%@）", {*unreadable});
        } else if (!paired) {
          streams.out << "  " << L10n::text("（未完成配对）");
        }
        streams.out << "\n";
      }
    }
    if (asJSON) {
      streams.out << json::serialize(boost::json::object{{"devices", std::move(devices)}}) << "\n";
    } else if (entries.empty()) {
      streams.out << L10n::text("没有已配对的设备。") << "\n";
    }
    // One unreadable item is enough for a failing exit code, even though the whole list has been
    // printed; scripts should not take that code to mean there was no output.
    return anyUnreadable ? kExitRefused : kExitSuccess;
  } catch (...) {
    return report(streams, asJSON, describeFailure(std::current_exception()));
  }
}

// Removes the keychain item and then the index entry. If deleting the secret throws, the entry
// remains, so the device can still be found and the command repeated.
int runForget(Arguments arguments, Streams& streams) {
  bool asJSON = false;
  try {
    const auto options = parseOptions(arguments, {{"--json", false}});
    asJSON = options.has("--json");
    // Checked here because chooseDevice would accept an empty list and return the only paired
    // device; a deletion has to name its target.
    if (options.positional.empty()) throw UsageError(L10n::text("请指定要移除的设备。"));
    const DeviceEntry device = chooseDevice(options.positional);
    // The secret goes first: an index entry without credentials is harmless.
    KeychainStore().remove(device.deviceID);
    // The result is not needed: if another process has removed the entry in the meantime, the
    // outcome is the same.
    DeviceIndex::remove(device.deviceID);
    if (asJSON) {
      streams.out << json::serialize(
                         boost::json::object{{"forgotten", device.deviceID}, {"name", device.name}})
                  << "\n";
    } else {
      streams.out << L10n::format("已移除 %@（%@）。", {printable(device.name), device.deviceID}) << "\n";
    }
    return kExitSuccess;
  } catch (...) {
    return report(streams, asJSON, describeFailure(std::current_exception()));
  }
}

// Constructing this object enters the verb in the registry; nothing else refers to it. The texts
// are string literals, so the views kept in the registry stay valid for the whole run.
const VerbRegistration devicesRegistration{{
    .name = "devices",
    .summaryKey = "列出已配对的设备",
    .usageKey = "用法：brimvale-ctl devices [--json]\n"
                "列出本机配对过的设备：设备标识、名称和中继。\n"
                "  --json   输出一个 JSON 对象 {\"devices\": [...]}\n"
                "退出状态：0 成功；1 无法读取；2 用法错误。",
    .run = runDevices,
}};

// The exit codes promised in the usage text come from describeFailure: an unknown device is a
// UsageError and gives bad input, while a keychain failure gives refused.
const VerbRegistration forgetRegistration{{
    .name = "forget",
    .summaryKey = "移除一台已配对的设备",
    .usageKey = "用法：brimvale-ctl forget [--json] 设备\n"
                "从本机删除这台设备的凭据和列表记录。设备上的配对要在设备上撤销。\n"
                "  --json   输出一个 JSON 对象；失败时输出 {\"error\": 错误名称, \"message\": 说明}\n"
                "退出状态：0 已移除；1 无法删除；2 没有这台设备或用法错误。",
    .run = runForget,
}};

}  // namespace

}  // namespace brimvale::ctl
