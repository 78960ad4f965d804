#pragma once

// What a node's cluster connection keeps (shared by the files that make up
// Cluster only): the sockets it holds, what it knows of their peers on other
// nodes, and its NATS connection. cluster.cpp connects and carries frames,
// cluster_presence.cpp is the presence protocol (who holds which socket, who
// is newer, who has left, what is revoked), and NatsLoop runs libnats' socket
// on the io thread.

#include <nats/nats.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay_server/api.h"
#include "relay_server/cluster_link.h"
#include "relay_server/cluster_options.h"
#include "relay_server/cluster_subjects.h"
#include "relay_server/nats_handles.h"
#include "relay_server/nats_loop.h"

namespace brimvale::relay {

inline Role otherRole(Role role) {
  return role == Role::agent ? Role::controller : Role::agent;
}

// What the server-side parts of one NATS message say, copied out on libnats'
// thread so that the message is released there.
struct Incoming {
  std::string subject;
  std::string reply;
  std::string kind;
  std::string from;
  std::string order;
  bool noResponders = false;
};

struct ClusterState {
  // One socket of a device's role held by this node.
  struct Held {
    std::string device;
    Role role = Role::agent;
    std::string id;
    std::int64_t accepted = 0;
    // The connection of the other role on another node, when one is known.
    std::string remotePeer;
    std::int64_t remoteAccepted = 0;
    // The "connected" notice went out (by the server or by us).
    bool answered = false;
    // Frames the socket sent before the other nodes answered whether its peer
    // is held elsewhere (a client may speak right after its upgrade): they go
    // to the peer the answer names, as they would on one node.
    std::vector<std::string> waiting;
    NatsSubscriptionHandle subscription;
    std::unique_ptr<boost::asio::steady_timer> repeat;
  };

  ClusterState(boost::asio::io_context& context, ClusterHost& clusterHost, ClusterOptions clusterOptions);

  static std::string key(std::string_view device, Role role) {
    return std::string(device).append("/").append(roleName(role));
  }
  [[nodiscard]] std::string replySubject(const Held& mine) const {
    // The id's counter names the hello; the id's node part is ours.
    return subjects::reply(node, mine.device, mine.role, std::string_view(mine.id).substr(node.size() + 1));
  }

  // The node holding a connection: the first part of its id.
  static std::string_view nodeOf(std::string_view connection) {
    return connection.substr(0, connection.find('-'));
  }

  Held* find(std::string_view device, Role role) {
    const auto found = held.find(key(device, role));
    return found == held.end() ? nullptr : &found->second;
  }

  // Publishes one message; false when NATS did not take it.
  bool publish(const std::string& to, const char* reply, const char* kind,
               std::initializer_list<std::pair<const char*, std::string_view>> headers,
               std::string_view body = {});

  void claim(const Held& mine);
  bool hello(const Held& mine);
  void bye(const Held& mine);

  // The "connected" notice for a socket whose opening waited for the cluster.
  void answer(Held& mine);

  // Frames go straight to the node holding their connection, and the subject
  // says whom a frame is for and from (subjects::frame). No headers, so
  // no message object: libnats hands every message object it frees to its
  // collector thread, which would be woken for each frame.
  bool sendFrame(const Held& mine, std::string_view text);

  void receiveFrame(natsMsg* message);

  // Frames wait in their subscription until the io thread, which has just read
  // them off the NATS socket, takes them: no thread between NATS and the
  // WebSocket.
  void takeFrames();

  void releaseSpent();

  // Records the other role's connection on another node.
  void meet(Held& mine, const std::string& peer, std::int64_t accepted);

  void drop(const std::string& heldKey);

  // A subscription that failed now is made again when NATS returns.
  void subscribe(Held& mine);

  void armRepeat(Held& mine);
  void receive(const Incoming& message);

  // The answer to a hello.
  void receiveReply(const subjects::ReplySubject& address, const Incoming& message);

  static std::int64_t parseOrder(std::string_view text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }

  void lost();
  void regained();

  static void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
  // libnats asks for the server's nonce to be signed with the node's NKey.
  static natsStatus signNonce(char**, unsigned char** signature, int* length, const char* nonce,
                              void* closure);
  static void onDisconnected(natsConnection*, void* closure);
  static void onClosed(natsConnection*, void* closure);
  static void onReconnected(natsConnection*, void* closure);

  boost::asio::io_context& io;
  ClusterHost& host;
  // Kept for the life of the connection: libnats signs each server's nonce
  // with the NKey seed through signNonce.
  const ClusterOptions settings;
  std::string node;
  std::uint64_t counter = 0;
  std::int64_t lastAccepted = 0;
  NatsOptionsHandle options;
  NatsConnectionHandle connection;
  NatsSubscriptionHandle replies;
  // Synchronous: taken by the io thread right after each read (takeFrames).
  NatsSubscriptionHandle frames;
  // Frames delivered whose message objects are yet to be freed (in batches).
  std::vector<natsMsg*> spent;
  boost::asio::steady_timer spentTimer{io};
  bool spentTimerArmed = false;
  bool connected = false;
  boost::asio::steady_timer grace{io};
  std::unordered_map<std::string, Held> held;
  // Set by libnats' thread once a drained connection has closed.
  std::mutex closedMutex;
  bool closed = false;
  // libnats' socket on the io thread; frames are taken right after each read.
  NatsLoop natsLoop;
};

}  // namespace brimvale::relay
