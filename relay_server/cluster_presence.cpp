// The presence protocol: which node holds which socket, which of two
// connections of a role is the newer, whose peer is where, who left, and what
// was revoked.

#include <boost/asio/post.hpp>
#include <cassert>
#include <charconv>
#include <chrono>

#include "relay_server/cluster.h"
#include "relay_server/cluster_state.h"
#include "relay_server/log.h"

namespace brimvale::relay {

namespace asio = boost::asio;

namespace {

// After this long a socket's opening is answered whatever NATS said, and its
// claim and hello are sent once more: a subscription made on one NATS server
// reaches the others a moment later, so two sockets opened at the same time on
// different nodes may not have heard of each other the first time.
constexpr auto repeatAfter = std::chrono::milliseconds(500);
// A node that loses its NATS server normally reconnects to another within this
// time; only then are the sockets whose peer is remote given up.
constexpr auto failOverGrace = std::chrono::seconds(2);

std::int64_t unixMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ClusterState::claim(const Held& mine) {
  publish(subjects::device(mine.device, mine.role), nullptr, "claim",
          {{"From", mine.id}, {"Order", std::to_string(mine.accepted)}});
}

bool ClusterState::hello(const Held& mine) {
  const auto reply = replySubject(mine);
  return publish(subjects::device(mine.device, otherRole(mine.role)), reply.c_str(), "hello",
                 {{"From", mine.id}, {"Order", std::to_string(mine.accepted)}});
}

void ClusterState::bye(const Held& mine) {
  publish(subjects::device(mine.device, otherRole(mine.role)), nullptr, "bye", {{"From", mine.id}});
}

// The "connected" notice for a socket whose opening waited for the cluster.
void ClusterState::answer(Held& mine) {
  if (std::exchange(mine.answered, true)) return;
  host.clusterNotice(mine.device, mine.role, mine.id, "connected", !mine.remotePeer.empty());
  // Without a peer anywhere they meet nobody, like frames on one node. If
  // NATS refuses one, the socket is closed like any sender NATS refuses.
  for (auto& text : std::exchange(mine.waiting, {})) {
    if (!mine.remotePeer.empty() && !sendFrame(mine, text)) {
      host.clusterRefused(mine.device, mine.role, mine.id);
      break;
    }
  }
}

// Records the other role's connection on another node.
void ClusterState::meet(Held& mine, const std::string& peer, std::int64_t accepted) {
  if (peer.empty() || mine.remotePeer == peer) return;
  mine.remotePeer = peer;
  mine.remoteAccepted = accepted;
  if (mine.answered) host.clusterNotice(mine.device, mine.role, mine.id, "peer", true);
}

void ClusterState::drop(const std::string& heldKey) {
  const auto found = held.find(heldKey);
  if (found == held.end()) return;
  if (found->second.subscription) natsSubscription_Unsubscribe(found->second.subscription.get());
  held.erase(found);
}

// A subscription that failed now is made again when NATS returns.
void ClusterState::subscribe(Held& mine) {
  natsSubscription* made = nullptr;
  if (natsConnection_Subscribe(&made, connection.get(), subjects::device(mine.device, mine.role).c_str(),
                               &ClusterState::onMessage, this) != NATS_OK)
    made = nullptr;
  mine.subscription.reset(made);
}

void ClusterState::armRepeat(Held& mine) {
  if (!mine.repeat) mine.repeat = std::make_unique<asio::steady_timer>(io);
  mine.repeat->expires_after(repeatAfter);
  mine.repeat->async_wait([this, heldKey = key(mine.device, mine.role), id = mine.id](auto ec) {
    if (ec) return;
    const auto found = held.find(heldKey);
    if (found == held.end() || found->second.id != id) return;
    auto& again = found->second;
    // The timer is not kept for a socket's whole life.
    auto timer = std::move(again.repeat);
    answer(again);
    claim(again);
    if (!held.contains(key(again.device, otherRole(again.role)))) hello(again);
    asio::post(io, [expired = std::move(timer)] {});
  });
}

void ClusterState::receive(const Incoming& message) {
  if (const auto reply = subjects::parseReply(message.subject, node)) {
    receiveReply(*reply, message);
    return;
  }
  const auto address = subjects::parseDevice(message.subject);
  if (!address) return;
  const auto role = address->role;
  auto* mine = find(address->device, role);
  if (mine == nullptr) return;
  const auto order = parseOrder(message.order);

  if (message.kind == "claim") {
    if (message.from.empty() || message.from == mine->id) return;
    if (std::pair(order, message.from) > std::pair(mine->accepted, mine->id)) {
      // A newer connection of this role on another node: ours is replaced.
      const auto device = mine->device;
      const auto id = mine->id;
      bye(*mine);
      drop(key(device, role));
      host.clusterClose(device, role, id, false);
    } else {
      // Ours is the newer: the other node closes its connection on our claim.
      claim(*mine);
    }
  } else if (message.kind == "hello") {
    if (message.from.empty()) return;
    meet(*mine, message.from, order);
    if (!message.reply.empty())
      publish(message.reply, nullptr, "here",
              {{"From", mine->id}, {"Order", std::to_string(mine->accepted)}});
  } else if (message.kind == "bye") {
    if (message.from.empty() || message.from != mine->remotePeer) return;
    mine->remotePeer.clear();
    if (mine->answered) host.clusterNotice(mine->device, mine->role, mine->id, "peer", false);
  } else if (message.kind == "revoke") {
    host.clusterClose(mine->device, mine->role, mine->id, true);
  }
}

// The answer to a hello.
void ClusterState::receiveReply(const subjects::ReplySubject& address, const Incoming& message) {
  auto* mine = find(address.device, address.role);
  // A reply to an earlier connection of this role is not about this one.
  if (mine == nullptr || std::string_view(mine->id).substr(node.size() + 1) != address.counter) return;
  if (!message.noResponders && message.kind == "here") {
    const auto order = parseOrder(message.order);
    // Of two holders answering during a replacement, the newer one counts.
    if (mine->remotePeer.empty() ||
        std::pair(order, message.from) > std::pair(mine->remoteAccepted, mine->remotePeer))
      meet(*mine, message.from, order);
  }
  answer(*mine);
}

void ClusterState::lost() {
  if (!connected) return;
  connected = false;
  logEvent("cluster-down");
  grace.expires_after(failOverGrace);
  grace.async_wait([this](auto ec) {
    if (ec || connected) return;
    logEvent("cluster-unreachable", {{"held", std::to_string(held.size())}});
    host.clusterDown();
  });
}

void ClusterState::regained() {
  if (connected) return;
  connected = true;
  grace.cancel();
  logEvent("cluster-up", {{"held", std::to_string(held.size())}});
  // libnats subscribed again by itself; the other nodes learn again who holds
  // what, and a replacement missed meanwhile is settled now.
  for (auto& [heldKey, mine] : held) {
    if (mine.subscription == nullptr) subscribe(mine);
    claim(mine);
    if (!held.contains(key(mine.device, otherRole(mine.role)))) hello(mine);
  }
}

std::string Cluster::open(const std::string& device, Role role, bool localPeer) {
  auto& state = *state_;
  // The request rules let only lower-case UUIDs through; anything else would
  // name other subjects. Such a socket would be served on this node only.
  assert(subjects::isToken(device));
  if (!subjects::isToken(device)) return {};
  char counter[17];
  const auto written = std::to_chars(counter, counter + 16, ++state.counter, 16).ptr;
  // Zero-padded, so that two ids of one node compare like their counters.
  std::string id =
      state.node + "-" + std::string(16 - (written - counter), '0') + std::string(counter, written);
  // Never earlier than the previous socket here, even if the clock steps back.
  state.lastAccepted = std::max(unixMilliseconds(), state.lastAccepted);

  auto& mine = state.held[ClusterState::key(device, role)];
  mine.device = device;
  mine.role = role;
  if (mine.subscription == nullptr) state.subscribe(mine);
  mine.id = id;
  mine.accepted = state.lastAccepted;
  mine.remotePeer.clear();
  mine.answered = localPeer;
  // The other role, if held here, now has its peer on this node; what it sent
  // while waiting for the other nodes goes to this socket (once it holds `id`).
  if (auto* other = state.find(device, otherRole(role))) {
    other->remotePeer.clear();
    other->answered = true;
    if (!other->waiting.empty()) {
      asio::post(state.io, [&state, device, role, id, frames = std::exchange(other->waiting, {})]() mutable {
        for (auto& text : frames) state.host.clusterFrame(device, role, id, std::move(text));
      });
    }
  }

  state.claim(mine);
  if (!localPeer && !state.hello(mine)) {
    // Nobody can answer: the socket hears "absent" at once (once open returned).
    asio::post(state.io, [&state, heldKey = ClusterState::key(device, role), id] {
      const auto found = state.held.find(heldKey);
      if (found != state.held.end() && found->second.id == id) state.answer(found->second);
    });
  }
  state.armRepeat(mine);
  return id;
}

void Cluster::leave(const std::string& device, Role role, std::string_view connection) {
  auto& state = *state_;
  auto* mine = state.find(device, role);
  if (mine == nullptr || mine->id != connection) return;
  state.bye(*mine);
  state.drop(ClusterState::key(device, role));
}

bool Cluster::hasRemotePeer(const std::string& device, Role role) const {
  const auto found = state_->held.find(ClusterState::key(device, role));
  return found != state_->held.end() && !found->second.remotePeer.empty();
}

void Cluster::revoke(const std::string& device) {
  if (!subjects::isToken(device)) return;
  for (const auto role : {Role::agent, Role::controller})
    state_->publish(subjects::device(device, role), nullptr, "revoke", {});
}

}  // namespace brimvale::relay
