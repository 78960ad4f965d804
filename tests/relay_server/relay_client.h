#pragma once

// The relay as its clients see it, for tests: a real `brimvale-relay serve`
// process, and TLS, HTTPS and WebSocket clients that wait with deadlines (a
// misbehaving relay fails a test instead of hanging it).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/message.h"

extern char** environ;

namespace brimvale::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline fs::path relayProgram() {
  const char* binary = std::getenv("BRIMVALE_BINARY_DIR");
  return fs::path(binary != nullptr ? binary : ".") / "cmd" / "relay" / "brimvale-relay";
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the relay program to completion; returns its exit status and standard
// output (with standard error after it when `withErrors`).
inline std::pair<int, std::string> runRelayCommand(const std::vector<std::string>& arguments,
                                                   bool withErrors = false) {
  // A command that should end but serves instead fails the test rather than hanging it.
  std::string command = "timeout 60 " + relayProgram().string();
  for (const auto& argument : arguments) command += " '" + argument + "'";
  command += withErrors ? " 2>&1" : " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char chunk[256];
  while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// One `brimvale-relay serve` process with its own certificate and data folder
// (the folder of its log when `extra` names a shared store).
class RelayProcess {
 public:
  RelayProcess(fs::path certificates, fs::path data, std::vector<std::string> extra)
      : certificates_(std::move(certificates)), data_(std::move(data)), extra_(std::move(extra)) {
    start();
  }
  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  void start() {
    std::vector<std::string> arguments = {relayProgram().string(),
                                          "serve",
                                          "--listen",
                                          "127.0.0.1:0",
                                          "--tls-cert",
                                          (certificates_ / "cert.pem").string(),
                                          "--tls-key",
                                          (certificates_ / "key.pem").string()};
    // A relay on a shared store (--store, --store-file) keeps only its log in `data`.
    if (std::none_of(extra_.begin(), extra_.end(),
                     [](const auto& option) { return option.starts_with("--store"); }))
      arguments.insert(arguments.end(), {"--data", data_.string()});
    arguments.insert(arguments.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    log_ = data_.parent_path() / ("relay-" + std::to_string(++starts_) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // The relay prints exactly one line once it accepts connections.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const std::string prefix = "listening on https://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << "\n" << readFile(log_);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    ASSERT_GT(port_, 0);
  }

  // SIGTERM; the relay must end on its own, with status 0, within `limit`.
  int terminate(std::chrono::milliseconds limit = 5000ms) {
    ::kill(pid_, SIGTERM);
    return waitExit(limit);
  }

  // Waits for the relay to end by itself; its exit status (-1 when it did not end
  // within `limit`, 128 + N for signal N).
  int waitExit(std::chrono::milliseconds limit) {
    int status = -1;
    for (auto waited = 0 * limit; waited < limit; waited += 50ms) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  void killHard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string log() const { return readFile(log_); }

 private:
  fs::path certificates_;
  fs::path data_;
  std::vector<std::string> extra_;
  fs::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int starts_ = 0;
};

// Drives asynchronous operations one at a time with a deadline, so that a
// misbehaving relay fails a test instead of hanging it.
class Client {
 public:
  // `source`: the local address to connect from (another loopback address acts
  // as a second client address).
  explicit Client(std::uint16_t port, const fs::path& ca, std::string source = "127.0.0.1")
      : port_(port), source_(std::move(source)) {
    tls_.load_verify_file(ca.string());
    tls_.set_verify_mode(ssl::verify_peer);
  }

  template <class Start>
  beast::error_code wait(Start start, std::chrono::milliseconds limit = 5000ms) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    runUntil([&] { return result.has_value(); }, limit);
    return result.value_or(asio::error::timed_out);
  }

  template <class Done>
  void runUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (io.stopped()) io.restart();
    }
  }

  // A TLS connection to the relay, verified against the development CA.
  beast::error_code connect(beast::ssl_stream<beast::tcp_stream>& stream) {
    auto& transport = beast::get_lowest_layer(stream);
    beast::error_code bound;
    if (!transport.socket().is_open()) transport.socket().open(tcp::v4(), bound);
    if (!bound) transport.socket().bind(tcp::endpoint(asio::ip::make_address(source_), 0), bound);
    if (bound) return bound;
    if (auto ec = wait([&](auto handler) {
          transport.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), handler);
        }))
      return ec;
    if (!preamble.empty()) {
      beast::error_code written;
      asio::write(transport.socket(), asio::buffer(preamble), written);
      if (written) return written;
    }
    SSL_set1_host(stream.native_handle(), "127.0.0.1");
    return wait([&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); });
  }

  struct Answer {
    int status = 0;
    std::string body;
  };

  Answer request(http::verb method, const std::string& target, const std::optional<std::string>& bearer,
                 const std::optional<std::string>& route = std::nullopt, const std::string& body = "") {
    beast::ssl_stream<beast::tcp_stream> stream(io, tls_);
    if (connect(stream)) return {};
    return exchange(stream, method, target, bearer, route, body);
  }

  // One request on a connected stream, which stays open when the relay keeps it alive.
  Answer exchange(beast::ssl_stream<beast::tcp_stream>& stream, http::verb method, const std::string& target,
                  const std::optional<std::string>& bearer,
                  const std::optional<std::string>& route = std::nullopt, const std::string& body = "") {
    http::request<http::string_body> message{method, target, 11};
    message.set(http::field::host, "127.0.0.1");
    if (bearer) message.set(http::field::authorization, "Bearer " + *bearer);
    if (route) message.set("X-Brimvale-Route", *route);
    if (method != http::verb::delete_) {
      message.set(http::field::content_type, "application/json");
      message.body() = body;
    }
    message.prepare_payload();
    if (wait([&](auto handler) { http::async_write(stream, message, handler); })) return {};
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (wait([&](auto handler) { http::async_read(stream, buffer, response, handler); })) return {};
    return {static_cast<int>(response.result_int()), response.body()};
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // One request with exactly the given headers (and Host) on a fresh connection;
  // the whole answer, status 0 when none came. `target` goes out as written.
  http::response<http::string_body> fetch(http::verb method, const std::string& target,
                                          const Headers& headers = {}, const std::string& body = "") {
    beast::ssl_stream<beast::tcp_stream> stream(io, tls_);
    if (connect(stream)) return {};
    http::request<http::string_body> message{method, target, 11};
    message.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) message.insert(name, value);
    if (!body.empty()) message.body() = body;
    message.prepare_payload();
    if (wait([&](auto handler) { http::async_write(stream, message, handler); })) return {};
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(4 * 1024 * 1024);
    // The answer to HEAD announces a length but carries no body.
    parser.skip(method == http::verb::head);
    if (wait([&](auto handler) { http::async_read(stream, buffer, parser, handler); })) return {};
    return parser.release();
  }

  // True when the relay closes the connection within the time limit.
  bool closedByRelay(beast::ssl_stream<beast::tcp_stream>& stream, std::chrono::milliseconds limit = 3000ms) {
    char byte = 0;
    std::optional<beast::error_code> result;
    stream.async_read_some(asio::buffer(&byte, 1),
                           [&result](beast::error_code ec, std::size_t) { result = ec; });
    runUntil([&] { return result.has_value(); }, limit);
    if (result) return static_cast<bool>(*result);
    // Still open: end the read before `byte` and `result` go away.
    beast::get_lowest_layer(stream).cancel();
    runUntil([&] { return result.has_value(); }, 5000ms);
    return false;
  }

  asio::io_context io;
  ssl::context tls_{ssl::context::tls_client};
  // Bytes sent on each new connection before the TLS handshake (a load
  // balancer's PROXY header).
  std::string preamble;

 private:
  std::uint16_t port_;
  std::string source_;
};

// A WebSocket to the relay that keeps one read pending (so pings are answered)
// and collects what arrives.
class Socket {
 public:
  explicit Socket(Client& client) : client_(client), stream_(client.io, client.tls_) {}

  // 101 when the relay accepted; otherwise the HTTP status it answered (0 on a transport failure).
  int open(const std::string& deviceID, const std::string& role, const std::string& bearer,
           const std::string& route, bool startReading = true, int receiveBuffer = 0) {
    auto& transport = beast::get_lowest_layer(stream_);
    if (receiveBuffer > 0) {
      transport.socket().open(tcp::v4());
      transport.socket().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    return openWith(
        deviceID, role,
        [bearer, route](websocket::request_type& request) {
          request.set(http::field::authorization, "Bearer " + bearer);
          request.set("X-Brimvale-Route", route);
        },
        startReading);
  }

  // Opens with the credentials `decorate` writes into the opening request (a
  // browser's subprotocols, for example); the answer is kept in `response`.
  int openWith(const std::string& deviceID, const std::string& role,
               std::function<void(websocket::request_type&)> decorate, bool startReading = true) {
    if (client_.connect(stream_.next_layer())) return 0;
    stream_.set_option(websocket::stream_base::decorator(std::move(decorate)));
    stream_.read_message_max(16384);
    const auto target = "/v1/devices/" + deviceID + "/" + role;
    const auto ec =
        client_.wait([&](auto handler) { stream_.async_handshake(response, "127.0.0.1", target, handler); });
    if (ec) return static_cast<int>(response.result_int());
    if (startReading) readNext();
    return 101;
  }

  websocket::response_type response;

  void send(const std::string& text, bool binary = false) {
    const auto ec = trySend(text, binary);
    EXPECT_FALSE(ec) << ec.message();
  }

  // For a socket the relay may be closing meanwhile.
  beast::error_code trySend(const std::string& text, bool binary = false) {
    stream_.binary(binary);
    return client_.wait([&](auto handler) { stream_.async_write(asio::buffer(text), handler); });
  }

  // Sends each text as a message (and TLS record) of its own, all held back by
  // the kernel until the last one is written: they reach the relay together.
  void sendTogether(const std::vector<std::string>& texts) {
    const auto fd = beast::get_lowest_layer(stream_).socket().native_handle();
    int cork = 1;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
    for (const auto& text : texts) send(text);
    cork = 0;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
  }

  // Starts writing without waiting; used to flood a relay.
  void sendInBackground(std::shared_ptr<std::string> text, int times, int* sent) {
    if (times == 0 || ended) return;
    stream_.async_write(asio::buffer(*text), [this, text, times, sent](beast::error_code ec, std::size_t) {
      if (ec) return;
      ++*sent;
      sendInBackground(text, times - 1, sent);
    });
  }

  // The next frame, or nothing when none arrives in time or the socket ended.
  std::optional<std::string> next(std::chrono::milliseconds limit = 5000ms) {
    client_.runUntil([&] { return !inbox.empty() || ended; }, limit);
    if (inbox.empty()) return std::nullopt;
    auto text = inbox.front();
    inbox.pop_front();
    return text;
  }

  // Waits until the relay ends the connection.
  bool waitEnded(std::chrono::milliseconds limit = 5000ms) {
    client_.runUntil([&] { return ended; }, limit);
    return ended;
  }

  // Closes from the client's side, with a close frame, and waits for the end.
  void close() {
    client_.wait([&](auto handler) { stream_.async_close(websocket::close_code::normal, handler); });
    waitEnded();
  }

  // The close code the relay sent (0 when it sent none).
  int closeCode() const { return stream_.reason().code; }

  std::deque<std::string> inbox;
  bool ended = false;
  beast::error_code endedWith;

 private:
  void readNext() {
    stream_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        endedWith = ec;
        return;
      }
      inbox.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      readNext();
    });
  }

  Client& client_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
};

struct Identity {
  explicit Identity(std::string id) : deviceID(std::move(id)) {}
  std::string deviceID;
  std::string agentToken = DeviceCrypto::randomSecret();
  std::string pairToken = DeviceCrypto::randomSecret();
  std::string controllerToken = DeviceCrypto::randomSecret();
  std::string routeToken;

  [[nodiscard]] std::string enrollment(std::int64_t expiresAt) const {
    return boost::json::serialize(boost::json::object{{"deviceID", deviceID},
                                                      {"agentTokenHash", DeviceCrypto::tokenHash(agentToken)},
                                                      {"pairTokenHash", DeviceCrypto::tokenHash(pairToken)},
                                                      {"pairExpiresAt", std::to_string(expiresAt)}});
  }
  [[nodiscard]] std::string claimBody() const {
    return boost::json::serialize(
        boost::json::object{{"controllerTokenHash", DeviceCrypto::tokenHash(controllerToken)}});
  }
};

inline std::string nowPlus(std::int64_t milliseconds) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        milliseconds);
}

inline std::string notice(const std::string& relay, const std::string& peer) {
  return R"({"relay":")" + relay + R"(","peer":")" + peer + "\"}";
}

}  // namespace brimvale::testing
