#include "relay_server/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <unordered_map>

#include "core/protocol.h"
#include "relay_server/address_key.h"
#include "relay_server/api.h"
#include "relay_server/log.h"
#include "relay_server/rate_limit.h"
#include "relay_server/request_reading.h"
#include "relay_server/store.h"

namespace brimvale::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;
// Reads go through a buffer first: bytes that arrived with the upgrade request
// (a client may send its first frame in the same write) belong to the WebSocket.
using SocketStream = beast::buffered_read_stream<TLSStream, beast::flat_buffer>;
using WebSocket = websocket::stream<SocketStream>;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t frameLimit = 8192;
constexpr int requestsPerConnection = 100;
// A request refused for its credentials spends this many of the address's
// requests, so guessing is slower than honest use.
constexpr double refusedCredentialsCost = 5;
// Publicly enrolled devices nobody claimed are kept this long after their pairing
// code expired, then removed; the sweep runs at start and then every hour.
constexpr std::int64_t unclaimedRetentionMilliseconds = 24LL * 3600 * 1000;
constexpr auto sweepInterval = std::chrono::hours(1);
constexpr std::size_t sweepBatch = 500;
// Close codes of our own (4000-4999 is the private range).
constexpr std::uint16_t replacedCode = 4000;
constexpr std::uint16_t revokedCode = 4001;

// One descriptor kept in reserve for refusing connections once the process has
// no other left: accepted with it and closed at once, a waiting client learns
// of the refusal at once instead of sitting in the backlog until it gives up.
class SpareDescriptor {
 public:
  SpareDescriptor() { take(); }
  ~SpareDescriptor() { release(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  void take() {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

websocket::close_reason closeReason(std::uint16_t code, const char* text) {
  websocket::close_reason reason;
  reason.code = code;
  reason.reason = text;
  return reason;
}

std::string notice(std::string_view relay, bool peerPresent) {
  return std::string(R"({"relay":")")
      .append(relay)
      .append(R"(","peer":")")
      .append(peerPresent ? "present" : "absent")
      .append("\"}");
}

}  // namespace

}  // namespace brimvale::relay

namespace boost::beast {

// Closing the relay's WebSocket closes the TLS stream under its read buffer.
template <class Next, class Buffer>
void teardown(role_type role, buffered_read_stream<Next, Buffer>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Buffer, class Handler>
void async_teardown(role_type role, buffered_read_stream<Next, Buffer>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace boost::beast

namespace brimvale::relay {

struct Peer;

struct RelayServer::Impl {
  struct Slot {
    std::shared_ptr<Peer> agent;
    std::shared_ptr<Peer> controller;
  };
  // How to end one live connection at shutdown: politely first, then at once.
  struct Closer {
    std::function<void()> graceful;
    std::function<void()> immediate;
  };

  explicit Impl(ServerConfig configuration);

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  // Connections held from one address key (see addressKey).
  struct AddressUse {
    std::size_t connections = 0;
    bool refusing = false;  // a refusal was logged since the count last fell
  };

  asio::awaitable<void> acceptLoop();
  std::size_t refuseWaiting();
  asio::awaitable<void> sweepLoop();
  asio::awaitable<void> session(tcp::socket socket, std::string key);
  asio::awaitable<void> serveSocket(std::uint64_t id, TLSStream stream, beast::flat_buffer leftover,
                                    http::request<http::string_body> request, std::string deviceID,
                                    Role role);
  asio::awaitable<void> writer(std::shared_ptr<Peer> peer);
  void forward(Peer& from, std::shared_ptr<const std::string> text);
  void deliver(Peer& to, std::shared_ptr<const std::string> text);
  void leave(const std::shared_ptr<Peer>& peer);
  void closeDevice(const std::string& deviceID);
  void shutdown();

  ServerConfig config;
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  SpareDescriptor spare;
  Store store;
  Policy policy;
  AddressLimiter limiter;
  AddressLimiter enrollments;
  std::unordered_map<std::string, AddressUse> addresses;
  std::size_t connections = 0;
  std::uint64_t nextID = 0;
  std::unordered_map<std::uint64_t, Closer> closers;
  std::unordered_map<std::string, Slot> slots;
  std::optional<asio::signal_set> signals;
  asio::steady_timer shutdownTimer{io};
  asio::steady_timer sweepTimer{io};
  bool stopping = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct Peer {
  Peer(TLSStream&& stream, std::string device, Role peerRole, const ServerConfig& config)
      : socket(std::move(stream)),
        wake(socket.get_executor()),
        deviceID(std::move(device)),
        role(peerRole),
        frames(config.framesPerSecond > 0 ? config.frameBurst : 0, config.framesPerSecond) {}

  // Ends the connection with a close frame once queued frames are written.
  void requestClose(websocket::close_reason why) {
    if (closing || finished) return;
    closing = true;
    reason = std::move(why);
    wake.cancel();
  }

  // Ends the connection at once: pending reads and writes fail.
  void closeNow() {
    finished = true;
    beast::error_code ignored;
    beast::get_lowest_layer(socket).socket().close(ignored);
    wake.cancel();
  }

  WebSocket socket;
  asio::steady_timer wake;
  std::deque<std::shared_ptr<const std::string>> queue;
  std::string deviceID;
  Role role;
  TokenBucket frames;
  websocket::close_reason reason;
  bool closing = false;
  bool finished = false;
};

RelayServer::Impl::Impl(ServerConfig configuration)
    : config(std::move(configuration)),
      store(Store::open(config.dataDirectory, config.storeConnection)),
      policy{config.publicEnrollment},
      limiter(config.requestsPerMinute, 60),
      enrollments(config.enrollmentsPerHour, 3600) {
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  // Idle connections give their TLS record buffers back; the relay holds many.
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  tls.use_certificate_chain_file(config.certificateFile.string());
  tls.use_private_key_file(config.privateKeyFile.string(), ssl::context::pem);

  beast::error_code ec;
  auto address = asio::ip::make_address(config.host, ec);
  if (ec) {
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(config.host, std::to_string(config.port));
    address = results.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(address, config.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(4096);
}

asio::awaitable<void> RelayServer::Impl::acceptLoop() {
  asio::steady_timer pause(io);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(use);
    if (stopping) co_return;
    if (ec) {
      // Out of descriptors (or another passing failure): refuse who is waiting,
      // then give sessions a moment to end instead of spinning.
      const bool exhausted = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      const auto refused = exhausted ? refuseWaiting() : 0;
      logEvent("accept-failed", {{"error", ec.message()}, {"refused", std::to_string(refused)}});
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use);
      continue;
    }
    // Far past the limit even a 503 costs too much; drop the connection.
    if (connections >= config.maxConnections + 1024) continue;
    beast::error_code remoteError;
    const auto remote = socket.remote_endpoint(remoteError);
    auto key = remoteError ? std::string("unknown") : addressKey(remote.address());
    // One address must not take the slots everyone shares: past its own limit a
    // connection is closed before it costs a TLS handshake.
    auto& held = addresses[key];
    if (config.connectionsPerAddress > 0 && held.connections >= config.connectionsPerAddress) {
      if (!std::exchange(held.refusing, true)) logEvent("address-limit", {{"peer", key}});
      continue;
    }
    ++held.connections;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(io, session(std::move(socket), std::move(key)), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        logEvent("session-failed", {{"error", e.what()}});
      }
    });
  }
}

std::size_t RelayServer::Impl::refuseWaiting() {
  spare.release();
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  std::size_t refused = 0;
  // Bounded, so a flood cannot hold the loop; the rest waits for the next round.
  while (!ec && refused < 1024) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) break;
    socket.close(ec);
    ++refused;
  }
  acceptor.non_blocking(false, ec);
  spare.take();
  return refused;
}

asio::awaitable<void> RelayServer::Impl::session(tcp::socket socket, std::string key) {
  const auto id = ++nextID;
  ++connections;
  struct Count {
    Impl& server;
    std::uint64_t id;
    const std::string& key;
    ~Count() {
      --server.connections;
      server.closers.erase(id);
      if (const auto found = server.addresses.find(key); found != server.addresses.end()) {
        found->second.refusing = false;
        if (--found->second.connections == 0) server.addresses.erase(found);
      }
      // The last connection gone ends a shutdown without waiting for its deadline.
      if (server.stopping && server.connections == 0) server.shutdownTimer.cancel();
    }
  } count{*this, id, key};

  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string address = ec ? std::string("unknown") : remote.address().to_string();
  const bool overloaded = connections > config.maxConnections;

  TLSStream stream(std::move(socket), tls);
  auto& transport = beast::get_lowest_layer(stream);
  const auto closeTransport = [&transport] { transport.close(); };
  closers[id] = Closer{closeTransport, closeTransport};

  transport.expires_after(config.handshakeTimeout);
  if (auto [handshake] = co_await stream.async_handshake(ssl::stream_base::server, use); handshake) co_return;

  beast::flat_buffer buffer;
  for (int served = 0; served < requestsPerConnection && !stopping; ++served) {
    transport.expires_after(served == 0 ? config.handshakeTimeout : config.idleTimeout);
    HTTPRequestParser parser;
    limitSizes(parser);
    auto [readError, bytes] = co_await http::async_read(stream, buffer, parser, use);
    Decision decision;
    bool upgrade = false;
    if (readError) {
      // End of stream, a timeout or a transport failure leave nobody to answer.
      const auto status = readFailureStatus(readError);
      if (!status) co_return;
      decision.status = *status;
    } else if (overloaded) {
      decision.status = 503;
    } else {
      auto request = requestOf(parser.get());
      upgrade = request.websocketUpgrade;
      const double now = seconds();
      // An address over its limit is refused before any credential is looked
      // at, socket openings and plain requests alike; wrong credentials cost
      // more, so guessing is slow.
      if (!limiter.allow(key, now)) {
        decision.status = 429;
      } else {
        request.publicEnrollmentAllowed = enrollments.available(key, now);
        decision = handle(request, store, policy, Time::now());
        if (refusedCredentials(decision)) limiter.charge(key, now, refusedCredentialsCost - 1);
        if (decision.event == "enroll" && decision.status == 200) enrollments.allow(key, now);
      }
    }
    const auto status = std::to_string(decision.status);
    logEvent(
        "request",
        {{"peer", address},
         {"route", decision.event.empty() ? std::string_view("-") : std::string_view(decision.event)},
         {"device", decision.deviceID.empty() ? std::string_view("-") : std::string_view(decision.deviceID)},
         {"status", status}});

    if (decision.status == 101 && decision.socketRole) {
      transport.expires_never();
      co_await serveSocket(id, std::move(stream), std::move(buffer), parser.release(), decision.deviceID,
                           *decision.socketRole);
      co_return;
    }
    if (decision.closeSockets) closeDevice(decision.deviceID);

    http::response<http::string_body> response{static_cast<http::status>(decision.status), 11};
    response.set(http::field::server, "brimvale-relay");
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = decision.body.empty() ? std::string("{}") : decision.body;
    // A client that is refused for load (429, 503) gives its connection back.
    const bool keepAlive = !readError && !upgrade && decision.status < 500 && decision.status != 429 &&
                           parser.get().keep_alive();
    response.keep_alive(keepAlive);
    response.prepare_payload();
    transport.expires_after(config.handshakeTimeout);
    if (auto [writeError, written] = co_await http::async_write(stream, response, use); writeError) co_return;
    if (!keepAlive) break;
  }
  transport.expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(use);
}

asio::awaitable<void> RelayServer::Impl::serveSocket(std::uint64_t id, TLSStream stream,
                                                     beast::flat_buffer leftover,
                                                     http::request<http::string_body> request,
                                                     std::string deviceID, Role role) {
  auto peer = std::make_shared<Peer>(std::move(stream), std::move(deviceID), role, config);
  auto& socket = peer->socket;
  // Bytes read past the upgrade request are the start of the WebSocket stream.
  if (const auto size = leftover.size(); size > 0) {
    auto& pending = socket.next_layer().buffer();
    pending.commit(asio::buffer_copy(pending.prepare(size), leftover.data()));
  }
  leftover.clear();
  leftover.shrink_to_fit();
  socket.set_option(websocket::stream_base::timeout{config.handshakeTimeout, config.idleTimeout, true});
  socket.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "brimvale-relay"); }));
  socket.read_message_max(frameLimit);
  socket.auto_fragment(false);
  socket.text(true);
  std::weak_ptr<Peer> weak = peer;
  closers[id] = Closer{[weak] {
                         if (auto p = weak.lock()) p->requestClose({websocket::close_code::going_away});
                       },
                       [weak] {
                         if (auto p = weak.lock()) p->closeNow();
                       }};

  if (auto [ec] = co_await socket.async_accept(request, use); ec) co_return;
  if (stopping) co_return;

  const auto roleText = std::string(roleName(role));
  logEvent("socket-open", {{"device", peer->deviceID}, {"role", roleText}});
  auto& slot = slots[peer->deviceID];
  auto& mine = role == Role::agent ? slot.agent : slot.controller;
  auto& other = role == Role::agent ? slot.controller : slot.agent;
  if (auto older = std::exchange(mine, peer)) {
    older->requestClose(closeReason(replacedCode, "replaced"));
  }
  const bool otherPresent = other && !other->closing && !other->finished;
  deliver(*peer, std::make_shared<const std::string>(notice("connected", otherPresent)));
  if (otherPresent) deliver(*other, std::make_shared<const std::string>(notice("peer", true)));

  asio::co_spawn(io, writer(peer), asio::detached);

  std::string reason = "closed";
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, bytes] = co_await socket.async_read(buffer, use);
    if (ec) {
      if (ec != websocket::error::closed) reason = ec.message();
      break;
    }
    const bool text = socket.got_text();
    auto frame = buffer.data();
    if (peer->closing) {
      // Nothing more is forwarded once the close handshake began.
    } else if (!peer->frames.take(seconds())) {
      // Every data frame counts, binary ones too.
      logEvent("rate-limited", {{"device", peer->deviceID}, {"role", roleText}});
      peer->requestClose({websocket::close_code::policy_error, "rate limit"});
    } else if (!text) {
      // The protocol is text only.
      logEvent("binary-frame", {{"device", peer->deviceID}, {"role", roleText}});
      peer->requestClose({websocket::close_code::unknown_data, "text only"});
    } else {
      forward(*peer, std::make_shared<const std::string>(beast::buffers_to_string(frame)));
    }
    buffer.consume(buffer.size());
  }
  leave(peer);
  logEvent("socket-close", {{"device", peer->deviceID}, {"role", roleText}, {"reason", reason}});
}

asio::awaitable<void> RelayServer::Impl::writer(std::shared_ptr<Peer> peer) {
  auto& socket = peer->socket;
  while (!peer->finished) {
    if (!peer->queue.empty()) {
      const auto frame = peer->queue.front();
      auto [ec, bytes] = co_await socket.async_write(asio::buffer(*frame), use);
      if (ec) {
        peer->closeNow();
        break;
      }
      peer->queue.pop_front();
      continue;
    }
    if (peer->closing) {
      // The reader sees the peer's answer (or the handshake timeout) and ends.
      co_await socket.async_close(peer->reason, use);
      break;
    }
    peer->wake.expires_at(asio::steady_timer::time_point::max());
    co_await peer->wake.async_wait(use);
  }
  peer->queue.clear();
}

void RelayServer::Impl::deliver(Peer& to, std::shared_ptr<const std::string> text) {
  if (to.closing || to.finished) return;
  if (to.queue.size() >= config.sendQueueFrames) {
    // A reader this far behind is dropped rather than buffered without bound.
    logEvent("slow-reader", {{"device", to.deviceID}, {"role", roleName(to.role)}});
    to.closeNow();
    return;
  }
  to.queue.push_back(std::move(text));
  to.wake.cancel();
}

void RelayServer::Impl::forward(Peer& from, std::shared_ptr<const std::string> text) {
  const auto found = slots.find(from.deviceID);
  if (found == slots.end()) return;
  const auto& other = from.role == Role::agent ? found->second.controller : found->second.agent;
  if (other) deliver(*other, std::move(text));
}

void RelayServer::Impl::leave(const std::shared_ptr<Peer>& peer) {
  peer->finished = true;
  peer->wake.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(peer->socket).socket().close(ignored);
  const auto found = slots.find(peer->deviceID);
  if (found == slots.end()) return;
  auto& slot = found->second;
  auto& mine = peer->role == Role::agent ? slot.agent : slot.controller;
  auto& other = peer->role == Role::agent ? slot.controller : slot.agent;
  // A replaced connection no longer holds the slot; its successor does.
  if (mine != peer) return;
  mine.reset();
  if (other) {
    deliver(*other, std::make_shared<const std::string>(notice("peer", false)));
  } else {
    slots.erase(found);
  }
}

asio::awaitable<void> RelayServer::Impl::sweepLoop() {
  while (!stopping) {
    std::size_t removed = 0;
    try {
      for (;;) {
        const auto batch = store.removeUnclaimed(Time::now() - unclaimedRetentionMilliseconds, sweepBatch);
        removed += batch;
        if (batch < sweepBatch || stopping) break;
        // Requests are served between batches.
        co_await asio::post(io, use);
      }
    } catch (const std::exception& error) {
      logEvent("sweep-failed", {{"error", error.what()}});
    }
    if (removed > 0) logEvent("removed-unclaimed", {{"devices", std::to_string(removed)}});
    sweepTimer.expires_after(sweepInterval);
    co_await sweepTimer.async_wait(use);
  }
}

void RelayServer::Impl::closeDevice(const std::string& deviceID) {
  const auto found = slots.find(deviceID);
  if (found == slots.end()) return;
  for (const auto& peer : {found->second.agent, found->second.controller}) {
    if (peer) peer->requestClose(closeReason(revokedCode, "revoked"));
  }
}

void RelayServer::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  logEvent("stopping", {{"connections", std::to_string(connections)}});
  beast::error_code ignored;
  acceptor.close(ignored);
  sweepTimer.cancel();
  if (signals) signals->cancel(ignored);
  auto graceful = closers;
  for (auto& [id, closer] : graceful) closer.graceful();
  // Connections that have not finished their close handshake in time are cut;
  // a last deadline stops the loop whatever is left.
  shutdownTimer.expires_after(std::chrono::seconds(2));
  if (connections == 0) return;
  shutdownTimer.async_wait([this](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    auto immediate = closers;
    for (auto& [id, closer] : immediate) closer.immediate();
    shutdownTimer.expires_after(std::chrono::seconds(1));
    shutdownTimer.async_wait([this](beast::error_code) { io.stop(); });
  });
}

RelayServer::RelayServer(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
RelayServer::~RelayServer() = default;

std::uint16_t RelayServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void RelayServer::run(bool handleSignals) {
  auto& impl = *impl_;
  asio::co_spawn(impl.io, impl.sweepLoop(), asio::detached);
  asio::co_spawn(impl.io, impl.acceptLoop(), asio::detached);
  if (handleSignals) {
    impl.signals.emplace(impl.io, SIGINT, SIGTERM);
    impl.signals->async_wait([&impl](beast::error_code ec, int) {
      if (!ec) impl.shutdown();
    });
  }
  impl.io.run();
  logEvent("stopped");
}

void RelayServer::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->shutdown(); });
}

}  // namespace brimvale::relay
