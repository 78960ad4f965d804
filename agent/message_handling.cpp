// The agent store's handling of relay frames: pairing hellos, status requests and
// lock commands, and the replies built from the agent's current state.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstdint>

#include "agent/agent_store.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/replay_journal.h"

namespace brimvale {

namespace asio = boost::asio;

namespace {

// A frame is a hello only when it decodes as one and says so; anything else is
// treated as a sealed message, so a decoding failure here is not an error.
std::optional<PairHello> decodeHello(const std::string& text) {
  // Nor is a sealed frame parsed in full only to find it has no "type".
  if (!json::mayMention(text, "type")) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  // Sealed frames carry no "type"; they are ruled out before the decoder, whose
  // exception would otherwise be thrown and caught for every frame.
  const auto* object = value.if_object();
  if (ec || !object || !object->contains("type")) return std::nullopt;
  try {
    auto hello = pairHelloFromJSON(value);
    if (hello.type == "pair") return hello;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const SecureChannel> AgentStore::channelTo(const AgentCredentials& credentials,
                                                           const std::string& controllerPublicKey) {
  const auto& agentKey = credentials.pairing.agentPublicKey;
  const auto& deviceID = credentials.pairing.deviceID;
  if (!channel_ || channelAgentKey_ != agentKey || channelControllerKey_ != controllerPublicKey ||
      channelDeviceID_ != deviceID) {
    forgetChannel();
    channel_ = std::make_shared<const SecureChannel>(credentials.privateKey, controllerPublicKey, deviceID,
                                                     SecureChannel::Role::agent);
    channelAgentKey_ = agentKey;
    channelControllerKey_ = controllerPublicKey;
    channelDeviceID_ = deviceID;
  }
  return channel_;
}

void AgentStore::forgetChannel() {
  channel_.reset();
  channelAgentKey_.clear();
  channelControllerKey_.clear();
  channelDeviceID_.clear();
}

const DeviceInformation& AgentStore::localDevice() {
  // The description changes only when the computer is renamed or upgraded, but
  // reading it costs several files per reply; a second of staleness is unseen.
  const double now = Time::uptime();
  if (!localDevice_ || now - localDeviceReadAt_ >= 1.0 || now < localDeviceReadAt_) {
    localDevice_ = environment_.localDevice();
    localDeviceReadAt_ = now;
  }
  return *localDevice_;
}

Message AgentStore::snapshot(MessageKind kind, const std::string& replyingTo) {
  auto& lock = *environment_.lockService;
  lock.refresh();
  const std::string deviceID = credentials_ ? credentials_->pairing.deviceID : std::string();
  Message reply(deviceID, kind, Time::now(), replyingTo);
  const LockView view = lock.view();
  reply.deviceInfo = localDevice();
  reply.bootID = bootID_;
  reply.revision = view.revision;
  reply.state = view.state;
  reply.observedAt = Time::now();
  reply.calibrated = view.calibrated;
  reply.accessibilityGranted = view.accessibilityGranted;
  return reply;
}

void AgentStore::receiveDeviceInformation(const Message& message) {
  if (message.deviceInfo) {
    controllerInformation_ = message.deviceInfo;
    controllerInformationReceivedAt_ = Time::now();
    controllerSeenAt_ = Time::uptime();
  } else {
    controllerSeenAt_.reset();
  }
  publish();
}

asio::awaitable<void> AgentStore::handle(std::string text, std::shared_ptr<RelayTransport> transport) {
  if (environment_.isNotice(text)) co_return;
  if (!credentials_) fail(ProtocolError::Code::unavailable);

  if (auto hello = decodeHello(text)) {
    AgentCredentials credentials = *credentials_;
    DeviceCrypto::verify(*hello, credentials, Time::now());
    if (!credentials.controllerPublicKey) {
      // First pairing: the one-time code is spent, and the record that says so is
      // durable before anyone is told the pairing succeeded.
      credentials.controllerPublicKey = hello->controllerPublicKey;
      credentials.controllerTokenHash = hello->controllerTokenHash;
      credentials.pairing.pairSecret.clear();
      credentials.pairing.pairToken.clear();
      environment_.keychain->save(credentials);
      credentials_ = credentials;
      publish();
    }
    const auto channel = channelTo(credentials, hello->controllerPublicKey);
    const Message reply = snapshot(MessageKind::paired, hello->id);
    co_await transport->send(channel->seal(reply));
    co_return;
  }

  // Read in place up to the first suspension; only the lock path, which waits,
  // keeps a copy of its own.
  const AgentCredentials& stored = *credentials_;
  if (!stored.controllerPublicKey) fail(ProtocolError::Code::invalidProof);
  const auto channel = channelTo(stored, *stored.controllerPublicKey);
  const Message message = channel->open(text);
  message.validate(stored.pairing.deviceID, Time::now());

  switch (message.kind) {
    case MessageKind::statusRequest: {
      receiveDeviceInformation(message);
      const Message reply = snapshot(MessageKind::status, message.id);
      co_await transport->send(channel->seal(reply));
      co_return;
    }
    case MessageKind::lock: {
      const AgentCredentials credentials = stored;
      co_await lockPath(message, *channel, credentials, *transport);
      co_return;
    }
    case MessageKind::status:
    case MessageKind::lockResult:
    case MessageKind::paired:
      break;
  }
  // Kinds that only the agent sends never come from a controller.
  fail(ProtocolError::Code::invalidMessage);
}

std::int64_t AgentStore::journalTime() {
  // A wall clock set an hour ahead and back again would otherwise let the journal
  // drop entries whose commands become acceptable again once the clock is back,
  // and a replay of one would lock twice. Holding the pruning time to the monotonic
  // clock keeps entries longer after a jump ahead, never shorter; a jump back is
  // followed at once.
  std::int64_t now = Time::now();
  const double uptime = Time::uptime();
  if (journalReading_) {
    const auto [previous, previousUptime] = *journalReading_;
    const double elapsed = std::max(0.0, uptime - previousUptime) * 1000;
    if (elapsed < static_cast<double>(INT64_MAX - previous)) {
      now = std::min(now, previous + static_cast<std::int64_t>(elapsed));
    }
  }
  journalReading_ = {now, uptime};
  return now;
}

asio::awaitable<void> AgentStore::lockPath(const Message& message, const SecureChannel& channel,
                                           const AgentCredentials& credentials, RelayTransport& transport) {
  receiveDeviceInformation(message);

  // The reservation comes first and is durable, so a command delivered again,
  // also after a restart or to another agent process, never locks twice.
  std::optional<LockOutcome> refused;
  try {
    auto support = environment_.applicationSupport();
    if (!support) fail(ProtocolError::Code::unavailable);
    const ReplayJournal journal(*support / "Brimvale" / credentials.pairing.deviceID, journalCapacity);
    journal.reserve(message.id, message.expiresAt, journalTime());
  } catch (const ProtocolError& error) {
    refused =
        error.code() == ProtocolError::Code::duplicateCommand ? LockOutcome::duplicate : LockOutcome::failed;
  } catch (...) {
    refused = LockOutcome::failed;
  }

  LockOutcome outcome = LockOutcome::failed;
  if (refused) {
    outcome = *refused;
  } else {
    outcome =
        co_await environment_.lockService->lock(message.bootID, message.revision, bootID_, message.expiresAt);
  }
  Message reply = snapshot(MessageKind::lockResult, message.id);
  reply.outcome = outcome;
  co_await transport.send(channel.seal(reply));
}

}  // namespace brimvale
