#pragma once

// Small per-user settings kept between launches: one JSON object of strings in
// "$XDG_CONFIG_HOME/Brimvale/defaults.json" (default ~/.config). Every change
// rewrites the whole file atomically, so a crash leaves either the old or the new
// settings, never a torn file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale {

class UserDefaults {
 public:
  // The settings file of this user; see above.
  static std::filesystem::path defaultPath();

  explicit UserDefaults(std::filesystem::path path = defaultPath());

  // A missing file, an unreadable one or a value that is not a string reads as absent.
  [[nodiscard]] std::optional<std::string> string(std::string_view key) const;
  // Throw std::system_error when the file cannot be written.
  void set(std::string_view key, std::string_view value);
  void remove(std::string_view key);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace brimvale
