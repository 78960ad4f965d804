// brimvale-agent calibrate: one lock calibration, through the running agent when
// there is one, else in this process.

#include <functional>
#include <iostream>
#include <thread>

#include "agent/agent_bus.h"
#include "agent/instance_ownership.h"
#include "agent/lock_service.h"
#include "agent/user_defaults.h"
#include "cmd/agent/agent_cli.h"
#include "core/errors.h"
#include "platform/session_factory.h"

namespace brimvale::agentcli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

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
    return kExitRefused;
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
  return kExitRefused;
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
    return kExitRefused;
  }
}

}  // namespace

int calibrateVerb() {
  if (auto agent = AgentBus::Client::connect()) return calibrateThrough(*agent);
  switch (claimAgentRole()) {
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
      return kExitUnavailable;
    case InstanceOwnership::ClaimResult::failed:
      return kExitRefused;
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

}  // namespace brimvale::agentcli
