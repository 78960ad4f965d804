#pragma once

// Several relay nodes as one relay: whatever crosses nodes (frames, presence,
// replacement of a role, revocation) travels over NATS.
//
// Subjects: one per device and role, "brimvale.device.<device>.<role>", for
// what concerns whoever holds that socket (claim, hello, bye, revoke). A node
// subscribes to it exactly while it holds that socket, so it hears only about
// sockets it holds. Replies to a node's "hello" come on its own subjects,
// "brimvale.reply.<node>.<device>.<role>.<counter>", and frames go straight to
// the node holding their connection,
// "brimvale.frame.<node>.<device>.<role>.<to>.<from>.<order>", with the frame's
// text as the body. In the other messages, what a message is and whom it is for
// travel in headers ("Kind", "From", "To", "Order").
//
// Every held socket has a cluster-unique connection id ("<node>-<counter>") and
// an order key (accept time in ms, then the id): a strict total order, so of two
// connections for one role exactly one is the newer.
//
// libnats' socket is read and written on the relay's io thread (libnats'
// external event loop hooks), and frames are taken from their subscription
// there, so a frame crosses no thread between NATS and its WebSocket. The other
// messages come on libnats' delivery thread, whose callback only posts into the
// relay's io_context. Everything else runs on the relay's io thread.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay_server/api.h"
#include "relay_server/cluster_link.h"
#include "relay_server/cluster_options.h"

namespace brimvale::relay {

// What the connection keeps, known only to the files that make it up.
struct ClusterState;

class Cluster final : public ClusterLink {
 public:
  // Connects to the first reachable URL (and learns the rest from it). Throws
  // std::runtime_error when none answers or none accepts the node.
  Cluster(boost::asio::io_context& io, ClusterHost& host, const ClusterOptions& options);
  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  std::string open(const std::string& device, Role role, bool localPeer) override;
  void leave(const std::string& device, Role role, std::string_view connection) override;
  // Also `failed` when libnats already holds more unsent bytes than
  // ClusterOptions::maxBufferedBytes.
  Sent forward(const std::string& device, Role from, const std::string& text) override;
  [[nodiscard]] bool hasRemotePeer(const std::string& device, Role role) const override;
  void revoke(const std::string& device) override;
  // NATS answers (for /readyz).
  [[nodiscard]] bool reachable() const;
  // The node is shutting down: NATS is no longer read on the io thread (which
  // may then run out of work and return). What is published from now on is
  // written when the connection is drained at destruction.
  void stop();

 private:
  std::unique_ptr<ClusterState> state_;
};

}  // namespace brimvale::relay
