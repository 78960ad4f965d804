// labels: platform agent
#include "agent/instance_ownership.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/l10n.h"

namespace brimvale {
namespace {

namespace Ownership = InstanceOwnership;
using Ownership::RunningCopy;

constexpr std::uint64_t kNever = UINT64_MAX;  // marks a missing start time in the table below

std::optional<std::uint64_t> at(std::uint64_t ticks) {
  return ticks == kNever ? std::nullopt : std::optional(ticks);
}

TEST(InstanceOwnershipTest, GivesWayOnlyToAStrictlyOlderCopy) {
  struct Case {
    const char* what;
    std::vector<std::pair<pid_t, std::uint64_t>> others;
    std::uint64_t own;
    std::optional<pid_t> yieldsTo;
  };
  const Case cases[] = {
      {"no other copy", {}, 100, std::nullopt},
      {"only younger copies", {{7, 200}, {8, 300}}, 100, std::nullopt},
      {"equal dates: the smaller pid is the one compared", {{30, 50}, {20, 50}, {10, 60}}, 100, 20},
      {"same date as this process: the lock decides", {{5, 100}}, 100, std::nullopt},
      {"a copy without a date beats a dated one", {{9, 10}, {40, kNever}}, 100, 40},
      {"this process without a date gives way", {{9, 500}}, kNever, 9},
      {"neither has a date", {{9, kNever}}, kNever, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RunningCopy> others;
    for (const auto& [pid, start] : c.others) others.push_back({pid, at(start)});
    const auto older = Ownership::olderCopy(others, at(c.own));
    ASSERT_EQ(older.has_value(), c.yieldsTo.has_value());
    if (older) {
      EXPECT_EQ(older->pid, *c.yieldsTo);
    }
  }
}

// Runs `body` in a forked child that reports one byte and then stays alive, keeping
// whatever it claimed, until the parent ends it.
class Child {
 public:
  explicit Child(const std::function<char()>& body) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      const char result = body();
      (void)!write(report[1], &result, 1);
      close(report[1]);
      for (;;) pause();
    }
    close(report[1]);
    if (read(report[0], &result_, 1) != 1) result_ = '?';
    close(report[0]);
  }
  ~Child() { finish(); }
  void finish() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] char result() const { return result_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  char result_ = '?';
};

class InstanceOwnershipFiles : public ::testing::Test {
 protected:
  InstanceOwnershipFiles() {
    char pattern[] = "/tmp/ownership-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~InstanceOwnershipFiles() override {
    Ownership::releaseForTesting();
    std::filesystem::remove_all(root_);
  }
  // The lock alone decides: no other copies are listed.
  static char claimByLock() {
    Ownership::Environment environment;
    environment.otherCopies = [] { return std::vector<RunningCopy>{}; };
    return Ownership::claim(environment) ? 'y' : 'n';
  }
  std::filesystem::path root_;
};

TEST_F(InstanceOwnershipFiles, OneProcessHoldsThePrivateLockFileUntilItEnds) {
  Child first(claimByLock);
  EXPECT_EQ(first.result(), 'y');
  const auto lock = root_ / "Brimvale" / "host-instance.lock";
  struct stat info {};
  ASSERT_EQ(lstat(lock.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Child second(claimByLock);
  EXPECT_EQ(second.result(), 'n');
  first.finish();
  Child third(claimByLock);
  EXPECT_EQ(third.result(), 'y');
}

TEST_F(InstanceOwnershipFiles, ASymbolicLinkInPlaceOfTheLockFileIsRefused) {
  std::filesystem::create_directories(root_ / "Brimvale");
  std::filesystem::create_symlink(root_ / "elsewhere", root_ / "Brimvale" / "host-instance.lock");
  std::vector<std::string> shown;
  Ownership::Environment environment;
  environment.otherCopies = [] { return std::vector<RunningCopy>{}; };
  environment.presentFailure = [&](const std::string& message, const std::string&, const std::string&) {
    shown.push_back(message);
  };
  EXPECT_FALSE(Ownership::claim(environment));
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere"));
}

TEST_F(InstanceOwnershipFiles, UnusableDataDirectoryShowsTheStorageMessage) {
  L10n::setLanguageForTesting("zh");
  // Even root cannot create a directory below a regular file.
  std::ofstream(root_ / "file") << "x";
  setenv("XDG_DATA_HOME", (root_ / "file" / "share").c_str(), 1);
  std::vector<std::string> shown;
  Ownership::Environment environment;
  environment.otherCopies = [] { return std::vector<RunningCopy>{}; };
  environment.presentFailure = [&](const std::string& message, const std::string& informative,
                                   const std::string& button) {
    shown = {message, informative, button};
  };
  EXPECT_EQ(Ownership::claimRole(environment), Ownership::ClaimResult::failed);
  EXPECT_EQ(shown, (std::vector<std::string>{"无法启动 Brimvale",
                                             "无法建立本机运行记录。请检查存储权限后重试。", "好"}));

  // Without a window the message goes to standard error.
  testing::internal::CaptureStderr();
  Ownership::Environment silent;
  silent.otherCopies = [] { return std::vector<RunningCopy>{}; };
  EXPECT_FALSE(Ownership::claim(silent));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("无法启动 Brimvale"), std::string::npos);
  EXPECT_NE(printed.find("无法建立本机运行记录。请检查存储权限后重试。"), std::string::npos);
  L10n::setLanguageForTesting("");
}

// Processes of this same program that do not hold the lock (as `brimvale-agent
// status`, or `pair` waiting for its token) are not agents: an agent starting
// after them takes the role, and only the lock's holder is found as another agent.
TEST_F(InstanceOwnershipFiles, OnlyTheLockHolderIsAnotherAgent) {
  Child waiting([] { return 'w'; });
  // Start times are counted in clock ticks: let the next child be strictly younger.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Child agent([] { return Ownership::claim() ? 'y' : 'n'; });
  EXPECT_EQ(agent.result(), 'y') << "an older process of the same program without the lock blocked the agent";

  const auto holders = Ownership::lockHolders(root_ / "Brimvale" / "host-instance.lock");
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders.front().pid, agent.pid());
  ASSERT_TRUE(holders.front().startTime.has_value());
  EXPECT_GE(*holders.front().startTime, Ownership::ownStartTime().value());

  Ownership::Environment environment;
  std::vector<pid_t> activated;
  environment.activate = [&](const RunningCopy& copy) { activated.push_back(copy.pid); };
  EXPECT_EQ(Ownership::claimRole(environment), Ownership::ClaimResult::anotherAgent);
  EXPECT_EQ(activated, std::vector<pid_t>{agent.pid()});
  agent.finish();
  EXPECT_TRUE(Ownership::lockHolders(root_ / "Brimvale" / "host-instance.lock").empty());
}

TEST_F(InstanceOwnershipFiles, YoungerCopyGivesWayAndActivatesTheOwner) {
  // This test process is the older copy: it claims with the real scan first.
  ASSERT_TRUE(Ownership::claim());
  boost::asio::io_context io;
  int activations = 0;
  Ownership::listenForActivation(io.get_executor(), [&] {
    ++activations;
    io.stop();
  });
  // A forked child runs the same program and started later, so it must give way.
  Child younger([] { return Ownership::claim() ? 'y' : 'n'; });
  EXPECT_EQ(younger.result(), 'n');
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(activations, 1);
  Ownership::releaseForTesting();
}

}  // namespace
}  // namespace brimvale
