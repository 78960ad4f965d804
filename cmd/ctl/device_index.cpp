/*
 * Stores the device list as one JSON file and guards each access with a lock on a second file
 * beside it. Loading takes the shared lock and parses the file. Adding and removing both go
 * through rewrite(), which holds the exclusive lock while it reads the entries, lets a callback
 * change them and, if the callback says so, replaces the file. Nothing is cached between calls, so
 * each one sees what other processes have saved.
 */
#include "cmd/ctl/device_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/json.h"
#include "core/l10n.h"

namespace brimvale::ctl::DeviceIndex {

namespace {

// Holds flock() on the index's lock file for as long as it lives.
class IndexLock {
 public:
  // The lock is on a file that is never replaced. A lock on devices.json itself would stay with
  // the old file once write() renames a new one over it, and two writers could then run at once.
  IndexLock(const std::filesystem::path& directory, int operation) {
    const auto path = directory / "devices.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A signal can interrupt the wait for the lock; EINTR sets the result back to 0 and the loop
    // tries again. Any other error ends it.
    int result = fd_ >= 0 ? 0 : -1;
    while (result == 0 && (result = ::flock(fd_, operation)) != 0 && errno == EINTR) result = 0;
    if (result != 0) {
      // The destructor does not run when a constructor throws, so the descriptor is closed here.
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error(L10n::format("无法锁定设备列表：%@", {path.string()}));
    }
  }
  ~IndexLock() { ::close(fd_); }
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

 private:
  int fd_ = -1;
};

// Only a missing file counts as empty. A damaged or unreadable one throws, which also stops
// rewrite() before it could replace the list with a nearly empty one.
std::vector<DeviceEntry> read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (!std::filesystem::exists(path)) return {};
    throw std::runtime_error(L10n::format("无法读取设备列表：%@", {path.string()}));
  }
  std::stringstream text;
  text << file.rdbuf();
  std::vector<DeviceEntry> entries;
  try {
    const auto root = json::parse(text.str());
    const auto& devices = json::asObject(root, "device index").at("devices").as_array();
    for (const auto& device : devices) {
      const auto& object = json::asObject(device, "device");
      entries.push_back({json::requiredString(object, "deviceID"), json::requiredString(object, "name"),
                         json::requiredString(object, "relay")});
    }
  } catch (const std::exception&) {
    throw std::runtime_error(L10n::format("设备列表已损坏：%@", {path.string()}));
  }
  return entries;
}

void write(const std::filesystem::path& path, const std::vector<DeviceEntry>& entries) {
  boost::json::array devices;
  for (const auto& entry : entries) {
    devices.push_back(
        boost::json::object{{"deviceID", entry.deviceID}, {"name", entry.name}, {"relay", entry.relay}});
  }
  const std::string text = json::serialize(boost::json::object{{"devices", std::move(devices)}}) + "\n";
  // Written beside the index under a name of its own and renamed over it, so a
  // crash leaves the old or the new list.
  std::string temporary = path.string() + ".XXXXXX";
  // Creates the file with mode 0600, in the index's own directory because rename() cannot cross
  // file systems.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  bool written = fd >= 0;
  // write() may take only part of the text: if 200 of 300 bytes go out, the next round sends the
  // remaining 100 from offset 200.
  for (std::size_t offset = 0; written && offset < text.size();) {
    const auto n = ::write(fd, text.data() + offset, text.size() - offset);
    written = n > 0;
    if (written) offset += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  written = written && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (fd >= 0) ::unlink(temporary.c_str());
    throw std::runtime_error(L10n::format("无法保存设备列表：%@", {path.string()}));
  }
}

// Runs `change` on the entries under the exclusive lock and saves them when it returns true.
template <class Change>
bool rewrite(Change change) {
  const auto path = location();
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  const IndexLock lock(path.parent_path(), LOCK_EX);
  // Read after the lock is held; entries read earlier could lack another process's change, and
  // saving them would undo it.
  auto entries = read(path);
  const bool changed = change(entries);
  if (changed) write(path, entries);
  return changed;
}

}  // namespace

std::filesystem::path location() {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is ignored and HOME used instead.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw std::runtime_error(L10n::text("找不到用户数据目录（未设置 HOME）。"));
  }
  return base / "Brimvale" / "controller" / "devices.json";
}

std::vector<DeviceEntry> load() {
  const auto path = location();
  // Without the directory there is no index, and listing devices does not create one.
  if (!std::filesystem::is_directory(path.parent_path())) return {};
  const IndexLock lock(path.parent_path(), LOCK_SH);
  return read(path);
}

// A replaced entry moves to the end of the list.
void put(const DeviceEntry& entry) {
  rewrite([&](std::vector<DeviceEntry>& entries) {
    std::erase_if(entries, [&](const DeviceEntry& e) { return e.deviceID == entry.deviceID; });
    entries.push_back(entry);
    return true;
  });
}

bool remove(const std::string& deviceID) {
  return rewrite([&](std::vector<DeviceEntry>& entries) {
    // When nothing matches, the result is false and the file is not rewritten.
    return std::erase_if(entries, [&](const DeviceEntry& e) { return e.deviceID == deviceID; }) > 0;
  });
}

}  // namespace brimvale::ctl::DeviceIndex
