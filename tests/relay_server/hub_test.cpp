// labels: relay
// The hub's rules as stories: sockets of one device open, talk, fall behind,
// are replaced, revoked or stranded, on one node or with a (fake) cluster, and
// every connection's transcript (frames and notices written to it, how it was
// closed) and every call to the cluster are checked at the end.
#include "relay_server/hub.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "relay_server/log.h"

namespace brimvale::relay {
namespace {

const std::string device = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The fixture's send queue bound: a connection with this many frames unwritten
// is dropped on the next one.
constexpr std::size_t queueBound = 4;

std::string connected(bool present) {
  return std::string(R"({"relay":"connected","peer":")") + (present ? "present" : "absent") + "\"}";
}
std::string peer(bool present) {
  return std::string(R"({"relay":"peer","peer":")") + (present ? "present" : "absent") + "\"}";
}
std::string closedWith(std::uint16_t code) {
  return "close " + std::to_string(code);
}
const std::string dropped = "drop";

// A socket as the server adapts it: frames wait until the story writes them.
class FakeConnection final : public HubConnection {
 public:
  using HubConnection::HubConnection;
  void send(std::string text) override {
    EXPECT_TRUE(open_) << "a frame for a connection that is closing";
    seen.push_back(std::move(text));
    ++unwritten;
  }
  void close(std::uint16_t code, std::string_view) override {
    if (!open_) return;
    open_ = false;
    seen.push_back(closedWith(code));
  }
  void drop() override {
    if (!open_) return;
    open_ = false;
    unwritten = 0;
    seen.push_back(dropped);
  }
  [[nodiscard]] std::size_t queued() const override { return unwritten; }
  [[nodiscard]] bool live() const override { return open_; }

  std::vector<std::string> seen;
  std::size_t unwritten = 0;

 private:
  bool open_ = true;
};

// The other nodes, scripted: every call is recorded; connection ids are
// "n-1", "n-2", ... in opening order.
class FakeCluster final : public ClusterLink {
 public:
  std::string open(const std::string&, Role role, bool localPeer) override {
    const auto id = "n-" + std::to_string(++opened);
    calls.push_back("open " + std::string(roleName(role)) + (localPeer ? " local" : " ask") + " " + id);
    return id;
  }
  void leave(const std::string&, Role role, std::string_view connection) override {
    calls.push_back("leave " + std::string(roleName(role)) + " " + std::string(connection));
  }
  Sent forward(const std::string&, Role from, const std::string& text) override {
    calls.push_back("forward " + std::string(roleName(from)) + " " + text);
    return refusing ? Sent::failed : Sent::sent;
  }
  [[nodiscard]] bool hasRemotePeer(const std::string&, Role role) const override {
    return remotePeers.contains(role);
  }
  void revoke(const std::string&) override { calls.push_back("revoke"); }

  int opened = 0;
  bool refusing = false;
  std::set<Role> remotePeers;
  std::vector<std::string> calls;
};

struct World {
  Hub hub{queueBound};
  FakeCluster cluster;
  std::map<std::string, std::shared_ptr<FakeConnection>> connections;
  // The cluster id each connection was given.
  std::map<std::string, std::string> ids;
  FakeConnection& operator[](const std::string& name) { return *connections.at(name); }
};

using Step = std::function<void(World&)>;

Step open(std::string name, Role role) {
  return [name, role](World& world) {
    auto connection = std::make_shared<FakeConnection>(device, role);
    world.connections[name] = connection;
    const auto before = world.cluster.opened;
    world.hub.open(connection);
    if (world.cluster.opened != before) world.ids[name] = "n-" + std::to_string(world.cluster.opened);
  };
}
// The client sent a frame.
Step say(std::string name, std::string text) {
  return [name, text](World& world) { world.hub.received(world[name], text); };
}
// The socket took every frame waiting for it.
Step write(std::string name) {
  return [name](World& world) { world[name].unwritten = 0; };
}
// The socket's reading ended (the client went, or the server dropped it).
Step end(std::string name) {
  return [name](World& world) { world.hub.closed(world.connections.at(name)); };
}
Step revoke() {
  return [](World& world) { world.hub.revoke(device); };
}
// What the cluster tells the hub about the connection `name`.
Step remoteFrame(std::string name, std::string text) {
  return [name, text](World& world) {
    world.hub.clusterFrame(device, world[name].role(), world.ids[name], text);
  };
}
Step remoteNotice(std::string name, std::string relay, bool present) {
  return [name, relay, present](World& world) {
    world.hub.clusterNotice(device, world[name].role(), world.ids[name], relay, present);
  };
}
Step remoteClose(std::string name, bool revoked) {
  return [name, revoked](World& world) {
    world.hub.clusterClose(device, world[name].role(), world.ids[name], revoked);
  };
}
Step remoteRefused(std::string name) {
  return [name](World& world) { world.hub.clusterRefused(device, world[name].role(), world.ids[name]); };
}
Step natsRefuses() {
  return [](World& world) { world.cluster.refusing = true; };
}
Step remotePeerOf(Role role) {
  return [role](World& world) { world.cluster.remotePeers.insert(role); };
}
Step clusterDown() {
  return [](World& world) { world.hub.clusterDown(); };
}

struct Story {
  const char* name;
  bool cluster;
  std::vector<Step> steps;
  // Every connection's whole transcript.
  std::map<std::string, std::vector<std::string>> seen;
  std::vector<std::string> clusterCalls;
};

constexpr auto agent = Role::agent;
constexpr auto controller = Role::controller;
constexpr bool oneNode = false;
constexpr bool withCluster = true;

const std::vector<Story> stories = {
    {"a pair meets, talks both ways, and one side leaves and returns",
     oneNode,
     {open("A", agent), open("C1", controller), say("A", "a1"), say("C1", "c1"), write("A"), end("C1"),
      say("A", "to nobody"), open("C2", controller), say("A", "a2"), say("C2", "c2")},
     {{"A", {connected(false), peer(true), "c1", peer(false), peer(true), "c2"}},
      {"C1", {connected(true), "a1", dropped}},
      {"C2", {connected(true), "a2"}}},
     {}},

    {"a replaced connection gets its queued frames, then 4000, and nothing after",
     oneNode,
     {open("A1", agent), open("C", controller), say("C", "one"), open("A2", agent), say("C", "two"),
      say("A1", "late"), say("A2", "fresh"), end("A1")},
     {{"A1", {connected(false), peer(true), "one", closedWith(replacedCode)}},
      // The replaced socket's end tells C nothing: A2 already greeted it.
      {"C", {connected(true), peer(true), "fresh"}},
      {"A2", {connected(true), "two"}}},
     {}},

    {"revocation while frames are being delivered closes both with 4001",
     oneNode,
     {open("A", agent), open("C", controller), say("C", "queued"), revoke(), say("C", "after"),
      say("A", "after"), end("A"), end("C")},
     {{"A", {connected(false), peer(true), "queued", closedWith(revokedCode)}},
      {"C", {connected(true), closedWith(revokedCode)}}},
     {}},

    {"a reader that falls a queue behind is dropped and its peer told",
     oneNode,
     // A has two notices waiting; two frames fill its queue, one written
     // burst makes room again, and the fifth unwritten frame drops it.
     {open("A", agent), open("C", controller), say("C", "1"), say("C", "2"), write("A"), say("C", "3"),
      say("C", "4"), say("C", "5"), say("C", "6"), say("C", "7"), end("A"), say("C", "8")},
     {{"A", {connected(false), peer(true), "1", "2", "3", "4", "5", "6", dropped}},
      {"C", {connected(true), peer(false)}}},
     {}},

    {"frames sent before the other nodes answered go through the cluster, and the answer greets",
     withCluster,
     {open("A", agent), say("A", "early"), remoteNotice("A", "connected", true), remoteFrame("A", "r1"),
      remoteNotice("A", "peer", false), remoteNotice("A", "peer", true), say("A", "a1"), end("A")},
     {{"A", {connected(true), "r1", peer(false), peer(true), dropped}}},
     {"open agent ask n-1", "forward agent early", "forward agent a1", "leave agent n-1"}},

    {"a peer opening here while the other nodes are asked answers first, and frames stay local",
     withCluster,
     {open("A", agent), open("C", controller), remoteNotice("A", "connected", false), say("A", "a1"),
      say("C", "c1"),
      // A remote "absent" says nothing while the local peer is here.
      remoteNotice("A", "peer", false), end("C")},
     {{"A", {connected(true), "c1", peer(false)}}, {"C", {connected(true), "a1", dropped}}},
     {"open agent ask n-1", "open controller local n-2", "leave controller n-2"}},

    {"frames from the cluster reach only the connection they were sent to",
     withCluster,
     {open("A1", agent), remoteNotice("A1", "connected", true), open("A2", agent),
      remoteNotice("A2", "connected", true), remoteFrame("A1", "for the old one"),
      remoteFrame("A2", "for A2"),
      // Replaced by a newer connection on another node: no slot, no frames.
      remoteClose("A2", false), remoteFrame("A2", "too late"), end("A2"), open("C", controller)},
     {{"A1", {connected(true), closedWith(replacedCode)}},
      {"A2", {connected(true), "for A2", closedWith(replacedCode)}},
      {"C", {}}},
     {"open agent ask n-1", "open agent ask n-2", "leave agent n-2", "open controller ask n-3"}},

    {"NATS refusing a frame, or failing for good, closes sockets whose peer is remote with 1013",
     withCluster,
     // The first socket's early frames were refused once the other nodes answered.
     {open("A1", agent), remoteRefused("A1"), open("A2", agent), remoteNotice("A2", "connected", true),
      natsRefuses(), say("A2", "lost"), say("A2", "not sent")},
     {{"A1", {closedWith(tryAgainLaterCode)}}, {"A2", {connected(true), closedWith(tryAgainLaterCode)}}},
     {"open agent ask n-1", "open agent ask n-2", "forward agent lost"}},

    {"when the cluster is down a local pair keeps talking; a lone socket with a remote peer is closed",
     withCluster,
     {remotePeerOf(agent), open("A", agent), open("C", controller), clusterDown(), say("A", "still here"),
      end("C"), clusterDown()},
     {{"A", {connected(true), peer(false), closedWith(tryAgainLaterCode)}},
      {"C", {connected(true), "still here", dropped}}},
     {"open agent ask n-1", "open controller local n-2", "leave controller n-2"}},

    {"revocation reaches the other nodes, and theirs closes the socket here",
     withCluster,
     {open("A", agent), remoteNotice("A", "connected", true), revoke(), open("C", controller),
      remoteClose("C", true), say("C", "gone")},
     {{"A", {connected(true), closedWith(revokedCode)}}, {"C", {closedWith(revokedCode)}}},
     {"open agent ask n-1", "revoke", "open controller ask n-2"}},
};

TEST(Hub, Stories) {
  setLogging(false);
  for (const auto& story : stories) {
    SCOPED_TRACE(story.name);
    World world;
    if (story.cluster) world.hub.attach(&world.cluster);
    for (const auto& step : story.steps) step(world);
    for (const auto& [name, connection] : world.connections) {
      const auto expected = story.seen.find(name);
      ASSERT_NE(expected, story.seen.end()) << name << " has no expected transcript";
      EXPECT_EQ(connection->seen, expected->second) << name;
    }
    EXPECT_EQ(world.cluster.calls, story.clusterCalls);
  }
  setLogging(true);
}

}  // namespace
}  // namespace brimvale::relay
