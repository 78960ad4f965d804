#pragma once

// Files only this account may read: the replay journal's folder, the controller's
// description beside it, the pairing link. Whoever writes first creates them
// private, whatever the process umask, and a file is always replaced by a new one
// rather than rewritten in place, so an old file's wider mode or a symbolic link
// planted at its name is never inherited or followed.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brimvale {

// Creates every missing component of `directory` with mode 0700. Components that
// already exist keep their mode. Throws std::system_error.
void createPrivateDirectories(const std::filesystem::path& directory);

// Replaces `path` with a new file of mode 0600 holding `content`: written to a
// temporary file created beside it with O_CREAT|O_EXCL|O_NOFOLLOW, flushed, and
// renamed over the old name (which replaces a symbolic link there instead of
// following it). The folder must exist. Throws std::system_error and leaves the
// old file as it was when anything fails.
void replacePrivateFile(const std::filesystem::path& path, std::string_view content);

// Writes private files (createPrivateDirectories for the folder, then
// replacePrivateFile) on a thread of its own, for a caller that must not wait for
// the disk: a durable replacement costs two fsyncs, which can take tens of
// milliseconds on a busy disk. The latest content handed over for a path wins; an
// older one not yet written is never written. Failures are dropped, so it is only
// for files whose loss costs nothing. The destructor writes what is pending first.
class PrivateFileWriter {
 public:
  PrivateFileWriter() = default;
  ~PrivateFileWriter();
  PrivateFileWriter(const PrivateFileWriter&) = delete;
  PrivateFileWriter& operator=(const PrivateFileWriter&) = delete;

  void replace(std::filesystem::path path, std::string content);
  // Returns once everything handed over before the call is written or failed.
  void flush();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::filesystem::path, std::string> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brimvale
