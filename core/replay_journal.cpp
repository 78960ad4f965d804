#include "core/replay_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/private_file.h"
#include "core/protocol.h"

namespace brimvale {

namespace {

constexpr const char* kLockFile = "journal.lock";
constexpr const char* kCommandsFile = "commands.json";
// Only the holder of the journal lock ever writes this name, so one fixed name is
// enough; a copy left behind by a crashed writer is removed by the next writer.
constexpr const char* kTemporaryFile = "commands.json.tmp";

[[noreturn]] void throwError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void throwErrno(const std::string& what) {
  throwError(errno, what);
}

// Owns one open descriptor and closes it when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Closes now so that a failing close (which can report a lost write) is seen.
  void close(const std::string& what) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throwErrno(what);
  }

 private:
  int fd_;
};

// The exclusive advisory lock on "journal.lock", held from before the read until
// after the write. Releasing and closing happen on every path out of a reservation.
class JournalLock {
 public:
  explicit JournalLock(int directory) {
    fd_ = ::openat(directory, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Whatever the system said (a symbolic link, a directory in the way, missing
    // rights), an unusable lock file means the journal cannot be trusted.
    if (fd_ < 0) throwError(EACCES, "cannot open the replay journal lock");
    int result = 0;
    do {
      result = ::flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
      throwError(EIO, "cannot lock the replay journal");
    }
  }
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;
  ~JournalLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The whole content of "commands.json", or nullopt when it does not exist.
std::optional<std::string> readCommands(int directory) {
  int fd = -1;
  do {
    // Non-blocking, so that a stray FIFO in place of the file cannot stall the
    // reservation while it holds the lock; regular files are unaffected.
    fd = ::openat(directory, kCommandsFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno("cannot open the replay journal");
  }
  Descriptor file(fd);
  std::string content;
  struct stat status {};
  if (::fstat(file.get(), &status) == 0 && status.st_size > 0) {
    content.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read the replay journal");
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write the replay journal");
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

// Replaces "commands.json" so that after a crash or power loss the file holds
// either the old or the new array, and the new one once this returns: the data
// reaches the disk before the rename, and the rename before the function returns.
void replaceCommands(int directory, std::string_view content) {
  if (::unlinkat(directory, kTemporaryFile, 0) != 0 && errno != ENOENT) {
    throwErrno("cannot remove a stale replay journal copy");
  }
  int fd = -1;
  do {
    fd = ::openat(directory, kTemporaryFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwErrno("cannot create the replay journal copy");
  Descriptor file(fd);
  bool renamed = false;
  try {
    writeAll(file.get(), content);
    if (::fsync(file.get()) != 0) throwErrno("cannot flush the replay journal");
    file.close("cannot close the replay journal copy");
    if (::renameat(directory, kTemporaryFile, directory, kCommandsFile) != 0) {
      throwErrno("cannot replace the replay journal");
    }
    renamed = true;
  } catch (...) {
    if (!renamed) ::unlinkat(directory, kTemporaryFile, 0);
    throw;
  }
  if (::fsync(directory) != 0) throwErrno("cannot flush the replay journal directory");
}

}  // namespace

namespace journal {

std::vector<Entry> decode(std::string_view text) {
  const boost::json::value document = json::parse(text);
  const auto* array = document.if_array();
  if (array == nullptr) throw JSONError("the replay journal is not a JSON array");
  std::vector<Entry> entries;
  entries.reserve(array->size());
  for (const auto& element : *array) {
    const auto& object = json::asObject(element, "a replay journal entry");
    Entry entry;
    entry.id = json::requiredString(object, "id");
    entry.expiresAt = json::requiredInt64(object, "expiresAt");
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string encode(const std::vector<Entry>& entries) {
  boost::json::array array;
  array.reserve(entries.size());
  for (const auto& entry : entries) {
    array.push_back(boost::json::object{{"id", entry.id}, {"expiresAt", entry.expiresAt}});
  }
  return json::serialize(array);
}

}  // namespace journal

ReplayJournal::ReplayJournal(std::filesystem::path directory, std::int64_t capacity)
    : directory_(std::move(directory)), capacity_(capacity) {}

void ReplayJournal::reserve(std::string_view id, std::int64_t expiresAt, std::int64_t now) const {
  createPrivateDirectories(directory_);
  int directoryFD = -1;
  do {
    directoryFD = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (directoryFD < 0 && errno == EINTR);
  if (directoryFD < 0) throwErrno("cannot open " + directory_.string());
  const Descriptor directory(directoryFD);

  const JournalLock lock(directory.get());

  std::vector<journal::Entry> entries;
  if (auto content = readCommands(directory.get())) entries = journal::decode(*content);

  // Entries stay until `expiresAt` + the margin. When now - margin would fall below
  // the smallest time stamp, no time stamp can be older than it and nothing goes.
  if (now >= INT64_MIN + journal::retentionMargin) {
    const std::int64_t oldest = now - journal::retentionMargin;
    std::erase_if(entries, [oldest](const journal::Entry& entry) { return entry.expiresAt < oldest; });
  }

  // A repeat is reported as such even when the journal is full.
  if (std::any_of(entries.begin(), entries.end(),
                  [id](const journal::Entry& entry) { return entry.id == id; })) {
    fail(ProtocolError::Code::duplicateCommand);
  }
  if (static_cast<std::int64_t>(entries.size()) >= capacity_) fail(ProtocolError::Code::journalFull);

  // The encoder copies text bytes as they are, but the decoder refuses malformed
  // UTF-8; such an identifier on disk would make every later reservation fail.
  const std::string ownEntry = json::serialize(boost::json::string(id));
  boost::system::error_code invalid;
  boost::json::parse(ownEntry, invalid);
  if (invalid.failed()) throw JSONError("the command identifier is not valid UTF-8");

  entries.push_back({std::string(id), expiresAt});
  replaceCommands(directory.get(), journal::encode(entries));
  if (::fchmodat(directory.get(), kCommandsFile, 0600, 0) != 0) {
    throwErrno("cannot set the mode of the replay journal");
  }
}

}  // namespace brimvale
