#pragma once

// Drives an sd-bus connection from an Asio executor: the bus's file descriptor is
// watched for the events sd-bus asks for, its timeout runs on a steady timer, and
// sd_bus_process() is called on the executor whenever either fires. Signal and
// match callbacks therefore run on the executor, never on another thread. When the
// connection ends (the bus daemon went away), the loop stops and says so once.

#include <systemd/sd-bus.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brimvale::platform {

struct SdBusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SdBusMessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SdBusSlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SdBusPtr = std::unique_ptr<sd_bus, SdBusDeleter>;
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageDeleter>;
using SdBusSlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotDeleter>;

// An sd_bus_error that frees itself.
struct SdBusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  SdBusError() = default;
  SdBusError(const SdBusError&) = delete;
  SdBusError& operator=(const SdBusError&) = delete;
  ~SdBusError() { sd_bus_error_free(&error); }
  [[nodiscard]] bool has(const char* name) const { return sd_bus_error_has_name(&error, name) != 0; }
  [[nodiscard]] std::string name() const { return error.name != nullptr ? error.name : ""; }
};

class SdBusLoop : public std::enable_shared_from_this<SdBusLoop> {
 public:
  // Takes a reference of its own on the bus. `closed` runs on the executor, as a
  // task of its own, once the connection has ended; never after stop().
  SdBusLoop(boost::asio::any_io_executor executor, sd_bus* bus, std::function<void()> closed = {});
  ~SdBusLoop();

  // Starts watching; call once.
  void start();
  // Processes whatever is pending soon. Call after every blocking sd_bus_call:
  // messages that arrived during the call wait in sd-bus's queue, where no file
  // descriptor event would announce them.
  void kick();
  // Stops watching; pending waits complete without effect.
  void stop();

 private:
  void run();
  void arm();
  void lose();

  boost::asio::any_io_executor executor_;
  sd_bus* bus_;
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::steady_timer timer_;
  std::function<void()> closed_;
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
  bool kickPending_ = false;
};

}  // namespace brimvale::platform
