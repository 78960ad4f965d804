#pragma once

// Several relay nodes as an operator runs them: a private PostgreSQL server that
// all nodes share, two nats-server processes with routes between them, two or
// more brimvale-relay processes on loopback ports (node i on NATS server i mod 2)
// with one development certificate (so one name verifies on every node), and haproxy
// in TCP mode in front of them. TLS passes through haproxy to the nodes; haproxy
// checks each node's GET /readyz over TLS and sends new connections only to nodes
// that answer 200.

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

// haproxy in the foreground (-db) with a configuration written to `folder`.
class Haproxy {
 public:
  // `balance`: how haproxy picks a node for a new connection.
  Haproxy(const fs::path& folder, const std::vector<std::uint16_t>& nodes, const std::string& balance)
      : port_(relay::testing::NatsCluster::freePort()) {
    const auto configuration = folder / "haproxy.cfg";
    std::ofstream out(configuration);
    // Short check intervals so that tests see a node leave and return quickly.
    out << "global\n"
           "  maxconn 1000\n"
           "defaults\n"
           "  mode tcp\n"
           "  timeout connect 1s\n"
           "  timeout client 1h\n"
           "  timeout server 1h\n"
           "  retries 3\n"
           "  option redispatch 1\n"
           "frontend relay\n"
           "  bind 127.0.0.1:"
        << port_
        << "\n"
           "  default_backend nodes\n"
           "backend nodes\n"
        << "  balance " << balance
        << "\n"
           "  option httpchk\n"
           "  http-check send meth GET uri /readyz ver HTTP/1.1 hdr Host relay\n"
           "  http-check expect status 200\n"
           "  default-server check check-ssl verify none inter 200ms fall 1 rise 2\n";
    for (std::size_t i = 0; i < nodes.size(); ++i)
      out << "  server node" << i << " 127.0.0.1:" << nodes[i] << "\n";
    out.close();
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

// PostgreSQL, NATS, `count` relay nodes on them and haproxy in front, in one
// temporary folder. `balance` is haproxy's choice of node: round robin spreads
// new connections so that a device's agent and controller often sit on different
// nodes; "source" sends every client of a test (all on 127.0.0.1) to one node.
class RelayCluster {
 public:
  explicit RelayCluster(const fs::path& bin, std::vector<std::string> extra = {},
                        const std::string& balance = "roundrobin", std::size_t count = 2)
      : bin_(bin), extra_(std::move(extra)) {
    folder = fs::temp_directory_path() / ("brimvale-cluster-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    run({relayProgram(), "dev-cert", "--out", (folder / "tls").string()});
    // The URI is read from a file, as an operator's password would be.
    storeFile = folder / "store-uri";
    std::ofstream(storeFile) << postgres.createDatabase("relay") << "\n";
    fs::permissions(storeFile, fs::perms::owner_read | fs::perms::owner_write);
    for (std::size_t i = 0; i < count; ++i) startNode(i);
    std::vector<std::uint16_t> ports;
    for (const auto& node : nodes) ports.push_back(node->port());
    balancer = std::make_unique<Haproxy>(folder, ports, balance);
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
    // Behind a balancer in TCP mode every client arrives from its address: the
    // per-address limits belong in the balancer, not on the nodes.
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
