#include "agent/agent_bus.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "agent/instance_ownership.h"
#include "core/crypto.h"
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
constexpr std::uint64_t kDaemonTimeout = 500'000;  // microseconds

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

class BusService final : public Service, public std::enable_shared_from_this<BusService> {
 public:
  BusService(asio::any_io_executor executor, std::shared_ptr<AgentStore> store, ServiceOptions options)
      : executor_(std::move(executor)), store_(std::move(store)), options_(std::move(options)) {}

  ~BusService() override { stop(); }

  bool start() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    bus_.reset(bus);
    // The only calls this connection makes itself go to the bus daemon (a new
    // caller's user); they are answered at once, and a daemon that does not answer
    // must not hold the agent's executor for long.
    sd_bus_set_method_call_timeout(bus, kDaemonTimeout);
    sd_bus_slot* object = nullptr;
    if (sd_bus_add_object_vtable(bus, &object, objectPath, interfaceName, kVtable, this) < 0) return false;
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
    std::vector<char*> names;
    for (auto& name : changed) names.push_back(name.data());
    names.push_back(nullptr);
    // sd-bus reads the new values through the getters, with no caller to check.
    emitting_ = true;
    sd_bus_emit_properties_changed_strv(bus_.get(), objectPath, interfaceName, names.data());
    emitting_ = false;
    // Sent outside sd_bus_process(): the loop must look again at what is queued.
    if (loop_) loop_->kick();
  }

  // Every call and every property read comes from the session bus, whose policy
  // already admits only this user; the sender's user is checked anyway, since a
  // bus configured more openly must still not hand this user's agent to others.
  int refuseOtherUsers(sd_bus_message* message, sd_bus_error* error) {
    if (emitting_) return 0;
    const char* sender = message != nullptr ? sd_bus_message_get_sender(message) : nullptr;
    bool same = false;
    if (sender != nullptr) {
      if (auto known = verdicts_.find(sender); known != verdicts_.end()) {
        same = known->second;
      } else {
        // One round trip to the bus daemon per new caller: unique names are never
        // reused on a bus, so the answer stays true for that caller.
        sd_bus_creds* raw = nullptr;
        const int result = sd_bus_query_sender_creds(message, SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID, &raw);
        CredsPtr creds(raw);
        const auto user = result >= 0 ? userOf(creds.get()) : std::nullopt;
        same = user && *user == ::geteuid();
        if (user) {
          if (verdicts_.size() >= 256) verdicts_.clear();
          verdicts_.emplace(sender, same);
        }
        if (loop_) loop_->kick();
      }
    }
    if (same) return 0;
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            L10n::text("只有运行 Brimvale 的用户可以使用它的 D-Bus 接口。").c_str());
  }

  static BusService& self(void* userdata) { return *static_cast<BusService*>(userdata); }

  static int getProperty(sd_bus* bus, const char*, const char*, const char* property, sd_bus_message* reply,
                         void* userdata, sd_bus_error* error) {
    auto& service = self(userdata);
    if (const int refused = service.refuseOtherUsers(sd_bus_get_current_message(bus), error); refused < 0)
      return refused;
    const auto found = service.current_.find(property);
    if (found == service.current_.end())
      return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, property);
    return appendValue(reply, found->second);
  }

  static int onShowWindow(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    auto& service = self(userdata);
    if (const int refused = service.refuseOtherUsers(message, error); refused < 0) return refused;
    if (!service.options_.showWindow) {
      return sd_bus_error_set(error, errorNoWindow,
                              L10n::text("这个 Brimvale 代理没有窗口（它是 brimvale-agent）。").c_str());
    }
    service.options_.showWindow();
    return sd_bus_reply_method_return(message, "");
  }

  // The lock service's calibration steps; a refusal goes back to the caller only,
  // a success publishes through the lock service.
  static int calibrationStep(sd_bus_message* message, void* userdata, sd_bus_error* error, bool begin) {
    auto& service = self(userdata);
    if (const int refused = service.refuseOtherUsers(message, error); refused < 0) return refused;
    try {
      if (begin) {
        service.store_->lockService().beginCalibration();
      } else {
        service.store_->lockService().finishCalibration();
      }
    } catch (...) {
      return sd_bus_error_set(error, errorRefused, localizedDescription(std::current_exception()).c_str());
    }
    return sd_bus_reply_method_return(message, "");
  }
  static int onBeginCalibration(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    return calibrationStep(message, userdata, error, true);
  }
  static int onFinishCalibration(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    return calibrationStep(message, userdata, error, false);
  }

  // Answered when the store's revocation has finished (the relay call may take
  // its whole deadline); the executor goes on meanwhile.
  static int onRevoke(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    auto& service = self(userdata);
    if (const int refused = service.refuseOtherUsers(message, error); refused < 0) return refused;
    auto& store = *service.store_;
    if (!store.credentials()) return sd_bus_reply_method_return(message, "b", 0);
    if (store.busy()) {
      return sd_bus_error_set(error, errorRefused, L10n::text("Brimvale 正忙，请稍后再试。").c_str());
    }
    SdBusMessagePtr call(sd_bus_message_ref(message));
    asio::co_spawn(service.executor_, store.revoke(),
                   [weak = service.weak_from_this(), call = std::move(call)](const std::exception_ptr&) {
                     if (auto alive = weak.lock()) alive->answerRevoke(call.get());
                   });
    return 1;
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

  static const sd_bus_vtable kVtable[];

  asio::any_io_executor executor_;
  std::shared_ptr<AgentStore> store_;
  ServiceOptions options_;
  SdBusPtr bus_;
  SdBusSlotPtr object_;
  std::shared_ptr<SdBusLoop> loop_;
  Properties current_;
  std::map<std::string, bool> verdicts_;
  bool emitting_ = false;
};

#define BRIMVALE_PROPERTY(name, signature) \
  SD_BUS_PROPERTY(name, signature, BusService::getProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE)

const sd_bus_vtable BusService::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    BRIMVALE_PROPERTY("Connection", "s"),
    BRIMVALE_PROPERTY("LockState", "s"),
    BRIMVALE_PROPERTY("Calibrated", "b"),
    BRIMVALE_PROPERTY("CalibrationMessage", "s"),
    BRIMVALE_PROPERTY("CalibrationLockSeen", "b"),
    BRIMVALE_PROPERTY("Busy", "b"),
    BRIMVALE_PROPERTY("Error", "s"),
    BRIMVALE_PROPERTY("Registered", "b"),
    BRIMVALE_PROPERTY("Paired", "b"),
    BRIMVALE_PROPERTY("Relay", "s"),
    BRIMVALE_PROPERTY("DeviceID", "s"),
    BRIMVALE_PROPERTY("DeviceName", "s"),
    BRIMVALE_PROPERTY("AgentFingerprint", "s"),
    BRIMVALE_PROPERTY("ControllerFingerprint", "s"),
    BRIMVALE_PROPERTY("Controller", "a{ss}"),
    BRIMVALE_PROPERTY("ControllerReceivedAt", "x"),
    BRIMVALE_PROPERTY("HasWindow", "b"),
    SD_BUS_METHOD("ShowWindow", "", "", BusService::onShowWindow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("BeginCalibration", "", "", BusService::onBeginCalibration, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("FinishCalibration", "", "", BusService::onFinishCalibration, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Revoke", "", "b", BusService::onRevoke, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

#undef BRIMVALE_PROPERTY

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
  const auto& credentials = snapshot.credentials;
  std::map<std::string, std::string> controller;
  if (const auto& information = snapshot.controllerInformation) {
    controller = {{"name", information->name},
                  {"model", information->model},
                  {"system", information->system},
                  {"appVersion", information->appVersion}};
  }
  // Only identifiers and descriptions: the private key, the agent and route tokens
  // and the pairing secret stay inside the store.
  return {
      {"Connection", snapshot.connection},
      {"LockState", std::string(rawValue(snapshot.lock.state))},
      {"Calibrated", snapshot.lock.calibrated},
      {"CalibrationMessage", snapshot.lock.calibrationMessage},
      {"CalibrationLockSeen", snapshot.lock.sawCalibrationLock},
      {"Busy", snapshot.busy},
      {"Error", snapshot.error.value_or("")},
      {"Registered", credentials && credentials->registered},
      {"Paired", credentials && credentials->controllerPublicKey.has_value()},
      {"Relay", credentials ? credentials->pairing.relay : std::string()},
      {"DeviceID", credentials ? credentials->pairing.deviceID : std::string()},
      {"DeviceName", credentials ? credentials->pairing.name : std::string()},
      {"AgentFingerprint", credentials
                               ? DeviceCrypto::fingerprint(credentials->pairing.agentPublicKey).value_or("")
                               : std::string()},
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

std::unique_ptr<Client> Client::connect(std::optional<pid_t> expected) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return nullptr;
  SdBusPtr bus(raw);
  sd_bus_creds* rawCreds = nullptr;
  if (sd_bus_get_name_creds(
          bus.get(), serviceName,
          SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID | SD_BUS_CREDS_UNIQUE_NAME, &rawCreds) < 0)
    return nullptr;
  CredsPtr creds(rawCreds);
  pid_t pid = 0;
  const char* unique = nullptr;
  if (sd_bus_creds_get_pid(creds.get(), &pid) < 0 || sd_bus_creds_get_unique_name(creds.get(), &unique) < 0)
    return nullptr;
  // Only this user's agent, and only the one that owns the agent role: whoever
  // else holds the name is not talked to.
  if (userOf(creds.get()) != ::geteuid()) return nullptr;
  if (expected) {
    if (pid != *expected) return nullptr;
  } else {
    const auto holders = InstanceOwnership::runningAgents();
    if (std::none_of(holders.begin(), holders.end(),
                     [pid](const InstanceOwnership::RunningCopy& copy) { return copy.pid == pid; }))
      return nullptr;
  }
  return std::make_unique<BusClient>(std::move(bus), unique);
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
