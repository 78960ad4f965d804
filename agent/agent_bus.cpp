#include "agent/agent_bus.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>
#include <vector>

#include "agent/instance_ownership.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "core/protocol.h"
#include "platform/linux/sd_bus_loop.h"

namespace brimvale::AgentBus {

namespace asio = boost::asio;
using platform::SdBusError;
using platform::SdBusLoop;
using platform::SdBusMessagePtr;
using platform::SdBusPtr;
using platform::SdBusSlotPtr;

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct CredsDeleter {
  void operator()(sd_bus_creds* creds) const { sd_bus_creds_unref(creds); }
};
using CredsPtr = std::unique_ptr<sd_bus_creds, CredsDeleter>;

// The user a message's sender or a name's owner runs as; nullopt when the bus does
// not tell. dbus-daemon reports the user of the connecting socket.
std::optional<uid_t> userOf(sd_bus_creds* creds) {
  uid_t uid = 0;
  if (creds == nullptr) return std::nullopt;
  if (sd_bus_creds_get_euid(creds, &uid) >= 0 || sd_bus_creds_get_uid(creds, &uid) >= 0) return uid;
  return std::nullopt;
}

int appendValue(sd_bus_message* reply, const Value& value) {
  if (const auto* yes = std::get_if<bool>(&value)) return sd_bus_message_append(reply, "b", *yes ? 1 : 0);
  if (const auto* number = std::get_if<std::int64_t>(&value))
    return sd_bus_message_append(reply, "x", *number);
  if (const auto* string = std::get_if<std::string>(&value))
    return sd_bus_message_append(reply, "s", string->c_str());
  const auto& entries = std::get<std::map<std::string, std::string>>(value);
  int result = sd_bus_message_open_container(reply, 'a', "{ss}");
  for (auto it = entries.begin(); result >= 0 && it != entries.end(); ++it) {
    result = sd_bus_message_append(reply, "{ss}", it->first.c_str(), it->second.c_str());
  }
  return result < 0 ? result : sd_bus_message_close_container(reply);
}

// The published properties and the methods, with their D-Bus signatures: one list
// for the introspection data, Get and GetAll.
struct Member {
  const char* name;
  const char* signature;
};
constexpr Member kPropertyList[] = {
    {"Connection", "s"},
    {"LockState", "s"},
    {"Calibrated", "b"},
    {"CalibrationMessage", "s"},
    {"CalibrationLockSeen", "b"},
    {"Busy", "b"},
    {"Error", "s"},
    {"Registered", "b"},
    {"Paired", "b"},
    {"Relay", "s"},
    {"DeviceID", "s"},
    {"DeviceName", "s"},
    {"AgentFingerprint", "s"},
    {"ControllerFingerprint", "s"},
    {"Controller", "a{ss}"},
    {"ControllerReceivedAt", "x"},
    {"HasWindow", "b"},
};
// Name and output signature; none takes arguments.
constexpr Member kMethodList[] = {
    {"ShowWindow", ""}, {"BeginCalibration", ""}, {"FinishCalibration", ""}, {"Revoke", "b"}};

constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
// Calls from one caller held while its user is being asked for; more are refused.
constexpr std::size_t kPendingLimit = 32;

std::string introspection() {
  std::string xml =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
      " <interface name=\"org.freedesktop.DBus.Peer\">\n"
      "  <method name=\"Ping\"/>\n"
      "  <method name=\"GetMachineId\"><arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/></method>\n"
      " </interface>\n"
      " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
      "  <method name=\"Introspect\"><arg name=\"data\" type=\"s\" direction=\"out\"/></method>\n"
      " </interface>\n"
      " <interface name=\"org.freedesktop.DBus.Properties\">\n"
      "  <method name=\"Get\"><arg name=\"interface_name\" direction=\"in\" type=\"s\"/>"
      "<arg name=\"property_name\" direction=\"in\" type=\"s\"/><arg name=\"value\" direction=\"out\" "
      "type=\"v\"/></method>\n"
      "  <method name=\"GetAll\"><arg name=\"interface_name\" direction=\"in\" type=\"s\"/>"
      "<arg name=\"props\" direction=\"out\" type=\"a{sv}\"/></method>\n"
      "  <method name=\"Set\"><arg name=\"interface_name\" direction=\"in\" type=\"s\"/>"
      "<arg name=\"property_name\" direction=\"in\" type=\"s\"/><arg name=\"value\" direction=\"in\" "
      "type=\"v\"/></method>\n"
      "  <signal name=\"PropertiesChanged\"><arg type=\"s\" name=\"interface_name\"/>"
      "<arg type=\"a{sv}\" name=\"changed_properties\"/><arg type=\"as\" name=\"invalidated_properties\"/>"
      "</signal>\n"
      " </interface>\n";
  xml += std::string(" <interface name=\"") + interfaceName + "\">\n";
  for (const auto& method : kMethodList) {
    xml += std::string("  <method name=\"") + method.name + "\">";
    if (method.signature[0] != '\0')
      xml += std::string("<arg type=\"") + method.signature + "\" direction=\"out\"/>";
    xml += "</method>\n";
  }
  for (const auto& property : kPropertyList) {
    xml += std::string("  <property name=\"") + property.name + "\" type=\"" + property.signature +
           "\" access=\"read\"><annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" "
           "value=\"invalidates\"/></property>\n";
  }
  xml += " </interface>\n</node>\n";
  return xml;
}

// Appends one "sv" dictionary entry.
int appendEntry(sd_bus_message* message, const std::string& name, const char* signature, const Value& value) {
  int result = sd_bus_message_open_container(message, 'e', "sv");
  if (result >= 0) result = sd_bus_message_append(message, "s", name.c_str());
  if (result >= 0) result = sd_bus_message_open_container(message, 'v', signature);
  if (result >= 0) result = appendValue(message, value);
  if (result >= 0) result = sd_bus_message_close_container(message);
  return result < 0 ? result : sd_bus_message_close_container(message);
}

class BusService final : public Service, public std::enable_shared_from_this<BusService> {
 public:
  BusService(asio::any_io_executor executor, std::shared_ptr<AgentStore> store, ServiceOptions options)
      : executor_(std::move(executor)), store_(std::move(store)), options_(std::move(options)) {}

  ~BusService() override { stop(); }

  bool start() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    bus_.reset(bus);
    // The object's own dispatch rather than an sd-bus vtable: a call from a caller
    // whose user is not known yet waits, without blocking, for the bus daemon to
    // tell it, and every interface (Properties included) goes through that check.
    sd_bus_slot* object = nullptr;
    if (sd_bus_add_object(bus, &object, objectPath, &BusService::onMessage, this) < 0) return false;
    object_.reset(object);
    // Queued: a copy that just gave up the role may still be leaving the bus; the
    // name follows the lock file's owner as soon as it has gone.
    if (sd_bus_request_name_async(bus, nullptr, serviceName, SD_BUS_NAME_QUEUE, nullptr, nullptr) < 0)
      return false;
    loop_ = std::make_shared<SdBusLoop>(executor_, bus);
    loop_->start();
    store_->subscribe([weak = weak_from_this()](const std::shared_ptr<const AgentSnapshot>& snapshot) {
      if (auto self = weak.lock()) self->update(*snapshot);
    });
    return true;
  }

  void stop() override {
    if (loop_) loop_->stop();
    loop_.reset();
    pending_.clear();
    object_.reset();
    bus_.reset();
  }

 private:
  void update(const AgentSnapshot& snapshot) {
    auto next = properties(snapshot, static_cast<bool>(options_.showWindow));
    std::vector<std::string> changed;
    for (const auto& [name, value] : next) {
      if (!current_.contains(name) || current_.at(name) != value) changed.push_back(name);
    }
    current_ = std::move(next);
    if (changed.empty() || !bus_) return;
    // The signal names what changed and carries no value: on a bus that admits
    // other users their match rules would receive it too, while the values come
    // only through Get and GetAll, which check the caller's user.
    sd_bus_message* raw = nullptr;
    int result = sd_bus_message_new_signal(bus_.get(), &raw, objectPath, kProperties, "PropertiesChanged");
    SdBusMessagePtr signal(raw);
    if (result >= 0) result = sd_bus_message_append(signal.get(), "s", interfaceName);
    if (result >= 0) result = sd_bus_message_append(signal.get(), "a{sv}", 0);
    if (result >= 0) result = sd_bus_message_open_container(signal.get(), 'a', "s");
    for (const auto& property : kPropertyList) {
      if (result < 0) break;
      if (std::find(changed.begin(), changed.end(), property.name) == changed.end()) continue;
      result = sd_bus_message_append(signal.get(), "s", property.name);
    }
    if (result >= 0) result = sd_bus_message_close_container(signal.get());
    if (result >= 0) sd_bus_send(bus_.get(), signal.get(), nullptr);
    // Sent outside sd_bus_process(): the loop must look again at what is queued.
    if (loop_) loop_->kick();
  }

  static int onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
    // sd-bus answers Peer itself; it carries nothing of the agent.
    if (sd_bus_message_is_method_call(message, kPeer, nullptr)) return 0;
    static_cast<BusService*>(userdata)->admit(message);
    return 1;
  }

  // Every call comes from the session bus, whose policy already admits only this
  // user; the caller's user is checked anyway, since a bus configured more openly
  // must still not hand this user's agent to others. Unique names are never reused
  // on a bus, so one answer of the bus daemon per caller stands.
  void admit(sd_bus_message* message) {
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr) {
      refuse(message);
      return;
    }
    if (const auto known = verdicts_.find(sender); known != verdicts_.end()) {
      if (known->second) {
        dispatch(message);
      } else {
        refuse(message);
      }
      return;
    }
    auto& waiting = pending_[sender];
    if (!waiting) {
      waiting = std::make_unique<Waiting>();
      waiting->service = this;
      waiting->sender = sender;
    }
    if (waiting->calls.size() >= kPendingLimit) {
      sd_bus_reply_method_errorf(message, SD_BUS_ERROR_LIMITS_EXCEEDED, "%s",
                                 L10n::text("Brimvale 正忙，请稍后再试。").c_str());
      return;
    }
    waiting->calls.emplace_back(sd_bus_message_ref(message));
    if (waiting->query) return;
    sd_bus_slot* query = nullptr;
    const int result = sd_bus_call_method_async(
        bus_.get(), &query, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", &BusService::onCallerUser, waiting.get(), "s", sender);
    waiting->query.reset(query);
    if (result < 0) decide(sender, std::nullopt);
  }

  static int onCallerUser(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto& waiting = *static_cast<Waiting*>(userdata);
    std::uint32_t uid = 0;
    std::optional<uid_t> user;
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &uid) > 0)
      user = uid;
    // decide() ends `waiting` (sd-bus keeps its slot alive through this callback).
    const std::string sender = waiting.sender;
    waiting.service->decide(sender, user);
    return 0;
  }

  // Answers (or refuses) every call held for `sender` now that its user is known
  // (nullopt: the daemon could not tell, and nothing is decided for later).
  void decide(const std::string& sender, std::optional<uid_t> user) {
    auto node = pending_.extract(sender);
    const bool same = user && *user == ::geteuid();
    if (user) {
      if (verdicts_.size() >= 256) verdicts_.clear();
      verdicts_.emplace(sender, same);
    }
    if (!node.empty()) {
      for (auto& message : node.mapped()->calls) {
        if (same) {
          dispatch(message.get());
        } else {
          refuse(message.get());
        }
      }
    }
    if (loop_) loop_->kick();
  }

  void refuse(sd_bus_message* message) {
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_ACCESS_DENIED, "%s",
                               L10n::text("只有运行 Brimvale 的用户可以使用它的 D-Bus 接口。").c_str());
  }

  void dispatch(sd_bus_message* message) {
    SdBusError error;
    int result = 0;
    try {
      result = answer(message, &error.error);
    } catch (...) {
      result = sd_bus_error_set(&error.error, SD_BUS_ERROR_FAILED,
                                localizedDescription(std::current_exception()).c_str());
    }
    if (result < 0) {
      if (!sd_bus_error_is_set(&error.error)) sd_bus_error_set_errno(&error.error, result);
      sd_bus_reply_method_error(message, &error.error);
    }
  }

  // Answers one admitted call; a negative result with `error` set becomes the error
  // reply. Revoke answers later, when the store's revocation has finished.
  int answer(sd_bus_message* message, sd_bus_error* error) {
    if (sd_bus_message_is_method_call(message, kIntrospectable, "Introspect")) {
      return sd_bus_reply_method_return(message, "s", introspection().c_str());
    }
    if (sd_bus_message_is_method_call(message, kProperties, nullptr)) return answerProperties(message, error);
    if (sd_bus_message_is_method_call(message, interfaceName, "ShowWindow")) {
      if (!options_.showWindow) {
        return sd_bus_error_set(error, errorNoWindow,
                                L10n::text("这个 Brimvale 代理没有窗口（它是 brimvale-agent）。").c_str());
      }
      options_.showWindow();
      return sd_bus_reply_method_return(message, "");
    }
    const bool begin = sd_bus_message_is_method_call(message, interfaceName, "BeginCalibration");
    if (begin || sd_bus_message_is_method_call(message, interfaceName, "FinishCalibration")) {
      // A refusal goes back to the caller only; a success publishes through the
      // lock service.
      try {
        if (begin) {
          store_->lockService().beginCalibration();
        } else {
          store_->lockService().finishCalibration();
        }
      } catch (...) {
        return sd_bus_error_set(error, errorRefused, localizedDescription(std::current_exception()).c_str());
      }
      return sd_bus_reply_method_return(message, "");
    }
    if (sd_bus_message_is_method_call(message, interfaceName, "Revoke")) return revoke(message, error);
    return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s.%s",
                             sd_bus_message_get_interface(message), sd_bus_message_get_member(message));
  }

  int answerProperties(sd_bus_message* message, sd_bus_error* error) {
    const char* interface = nullptr;
    int result = sd_bus_message_read(message, "s", &interface);
    if (result < 0) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Expected an interface name");
    const bool ours = std::string_view(interface) == interfaceName;
    if (sd_bus_message_is_method_call(message, kProperties, "GetAll")) {
      sd_bus_message* raw = nullptr;
      result = sd_bus_message_new_method_return(message, &raw);
      SdBusMessagePtr reply(raw);
      if (result >= 0) result = sd_bus_message_open_container(reply.get(), 'a', "{sv}");
      for (const auto& property : kPropertyList) {
        if (result < 0 || !ours) break;
        result = appendEntry(reply.get(), property.name, property.signature, current_.at(property.name));
      }
      if (result >= 0) result = sd_bus_message_close_container(reply.get());
      return result < 0 ? result : sd_bus_send(nullptr, reply.get(), nullptr);
    }
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0)
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Expected a property name");
    const auto* property =
        std::find_if(std::begin(kPropertyList), std::end(kPropertyList),
                     [name](const Member& member) { return std::string_view(member.name) == name; });
    if (!ours || property == std::end(kPropertyList)) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "Unknown property %s.%s", interface,
                               name);
    }
    if (sd_bus_message_is_method_call(message, kProperties, "Set")) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_PROPERTY_READ_ONLY, "Property %s is read-only", name);
    }
    if (!sd_bus_message_is_method_call(message, kProperties, "Get")) {
      return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method");
    }
    sd_bus_message* raw = nullptr;
    result = sd_bus_message_new_method_return(message, &raw);
    SdBusMessagePtr reply(raw);
    if (result >= 0) result = sd_bus_message_open_container(reply.get(), 'v', property->signature);
    if (result >= 0) result = appendValue(reply.get(), current_.at(property->name));
    if (result >= 0) result = sd_bus_message_close_container(reply.get());
    return result < 0 ? result : sd_bus_send(nullptr, reply.get(), nullptr);
  }

  // Answered when the store's revocation has finished (the relay call may take
  // its whole deadline); the executor goes on meanwhile.
  int revoke(sd_bus_message* message, sd_bus_error* error) {
    auto& store = *store_;
    if (!store.credentials()) return sd_bus_reply_method_return(message, "b", 0);
    if (store.busy())
      return sd_bus_error_set(error, errorRefused, L10n::text("Brimvale 正忙，请稍后再试。").c_str());
    SdBusMessagePtr call(sd_bus_message_ref(message));
    asio::co_spawn(executor_, store.revoke(),
                   [weak = weak_from_this(), call = std::move(call)](const std::exception_ptr&) {
                     if (auto alive = weak.lock()) alive->answerRevoke(call.get());
                   });
    return 0;
  }

  void answerRevoke(sd_bus_message* call) {
    if (!bus_) return;
    const auto& store = *store_;
    if (store.credentials()) {
      sd_bus_reply_method_errorf(call, errorFailed, "%s", store.error().value_or("").c_str());
    } else if (store.error()) {
      sd_bus_reply_method_errorf(call, errorRelayNotUpdated, "%s", store.error()->c_str());
    } else {
      sd_bus_reply_method_return(call, "b", 1);
    }
    if (loop_) loop_->kick();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<AgentStore> store_;
  ServiceOptions options_;
  SdBusPtr bus_;
  SdBusSlotPtr object_;
  std::shared_ptr<SdBusLoop> loop_;
  Properties current_;
  std::map<std::string, bool> verdicts_;
  // Calls of callers whose user the bus daemon is being asked for, with that query.
  struct Waiting {
    BusService* service = nullptr;
    std::string sender;
    std::vector<SdBusMessagePtr> calls;
    SdBusSlotPtr query;
  };
  std::map<std::string, std::unique_ptr<Waiting>> pending_;
};

// --- the client ------------------------------------------------------------------

CallError callError(const SdBusError& error, int result) {
  if (error.error.name != nullptr) {
    return CallError(error.error.name, error.error.message != nullptr ? error.error.message : "");
  }
  return CallError("", std::strerror(-result));
}

Value readValue(sd_bus_message* reply) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(reply, &type, &contents) < 0 || type != SD_BUS_TYPE_VARIANT ||
      contents == nullptr)
    throw CallError("", "unexpected property value");
  const std::string signature = contents;
  if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, contents) < 0)
    throw CallError("", "unexpected property value");
  Value value;
  int result = 0;
  if (signature == "b") {
    int yes = 0;
    result = sd_bus_message_read(reply, "b", &yes);
    value = yes != 0;
  } else if (signature == "x") {
    std::int64_t number = 0;
    result = sd_bus_message_read(reply, "x", &number);
    value = number;
  } else if (signature == "s") {
    const char* string = nullptr;
    result = sd_bus_message_read(reply, "s", &string);
    value = std::string(string != nullptr ? string : "");
  } else if (signature == "a{ss}") {
    std::map<std::string, std::string> entries;
    result = sd_bus_message_enter_container(reply, 'a', "{ss}");
    const char* key = nullptr;
    const char* text = nullptr;
    while (result >= 0 && (result = sd_bus_message_read(reply, "{ss}", &key, &text)) > 0) entries[key] = text;
    if (result >= 0) result = sd_bus_message_exit_container(reply);
    value = std::move(entries);
  } else {
    result = sd_bus_message_skip(reply, contents);
  }
  if (result < 0 || sd_bus_message_exit_container(reply) < 0)
    throw CallError("", "unexpected property value");
  return value;
}

class BusClient final : public Client {
 public:
  BusClient(SdBusPtr bus, std::string owner) : bus_(std::move(bus)), owner_(std::move(owner)) {}

  Properties properties() override {
    auto reply = send(kProperties, "GetAll", std::chrono::seconds(25), interfaceName);
    Properties result;
    auto* message = reply.get();
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) throw CallError("", "unexpected reply");
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(message, "s", &name) < 0) throw CallError("", "unexpected reply");
      const std::string key = name;
      result[key] = readValue(message);
      if (sd_bus_message_exit_container(message) < 0) throw CallError("", "unexpected reply");
    }
    return result;
  }

  void call(const std::string& method, std::chrono::seconds timeout) override {
    send(interfaceName, method.c_str(), timeout, nullptr);
  }

  bool revoke() override {
    // The relay's part of a revocation has a deadline of its own; this waits past it.
    auto reply = send(interfaceName, "Revoke", std::chrono::seconds(60), nullptr);
    int revoked = 0;
    if (sd_bus_message_read(reply.get(), "b", &revoked) < 0) throw CallError("", "unexpected reply");
    return revoked != 0;
  }

 private:
  SdBusMessagePtr send(const char* interface, const char* method, std::chrono::seconds timeout,
                       const char* argument) {
    sd_bus_message* raw = nullptr;
    int result =
        sd_bus_message_new_method_call(bus_.get(), &raw, owner_.c_str(), objectPath, interface, method);
    SdBusMessagePtr call(raw);
    if (result >= 0 && argument != nullptr) result = sd_bus_message_append(call.get(), "s", argument);
    SdBusError error;
    sd_bus_message* reply = nullptr;
    if (result >= 0) {
      const auto usec = static_cast<std::uint64_t>(std::chrono::microseconds(timeout).count());
      result = sd_bus_call(bus_.get(), call.get(), usec, &error.error, &reply);
    }
    if (result < 0) throw callError(error, result);
    return SdBusMessagePtr(reply);
  }

  SdBusPtr bus_;
  // The verified agent's unique connection name: calls reach that process even if
  // the well-known name moves meanwhile.
  std::string owner_;
};

}  // namespace

Properties properties(const AgentSnapshot& snapshot, bool hasWindow) {
  const PairingStatus& pairing = snapshot.pairing;
  std::map<std::string, std::string> controller;
  if (const auto& information = snapshot.controllerInformation) {
    controller = {{"name", information->name},
                  {"model", information->model},
                  {"system", information->system},
                  {"appVersion", information->appVersion}};
  }
  // Only identifiers and descriptions; the pairing link stays off the bus too.
  return {
      {"Connection", snapshot.connection},
      {"LockState", std::string(rawValue(snapshot.lock.state))},
      {"Calibrated", snapshot.lock.calibrated},
      {"CalibrationMessage", snapshot.lock.calibrationMessage},
      {"CalibrationLockSeen", snapshot.lock.sawCalibrationLock},
      {"Busy", snapshot.busy},
      {"Error", snapshot.error.value_or("")},
      {"Registered", pairing.registered()},
      {"Paired", pairing.stage == PairingStage::paired},
      {"Relay", pairing.relay},
      {"DeviceID", pairing.deviceID},
      {"DeviceName", pairing.deviceName},
      {"AgentFingerprint", pairing.agentFingerprint.value_or("")},
      {"ControllerFingerprint", snapshot.controllerFingerprint.value_or("")},
      {"Controller", std::move(controller)},
      {"ControllerReceivedAt", snapshot.controllerInformationReceivedAt.value_or(0)},
      {"HasWindow", hasWindow},
  };
}

std::shared_ptr<Service> serve(asio::any_io_executor executor, std::shared_ptr<AgentStore> store,
                               ServiceOptions options) {
  auto service = std::make_shared<BusService>(std::move(executor), std::move(store), std::move(options));
  if (!service->start()) return nullptr;
  return service;
}

namespace {

// Every connection that asked for the name, its primary owner first. On a bus that
// admits other users one of them may have taken the name before the agent did;
// the agent then waits in this queue.
std::vector<std::string> queuedOwners(sd_bus* bus) {
  SdBusError error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListQueuedOwners", &error.error, &raw, "s", serviceName) < 0)
    return {};
  SdBusMessagePtr reply(raw);
  std::vector<std::string> owners;
  if (sd_bus_message_enter_container(reply.get(), 'a', "s") < 0) return {};
  const char* name = nullptr;
  while (sd_bus_message_read(reply.get(), "s", &name) > 0) owners.emplace_back(name);
  return owners;
}

}  // namespace

std::unique_ptr<Client> Client::connect(std::optional<pid_t> expected) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return nullptr;
  SdBusPtr bus(raw);
  // Only this user's agent, and only the one that owns the agent role: whoever
  // else holds or waits for the name is not talked to. The role's owner is looked
  // for among all who asked for the name, not only its primary owner, which
  // anyone on the bus may be.
  const auto holders = expected ? std::vector<InstanceOwnership::RunningCopy>{{*expected, std::nullopt}}
                                : InstanceOwnership::runningAgents();
  for (const auto& owner : queuedOwners(bus.get())) {
    sd_bus_creds* rawCreds = nullptr;
    if (sd_bus_get_name_creds(bus.get(), owner.c_str(),
                              SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID, &rawCreds) < 0)
      continue;
    CredsPtr creds(rawCreds);
    pid_t pid = 0;
    if (sd_bus_creds_get_pid(creds.get(), &pid) < 0 || userOf(creds.get()) != ::geteuid()) continue;
    if (std::any_of(holders.begin(), holders.end(),
                    [pid](const InstanceOwnership::RunningCopy& copy) { return copy.pid == pid; }))
      return std::make_unique<BusClient>(std::move(bus), owner);
  }
  return nullptr;
}

bool showWindow(pid_t agent) {
  auto client = Client::connect(agent);
  if (!client) return false;
  try {
    client->call("ShowWindow", std::chrono::seconds(5));
  } catch (const CallError& error) {
    return error.name() == errorNoWindow;
  }
  return true;
}

std::string text(const Properties& properties, const std::string& name) {
  const auto found = properties.find(name);
  if (found == properties.end()) return {};
  const auto* value = std::get_if<std::string>(&found->second);
  return value != nullptr ? *value : std::string();
}

bool flag(const Properties& properties, const std::string& name) {
  const auto found = properties.find(name);
  if (found == properties.end()) return false;
  const auto* value = std::get_if<bool>(&found->second);
  return value != nullptr && *value;
}

}  // namespace brimvale::AgentBus
