#pragma once

// The device-and-security window: this computer's description and pairing-key
// fingerprint, and, once paired, the controller's description, fingerprint, receipt
// time and whether it was heard from in the last 15 seconds. "完成" (or Escape) closes
// it. It reads plain values (DeviceSecurityState) that the agent model fills from the
// store's snapshots; it never talks to the agent.
//
//   auto* window = new DeviceInformationWindow(parent);
//   window->setState(state);      // on every snapshot
//   window->show(); window->raise(); window->activateWindow();

#include <QDialog>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/device_security_state.h"

class QTimer;
class QVBoxLayout;

namespace brimvale {

class BrandButton;
class DeviceInformationPanel;

// How long a controller counts as present after it was last heard from.
inline constexpr double controllerLiveSeconds = 15.0;

// Live exactly when a relay connection exists and the controller was heard from at
// most just under 15 seconds ago (a time stamp from the future does not count).
bool controllerIsLive(bool relayConnected, std::optional<double> controllerSeenAt, double uptime);

class DeviceInformationWindow : public QDialog {
  Q_OBJECT

 public:
  static constexpr int fixedWidth = 560;
  static constexpr int fixedHeight = 650;

  // `uptime` is the monotonic clock in seconds (Time::uptime by default; tests pass
  // a virtual one).
  explicit DeviceInformationWindow(QWidget* parent = nullptr, std::function<double()> uptime = {});

  void setState(const DeviceSecurityState& state);
  const DeviceSecurityState& state() const { return state_; }

  // Re-evaluates the live line now; a timer does this every second while visible.
  void refreshLive();

  DeviceInformationPanel* thisComputerPanel() const { return thisComputer_; }
  DeviceInformationPanel* controllerPanel() const { return controller_; }  // null unless paired
  QWidget* securityPanel() const { return security_; }                     // null unless paired
  BrandButton* doneButton() const { return done_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuildPairedPanels();

  std::function<double()> uptime_;
  DeviceSecurityState state_;
  QTimer* ticker_;
  QVBoxLayout* stack_ = nullptr;
  BrandButton* done_ = nullptr;
  DeviceInformationPanel* thisComputer_ = nullptr;
  DeviceInformationPanel* controller_ = nullptr;
  QWidget* security_ = nullptr;
};

}  // namespace brimvale
