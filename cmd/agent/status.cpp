// brimvale-agent status: this computer's identity (never a key), the lock
// calibration and state, and the paired controller; live from the running agent
// when there is one, else read here.

#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <variant>

#include "agent/agent_bus.h"
#include "agent/lock_service.h"
#include "agent/user_defaults.h"
#include "cmd/agent/agent_cli.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "keychain/keychain_store.h"
#include "platform/session_factory.h"

namespace brimvale::agentcli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string yesNo(bool value) {
  return value ? tr("是") : tr("否");
}

// unknown leaves the switch and shares the final return, which also covers a value outside the
// enumerators.
std::string stateText(LockState state) {
  switch (state) {
    case LockState::locked:
      return tr("已锁定");
    case LockState::unlocked:
      return tr("未锁定");
    case LockState::unknown:
      break;
  }
  return tr("未知");
}

// Formats milliseconds since 1970 as UTC in whole seconds, dropping the remainder: 1700000000999
// gives 2023-11-14T22:13:20Z.
std::string formatTime(std::int64_t milliseconds) {
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// What `status` shows, from the running agent or read directly.
struct StatusReport {
  struct Identity {
    std::string deviceID;
    std::string name;
    bool registered = false;
    bool paired = false;
    std::string agentFingerprint;
    std::string controllerFingerprint;
  };
  // Set only together with identity; when empty, printStatus shows the relay as not configured.
  std::optional<std::string> relay;
  std::optional<Identity> identity;
  std::string calibration;
  // Holds the whole line including its label, because the label says whether the running agent or
  // this process observed the lock.
  std::string lockLine;
  // Filled only from a running agent; a direct read leaves it empty and the line is omitted.
  std::optional<std::string> connection;
  std::optional<std::string> error;
  std::optional<std::string> controller;
  // Printed in place of controller when that is empty. Each source supplies its own wording, so it
  // must be set before printStatus.
  std::string controllerMissing;
};

// Keeps a fingerprint line readable when there is no key or no fingerprint could be computed.
std::string orDash(const std::string& text) {
  return text.empty() ? std::string("—") : text;
}

// The controller wrote these texts: shown through the kit's printable().
std::string describeController(const DeviceInformation& info, std::optional<std::int64_t> receivedAt) {
  auto text = L10n::format("%@（%@，%@，%@）", {printable(info.name), printable(info.model),
                                                printable(info.system), printable(info.appVersion)});
  // Without a receive time the description simply ends after the closing bracket.
  if (receivedAt) text += " " + L10n::format("收到于 %@", {formatTime(*receivedAt)});
  return text;
}

// Prints either source's report in one fixed order. Without an identity the whole block from
// device ID to controller fingerprint is skipped, while the relay, calibration, lock and
// controller lines still appear.
void printStatus(const StatusReport& report) {
  std::cout << L10n::format("中继：%@", {report.relay.value_or(tr("未配置"))}) << "\n";
  if (const auto& identity = report.identity) {
    std::cout << L10n::format("设备标识：%@", {identity->deviceID}) << "\n"
              << L10n::format("名称：%@", {identity->name}) << "\n"
              << L10n::format("已注册：%@", {yesNo(identity->registered)}) << "\n"
              << L10n::format("已配对：%@", {yesNo(identity->paired)}) << "\n"
              << L10n::format("本机指纹：%@", {orDash(identity->agentFingerprint)}) << "\n"
              << L10n::format("控制端指纹：%@", {orDash(identity->controllerFingerprint)}) << "\n";
  }
  std::cout << L10n::format("锁屏校验：%@", {report.calibration}) << "\n" << report.lockLine << "\n";
  if (report.connection) std::cout << L10n::format("连接状态：%@", {*report.connection}) << "\n";
  if (report.error) std::cout << L10n::format("错误：%@", {*report.error}) << "\n";
  std::cout << L10n::format("控制端设备：%@", {report.controller.value_or(report.controllerMissing)})
            << std::endl;
}

// The running agent's own published state.
int liveStatus(AgentBus::Client& agent) {
  AgentBus::Properties properties;
  try {
    // One call fetches the whole property set, and everything below is read from that copy. If it
    // fails, the command exits with 1 and does not fall back to reading the stored identity
    // itself.
    properties = agent.properties();
  } catch (const AgentBus::CallError& error) {
    std::cerr << L10n::format("错误：%@", {std::string(error.what())}) << "\n";
    return kExitRefused;
  }
  using AgentBus::flag;
  using AgentBus::text;
  StatusReport report;
  // An empty DeviceID stands for an agent without an identity, so relay and identity both stay
  // unset.
  if (!text(properties, "DeviceID").empty()) {
    report.relay = text(properties, "Relay");
    report.identity = StatusReport::Identity{
        text(properties, "DeviceID"),         text(properties, "DeviceName"),
        flag(properties, "Registered"),       flag(properties, "Paired"),
        text(properties, "AgentFingerprint"), text(properties, "ControllerFingerprint")};
  }
  report.calibration = text(properties, "CalibrationMessage");
  // A missing or unrecognised LockState value is shown as unknown instead of failing the command.
  const auto state = fromRawValue<LockState>(text(properties, "LockState")).value_or(LockState::unknown);
  report.lockLine = L10n::format("锁屏状态（运行中的代理）：%@", {stateText(state)});
  report.connection = text(properties, "Connection");
  // An empty Error text means no error, so no error line is printed.
  if (const auto error = text(properties, "Error"); !error.empty()) report.error = error;
  if (const auto found = properties.find("Controller"); found != properties.end()) {
    // get_if yields null when the property holds another type, so an unexpected type is treated
    // like an absent controller, as is an empty map.
    if (const auto* fields = std::get_if<std::map<std::string, std::string>>(&found->second);
        fields != nullptr && !fields->empty()) {
      // A field the agent did not send becomes an empty string, so a partial description is still
      // shown.
      const auto field = [fields](const char* name) {
        const auto value = fields->find(name);
        return value != fields->end() ? value->second : std::string();
      };
      std::optional<std::int64_t> receivedAt;
      if (const auto at = properties.find("ControllerReceivedAt"); at != properties.end()) {
        // Only a positive 64-bit value counts as a receive time; zero, a negative number or
        // another type leaves the time out.
        if (const auto* milliseconds = std::get_if<std::int64_t>(&at->second);
            milliseconds && *milliseconds > 0)
          receivedAt = *milliseconds;
      }
      report.controller = describeController(
          DeviceInformation{field("name"), field("model"), field("system"), field("appVersion")}, receivedAt);
    }
  }
  report.controllerMissing = tr("尚未收到");
  printStatus(report);
  return kExitSuccess;
}

}  // namespace

// Without a running agent, the identity comes from the keychain, the lock state from a LockService
// built for this one reading, and the controller description from its file. Nothing here claims
// ownership, unlike the run, pair and revoke verbs.
int statusVerb() {
  // A running agent knows the live state; only without one is it read here.
  if (auto agent = AgentBus::Client::connect()) return liveStatus(*agent);
  std::optional<AgentCredentials> credentials;
  try {
    // An exception here ends the command with 1. An empty result does not: the report then goes on
    // without an identity and still shows calibration and lock state.
    credentials = KeychainStore().load<AgentCredentials>("agent");
  } catch (const std::exception& error) {
    std::cerr << L10n::format("错误：%@", {localizedDescription(error)}) << "\n";
    return kExitRefused;
  }
  // Only observes: the simulated session's control channel belongs to the running agent.
  ::setenv("BRIMVALE_SIMULATED_CONTROL", "", 1);
  asio::io_context io;
  LockService::Options lockOptions;
  // This process takes a single reading, so periodic observation is off and refresh() is called
  // explicitly below, before the state and calibration are read.
  lockOptions.observationTimer = false;
  auto platform = platform::makeSessionPlatform(io.get_executor());
  LockService lock(io.get_executor(), platform, UserDefaults(), lockOptions);
  settle(io, *platform);
  lock.refresh();

  StatusReport report;
  if (credentials) {
    const auto& pairing = credentials->pairing;
    report.relay = pairing.relay;
    // Aggregate initialisation, so the values must follow the member order of Identity. Paired
    // here means that a controller public key is stored; without one, the controller fingerprint
    // stays empty and prints as a dash.
    report.identity =
        StatusReport::Identity{pairing.deviceID,
                               pairing.name,
                               credentials->registered,
                               credentials->controllerPublicKey.has_value(),
                               DeviceCrypto::fingerprint(pairing.agentPublicKey).value_or(""),
                               credentials->controllerPublicKey
                                   ? DeviceCrypto::fingerprint(*credentials->controllerPublicKey).value_or("")
                                   : std::string()};
  }
  report.calibration = lock.calibrationMessage();
  report.lockLine = L10n::format("锁屏状态（本进程观察）：%@", {stateText(lock.state())});
  // The controller file is looked up by device ID, so without credentials there is nothing to look
  // for.
  if (credentials) {
    if (auto file = controllerFile(credentials->pairing.deviceID)) {
      try {
        std::ifstream in(*file);
        std::stringstream text;
        text << in.rdbuf();
        // A file that could not be opened leaves the stream failed, and parsing is skipped.
        if (in) {
          const auto record = json::parse(text.str());
          const auto& object = json::asObject(record, "controller");
          const auto info = deviceInformationFromJSON(object.at("deviceInfo"));
          // Checked before anything is printed; a record that does not pass throws and counts as
          // not received.
          info.validate();
          report.controller = describeController(info, json::optionalInt64(object, "receivedAt"));
        }
      } catch (...) {
        // The controller description is optional: malformed JSON, a missing field or failed
        // validation drops only this line, and the command still exits with 0.
        report.controller.reset();
      }
    }
  }
  report.controllerMissing = tr("尚未收到（由运行中的代理记录）");
  printStatus(report);
  return kExitSuccess;
}

}  // namespace brimvale::agentcli
