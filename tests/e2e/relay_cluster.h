#pragma once

// Several relay nodes as an operator runs them: a private PostgreSQL server that
// all nodes share, two nats-server processes with routes between them, two or
// more brimvale-relay processes on loopback ports (node i on NATS server i mod 2)
// with one development certificate (so one name verifies on every node), and
// haproxy in front of them with one of the configurations the project ships
// (packaging/haproxy), in one of two layouts:
// - affinity: haproxy ends TLS, hashes the device part of the path so that both
//   ends of a device meet on one node, and opens its connections to the nodes
//   (over TLS) with a PROXY v2 header; the nodes trust 127.0.0.1 for it, so
//   tests that reach a node directly connect from 127.0.0.2.
// - passthrough: TLS passes through haproxy (TCP mode) to the nodes, which see
//   every client at haproxy's address.
// Either way haproxy checks each node's GET /readyz and sends new connections
// only to nodes that answer 200.

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay_server/nats_cluster.h"
#include "tests/relay_server/postgres_server.h"
#include "tests/relay_server/relay_client.h"
#include "tests/support/e2e_harness.h"

namespace brimvale::e2e {

// True once something accepts TCP connections on the loopback port.
inline bool waitListening(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

enum class Layout { affinity, passthrough };

inline std::string layoutName(Layout layout) {
  return layout == Layout::affinity ? "affinity" : "passthrough";
}

// Where a test reaching a node directly connects from: not the balancer's address.
inline constexpr const char* directSource = "127.0.0.2";

// Replaces every `from` in `text` with `to`; throws when there is none, so that a
// change to the shipped configuration cannot silently leave the tests on another one.
inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("haproxy configuration without '" + from + "'");
  for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// The shipped haproxy configuration of `layout` for nodes on loopback `ports`:
// its files in `tls`, short check intervals so that tests see a node leave and
// return quickly, and no per-address connection limit (tests connect often from
// one address).
inline std::string haproxyConfiguration(Layout layout, std::uint16_t port,
                                        const std::vector<std::uint16_t>& nodes, const fs::path& tls) {
  const char* source = std::getenv("BRIMVALE_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("BRIMVALE_SOURCE_DIR is not set");
  auto text = readFile(fs::path(source) / "packaging" / "haproxy" / ("relay-" + layoutName(layout) + ".cfg"));
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("    server ") || line.starts_with("    tcp-request connection reject")) continue;
    kept += line + "\n";
  }
  replaceAll(kept, "maxconn 200000", "maxconn 1000");
  replaceAll(kept, "bind :443", "bind 127.0.0.1:" + std::to_string(port));
  replaceAll(kept, "inter 2s fall 2 rise 2", "inter 200ms fall 1 rise 2");
  if (layout == Layout::affinity) {
    replaceAll(kept, "/etc/haproxy/brimvale/relay.pem", (tls / "relay.pem").string());
    replaceAll(kept, "/etc/haproxy/brimvale/nodes-ca.pem", (tls / "ca.pem").string());
  }
  for (std::size_t i = 0; i < nodes.size(); ++i)
    kept += "    server node" + std::to_string(i) + " 127.0.0.1:" + std::to_string(nodes[i]) + "\n";
  return kept;
}

// haproxy in the foreground (-db) with a configuration written to `folder`.
class Haproxy {
 public:
  Haproxy(const fs::path& folder, const std::vector<std::uint16_t>& nodes, Layout layout)
      : port_(relay::testing::NatsCluster::freePort()) {
    const auto configuration = folder / "haproxy.cfg";
    std::ofstream(configuration) << haproxyConfiguration(layout, port_, nodes, folder / "tls");
    process_ =
        Process({"/usr/sbin/haproxy", "-db", "-f", configuration.string()}, {}, folder / "haproxy.log");
    if (!waitListening(port_)) throw std::runtime_error("haproxy did not start: " + process_.output());
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string output() const { return process_.output(); }

 private:
  std::uint16_t port_;
  Process process_;
};

// PostgreSQL, NATS, `count` relay nodes on them and haproxy in front in
// `layout`, in one temporary folder.
class RelayCluster {
 public:
  explicit RelayCluster(const fs::path& bin, std::vector<std::string> extra = {},
                        Layout clusterLayout = Layout::affinity, std::size_t count = 2)
      : layout(clusterLayout), bin_(bin), extra_(std::move(extra)) {
    folder = fs::temp_directory_path() / ("brimvale-cluster-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The name haproxy verifies the nodes by, and the loopback names tests use.
    run({relayProgram(), "dev-cert", "--out", (folder / "tls").string(), "--host", "localhost", "--host",
         "127.0.0.1", "--host", "relay-node.internal"});
    // haproxy's own certificate file: the chain, then the key.
    std::ofstream(folder / "tls" / "relay.pem")
        << readFile(folder / "tls" / "cert.pem") << readFile(folder / "tls" / "key.pem");
    // The URI is read from a file, as an operator's password would be.
    storeFile = folder / "store-uri";
    std::ofstream(storeFile) << postgres.createDatabase("relay") << "\n";
    fs::permissions(storeFile, fs::perms::owner_read | fs::perms::owner_write);
    for (std::size_t i = 0; i < count; ++i) startNode(i);
    std::vector<std::uint16_t> ports;
    for (const auto& node : nodes) ports.push_back(node->port());
    balancer = std::make_unique<Haproxy>(folder, ports, layout);
  }
  ~RelayCluster() {
    balancer.reset();
    nodes.clear();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  RelayCluster(const RelayCluster&) = delete;
  RelayCluster& operator=(const RelayCluster&) = delete;

  [[nodiscard]] std::string relayProgram() const {
    return (bin_ / "cmd" / "relay" / "brimvale-relay").string();
  }
  [[nodiscard]] fs::path ca() const { return folder / "tls" / "ca.pem"; }

  // A one-time enrollment token from the shared store.
  std::string issueToken() {
    const auto log = folder / "token";
    Process process({relayProgram(), "issue-token", "--store-file", storeFile.string()}, {}, log);
    if (process.wait() != 0) throw std::runtime_error("issue-token: " + readFile(log));
    // The token is the last line; the relay's log lines may come before it.
    auto text = readFile(log);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }

  // The node whose log shows a socket opened for the device and role most recently.
  [[nodiscard]] std::optional<std::size_t> holder(const std::string& deviceID,
                                                  const std::string& role) const {
    const auto needle = "event=socket-open device=" + deviceID + " role=" + role;
    std::optional<std::size_t> found;
    std::size_t latest = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i]) continue;
      const auto log = nodes[i]->log();
      const auto at = log.rfind(needle);
      if (at == std::string::npos) continue;
      // Log lines start with "ts=<milliseconds>".
      const auto line = log.rfind("ts=", at);
      const auto time = std::stoull(log.substr(line + 3));
      if (!found || time >= latest) {
        found = i;
        latest = time;
      }
    }
    return found;
  }

  Layout layout;
  relay::testing::PostgresServer postgres;
  relay::testing::NatsCluster nats{2};
  fs::path folder;
  fs::path storeFile;
  std::vector<std::unique_ptr<testing::RelayProcess>> nodes;
  std::unique_ptr<Haproxy> balancer;

 private:
  void startNode(std::size_t i) {
    const auto logs = folder / ("node" + std::to_string(i));
    fs::create_directories(logs);
    // The per-address limits are off so that tests may call often from one
    // address; the affinity layout's nodes learn the client's address from
    // haproxy's PROXY header.
    std::vector<std::string> arguments = {"--store-file",
                                          storeFile.string(),
                                          "--public-enrollment",
                                          "--rate-limit",
                                          "0",
                                          "--connections-per-address",
                                          "0",
                                          "--frame-rate",
                                          "0",
                                          "--enrollments-per-hour",
                                          "0",
                                          "--cluster",
                                          nats.url(static_cast<int>(i % 2))};
    if (layout == Layout::affinity) arguments.insert(arguments.end(), {"--trusted-proxy", "127.0.0.1"});
    arguments.insert(arguments.end(), extra_.begin(), extra_.end());
    // With a shared store the node keeps only its log in that folder.
    nodes.push_back(std::make_unique<testing::RelayProcess>(folder / "tls", logs / "data", arguments));
  }

  void run(const std::vector<std::string>& argv) {
    const auto log = folder / "command.log";
    Process process(argv, {}, log);
    if (process.wait() != 0) throw std::runtime_error(argv[1] + ": " + readFile(log));
  }

  fs::path bin_;
  std::vector<std::string> extra_;
};

}  // namespace brimvale::e2e
