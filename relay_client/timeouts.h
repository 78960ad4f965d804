#pragma once

#include <chrono>

namespace brimvale {

// The relay client's fixed time limits. Production code never changes them; tests
// shorten them (before starting any call) so that a timeout is seen in
// milliseconds rather than seconds.
struct RelayTimeouts {
  std::chrono::nanoseconds request{std::chrono::seconds(15)};  // a whole HTTP call; the WebSocket handshake
  std::chrono::nanoseconds sendDeadline{std::chrono::seconds(10)};
  std::chrono::nanoseconds ping{std::chrono::seconds(10)};
  // After sending the close frame of a local close, how long the peer gets to answer
  // before the TCP connection is dropped.
  std::chrono::nanoseconds closeGrace{std::chrono::seconds(1)};
};

RelayTimeouts& relayTimeouts();

}  // namespace brimvale
