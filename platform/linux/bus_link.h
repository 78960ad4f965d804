#pragma once

// One connection to the system or the session bus, watched by an SdBusLoop on the
// executor and opened again, after a pause that doubles up to a few seconds, when
// the bus daemon goes away. The thread of the executor never waits for another
// process: calls are sent asynchronously and their answers arrive on the executor.

#include <systemd/sd-bus.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/linux/sd_bus_loop.h"

namespace brimvale::platform {

class BusLink {
 public:
  enum class Bus { system, session };
  using MessageHandler = std::function<void(sd_bus_message*)>;

  // What the owner of the link does as connections come and go; all run on the
  // executor.
  struct Hooks {
    // A connection was opened and is not watched yet: add its subscriptions.
    std::function<void()> subscribe;
    // The connection is watched: ask what is to be known over it.
    std::function<void()> connected;
    // The connection ended and is closed; another is tried after a pause.
    std::function<void()> lost;
  };

  BusLink(boost::asio::any_io_executor executor, Bus bus, Hooks hooks);
  ~BusLink();
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  // Opens the first connection; call once.
  void start() { connect(); }

  [[nodiscard]] bool up() const { return bus_ != nullptr; }
  // Whether a connection was ever made (a session bus may not exist at all).
  [[nodiscard]] bool everConnected() const { return everConnected_; }
  // Whether every call sent has been answered (or given up).
  [[nodiscard]] bool settled() const { return *inFlight_ == 0; }

  // Signals are matched on their sender's well-known name: the bus daemon
  // resolves it to the name's current owner, so a signal from any other
  // connection never reaches the handler. Only while connected; a new connection
  // subscribes again (see Hooks::subscribe).
  void subscribe(const char* sender, const char* path, const char* interface, const char* member,
                 MessageHandler handler);
  // NameOwnerChanged for one name, from the bus daemon only.
  void watchName(const char* name, MessageHandler handler);

  // A method call to fill in and send; nullptr while not connected or when the
  // arguments do not fit the signature.
  template <class... Args>
  SdBusMessagePtr newCall(const char* destination, const char* path, const char* interface,
                          const char* member, const char* signature = nullptr, Args... args) {
    sd_bus_message* raw = nullptr;
    if (!bus_ || sd_bus_message_new_method_call(bus_.get(), &raw, destination, path, interface, member) < 0) {
      return nullptr;
    }
    SdBusMessagePtr call(raw);
    if (signature != nullptr && sd_bus_message_append(raw, signature, args...) < 0) return nullptr;
    return call;
  }

  // Sends a call without waiting; `done` gets the answer (an error message when it
  // failed or timed out) on the executor, unless the connection ended meanwhile.
  // False when it could not be sent: then `done` never runs.
  bool send(SdBusMessagePtr call, std::uint64_t timeout, MessageHandler done);

 private:
  struct PendingCall;

  void connect();
  void addMatch(sd_bus_slot** slot, MessageHandler handler);
  void retryLater();
  void disconnect();
  void lose();

  static int signalled(sd_bus_message* message, void* data, sd_bus_error* error);
  static int answered(sd_bus_message* reply, void* data, sd_bus_error* error);

  boost::asio::any_io_executor executor_;
  const Bus which_;
  Hooks hooks_;
  SdBusPtr bus_;
  std::shared_ptr<SdBusLoop> loop_;
  std::vector<std::unique_ptr<MessageHandler>> handlers_;
  std::vector<SdBusSlotPtr> matches_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds delay_;
  // Answers that belong to an earlier connection are dropped.
  std::uint64_t generation_ = 0;
  bool everConnected_ = false;
  std::shared_ptr<std::size_t> inFlight_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brimvale::platform
