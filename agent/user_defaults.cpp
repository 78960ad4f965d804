/*
 * Reads and writes a small JSON settings object, with no copy held in memory between calls. Each
 * lookup parses the file afresh, and each change reads the object, edits one key and replaces the
 * file through a flushed temporary and a rename. Read problems come back as an empty object, while
 * write problems throw.
 */
#include "agent/user_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace brimvale {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

boost::json::object readObject(const std::filesystem::path& path) {
  // A file that cannot be opened, does not parse or holds something other than an object, such as
  // an array, gives an empty object, so callers need no error path.
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return {};
  std::stringstream contents;
  contents << stream.rdbuf();
  boost::system::error_code error;
  auto value = boost::json::parse(contents.str(), error);
  if (error || !value.is_object()) return {};
  return value.as_object();
}

void writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
    // other 6. An interrupted call is repeated unchanged.
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(what);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Temporary file, fsync, rename over the old file, fsync the directory.
void writeAtomically(const std::filesystem::path& path, const std::string& data) {
  const auto directory = path.parent_path();
  std::error_code created;
  std::filesystem::create_directories(directory, created);
  if (created) throw std::system_error(created, "create " + directory.string());
  const std::string temporary = path.string() + ".tmp";
  // Truncation discards leftovers of an interrupted save, a symbolic link at this name makes the
  // open fail, and a newly created file is accessible to its owner only.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throwErrno("open " + temporary);
  try {
    writeAll(fd, data, "write " + temporary);
    if (::fsync(fd) != 0) throwErrno("fsync " + temporary);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // The unlink may overwrite errno, and the exception must carry the reason the rename failed.
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throwErrno("rename " + temporary);
  }
  const int directoryFD = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFD >= 0) {
    ::fsync(directoryFD);
    ::close(directoryFD);
  }
}

}  // namespace

std::filesystem::path UserDefaults::defaultPath() {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME such as "conf" is ignored in favour of HOME; with neither usable,
  // the path is relative to the working directory.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".config";
  }
  return base / "Brimvale" / "defaults.json";
}

UserDefaults::UserDefaults(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  const auto object = readObject(path_);
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

void UserDefaults::set(std::string_view key, std::string_view value) {
  auto object = readObject(path_);
  object[key] = value;
  writeAtomically(path_, boost::json::serialize(object));
}

void UserDefaults::remove(std::string_view key) {
  auto object = readObject(path_);
  // An absent key leaves the file untouched.
  if (!object.contains(key)) return;
  object.erase(key);
  writeAtomically(path_, boost::json::serialize(object));
}

}  // namespace brimvale
