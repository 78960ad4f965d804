#pragma once

// The tray icon (StatusNotifierItem where the desktop offers it, XEmbed otherwise)
// and its menu: the live connection line, "打开 Brimvale", "退出 Brimvale".

#include <QIcon>
#include <QObject>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace brimvale {

class AgentModel;

// The tray icon for a lock state: the icon theme's symbolic icon
// ("app.brimvale.Brimvale-symbolic", "…-unlocked-symbolic"), which the panel
// recolours to suit itself; without one in the theme, the glyph in the text colour
// ringed with the surface colour, which stays visible on light and dark panels.
QIcon trayIcon(bool unlocked);
// The window icon: the installed application icon, else the glyph in the text colour.
QIcon applicationIcon();

class TrayMenu : public QObject {
  Q_OBJECT

 public:
  explicit TrayMenu(AgentModel& model, QObject* parent = nullptr);
  ~TrayMenu() override;

  // Shows the icon; false when the desktop has no tray to show it in (yet).
  bool show();
  [[nodiscard]] QAction* statusLine() const { return status_; }
  [[nodiscard]] QAction* openAction() const { return open_; }
  [[nodiscard]] QAction* quitAction() const { return quit_; }
  [[nodiscard]] QSystemTrayIcon* icon() const { return icon_; }

 signals:
  void openRequested();
  // The model has been asked to stop; the application should now end.
  void quitRequested();
  // The colours changed (light and dark switched): window icons drawn in the old
  // ones should be made again. The tray icon already has been.
  void appearanceChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();
  void updateIcon();

  AgentModel& model_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_;
  QAction* status_;
  QAction* open_;
  QAction* quit_;
  std::optional<bool> shownUnlocked_;
};

}  // namespace brimvale
