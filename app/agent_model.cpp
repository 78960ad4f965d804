/*
 * Carries agent snapshots and command results from the agent's callbacks to the GUI thread, and
 * passes the widgets' commands on to the agent. Callbacks are queued on the application object and
 * hold a shared guard, which is checked only once they run there. The views are signalled when a
 * snapshot is the first or differs from the last.
 */
#include "app/agent_model.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace brimvale {

AgentModel::AgentModel(std::unique_ptr<AgentInterface> agent, QObject* parent)
    : QObject(parent),
      agent_(std::move(agent)),
      snapshot_(std::make_shared<const AgentSnapshot>()),
      self_(std::make_shared<QPointer<AgentModel>>(this)) {
  // The observer runs on the agent thread; the snapshot is immutable, so handing
  // the pointer to the GUI thread's event queue is all the synchronisation needed.
  agent_->subscribe([self = self_](std::shared_ptr<const AgentSnapshot> snapshot) {
    // The target is the application object because the model may already be gone when the agent
    // calls; the guard is read only inside the queued call.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, snapshot = std::move(snapshot)]() mutable {
          if (*self) (*self)->receive(std::move(snapshot));
        },
        Qt::QueuedConnection);
  });
}

// Calls still queued hold the same guard and now find it null. QPointer alone would clear only in
// the QObject destructor, after this class's members were destroyed.
AgentModel::~AgentModel() {
  *self_ = nullptr;
}

void AgentModel::receive(std::shared_ptr<const AgentSnapshot> snapshot) {
  // A null snapshot is dropped, which keeps snapshot_ safe to dereference everywhere else.
  if (!snapshot) return;
  const bool first = !received_;
  received_ = true;
  // The first one counts even when it equals the empty placeholder.
  if (!first && *snapshot == *snapshot_) return;
  snapshot_ = std::move(snapshot);
  emit snapshotChanged();
}

// Wraps a GUI callback for the agent to call: the error text is converted to QString in the queued
// call, and nullopt stays nullopt. An empty callback is accepted and simply not run.
AgentInterface::Completion AgentModel::onGuiThread(Completion done) {
  return [self = self_, done = std::move(done)](std::optional<std::string> error) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, done, error = std::move(error)] {
          if (!*self || !done) return;
          done(error ? std::optional<QString>(QString::fromStdString(*error)) : std::nullopt);
        },
        Qt::QueuedConnection);
  };
}

DeviceSecurityState AgentModel::deviceSecurityState() const {
  DeviceSecurityState state;
  // The local device is asked of the agent at each call, while the other fields come from the
  // snapshot currently held.
  state.thisComputer = localDeviceInformation();
  state.thisComputerFingerprint = pairing().agentFingerprint;
  state.paired = pairing().stage == PairingStage::paired;
  state.controllerInformation = snapshot_->controllerInformation;
  state.controllerInformationReceivedAt = snapshot_->controllerInformationReceivedAt;
  state.controllerFingerprint = snapshot_->controllerFingerprint;
  state.controllerSeenAt = snapshot_->controllerSeenAt;
  state.relayConnected = snapshot_->socketPresent;
  return state;
}

void AgentModel::configure(const QString& relay, std::optional<QString> enrollmentToken) {
  // A missing token stays distinct from an empty one: nullopt is passed on as nullopt, "" as an
  // empty string.
  std::optional<std::string> token;
  if (enrollmentToken) token = enrollmentToken->toStdString();
  agent_->configure(relay.toStdString(), std::move(token));
}

void AgentModel::revoke() {
  agent_->revoke();
}
void AgentModel::stop() {
  agent_->stop();
}
void AgentModel::refresh() {
  agent_->refresh();
}
void AgentModel::beginCalibration(Completion done) {
  agent_->beginCalibration(onGuiThread(std::move(done)));
}
void AgentModel::finishCalibration(Completion done) {
  agent_->finishCalibration(onGuiThread(std::move(done)));
}
void AgentModel::requestSyntheticKeyAccess(Completion done) {
  agent_->requestSyntheticKeyAccess(onGuiThread(std::move(done)));
}

}  // namespace brimvale
