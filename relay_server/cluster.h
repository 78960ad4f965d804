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
#include "relay_server/cluster_options.h"

namespace brimvale::relay {

// What the cluster asks of the server that holds the sockets; always called on
// the server's io thread, for the socket of (device, role) whose connection id
// is `connection` (the server checks that it still holds that one).
class ClusterHost {
 public:
  virtual ~ClusterHost() = default;
  // A frame from the remote peer.
  virtual void clusterFrame(const std::string& device, Role role, std::string_view connection,
                            std::string text) = 0;
  // A relay notice: "connected" once the socket's opening is answered, then
  // "peer" as the remote peer comes or goes.
  virtual void clusterNotice(const std::string& device, Role role, std::string_view connection,
                             std::string_view relay, bool peerPresent) = 0;
  // Replaced by a newer connection on another node, or revoked there.
  virtual void clusterClose(const std::string& device, Role role, std::string_view connection,
                            bool revoked) = 0;
  // NATS refused a frame of this socket that had waited for the other nodes'
  // answer: the socket is closed as one whose frame NATS refuses.
  virtual void clusterRefused(const std::string& device, Role role, std::string_view connection) = 0;
  // NATS has been out of reach for longer than a fail-over takes: sockets
  // whose peer is remote can no longer be served.
  virtual void clusterDown() = 0;
};

class Cluster {
 public:
  // Connects to the first reachable URL (and learns the rest from it). Throws
  // std::runtime_error when none answers or none accepts the node.
  Cluster(boost::asio::io_context& io, ClusterHost& host, const ClusterOptions& options);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // A socket of (device, role) opened on this node; returns its connection id.
  // It replaces any older connection of the role cluster-wide. With
  // `localPeer` the other role is held here and the server sends the
  // "connected" notice itself; otherwise the cluster sends it once it knows
  // whether a peer is held elsewhere.
  std::string open(const std::string& device, Role role, bool localPeer);
  // The socket `connection` ended (a replaced one is ignored).
  void leave(const std::string& device, Role role, std::string_view connection);

  enum class Sent { noPeer, sent, failed };
  // A frame from the socket of (device, from) to its remote peer. `failed`:
  // there is one, but NATS did not take the frame, or libnats already holds
  // more unsent bytes than ClusterOptions::maxBufferedBytes.
  Sent forward(const std::string& device, Role from, const std::string& text);
  [[nodiscard]] bool hasRemotePeer(const std::string& device, Role role) const;
  // The device's record is gone: every node closes its sockets with 4001.
  void revoke(const std::string& device);
  // NATS answers (for /readyz).
  [[nodiscard]] bool reachable() const;
  // The node is shutting down: NATS is no longer read on the io thread (which
  // may then run out of work and return). What is published from now on is
  // written when the connection is drained at destruction.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace brimvale::relay
