// brimvale-agent: the agent without a window. It runs the same agent store as the
// desktop app on one io_context on the main thread, and talks to the user through
// the terminal: the pairing link and its QR code, every change of the connection
// status and every error, and the calibration prompts.

#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "agent/agent_bus.h"
#include "agent/agent_environment.h"
#include "agent/agent_runtime.h"
#include "agent/agent_store.h"
#include "agent/instance_ownership.h"
#include "agent/lock_service.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/l10n.h"
#include "core/private_file.h"
#include "keychain/keychain_store.h"
#include "platform/session_platform.h"

#ifndef BRIMVALE_DEFAULT_RELAY
#error "BRIMVALE_DEFAULT_RELAY must name the built-in relay origin"
#endif

namespace {

using namespace brimvale;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Exit statuses, listed in --help.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAnotherAgent = 3;

// Largest enrollment token accepted from a file or standard input.
constexpr std::size_t kTokenLimit = 4096;

std::string tr(std::string_view key) {
  return L10n::text(key);
}

void printUsage(std::ostream& out) {
  out << tr("用法：brimvale-agent <命令> [选项]\n"
            "命令：\n"
            "  pair [--relay 地址] [--enrollment-token-file 文件] [--link-file 文件]  "
            "注册并显示配对码，然后继续运行\n"
            "  run        运行代理，直到收到 SIGINT 或 SIGTERM\n"
            "  status     显示本机身份（不含任何密钥）\n"
            "  calibrate  做一次本机锁屏校验\n"
            "  revoke     撤销本机访问：先本地，再中继\n"
            "自定义中继需要一次性注册令牌，只从文件或标准输入读取，从不写在命令行上。")
      << "\n"
      << tr("退出状态：\n"
            "  0  完成\n"
            "  1  失败，原因已显示（例如存储、中继或校验失败）\n"
            "  2  命令或参数有误\n"
            "  3  另一个 Brimvale 代理已在运行，本命令无法经由它完成，没有执行")
      << "\n"
      << tr("有 Brimvale 代理在运行时（brimvale 或 brimvale-agent），status、calibrate 和 revoke "
            "通过它的 D-Bus 接口（app.brimvale.Brimvale）完成，status 显示它的实时状态。")
      << "\n";
}

struct Options {
  std::optional<std::string> relay;
  std::optional<std::string> tokenFile;
  std::optional<std::string> linkFile;
};

// Parses "--name value" and "--name=value" for the options a verb accepts.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments, bool pairing) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> value;
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    std::optional<std::string>* target = nullptr;
    if (pairing && name == "--relay") target = &options.relay;
    if (pairing && name == "--enrollment-token-file") target = &options.tokenFile;
    if (pairing && name == "--link-file") target = &options.linkFile;
    if (target == nullptr || target->has_value()) {
      std::cerr << L10n::format("无法识别的参数：%@", {arguments[i]}) << "\n";
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= arguments.size()) {
        std::cerr << L10n::format("参数缺少取值：%@", {name}) << "\n";
        return std::nullopt;
      }
      value = arguments[++i];
    }
    *target = *value;
  }
  return options;
}

// The enrollment token, from the named file or from standard input; trailing line
// breaks are not part of it.
std::optional<std::string> readToken(const std::optional<std::string>& file) {
  std::string token;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      std::cerr << L10n::format("无法读取文件：%@", {*file}) << "\n";
      return std::nullopt;
    }
    token.resize(kTokenLimit + 1);
    in.read(token.data(), static_cast<std::streamsize>(token.size()));
    token.resize(static_cast<std::size_t>(in.gcount()));
  } else {
    if (::isatty(STDIN_FILENO) != 0) std::cerr << tr("请输入一次性注册令牌，然后按回车：") << std::flush;
    std::getline(std::cin, token);
  }
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty() || token.size() > kTokenLimit) {
    std::cerr << tr("注册令牌为空或过长。") << "\n";
    return std::nullopt;
  }
  return token;
}

// Draws the QR code with half blocks: each character is two modules stacked, so
// the code stays square in a terminal. Light modules are drawn, so the code reads
// correctly on the usual dark terminal background.
std::string renderQR(const std::string& text) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (code == nullptr) return {};
  const int width = code->width;
  constexpr int quiet = 2;
  const auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  std::string out;
  for (int y = -quiet; y < width + quiet; y += 2) {
    for (int x = -quiet; x < width + quiet; ++x) {
      const bool top = !dark(x, y);
      const bool bottom = y + 1 < width + quiet && !dark(x, y + 1);
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += " ";
      }
    }
    out += "\n";
  }
  QRcode_free(code);
  return out;
}

std::string yesNo(bool value) {
  return value ? tr("是") : tr("否");
}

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

// The controller's last description is not secret; the running agent keeps it
// beside its replay journal so that `status` (another process) can show it.
std::optional<std::filesystem::path> controllerFile(const std::string& deviceID) {
  auto support = applicationSupportDirectory();
  if (!support || deviceID.empty()) return std::nullopt;
  return *support / "Brimvale" / deviceID / "controller.json";
}

void persistController(const AgentSnapshot& snapshot) {
  if (!snapshot.pairing.exists() || !snapshot.controllerInformation) return;
  auto file = controllerFile(snapshot.pairing.deviceID);
  if (!file) return;
  try {
    // The device's folder is the replay journal's too: private, whichever of the
    // two writes first, and so is the description of the paired device.
    createPrivateDirectories(file->parent_path());
    boost::json::object record{{"deviceInfo", toJSON(*snapshot.controllerInformation)}};
    if (snapshot.controllerInformationReceivedAt)
      record["receivedAt"] = *snapshot.controllerInformationReceivedAt;
    replacePrivateFile(*file, boost::json::serialize(record));
  } catch (...) {
    // Only a convenience for `status`; the agent itself does not depend on it.
  }
}

std::string formatTime(std::int64_t milliseconds) {
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// The exit status for a command that cannot own the agent role, or nullopt when it
// owns it and may go on. A storage failure has already been shown by the claim.
std::optional<int> claimOwnership() {
  switch (InstanceOwnership::claimRole()) {
    case InstanceOwnership::ClaimResult::owned:
      return std::nullopt;
    case InstanceOwnership::ClaimResult::anotherAgent:
      std::cerr << tr("另一个 Brimvale 代理已在运行，本进程退出。") << "\n";
      return kExitAnotherAgent;
    case InstanceOwnership::ClaimResult::failed:
      break;
  }
  return kExitFailure;
}

// The session backend asks the desktop without waiting for the answers; a command
// that reads the state once lets them arrive first (a desktop service that does
// not answer is given two seconds, then counts as silent).
void settle(asio::io_context& io, platform::SessionPlatform& platform) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!platform.settled() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(20ms);
    io.restart();
  }
}

// One agent process: the agent runtime, run on this thread until a signal, and the
// terminal view of its published state.
class AgentProcess {
 public:
  AgentProcess() : signals_(runtime_.io(), SIGINT, SIGTERM) {}

  AgentStore& store() { return runtime_.store(); }
  asio::io_context& io() { return runtime_.io(); }

  // Offers the agent on the session bus; without one it runs all the same.
  void serveOnBus() { runtime_.serveOnBus(); }

  // Prints every change of the connection status and every new error.
  void reportChanges() {
    store().subscribe([this](const std::shared_ptr<const AgentSnapshot>& snapshot) {
      if (snapshot->connection != lastConnection_) {
        lastConnection_ = snapshot->connection;
        std::cout << L10n::format("连接状态：%@", {snapshot->connection}) << std::endl;
      }
      if (snapshot->error && snapshot->error != lastError_) {
        std::cout << L10n::format("错误：%@", {*snapshot->error}) << std::endl;
      }
      lastError_ = snapshot->error;
      if (snapshot->controllerInformationReceivedAt != lastControllerAt_) {
        lastControllerAt_ = snapshot->controllerInformationReceivedAt;
        persistController(*snapshot);
      }
    });
  }

  // Runs until SIGINT or SIGTERM, then stops the runtime the one orderly way.
  int runUntilSignalled() {
    signals_.async_wait([this](const boost::system::error_code& error, int) {
      if (error) return;
      runtime_.stop([this] { io().stop(); });
    });
    io().run();
    return kExitSuccess;
  }

 private:
  AgentRuntime runtime_;
  asio::signal_set signals_;
  std::string lastConnection_;
  std::optional<std::string> lastError_;
  std::optional<std::int64_t> lastControllerAt_;
};

int runVerb() {
  if (auto refused = claimOwnership()) return *refused;
  AgentProcess agent;
  if (!agent.store().credentials() || !agent.store().credentials()->registered) {
    std::cout << tr("本机尚未注册。请先运行 brimvale-agent pair。") << std::endl;
  }
  agent.serveOnBus();
  agent.reportChanges();
  return agent.runUntilSignalled();
}

// Shows the offer (link, QR code, countdown) until a controller pairs or it expires.
class PairingView {
 public:
  PairingView(AgentProcess& agent, std::optional<std::string> linkFile)
      : agent_(agent), linkFile_(std::move(linkFile)), timer_(agent.io()) {}

  // Writing --link-file failed (and was reported); the pairing did not go on.
  [[nodiscard]] bool linkFileFailed() const { return linkFileFailed_; }

  void watch() {
    agent_.store().subscribe(
        [this](const std::shared_ptr<const AgentSnapshot>& snapshot) { update(*snapshot); });
  }

 private:
  void update(const AgentSnapshot& snapshot) {
    const PairingStatus& pairing = snapshot.pairing;
    if (!pairing.registered()) return;
    if (pairing.stage == PairingStage::paired) {
      if (!announcedPaired_ && shown_) {
        announcedPaired_ = true;
        timer_.cancel();
        std::cout << "\n"
                  << tr("已与控制端配对。") << "\n"
                  << L10n::format("本机指纹：%@", {pairing.agentFingerprint.value_or("—")}) << "\n"
                  << L10n::format("控制端指纹：%@", {snapshot.controllerFingerprint.value_or("—")})
                  << std::endl;
      } else if (!shown_) {
        shown_ = true;
        announcedPaired_ = true;
        std::cout << tr("本机已与控制端配对。如需重新配对，请先运行 brimvale-agent revoke。") << std::endl;
      }
      return;
    }
    if (shown_) return;
    shown_ = true;
    expiresAt_ = pairing.expiresAt;
    if (Time::now() >= expiresAt_) {
      std::cout << tr("配对码已过期。请运行 brimvale-agent revoke，然后重新配对。") << std::endl;
      return;
    }
    const std::string& link = pairing.link;
    if (linkFile_) {
      // The link carries the one-time pairing secret: only this user may read it,
      // whatever file or link stood at that name before.
      try {
        replacePrivateFile(*linkFile_, link + "\n");
      } catch (const std::exception& error) {
        std::cerr << L10n::format("无法写入配对链接文件：%@", {localizedDescription(error)}) << std::endl;
        linkFileFailed_ = true;
        agent_.store().stop();
        agent_.io().stop();
        return;
      }
    }
    std::cout << tr("用控制端扫描下面的二维码，或把配对链接交给它：") << "\n"
              << renderQR(link) << link << "\n"
              << L10n::format("本机指纹：%@", {pairing.agentFingerprint.value_or("—")}) << std::endl;
    tick();
  }

  void tick() {
    const auto remaining = (expiresAt_ - Time::now() + 999) / 1000;
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    if (remaining <= 0) {
      std::cout << (terminal ? "\r" : "") << tr("配对码已过期。请运行 brimvale-agent revoke，然后重新配对。")
                << std::endl;
      return;
    }
    // On a terminal the countdown rewrites one line; in a log, one line every 30 s.
    if (terminal) {
      std::cout << "\r" << L10n::format("配对码将在 %lld 秒后过期", {std::int64_t{remaining}}) << "   "
                << std::flush;
    } else if (remaining % 30 == 0 || !printedOnce_) {
      printedOnce_ = true;
      std::cout << L10n::format("配对码将在 %lld 秒后过期", {std::int64_t{remaining}}) << std::endl;
    }
    timer_.expires_after(1s);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error && !announcedPaired_) tick();
    });
  }

  AgentProcess& agent_;
  std::optional<std::string> linkFile_;
  asio::steady_timer timer_;
  std::int64_t expiresAt_ = 0;
  bool shown_ = false;
  bool announcedPaired_ = false;
  bool printedOnce_ = false;
  bool linkFileFailed_ = false;
};

int pairVerb(const Options& options) {
  std::optional<std::string> token;
  const std::string relay = options.relay.value_or(BRIMVALE_DEFAULT_RELAY);
  if (options.relay || options.tokenFile) {
    // A custom relay takes a one-time enrollment token; the default relay does not.
    if (options.relay && *options.relay == BRIMVALE_DEFAULT_RELAY && !options.tokenFile) {
      token.reset();
    } else {
      token = readToken(options.tokenFile);
      if (!token) return kExitUsage;
    }
  }
  if (auto refused = claimOwnership()) return *refused;
  AgentProcess agent;
  if (!agent.store().storageHealthy()) {
    std::cerr << L10n::format("错误：%@", {agent.store().error().value_or("")}) << std::endl;
    return kExitFailure;
  }
  PairingView view(agent, options.linkFile);
  agent.serveOnBus();
  agent.reportChanges();
  view.watch();
  const auto& credentials = agent.store().credentials();
  if (!credentials || !credentials->registered) {
    asio::co_spawn(agent.io(), agent.store().configure(relay, token), [&agent](std::exception_ptr) {
      if (!agent.store().credentials() || !agent.store().credentials()->registered) {
        // The store already printed the error; an unregistered identity is kept
        // for the next attempt.
        agent.io().stop();
      }
    });
  }
  agent.runUntilSignalled();
  const bool registered = agent.store().credentials() && agent.store().credentials()->registered;
  return registered && !view.linkFileFailed() ? kExitSuccess : kExitFailure;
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
  std::optional<std::string> relay;
  std::optional<Identity> identity;
  std::string calibration;
  std::string lockLine;
  std::optional<std::string> connection;
  std::optional<std::string> error;
  std::optional<std::string> controller;
  std::string controllerMissing;
};

std::string orDash(const std::string& text) {
  return text.empty() ? std::string("—") : text;
}

std::string describeController(const DeviceInformation& info, std::optional<std::int64_t> receivedAt) {
  auto text = L10n::format("%@（%@，%@，%@）", {info.name, info.model, info.system, info.appVersion});
  if (receivedAt) text += " " + L10n::format("收到于 %@", {formatTime(*receivedAt)});
  return text;
}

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
    properties = agent.properties();
  } catch (const AgentBus::CallError& error) {
    std::cerr << L10n::format("错误：%@", {std::string(error.what())}) << "\n";
    return kExitFailure;
  }
  using AgentBus::flag;
  using AgentBus::text;
  StatusReport report;
  if (!text(properties, "DeviceID").empty()) {
    report.relay = text(properties, "Relay");
    report.identity = StatusReport::Identity{
        text(properties, "DeviceID"),         text(properties, "DeviceName"),
        flag(properties, "Registered"),       flag(properties, "Paired"),
        text(properties, "AgentFingerprint"), text(properties, "ControllerFingerprint")};
  }
  report.calibration = text(properties, "CalibrationMessage");
  const auto state = fromRawValue<LockState>(text(properties, "LockState")).value_or(LockState::unknown);
  report.lockLine = L10n::format("锁屏状态（运行中的代理）：%@", {stateText(state)});
  report.connection = text(properties, "Connection");
  if (const auto error = text(properties, "Error"); !error.empty()) report.error = error;
  if (const auto found = properties.find("Controller"); found != properties.end()) {
    if (const auto* fields = std::get_if<std::map<std::string, std::string>>(&found->second);
        fields != nullptr && !fields->empty()) {
      const auto field = [fields](const char* name) {
        const auto value = fields->find(name);
        return value != fields->end() ? value->second : std::string();
      };
      std::optional<std::int64_t> receivedAt;
      if (const auto at = properties.find("ControllerReceivedAt"); at != properties.end()) {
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

int statusVerb() {
  // A running agent knows the live state; only without one is it read here.
  if (auto agent = AgentBus::Client::connect()) return liveStatus(*agent);
  std::optional<AgentCredentials> credentials;
  try {
    credentials = KeychainStore().load<AgentCredentials>("agent");
  } catch (const std::exception& error) {
    std::cerr << L10n::format("错误：%@", {localizedDescription(error)}) << "\n";
    return kExitFailure;
  }
  // Only observes: the simulated session's control channel belongs to the running agent.
  ::setenv("BRIMVALE_SIMULATED_CONTROL", "", 1);
  asio::io_context io;
  LockService::Options lockOptions;
  lockOptions.observationTimer = false;
  auto platform = platform::makeSessionPlatform(io.get_executor());
  LockService lock(io.get_executor(), platform, UserDefaults(), lockOptions);
  settle(io, *platform);
  lock.refresh();

  StatusReport report;
  if (credentials) {
    const auto& pairing = credentials->pairing;
    report.relay = pairing.relay;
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
  if (credentials) {
    if (auto file = controllerFile(credentials->pairing.deviceID)) {
      try {
        std::ifstream in(*file);
        std::stringstream text;
        text << in.rdbuf();
        if (in) {
          const auto record = json::parse(text.str());
          const auto& object = json::asObject(record, "controller");
          const auto info = deviceInformationFromJSON(object.at("deviceInfo"));
          info.validate();
          report.controller = describeController(info, json::optionalInt64(object, "receivedAt"));
        }
      } catch (...) {
        report.controller.reset();
      }
    }
  }
  report.controllerMissing = tr("尚未收到（由运行中的代理记录）");
  printStatus(report);
  return kExitSuccess;
}

// One calibration, driven the same way in this process or through the running
// agent: ask for the lock, wait until it was seen, let the user unlock, finish.
struct CalibrationSteps {
  std::function<void()> begin;
  // Waits a moment and returns what the lock service publishes; `afterLock` asks
  // for a fresh observation of the session first.
  std::function<LockView(bool afterLock)> observe;
  // Throws while the session still counts as locked.
  std::function<void()> finish;
};

int driveCalibration(const CalibrationSteps& steps) {
  enum class Step { requesting, unlockNow, finished, failed } step = Step::requesting;
  std::string lastMessage;
  const auto show = [&](const LockView& view) {
    if (view.calibrationMessage != lastMessage) {
      lastMessage = view.calibrationMessage;
      std::cout << lastMessage << std::endl;
    }
  };
  try {
    steps.begin();
  } catch (const std::exception& error) {
    std::cerr << L10n::format("错误：%@", {localizedDescription(error)}) << "\n"
              << tr("校验需要本用户的控制台会话处于未锁定状态。") << std::endl;
    return kExitFailure;
  }
  LockView view;
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  while (step != Step::finished && step != Step::failed && std::chrono::steady_clock::now() < deadline) {
    view = steps.observe(step == Step::unlockNow);
    show(view);
    if (step == Step::requesting) {
      if (view.sawCalibrationLock) {
        step = Step::unlockNow;
        std::cout << tr("请用系统认证解锁屏幕；解锁后校验会自动完成。") << std::endl;
      } else if (!view.calibrated && view.calibrationMessage ==
                                         tr("没有观察到系统锁定。已尝试系统锁屏接口、苹果菜单和快捷键。")) {
        step = Step::failed;
      }
    } else if (step == Step::unlockNow && view.state != LockState::locked) {
      try {
        steps.finish();
        step = Step::finished;
      } catch (const AgentBus::CallError& error) {
        // The agent went away or refused for another reason than the lock.
        if (error.name() != AgentBus::errorRefused) throw;
      } catch (...) {
        // Still locked as far as the session tells; try again shortly.
      }
    }
  }
  view = steps.observe(false);
  show(view);
  if (step == Step::finished && view.calibrated) return kExitSuccess;
  std::cerr << tr("校验没有完成。") << std::endl;
  return kExitFailure;
}

LockView lockView(const AgentBus::Properties& properties) {
  LockView view;
  view.state = fromRawValue<LockState>(AgentBus::text(properties, "LockState")).value_or(LockState::unknown);
  view.calibrated = AgentBus::flag(properties, "Calibrated");
  view.calibrationMessage = AgentBus::text(properties, "CalibrationMessage");
  view.sawCalibrationLock = AgentBus::flag(properties, "CalibrationLockSeen");
  return view;
}

int calibrateThrough(AgentBus::Client& agent) {
  std::cout << tr("通过运行中的 Brimvale 代理校验。") << std::endl;
  try {
    return driveCalibration({[&agent] { agent.call("BeginCalibration"); },
                             [&agent](bool) {
                               std::this_thread::sleep_for(200ms);
                               return lockView(agent.properties());
                             },
                             [&agent] { agent.call("FinishCalibration"); }});
  } catch (const AgentBus::CallError& error) {
    std::cerr << L10n::format("错误：%@", {std::string(error.what())}) << "\n"
              << tr("校验没有完成。") << std::endl;
    return kExitFailure;
  }
}

int calibrateVerb() {
  if (auto agent = AgentBus::Client::connect()) return calibrateThrough(*agent);
  switch (InstanceOwnership::claimRole()) {
    case InstanceOwnership::ClaimResult::owned:
      break;
    case InstanceOwnership::ClaimResult::anotherAgent:
      // The running agent observes the screen and keeps the calibration record
      // it read at start; a second process must not calibrate beside it, and this
      // one cannot reach it on the session bus.
      std::cerr
          << tr("另一个 Brimvale 代理正在运行，校验须由它来做：在 Brimvale 窗口中点“锁屏一次，开始校验”；"
                "如果它是 brimvale-agent run，请先停止它，运行 brimvale-agent calibrate，再重新启动它。")
          << std::endl;
      return kExitAnotherAgent;
    case InstanceOwnership::ClaimResult::failed:
      return kExitFailure;
  }
  asio::io_context io;
  auto platform = platform::makeSessionPlatform(io.get_executor());
  LockService lock(io.get_executor(), platform, UserDefaults());
  settle(io, *platform);
  return driveCalibration({[&lock] { lock.beginCalibration(); },
                           [&io, &lock](bool afterLock) {
                             io.run_for(200ms);
                             io.restart();
                             if (afterLock) lock.refresh();
                             LockView view;
                             view.state = lock.state();
                             view.calibrated = lock.calibrated();
                             view.calibrationMessage = lock.calibrationMessage();
                             view.sawCalibrationLock = lock.sawCalibrationLock();
                             return view;
                           },
                           [&lock] { lock.finishCalibration(); }});
}

enum class Revocation { nothing, revoked, relayNotUpdated, failed };

int reportRevocation(Revocation outcome, const std::string& detail) {
  switch (outcome) {
    case Revocation::nothing:
      std::cout << tr("本机没有可撤销的身份。") << std::endl;
      return kExitSuccess;
    case Revocation::failed:
      std::cerr << L10n::format("本机访问未撤销：%@", {detail}) << std::endl;
      return kExitFailure;
    case Revocation::revoked:
    case Revocation::relayNotUpdated:
      break;
  }
  std::cout << tr("本机：已删除本机身份。") << std::endl;
  if (outcome == Revocation::relayNotUpdated) {
    std::cout << L10n::format("中继：%@", {detail}) << std::endl;
    return kExitFailure;
  }
  std::cout << tr("中继：云端记录已删除。") << std::endl;
  return kExitSuccess;
}

int revokeThrough(AgentBus::Client& agent) {
  try {
    return reportRevocation(agent.revoke() ? Revocation::revoked : Revocation::nothing, "");
  } catch (const AgentBus::CallError& error) {
    if (error.name() == AgentBus::errorRelayNotUpdated)
      return reportRevocation(Revocation::relayNotUpdated, error.what());
    if (error.name() == AgentBus::errorFailed) return reportRevocation(Revocation::failed, error.what());
    std::cerr << L10n::format("错误：%@", {std::string(error.what())}) << std::endl;
    return kExitFailure;
  }
}

int revokeVerb() {
  // The running agent revokes its own identity; without one, this process does.
  if (auto agent = AgentBus::Client::connect()) return revokeThrough(*agent);
  // A running agent it cannot reach would keep using the identity this deletes.
  if (auto refused = claimOwnership()) return *refused;
  AgentProcess agent;
  if (!agent.store().credentials()) {
    if (agent.store().error()) {
      std::cerr << L10n::format("错误：%@", {*agent.store().error()}) << std::endl;
      return kExitFailure;
    }
    return reportRevocation(Revocation::nothing, "");
  }
  bool done = false;
  asio::co_spawn(agent.io(), agent.store().revoke(), [&done](std::exception_ptr) { done = true; });
  while (!done) agent.io().run_one();
  agent.io().restart();
  const auto& store = agent.store();
  if (store.credentials()) return reportRevocation(Revocation::failed, store.error().value_or(""));
  if (store.error()) return reportRevocation(Revocation::relayNotUpdated, *store.error());
  return reportRevocation(Revocation::revoked, "");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    printUsage(std::cerr);
    return kExitUsage;
  }
  const std::string verb = arguments.front();
  arguments.erase(arguments.begin());
  if (verb == "--version") {
    std::cout << "brimvale-agent " BRIMVALE_VERSION "\n";
    return kExitSuccess;
  }
  if (verb == "--help" || verb == "-h" || verb == "help") {
    printUsage(std::cout);
    return kExitSuccess;
  }
  // A closed terminal must not kill the agent halfway through a reply.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const bool pairing = verb == "pair";
    auto options = parseOptions(arguments, pairing);
    if (!options) return kExitUsage;
    if (verb == "pair") return pairVerb(*options);
    if (!arguments.empty()) {
      std::cerr << L10n::format("无法识别的参数：%@", {arguments.front()}) << "\n";
      return kExitUsage;
    }
    if (verb == "run") return runVerb();
    if (verb == "status") return statusVerb();
    if (verb == "calibrate") return calibrateVerb();
    if (verb == "revoke") return revokeVerb();
  } catch (const std::exception& error) {
    std::cerr << L10n::format("错误：%@", {localizedDescription(error)}) << std::endl;
    return kExitFailure;
  }
  std::cerr << L10n::format("未知命令：%@", {verb}) << "\n";
  printUsage(std::cerr);
  return kExitUsage;
}
