// labels: app e2e
// deps: brimvale_relay_client brimvale_test_support
// wrapper: tests/app/with-desktop
// timeout: 420
// The real `brimvale` on a private X display with a real relay, a private Secret
// Service and the simulated session: calibrate and enroll from the dashboard,
// decode the QR code from a grab of the window, pair brimvale-ctl with it, lock
// from brimvale-ctl and watch the dashboard follow; a second launch only raises
// the first; quitting closes the relay connection and a relaunch reconnects.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_harness.h"

namespace {

namespace fs = std::filesystem;
namespace e2e = brimvale::e2e;
using e2e::readFile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs a program to its end with its output in `log`; its exit status.
int run(const std::vector<std::string>& argv, const fs::path& log) {
  fs::remove(log);
  return e2e::Process(argv, {}, log).wait();
}

// The app with its test control: commands to standard input, replies read from
// standard output line by line; standard error goes to a log.
class App {
 public:
  App(const std::string& program, const std::map<std::string, std::string>& extra, const fs::path& log)
      : log_(log) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : extra) ::setenv(name.c_str(), value.c_str(), 1);
      const int error = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::dup2(error, 2);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~App() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next output line starting with `prefix` (earlier lines are dropped).
  std::optional<std::string> await(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    const auto end = Clock::now() + timeout;
    while (true) {
      for (auto newline = buffer_.find('\n'); newline != std::string::npos; newline = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd descriptor{out_, POLLIN, 0};
      if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t count = ::read(out_, chunk, sizeof chunk);
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // Asks for a widget's text until it equals `expected`; the last text seen.
  std::string awaitText(const std::string& name, const std::string& expected,
                        std::chrono::seconds timeout = 30s) {
    const auto end = Clock::now() + timeout;
    std::string seen;
    while (Clock::now() < end) {
      send("text " + name);
      const auto line = await("text " + name + " ", 5s);
      if (line) seen = line->substr(6 + name.size());
      if (seen == expected) return seen;
      std::this_thread::sleep_for(200ms);
    }
    return seen;
  }

  bool awaitVisible(const std::string& name, std::chrono::seconds timeout = 30s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      send("visible " + name);
      if (await("visible " + name + " 1", 2s)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Waits for the process to end; its exit status, or -1 after the timeout.
  int wait(std::chrono::seconds timeout = 20s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  std::string log() const { return readFile(log_); }
  void signal(int number) const { ::kill(pid_, number); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The windows trayer embedded: children of its panel that belong to Brimvale.
int trayIcons(const std::string& tree) {
  int icons = 0;
  std::istringstream lines(tree);
  std::optional<std::size_t> panelIndent;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    if (line.find("\"panel\": (\"panel\" \"trayer\")") != std::string::npos) {
      panelIndent = indent;
    } else if (panelIndent && indent <= *panelIndent && line.find("0x") == indent) {
      panelIndent.reset();  // past the panel's descendants
    } else if (panelIndent && line.find("\"Brimvale\": (\"brimvale\" \"Brimvale\")") != std::string::npos) {
      ++icons;
    }
  }
  return icons;
}

class DesktopRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(environment("BRIMVALE_TEST_RELAY").empty()) << "run under tests/app/with-desktop";
    ASSERT_FALSE(environment("DISPLAY").empty());
    folder_ = fs::path(environment("HOME")) / "desktop-round-trip";
    fs::create_directories(folder_);
    const fs::path bin = environment("BRIMVALE_BINARY_DIR");
    app_ = (bin / "app" / "brimvale").string();
    ctl_ = (bin / "cmd" / "ctl" / "brimvale-ctl").string();
  }

  std::map<std::string, std::string> appEnvironment() const {
    return {{"BRIMVALE_SESSION", "simulated"},
            {"BRIMVALE_SIMULATED_UNLOCK_AFTER", "0.3"},
            {"BRIMVALE_SIMULATED_CONTROL", (folder_ / "session-control").string()},
            {"BRIMVALE_APP_TEST_CONTROL", "1"},
            {"QT_QPA_PLATFORM", "xcb"},
            {"LANGUAGE", "zh_CN"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  fs::path folder_;
  std::string app_;
  std::string ctl_;
};

TEST_F(DesktopRoundTrip, PairLockQuitAndReconnectThroughTheDashboard) {
  ASSERT_EQ(run({environment("BRIMVALE_RELAY_PROGRAM"), "issue-token", "--data",
                 environment("BRIMVALE_RELAY_DATA")},
                folder_ / "token"),
            0);
  const std::string token = trimmed(readFile(folder_ / "token"));

  auto first = std::make_unique<App>(app_, appEnvironment(), folder_ / "app-1.log");
  ASSERT_EQ(first->awaitText("stateTitle", "当前未锁定"), "当前未锁定") << first->log();

  // Calibration from the dashboard: the simulated user locks and unlocks once.
  first->send("click calibrationButton");
  ASSERT_EQ(first->awaitText("calibrationButton", "我已通过系统认证解锁，完成校验"),
            "我已通过系统认证解锁，完成校验");
  ASSERT_EQ(first->awaitText("stateTitle", "当前未锁定"), "当前未锁定") << "the simulated user unlocks";
  first->send("click calibrationButton");
  ASSERT_EQ(first->awaitText("calibrationButton", "重新进行本机锁屏校验"), "重新进行本机锁屏校验");

  // Enrollment with the test relay as a custom server.
  first->send("click serverToggle");
  first->send("click customServer");
  first->send("set relayField " + environment("BRIMVALE_TEST_RELAY"));
  first->send("set tokenField " + token);
  first->send("click generateButton");
  ASSERT_TRUE(first->await("clicked generateButton 1")) << first->log();
  ASSERT_TRUE(first->awaitVisible("qrCode")) << first->log();

  // The link comes from the picture, as a phone's camera would read it.
  const fs::path picture = folder_ / "dashboard.png";
  first->send("grab " + picture.string());
  ASSERT_TRUE(first->await("grabbed " + picture.string() + " 1"));
  ASSERT_EQ(run({"/usr/bin/zbarimg", "--quiet", "--raw", picture.string()}, folder_ / "decoded"), 0)
      << readFile(folder_ / "decoded");
  // zbarimg's output may carry diagnostics of its own besides the decoded text.
  const std::string decoded = readFile(folder_ / "decoded");
  const auto at = decoded.find("brimvale://pair#");
  ASSERT_NE(at, std::string::npos) << decoded;
  const std::string link = trimmed(decoded.substr(at, decoded.find('\n', at) - at));
  std::ofstream(folder_ / "link") << link << "\n";

  ASSERT_EQ(run({ctl_, "pair", "--link-file", (folder_ / "link").string()}, folder_ / "pair.log"), 0)
      << readFile(folder_ / "pair.log");
  ASSERT_TRUE(first->awaitVisible("pairedLabel")) << first->log();
  ASSERT_TRUE(first->awaitVisible("revokeButton"));
  EXPECT_FALSE(first->awaitVisible("qrCode", 1s)) << "the code is gone once paired";

  ASSERT_EQ(run({ctl_, "lock", "--json"}, folder_ / "lock.log"), 0) << readFile(folder_ / "lock.log");
  EXPECT_NE(readFile(folder_ / "lock.log").find("\"confirmed\""), std::string::npos)
      << readFile(folder_ / "lock.log");
  EXPECT_EQ(first->awaitText("stateTitle", "已观察到系统锁定"), "已观察到系统锁定");

  // brimvale-agent status shows the app's live state, through its D-Bus interface.
  const auto agent =
      (fs::path(environment("BRIMVALE_BINARY_DIR")) / "cmd" / "agent" / "brimvale-agent").string();
  ASSERT_EQ(e2e::Process({agent, "status"}, {{"LANGUAGE", "zh_CN"}}, folder_ / "agent-status.log").wait(), 0)
      << readFile(folder_ / "agent-status.log");
  for (const char* line : {"锁屏状态（运行中的代理）：已锁定", "已配对：是", "连接状态：中继已连接"}) {
    EXPECT_NE(readFile(folder_ / "agent-status.log").find(line), std::string::npos)
        << line << "\n"
        << readFile(folder_ / "agent-status.log");
  }

  // A second copy only brings the first one forward, through the first one's D-Bus
  // interface (the activation datagram's socket is gone), and ends with status 0.
  fs::remove(fs::path(environment("XDG_DATA_HOME")) / "Brimvale" / "host-instance.activate");
  App second(app_, appEnvironment(), folder_ / "app-2.log");
  EXPECT_EQ(second.wait(), 0) << second.log();
  EXPECT_TRUE(first->await("activated")) << first->log();
  // One tray icon: the first copy's, embedded in the tray; the second made none.
  first->send("tray");
  EXPECT_TRUE(first->await("tray 1")) << "the tray icon shows in the XEmbed tray";
  ASSERT_EQ(run({"/usr/bin/xwininfo", "-root", "-tree"}, folder_ / "windows"), 0);
  EXPECT_EQ(trayIcons(readFile(folder_ / "windows")), 1) << readFile(folder_ / "windows");

  // Quitting closes the relay connection: the controller's status gets no answer.
  first->send("quit");
  EXPECT_EQ(first->wait(), 0) << first->log();
  first.reset();
  EXPECT_EQ(run({ctl_, "status"}, folder_ / "status-after-quit.log"), 3)
      << readFile(folder_ / "status-after-quit.log");

  // The next launch reconnects from the stored credentials.
  App third(app_, appEnvironment(), folder_ / "app-3.log");
  EXPECT_TRUE(third.awaitVisible("pairedLabel")) << third.log();
  EXPECT_EQ(run({ctl_, "status", "--json"}, folder_ / "status.log"), 0) << readFile(folder_ / "status.log");
  EXPECT_EQ(third.awaitText("connection", "中继已连接"), "中继已连接") << third.log();
  // The session ending (SIGTERM) takes the same orderly way out as the quit item:
  // the relay hears the agent close its socket (the client's close is always 1001)
  // rather than losing the connection, and the process ends with status 0.
  const fs::path relayLog = environment("BRIMVALE_RELAY_LOG");
  const auto agentCloses = [&relayLog] {
    const std::string log = readFile(relayLog);
    int closes = 0;
    for (auto found = log.find("event=socket-close"); found != std::string::npos;
         found = log.find("event=socket-close", found + 1)) {
      const std::string line = log.substr(found, log.find('\n', found) - found);
      if (line.find("role=agent") != std::string::npos && line.find("reason=closed") != std::string::npos) {
        ++closes;
      }
    }
    return closes;
  };
  const int closesBefore = agentCloses();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(3s), 0) << third.log();
  for (int i = 0; i < 50 && agentCloses() == closesBefore; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agentCloses(), closesBefore + 1) << readFile(relayLog);
}

// A copy that cannot set up its instance lock (here the data folder is a file)
// says so in an alert and, once it is dismissed, ends with status 0; a signal
// while the alert is open ends it too.
TEST_F(DesktopRoundTrip, AStartThatCannotClaimTheInstanceShowsAnAlert) {
  const fs::path blocked = folder_ / "not-a-folder";
  std::ofstream(blocked) << "";
  auto blockedEnvironment = appEnvironment();
  blockedEnvironment["XDG_DATA_HOME"] = blocked.string();
  {
    App app(app_, blockedEnvironment, folder_ / "start-failure.log");
    EXPECT_EQ(app.awaitText("qt_msgbox_label", "无法启动 Brimvale"), "无法启动 Brimvale") << app.log();
    EXPECT_EQ(app.awaitText("qt_msgbox_informativelabel", "无法建立本机运行记录。请检查存储权限后重试。"),
              "无法建立本机运行记录。请检查存储权限后重试。");
    EXPECT_EQ(app.awaitText("startFailureButton", "好"), "好");
    app.send("click startFailureButton");
    EXPECT_EQ(app.wait(), 0) << app.log();
  }
  App app(app_, blockedEnvironment, folder_ / "start-failure-signal.log");
  ASSERT_EQ(app.awaitText("startFailureButton", "好"), "好") << app.log();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(3s), 0) << app.log();
}

}  // namespace
