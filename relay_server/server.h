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

namespace brimvale::relay {

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path certificateFile;
  std::filesystem::path privateKeyFile;
  std::filesystem::path dataDirectory;
  bool publicEnrollment = false;

  // Connections held at once; beyond it new requests get 503.
  std::size_t maxConnections = 20000;
  // HTTP requests per minute per client address (bursts of the same size); 0 = no limit.
  // Refused WebSocket openings count too, accepted ones do not.
  std::size_t requestsPerMinute = 120;
  // Frames per second per WebSocket connection, with bursts of `frameBurst`;
  // a connection that sends faster is closed. 0 = no limit.
  double framesPerSecond = 20;
  double frameBurst = 60;
  // Frames waiting to be written to one connection; a reader that falls further
  // behind is disconnected.
  std::size_t sendQueueFrames = 64;
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds idleTimeout{60'000};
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

  // Serves until stop() or, with `handleSignals`, SIGINT/SIGTERM; then closes
  // every connection and returns after a bounded wait.
  void run(bool handleSignals);
  // May be called from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::relay
