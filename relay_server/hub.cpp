#include "relay_server/hub.h"

#include <utility>

#include "relay_server/log.h"

namespace brimvale::relay {

namespace {

std::string notice(std::string_view relay, bool peerPresent) {
  return std::string(R"({"relay":")")
      .append(relay)
      .append(R"(","peer":")")
      .append(peerPresent ? "present" : "absent")
      .append("\"}");
}

bool live(const std::shared_ptr<HubConnection>& connection) {
  return connection && connection->live();
}

}  // namespace

void Hub::open(const std::shared_ptr<HubConnection>& connection) {
  auto& peer = *connection;
  const auto role = peer.role();
  logEvent("socket-open", {{"device", peer.device()}, {"role", roleName(role)}});
  auto& slot = slots_[peer.device()];
  if (auto older = std::exchange(slot.of(role), connection)) older->close(replacedCode, "replaced");
  auto& other = slot.peerOf(role);
  const bool otherPresent = live(other);
  if (cluster_) peer.clusterID_ = cluster_->open(peer.device(), role, otherPresent);
  // Without a local peer, the other nodes are asked first (clusterNotice).
  peer.awaitingConnected_ = cluster_ && !otherPresent;
  if (!peer.awaitingConnected_) deliver(peer, notice("connected", otherPresent));
  if (otherPresent)
    deliver(*other, notice(std::exchange(other->awaitingConnected_, false) ? "connected" : "peer", true));
}

void Hub::received(HubConnection& from, std::string text) {
  // Nothing more is forwarded once the close handshake began.
  if (!from.live()) return;
  const auto found = slots_.find(from.device());
  if (found == slots_.end()) return;
  const auto& other = found->second.peerOf(from.role());
  if (!cluster_ || live(other)) {
    if (other) deliver(*other, std::move(text));
    return;
  }
  // A frame NATS refuses (it is out of reach, or too much is still unsent)
  // closes its sender, whose client reconnects and knows the frame did not go.
  // Frames NATS took can still be lost with a connection found dead only by
  // missed pings: at most what the backlog cap lets wait in libnats' buffer.
  if (cluster_->forward(from.device(), from.role(), text) == ClusterLink::Sent::failed) refuse(from);
}

void Hub::deliver(HubConnection& to, std::string text) {
  if (!to.live()) return;
  if (to.queued() >= sendQueueFrames_) {
    // A reader this far behind is dropped rather than buffered without bound.
    logEvent("slow-reader", {{"device", to.device()}, {"role", roleName(to.role())}});
    to.drop();
    return;
  }
  to.send(std::move(text));
}

void Hub::refuse(HubConnection& from) {
  logEvent("cluster-unavailable", {{"device", from.device()}, {"role", roleName(from.role())}});
  from.close(tryAgainLaterCode, "cluster unavailable");
}

void Hub::closed(const std::shared_ptr<HubConnection>& connection) {
  auto& peer = *connection;
  peer.drop();
  if (cluster_ && !peer.clusterID_.empty()) cluster_->leave(peer.device(), peer.role(), peer.clusterID_);
  const auto found = slots_.find(peer.device());
  if (found == slots_.end()) return;
  auto& slot = found->second;
  auto& mine = slot.of(peer.role());
  // A replaced connection no longer holds the slot; its successor does.
  if (mine != connection) return;
  mine.reset();
  if (const auto& other = slot.peerOf(peer.role())) {
    deliver(*other, notice("peer", false));
  } else {
    slots_.erase(found);
  }
}

void Hub::revoke(const std::string& device) {
  if (cluster_) cluster_->revoke(device);
  const auto found = slots_.find(device);
  if (found == slots_.end()) return;
  for (const auto& peer : {found->second.agent, found->second.controller}) {
    if (peer) peer->close(revokedCode, "revoked");
  }
}

HubConnection* Hub::clusterPeer(const std::string& device, Role role, std::string_view connection) {
  const auto found = slots_.find(device);
  if (found == slots_.end()) return nullptr;
  const auto& peer = found->second.of(role);
  return peer && peer->clusterID_ == connection ? peer.get() : nullptr;
}

void Hub::clusterFrame(const std::string& device, Role role, std::string_view connection, std::string text) {
  if (auto* peer = clusterPeer(device, role, connection)) deliver(*peer, std::move(text));
}

void Hub::clusterNotice(const std::string& device, Role role, std::string_view connection,
                        std::string_view relay, bool peerPresent) {
  auto* peer = clusterPeer(device, role, connection);
  if (peer == nullptr) return;
  const bool localPeer = live(slots_[device].peerOf(role));
  if (relay == "connected") {
    // A peer that opened here meanwhile has answered already.
    if (std::exchange(peer->awaitingConnected_, false))
      deliver(*peer, notice("connected", peerPresent || localPeer));
  } else if (!peer->awaitingConnected_ && (peerPresent || !localPeer)) {
    deliver(*peer, notice("peer", peerPresent));
  }
}

void Hub::clusterClose(const std::string& device, Role role, std::string_view connection, bool revoked) {
  auto* peer = clusterPeer(device, role, connection);
  if (peer == nullptr) return;
  if (revoked) {
    peer->close(revokedCode, "revoked");
    return;
  }
  peer->close(replacedCode, "replaced");
  // Like a replacement here: the replaced socket no longer holds the slot, so
  // its end tells a local peer nothing (the newer connection greets it).
  const auto found = slots_.find(device);
  auto& slot = found->second;
  slot.of(role).reset();
  if (!slot.agent && !slot.controller) slots_.erase(found);
}

void Hub::clusterRefused(const std::string& device, Role role, std::string_view connection) {
  if (auto* peer = clusterPeer(device, role, connection)) refuse(*peer);
}

void Hub::clusterDown() {
  for (auto& [device, slot] : slots_) {
    for (const auto& peer : {slot.agent, slot.controller}) {
      // A pair on this node keeps working.
      if (!live(peer) || live(slot.peerOf(peer->role()))) continue;
      if (cluster_->hasRemotePeer(device, peer->role()))
        peer->close(tryAgainLaterCode, "cluster unavailable");
    }
  }
}

}  // namespace brimvale::relay
