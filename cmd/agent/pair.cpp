// brimvale-agent pair: enrolls with a relay when needed, then offers the pairing
// code (link, QR code, countdown) and keeps running as the agent.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <iostream>

#include "cmd/agent/agent_cli.h"
#include "cmd/agent/terminal_qr.h"
#include "core/errors.h"
#include "core/private_file.h"
#include "core/version.h"

namespace brimvale::agentcli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Largest enrollment token accepted from a file or standard input.
constexpr std::size_t kTokenLimit = 4096;

// The enrollment token, from the named file or from one line of standard input;
// trailing line breaks are not part of it.
std::optional<std::string> readToken(const std::optional<std::string>& file) {
  std::string token;
  bool truncated = false;
  if (file) {
    Streams streams{std::cin, std::cout, std::cerr};
    try {
      // Room for a line break after a token of the largest size.
      token = readInput(streams, file, kTokenLimit + 2, truncated);
    } catch (const UsageError& error) {
      std::cerr << error.what() << "\n";
      return std::nullopt;
    }
  } else {
    if (::isatty(STDIN_FILENO) != 0) std::cerr << tr("请输入一次性注册令牌，然后按回车：") << std::flush;
    std::getline(std::cin, token);
  }
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty() || truncated || token.size() > kTokenLimit) {
    std::cerr << tr("注册令牌为空或过长。") << "\n";
    return std::nullopt;
  }
  return token;
}

// Shows the offer (link, QR code, countdown) until a controller pairs or it expires.
class TerminalPairingView {
 public:
  TerminalPairingView(AgentProcess& agent, std::optional<std::string> linkFile)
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

}  // namespace

int pairVerb(const PairOptions& options) {
  std::optional<std::string> token;
  const std::string relay = options.relay.value_or(BRIMVALE_DEFAULT_RELAY);
  if (options.relay || options.tokenFile) {
    // A custom relay takes a one-time enrollment token; the default relay does not.
    if (options.relay && *options.relay == BRIMVALE_DEFAULT_RELAY && !options.tokenFile) {
      token.reset();
    } else {
      token = readToken(options.tokenFile);
      if (!token) return kExitBadInput;
    }
  }
  if (auto refused = claimOwnership()) return *refused;
  AgentProcess agent;
  if (!agent.store().storageHealthy()) {
    std::cerr << L10n::format("错误：%@", {agent.store().error().value_or("")}) << std::endl;
    return kExitRefused;
  }
  TerminalPairingView view(agent, options.linkFile);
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
  return registered && !view.linkFileFailed() ? kExitSuccess : kExitRefused;
}

}  // namespace brimvale::agentcli
