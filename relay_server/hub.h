#pragma once

// How a relay node pairs the sockets it holds: which connection holds a
// device's role, who hears a relay notice when a peer comes or goes, where a
// frame goes, and when a connection is closed for it (replaced, revoked, too
// slow, or stranded without its cluster). No I/O: the server adapts its
// WebSockets to HubConnection and the cluster to ClusterLink, and everything
// runs on the server's io thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay_server/api.h"
#include "relay_server/cluster_link.h"

namespace brimvale::relay {

// Close codes of our own (4000-4999 is the private range), and the standard
// "try again later" for a socket whose peer the cluster can no longer reach:
// its client reconnects, through the load balancer to a node that can.
inline constexpr std::uint16_t replacedCode = 4000;
inline constexpr std::uint16_t revokedCode = 4001;
inline constexpr std::uint16_t tryAgainLaterCode = 1013;

// One open socket as the hub sees it.
class HubConnection {
 public:
  HubConnection(std::string device, Role role) : device_(std::move(device)), role_(role) {}
  virtual ~HubConnection() = default;
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] Role role() const { return role_; }

  // Writes a frame after those queued before it.
  virtual void send(std::string text) = 0;
  // Ends the connection with a close frame once the queued frames are written.
  virtual void close(std::uint16_t code, std::string_view reason) = 0;
  // Ends the connection at once; queued frames are dropped.
  virtual void drop() = 0;
  // Frames waiting to be written, the one being written included.
  [[nodiscard]] virtual std::size_t queued() const = 0;
  // Neither closing nor closed: frames for it are still written.
  [[nodiscard]] virtual bool live() const = 0;

 private:
  friend class Hub;
  std::string device_;
  Role role_;
  // In a cluster: the connection's cluster-wide id, and whether its
  // "connected" notice waits for the other nodes' answer.
  std::string clusterID_;
  bool awaitingConnected_ = false;
};

class Hub final : public ClusterHost {
 public:
  // A connection with `sendQueueFrames` frames waiting is dropped rather than
  // given more.
  explicit Hub(std::size_t sendQueueFrames) : sendQueueFrames_(sendQueueFrames) {}

  // Set once the cluster is connected (it needs the hub as its host first);
  // null: a single node.
  void attach(ClusterLink* cluster) { cluster_ = cluster; }

  // A socket opened: it takes its role's slot (an older holder is closed with
  // 4000) and it and its peer hear their notices.
  void open(const std::shared_ptr<HubConnection>& connection);
  // A frame the socket sent.
  void received(HubConnection& from, std::string text);
  // The socket ended (its reading failed or finished); the peer hears of it
  // unless a newer connection had replaced it.
  void closed(const std::shared_ptr<HubConnection>& connection);
  // The device's record is gone: its sockets are closed with 4001, on every node.
  void revoke(const std::string& device);

  void clusterFrame(const std::string& device, Role role, std::string_view connection,
                    std::string text) override;
  void clusterNotice(const std::string& device, Role role, std::string_view connection,
                     std::string_view relay, bool peerPresent) override;
  void clusterClose(const std::string& device, Role role, std::string_view connection, bool revoked) override;
  void clusterRefused(const std::string& device, Role role, std::string_view connection) override;
  void clusterDown() override;

 private:
  struct Slot {
    std::shared_ptr<HubConnection> agent;
    std::shared_ptr<HubConnection> controller;
    std::shared_ptr<HubConnection>& of(Role role) { return role == Role::agent ? agent : controller; }
    std::shared_ptr<HubConnection>& peerOf(Role role) { return role == Role::agent ? controller : agent; }
  };

  void deliver(HubConnection& to, std::string text);
  // NATS did not take a frame of `from`: it is closed with 1013.
  void refuse(HubConnection& from);
  // The held socket of (device, role) when it is the connection `connection`.
  HubConnection* clusterPeer(const std::string& device, Role role, std::string_view connection);

  std::size_t sendQueueFrames_;
  ClusterLink* cluster_ = nullptr;
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace brimvale::relay
