#pragma once

// A private NATS cluster for one test program: N nats-server processes on free
// loopback ports with routes between them, each with its monitoring port (its
// /routez tells when the routes are up). A server can be stopped and started
// again on the same ports, or paused (SIGSTOP: its clients notice only by
// missed pings). nats-server runs as root as well as any user.
//
// With `Security`, clients must speak TLS, show a certificate from the given
// authority and log in; the relay nodes' users may use only the relay's
// subjects, as the README's example configuration says.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brimvale::relay::testing {

class NatsCluster {
 public:
  struct Security {
    // cert.pem and key.pem (the servers' certificate, for localhost) and ca.pem
    // (the authority that client certificates must come from).
    std::filesystem::path tlsFolder;
    // The accounts the servers accept, as nats-server configuration entries
    // (e.g. {user: "a", password: "b", permissions: ...}).
    std::vector<std::string> users;
  };

  // The permissions of a relay node's user: the relay's subjects, nothing else.
  static constexpr const char* nodePermissions =
      R"(permissions: {publish: "brimvale.>", subscribe: "brimvale.>"})";

  explicit NatsCluster(int count, std::optional<Security> security = std::nullopt)
      : security_(std::move(security)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-nats-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    for (int i = 0; i < count; ++i) servers_.push_back({freePort(), freePort(), freePort(), -1});
    for (int i = 0; i < count; ++i) start(i);
    waitForRoutes();
  }
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;
  ~NatsCluster() {
    for (int i = 0; i < static_cast<int>(servers_.size()); ++i) stop(i);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A loopback port nobody listens on right now.
  static std::uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }

  // nats://127.0.0.1:<client port> of server `i`, or tls://localhost:<client
  // port> (the name on the test certificate) with Security.
  [[nodiscard]] std::string url(int i) const {
    return (security_ ? "tls://localhost:" : "nats://127.0.0.1:") + std::to_string(servers_.at(i).client);
  }

  void start(int i) {
    auto& server = servers_.at(i);
    if (server.pid > 0) return;
    const auto config = (folder_ / ("nats-" + std::to_string(i) + ".conf")).string();
    {
      std::ofstream file(config);
      file << "listen: \"127.0.0.1:" << server.client << "\"\nhttp: \"127.0.0.1:" << server.monitor
           << "\"\ncluster {\n  name: brimvale-test\n  listen: \"127.0.0.1:" << server.routes
           << "\"\n  routes: [";
      for (const auto& other : servers_) {
        if (&other != &server) file << " \"nats://127.0.0.1:" << other.routes << "\"";
      }
      file << " ]\n}\n";
      if (security_) {
        const auto& tls = security_->tlsFolder;
        file << "tls {\n  cert_file: \"" << (tls / "cert.pem").string() << "\"\n  key_file: \""
             << (tls / "key.pem").string() << "\"\n  ca_file: \"" << (tls / "ca.pem").string()
             << "\"\n  verify: true\n}\nauthorization {\n  users: [\n";
        for (const auto& user : security_->users) file << "    " << user << "\n";
        file << "  ]\n}\n";
      }
      if (!file) throw std::runtime_error("cannot write " + config);
    }
    std::vector<std::string> arguments = {"/usr/sbin/nats-server", "--config", config};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto log = (folder_ / ("nats-" + std::to_string(i) + ".log")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run nats-server");
  }

  // Ends server `i` (its clients see the connection drop) and waits for it.
  void stop(int i) {
    auto& server = servers_.at(i);
    if (server.pid <= 0) return;
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, nullptr, 0);
    server.pid = -1;
  }

  // Stops server `i` without closing anything (SIGSTOP), or lets it go on.
  void pause(int i) { ::kill(servers_.at(i).pid, SIGSTOP); }
  void resume(int i) { ::kill(servers_.at(i).pid, SIGCONT); }

  // Waits until every running server has a route to every other running one.
  void waitForRoutes(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t running = 0;
    for (const auto& server : servers_) running += server.pid > 0 ? 1 : 0;
    for (const auto& server : servers_) {
      if (server.pid <= 0) continue;
      while (routes(server.monitor) < static_cast<std::int64_t>(running) - 1) {
        if (std::chrono::steady_clock::now() > deadline)
          throw std::runtime_error("NATS routes did not come up; logs in " + folder_.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

 private:
  struct Server {
    std::uint16_t client;
    std::uint16_t routes;
    std::uint16_t monitor;
    pid_t pid;
  };

  // The number of routes the server's monitoring port reports; -1 while it
  // does not answer.
  static std::int64_t routes(std::uint16_t monitor) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    try {
      boost::asio::io_context io;
      beast::tcp_stream stream(io);
      stream.expires_after(std::chrono::seconds(2));
      stream.connect({boost::asio::ip::make_address("127.0.0.1"), monitor});
      http::request<http::empty_body> request{http::verb::get, "/routez", 11};
      request.set(http::field::host, "127.0.0.1");
      http::write(stream, request);
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(stream, buffer, response);
      return boost::json::parse(response.body()).at("num_routes").to_number<std::int64_t>();
    } catch (const std::exception&) {
      return -1;
    }
  }

  std::optional<Security> security_;
  std::filesystem::path folder_;
  std::vector<Server> servers_;
};

}  // namespace brimvale::relay::testing
