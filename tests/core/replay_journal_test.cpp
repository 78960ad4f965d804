// labels: core journal
#include "core/replay_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/protocol.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using journal::Entry;

// Well above the 40 entries of the busiest test that uses it, so those tests do not meet the limit
// by accident.
constexpr std::int64_t kCapacity = 256;

// Returns nullopt when the file cannot be opened or read, which keeps a missing file distinct from
// an empty one.
std::optional<std::string> readFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
    content.append(buffer, static_cast<std::size_t>(count));
  ::close(fd);
  // The loop also ends on a read error. A directory, for instance, opens for reading but fails
  // here.
  if (count < 0) return std::nullopt;
  return content;
}

void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // The stream creates the file under the current umask, so the mode is set explicitly afterwards.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  // lstat reports on a symbolic link itself and not on its target. A missing file yields 0.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Everything about a file that a rewrite would change.
struct FileSnapshot {
  std::optional<std::string> content;
  // Replacing a file by renaming another over it brings a different inode, even when the bytes are
  // the same.
  ino_t inode = 0;
  mode_t mode = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const FileSnapshot&) const = default;

  // For a missing file the fields keep their defaults, so two snapshots of an absent file compare
  // equal.
  static FileSnapshot of(const fs::path& path) {
    FileSnapshot snapshot;
    snapshot.content = readFile(path);
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
      snapshot.inode = status.st_ino;
      snapshot.mode = status.st_mode & 07777;
      snapshot.modifiedNanoseconds = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
    }
    return snapshot;
  }
};

// Moves a file's modification time far into the past, so that any rewrite shows.
void ageFile(const fs::path& path) {
  // The first element is the access time and the second the modification time. Only the second
  // enters a snapshot, so reading the file to take one does not disturb the comparison.
  const timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Returns the code of the ProtocolError thrown by the call, or nullopt when the call completes.
// Exceptions of other types pass through and fail the test.
std::optional<ProtocolError::Code> protocolFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const ProtocolError& error) {
    return error.code();
  }
  return std::nullopt;
}

// The counterpart for system errors: it yields the plain error number, which tests compare with
// constants such as EISDIR.
std::optional<int> systemFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return std::nullopt;
}

class ReplayJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brimvale-journal-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the mutable
    // buffer, and root_ is taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The folder is only named here, not created, so a test starts without a journal unless it
    // prepares one.
    dir_ = root_ / "journal";
  }
  void TearDown() override {
    // With an error code passed in, a failed removal does not throw out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  [[nodiscard]] fs::path commands() const { return dir_ / "commands.json"; }
  [[nodiscard]] fs::path temporary() const { return dir_ / "commands.json.tmp"; }
  [[nodiscard]] fs::path lockFile() const { return dir_ / "journal.lock"; }

  void writeEntries(const std::vector<Entry>& entries) {
    fs::create_directories(dir_);
    writeFile(commands(), journal::encode(entries));
  }
  [[nodiscard]] std::vector<Entry> entriesOnDisk() const {
    const auto content = readFile(commands());
    // A missing file reads as no entries, while damaged content makes decode throw. Tests that
    // must tell a missing file from an empty array use readFile or fs::exists instead.
    return content ? journal::decode(*content) : std::vector<Entry>{};
  }

  // True when nobody holds the journal lock, i.e. the last call released it.
  [[nodiscard]] bool lockIsFree() const {
    // flock locks belong to the open file description, so this separate open conflicts with a lock
    // held elsewhere even in the same process. A lock file that cannot be opened, such as one not
    // yet created, counts as free.
    const int fd = ::open(lockFile().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    // LOCK_NB makes the attempt return at once. If it succeeds, closing the descriptor gives the
    // lock up again.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(ReplayJournalTest, ReservesAnIdentifierOnceThroughAnyObject) {
  const ReplayJournal first(dir_, kCapacity);
  first.reserve("m-1", 20000, 10000);
  EXPECT_EQ(readFile(commands()), R"([{"id":"m-1","expiresAt":20000}])");

  EXPECT_EQ(protocolFailure([&] { first.reserve("m-1", 20000, 11000); }),
            ProtocolError::Code::duplicateCommand);
  // The second object has only the folder in common with the first, so the refusal must come from
  // the file. The different expiry shows that the identifier alone decides.
  const ReplayJournal second(dir_, kCapacity);
  EXPECT_EQ(protocolFailure([&] { second.reserve("m-1", 99999, 12000); }),
            ProtocolError::Code::duplicateCommand);

  // Identifiers compare exactly: another letter case is another command.
  second.reserve("M-1", 20000, 12000);
  EXPECT_EQ(entriesOnDisk(), (std::vector<Entry>{{"m-1", 20000}, {"M-1", 20000}}));
  EXPECT_TRUE(lockIsFree());
}

TEST_F(ReplayJournalTest, MissingAndEmptyJournalsBehaveAlike) {
  for (const std::optional<std::string>& initial :
       {std::optional<std::string>{}, std::optional<std::string>{"[]"},
        std::optional<std::string>{" [ ]\n"}}) {
    SCOPED_TRACE(initial.value_or("<missing>"));
    fs::remove_all(dir_);
    if (initial) {
      fs::create_directories(dir_);
      writeFile(commands(), *initial);
    }
    ReplayJournal(dir_, kCapacity).reserve("x", 1, 0);
    // The bytes are the same for all three starting states, so the spaces and line break of the
    // third do not survive the rewrite.
    EXPECT_EQ(readFile(commands()), R"([{"id":"x","expiresAt":1}])");
  }
}

TEST_F(ReplayJournalTest, EntriesLiveFiveSecondsPastTheirExpiry) {
  struct Case {
    const char* name;
    std::int64_t expiresAt;
    std::int64_t now;
    bool stillBlocks;
  };
  // With n as the current time, an entry that expired at n - 5000 still blocks at n and is gone at
  // n + 1. The rows near INT64_MIN and INT64_MAX catch arithmetic that overflows: INT64_MIN minus
  // 5000 has no 64-bit value, nor has INT64_MAX plus 5000.
  constexpr std::int64_t n = 1'700'000'000'000;
  const Case cases[] = {
      {"at expiry plus the margin", n - 5000, n, true},
      {"one millisecond later", n - 5000, n + 1, false},
      {"smallest time stamp, smallest now", INT64_MIN, INT64_MIN, true},
      {"now too small to subtract the margin", INT64_MIN, INT64_MIN + 5000, true},
      {"smallest time stamp, just past the margin", INT64_MIN, INT64_MIN + 5001, false},
      {"largest now, at the margin", INT64_MAX - 5000, INT64_MAX, true},
      {"largest now, past the margin", INT64_MAX - 5001, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The surrounding entries show that pruning keeps the order of what stays.
    writeEntries({{"first", INT64_MAX}, {"m", c.expiresAt}, {"last", INT64_MAX}});
    const ReplayJournal journal(dir_, kCapacity);
    if (c.stillBlocks) {
      // The neighbours expire at INT64_MAX, so adding the margin to their expiry would overflow
      // and could drop them wrongly.
      EXPECT_EQ(protocolFailure([&] { journal.reserve("m", INT64_MAX, c.now); }),
                ProtocolError::Code::duplicateCommand);
      EXPECT_EQ(entriesOnDisk(),
                (std::vector<Entry>{{"first", INT64_MAX}, {"m", c.expiresAt}, {"last", INT64_MAX}}));
    } else {
      // The new expiry of 42 lies far in the past for most of these rows, yet the entry is stored:
      // pruning looks at entries already in the journal, not at the one being added.
      journal.reserve("m", 42, c.now);
      EXPECT_EQ(entriesOnDisk(), (std::vector<Entry>{{"first", INT64_MAX}, {"last", INT64_MAX}, {"m", 42}}));
    }
  }
}

TEST_F(ReplayJournalTest, CapacityBoundsLiveEntriesAndRepeatsAreReportedFirst) {
  const ReplayJournal journal(dir_, 2);
  journal.reserve("a", 10000, 0);
  journal.reserve("b", 20000, 0);
  EXPECT_EQ(protocolFailure([&] { journal.reserve("c", 30000, 0); }), ProtocolError::Code::journalFull);
  // The journal is full here too, but a repeat must be reported as a repeat, so the duplicate
  // check has to come before the capacity check.
  EXPECT_EQ(protocolFailure([&] { journal.reserve("a", 30000, 0); }), ProtocolError::Code::duplicateCommand);
  EXPECT_EQ(entriesOnDisk(), (std::vector<Entry>{{"a", 10000}, {"b", 20000}}));

  // Once "a" is past its expiry plus the margin it makes room.
  journal.reserve("c", 30000, 15001);
  // 10000 plus the margin is 15000, so 15001 is the first moment at which "a" is gone. "b" lives
  // on until 25000.
  EXPECT_EQ(entriesOnDisk(), (std::vector<Entry>{{"b", 20000}, {"c", 30000}}));

  // Zero and negative capacities admit nothing. Converted to an unsigned type, -1 and INT64_MIN
  // would turn into huge limits instead.
  for (const std::int64_t capacity : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    fs::remove_all(dir_);
    EXPECT_EQ(protocolFailure([&] { ReplayJournal(dir_, capacity).reserve("z", 1, 0); }),
              ProtocolError::Code::journalFull);
    EXPECT_FALSE(fs::exists(commands()));
  }
}

TEST_F(ReplayJournalTest, RefusedReservationsDoNotRewriteTheFile) {
  // "old" is expired: a refusal prunes it in memory only.
  writeEntries({{"old", 0}, {"live", 100000}});
  ::chmod(commands().c_str(), 0644);
  // The old time stamp and the 0644 mode are both traces that a rewrite would change, even if it
  // wrote identical bytes.
  ageFile(commands());
  const auto before = FileSnapshot::of(commands());

  EXPECT_EQ(protocolFailure([&] { ReplayJournal(dir_, kCapacity).reserve("live", 100000, 50000); }),
            ProtocolError::Code::duplicateCommand);
  EXPECT_EQ(FileSnapshot::of(commands()), before);
  // At 50000 only "live" still counts, which alone fills a capacity of 1. The unchanged snapshot
  // below also means that "old" is still in the file.
  EXPECT_EQ(protocolFailure([&] { ReplayJournal(dir_, 1).reserve("new", 100000, 50000); }),
            ProtocolError::Code::journalFull);
  EXPECT_EQ(FileSnapshot::of(commands()), before);
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_TRUE(lockIsFree());
}

TEST_F(ReplayJournalTest, DamagedJournalFailsEveryCallAndIsLeftUntouched) {
  // Covers missing members, wrong types, a wrong outer or inner shape, broken syntax and bytes
  // that are not UTF-8. 1.0 and 1e3 are whole numbers but are not written as integers, and
  // 9223372036854775808 is one more than INT64_MAX.
  const std::string damaged[] = {
      R"([{"id":"a"}])",
      R"([{"expiresAt":1}])",
      R"([{"id":"a","expiresAt":1.0}])",
      R"([{"id":"a","expiresAt":1e3}])",
      R"([{"id":"a","expiresAt":"1"}])",
      R"([{"id":"a","expiresAt":9223372036854775808}])",
      R"([{"id":"a","expiresAt":null}])",
      R"([{"id":7,"expiresAt":1}])",
      R"([{"id":null,"expiresAt":1}])",
      R"({"id":"a","expiresAt":1})",
      R"([1])",
      R"([[]])",
      R"([{"id":"a","expiresAt":1},])",
      R"([{"id":"a","expiresAt":1})",
      "[{\"id\":\"\xff\",\"expiresAt\":1}]",
      "",
      "not json",
  };
  for (const auto& content : damaged) {
    SCOPED_TRACE(content);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeFile(commands(), content, 0644);
    ageFile(commands());
    const auto before = FileSnapshot::of(commands());
    // The second attempt shows that the first neither repaired the file nor changed how the
    // failure is reported.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THROW(ReplayJournal(dir_, kCapacity).reserve("b", 1, 0), JSONError);
      EXPECT_EQ(FileSnapshot::of(commands()), before);
      // A lock left held would make the next call wait forever.
      ASSERT_TRUE(lockIsFree());
    }
  }

  // Unknown members are ignored rather than treated as damage.
  writeFile(commands(), R"([{"note":"x","id":"a","expiresAt":5,"extra":[1]}])");
  // Being refused as a repeat proves that "a" was read from between the unknown members.
  EXPECT_EQ(protocolFailure([&] { ReplayJournal(dir_, kCapacity).reserve("a", 5, 0); }),
            ProtocolError::Code::duplicateCommand);
}

TEST_F(ReplayJournalTest, IdentifierThatCouldNotBeReadBackIsRefused) {
  const ReplayJournal journal(dir_, kCapacity);
  journal.reserve("a", 100000, 0);
  const auto before = FileSnapshot::of(commands());
  // The byte 0xff does not occur in UTF-8. Once stored, it would make the file one of the damaged
  // journals above, which fail every later call.
  EXPECT_THROW(journal.reserve("bad-\xff", 100000, 0), JSONError);
  EXPECT_EQ(FileSnapshot::of(commands()), before);
  // The explicit length of 10 keeps the part after the zero byte, where a plain C string would end
  // at "nul".
  journal.reserve(std::string("nul\0inside", 10), 100000, 0);
  journal.reserve("caf\u00e9", 100000, 0);
  EXPECT_EQ(
      entriesOnDisk(),
      (std::vector<Entry>{{"a", 100000}, {std::string("nul\0inside", 10), 100000}, {"caf\u00e9", 100000}}));
}

TEST_F(ReplayJournalTest, UnreadableJournalReportsTheFileSystemError) {
  // Puts a directory where the journal file belongs, creating dir_ as its parent on the way.
  // Reading a directory fails with EISDIR, which must not be taken for a missing journal.
  fs::create_directories(commands());
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(systemFailure([&] { ReplayJournal(dir_, kCapacity).reserve("a", 1, 0); }), EISDIR);
  }
  EXPECT_TRUE(fs::is_directory(commands()));
  EXPECT_TRUE(lockIsFree());
}

TEST_F(ReplayJournalTest, UnusableLockFileIsPermissionDenied) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& target)> prepare;
  };
  const Case cases[] = {
      {"symbolic link to a file",
       [](const fs::path& lock, const fs::path& target) {
         writeFile(target, "precious");
         fs::create_symlink(target, lock);
       }},
      {"dangling symbolic link",
       [](const fs::path& lock, const fs::path& target) { fs::create_symlink(target, lock); }},
      {"directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. Removing the target is also what makes the link of the
    // second case dangling.
    fs::remove_all(root_ / "target");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.prepare(lockFile(), root_ / "target");
    const auto target = readFile(root_ / "target");
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(systemFailure([&] { ReplayJournal(dir_, kCapacity).reserve("a", 1, 0); }), EACCES);
    }
    // For the links, this shows that nothing was written through them: the existing target keeps
    // its content and the missing one is still missing.
    EXPECT_EQ(readFile(root_ / "target"), target);
    EXPECT_FALSE(fs::exists(commands()));
  }
}

TEST_F(ReplayJournalTest, CreatesPrivateDirectoriesAndFiles) {
  const fs::path nested = root_ / "a" / "b" / "c";
  // Even a umask that strips owner bits leaves the created modes at 0700 / 0600.
  const mode_t previous = ::umask(0277);
  // Under this umask a requested 0700 would come out as 0500 and 0600 as 0400, so the expected
  // modes require setting them explicitly after creation. All three folders are missing
  // beforehand, so the parents are covered as well.
  ReplayJournal(nested, kCapacity).reserve("a", 1, 0);
  ::umask(previous);
  EXPECT_EQ(modeOf(root_ / "a"), 0700u);
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_EQ(modeOf(nested / "commands.json"), 0600u);

  // An existing directory keeps its mode; a wider journal file is narrowed on write.
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  writeFile(commands(), "[]", 0644);
  const ReplayJournal journal(dir_, kCapacity);
  journal.reserve("a", 1, 0);
  EXPECT_EQ(modeOf(dir_), 0755u);
  EXPECT_EQ(modeOf(commands()), 0600u);
  EXPECT_EQ(modeOf(lockFile()), 0600u);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(ReplayJournalTest, DirectoryThatCannotBeCreatedIsReported) {
  writeFile(root_ / "file", "x");
  // A regular file stands where a parent folder is needed, so the path cannot be created.
  EXPECT_EQ(systemFailure([&] { ReplayJournal(root_ / "file" / "journal", kCapacity).reserve("a", 1, 0); }),
            ENOTDIR);
  EXPECT_EQ(readFile(root_ / "file"), "x");
}

TEST_F(ReplayJournalTest, WaitsForWhoeverHoldsTheLock) {
  fs::create_directories(dir_);
  // The test's own descriptor stands in for another process, since flock also conflicts between
  // separate opens within one process.
  const int holder = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::atomic<bool> finished = false;
  std::thread reserver([&] {
    ReplayJournal(dir_, kCapacity).reserve("a", 1, 0);
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // These checks are EXPECT and not ASSERT because an early return would destroy a thread that is
  // not yet joined, which ends the program. A thread that starts late cannot make them fail.
  EXPECT_FALSE(finished);
  EXPECT_FALSE(fs::exists(commands()));
  ::flock(holder, LOCK_UN);
  ::close(holder);
  reserver.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(entriesOnDisk(), (std::vector<Entry>{{"a", 1}}));
}

// The end of a forked child: whatever happens, it must never return into the test
// runner, which would go on running the remaining tests in the child.
[[noreturn]] void finishChild(const std::function<int()>& body) {
  // The child leaves through _exit, which skips the exit handlers and the flushing of output
  // buffers it inherited from the test runner.
  int status = 100;
  try {
    status = body();
  } catch (...) {
    // The bodies in these tests return 0 to 3, so 101 clearly marks an escaped exception.
    status = 101;
  }
  ::_exit(status);
}

// Runs `body` in a child process and returns its exit status (or -signal).
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) finishChild(body);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal comes back negative, for example -9 for SIGKILL, so it cannot be mistaken for an exit
  // status of 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(ReplayJournalTest, FailedWriteKeepsTheOldJournal) {
  writeEntries({{"a", 100000}, {"b", 100000}});
  ageFile(commands());
  const auto before = FileSnapshot::of(commands());
  // A file-size limit below the new array's size makes the write fail part-way.
  const int status = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The three entries encode to 91 bytes, so 40 cuts the write off inside the second one.
    // Ignoring SIGXFSZ makes the write fail with EFBIG instead of ending the process. Both
    // settings apply to the whole process, hence the child.
    const rlimit limit{40, 40};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return systemFailure([&] { ReplayJournal(dir_, kCapacity).reserve("c", 100000, 0); }) == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(FileSnapshot::of(commands()), before);
  // The partly written temporary file must be cleaned up by the failing call itself.
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_TRUE(lockIsFree());
  ReplayJournal(dir_, kCapacity).reserve("c", 100000, 0);
  EXPECT_EQ(entriesOnDisk().size(), 3u);
}

// Starts `count` children that block on one pipe and run `body(index)` together
// once the parent closes it; returns their exit statuses.
std::vector<int> raceChildren(int count, const std::function<int(int)>& body) {
  int gate[2];
  // The empty result does not match the number of statuses callers expect, so a failed pipe shows
  // up as a test failure.
  if (::pipe(gate) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char byte = 0;
      // No byte is ever sent: the read returns 0 once every copy of the write end is closed. That
      // is why each child first closes its own copy, and why an interrupted read is repeated.
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      finishChild([&] { return body(i); });
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Statuses are collected in starting order, not finishing order, and a child ended by a signal
    // gives -1.
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return statuses;
}

TEST_F(ReplayJournalTest, ProcessesRacingForOneIdentifierLetExactlyOneWin) {
  const auto statuses = raceChildren(8, [&](int) {
    // No folder exists yet, so the children also race to create it and its files. Status 0 means
    // reserved, 1 refused as a repeat, 2 another protocol error.
    const auto failure = protocolFailure([&] { ReplayJournal(dir_, kCapacity).reserve("same", 100000, 0); });
    if (!failure) return 0;
    return *failure == ProtocolError::Code::duplicateCommand ? 1 : 2;
  });
  ASSERT_EQ(statuses.size(), 8u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 1), 7);
  EXPECT_EQ(entriesOnDisk(), (std::vector<Entry>{{"same", 100000}}));
}

TEST_F(ReplayJournalTest, ConcurrentProcessesLoseNoReservation) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 10;
  const auto statuses = raceChildren(kProcesses, [&](int index) {
    const ReplayJournal journal(dir_, kCapacity);
    for (int k = 0; k < kEach; ++k)
      journal.reserve(std::to_string(index) + "-" + std::to_string(k), 100000, 0);
    // Reached only if all ten reservations returned. An exception would give 101 instead.
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
  std::set<std::string> ids;
  for (const auto& entry : entriesOnDisk()) ids.insert(entry.id);
  // The identifiers run from "0-0" to "3-9", which makes 40. Checking the distinct count and then
  // the total rules out both lost and repeated entries.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(entriesOnDisk().size(), static_cast<std::size_t>(kProcesses * kEach));
}

// The next identifier a writer reports through `fd`, or nullopt when it stops
// reporting within the time limit.
std::optional<std::int32_t> nextReport(int fd, int timeoutMilliseconds) {
  pollfd readable{fd, POLLIN, 0};
  // A result other than 1 is a timeout or an error. A pipe whose writer has gone also counts as
  // readable, and the read below then returns 0 bytes.
  if (::poll(&readable, 1, timeoutMilliseconds) != 1) return std::nullopt;
  std::int32_t k = 0;
  if (::read(fd, &k, sizeof k) != sizeof k) return std::nullopt;
  return k;
}

TEST_F(ReplayJournalTest, KilledWriterNeverLosesAReturnedReservation) {
  // Printed with failures so that the random choices can be repeated, although the timing of the
  // processes still varies.
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kRounds = 30;
  using Clock = std::chrono::steady_clock;

  // The kill lands at a random moment of a reservation, after a random number of
  // completed ones; the time one takes is measured, since disks differ widely.
  auto started = Clock::now();
  // Gives a first estimate of the duration, including the creation of the folder. It also leaves a
  // journal file in place, so round 0 finds one even if its writer is killed before doing
  // anything.
  ReplayJournal(dir_, INT64_MAX).reserve("warm", 0, 0);
  auto reservation = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  std::uniform_int_distribution<int> completedBeforeKill(0, 3);
  std::size_t confirmedTotal = 0;

  for (int round = 0; round < kRounds; ++round) {
    // Each round lives in its own time span, so the previous round's entries are
    // pruned and the file stays small.
    const std::int64_t now = (round + 1) * 1'000'000LL;
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      finishChild([&] {
        ::close(reports[0]);
        const ReplayJournal journal(dir_, INT64_MAX);
        for (std::int32_t k = 0;; ++k) {
          // Round 0 runs at 1000000 and its entries expire at 1001000. With the margin they are
          // gone by 1005001, long before round 1 at 2000000.
          journal.reserve("r" + std::to_string(round) + "-" + std::to_string(k), now + 1000, now);
          // The number is sent only after reserve has returned, so each report stands for a
          // reservation that must be on disk. The loop has no other end than a failed write or the
          // kill.
          if (::write(reports[1], &k, sizeof k) != sizeof k) return 3;
        }
      });
    }
    ::close(reports[1]);

    std::vector<std::int32_t> confirmed;
    const int wanted = completedBeforeKill(random);
    // The clock restarts after each report, so it measures the time from one report to the next.
    for (started = Clock::now(); static_cast<int>(confirmed.size()) < wanted; started = Clock::now()) {
      const auto report = nextReport(reports[0], 10000);
      if (!report) break;
      confirmed.push_back(*report);
      // The first report also includes the start of the process, so it would distort the estimate.
      if (confirmed.size() > 1) {
        reservation = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
      }
    }
    // Up to one and a half times the measured duration: 200 microseconds give a delay of 0 to 300,
    // so the kill can land anywhere in the next reservation or early in the one after.
    std::uniform_int_distribution<std::int64_t> delay(0, reservation.count() * 3 / 2);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer stopped on its own in round " << round;
    while (const auto report = nextReport(reports[0], 0)) confirmed.push_back(*report);
    ::close(reports[0]);
    // Reports sent before the kill stay readable in the pipe after the writer is gone, so the
    // count may exceed the number waited for.
    ASSERT_GE(static_cast<int>(confirmed.size()), wanted) << "the writer made no progress in round " << round;
    confirmedTotal += confirmed.size();

    SCOPED_TRACE("round " + std::to_string(round));
    const auto content = readFile(commands());
    ASSERT_TRUE(content);
    std::vector<Entry> entries;
    // The kill may interrupt a write, yet the journal must always decode as a whole array.
    ASSERT_NO_THROW(entries = journal::decode(*content)) << *content;
    std::set<std::string> ids;
    for (const auto& entry : entries) ids.insert(entry.id);
    // Only this direction is checked. A kill between the return of reserve and its report leaves
    // an entry on disk that nobody confirmed, which is allowed.
    for (const auto returned : confirmed) {
      EXPECT_TRUE(ids.count("r" + std::to_string(round) + "-" + std::to_string(returned)))
          << "reservation " << returned << " returned but is not on disk";
    }
  }
  // Guards against a run in which no reservation was confirmed and the checks above had nothing to
  // compare.
  EXPECT_GT(confirmedTotal, 0u);

  // Whatever a killed writer left behind does not stand in the way of the next one.
  ReplayJournal(dir_, INT64_MAX).reserve("after", INT64_MAX, (kRounds + 1) * 1'000'000LL);
  // The last round ran at 30000000 and this call at 31000000, so all earlier entries are pruned
  // and only the new one is left.
  EXPECT_EQ(entriesOnDisk(), (std::vector<Entry>{{"after", INT64_MAX}}));
  EXPECT_FALSE(fs::exists(temporary()));
}

}  // namespace
}  // namespace brimvale
