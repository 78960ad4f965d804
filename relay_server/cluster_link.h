#pragma once

// The two sides of a relay node's cluster connection, as interfaces: what the
// hub asks of the cluster (ClusterLink) and what the cluster tells the hub
// (ClusterHost). Neither needs NATS, so the hub's rules can be run against a
// fake cluster.

#include <string>
#include <string_view>

#include "relay_server/api.h"

namespace brimvale::relay {

// What the cluster asks of the hub that holds the sockets; always called on
// the server's io thread, for the socket of (device, role) whose connection id
// is `connection` (the hub checks that it still holds that one).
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

// What the hub asks of the cluster.
class ClusterLink {
 public:
  virtual ~ClusterLink() = default;

  // A socket of (device, role) opened on this node; returns its connection id.
  // It replaces any older connection of the role cluster-wide. With
  // `localPeer` the other role is held here and the hub sends the "connected"
  // notice itself; otherwise the cluster sends it (clusterNotice) once it
  // knows whether a peer is held elsewhere.
  virtual std::string open(const std::string& device, Role role, bool localPeer) = 0;
  // The socket `connection` ended (a replaced one is ignored).
  virtual void leave(const std::string& device, Role role, std::string_view connection) = 0;

  enum class Sent { noPeer, sent, failed };
  // A frame from the socket of (device, from) to its remote peer. `failed`:
  // there is one, but NATS did not take the frame (out of reach, or too much
  // is still unsent).
  virtual Sent forward(const std::string& device, Role from, const std::string& text) = 0;
  [[nodiscard]] virtual bool hasRemotePeer(const std::string& device, Role role) const = 0;
  // The device's record is gone: every node closes its sockets with 4001.
  virtual void revoke(const std::string& device) = 0;
};

}  // namespace brimvale::relay
