/*
 * Settles the agent role in two steps: claimRole() looks up the current holders of the lock file
 * in /proc/locks and gives way to an older one, then tries a non-blocking flock() that decides
 * between the remaining copies. The winner keeps the lock descriptor and a bound datagram socket
 * in file-level globals, which carry the state from the claim to the later calls. A copy that
 * gives way reaches the winner through the caller's hooks or a datagram to that socket.
 * listenForActivation() has to follow a successful claim, because it returns at once while no
 * socket is bound.
 */
#include "agent/instance_ownership.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "core/l10n.h"

namespace brimvale::InstanceOwnership {

namespace asio = boost::asio;

namespace {

constexpr const char* kDirectory = "Brimvale";
constexpr const char* kLockFile = "host-instance.lock";
constexpr const char* kActivationSocket = "host-instance.activate";

// Held for the life of the process; the system releases the lock at exit.
int gDescriptor = -1;
// Stays -1 when binding fails. claimRole() still returns owned in that case, and
// listenForActivation() then does nothing.
int gActivationSocket = -1;
std::filesystem::path gActivationPath;
// Deliberately never destroyed: it must not outlive its io_context in a static
// destructor at exit.
asio::posix::stream_descriptor* gListener = nullptr;

struct ProcessStat {
  char state = '?';
  // Empty when the line ends before field 22 or that field is not a plain decimal number;
  // ordered() and olderCopy() each put their own default in its place.
  std::optional<std::uint64_t> startTime;
};

// /proc/<pid>/stat: the command name is in parentheses and may itself contain
// blanks or parentheses, so the fields are counted from the last ')'.
std::optional<ProcessStat> readStat(const std::string& directory) {
  std::ifstream stream(directory + "/stat");
  if (!stream) return std::nullopt;
  std::string text;
  std::getline(stream, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1" the text after the last ')' is " S 1"; >> skips the blank, so the first
  // field read is S.
  std::istringstream fields(text.substr(close + 1));
  ProcessStat result;
  std::string field;
  // After ')' come field 3 (state) ... field 22 (start time).
  for (int number = 3; number <= 22 && (fields >> field); ++number) {
    if (number == 3) result.state = field.empty() ? '?' : field[0];
    if (number == 22) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
      if (end != field.c_str() && *end == '\0') result.startTime = value;
    }
  }
  return result;
}

sockaddr_un socketAddress(const std::filesystem::path& path, bool& fits) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Strictly less, because the terminating NUL is copied too: with a 108-byte sun_path, a path of
  // 107 bytes still fits.
  fits = text.size() < sizeof(address.sun_path);
  if (fits) std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void sendActivation(const std::filesystem::path& path) {
  bool fits = false;
  const sockaddr_un address = socketAddress(path, fits);
  if (!fits) return;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  static constexpr char kMessage[] = "activate";
  // Nobody listening, or a full queue, simply means nothing comes to the front.
  ::sendto(fd, kMessage, sizeof(kMessage) - 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
           sizeof(address));
  ::close(fd);
}

void bindActivationSocket(const std::filesystem::path& path) {
  bool fits = false;
  const sockaddr_un address = socketAddress(path, fits);
  if (!fits) return;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // We hold the instance lock, so a socket file left at this path belongs to a
  // copy that has ended.
  ::unlink(path.c_str());
  // bind() creates the socket file with permissions cut by the umask, so 0077 leaves group and
  // others no access. The umask belongs to the whole process, hence its restoration right after
  // the call.
  const mode_t previous = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::umask(previous);
  if (bound != 0) {
    ::close(fd);
    return;
  }
  gActivationSocket = fd;
  gActivationPath = path;
}

void presentOnStandardError(const std::string& message, const std::string& informative, const std::string&) {
  std::cerr << message << "\n" << informative << std::endl;
}

bool failure(const Environment& environment) {
  const auto present = environment.presentFailure ? environment.presentFailure : presentOnStandardError;
  present(L10n::text("无法启动 Brimvale"), L10n::text("无法建立本机运行记录。请检查存储权限后重试。"),
          L10n::text("好"));
  return false;
}

// Waits for one readiness event, handles it and arms the next wait from inside the handler, so at
// most one wait per chain is pending. async_wait returns immediately, so the repeated calls do not
// nest.
void drain(asio::posix::stream_descriptor* listener, std::function<void()> onActivate) {
  listener->async_wait(
      asio::posix::stream_descriptor::wait_read,
      [listener, onActivate](const boost::system::error_code& error) {
        // Closing the listener in releaseForTesting() ends a pending wait with an error, and the
        // listener may be deleted before this handler runs. Nothing may touch it before this
        // check.
        if (error) return;
        std::array<char, 64> buffer{};
        bool any = false;
        // Empties the queue, so three waiting requests lead to one onActivate call. The contents
        // are ignored, and even an empty datagram (result 0) counts; MSG_DONTWAIT turns an empty
        // queue into -1, which ends the loop.
        while (::recv(listener->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
          any = true;
        }
        if (any && onActivate) onActivate();
        drain(listener, onActivate);
      });
}

}  // namespace

std::vector<RunningCopy> lockHolders(const std::filesystem::path& lockFile) {
  std::vector<RunningCopy> holders;
  struct stat file {};
  // lstat does not follow a symbolic link, in keeping with the O_NOFOLLOW that claimRole() opens
  // the file with.
  if (::lstat(lockFile.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return holders;
  // Each granted lock is one line: "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF",
  // device numbers in hexadecimal; a waiter's line has "->" after the number.
  std::ifstream locks("/proc/locks");
  const pid_t own = ::getpid();
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number;
    std::string type;
    std::string kind;
    std::string mode;
    long pid = 0;
    std::string device;
    if (!(fields >> number >> type >> kind >> mode >> pid >> device) || type != "FLOCK") continue;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // The kernel lists locks by device and inode rather than by path: "08:01:1234" matches only a
    // file with inode 1234 on device 8:1.
    if (major != ::major(file.st_dev) || minor != ::minor(file.st_dev) || inode != file.st_ino) continue;
    if (pid <= 0 || pid == own) continue;
    const auto stat = readStat("/proc/" + std::to_string(pid));
    // A zombie (or a process being reaped) is a copy that has already ended.
    if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') continue;
    const RunningCopy copy{static_cast<pid_t>(pid), stat->startTime};
    if (std::find(holders.begin(), holders.end(), copy) == holders.end()) holders.push_back(copy);
  }
  return holders;
}

std::optional<std::uint64_t> ownStartTime() {
  const auto stat = readStat("/proc/self");
  return stat ? stat->startTime : std::nullopt;
}

std::vector<RunningCopy> ordered(std::vector<RunningCopy> copies) {
  std::stable_sort(copies.begin(), copies.end(), [](const RunningCopy& a, const RunningCopy& b) {
    const std::uint64_t left = a.startTime.value_or(0);
    const std::uint64_t right = b.startTime.value_or(0);
    if (left == right) return a.pid < b.pid;
    return left < right;
  });
  return copies;
}

// Testing the oldest copy is enough: if it is not older than this process, none is. With an own
// start of 500, a copy from 400 wins, while one from 500 does not and the lock decides. If both
// times are missing, 0 is below UINT64_MAX and the other copy wins.
std::optional<RunningCopy> olderCopy(std::vector<RunningCopy> others, std::optional<std::uint64_t> ownStart) {
  if (others.empty()) return std::nullopt;
  const RunningCopy oldest = ordered(std::move(others)).front();
  const std::uint64_t theirs = oldest.startTime.value_or(0);
  const std::uint64_t ours = ownStart.value_or(UINT64_MAX);
  if (theirs < ours) return oldest;
  return std::nullopt;
}

std::optional<std::filesystem::path> defaultDataDirectory() {
  // A relative value is skipped like an unset one, here and for HOME, so the result never depends
  // on the working directory unless the path is changed later.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return data;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  if (const passwd* entry = ::getpwuid(::getuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return std::filesystem::path(entry->pw_dir) / ".local" / "share";
  }
  return std::nullopt;
}

std::vector<RunningCopy> runningAgents() {
  const auto base = defaultDataDirectory();
  if (!base) return {};
  return lockHolders(*base / kDirectory / kLockFile);
}

bool claim() {
  return claimRole() == ClaimResult::owned;
}

bool claim(Environment environment) {
  return claimRole(std::move(environment)) == ClaimResult::owned;
}

ClaimResult claimRole(Environment environment) {
  if (!environment.dataDirectory) environment.dataDirectory = defaultDataDirectory;
  const auto base = environment.dataDirectory();
  const auto directory = base ? std::optional(*base / kDirectory) : std::nullopt;
  // A supplied activate hook replaces the whole chain. Otherwise the datagram is sent only if the
  // bus hook is absent or returns false; it goes to whoever bound the socket, not to copy.pid.
  auto activate = [&](const RunningCopy& copy) {
    if (environment.activate) {
      environment.activate(copy);
    } else if (environment.askOverBus && environment.askOverBus(copy.pid)) {
      return;
    } else if (directory) {
      sendActivation(*directory / kActivationSocket);
    }
  };
  const auto failed = [&] {
    failure(environment);
    return ClaimResult::failed;
  };

  std::vector<RunningCopy> others;
  if (environment.otherCopies) {
    others = environment.otherCopies();
  } else if (directory) {
    others = lockHolders(*directory / kLockFile);
  }
  others = ordered(std::move(others));
  // Runs before anything is created, so giving way here leaves the file system untouched. The list
  // is passed by copy because it is needed again if flock() fails.
  if (auto older = olderCopy(others, environment.ownStart ? environment.ownStart() : std::nullopt)) {
    activate(*older);
    return ClaimResult::anotherAgent;
  }

  if (!directory) return failed();
  std::error_code error;
  std::filesystem::create_directories(*directory, error);
  if (error) return failed();
  const auto lockPath = *directory / kLockFile;
  // A flock() lock belongs to the open file description, so a descriptor inherited by an executed
  // program would keep the role taken after this process ends; O_CLOEXEC prevents that.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close() may overwrite errno.
    const int reason = errno;
    ::close(fd);
    // Only a lock held by someone else means another copy owns the role; a file
    // system that cannot lock at all must not make every start end silently.
    if (reason != EWOULDBLOCK) return failed();
    // A listed holder that is not older gets here, for example when both started at tick 500:
    // olderCopy() let this process continue, but the other one already has the lock.
    if (!others.empty()) activate(others.front());
    return ClaimResult::anotherAgent;
  }
  gDescriptor = fd;
  // Must come after the lock is won, because binding first unlinks whatever lies at the socket
  // path, which could otherwise be a running agent's socket.
  bindActivationSocket(*directory / kActivationSocket);
  return ClaimResult::owned;
}

void listenForActivation(asio::any_io_executor executor, std::function<void()> onActivate) {
  if (gActivationSocket < 0) return;
  // The stream_descriptor closes the descriptor it is given, so it gets a duplicate and
  // gActivationSocket can be closed separately. Both refer to the same socket, so requests queued
  // since the claim are still delivered.
  const int copy = ::fcntl(gActivationSocket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  gListener = new asio::posix::stream_descriptor(executor, copy);
  drain(gListener, std::move(onActivate));
}

void releaseForTesting() {
  // The listener goes first, and its io_context must still exist at this point.
  if (gListener) {
    boost::system::error_code ignored;
    gListener->close(ignored);
    delete gListener;
    gListener = nullptr;
  }
  if (gActivationSocket >= 0) {
    ::close(gActivationSocket);
    ::unlink(gActivationPath.c_str());
    gActivationSocket = -1;
  }
  // Closed last, so the socket file is unlinked while the lock is still held and cannot be one
  // that a successor has just bound. The lock file itself stays in place for the next claim.
  if (gDescriptor >= 0) {
    ::close(gDescriptor);
    gDescriptor = -1;
  }
}

}  // namespace brimvale::InstanceOwnership
