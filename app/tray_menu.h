#pragma once

// The tray icon (StatusNotifierItem where the desktop offers it, XEmbed otherwise)
// and its menu: the live connection line, "打开 Brimvale", "退出 Brimvale".

#include <QObject>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace brimvale {

class AgentModel;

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

 private:
  void update();

  AgentModel& model_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_;
  QAction* status_;
  QAction* open_;
  QAction* quit_;
};

}  // namespace brimvale
