#pragma once

// Launch at login through the freedesktop autostart convention: the desktop starts
// every entry in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) at login,
// unless the entry says Hidden=true (which is how desktops record "switched off"
// for an entry installed elsewhere). The entry starts the app with
// `backgroundArgument`: in the tray, without its window, when there is a tray.

#include <QString>
#include <optional>

#include "core/version.h"

namespace brimvale {

class LaunchAtLogin {
 public:
  // The freedesktop application id; also the entry's file name.
  static constexpr const char* applicationID = BRIMVALE_APP_ID;
  static constexpr const char* backgroundArgument = "--background";

  // `directory` overrides the autostart folder; `program` the command the entry
  // starts (default: this executable).
  explicit LaunchAtLogin(std::optional<QString> directory = std::nullopt,
                         std::optional<QString> program = std::nullopt);

  [[nodiscard]] QString entryPath() const;
  // Our entry is present and not hidden.
  [[nodiscard]] bool enabled() const;
  // Writes the entry atomically, or removes it. Returns the error's localized
  // description on failure; nothing changes then.
  [[nodiscard]] std::optional<QString> setEnabled(bool enabled) const;

 private:
  QString directory_;
  QString program_;
};

}  // namespace brimvale
