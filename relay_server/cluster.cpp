#include "relay_server/cluster.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <nats/nats.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cassert>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "relay_server/cluster_subjects.h"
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
constexpr std::int64_t reconnectWaitMilliseconds = 250;
// Frames one socket may send before its opening is answered (a send queue's worth).
constexpr std::size_t waitingFrames = 64;
// Received frames' message objects are freed this many at a time, or this long
// after the first.
constexpr std::size_t spentBatch = 64;
constexpr auto spentDelay = std::chrono::milliseconds(50);
// Over TLS, how soon a socket without room for libnats' buffer is asked again,
// and what TLS adds to each record (header, tag, padding) at most.
constexpr auto roomRetry = std::chrono::milliseconds(2);
constexpr long tlsRecordOverhead = 64;

Role otherRole(Role role) {
  return role == Role::agent ? Role::controller : Role::agent;
}

std::int64_t unixMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

// libnats' objects, each freed by its owner.
template <auto destroy>
struct NatsFree {
  template <class Handle>
  void operator()(Handle* handle) const {
    destroy(handle);
  }
};
using OptionsHandle = std::unique_ptr<natsOptions, NatsFree<&natsOptions_Destroy>>;
using ConnectionHandle = std::unique_ptr<natsConnection, NatsFree<&natsConnection_Destroy>>;
using SubscriptionHandle = std::unique_ptr<natsSubscription, NatsFree<&natsSubscription_Destroy>>;

// What the server-side parts of one NATS message say, copied out on libnats'
// thread so that the message is released there.
struct Incoming {
  std::string subject;
  std::string reply;
  std::string kind;
  std::string from;
  std::string order;
  bool noResponders = false;
};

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

struct Cluster::State {
  // One socket of a device's role held by this node.
  struct Held {
    std::string device;
    Role role = Role::agent;
    std::string id;
    std::int64_t accepted = 0;
    // The connection of the other role on another node, when one is known.
    std::string remotePeer;
    std::int64_t remoteAccepted = 0;
    // The "connected" notice went out (by the server or by us).
    bool answered = false;
    // Frames the socket sent before the other nodes answered whether its peer
    // is held elsewhere (a client may speak right after its upgrade): they go
    // to the peer the answer names, as they would on one node.
    std::vector<std::string> waiting;
    SubscriptionHandle subscription;
    std::unique_ptr<asio::steady_timer> repeat;
  };

  // What libnats wants of its socket (written by the hooks on any thread).
  struct LoopState {
    int adopt = -1;  // a duplicate of a newly attached socket, for the io thread to take
    std::uint64_t generation = 0;
    bool read = false;
    bool write = false;
    bool detached = false;
  };

  State(asio::io_context& context, ClusterHost& clusterHost, ClusterOptions clusterOptions)
      : io(context), host(clusterHost), settings(std::move(clusterOptions)) {}

  static std::string key(std::string_view device, Role role) {
    return std::string(device).append("/").append(roleName(role));
  }
  [[nodiscard]] std::string replySubject(const Held& mine) const {
    // The id's counter names the hello; the id's node part is ours.
    return subjects::reply(node, mine.device, mine.role, std::string_view(mine.id).substr(node.size() + 1));
  }

  // The node holding a connection: the first part of its id.
  static std::string_view nodeOf(std::string_view connection) {
    return connection.substr(0, connection.find('-'));
  }

  Held* find(std::string_view device, Role role) {
    const auto found = held.find(key(device, role));
    return found == held.end() ? nullptr : &found->second;
  }

  // Publishes one message; false when NATS did not take it.
  bool publish(const std::string& to, const char* reply, const char* kind,
               std::initializer_list<std::pair<const char*, std::string_view>> headers,
               std::string_view body = {}) {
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

  void claim(const Held& mine) {
    publish(subjects::device(mine.device, mine.role), nullptr, "claim",
            {{"From", mine.id}, {"Order", std::to_string(mine.accepted)}});
  }

  bool hello(const Held& mine) {
    const auto reply = replySubject(mine);
    return publish(subjects::device(mine.device, otherRole(mine.role)), reply.c_str(), "hello",
                   {{"From", mine.id}, {"Order", std::to_string(mine.accepted)}});
  }

  void bye(const Held& mine) {
    publish(subjects::device(mine.device, otherRole(mine.role)), nullptr, "bye", {{"From", mine.id}});
  }

  // The "connected" notice for a socket whose opening waited for the cluster.
  void answer(Held& mine) {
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

  // Frames go straight to the node holding their connection, and the subject
  // says whom a frame is for and from (subjects::frame). No headers, so
  // no message object: libnats hands every message object it frees to its
  // collector thread, which would be woken for each frame.
  bool sendFrame(const Held& mine, std::string_view text) {
    const auto peerNode = nodeOf(mine.remotePeer);
    if (!connected || !subjects::isToken(peerNode) || !subjects::isToken(mine.remotePeer)) return false;
    // What the socket has not taken waits in libnats' buffer, and is lost if
    // the connection turns out to be dead: past the cap, a frame is refused
    // (its sender is told) rather than added to what may be lost.
    const int buffered = natsConnection_Buffered(connection.get());
    auto cap = settings.maxBufferedBytes;
    if (settings.tls()) cap = std::min(cap, static_cast<std::size_t>(tlsBufferCap.load()));
    if (buffered < 0 || static_cast<std::size_t>(buffered) >= cap) {
      logEvent("cluster-backlog", {{"bytes", std::to_string(buffered)}});
      return false;
    }
    const auto to =
        subjects::frame(peerNode, mine.device, otherRole(mine.role), mine.remotePeer, mine.id, mine.accepted);
    return connected && natsConnection_Publish(connection.get(), to.c_str(), text.data(),
                                               static_cast<int>(text.size())) == NATS_OK;
  }

  void receiveFrame(natsMsg* message) {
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
  void takeFrames() {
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

  void releaseSpent() {
    for (auto* message : spent) natsMsg_Destroy(message);
    spent.clear();
  }

  // libnats' socket is read and written on the io thread through libnats'
  // external event loop hooks. The hooks may run on libnats' own threads (a
  // reconnect, a ping): they only record what libnats wants and post `pump`.
  // The io thread polls a duplicate of libnats' socket, so a socket libnats
  // closes on its thread never leaves a stale descriptor number in the reactor.
  void pump() {
    pumpPosted.store(false);
    if (stopped) return;
    int adopt = -1;
    bool read = false;
    bool write = false;
    bool detached = false;
    std::uint64_t generation = 0;
    {
      const std::lock_guard lock(loopMutex);
      adopt = std::exchange(loop.adopt, -1);
      generation = loop.generation;
      read = loop.read;
      write = loop.write;
      detached = loop.detached;
    }
    if (adopt >= 0 || detached) {
      natsSocket.reset();
      reading = writing = false;
    }
    if (adopt >= 0) {
      natsSocket.emplace(io, adopt);
      adopted = generation;
      // Whatever libnats buffered before the (re)attachment goes out now.
      write = true;
    }
    if (!natsSocket) return;
    if (read && !reading) readNATS();
    if (write && !writing) writeNATS();
  }

  void wake() {
    if (!pumpPosted.exchange(true)) asio::post(io, [this] { pump(); });
  }

  void readNATS() {
    reading = true;
    natsSocket->async_wait(asio::posix::descriptor_base::wait_read,
                           [this, generation = adopted](const boost::system::error_code& ec) {
                             if (generation != adopted) return;
                             reading = false;
                             if (ec) return;
                             natsConnection_ProcessReadEvent(connection.get());
                             takeFrames();
                             bool again = false;
                             {
                               const std::lock_guard lock(loopMutex);
                               again = loop.read && !loop.detached;
                             }
                             if (again && natsSocket && generation == adopted && !reading) readNATS();
                           });
  }

  void writeNATS() {
    if (!socketTakesBuffer(natsSocket ? natsSocket->native_handle() : -1)) {
      // Not yet: the socket is asked again in a moment.
      writing = true;
      roomTimer.expires_after(roomRetry);
      roomTimer.async_wait([this, generation = adopted](const boost::system::error_code& ec) {
        if (generation != adopted) return;
        writing = false;
        if (!ec && natsSocket) writeNATS();
      });
      return;
    }
    natsConnection_ProcessWriteEvent(connection.get());
    bool more = false;
    {
      const std::lock_guard lock(loopMutex);
      more = loop.write && !loop.detached;
    }
    if (!more || !natsSocket) return;
    // The socket is full: the rest goes once it takes more.
    writing = true;
    natsSocket->async_wait(asio::posix::descriptor_base::wait_write,
                           [this, generation = adopted](const boost::system::error_code& ec) {
                             if (generation != adopted) return;
                             writing = false;
                             if (!ec) writeNATS();
                           });
  }

  // Over TLS, libnats writes its whole buffer with one SSL_write and retries
  // at once while the socket is full, holding the connection's lock: a NATS
  // server that stops reading would keep the io thread spinning, and not even
  // libnats' ping timer could notice. So libnats writes only when the socket
  // takes all it holds: the kernel counts its own bookkeeping against the send
  // buffer, never as much again as the data, so data is kept to half of it.
  // Frames are refused (tlsBufferCap) before libnats' buffer could outgrow an
  // empty socket.
  [[nodiscard]] bool socketTakesBuffer(int fd) const {
    if (!settings.tls() || fd < 0) return true;
    int capacity = 0;
    socklen_t size = sizeof capacity;
    int queued = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &capacity, &size) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0)
      return true;
    const long buffered = natsConnection_Buffered(connection.get());
    if (buffered <= 0) return true;
    return 2 * (queued + buffered + (buffered / 16384 + 1) * tlsRecordOverhead) <= long(capacity);
  }

  static natsStatus onAttach(void** userData, void* loopState, natsConnection*, natsSock socket) {
    auto* state = static_cast<State*>(loopState);
    *userData = state;
    if (state->settings.tls()) {
      // A fixed send buffer instead of one that grows only while data flows:
      // its size bounds what may wait (the kernel reports and uses twice
      // this, at most twice net.core.wmem_max).
      int wanted = 1 << 20;
      ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
      int capacity = 0;
      socklen_t size = sizeof capacity;
      if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &capacity, &size) == 0)
        state->tlsBufferCap.store(std::max<long>(capacity / 2 - 64 * 1024, 16 * 1024));
    }
    const int copy = fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return NATS_SYS_ERROR;
    {
      const std::lock_guard lock(state->loopMutex);
      if (state->loop.adopt >= 0) ::close(state->loop.adopt);
      state->loop.adopt = copy;
      ++state->loop.generation;
      state->loop.read = true;
      state->loop.detached = false;
    }
    state->wake();
    return NATS_OK;
  }
  // libnats starts or stops wanting to read (or write) its socket.
  template <bool LoopState::*wanted>
  static natsStatus onInterest(void* userData, bool add) {
    auto* state = static_cast<State*>(userData);
    {
      const std::lock_guard lock(state->loopMutex);
      state->loop.*wanted = add;
    }
    if (add) state->wake();
    return NATS_OK;
  }
  static natsStatus onDetach(void* userData) {
    auto* state = static_cast<State*>(userData);
    {
      const std::lock_guard lock(state->loopMutex);
      state->loop.detached = true;
      state->loop.read = state->loop.write = false;
    }
    state->wake();
    return NATS_OK;
  }

  // After the io thread has stopped: reads and writes for libnats by hand
  // until the drained connection closes (or the deadline passes).
  void pumpUntilClosed(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      {
        const std::lock_guard lock(closedMutex);
        if (closed) return;
      }
      int fd = -1;
      bool write = false;
      {
        const std::lock_guard lock(loopMutex);
        fd = loop.adopt >= 0 ? loop.adopt : (natsSocket ? natsSocket->native_handle() : -1);
        write = loop.write;
      }
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd watched{fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
      if (::poll(&watched, 1, 20) > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        natsConnection_ProcessReadEvent(connection.get());
      if (write && socketTakesBuffer(fd)) natsConnection_ProcessWriteEvent(connection.get());
    }
  }

  // Records the other role's connection on another node.
  void meet(Held& mine, const std::string& peer, std::int64_t accepted) {
    if (peer.empty() || mine.remotePeer == peer) return;
    mine.remotePeer = peer;
    mine.remoteAccepted = accepted;
    if (mine.answered) host.clusterNotice(mine.device, mine.role, mine.id, "peer", true);
  }

  void drop(const std::string& heldKey) {
    const auto found = held.find(heldKey);
    if (found == held.end()) return;
    if (found->second.subscription) natsSubscription_Unsubscribe(found->second.subscription.get());
    held.erase(found);
  }

  // A subscription that failed now is made again when NATS returns.
  void subscribe(Held& mine) {
    natsSubscription* made = nullptr;
    if (natsConnection_Subscribe(&made, connection.get(), subjects::device(mine.device, mine.role).c_str(),
                                 &State::onMessage, this) != NATS_OK)
      made = nullptr;
    mine.subscription.reset(made);
  }

  void armRepeat(Held& mine) {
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

  void receive(const Incoming& message) {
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
  void receiveReply(const subjects::ReplySubject& address, const Incoming& message) {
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

  void closeDescriptors() {
    natsSocket.reset();
    const std::lock_guard lock(loopMutex);
    if (loop.adopt >= 0) ::close(std::exchange(loop.adopt, -1));
  }

  static std::int64_t parseOrder(std::string_view text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }

  void lost() {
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

  void regained() {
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

  static void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    auto* state = static_cast<State*>(closure);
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
  static natsStatus signNonce(char**, unsigned char** signature, int* length, const char* nonce,
                              void* closure) {
    const auto* state = static_cast<const State*>(closure);
    return nats_Sign(state->settings.credentials.seed.c_str(), nonce, signature, length);
  }
  static void onDisconnected(natsConnection*, void* closure) {
    auto* state = static_cast<State*>(closure);
    asio::post(state->io, [state] { state->lost(); });
  }
  static void onClosed(natsConnection*, void* closure) {
    auto* state = static_cast<State*>(closure);
    const std::lock_guard lock(state->closedMutex);
    state->closed = true;
  }
  static void onReconnected(natsConnection*, void* closure) {
    auto* state = static_cast<State*>(closure);
    asio::post(state->io, [state] { state->regained(); });
  }

  asio::io_context& io;
  ClusterHost& host;
  // Kept for the life of the connection: libnats signs each server's nonce
  // with the NKey seed through signNonce.
  const ClusterOptions settings;
  std::string node = randomNodeID();
  std::uint64_t counter = 0;
  std::int64_t lastAccepted = 0;
  OptionsHandle options;
  ConnectionHandle connection;
  SubscriptionHandle replies;
  // Synchronous: taken by the io thread right after each read (takeFrames).
  SubscriptionHandle frames;
  // Frames delivered whose message objects are yet to be freed (in batches).
  std::vector<natsMsg*> spent;
  asio::steady_timer spentTimer{io};
  bool spentTimerArmed = false;
  bool connected = false;
  std::mutex loopMutex;
  LoopState loop;
  std::atomic<bool> pumpPosted{false};
  // io thread only.
  std::optional<asio::posix::stream_descriptor> natsSocket;
  std::uint64_t adopted = 0;
  bool stopped = false;
  bool reading = false;
  bool writing = false;
  asio::steady_timer grace{io};
  // Over TLS: what libnats may hold, from the socket's send buffer (set when
  // libnats attaches a socket, on whichever thread it does).
  std::atomic<long> tlsBufferCap{64 * 1024};
  asio::steady_timer roomTimer{io};
  std::unordered_map<std::string, Held> held;
  // Set by libnats' thread once a drained connection has closed.
  std::mutex closedMutex;
  bool closed = false;
};

Cluster::Cluster(asio::io_context& io, ClusterHost& host, const ClusterOptions& options)
    : state_(std::make_unique<State>(io, host, options)) {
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
  set(natsOptions_SetEventLoop(state.options.get(), &state, &State::onAttach,
                               &State::onInterest<&State::LoopState::read>,
                               &State::onInterest<&State::LoopState::write>, &State::onDetach));
  set(natsOptions_SetSendAsap(state.options.get(), true));
  set(natsOptions_SetPingInterval(state.options.get(), 5000));
  set(natsOptions_SetMaxPingsOut(state.options.get(), 2));
  set(natsOptions_SetDisconnectedCB(state.options.get(), &State::onDisconnected, &state));
  set(natsOptions_SetReconnectedCB(state.options.get(), &State::onReconnected, &state));
  set(natsOptions_SetClosedCB(state.options.get(), &State::onClosed, &state));
  // Whoever reaches NATS could otherwise read every frame and forge claims and
  // revocations: the servers should accept relay nodes only.
  const auto& credentials = settings.credentials;
  if (!credentials.user.empty())
    set(natsOptions_SetUserInfo(state.options.get(), credentials.user.c_str(), credentials.password.c_str()));
  if (!credentials.token.empty()) set(natsOptions_SetToken(state.options.get(), credentials.token.c_str()));
  if (!credentials.nkey.empty())
    set(natsOptions_SetNKey(state.options.get(), credentials.nkey.c_str(), &State::signNonce, &state));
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
  if (status == NATS_OK) {
    natsSubscription* replies = nullptr;
    natsSubscription* frames = nullptr;
    set(natsConnection_Subscribe(&replies, connection, subjects::allReplies(state.node).c_str(),
                                 &State::onMessage, &state));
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
    state.closeDescriptors();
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
    state.pumpUntilClosed(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // In this order: the subscriptions, the connection (closed first), its options.
  for (auto& [heldKey, mine] : state.held) mine.subscription.reset();
  state.replies.reset();
  natsConnection_Close(state.connection.get());
  state.connection.reset();
  state.options.reset();
  // No callback runs after this; what they posted is never run (the io_context
  // has stopped) and only holds copies.
  closeLibrary(state.settings.tls());
  state.closeDescriptors();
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

  auto& mine = state.held[State::key(device, role)];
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
    asio::post(state.io, [&state, heldKey = State::key(device, role), id] {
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
  state.drop(State::key(device, role));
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

bool Cluster::hasRemotePeer(const std::string& device, Role role) const {
  const auto found = state_->held.find(State::key(device, role));
  return found != state_->held.end() && !found->second.remotePeer.empty();
}

void Cluster::revoke(const std::string& device) {
  if (!subjects::isToken(device)) return;
  for (const auto role : {Role::agent, Role::controller})
    state_->publish(subjects::device(device, role), nullptr, "revoke", {});
}

bool Cluster::reachable() const {
  return state_->connected;
}

void Cluster::stop() {
  auto& state = *state_;
  state.stopped = true;
  if (!state.natsSocket) return;
  // The descriptor is kept for the drain at destruction (unless a newer one is
  // waiting to be taken); only the io thread's waits end.
  const int fd = state.natsSocket->release();
  state.natsSocket.reset();
  const std::lock_guard lock(state.loopMutex);
  if (state.loop.adopt < 0) {
    state.loop.adopt = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace brimvale::relay
