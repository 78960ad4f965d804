#pragma once

// The main window's content: this computer's lock state and connection, the
// calibration block, pairing (enrollment form, counting pairing code, paired
// device), revocation, launch at login, on one scrolling page. It holds no agent
// logic: it reads the model's snapshot and calls the model's commands.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/launch_at_login.h"
#include "core/version.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;

namespace brimvale {

class AgentModel;
class BrandButton;
class BrandLockGlyph;
class PairingCodeView;
struct AgentSnapshot;

class Dashboard : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    // The built-in relay origin: the initial relay and the one used without a
    // custom server.
    QString defaultRelay = QStringLiteral(BRIMVALE_DEFAULT_RELAY);
    // Wall-clock milliseconds since 1970 (tests pass a virtual clock).
    std::function<std::int64_t()> now;
    // Whether a system tray shows Brimvale; without one the hint says how to come
    // back to this window and the page offers the quit button itself.
    bool trayAvailable = true;
    // Whether this session could ever allow simulated key presses (X11). A Wayland
    // session never does, so there the page says so instead of offering a request
    // that can only fail.
    bool syntheticKeysPossible = true;
    LaunchAtLogin launchAtLogin;
  };

  Dashboard(AgentModel& model, Options options, QWidget* parent = nullptr);
  ~Dashboard() override;

  static constexpr int defaultWidth = 600;
  static constexpr int defaultHeight = 720;

  // Re-evaluates the pairing code's countdown (the one-second timer calls it).
  void tick();
  // The last error of an action taken in this window, if any.
  [[nodiscard]] const std::optional<QString>& localError() const { return localError_; }
  void setTrayAvailable(bool available);

 signals:
  void deviceInformationRequested();
  // The page's own quit button (shown only without a tray) was pressed; the model
  // has been asked to stop and the application should end.
  void quitRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* buildPage();
  QWidget* buildStatus();
  QWidget* buildCalibration();
  QWidget* buildPairing();
  void render();
  void renderPairing(const AgentSnapshot& snapshot);
  void updatePrimaryButton();
  void updateControllerLink();
  void deriveServerChoice();
  void enroll();
  void confirmRevoke();
  void launchAtLoginToggled(bool enabled);
  void calibrationFinished(std::optional<QString> error);
  void setLocalError(std::optional<QString> error);

  AgentModel& model_;
  Options options_;
  std::optional<QString> localError_;

  bool serverChoiceDerived_ = false;
  bool showingCode_ = false;
  QScrollArea* scroll_ = nullptr;
  QLabel* controllerLink_ = nullptr;
  QLabel* privacyLink_ = nullptr;
  QLabel* computerName_ = nullptr;
  BrandLockGlyph* stateGlyph_ = nullptr;
  QLabel* stateTitle_ = nullptr;
  QLabel* connection_ = nullptr;
  QLabel* runningHint_ = nullptr;
  QCheckBox* launchAtLogin_ = nullptr;
  QLabel* accessibilityIcon_ = nullptr;
  QLabel* accessibilityLabel_ = nullptr;
  BrandButton* requestAccess_ = nullptr;
  QLabel* calibrationMessage_ = nullptr;
  BrandButton* calibrationButton_ = nullptr;
  QWidget* pairedBlock_ = nullptr;
  QLabel* pairedLabel_ = nullptr;
  PairingCodeView* pairingCode_ = nullptr;
  BrandButton* revokeButton_ = nullptr;
  QWidget* enrollmentBlock_ = nullptr;
  QWidget* serverDisclosure_ = nullptr;
  QToolButton* serverToggle_ = nullptr;
  QWidget* serverFields_ = nullptr;
  QCheckBox* customServer_ = nullptr;
  QLineEdit* relay_ = nullptr;
  QLineEdit* enrollmentToken_ = nullptr;
  BrandButton* generate_ = nullptr;
  QLabel* unfinishedNotice_ = nullptr;
  BrandButton* clearUnfinished_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* errorLine_ = nullptr;
  BrandButton* quit_ = nullptr;
  QTimer* timer_ = nullptr;
  QPointer<QMessageBox> confirmation_;
};

}  // namespace brimvale
