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
  EXPECT_FALSE(Ownership::claim(environment));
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

TEST_F(InstanceOwnershipFiles, ScanFindsLiveCopiesOfThisProgramButNotZombies) {
  Child live([] { return 'y'; });
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  // Wait until the exited child is a zombie (it is not reaped until waitpid).
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
    std::string text;
    std::getline(stat, text);
    if (text.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto copies = Ownership::otherRunningCopies();
  auto has = [&](pid_t pid) {
    return std::any_of(copies.begin(), copies.end(), [&](const RunningCopy& c) { return c.pid == pid; });
  };
  EXPECT_TRUE(has(live.pid()));
  EXPECT_FALSE(has(zombie));
  EXPECT_FALSE(has(getpid()));
  for (const auto& copy : copies) {
    if (copy.pid == live.pid()) {
      ASSERT_TRUE(copy.startTime.has_value());
      EXPECT_GE(*copy.startTime, Ownership::ownStartTime().value());
    }
  }
  waitpid(zombie, nullptr, 0);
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
