#pragma once

// The app's short hands for the translation table (core/l10n.h) in Qt strings,
// and the one warning colour the Part's "orange" texts use.

#include <QString>
#include <string_view>
#include <vector>

#include "core/l10n.h"

class QWidget;

namespace brimvale {

inline QString text(std::string_view key) {
  return QString::fromStdString(L10n::text(key));
}
inline QString format(std::string_view key, const std::vector<L10n::Argument>& arguments) {
  return QString::fromStdString(L10n::format(key, arguments));
}

// Orange text, for warnings and the expired pairing code.
void setWarningColour(QWidget* widget);

}  // namespace brimvale
