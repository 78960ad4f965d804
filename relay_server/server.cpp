#include "relay_server/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/protocol.h"
#include "relay_server/address_key.h"
#include "relay_server/api.h"
#include "relay_server/cluster.h"
#include "relay_server/hub.h"
#include "relay_server/log.h"
#include "relay_server/rate_limit.h"
#include "relay_server/request_reading.h"
#include "relay_server/store.h"
#include "relay_server/store_worker.h"
#include "relay_server/tls_stream.h"
#include "relay_server/web.h"

namespace brimvale::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Reads go through a buffer first: bytes that arrived with the upgrade request
// (a client may send its first frame in the same write) belong to the WebSocket.
using SocketStream = beast::buffered_read_stream<TLSStream, beast::flat_buffer>;
using WebSocket = websocket::stream<SocketStream>;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t frameLimit = 8192;
// What an idle socket's pending read may hold: a std::string's inline capacity.
constexpr std::size_t idleReadSize = std::string().capacity();
constexpr int requestsPerConnection = 100;
// Larger than any ClientHello a real client sends (a few kB, post-quantum key
// shares included), a sixth of the most OpenSSL would buffer for one.
constexpr std::size_t clientHelloLimit = 16 * 1024;
// A request refused for its credentials spends this many of the address's
// requests, so guessing is slower than honest use.
constexpr double refusedCredentialsCost = 5;
// Publicly enrolled devices nobody claimed are kept this long after their pairing
// code expired, then removed; the sweep runs at start and then every hour.
constexpr std::int64_t unclaimedRetentionMilliseconds = 24LL * 3600 * 1000;
constexpr auto sweepInterval = std::chrono::hours(1);
constexpr std::size_t sweepBatch = 500;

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

void logSessionFailure(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logEvent("session-failed", {{"error", e.what()}});
  }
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
  // How to end one live connection at shutdown: politely first, then at once.
  // Before its WebSocket opens a connection is just closed.
  struct Closer {
    tcp::socket* transport = nullptr;
    std::weak_ptr<Peer> peer;
    void graceful() const;
    void immediate() const;
  };
  // What one accepted connection holds of the server's counts, given back when
  // the last coroutine serving it ends.
  class Ticket {
   public:
    Ticket(Impl& server, std::string key) : server_(&server), id_(++server.nextID), key_(std::move(key)) {
      ++server.connections;
    }
    Ticket(Ticket&& other) noexcept
        : server_(std::exchange(other.server_, nullptr)), id_(other.id_), key_(std::move(other.key_)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();
    [[nodiscard]] std::uint64_t id() const { return id_; }
    [[nodiscard]] const std::string& key() const { return key_; }

   private:
    Impl* server_;
    std::uint64_t id_;
    std::string key_;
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

  // Runs `call(store)` on the store's thread; nullopt when the store could not
  // take it in time (see StoreWorker).
  template <class Result, class Call>
  asio::awaitable<std::optional<Result>> onStore(Call call) {
    co_return co_await storeWorker->async_call<Result>(io.get_executor(),
                                                       std::chrono::steady_clock::now() + config.storeWait,
                                                       std::move(call), asio::use_awaitable);
  }
  asio::awaitable<void> acceptLoop();
  // A connection whose client is known: counted against the client's address,
  // then served.
  void admit(tcp::socket socket, const asio::ip::address& client);
  // A trusted balancer's connection: its PROXY header names the client.
  asio::awaitable<void> readProxyHeader(tcp::socket socket, asio::ip::address balancer);
  std::size_t refuseWaiting();
  asio::awaitable<void> sweepLoop();
  asio::awaitable<void> idleLoop();
  asio::awaitable<void> session(tcp::socket socket, std::string key, std::string address);
  asio::awaitable<void> serveSocket(Ticket ticket, TLSStream stream, beast::flat_buffer leftover,
                                    http::request<http::string_body> request, std::string deviceID, Role role,
                                    bool subprotocol);
  void read(std::shared_ptr<Peer> peer, Ticket ticket);
  void received(std::shared_ptr<Peer> peer, Ticket ticket, beast::error_code ec);
  void drain();
  void shutdown();

  ServerConfig config;
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  SpareDescriptor spare;
  Policy policy;
  std::optional<WebRoot> web;
  CrossOrigin crossOrigin;
  AddressLimiter limiter;
  AddressLimiter enrollments;
  std::unordered_map<std::string, AddressUse> addresses;
  std::size_t connections = 0;
  std::uint64_t nextID = 0;
  std::unordered_map<std::uint64_t, Closer> closers;
  // Which sockets are paired, and the rules for what reaches them.
  Hub hub{config.sendQueueFrames};
  std::optional<asio::signal_set> signals;
  asio::steady_timer shutdownTimer{io};
  asio::steady_timer drainTimer{io};
  asio::steady_timer sweepTimer{io};
  asio::steady_timer idleTimer{io};
  bool draining = false;
  bool stopping = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Set with --cluster; destroyed before the io_context it posts into.
  std::unique_ptr<Cluster> cluster;
  // Last: stopped first, before anything a call it runs or drops refers to.
  std::unique_ptr<StoreWorker> storeWorker;
};

// One open WebSocket. Its messages are read (RelayServer::Impl::read), and
// frames for it (waiting in `queue`) written one after the other, by completion
// handlers: an idle connection holds no buffer, timer or coroutine of its own,
// only its pending read.
struct Peer final : HubConnection, std::enable_shared_from_this<Peer> {
  Peer(TLSStream&& stream, std::string device, Role peerRole, const ServerConfig& config)
      : HubConnection(std::move(device), peerRole),
        socket(std::move(stream)),
        frames(config.framesPerSecond > 0 ? config.frameBurst : 0, config.framesPerSecond) {}

  // Ends the connection with a close frame once queued frames are written.
  void requestClose(websocket::close_reason why) {
    if (closing || finished) return;
    closing = true;
    closeSince = std::chrono::steady_clock::now();
    reason = std::move(why);
    pump();
  }

  // Ends the connection at once: pending reads and writes fail.
  void closeNow() {
    finished = true;
    beast::error_code ignored;
    beast::get_lowest_layer(socket).close(ignored);
    clearQueue();
  }

  void send(std::string text) override {
    queue.push_back(std::move(text));
    pump();
  }
  void close(std::uint16_t code, std::string_view text) override {
    websocket::close_reason why;
    why.code = code;
    why.reason.assign(text.data(), text.size());
    requestClose(std::move(why));
  }
  void drop() override { closeNow(); }
  [[nodiscard]] std::size_t queued() const override { return queue.size() - head + (writing ? 1 : 0); }
  [[nodiscard]] bool live() const override { return !closing && !finished; }

  // Starts the next write (or the close frame) unless one is in flight. Beast
  // allows one write at a time; each completion starts the next.
  void pump() {
    if (writing || finished) return;
    if (head < queue.size()) {
      writing = true;
      writeSince = std::chrono::steady_clock::now();
      // The frame being written leaves the queue: pushing may move the queue's
      // strings (and a short string's bytes with them).
      inFlight = std::move(queue[head]);
      if (++head == queue.size()) clearQueue();
      socket.async_write(asio::buffer(inFlight),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->writing = false;
                           std::string().swap(self->inFlight);
                           if (ec) {
                             self->closeNow();
                             return;
                           }
                           self->pump();
                         });
      return;
    }
    if (closing && !closeSent) {
      // The reader sees the peer's answer (or the handshake timeout) and ends.
      closeSent = true;
      writing = true;
      writeSince = std::chrono::steady_clock::now();
      socket.async_close(reason, [self = shared_from_this()](beast::error_code) { self->writing = false; });
    }
  }

  void clearQueue() {
    head = 0;
    queue.clear();
    // A burst's slots are not kept for an idle connection.
    if (queue.capacity() > 4) queue.shrink_to_fit();
  }

  WebSocket socket;
  // The message being read; it moves on to the other side's queue as it is.
  // Beast keeps a reference to the buffer over it while a read is pending.
  std::string incoming;
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> into;
  // Frames not yet written start at `head`; `inFlight` is being written.
  std::vector<std::string> queue;
  std::size_t head = 0;
  std::string inFlight;
  TokenBucket frames;
  websocket::close_reason reason;
  bool closing = false;
  bool closeSent = false;
  bool writing = false;
  bool finished = false;
  // Idle check (see idleLoop): anything heard since the last round, a ping
  // sent for this silence, a ping still being written, closed for silence.
  bool heard = true;
  bool pinged = false;
  bool pinging = false;
  bool timedOut = false;
  // When the write in flight (while `writing`) and the close (while `closing`)
  // began: a peer that stops reading holds both up, and idleLoop ends it.
  std::chrono::steady_clock::time_point writeSince;
  std::chrono::steady_clock::time_point closeSince;
};

void RelayServer::Impl::Closer::graceful() const {
  if (const auto p = peer.lock()) {
    p->requestClose({websocket::close_code::going_away});
  } else if (transport != nullptr) {
    beast::error_code ignored;
    transport->close(ignored);
  }
}

void RelayServer::Impl::Closer::immediate() const {
  if (const auto p = peer.lock()) {
    p->closeNow();
  } else if (transport != nullptr) {
    beast::error_code ignored;
    transport->close(ignored);
  }
}

RelayServer::Impl::Ticket::~Ticket() {
  if (server_ == nullptr) return;
  auto& server = *server_;
  --server.connections;
  server.closers.erase(id_);
  if (const auto found = server.addresses.find(key_); found != server.addresses.end()) {
    found->second.refusing = false;
    if (--found->second.connections == 0) server.addresses.erase(found);
  }
  // The last connection gone ends a shutdown without waiting for its deadline.
  if (server.stopping && server.connections == 0) server.shutdownTimer.cancel();
}

RelayServer::Impl::Impl(ServerConfig configuration)
    : config(std::move(configuration)),
      policy{config.publicEnrollment},
      crossOrigin(config.controllerOrigins),
      limiter(config.requestsPerMinute, 60),
      enrollments(config.enrollmentsPerHour, 3600) {
  storeWorker = std::make_unique<StoreWorker>(
      config.openStore ? config.openStore() : Store::open(config.dataDirectory, config.storeConnection),
      config.storeQueue);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  // Idle connections give their TLS record buffers back; the relay holds many.
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  tls.use_certificate_chain_file(config.certificateFile.string());
  tls.use_private_key_file(config.privateKeyFile.string(), ssl::context::pem);
  if (!config.webRoot.empty()) {
    web = WebRoot::load(config.webRoot);
    logEvent("web-root", {{"folder", config.webRoot.string()},
                          {"files", std::to_string(web->fileCount())},
                          {"bytes", std::to_string(web->totalBytes())}});
  }
  if (!config.cluster.urls.empty()) {
    cluster = std::make_unique<Cluster>(io, hub, config.cluster);
    hub.attach(cluster.get());
  }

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
    if (remoteError) continue;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (config.trustedProxies.contains(remote.address())) {
      asio::co_spawn(io, readProxyHeader(std::move(socket), remote.address()), logSessionFailure);
      continue;
    }
    admit(std::move(socket), remote.address());
  }
}

void RelayServer::Impl::admit(tcp::socket socket, const asio::ip::address& client) {
  auto key = addressKey(client);
  // One address must not take the slots everyone shares: past its own limit a
  // connection is closed before it costs a TLS handshake.
  auto& held = addresses[key];
  if (config.connectionsPerAddress > 0 && held.connections >= config.connectionsPerAddress) {
    if (!std::exchange(held.refusing, true)) logEvent("address-limit", {{"peer", key}});
    return;
  }
  ++held.connections;
  asio::co_spawn(io, session(std::move(socket), std::move(key), client.to_string()), logSessionFailure);
}

asio::awaitable<void> RelayServer::Impl::readProxyHeader(tcp::socket socket, asio::ip::address balancer) {
  // A shutdown closes the socket like any connection's; a balancer that sends
  // nothing is cut after the handshake timeout.
  const auto id = ++nextID;
  closers[id] = Closer{&socket, {}};
  // `armed` tells a deadline that fired just as the header arrived that the
  // socket is no longer this coroutine's.
  asio::steady_timer deadline(io);
  const auto armed = std::make_shared<tcp::socket*>(&socket);
  deadline.expires_after(config.handshakeTimeout);
  deadline.async_wait([target = std::weak_ptr<tcp::socket*>(armed)](beast::error_code waited) {
    const auto owned = target.lock();
    if (waited || !owned || *owned == nullptr) return;
    beast::error_code ignored;
    (*owned)->close(ignored);
  });
  // The fixed part first, then exactly the rest it announces: the client's TLS
  // bytes behind it stay in the socket for the handshake.
  std::string bytes(proxyHeaderFixedSize, '\0');
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(bytes), use);
  auto header = parseProxyHeader(bytes);
  if (!ec && header.status == ProxyHeader::Status::incomplete) {
    bytes.resize(header.length);
    std::tie(ec, got) = co_await asio::async_read(
        socket, asio::buffer(bytes.data() + proxyHeaderFixedSize, header.length - proxyHeaderFixedSize), use);
    header = parseProxyHeader(bytes);
  }
  closers.erase(id);
  *armed = nullptr;
  deadline.cancel();
  if (stopping) co_return;
  if (ec || header.status != ProxyHeader::Status::complete) {
    logEvent("proxy-header-refused",
             {{"peer", balancer.to_string()}, {"error", ec ? ec.message() : header.error}});
    co_return;
  }
  admit(std::move(socket), header.source.value_or(balancer));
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

asio::awaitable<void> RelayServer::Impl::session(tcp::socket socket, std::string heldKey,
                                                 std::string address) {
  Ticket ticket(*this, std::move(heldKey));
  const auto& key = ticket.key();
  const bool overloaded = connections > config.maxConnections;

  TLSStream stream(std::move(socket), tls);
  auto& transport = stream.next_layer();
  closers[ticket.id()] = Closer{&transport, {}};

  // Until the WebSocket takes over (with its own timeouts) a deadline closes the
  // socket, which ends whatever the session waits for. `armed` tells a deadline
  // that fired just as the session moved on that the socket is no longer its own.
  asio::steady_timer deadline(io);
  const auto armed = std::make_shared<tcp::socket*>(&transport);
  const auto closeAfter = [&deadline, &armed](std::chrono::milliseconds limit) {
    deadline.expires_after(limit);
    deadline.async_wait([target = std::weak_ptr<tcp::socket*>(armed)](beast::error_code waited) {
      const auto owned = target.lock();
      if (waited || !owned || *owned == nullptr) return;
      beast::error_code ignored;
      (*owned)->close(ignored);
    });
  };

  closeAfter(config.handshakeTimeout);
  if (!co_await async_check_client_hello(transport, clientHelloLimit, asio::use_awaitable)) co_return;
  if (auto [handshake, none] = co_await stream.async_handshake(use); handshake) co_return;

  // Capped, so that what the parser's own limits do not count (a chunk size line
  // that never ends) cannot grow it either: a full buffer fails the read.
  beast::flat_buffer buffer(readBufferLimit());
  for (int served = 0; served < requestsPerConnection && !stopping; ++served) {
    closeAfter(served == 0 ? config.handshakeTimeout : config.idleTimeout);
    HTTPRequestParser parser;
    limitSizes(parser);
    auto [readError, bytes] = co_await http::async_read_header(stream, buffer, parser, use);
    std::optional<int> refused;
    if (!readError) refused = refusedFraming(parser);
    if (!readError && !refused)
      std::tie(readError, bytes) = co_await http::async_read(stream, buffer, parser, use);
    const auto& message = parser.get();
    Decision decision;
    std::optional<StaticAnswer> file;
    HeaderList extra;
    bool upgrade = false;
    if (readError || refused) {
      // A client that simply ends its connection between requests is no failure.
      const bool ended = readError == http::error::end_of_stream && buffer.size() == 0;
      if (!ended)
        logEvent("read-failed", {{"peer", address},
                                 {"error", readError ? readError.message() : std::string("chunked body")}});
      // End of stream, a timeout or a transport failure leave nobody to answer.
      const auto status = refused ? refused : readFailureStatus(readError);
      if (!status) co_return;
      decision.status = *status;
    } else if (overloaded) {
      decision.status = 503;
    } else {
      auto request = requestOf(message);
      upgrade = request.websocketUpgrade;
      const double now = seconds();
      const auto origin = header(message, "Origin");
      // An address over its limit is refused before any credential is looked
      // at, socket openings, plain requests and static files alike; wrong
      // credentials cost more, so guessing is slow.
      if (!limiter.allow(key, now)) {
        decision.status = 429;
      } else if (web && isStaticTarget(request.target)) {
        file = web->answer(request.method, request.target, header(message, "If-None-Match"));
        decision.status = file->status;
        decision.event = "static";
      } else if (auto preflight = crossOrigin.preflight(request.method, request.target, origin,
                                                        header(message, "Access-Control-Request-Method"))) {
        decision.status = 204;
        decision.event = "preflight";
        extra = std::move(*preflight);
      } else {
        request.publicEnrollmentAllowed = enrollments.available(key, now);
        request.clusterReachable = !cluster || cluster->reachable();
        auto decided = co_await onStore<Decision>(
            [this, &request](Store& store) { return handle(request, store, policy, Time::now()); });
        decision = decided ? std::move(*decided) : storeUnavailable();
        // A draining node is alive but wants no new connections.
        if (draining && decision.event == "readyz" && decision.status == 200) {
          decision.status = 503;
          decision.body = R"({"error":"draining"})";
        }
        if (refusedCredentials(decision)) limiter.charge(key, now, refusedCredentialsCost - 1);
        if (decision.event == "enroll" && decision.status == 200) enrollments.allow(key, now);
        extra = crossOrigin.answerHeaders(request.target, origin);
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
      *armed = nullptr;
      deadline.cancel();
      // The transport leaves this frame; until the socket's coroutine registers
      // its own way to close, a shutdown has nothing to close here (the socket's
      // coroutine sees `stopping` after its handshake).
      closers[ticket.id()] = Closer{};
      // The socket's own coroutine carries on; this one (its parser, buffers and
      // frame) ends here.
      asio::co_spawn(io,
                     serveSocket(std::move(ticket), std::move(stream), std::move(buffer), parser.release(),
                                 decision.deviceID, *decision.socketRole, decision.subprotocol),
                     logSessionFailure);
      co_return;
    }
    if (decision.closeSockets) hub.revoke(decision.deviceID);

    // A client that is refused for load (429, 503) gives its connection back.
    // Nor is a connection kept whose request was not read to its end.
    const bool failed = readError || refused;
    const bool keepAlive =
        !failed && !upgrade && decision.status < 500 && decision.status != 429 && message.keep_alive();
    const auto host = failed ? std::nullopt : header(message, "Host");
    closeAfter(config.handshakeTimeout);
    beast::error_code writeError;
    if (file) {
      // The body is the cached file itself: the web root outlives every connection.
      http::response<http::span_body<const char>> response{static_cast<http::status>(decision.status), 11};
      response.set(http::field::server, "brimvale-relay");
      for (const auto& [name, value] : securityHeaders(host)) response.set(name, value);
      for (const auto& [name, value] : file->headers) response.set(name, value);
      response.body() = {file->body.data(), file->body.size()};
      response.keep_alive(keepAlive);
      response.prepare_payload();
      // A HEAD answer announces the length its GET would have.
      if (decision.status != 304) response.content_length(file->length);
      std::tie(writeError, std::ignore) = co_await http::async_write(stream, response, use);
    } else {
      http::response<http::string_body> response{static_cast<http::status>(decision.status), 11};
      response.set(http::field::server, "brimvale-relay");
      for (const auto& [name, value] : securityHeaders(host)) response.set(name, value);
      for (const auto& [name, value] : extra) response.set(name, value);
      if (decision.status != 204) {
        response.set(http::field::content_type, "application/json");
        response.body() = decision.body.empty() ? std::string("{}") : decision.body;
      }
      response.set(http::field::cache_control, "no-store");
      response.keep_alive(keepAlive);
      response.prepare_payload();
      // A HEAD answer announces the length its GET would have and carries nothing:
      // the client reads no body, so bytes sent would be taken for the next answer.
      if (!failed && message.method() == http::verb::head) response.body().clear();
      std::tie(writeError, std::ignore) = co_await http::async_write(stream, response, use);
    }
    if (writeError) co_return;
    if (!keepAlive) break;
  }
  closeAfter(std::chrono::seconds(2));
  co_await stream.async_shutdown(use);
}

asio::awaitable<void> RelayServer::Impl::serveSocket(Ticket ticket, TLSStream stream,
                                                     beast::flat_buffer leftover,
                                                     http::request<http::string_body> request,
                                                     std::string deviceID, Role role, bool subprotocol) {
  auto peer = std::make_shared<Peer>(std::move(stream), std::move(deviceID), role, config);
  auto& socket = peer->socket;
  // Bytes read past the upgrade request are the start of the WebSocket stream.
  if (const auto size = leftover.size(); size > 0) {
    auto& pending = socket.next_layer().buffer();
    pending.commit(asio::buffer_copy(pending.prepare(size), leftover.data()));
  }
  leftover.clear();
  leftover.shrink_to_fit();
  // Beast's idle timeout re-arms a timer on every read; the relay checks all
  // sockets for silence in one round instead (idleLoop), so only the opening
  // and closing handshakes are timed here.
  socket.set_option(
      websocket::stream_base::timeout{config.handshakeTimeout, websocket::stream_base::none(), false});
  socket.control_callback(
      [raw = peer.get()](websocket::frame_type, beast::string_view) { raw->heard = true; });
  socket.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
    response.set(http::field::server, "brimvale-relay");
    // Only the version is named back: the other offered subprotocols carried the
    // credentials, and an answer never repeats a credential.
    if (subprotocol) response.set(http::field::sec_websocket_protocol, "brimvale.v1");
  }));
  socket.read_message_max(frameLimit);
  socket.auto_fragment(false);
  socket.text(true);
  closers[ticket.id()] = Closer{nullptr, peer};

  if (auto [ec] = co_await socket.async_accept(request, use); ec) co_return;
  // The request's headers are not needed for the socket's life.
  request = {};
  if (stopping) co_return;

  hub.open(peer);
  // From here the socket's own handlers read it; this coroutine's frame ends.
  read(std::move(peer), std::move(ticket));
}

// Reads the next message into the peer's `incoming`. The ticket travels with the
// pending read: the connection counts until its reading ends. While the socket is
// idle the read waits with room for a short string's inline bytes only (nothing
// allocated); the rest of a message is read once it started to arrive.
void RelayServer::Impl::read(std::shared_ptr<Peer> peer, Ticket ticket) {
  // Both steps complete to one handler type, so both are one Beast operation type.
  struct Step {
    Impl* server;
    std::shared_ptr<Peer> peer;
    Ticket ticket;
    bool rest = false;
    void operator()(beast::error_code ec, std::size_t) {
      if (!ec && !rest && !peer->socket.is_message_done()) {
        rest = true;
        auto& socket = peer->socket;
        auto& into = *peer->into;
        socket.async_read(into, std::move(*this));
        return;
      }
      server->received(std::move(peer), std::move(ticket), ec);
    }
  };
  auto& socket = peer->socket;
  auto& into = peer->into.emplace(peer->incoming);
  socket.async_read_some(into, idleReadSize, Step{this, std::move(peer), std::move(ticket)});
}

void RelayServer::Impl::received(std::shared_ptr<Peer> peer, Ticket ticket, beast::error_code ec) {
  const auto role = roleName(peer->role());
  if (ec) {
    std::string reason = "closed";
    if (peer->timedOut) {
      reason = beast::error_code(beast::error::timeout).message();
    } else if (ec != websocket::error::closed) {
      reason = ec.message();
    }
    // Logged before the other side hears of it, so the log never lags behind
    // what a peer has seen.
    logEvent("socket-close", {{"device", peer->device()}, {"role", role}, {"reason", reason}});
    hub.closed(peer);
    return;
  }
  peer->heard = true;
  // Whatever happens to it, the message is not kept between reads.
  peer->into.reset();
  auto frame = std::exchange(peer->incoming, {});
  if (peer->closing) {
    // Nothing more is forwarded once the close handshake began.
  } else if (!peer->frames.take(seconds())) {
    // Every data frame counts, binary ones too.
    logEvent("rate-limited", {{"device", peer->device()}, {"role", role}});
    peer->requestClose({websocket::close_code::policy_error, "rate limit"});
  } else if (!peer->socket.got_text()) {
    // The protocol is text only.
    logEvent("binary-frame", {{"device", peer->device()}, {"role", role}});
    peer->requestClose({websocket::close_code::unknown_data, "text only"});
  } else {
    hub.received(*peer, std::move(frame));
  }
  read(std::move(peer), std::move(ticket));
}

asio::awaitable<void> RelayServer::Impl::sweepLoop() {
  while (!stopping) {
    std::size_t removed = 0;
    // One batch: how many were removed, or why none could be.
    using Batch = std::pair<std::size_t, std::string>;
    for (;;) {
      const auto batch = co_await onStore<Batch>([](Store& store) {
        try {
          return Batch{store.removeUnclaimed(Time::now() - unclaimedRetentionMilliseconds, sweepBatch), {}};
        } catch (const std::exception& error) {
          return Batch{0, error.what()};
        }
      });
      const auto failure = batch ? batch->second : std::string("store busy");
      if (!failure.empty()) {
        logEvent("sweep-failed", {{"error", failure}});
        break;
      }
      removed += batch->first;
      // Requests are served between batches.
      if (batch->first < sweepBatch || stopping) break;
    }
    if (removed > 0) logEvent("removed-unclaimed", {{"devices", std::to_string(removed)}});
    sweepTimer.expires_after(sweepInterval);
    co_await sweepTimer.async_wait(use);
  }
}

asio::awaitable<void> RelayServer::Impl::idleLoop() {
  // A socket silent for half the idle time is pinged; silent for the other half
  // too (no pong, no frame), it is closed.
  const auto round = std::max(config.idleTimeout / 2, std::chrono::milliseconds(1));
  while (!stopping) {
    idleTimer.expires_after(round);
    if (auto [ec] = co_await idleTimer.async_wait(use); ec || stopping) co_return;
    const auto now = std::chrono::steady_clock::now();
    // Every held socket, those closing and those replaced (no longer in the hub) too.
    for (const auto& [id, closer] : closers) {
      const auto peer = closer.peer.lock();
      if (!peer || peer->finished) continue;
      // A write or a close that made no progress for the idle time is not waited
      // for longer: the peer stopped reading, however much it still sends.
      const char* stalled = peer->writing && now - peer->writeSince >= config.idleTimeout   ? "write"
                            : peer->closing && now - peer->closeSince >= config.idleTimeout ? "close"
                                                                                            : nullptr;
      if (stalled != nullptr) {
        logEvent("stalled",
                 {{"device", peer->device()}, {"role", roleName(peer->role())}, {"waiting", stalled}});
        peer->timedOut = true;
        peer->closeNow();
        continue;
      }
      // A socket still in its opening handshake is not pinged.
      if (peer->closing || !peer->socket.is_open()) continue;
      if (std::exchange(peer->heard, false)) {
        peer->pinged = false;
      } else if (!peer->pinged && !peer->pinging) {
        peer->pinged = true;
        peer->pinging = true;
        peer->socket.async_ping({}, [peer](beast::error_code) { peer->pinging = false; });
      } else {
        peer->timedOut = true;
        peer->closeNow();
      }
    }
  }
}

void RelayServer::Impl::drain() {
  if (draining || config.drainDelay.count() <= 0) {
    shutdown();
    return;
  }
  draining = true;
  logEvent("draining", {{"connections", std::to_string(connections)},
                        {"delay-ms", std::to_string(config.drainDelay.count())}});
  drainTimer.expires_after(config.drainDelay);
  drainTimer.async_wait([this](beast::error_code ec) {
    if (!ec) shutdown();
  });
  // Another signal does not wait for the rest of the delay.
  signals->async_wait([this](beast::error_code ec, int) {
    if (!ec) shutdown();
  });
}

void RelayServer::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  draining = true;
  drainTimer.cancel();
  logEvent("stopping", {{"connections", std::to_string(connections)}});
  beast::error_code ignored;
  acceptor.close(ignored);
  sweepTimer.cancel();
  idleTimer.cancel();
  if (signals) signals->cancel(ignored);
  // What the closing sockets still publish (their "bye") goes out when the
  // cluster connection is drained at the end.
  if (cluster) cluster->stop();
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
  asio::co_spawn(impl.io, impl.idleLoop(), asio::detached);
  asio::co_spawn(impl.io, impl.acceptLoop(), asio::detached);
  if (handleSignals) {
    impl.signals.emplace(impl.io, SIGINT, SIGTERM);
    impl.signals->async_wait([&impl](beast::error_code ec, int) {
      if (!ec) impl.drain();
    });
  }
  impl.io.run();
  logEvent("stopped");
}

void RelayServer::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->shutdown(); });
}

}  // namespace brimvale::relay
