/*
 * Runs one WebSocket connection to the relay over TLS and offers it as awaitable send, receive and
 * ping. RelaySocket is a thin handle on a shared State; the work is done by a Connection, whose
 * detached run coroutine performs the handshake and then reads messages into a queue that receive
 * empties. Coroutines sleep on one timer, event_, and re-test shared flags when notify cancels it.
 * The first failure is kept in failure_ for later operations to report. Connection and State have
 * no lock, so the executor must run its handlers one at a time and the methods must be called from
 * it.
 */
#include "relay_client/relay_socket.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "core/endpoint.h"
#include "core/json.h"
#include "core/message.h"
#include "core/protocol.h"
#include "relay_client/relay_error.h"
#include "relay_client/relay_ping.h"
#include "relay_client/timeouts.h"
#include "relay_client/tls.h"

namespace brimvale {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using relay_detail::TLSStream;

constexpr std::size_t kQueueLimit = 32;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

std::exception_ptr transportError(const boost::system::error_code& error, const std::string& what = {}) {
  return std::make_exception_ptr(boost::system::system_error(error, what));
}

// One connection attempt and its life. The owning RelaySocket drops its reference
// on close(); the coroutines working on the connection keep it alive until they end.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Frame {
    std::optional<std::string> text;  // absent: binary or oversized, refused
  };

  explicit Connection(const asio::any_io_executor& executor)
      : executor_(executor),
        context_(relay_detail::makeClientContext()),
        attempt_(executor),
        ws_(executor, *context_),
        watchdog_(executor),
        event_(executor, asio::steady_timer::time_point::max()) {}

  // Uses shared_from_this, so a shared_ptr must already own the object and the constructor can't
  // do this. run takes the strings by value because handshake refers to them across suspensions.
  void start(relay_detail::Target target, std::string path, std::string token, std::string routeToken) {
    asio::co_spawn(
        executor_,
        run(shared_from_this(), std::move(target), std::move(path), std::move(token), std::move(routeToken)),
        asio::detached);
  }

  // Waits until the handshake is over; throws its failure or a later one.
  asio::awaitable<void> waitOpen() {
    while (!open_ && !failure_) co_await waitEvent();
    if (failure_) std::rethrow_exception(failure_);
  }

  // Messages that arrived before a failure are still delivered, except after a local close: if the
  // relay sends two texts and drops the connection, two calls return them and the third throws
  // failure_.
  asio::awaitable<std::string> receive() {
    for (;;) {
      if (cancelled_) std::rethrow_exception(failure_);
      if (!frames_.empty()) {
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        notify();  // the reader may be waiting for room in the queue
        if (!frame.text) fail(ProtocolError::Code::invalidMessage);
        co_return std::move(*frame.text);
      }
      if (failure_) std::rethrow_exception(failure_);
      co_await waitEvent();
    }
  }

  // The deadline covers the wait for the handshake, the wait for earlier sends and the write
  // itself. When it runs out the whole connection is cancelled, and the caller sees
  // operation_aborted, not timed_out, unless another failure was recorded first.
  asio::awaitable<void> send(std::string text) {
    relay_detail::Watchdog deadline(executor_);
    deadline.arm(relayTimeouts().sendDeadline, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->cancel();
    });
    co_await waitOpen();
    while (writing_ && !failure_) co_await waitEvent();
    if (failure_) std::rethrow_exception(failure_);
    // Beast allows one write at a time. Nothing suspends between the loop's last test and this
    // line, so of several woken senders one passes and the others wait again.
    writing_ = true;
    ws_.text(true);
    auto [error, written] = co_await ws_.async_write(asio::buffer(text), kToken);
    (void)written;
    writing_ = false;
    notify();
    deadline.cancel();
    if (error) {
      // A send that failed because the connection was closed locally reports that.
      if (cancelled_ && failure_) std::rethrow_exception(failure_);
      std::rethrow_exception(transportError(error));
    }
  }

  // The `sendPing` of a RelayPing: sends a ping once the connection is open and
  // calls back when its pong arrives or when the ping or the connection fails.
  void sendPing(RelayPing::PingCallback callback) {
    asio::co_spawn(executor_, pingOnce(shared_from_this(), std::move(callback)), asio::detached);
  }

  // A local close: code 1001, no reason. Pending and later operations fail with
  // operation_aborted. Idempotent.
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    watchdog_.cancel();
    attempt_.end(asio::error::operation_aborted);
    setFailure(transportError(asio::error::operation_aborted));
    if (open_) {
      asio::co_spawn(executor_, closeGracefully(shared_from_this()), asio::detached);
    } else {
      drop();
    }
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Connection> self, relay_detail::Target target,
                                   std::string path, std::string token, std::string routeToken) {
    try {
      co_await self->handshake(target, path, token, routeToken);
    } catch (...) {
      self->setFailure(std::current_exception());
      self->drop();
      co_return;
    }
    co_await self->readLoop();
  }

  asio::awaitable<void> handshake(const relay_detail::Target& target, const std::string& path,
                                  const std::string& token, const std::string& routeToken) {
    watchdog_.arm(relayTimeouts().request, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->attempt_.end(asio::error::timed_out);
        self->drop();
      }
    });
    relay_detail::prepareTLS(ws_.next_layer(), target);
    auto error = co_await attempt_.connectTLS(ws_.next_layer(), target);
    websocket::response_type response;
    if (!error) {
      ws_.set_option(websocket::stream_base::decorator([token, routeToken](websocket::request_type& request) {
        request.set(beast::http::field::authorization, "Bearer " + token);
        request.set("X-Brimvale-Route", routeToken);
      }));
      websocket::stream_base::timeout timeouts{};
      // duration_cast drops the fraction, and the added second keeps the result above our own
      // limit: 2500 ms becomes 2 s, then 3 s.
      timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(relayTimeouts().request) +
                                   std::chrono::seconds(1);  // our watchdog decides; this is a backstop
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      ws_.set_option(timeouts);
      // Messages are read piecewise and cut at 8192 bytes by readLoop, which keeps
      // the connection; Beast's limit would fail it instead, so it is lifted.
      ws_.read_message_max(0);
      // Each text leaves as one frame, as the relay sends them: a peer may count
      // or judge frames rather than messages.
      ws_.auto_fragment(false);
      auto [handshakeError] = co_await ws_.async_handshake(response, target.hostHeader, path, kToken);
      error = handshakeError;
    }
    watchdog_.cancel();
    // Comes first, so that a close during the handshake reports operation_aborted and not the
    // error its own teardown caused. It also keeps a handshake that succeeded at the same moment
    // from opening the connection.
    if (cancelled_) std::rethrow_exception(failure_);
    // The watchdog ends the attempt by closing the stream, so the pending step may report some
    // other error; the real cause is put back here.
    if (watchdog_.fired()) error = asio::error::timed_out;
    if (error) {
      if (error == websocket::error::upgrade_declined) {
        throw RelayUpgradeRefused(error, static_cast<int>(response.result_int()));
      }
      std::rethrow_exception(transportError(error));
    }
    // Beast calls this during reads, so it is readLoop that brings pongs in. The callback is
    // stored inside ws_, a member, so a strong pointer here would make the connection own itself
    // and never be freed.
    ws_.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      if (auto self = weak.lock()) self->pongArrived(std::string_view(payload.data(), payload.size()));
    });
    open_ = true;
    notify();
  }

  asio::awaitable<void> readLoop() {
    std::array<char, 4096> chunk{};
    while (!failure_) {
      while (frames_.size() >= kQueueLimit && !failure_) co_await waitEvent();
      if (failure_) break;
      std::string text;
      bool oversized = false;
      do {
        auto [error, count] = co_await ws_.async_read_some(asio::buffer(chunk), kToken);
        if (error) {
          setFailure(transportError(error));
          break;
        }
        // In a do-while, continue goes on to the loop condition, so the rest of the message is
        // read and thrown away up to its end.
        if (oversized) continue;
        // Tested before appending, so text never exceeds the limit: at 8192 bytes, two full chunks
        // of 4096 fit and one more byte makes the message oversized.
        if (text.size() + count > RelaySocket::maximumFrameBytes) {
          oversized = true;
          std::string().swap(text);
        } else {
          text.append(chunk.data(), count);
        }
      } while (!ws_.is_message_done());
      if (failure_) break;
      // A refused message still takes its place in the queue, so receive throws for it in the
      // order of arrival.
      frames_.push_back(Frame{ws_.got_binary() || oversized ? std::nullopt : std::optional(std::move(text))});
      notify();
    }
    readerDone_ = true;
    notify();
  }

  static asio::awaitable<void> pingOnce(std::shared_ptr<Connection> self, RelayPing::PingCallback callback) {
    try {
      co_await self->waitOpen();
      while (self->pinging_ && !self->failure_) co_await self->waitEvent();
    } catch (...) {
      callback(std::current_exception());
      co_return;
    }
    if (self->failure_) {
      callback(self->failure_);
      co_return;
    }
    const std::uint64_t sequence = ++self->pingSequence_;
    // Registered before the ping is sent, since its pong can be read before async_ping completes,
    // and so that setFailure can reach the callback too. Whoever takes an entry out of the map
    // calls it, which gives one call per ping.
    self->pongWaiters_.emplace(sequence, std::move(callback));
    self->pinging_ = true;
    const websocket::ping_data payload(std::to_string(sequence));
    auto [error] = co_await self->ws_.async_ping(payload, kToken);
    self->pinging_ = false;
    self->notify();
    if (error) {
      if (auto node = self->pongWaiters_.extract(sequence)) node.mapped()(transportError(error));
    }
  }

  // A pong carries the sequence number of the ping it answers. A peer may answer
  // only the latest of several pings, so a pong also answers every earlier one.
  // Unsolicited pongs carry something else and are ignored.
  void pongArrived(std::string_view payload) {
    std::uint64_t sequence = 0;
    const auto [end, error] = std::from_chars(payload.data(), payload.data() + payload.size(), sequence);
    if (error != std::errc() || end != payload.data() + payload.size()) return;
    std::vector<RelayPing::PingCallback> answered;
    // The map is ordered by sequence, so with 1, 2 and 4 waiting, a pong of 2 takes out 1 and 2
    // and stops at 4.
    for (auto it = pongWaiters_.begin(); it != pongWaiters_.end() && it->first <= sequence;) {
      answered.push_back(std::move(it->second));
      it = pongWaiters_.erase(it);
    }
    for (auto& callback : answered) callback(nullptr);
  }

  static asio::awaitable<void> closeGracefully(std::shared_ptr<Connection> self) {
    relay_detail::Watchdog grace(self->executor_);
    // Bounds both waits below: if the relay never answers the close, the connection is dropped
    // when the grace period ends, which makes the pending read fail and lets the reader finish.
    grace.arm(relayTimeouts().closeGrace, [weak = self->weak_from_this()] {
      if (auto alive = weak.lock()) alive->drop();
    });
    const websocket::close_reason goingAway(websocket::close_code::going_away);
    co_await self->ws_.async_close(goingAway, kToken);
    // The reader sees the relay's answering close frame (or the dropped connection).
    while (!self->readerDone_) co_await self->waitEvent();
    self->drop();
  }

  // Records the first failure and wakes everyone waiting.
  void setFailure(std::exception_ptr failure) {
    // Later errors don't replace the first, so the read error that follows a local close can't
    // hide operation_aborted.
    if (!failure_) failure_ = std::move(failure);
    auto waiters = std::move(pongWaiters_);
    pongWaiters_.clear();
    for (auto& [sequence, callback] : waiters) callback(failure_);
    notify();
  }

  // Tears the TCP connection down at once; pending operations fail.
  void drop() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // A wake-up is not remembered. Callers must change the shared state first and then call this,
  // and waiters must re-test their condition in a loop.
  void notify() { event_.cancel(); }

  // Sleeps until notify(). A cancelled awaiting coroutine ends here with operation_aborted.
  asio::awaitable<void> waitEvent() {
    // notify also ends the wait with an error, so the error can't tell a wake-up from cancellation
    // of the coroutine; the cancellation state below does.
    auto [error] = co_await event_.async_wait(kToken);
    (void)error;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<asio::ssl::context> context_;
  relay_detail::Attempt attempt_;
  websocket::stream<TLSStream> ws_;
  relay_detail::Watchdog watchdog_;
  asio::steady_timer event_;  // never expires; cancel() wakes every waiter

  bool open_ = false;
  bool cancelled_ = false;
  bool readerDone_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  std::exception_ptr failure_;
  std::deque<Frame> frames_;
  std::uint64_t pingSequence_ = 0;
  std::map<std::uint64_t, RelayPing::PingCallback> pongWaiters_;
};

}  // namespace

// Shared and not owned by RelaySocket alone, because a pingOn still running removes its entry here
// even after the socket object is gone.
struct RelaySocket::State {
  explicit State(asio::any_io_executor socketExecutor) : executor(std::move(socketExecutor)) {}
  asio::any_io_executor executor;
  std::shared_ptr<Connection> connection;
  std::map<std::string, std::shared_ptr<RelayPing>> pendingPings;
};

namespace {

// Throws before connect and after close. The returned copy ties an operation to the connection it
// began on, even if connect later installs another.
std::shared_ptr<Connection> connectionOf(const std::shared_ptr<RelaySocket::State>& state) {
  if (!state->connection) fail(ProtocolError::Code::unavailable);
  return state->connection;
}

asio::awaitable<void> sendOn(std::shared_ptr<Connection> connection, std::string text) {
  co_await connection->send(std::move(text));
}

asio::awaitable<std::string> receiveOn(std::shared_ptr<Connection> connection) {
  co_return co_await connection->receive();
}

asio::awaitable<void> pingOn(std::shared_ptr<RelaySocket::State> state,
                             std::shared_ptr<Connection> connection) {
  auto ping = std::make_shared<RelayPing>();
  const std::string id = newUUID();
  state->pendingPings.emplace(id, ping);
  std::exception_ptr failure;
  RelayPing::SendPing sendPing = [connection](RelayPing::PingCallback callback) {
    connection->sendPing(std::move(callback));
  };
  RelayPing::CancelTransport cancelTransport = [weak = std::weak_ptr<Connection>(connection)] {
    if (auto alive = weak.lock()) alive->cancel();
  };
  try {
    auto waiting = ping->wait(relayTimeouts().ping, std::move(sendPing), std::move(cancelTransport));
    co_await std::move(waiting);
  } catch (...) {
    // Kept and rethrown below so that the entry is erased on both paths. After close() the entry
    // is already gone and the erase does nothing.
    failure = std::current_exception();
  }
  state->pendingPings.erase(id);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

RelaySocket::RelaySocket(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

RelaySocket::~RelaySocket() {
  // Needed because the run coroutine holds its own reference to the connection, which could
  // otherwise outlive the socket and go on reading.
  close();
}

std::string RelaySocket::socketURL(std::string_view relay, std::string_view deviceID, std::string_view role) {
  if (role != "agent" && role != "controller") fail(ProtocolError::Code::invalidMessage);
  if (!isUUID(deviceID)) fail(ProtocolError::Code::invalidMessage);
  std::string path = "/v1/devices/";
  path.append(deviceID).append("/").append(role);
  return std::string(Endpoint::url(relay, path, true).buffer());
}

void RelaySocket::connect(std::string_view relay, std::string_view deviceID, std::string_view role,
                          std::string_view token, std::string_view routeToken) {
  // Comes before the checks, so even a call that throws leaves the socket without its old
  // connection.
  close();
  const boost::urls::url url(socketURL(relay, deviceID, role));
  requireHeaderToken(token);
  if (!routeToken.empty()) requireHeaderToken(routeToken);
  auto connection = std::make_shared<Connection>(state_->executor);
  connection->start(relay_detail::targetOf(url), std::string(url.encoded_path()), std::string(token),
                    std::string(routeToken));
  // connect returns without waiting for the handshake; a failure there comes out of the next send,
  // receive or ping.
  state_->connection = std::move(connection);
}

// Not a coroutine itself: a missing connection or an oversized text throws at the call, before the
// result is awaited.
asio::awaitable<void> RelaySocket::send(std::string text) {
  auto connection = connectionOf(state_);
  if (text.size() > maximumFrameBytes) fail(ProtocolError::Code::unavailable);
  return sendOn(std::move(connection), std::move(text));
}

asio::awaitable<std::string> RelaySocket::receive() {
  return receiveOn(connectionOf(state_));
}

asio::awaitable<void> RelaySocket::ping() {
  return pingOn(state_, connectionOf(state_));
}

void RelaySocket::close() {
  // Taken out of the state first. Once finished here, a ping ignores the callback that cancelling
  // the connection sets off next.
  auto pings = std::move(state_->pendingPings);
  state_->pendingPings.clear();
  for (auto& [id, ping] : pings) ping->finish(RelayPing::cancellationError());
  if (auto connection = std::move(state_->connection)) {
    state_->connection.reset();
    connection->cancel();
  }
}

bool RelaySocket::connected() const {
  // True from connect until close; it doesn't tell whether the handshake succeeded or the
  // connection has failed since.
  return state_->connection != nullptr;
}

std::size_t RelaySocket::pendingPingCount() const {
  return state_->pendingPings.size();
}

// A notice is a JSON object whose members are all strings, one of them named relay:
// {"relay":"x","n":1} is not one, because of the number. Malformed JSON gives false, since parse
// reports through the error code.
bool RelaySocket::isNotice(std::string_view text) {
  // Every frame passes here first; a sealed frame, nearly 3 kB, is not parsed for it.
  if (!json::mayMention(text, "relay")) return false;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) return false;
  const auto& object = value.get_object();
  for (const auto& member : object) {
    if (!member.value().is_string()) return false;
  }
  return object.contains("relay");
}

}  // namespace brimvale
