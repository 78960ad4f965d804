/*
 * Creates private folders and replaces files by writing a temporary one and renaming it over the
 * old name. PrivateFileWriter runs both steps on a background thread: replace stores content in a
 * map, run takes the whole map as a batch and writes it with the mutex released. The mutex guards
 * the map and the two flags, and one condition variable serves both directions, waking the thread
 * for work and flush for completion.
 */
#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto_primitives.h"

namespace brimvale {

namespace {

[[noreturn]] void throwError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void throwErrno(const std::string& what) {
  throwError(errno, what);
}

// A name beside `path` that nobody else can have predicted.
std::filesystem::path temporaryName(const std::filesystem::path& path) {
  std::array<std::uint8_t, 8> random{};
  Primitives::randomBytes(random);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (std::uint8_t byte : random) {
    suffix += kHex[byte >> 4];
    suffix += kHex[byte & 15];
  }
  // Stays in the target's folder because rename cannot cross file systems. Eight random bytes give
  // sixteen digits, so "link" becomes ".link.", the digits and ".tmp".
  return path.parent_path() / ("." + path.filename().string() + "." + suffix + ".tmp");
}

}  // namespace

void createPrivateDirectories(const std::filesystem::path& requested) {
  std::filesystem::path directory = requested.lexically_normal();
  // A trailing slash leaves an empty last component, so "a/b/" is reduced to "a/b"; the root stays
  // as it is. An empty path skips the loops below and creates nothing.
  if (!directory.has_filename() && directory.has_parent_path() && directory != directory.root_path()) {
    directory = directory.parent_path();
  }
  std::vector<std::filesystem::path> missing;
  // Walks up to the nearest existing ancestor, collecting what is missing deepest first. If only
  // /a exists, /a/b/c collects /a/b/c and then /a/b, and the reversed loop below creates them
  // parent first.
  for (std::filesystem::path p = directory; !p.empty();) {
    struct stat status {};
    if (::stat(p.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) throwError(ENOTDIR, "not a directory: " + p.string());
      break;
    }
    if (errno != ENOENT) throwErrno("cannot inspect " + p.string());
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The explicit chmod makes the mode independent of the process umask.
    if (::mkdir(it->c_str(), 0700) == 0) {
      if (::chmod(it->c_str(), 0700) != 0) throwErrno("cannot set the mode of " + it->string());
      continue;
    }
    if (errno != EEXIST) throwErrno("cannot create " + it->string());
    // Another process created it in the meantime; it keeps the mode it was given.
    struct stat status {};
    if (::stat(it->c_str(), &status) != 0) throwErrno("cannot inspect " + it->string());
    if (!S_ISDIR(status.st_mode)) throwError(ENOTDIR, "not a directory: " + it->string());
  }
}

void replacePrivateFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path temporary;
  int fd = -1;
  // A name already taken or an interrupted call leads to another try with a fresh name; any other
  // error ends the loop at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = temporaryName(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) throwErrno("cannot create " + temporary.string());
  }
  if (fd < 0) throwErrno("cannot create " + temporary.string());
  try {
    // O_CREAT's mode only loses bits to the umask; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) throwErrno("cannot set the mode of " + temporary.string());
    // write may accept only part of the data, so the loop continues with the rest. Empty content
    // skips it and yields an empty file.
    while (!content.empty()) {
      const ssize_t count = ::write(fd, content.data(), content.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        throwErrno("cannot write " + temporary.string());
      }
      content.remove_prefix(static_cast<std::size_t>(count));
    }
    // Must come before the rename; otherwise a crash could leave the new name pointing at data
    // that never reached the disk.
    if (::fsync(fd) != 0) throwErrno("cannot flush " + temporary.string());
    // fd is cleared before closing so that the handler below cannot close the same descriptor
    // twice. On Linux the descriptor is released even when close reports EINTR.
    const int closing = std::exchange(fd, -1);
    if (::close(closing) != 0 && errno != EINTR) throwErrno("cannot close " + temporary.string());
    if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno("cannot replace " + path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushing the folder makes the rename itself durable. Failures are ignored because the old file
  // is already replaced and cannot be brought back.
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
}

// The flag is set under the mutex so that run cannot miss it between testing its condition and
// going to sleep. The join happens after the mutex is released, since run needs it to finish.
PrivateFileWriter::~PrivateFileWriter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrivateFileWriter::replace(std::filesystem::path path, std::string content) {
  {
    const std::lock_guard lock(mutex_);
    pending_.insert_or_assign(std::move(path), std::move(content));
    // Started with the first file: most processes that own a writer never write.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

// Both conditions are needed: during a write pending_ is already empty while the batch is still on
// its way to disk. Content handed over during the wait is waited for too.
void PrivateFileWriter::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

void PrivateFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // Waking with nothing pending means stopping_ is set. Testing the map and not the flag lets
    // content left at shutdown be written first.
    if (pending_.empty()) return;
    auto batch = std::exchange(pending_, {});
    writing_ = true;
    // Released during disk work so replace does not block. New content for a path being written
    // goes into the next batch.
    lock.unlock();
    for (const auto& [path, content] : batch) {
      // An exception leaving the thread's function would terminate the process. Catching per file
      // also lets the rest of the batch proceed.
      try {
        createPrivateDirectories(path.parent_path());
        replacePrivateFile(path, content);
      } catch (...) {
        // Dropped, as the class promises; the next content for the path tries again.
      }
    }
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace brimvale
