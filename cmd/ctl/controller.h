#pragma once

// What the controller verbs (pair, status, lock, devices, forget) share: the index
// of paired devices, the choice of DEVICE, the request-and-reply exchange with an
// agent through the relay, and how failures are reported and mapped to exit codes.
//
// Secrets live only in the Secret Service: each paired device's
// ControllerCredentials is one item whose account is the device identifier; the
// non-secret index of device_index.h lists them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ctl/cli.h"
#include "cmd/ctl/device_index.h"
#include "core/credentials.h"
#include "core/message.h"

namespace brimvale::ctl {

// DEVICE as given (a device identifier, or a name that only one device has), or
// the only paired device when none was given. UsageError otherwise.
DeviceEntry chooseDevice(const std::vector<std::string>& positional);

// The stored credentials of a chosen device; UsageError when the item is gone.
ControllerCredentials loadCredentials(const DeviceEntry& device);

// The agent answered a sealed message, so the pairing is complete: a record whose
// `paired: true` could not be saved when pairing is mended here. Best effort; a
// failure leaves it for the next exchange.
void markPaired(ControllerCredentials credentials);

// Nothing arrived in time (the response window, 12 seconds).
class NoAnswer : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "no answer"; }
};

// A failure as the verbs report it: exit code, error name and localized text.
struct Failure {
  int exitCode = kExitRefused;
  std::string error;
  std::string message;
  std::optional<int> status;  // a relay's HTTP status or a keychain status
};
Failure describeFailure(std::exception_ptr error);
// Prints the failure (one JSON object on standard output with --json, else the
// text on standard error) and returns its exit code.
int report(Streams& streams, bool asJSON, const Failure& failure);

// Runs `work` on a fresh single-threaded io_context until it ends.
void runOnContext(const std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>& work);

// This computer's description, carried in every request.
DeviceInformation localDescription();

// One connection to the relay as the controller of a paired device.
class AgentLink {
 public:
  AgentLink(boost::asio::any_io_executor executor, ControllerCredentials credentials, bool showProgress);
  ~AgentLink();
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  // Sends the pairing hello and waits for the sealed `paired` reply to it.
  boost::asio::awaitable<Message> pair();
  // Seals `request` and waits for the reply of `kind` that answers it.
  boost::asio::awaitable<Message> exchange(Message request, MessageKind kind);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Members shared by status and lock output.
boost::json::object snapshotJSON(const Message& message);
// Plain output shows localized texts; the JSON forms keep the raw wire values.
void printSnapshot(std::ostream& out, const Message& message);
std::string outcomeText(LockOutcome outcome);
boost::json::object deviceJSON(const DeviceInformation& info);
void printDevice(std::ostream& out, const DeviceInformation& info);

}  // namespace brimvale::ctl
