#pragma once

// The relay service: HTTPS registration calls and WebSocket forwarding between
// a device's agent and its controller. Networking lives in server.cpp only; the
// request rules are in api.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay_server/cluster_options.h"
#include "relay_server/proxy_protocol.h"
#include "relay_server/store.h"

namespace brimvale::relay {

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path certificateFile;
  std::filesystem::path privateKeyFile;
  // SQLite in `dataDirectory`, unless `storeConnection` names a PostgreSQL
  // database (a libpq connection string) that several relays share.
  std::filesystem::path dataDirectory;
  std::string storeConnection;
  // The NATS servers of a relay cluster and how to reach them; no URLs: a
  // single node.
  ClusterOptions cluster;
  bool publicEnrollment = false;
  // The web controller's folder, served at "/" (read whole at start); empty: no
  // web controller, "/" answers 404.
  std::filesystem::path webRoot;
  // Origins (normalised, see controllerOrigin in web.h) whose pages may make the
  // claim call across origins.
  std::vector<std::string> controllerOrigins;

  // Connections held at once; beyond it new requests get 503 and the connection
  // is closed. An idle WebSocket holds about 20 kB, a connection in the middle
  // of a request more (README, "Running your own relay"); the default was sized
  // at 86 kB each, about half a gigabyte.
  std::size_t maxConnections = 6000;
  // Connections held at once from one client address (one /64 for IPv6); further
  // ones are closed as soon as they are accepted. 0 = no limit.
  std::size_t connectionsPerAddress = 64;
  // Load balancers whose connections start with a PROXY protocol v2 header: the
  // client's address it carries is the one the limits and the log use. Their
  // connections without a valid header are refused, and so are connections from
  // anyone else that carry one (an untrusted header is no TLS ClientHello).
  TrustedProxies trustedProxies;
  // HTTP requests per minute per client address (bursts of the same size); 0 = no
  // limit. Every request counts, WebSocket openings too, and is refused with 429
  // before its credentials are looked at once the address is over the limit; a
  // request refused for its credentials (401, 403) counts five times.
  std::size_t requestsPerMinute = 120;
  // Public enrollments per hour per client address; 0 = no limit.
  std::size_t enrollmentsPerHour = 20;
  // Data frames (text and binary) per second per WebSocket connection, with
  // bursts of `frameBurst`; a connection that sends faster is closed. 0 = no limit.
  double framesPerSecond = 20;
  double frameBurst = 60;
  // Frames waiting to be written to one connection; a reader that falls further
  // behind is disconnected.
  std::size_t sendQueueFrames = 64;
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds idleTimeout{60'000};
  // After SIGTERM, how long the node keeps serving while GET /readyz answers 503,
  // so that a load balancer's health check moves new connections to other nodes
  // before this one stops accepting and closes its sockets (1001). A second
  // signal ends the wait early. 0 = stop at once.
  std::chrono::milliseconds drainDelay{0};
  // Store calls run on a thread of their own (the I/O thread never waits for
  // the database). Requests waiting for it: beyond this many a request is
  // answered 503 at once; one whose call has not started within `storeWait` is
  // answered 503 then.
  std::size_t storeQueue = 64;
  std::chrono::milliseconds storeWait{5'000};
  // Tests: opens the store instead of `dataDirectory` or `storeConnection`.
  std::function<Store()> openStore;
};

class RelayServer {
 public:
  // Opens the store, loads the certificate and binds the listening socket.
  // Throws on any failure (an unusable certificate, a port in use, ...).
  explicit RelayServer(ServerConfig config);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The bound port (the chosen one when the configuration asked for 0).
  [[nodiscard]] std::uint16_t port() const;

  // Serves until stop() or, with `handleSignals`, SIGINT/SIGTERM (after the
  // drain delay); then stops accepting, closes every WebSocket with 1001 and
  // returns after a bounded wait (2 s for close handshakes, 1 s more at most).
  void run(bool handleSignals);
  // May be called from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::relay
