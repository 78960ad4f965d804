/*
 * Runs text commands from standard input against the live widgets and prints the replies to
 * standard output. The socket notifier calls readLine() from the event loop, which collects bytes
 * until a line is complete and passes it to run(). That finds the target widget by object name and
 * acts on it on the GUI thread. Quitting and the tray state go through the callbacks given to the
 * constructor.
 */
#include "app/test_control.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QScrollArea>
#include <QStyle>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace brimvale {

namespace {

// Finds a widget by object name and type, first below the given window, then among all top-level
// widgets and their children. A widget with the right name but another type is passed over, and
// null means no match.
template <class T>
T* findNamed(QWidget* window, const QString& name) {
  if (auto* found = window->findChild<T*>(name)) return found;
  // Dialogs opened by the window are its children too, but a top-level widget may
  // not be; look there as well.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == name) {
      if (auto* cast = qobject_cast<T*>(top)) return cast;
    }
    if (auto* found = top->findChild<T*>(name)) return found;
  }
  return nullptr;
}

// Kept outside the class instance because the dashboard's clock reads it through a static call.
std::int64_t gClockOffset = 0;

}  // namespace

std::int64_t TestControl::clockOffset() {
  return gClockOffset;
}

bool TestControl::enabled() {
  const char* value = std::getenv("BRIMVALE_APP_TEST_CONTROL");
  return value != nullptr && std::string_view(value) == "1";
}

TestControl::TestControl(QWidget* window, std::function<void()> quit, std::function<bool()> trayShown,
                         QObject* parent)
    : QObject(parent),
      window_(window),
      quit_(std::move(quit)),
      trayShown_(std::move(trayShown)),
      notifier_(STDIN_FILENO, QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, &TestControl::readLine);
}

void TestControl::report(const QString& line) {
  // Flushed at once because stdout is buffered when it is a pipe, and the reader would otherwise
  // wait for its reply.
  std::fputs((line + '\n').toUtf8().constData(), stdout);
  std::fflush(stdout);
}

void TestControl::readLine() {
  char chunk[4096];
  const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
  // At end of input the descriptor stays readable, so a notifier left enabled would fire without
  // end.
  if (count <= 0) {
    notifier_.setEnabled(false);
    return;
  }
  // A read may end in the middle of a line or hold several; an unfinished rest stays in the buffer
  // for the next call.
  buffer_.append(chunk, static_cast<qsizetype>(count));
  for (auto end = buffer_.indexOf('\n'); end >= 0; end = buffer_.indexOf('\n')) {
    const QString line = QString::fromUtf8(buffer_.left(end)).trimmed();
    // Removed before the command runs: a click may open a modal dialog whose own event loop calls
    // readLine() again, and the same line must not run twice.
    buffer_.remove(0, end + 1);
    if (!line.isEmpty()) run(line);
  }
}

void TestControl::run(const QString& line) {
  const QString verb = line.section(' ', 0, 0);
  const QString name = line.section(' ', 1, 1);
  // Everything after the second space, so "set field a b" gives the name "field" and the text "a
  // b".
  const QString rest = line.section(' ', 2);
  if (verb == QStringLiteral("click")) {
    // Reports whether the press could act: a disabled button ignores it.
    auto* button = findNamed<QAbstractButton>(window_, name);
    const bool enabled = button != nullptr && button->isEnabled();
    // click() runs directly connected slots before it returns, so the reply follows their work.
    if (enabled) button->click();
    report(QStringLiteral("clicked %1 %2").arg(name).arg(enabled ? 1 : 0));
  } else if (verb == QStringLiteral("set")) {
    if (auto* edit = findNamed<QLineEdit>(window_, name)) edit->setText(rest);
    report(QStringLiteral("set %1").arg(name));
  } else if (verb == QStringLiteral("text")) {
    QString content;
    if (auto* label = findNamed<QLabel>(window_, name)) {
      content = label->text();
    } else if (auto* button = findNamed<QAbstractButton>(window_, name)) {
      content = button->text();
    }
    // Both values are filled in one arg() call, so a "%1" inside the widget's text is not taken
    // for a placeholder.
    report(QStringLiteral("text %1 %2").arg(name, content));
  } else if (verb == QStringLiteral("visible")) {
    auto* widget = findNamed<QWidget>(window_, name);
    report(QStringLiteral("visible %1 %2").arg(name).arg(widget != nullptr && widget->isVisible() ? 1 : 0));
  } else if (verb == QStringLiteral("grab") || verb == QStringLiteral("grab-window")) {
    // Without a scroll area, "grab" falls back to the window itself.
    QWidget* target = window_;
    if (verb == QStringLiteral("grab")) {
      if (auto* scroll = window_->findChild<QScrollArea*>()) {
        // The whole page, not only the part scrolled into view, at the window's width.
        target = scroll->widget();
      }
    }
    // The path is the second word here, so it cannot contain a space; "grab-top" takes the rest of
    // the line and can.
    const bool saved = target->grab().save(name, "PNG");
    report(QStringLiteral("grabbed %1 %2").arg(name).arg(saved ? 1 : 0));
  } else if (verb == QStringLiteral("grab-top")) {
    auto* target = findNamed<QWidget>(window_, name);
    // window() climbs to the enclosing top-level window, so the name of a widget inside it works
    // too.
    const bool saved = target != nullptr && target->window()->grab().save(rest, "PNG");
    report(QStringLiteral("grabbed %1 %2").arg(rest).arg(saved ? 1 : 0));
  } else if (verb == QStringLiteral("palette")) {
    QPalette palette;
    if (name == QStringLiteral("dark")) {
      // A dark desktop's colours: light text on dark surfaces.
      palette = QPalette(QColor(0x2b, 0x2b, 0x2b));
      palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
      palette.setColor(QPalette::AlternateBase, QColor(0x2b, 0x2b, 0x2b));
      for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        palette.setColor(role, QColor(0xee, 0xee, 0xee));
      }
      palette.setColor(QPalette::Link, QColor(0x8a, 0xb4, 0xf8));
      palette.setColor(QPalette::Highlight, QColor(0x3d, 0x7a, 0xd6));
    } else {
      palette = QApplication::style()->standardPalette();
    }
    QApplication::setPalette(palette);
    report(QStringLiteral("palette %1").arg(name));
  } else if (verb == QStringLiteral("advance")) {
    // Steps add up: "advance 60" sent twice gives 120000 ms. Text that is not a number converts to
    // 0 and moves nothing.
    gClockOffset += name.toLongLong() * 1000;
    report(QStringLiteral("advanced"));
  } else if (verb == QStringLiteral("tray")) {
    report(QStringLiteral("tray %1").arg(trayShown_() ? 1 : 0));
  } else if (verb == QStringLiteral("quit")) {
    quit_();
  } else {
    report(QStringLiteral("unknown %1").arg(verb));
  }
}

}  // namespace brimvale
