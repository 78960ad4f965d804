// labels: cmd
// deps: brimvale_core
// wrapper: scripts/with-secret-service
// timeout: 120
//
// brimvale-agent's entry point as separate processes on the simulated session:
// who counts as another agent, and what each refusal says and returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One brimvale-agent process in English, its output (standard output and error)
// in a file, its standard input a pipe that stays open until closeInput().
class Agent {
 public:
  Agent(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
        fs::path log)
      : log_(std::move(log)) {
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::unsetenv("LC_ALL");
      ::unsetenv("LC_MESSAGES");
      ::unsetenv("LANG");
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(input[0], 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<std::string> argv{BRIMVALE_AGENT_PATH};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];
  }
  ~Agent() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The exit status once the process ends by itself (or -1 after the limit).
  int wait(std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  int stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }

  [[nodiscard]] std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool waitFor(const std::string& needle, std::chrono::seconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int input_ = -1;
};

constexpr const char* kAnotherAgent = "Another Brimvale agent is already running";

class AgentCommandLine : public ::testing::Test {
 protected:
  AgentCommandLine() {
    char pattern[] = "/tmp/brimvale-agent-cli-XXXXXX";
    root_ = ::mkdtemp(pattern);
    environment_ = {{"BRIMVALE_SESSION", "simulated"},
                    {"BRIMVALE_SIMULATED_CONTROL", ""},
                    {"LANGUAGE", "en"},
                    {"XDG_DATA_HOME", (root_ / "data").string()},
                    {"XDG_CONFIG_HOME", (root_ / "config").string()}};
  }
  ~AgentCommandLine() override { fs::remove_all(root_); }

  Agent start(const std::vector<std::string>& arguments, const std::string& name) {
    return Agent(arguments, environment_, root_ / (name + ".log"));
  }

  fs::path root_;
  std::map<std::string, std::string> environment_;
};

// `pair` waiting for its token on standard input does not run the agent yet, so
// it neither counts as one nor blocks one; the process that runs the agent does
// count. calibrate and revoke go through it on the session bus; where they cannot
// reach it there, they refuse and calibrate says how to calibrate through it.
TEST_F(AgentCommandLine, OnlyARunningAgentCountsAsAnotherAgent) {
  Agent pairing = start({"pair", "--relay", "https://relay.invalid"}, "pair");
  std::this_thread::sleep_for(300ms);

  // The simulated user unlocks shortly after a calibration locks the session.
  environment_["BRIMVALE_SIMULATED_UNLOCK_AFTER"] = "0.3";
  Agent agent = start({"run"}, "run");
  ASSERT_TRUE(agent.waitFor("This computer is not registered yet")) << agent.output();
  EXPECT_EQ(agent.output().find(kAnotherAgent), std::string::npos) << agent.output();

  Agent second = start({"run"}, "second");
  EXPECT_EQ(second.wait(), 3) << second.output();
  EXPECT_NE(second.output().find(kAnotherAgent), std::string::npos) << second.output();

  Agent calibrate = start({"calibrate"}, "calibrate");
  EXPECT_EQ(calibrate.wait(), 0) << calibrate.output();
  EXPECT_NE(calibrate.output().find("Calibrating through the running Brimvale agent."), std::string::npos)
      << calibrate.output();
  EXPECT_NE(calibrate.output().find("has passed the local check"), std::string::npos) << calibrate.output();

  Agent revoke = start({"revoke"}, "revoke");
  EXPECT_EQ(revoke.wait(), 0) << revoke.output();
  EXPECT_NE(revoke.output().find("no identity to revoke"), std::string::npos) << revoke.output();

  environment_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-bus").string();
  Agent unreachable = start({"calibrate"}, "calibrate-unreachable");
  EXPECT_EQ(unreachable.wait(), 3) << unreachable.output();
  EXPECT_NE(unreachable.output().find("calibration must go through it"), std::string::npos)
      << unreachable.output();
  EXPECT_NE(unreachable.output().find("Lock once to start the check"), std::string::npos)
      << unreachable.output();

  Agent revokeUnreachable = start({"revoke"}, "revoke-unreachable");
  EXPECT_EQ(revokeUnreachable.wait(), 3) << revokeUnreachable.output();

  EXPECT_EQ(agent.stop(), 0) << agent.output();
  // The pairing, given no token, ends as a usage error, having blocked nothing.
  pairing.closeInput();
  EXPECT_EQ(pairing.wait(), 2) << pairing.output();
}

// A data folder that cannot be created is a storage failure with its own message
// and status, never "another agent".
TEST_F(AgentCommandLine, AStorageFailureIsNotAnotherAgent) {
  std::ofstream(root_ / "file") << "x";
  environment_["XDG_DATA_HOME"] = (root_ / "file" / "share").string();
  for (const char* verb : {"run", "calibrate", "revoke"}) {
    SCOPED_TRACE(verb);
    Agent agent = start({verb}, verb);
    EXPECT_EQ(agent.wait(), 1) << agent.output();
    EXPECT_NE(agent.output().find("Cannot start Brimvale"), std::string::npos) << agent.output();
    EXPECT_EQ(agent.output().find(kAnotherAgent), std::string::npos) << agent.output();
  }
}

TEST_F(AgentCommandLine, HelpListsTheExitStatuses) {
  Agent help = start({"--help"}, "help");
  EXPECT_EQ(help.wait(), 0);
  const auto text = help.output();
  for (const char* line : {"Exit status:", "0  done", "1  failed", "2  unknown command or bad arguments",
                           "3  another Brimvale agent is already running"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace brimvale
