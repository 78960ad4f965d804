#include "relay_server/cluster.h"

#include <nats/nats.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <stdexcept>

#include "relay_server/cluster_state.h"
#include "relay_server/log.h"

// Connecting to NATS, and the frames between nodes; the presence protocol is
// in cluster_presence.cpp, libnats' socket in nats_loop.cpp.

namespace brimvale::relay {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t reconnectWaitMilliseconds = 250;
// Frames one socket may send before its opening is answered (a send queue's worth).
constexpr std::size_t waitingFrames = 64;
// Received frames' message objects are freed this many at a time, or this long
// after the first.
constexpr std::size_t spentBatch = 64;
constexpr auto spentDelay = std::chrono::milliseconds(50);

std::string randomNodeID() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the node id");
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (const auto byte : bytes) {
    id.push_back(hex[byte >> 4]);
    id.push_back(hex[byte & 15]);
  }
  return id;
}

// Ends libnats' threads and frees its memory. After a TLS connection, libnats'
// library close leaves OpenSSL's state such that OpenSSL's own clean-up at exit
// crashes; libnats is then left to the end of the process (its threads are idle
// once the connection is destroyed, and its memory stays reachable).
void closeLibrary(bool usedTLS) {
  if (!usedTLS) nats_CloseAndWait(2000);
}

std::string header(natsMsg* message, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, name, &value) != NATS_OK || value == nullptr) return {};
  return value;
}

}  // namespace

ClusterState::ClusterState(asio::io_context& context, ClusterHost& clusterHost, ClusterOptions clusterOptions)
    : io(context),
      host(clusterHost),
      settings(std::move(clusterOptions)),
      node(randomNodeID()),
      natsLoop(io, settings.tls(), [this] { takeFrames(); }) {}

// Publishes one message; false when NATS did not take it.
bool ClusterState::publish(const std::string& to, const char* reply, const char* kind,
                           std::initializer_list<std::pair<const char*, std::string_view>> headers,
                           std::string_view body) {
  if (!connected) return false;
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, to.c_str(), reply, body.data(), static_cast<int>(body.size())) != NATS_OK)
    return false;
  bool ok = natsMsgHeader_Set(message, "Kind", kind) == NATS_OK;
  for (const auto& [name, value] : headers)
    ok = ok && natsMsgHeader_Set(message, name, std::string(value).c_str()) == NATS_OK;
  ok = ok && natsConnection_PublishMsg(connection.get(), message) == NATS_OK;
  natsMsg_Destroy(message);
  return ok;
}

// Frames go straight to the node holding their connection, and the subject
// says whom a frame is for and from (subjects::frame). No headers, so
// no message object: libnats hands every message object it frees to its
// collector thread, which would be woken for each frame.
bool ClusterState::sendFrame(const Held& mine, std::string_view text) {
  const auto peerNode = nodeOf(mine.remotePeer);
  if (!connected || !subjects::isToken(peerNode) || !subjects::isToken(mine.remotePeer)) return false;
  // What the socket has not taken waits in libnats' buffer, and is lost if
  // the connection turns out to be dead: past the cap, a frame is refused
  // (its sender is told) rather than added to what may be lost.
  const int buffered = natsConnection_Buffered(connection.get());
  auto cap = settings.maxBufferedBytes;
  if (settings.tls()) cap = std::min(cap, static_cast<std::size_t>(natsLoop.tlsBufferCap()));
  if (buffered < 0 || static_cast<std::size_t>(buffered) >= cap) {
    logEvent("cluster-backlog", {{"bytes", std::to_string(buffered)}});
    return false;
  }
  const auto to =
      subjects::frame(peerNode, mine.device, otherRole(mine.role), mine.remotePeer, mine.id, mine.accepted);
  return connected && natsConnection_Publish(connection.get(), to.c_str(), text.data(),
                                             static_cast<int>(text.size())) == NATS_OK;
}

void ClusterState::receiveFrame(natsMsg* message) {
  const auto address = subjects::parseFrame(natsMsg_GetSubject(message), node);
  if (!address) return;
  const auto& [device, role, to, from, order] = *address;
  auto* mine = find(device, role);
  // Delivered only to the connection it was sent to: never to one that
  // replaced it, never to a later one of the same role.
  if (mine == nullptr || to != mine->id) return;
  // The peer's frame may overtake its answer to our hello (answers come on
  // another subscription): it says as much as the answer, so it counts as one
  // and the socket hears "connected" before the frame.
  if (!mine->answered) {
    if (mine->remotePeer.empty()) meet(*mine, std::string(from), order);
    answer(*mine);
  }
  const char* data = natsMsg_GetData(message);
  std::string text;
  if (data != nullptr) text.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(message)));
  host.clusterFrame(mine->device, mine->role, mine->id, std::move(text));
}

// Frames wait in their subscription until the io thread, which has just read
// them off the NATS socket, takes them: no thread between NATS and the
// WebSocket.
void ClusterState::takeFrames() {
  while (frames != nullptr) {
    int pending = 0;
    if (natsSubscription_GetPending(frames.get(), &pending, nullptr) != NATS_OK || pending <= 0) break;
    natsMsg* message = nullptr;
    const auto status = natsSubscription_NextMsg(&message, frames.get(), 0);
    if (status == NATS_SLOW_CONSUMER) {
      logEvent("cluster-frames-dropped");
      continue;
    }
    if (status != NATS_OK || message == nullptr) break;
    receiveFrame(message);
    spent.push_back(message);
  }
  // Freed together: each free wakes libnats' collector thread if it sleeps.
  if (spent.size() >= spentBatch) {
    releaseSpent();
  } else if (!spent.empty() && !spentTimerArmed) {
    spentTimerArmed = true;
    spentTimer.expires_after(spentDelay);
    spentTimer.async_wait([this](const boost::system::error_code&) {
      spentTimerArmed = false;
      releaseSpent();
    });
  }
}

void ClusterState::releaseSpent() {
  for (auto* message : spent) natsMsg_Destroy(message);
  spent.clear();
}

void ClusterState::onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  auto* state = static_cast<ClusterState*>(closure);
  Incoming incoming;
  incoming.subject = natsMsg_GetSubject(message);
  if (const char* reply = natsMsg_GetReply(message); reply != nullptr) incoming.reply = reply;
  incoming.noResponders = natsMsg_IsNoResponders(message);
  incoming.kind = header(message, "Kind");
  incoming.from = header(message, "From");
  incoming.order = header(message, "Order");
  natsMsg_Destroy(message);
  asio::post(state->io, [state, incoming = std::move(incoming)] { state->receive(incoming); });
}

// libnats asks for the server's nonce to be signed with the node's NKey.
natsStatus ClusterState::signNonce(char**, unsigned char** signature, int* length, const char* nonce,
                                   void* closure) {
  const auto* state = static_cast<const ClusterState*>(closure);
  return nats_Sign(state->settings.credentials.seed.c_str(), nonce, signature, length);
}

void ClusterState::onDisconnected(natsConnection*, void* closure) {
  auto* state = static_cast<ClusterState*>(closure);
  asio::post(state->io, [state] { state->lost(); });
}

void ClusterState::onClosed(natsConnection*, void* closure) {
  auto* state = static_cast<ClusterState*>(closure);
  const std::lock_guard lock(state->closedMutex);
  state->closed = true;
}

void ClusterState::onReconnected(natsConnection*, void* closure) {
  auto* state = static_cast<ClusterState*>(closure);
  asio::post(state->io, [state] { state->regained(); });
}

Cluster::Cluster(asio::io_context& io, ClusterHost& host, const ClusterOptions& options)
    : state_(std::make_unique<ClusterState>(io, host, options)) {
  auto& state = *state_;
  const auto& settings = state.settings;
  std::vector<const char*> servers;
  for (const auto& url : settings.urls) servers.push_back(url.c_str());
  // All subscriptions share one delivery thread: messages reach the io thread in
  // the order NATS sent them (a claim before the hello from the same node).
  nats_SetMessageDeliveryPoolSize(1);
  natsOptions* made = nullptr;
  natsStatus status = natsOptions_Create(&made);
  state.options.reset(made);
  const auto set = [&status](natsStatus next) {
    if (status == NATS_OK) status = next;
  };
  set(natsOptions_SetServers(state.options.get(), servers.data(), static_cast<int>(servers.size())));
  set(natsOptions_SetName(state.options.get(), ("brimvale-relay " + state.node).c_str()));
  // The URLs are tried in the order given (the operator's preference, e.g. the
  // NATS server next to this node first).
  set(natsOptions_SetNoRandomize(state.options.get(), true));
  set(natsOptions_UseGlobalMessageDelivery(state.options.get(), true));
  // A node does not hear its own messages: what it holds itself it serves itself.
  set(natsOptions_SetNoEcho(state.options.get(), true));
  set(natsOptions_SetTimeout(state.options.get(), 2000));
  set(natsOptions_SetMaxReconnect(state.options.get(), -1));
  set(natsOptions_SetReconnectWait(state.options.get(), reconnectWaitMilliseconds));
  // Nothing is kept while disconnected: a publish then fails and its sender is
  // told (0 would mean libnats' default of 8 MB).
  set(natsOptions_SetReconnectBufSize(state.options.get(), 1));
  // libnats reads and writes its socket on the io thread (the hooks above), and
  // a publish is handed to the socket in the same turn of the loop: libnats'
  // flusher thread would otherwise be woken for every frame and wait a
  // millisecond to gather more.
  set(state.natsLoop.install(state.options.get()));
  set(natsOptions_SetSendAsap(state.options.get(), true));
  set(natsOptions_SetPingInterval(state.options.get(), 5000));
  set(natsOptions_SetMaxPingsOut(state.options.get(), 2));
  set(natsOptions_SetDisconnectedCB(state.options.get(), &ClusterState::onDisconnected, &state));
  set(natsOptions_SetReconnectedCB(state.options.get(), &ClusterState::onReconnected, &state));
  set(natsOptions_SetClosedCB(state.options.get(), &ClusterState::onClosed, &state));
  // Whoever reaches NATS could otherwise read every frame and forge claims and
  // revocations: the servers should accept relay nodes only.
  const auto& credentials = settings.credentials;
  if (!credentials.user.empty())
    set(natsOptions_SetUserInfo(state.options.get(), credentials.user.c_str(), credentials.password.c_str()));
  if (!credentials.token.empty()) set(natsOptions_SetToken(state.options.get(), credentials.token.c_str()));
  if (!credentials.nkey.empty())
    set(natsOptions_SetNKey(state.options.get(), credentials.nkey.c_str(), &ClusterState::signNonce, &state));
  if (!credentials.credsFile.empty())
    set(natsOptions_SetUserCredentialsFromFiles(state.options.get(), credentials.credsFile.c_str(), nullptr));
  if (settings.tls()) {
    set(natsOptions_SetSecure(state.options.get(), true));
    set(natsOptions_LoadCATrustedCertificates(state.options.get(), settings.caFile.c_str()));
    // Without an expected name libnats checks the chain only.
    set(natsOptions_SetExpectedHostname(state.options.get(), settings.serverName.c_str()));
    if (!settings.certificateFile.empty())
      set(natsOptions_LoadCertificatesChain(state.options.get(), settings.certificateFile.c_str(),
                                            settings.keyFile.c_str()));
  }
  natsConnection* connection = nullptr;
  if (status == NATS_OK) set(natsConnection_Connect(&connection, state.options.get()));
  state.connection.reset(connection);
  state.natsLoop.use(connection);
  if (status == NATS_OK) {
    natsSubscription* replies = nullptr;
    natsSubscription* frames = nullptr;
    set(natsConnection_Subscribe(&replies, connection, subjects::allReplies(state.node).c_str(),
                                 &ClusterState::onMessage, &state));
    state.replies.reset(replies);
    set(natsConnection_SubscribeSync(&frames, connection, subjects::allFrames(state.node).c_str()));
    state.frames.reset(frames);
  }
  if (status != NATS_OK) {
    // libnats' last error says which file or which check failed (an
    // authorization violation, a certificate's name); it holds no credential.
    std::string reason = natsStatus_GetText(status);
    if (const char* detail = nats_GetLastError(nullptr); detail != nullptr && *detail != 0)
      reason.append(": ").append(detail);
    state.frames.reset();
    state.replies.reset();
    state.connection.reset();
    state.natsLoop.use(nullptr);
    state.natsLoop.closeDescriptors();
    state.options.reset();
    closeLibrary(settings.tls());
    throw std::runtime_error("no NATS server accepts this node (" + reason + ")");
  }
  state.connected = true;
  logEvent("cluster-up", {{"node", state.node}});
}

Cluster::~Cluster() {
  auto& state = *state_;
  // Messages already on their way are handed over (and then dropped with the
  // stopped io_context) before the connection closes; libnats would otherwise
  // leave those in its delivery queue unreleased.
  // Frames are no longer taken by anyone.
  state.releaseSpent();
  state.frames.reset();
  if (natsConnection_DrainTimeout(state.connection.get(), 1000) == NATS_OK)
    state.natsLoop.pumpUntilClosed(std::chrono::steady_clock::now() + std::chrono::seconds(2), [&state] {
      const std::lock_guard lock(state.closedMutex);
      return state.closed;
    });
  // In this order: the subscriptions, the connection (closed first), its options.
  for (auto& [heldKey, mine] : state.held) mine.subscription.reset();
  state.replies.reset();
  natsConnection_Close(state.connection.get());
  state.connection.reset();
  state.natsLoop.use(nullptr);
  state.options.reset();
  // No callback runs after this; what they posted is never run (the io_context
  // has stopped) and only holds copies.
  closeLibrary(state.settings.tls());
  state.natsLoop.closeDescriptors();
}

Cluster::Sent Cluster::forward(const std::string& device, Role from, const std::string& text) {
  auto& state = *state_;
  auto* mine = state.find(device, from);
  if (mine == nullptr) return Sent::noPeer;
  if (mine->remotePeer.empty()) {
    if (mine->answered) return Sent::noPeer;
    // Held until the answer, within a send queue's worth; a client that floods
    // before it was answered is closed rather than losing frames.
    if (mine->waiting.size() >= waitingFrames) return Sent::failed;
    mine->waiting.push_back(text);
    return Sent::sent;
  }
  return state.sendFrame(*mine, text) ? Sent::sent : Sent::failed;
}

bool Cluster::reachable() const {
  return state_->connected;
}

void Cluster::stop() {
  state_->natsLoop.stop();
}

}  // namespace brimvale::relay
