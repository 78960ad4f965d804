#pragma once

// The running agent on the session bus, under the application id. Whoever owns the
// agent role (the lock-file owner, see agent/instance_ownership.h) serves one object
// whose read-only properties mirror the safe part of the store's snapshot, announce
// every change with PropertiesChanged (names only: the values are read with Get or
// GetAll, which check the caller), and whose methods bring the window to the
// front, calibrate and revoke. Nothing it answers ever carries a key, token or
// pairing secret, and it answers only callers of its own user.
//
// The client half is for short-lived processes (`brimvale-agent status`, a second
// copy's activation): it blocks on each call, which the agent itself never does.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "agent/agent_store.h"
#include "core/version.h"

namespace brimvale::AgentBus {

inline constexpr const char* serviceName = BRIMVALE_APP_ID;
inline constexpr const char* objectPath = BRIMVALE_APP_OBJECT_PATH;
inline constexpr const char* interfaceName = BRIMVALE_APP_ID "1";

// The errors the methods answer with, beside org.freedesktop.DBus.Error.AccessDenied
// for a caller of another user.
inline constexpr const char* errorNoWindow = BRIMVALE_APP_ID "1.Error.NoWindow";
inline constexpr const char* errorRefused = BRIMVALE_APP_ID "1.Error.Refused";
inline constexpr const char* errorFailed = BRIMVALE_APP_ID "1.Error.Failed";
// Revoke deleted this computer's identity but the relay still has its record.
inline constexpr const char* errorRelayNotUpdated = BRIMVALE_APP_ID "1.Error.RelayNotUpdated";

// One property value: "b", "x", "s" or "a{ss}" on the bus.
using Value = std::variant<bool, std::int64_t, std::string, std::map<std::string, std::string>>;
using Properties = std::map<std::string, Value>;

// The published properties for one snapshot: only what may be shown to the user.
// Absent values are empty strings, an empty map or 0.
Properties properties(const AgentSnapshot& snapshot, bool hasWindow);

// The agent's side. Lives on the agent executor; every callback runs there.
class Service {
 public:
  virtual ~Service() = default;
  // Leaves the bus (the name goes with the connection).
  virtual void stop() = 0;
};

struct ServiceOptions {
  // Brings the window to the front; called on the agent executor. Empty for the
  // headless agent, which answers ShowWindow with errorNoWindow.
  std::function<void()> showWindow;
};

// Connects to the session bus, exports the object and asks for the name (queued
// behind a copy that is still leaving). Must run on `executor`. Returns nullptr when
// there is no session bus: the agent works without its interface.
std::shared_ptr<Service> serve(boost::asio::any_io_executor executor, std::shared_ptr<AgentStore> store,
                               ServiceOptions options);

// A failed call: the D-Bus error name and its message.
class CallError : public std::runtime_error {
 public:
  CallError(std::string name, const std::string& message)
      : std::runtime_error(message), name_(std::move(name)) {}
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A connection to the running agent. Calls block.
class Client {
 public:
  // The agent on the session bus, when one serves the name and is the lock-file
  // owner `expected` (by default: any current owner of the agent role). nullopt when
  // there is no session bus or no such agent.
  static std::unique_ptr<Client> connect(std::optional<pid_t> expected = std::nullopt);
  virtual ~Client() = default;

  // Throw CallError.
  virtual Properties properties() = 0;
  virtual void call(const std::string& method, std::chrono::seconds timeout = std::chrono::seconds(25)) = 0;
  // Revoke's answer: true when an identity was revoked, false when there was none.
  virtual bool revoke() = 0;
};

// A later copy's activation: asks the agent `agent` (the lock-file owner) to bring
// its window to the front. True when that agent answered, whatever it answered (the
// headless one has no window); false when it cannot be reached on the bus.
bool showWindow(pid_t agent);

// Value accessors that tolerate a missing or differently typed property.
std::string text(const Properties& properties, const std::string& name);
bool flag(const Properties& properties, const std::string& name);

}  // namespace brimvale::AgentBus
