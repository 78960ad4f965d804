#pragma once

// The one adapter between the agent and the widgets. It owns the AgentInterface,
// keeps the latest immutable snapshot on the GUI thread and tells the views when it
// changed; views read it and call the model's commands, never the store.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "agent/agent_interface.h"
#include "app/device_security_state.h"

namespace brimvale {

class AgentModel : public QObject {
  Q_OBJECT

 public:
  // The result of a command whose failure the asking window shows itself: nullopt
  // on success, else the error's localized description.
  using Completion = std::function<void(std::optional<QString> error)>;

  explicit AgentModel(std::unique_ptr<AgentInterface> agent, QObject* parent = nullptr);
  ~AgentModel() override;

  // Never null: an empty snapshot until the agent's first one arrives.
  [[nodiscard]] std::shared_ptr<const AgentSnapshot> snapshot() const { return snapshot_; }
  // Whether the agent's first snapshot has arrived (before it, no credentials does
  // not mean there are none).
  [[nodiscard]] bool hasSnapshot() const { return received_; }
  // Where the identity stands in pairing, and what may be shown of it.
  [[nodiscard]] const PairingStatus& pairing() const { return snapshot_->pairing; }
  [[nodiscard]] DeviceInformation localDeviceInformation() const { return agent_->localDeviceInformation(); }
  // What the device-and-security window shows, from the current snapshot.
  [[nodiscard]] DeviceSecurityState deviceSecurityState() const;

  void configure(const QString& relay, std::optional<QString> enrollmentToken);
  void revoke();
  void stop();
  void refresh();
  // `done` runs on the GUI thread, and only while the model exists.
  void beginCalibration(Completion done);
  void finishCalibration(Completion done);
  void requestSyntheticKeyAccess(Completion done);

 signals:
  void snapshotChanged();

 private:
  AgentInterface::Completion onGuiThread(Completion done);
  void receive(std::shared_ptr<const AgentSnapshot> snapshot);

  std::unique_ptr<AgentInterface> agent_;
  std::shared_ptr<const AgentSnapshot> snapshot_;
  bool received_ = false;
  // Shared with the agent thread's callbacks, which must not touch a dead model.
  std::shared_ptr<QPointer<AgentModel>> self_;
};

}  // namespace brimvale
