#pragma once

// Remote control for the end-to-end test and the screenshot script, read from
// standard input only when BRIMVALE_APP_TEST_CONTROL=1. One command per line:
//
//   click NAME            presses the button (or toolbutton, checkbox) named NAME
//   set NAME TEXT         fills the line edit NAME
//   text NAME             prints "text NAME <text>" of the label or button NAME
//   visible NAME          prints "visible NAME 0|1"
//   grab PATH             saves the whole scrolling page as a PNG, prints "grabbed PATH"
//   grab-window PATH      saves the window as it is on screen, prints "grabbed PATH"
//   grab-top NAME PATH    saves the top-level window NAME (e.g. the device window)
//   tray                  prints "tray 0|1" (whether the tray icon is shown)
//   palette dark|light    switches the application palette, as a desktop switching
//                         its appearance would; prints "palette dark|light"
//   advance SECONDS       moves the dashboard's clock forward; prints "advanced"
//   quit                  chooses the tray menu's "退出 Brimvale"
//
// Names are the widgets' object names. Events are printed as "activated" (another
// copy asked this one to come to the front). Never set in normal use.

#include <QObject>
#include <QSocketNotifier>
#include <cstdint>
#include <functional>

class QWidget;

namespace brimvale {

class TestControl : public QObject {
  Q_OBJECT

 public:
  static bool enabled();
  TestControl(QWidget* window, std::function<void()> quit, std::function<bool()> trayShown,
              QObject* parent = nullptr);
  static void report(const QString& line);
  // Milliseconds `advance` has moved the clock by (0 in normal use).
  static std::int64_t clockOffset();

 private:
  void readLine();
  void run(const QString& line);

  QWidget* window_;
  std::function<void()> quit_;
  std::function<bool()> trayShown_;
  QSocketNotifier notifier_;
  QByteArray buffer_;
};

}  // namespace brimvale
