#pragma once

// Small stand-ins for the services around the agent store, so that its tests run
// on one io_context in virtual time: a relay socket fed by the test, an in-memory
// credential item, a scripted lock service and a clock that only moves when the
// test advances it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/agent_ports.h"
#include "core/protocol.h"
#include "relay_client/relay_error.h"

namespace brimvale::testing {

namespace asio = boost::asio;

// A failure with a recognisable text, standing in for a keychain or network error.
class FakeError : public LocalizedError {
 public:
  explicit FakeError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string errorDescription() const override { return text_; }
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Time that only moves when the test says so. Sleepers wake in deadline order.
class VirtualClock final : public AgentClock {
 public:
  explicit VirtualClock(asio::io_context& io) : io_(io) {}

  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    auto entry = std::make_shared<Entry>(io_);
    sleepers_.emplace(now_ + duration, entry);
    co_await entry->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!entry->fired) {
      std::erase_if(sleepers_, [&](const auto& item) { return item.second == entry; });
      throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    }
  }

  std::chrono::nanoseconds jitter() override {
    ++jitterDraws;
    return fixedJitter;
  }

  // Runs everything that is ready, then moves time to the next sleeper's deadline
  // and wakes it; false when nobody sleeps.
  bool step() {
    poll();
    if (sleepers_.empty()) return false;
    auto first = sleepers_.begin();
    now_ = std::max(now_, first->first);
    auto entry = first->second;
    sleepers_.erase(first);
    entry->fired = true;
    entry->timer.cancel();
    poll();
    return true;
  }

  // Runs every handler that is ready. An io_context that ran out of work counts
  // as stopped until restarted, so it is restarted first.
  void poll() {
    io_.restart();
    io_.poll();
  }

  // Steps until `done` holds or `limit` of virtual time has passed.
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::nanoseconds limit = std::chrono::hours(1)) {
    const auto end = now_ + limit;
    poll();
    while (!done()) {
      if (sleepers_.empty() || sleepers_.begin()->first > end) return done();
      step();
    }
    return true;
  }

  [[nodiscard]] std::chrono::nanoseconds now() const { return now_; }

  std::chrono::nanoseconds fixedJitter{0};
  int jitterDraws = 0;

 private:
  struct Entry {
    explicit Entry(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool fired = false;
  };
  asio::io_context& io_;
  std::chrono::nanoseconds now_{0};
  std::multimap<std::chrono::nanoseconds, std::shared_ptr<Entry>> sleepers_;
};

// The relay side of every socket the store opens, shared by all of them.
struct RelayScript {
  // Connections are refused (the first receive fails) while true.
  bool refuse = false;
  // With refuse: the relay answers the upgrade with this HTTP status (0: no answer at all).
  int refuseStatus = 0;
  // Frames the next connection receives before it stays open and idle.
  std::deque<std::string> frames;
  // Then the connection drops when true.
  bool dropAfterFrames = false;
  bool pingFails = false;

  std::vector<std::chrono::nanoseconds> connectTimes;
  std::vector<std::string> sent;
  int pings = 0;
  int closes = 0;
};

class FakeSocket final : public RelayTransport {
 public:
  FakeSocket(asio::io_context& io, std::shared_ptr<RelayScript> script, const VirtualClock* clock)
      : script_(std::move(script)), clock_(clock), wake_(io, asio::steady_timer::time_point::max()) {}

  void connect(const std::string&, const std::string&, const std::string& role, const std::string&,
               const std::string&) override {
    role_ = role;
    script_->connectTimes.push_back(clock_ != nullptr ? clock_->now() : std::chrono::nanoseconds{0});
    connected_ = true;
    refused_ = script_->refuse;
    frames_.assign(script_->frames.begin(), script_->frames.end());
    script_->frames.clear();
    dropAfterFrames_ = script_->dropAfterFrames;
  }

  asio::awaitable<std::string> receive() override {
    for (;;) {
      if (refused_ && script_->refuseStatus != 0)
        throw RelayUpgradeRefused(boost::beast::websocket::error::upgrade_declined, script_->refuseStatus);
      if (!connected_ || refused_)
        throw std::system_error(std::make_error_code(std::errc::connection_refused));
      if (!frames_.empty()) {
        auto text = std::move(frames_.front());
        frames_.pop_front();
        if (!text) fail(ProtocolError::Code::invalidMessage);  // as RelaySocket refuses a frame
        co_return std::move(*text);
      }
      if (dropAfterFrames_) throw std::system_error(std::make_error_code(std::errc::connection_reset));
      wake_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec && !woken_) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
      woken_ = false;
    }
  }

  asio::awaitable<void> send(std::string text) override {
    if (!connected_) throw std::system_error(std::make_error_code(std::errc::not_connected));
    script_->sent.push_back(std::move(text));
    co_return;
  }

  asio::awaitable<void> ping() override {
    ++script_->pings;
    if (script_->pingFails) throw std::system_error(std::make_error_code(std::errc::timed_out));
    co_return;
  }

  void close() override {
    if (connected_) ++script_->closes;
    connected_ = false;
    wake_.cancel();
  }

  // Delivers a frame to a connection that is waiting for one; nullopt stands for
  // a binary or oversized frame, which the socket refuses and the connection survives.
  void deliver(std::optional<std::string> text) {
    frames_.push_back(std::move(text));
    woken_ = true;
    wake_.cancel();
  }

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] const std::string& role() const { return role_; }

 private:
  std::shared_ptr<RelayScript> script_;
  const VirtualClock* clock_;
  asio::steady_timer wake_;
  std::deque<std::optional<std::string>> frames_;
  std::string role_;
  bool connected_ = false;
  bool refused_ = false;
  bool dropAfterFrames_ = false;
  bool woken_ = false;
};

class FakeKeychain final : public CredentialStore {
 public:
  std::optional<AgentCredentials> load() override {
    if (failLoad) throw FakeError("load failed");
    return item;
  }
  void save(const AgentCredentials& credentials) override {
    if (failSave) throw FakeError("save failed");
    item = credentials;
    saves.push_back(credentials);
  }
  void remove() override {
    if (failRemove) throw FakeError("remove failed");
    item.reset();
  }

  std::optional<AgentCredentials> item;
  std::vector<AgentCredentials> saves;
  bool failLoad = false;
  bool failSave = false;
  bool failRemove = false;
};

class FakeRegistry final : public RelayRegistry {
 public:
  asio::awaitable<std::string> enrollPublic(AgentCredentials credentials) override {
    calls.push_back("enrollPublic " + credentials.pairing.relay);
    if (fail) throw FakeError("enroll failed");
    co_return routeToken;
  }
  asio::awaitable<void> enroll(AgentCredentials credentials, std::string) override {
    calls.push_back("enroll " + credentials.pairing.relay);
    if (fail) throw FakeError("enroll failed");
    co_return;
  }
  asio::awaitable<std::string> request(std::string, std::string path, std::string method, std::string,
                                       std::optional<std::string>,
                                       std::map<std::string, std::string>) override {
    calls.push_back(method + " " + path);
    if (fail) throw FakeError("relay unreachable");
    co_return std::string();
  }

  std::vector<std::string> calls;
  bool fail = false;
  std::string routeToken = std::string(43, 'R');
};

class FakeLock final : public LockControl {
 public:
  void refresh() override { ++refreshes; }
  [[nodiscard]] LockView view() const override { return current; }
  asio::awaitable<LockOutcome> lock(std::optional<std::string>, std::optional<std::string>, std::string,
                                    std::int64_t) override {
    ++locks;
    if (outcome == LockOutcome::confirmed) current.state = LockState::locked;
    co_return outcome;
  }
  void beginCalibration() override {}
  void finishCalibration() override {}
  void setOnSleepChange(std::function<void(bool)> callback) override { onSleep = std::move(callback); }
  void setOnChange(std::function<void()> callback) override { onChange = std::move(callback); }

  LockView current{LockState::unlocked, true, true, "calibrated", false, "rev-1"};
  LockOutcome outcome = LockOutcome::confirmed;
  int locks = 0;
  int refreshes = 0;
  std::function<void(bool)> onSleep;
  std::function<void()> onChange;
};

// The notice rule of the relay socket: a JSON object of strings with a "relay" member.
inline bool isRelayNotice(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return false;
  for (const auto& member : value.as_object())
    if (!member.value().is_string()) return false;
  return value.as_object().contains("relay");
}

}  // namespace brimvale::testing
