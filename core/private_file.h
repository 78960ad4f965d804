#pragma once

// Files only this account may read: the replay journal's folder, the controller's
// description beside it, the pairing link. Whoever writes first creates them
// private, whatever the process umask, and a file is always replaced by a new one
// rather than rewritten in place, so an old file's wider mode or a symbolic link
// planted at its name is never inherited or followed.

#include <filesystem>
#include <string_view>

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

}  // namespace brimvale
