#pragma once

// The persistent record that lets a lock command run at most once, across
// redeliveries, restarts and several agent processes of the same user.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

class ReplayJournal {
 public:
  // Stores both values; nothing on disk is touched until the first reservation.
  ReplayJournal(std::filesystem::path directory, std::int64_t capacity);

  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }
  [[nodiscard]] std::int64_t capacity() const noexcept { return capacity_; }

  // Records `id` as executed until `expiresAt` + 5 seconds. Returns only once the
  // entry is durably on disk. Throws ProtocolError(duplicateCommand) when `id` is
  // still recorded, ProtocolError(journalFull) when `capacity` live entries exist,
  // std::system_error (EACCES: lock file unusable, EIO: lock not granted, otherwise
  // the file system's own error) and JSONError for a damaged "commands.json"; a
  // refused reservation leaves the files exactly as they were.
  void reserve(std::string_view id, std::int64_t expiresAt, std::int64_t now) const;

 private:
  std::filesystem::path directory_;
  std::int64_t capacity_;
};

// The on-disk form of the journal, shared with the fuzzer and the tests.
namespace journal {

struct Entry {
  std::string id;
  std::int64_t expiresAt = 0;
  bool operator==(const Entry&) const = default;
};

// How long an entry outlives the expiry of its message, in milliseconds.
inline constexpr std::int64_t retentionMargin = 5000;

// Decodes the content of "commands.json": a JSON array of objects whose members
// "id" (string) and "expiresAt" (exact 64-bit integer) are both required; unknown
// members are ignored. Throws JSONError for anything else.
std::vector<Entry> decode(std::string_view text);
// The compact JSON array written to disk, entries in order.
std::string encode(const std::vector<Entry>& entries);

}  // namespace journal

}  // namespace brimvale
