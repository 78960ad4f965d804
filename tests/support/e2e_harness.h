#pragma once

// Real processes for end-to-end tests and measurements: a child process with its
// output in a log file, and the controller's end of a pairing driven synchronously
// over a real relay socket.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "relay_client/relay_socket.h"

namespace brimvale::e2e {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process whose output goes to a log file.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
          fs::path log)
      : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)), log_(std::move(other.log_)) {}
  Process& operator=(Process&& other) noexcept {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    log_ = std::move(other.log_);
    return *this;
  }
  ~Process() { kill(); }

  // Ends the process with SIGTERM (SIGKILL after five seconds); its exit status.
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    kill();
    return -1;
  }

  // Waits for the process to end by itself.
  int wait(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Waits until the log holds `needle` at least `count` times.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = 20s,
               std::size_t count = 1) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (occurrences(needle) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  [[nodiscard]] std::size_t occurrences(const std::string& needle) const {
    const auto text = readFile(log_);
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
  }
  [[nodiscard]] std::string output() const { return readFile(log_); }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  fs::path log_;
};

// The controller's end, driven synchronously by the test.
class Controller {
 public:
  explicit Controller(ControllerCredentials credentials)
      : credentials_(std::move(credentials)), socket_(io_.get_executor()) {}

  template <class T>
  T await(asio::awaitable<T> operation, std::chrono::seconds limit = 20s) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io_, std::move(operation), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result = std::move(value);
      done = true;
    });
    runUntil([&] { return done; }, limit);
    if (!done) throw std::runtime_error("timed out");
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  void await(asio::awaitable<void> operation, std::chrono::seconds limit = 20s) {
    await(wrap(std::move(operation)), limit);
  }

  void connect() {
    frames_.clear();
    socket_.connect(credentials_.pairing.relay, credentials_.pairing.deviceID, "controller",
                    credentials_.token, credentials_.pairing.routeToken);
    auto generation = ++generation_;
    asio::co_spawn(io_, receiveLoop(generation), [](std::exception_ptr) {});
  }

  void send(const std::string& text) { await(socket_.send(text)); }

  // The next frame that is not a relay notice, or nothing within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = 20s) {
    runUntil([&] { return !frames_.empty(); }, limit);
    if (frames_.empty()) return std::nullopt;
    auto frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // Derived once per key pair and kept, as a real controller does, so a round trip
  // measured here does not include a key agreement.
  [[nodiscard]] const SecureChannel& channel() const {
    const auto keys = credentials_.privateKey + " " + credentials_.pairing.agentPublicKey + " " +
                      credentials_.pairing.deviceID;
    if (!channel_ || channelKeys_ != keys) {
      channel_.emplace(credentials_.privateKey, credentials_.pairing.agentPublicKey,
                       credentials_.pairing.deviceID, SecureChannel::Role::controller);
      channelKeys_ = keys;
    }
    return *channel_;
  }
  [[nodiscard]] Message request(MessageKind kind) const {
    Message message(credentials_.pairing.deviceID, kind, Time::now());
    message.deviceInfo = DeviceInformation{"Test Controller", "Harness", "Linux", "1.0 (1)"};
    return message;
  }
  // Sends a request and returns the reply to it.
  Message exchange(const std::string& sealed, const std::string& id) {
    send(sealed);
    auto frame = next();
    if (!frame) throw std::runtime_error("no reply");
    auto reply = channel().open(*frame);
    if (reply.replyTo != id) throw std::runtime_error("reply to another message");
    return reply;
  }

  ControllerCredentials& credentials() { return credentials_; }

 private:
  static asio::awaitable<int> wrap(asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return 0;
  }

  asio::awaitable<void> receiveLoop(int generation) {
    try {
      for (;;) {
        auto text = co_await socket_.receive();
        if (generation != generation_) co_return;
        if (!RelaySocket::isNotice(text)) frames_.push_back(std::move(text));
      }
    } catch (...) {
    }
  }

  template <class Predicate>
  void runUntil(Predicate done, std::chrono::milliseconds limit) {
    // One handler at a time, so the wait ends as soon as the condition holds; a
    // slice of run_for would always run to its end, since the receive loop keeps
    // the context busy, and add that slice to every exchange.
    const auto end = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (io_.run_one_until(end) == 0 && io_.stopped()) break;  // no work left: nothing can change
    }
  }

  asio::io_context io_;
  ControllerCredentials credentials_;
  RelaySocket socket_;
  std::deque<std::string> frames_;
  int generation_ = 0;
  mutable std::optional<SecureChannel> channel_;
  mutable std::string channelKeys_;
};

// A whole system in one temporary folder: a relay on loopback with a development
// CA, an agent on the simulated session (its control FIFO in the folder) and the
// controller's end, paired and connected. Throws when any step fails.
class PairedSystem {
 public:
  PairedSystem(fs::path bin, const std::string& name) : bin_(std::move(bin)) {
    folder = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fifo = folder / "session-control";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("no FIFO");
    run({relayProgram(), "dev-cert", "--out", (folder / "tls").string()}, {}, "dev-cert.log");
    ::setenv("SSL_CERT_FILE", (folder / "tls" / "ca.pem").c_str(), 1);
    relay = std::make_unique<Process>(
        std::vector<std::string>{relayProgram(), "serve", "--listen", "127.0.0.1:0", "--tls-cert",
                                 (folder / "tls" / "cert.pem").string(), "--tls-key",
                                 (folder / "tls" / "key.pem").string(), "--data", (folder / "data").string(),
                                 "--rate-limit", "0", "--frame-rate", "100000", "--frame-burst", "100000"},
        std::map<std::string, std::string>{}, folder / "relay.out");
    if (!relay->waitFor("listening on ")) throw std::runtime_error("relay: " + relay->output());
    const auto out = relay->output();
    const auto at = out.find("listening on ") + 13;
    const std::string origin = out.substr(at, out.find('\n', at) - at);
    run({relayProgram(), "issue-token", "--data", (folder / "data").string()}, {}, "token");
    // One calibration makes the simulated build acceptable for lock commands.
    run({agentProgram(), "calibrate"}, agentEnvironment({{"BRIMVALE_SIMULATED_UNLOCK_AFTER", "0.3"}}),
        "calibrate.log");
    agent = std::make_unique<Process>(
        std::vector<std::string>{agentProgram(), "pair", "--relay", origin, "--enrollment-token-file",
                                 (folder / "token").string(), "--link-file", (folder / "link").string()},
        agentEnvironment(), folder / "agent.log");
    if (!agent->waitFor("brimvale://pair#")) throw std::runtime_error("agent: " + agent->output());
    auto link = readFile(folder / "link");
    while (!link.empty() && link.back() == '\n') link.pop_back();
    controller =
        std::make_unique<Controller>(DeviceCrypto::newController(PairingPayload::parse(link, Time::now())));
  }
  ~PairedSystem() {
    controller.reset();
    agent.reset();
    relay.reset();
    fs::remove_all(folder);
  }
  PairedSystem(const PairedSystem&) = delete;
  PairedSystem& operator=(const PairedSystem&) = delete;

  [[nodiscard]] std::string relayProgram() const {
    return (bin_ / "cmd" / "relay" / "brimvale-relay").string();
  }
  [[nodiscard]] std::string agentProgram() const {
    return (bin_ / "cmd" / "agent" / "brimvale-agent").string();
  }

  [[nodiscard]] std::map<std::string, std::string> agentEnvironment(
      std::map<std::string, std::string> extra = {}) const {
    extra.emplace("BRIMVALE_SESSION", "simulated");
    extra.emplace("BRIMVALE_SIMULATED_CONTROL", fifo.string());
    extra.emplace("LANGUAGE", "en");
    return extra;
  }

  // Starts the already paired agent again (after it stopped or was killed).
  void startAgent() {
    agent = std::make_unique<Process>(std::vector<std::string>{agentProgram(), "run"}, agentEnvironment(),
                                      folder / "agent.log");
  }

  // Writes one word to the simulated session's control channel.
  void session(const std::string& word) const {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("session control channel unavailable");
    const std::string line = word + "\n";
    const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("session control write failed");
  }

  fs::path folder;
  fs::path fifo;
  std::unique_ptr<Process> relay;
  std::unique_ptr<Process> agent;
  std::unique_ptr<Controller> controller;

 private:
  void run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
           const std::string& log) {
    Process process(argv, environment, folder / log);
    if (process.wait() != 0) throw std::runtime_error(argv[1] + ": " + readFile(folder / log));
  }

  fs::path bin_;
};

}  // namespace brimvale::e2e
