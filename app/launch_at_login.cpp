/*
 * Keeps launch at login as a desktop entry in an autostart folder. The file is the whole state:
 * enabled() reads it afresh on each call and setEnabled() writes or removes it, so nothing cached
 * can disagree with a change made elsewhere. setEnabled() returns nothing on success and a
 * localised message with the failing detail otherwise.
 */
#include "app/launch_at_login.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include "core/l10n.h"

namespace brimvale {

namespace {

QString defaultDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart");
}

// Quotes an Exec argument as freedesktop desktop entries require: inside double
// quotes, backslash-escape '"', '`', '$' and '\'; a literal '%' is written "%%".
QString quoteArgument(const QString& argument) {
  QString quoted;
  for (const QChar c : argument) {
    // Two layers of escaping: /opt/a$b becomes /opt/a\$b here and /opt/a\\$b after the doubling
    // below, and a single backslash ends up as four. The doubling must come last, since it has to
    // cover the backslashes added here.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  // The entry's value itself is an escaped string: backslashes double again.
  quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  return '"' + quoted + '"';
}

QString failure(const char* key, const QString& detail) {
  return QString::fromStdString(L10n::format(key, {detail.toStdString()}));
}

}  // namespace

// value_or evaluates its fallback even when a value is given, so the application object should
// exist before this runs.
LaunchAtLogin::LaunchAtLogin(std::optional<QString> directory, std::optional<QString> program)
    : directory_(directory.value_or(defaultDirectory())),
      program_(program.value_or(QCoreApplication::applicationFilePath())) {}

QString LaunchAtLogin::entryPath() const {
  return directory_ + '/' + QString::fromLatin1(applicationID) + QStringLiteral(".desktop");
}

// A missing or unreadable file counts as off; an entry that can be read counts as on unless its
// main group says Hidden=true.
bool LaunchAtLogin::enabled() const {
  QFile file(entryPath());
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  bool inEntry = false;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.startsWith('[')) {
      // Keys of other groups are skipped, so a Hidden in a later group has no effect.
      inEntry = line == QStringLiteral("[Desktop Entry]");
      continue;
    }
    if (!inEntry) continue;
    const auto equals = line.indexOf('=');
    if (equals < 0) continue;
    if (line.left(equals).trimmed() == QStringLiteral("Hidden") &&
        line.mid(equals + 1).trimmed() == QStringLiteral("true")) {
      return false;
    }
  }
  return true;
}

std::optional<QString> LaunchAtLogin::setEnabled(bool enabled) const {
  if (!enabled) {
    QFile file(entryPath());
    // A file that is already gone is a success, so switching off twice is harmless.
    if (file.exists() && !file.remove()) return failure("无法移除登录启动项：%@", file.errorString());
    return std::nullopt;
  }
  if (!QDir().mkpath(directory_)) {
    return failure("无法创建登录启动项文件夹：%@", directory_);
  }
  // QSaveFile writes to a temporary file and replaces the entry on commit, so a failure leaves the
  // previous entry intact.
  QSaveFile file(entryPath());
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
    return failure("无法写入登录启动项：%@", file.errorString());
  // The three values go in through one arg call: chained calls would also replace a %2 or %3 that
  // came from the program's path.
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Brimvale\n"
                            "Exec=%1 %2\n"
                            "Icon=%3\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n"
                            // Started after the panel, so the tray it waits in is there.
                            "X-GNOME-Autostart-Delay=3\n"
                            "X-KDE-autostart-after=panel\n")
                            .arg(quoteArgument(program_), QString::fromLatin1(backgroundArgument),
                                 QString::fromLatin1(applicationID));
  file.write(entry.toUtf8());
  // An earlier write error also surfaces here, as commit then fails.
  if (!file.commit()) return failure("无法写入登录启动项：%@", file.errorString());
  return std::nullopt;
}

}  // namespace brimvale
