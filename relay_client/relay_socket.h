#pragma once

// The relay WebSocket of one agent or controller.
//
// Threading: a RelaySocket belongs to one executor, given at construction, and
// every member function must be called on it. The agent runs everything on one
// single-threaded io_context: construct the socket with that context's executor
// and co_await send/receive/ping from coroutines spawned on the same context, for
// example
//
//   boost::asio::io_context context;
//   RelaySocket socket(context.get_executor());
//   socket.connect(relay, deviceID, "agent", token, routeToken);   // returns at once
//   co_spawn(context, [&]() -> awaitable<void> {
//     for (;;) handle(co_await socket.receive());
//   }, on_error);
//   co_spawn(context, pingEvery20Seconds(socket), bind_cancellation_slot(stopPings.slot(), on_error));
//   context.run();
//
// One receive, any number of sends and any number of pings may be pending at the
// same time; the socket serialises the frames on the wire. The object must outlive
// the coroutines that await its operations. close() may be called at any time,
// also from inside those coroutines.
//
// Frames: the socket reads continuously in the background, so pongs and the
// relay's own pings are handled even while nobody waits in receive(). Received
// frames wait in a small queue (32 frames); while it is full the socket stops
// reading from the network. Each message is read in pieces and at most 8192 bytes
// of it are kept; a longer text, or a binary message, is skipped to its end and
// reported by receive() as invalidMessage without closing the connection, so
// Beast's own message size limit (which would fail the connection) is not used.
//
// Every local close (close(), an expired send deadline, a ping that times out or
// whose awaiting coroutine is cancelled) sends a close frame with code 1001 and no
// reason, and drops the TCP connection if the relay does not answer it promptly.
//
// Errors: ProtocolError(unavailable) when there is no connection (never connected,
// or closed) and for a text over 8192 bytes handed to send(); invalidMessage for a
// received binary or oversized frame; boost::system::system_error for everything
// the network reports, including a refused or failed handshake (surfaced by the
// next send, receive or ping), asio::error::timed_out for a ping without pong and
// asio::error::operation_aborted for a cancelled ping or a connection closed locally.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brimvale {

class RelaySocket {
 public:
  static constexpr std::size_t maximumFrameBytes = 8192;

  explicit RelaySocket(boost::asio::any_io_executor executor);
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // Closes any previous connection, checks the arguments synchronously
  // (invalidMessage for a role other than exactly "agent" or "controller" or a
  // device identifier that is not a UUID; insecureEndpoint for the relay) and
  // starts connecting to wss://<relay host:port>/v1/devices/<deviceID>/<role> with
  // "Authorization: Bearer <token>" and "X-Brimvale-Route: <routeToken>". Returns
  // without waiting for the handshake.
  void connect(std::string_view relay, std::string_view deviceID, std::string_view role,
               std::string_view token, std::string_view routeToken);

  // Sends one text frame within 10 seconds; past the deadline the connection is
  // closed (1001) and the send fails with the transport's error.
  boost::asio::awaitable<void> send(std::string text);
  // The next text frame, waiting without a deadline.
  boost::asio::awaitable<std::string> receive();
  // A WebSocket ping; returns when its pong arrived.
  boost::asio::awaitable<void> ping();
  // Ends the connection and fails every pending ping with a cancellation error.
  void close();

  // True while connect() has been called and close() has not.
  [[nodiscard]] bool connected() const;
  // Pings in flight (for tests).
  [[nodiscard]] std::size_t pendingPingCount() const;

  // The URL connect() would open (same checks and errors as connect).
  static std::string socketURL(std::string_view relay, std::string_view deviceID, std::string_view role);

  // True when the frame is a notice of the relay itself: a JSON object whose
  // members are all strings, one of them named "relay".
  static bool isNotice(std::string_view text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brimvale
