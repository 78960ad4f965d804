// labels: e2e dbus
// deps: brimvale_relay_client brimvale_keychain brimvale_agent brimvale_test_support
// wrapper: tests/e2e/with-open-session-bus
// timeout: 240
//
// The running agent's D-Bus interface, against a real headless agent (paired with
// this test through a real relay) on a private session bus that lets other
// accounts connect, so that the agent's own check of its caller is what refuses
// them. The tests share one pairing and run in order; the last one revokes.

#include "agent/agent_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base64url.h"
#include "core/crypto.h"
#include "core/l10n.h"
#include "keychain/keychain_store.h"
#include "relay_client/relay_api.h"
#include "tests/support/e2e_harness.h"

namespace brimvale {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// sd_bus_message_dump's text of a message: every header field and every value.
std::string dump(sd_bus_message* message) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&buffer, &size);
  sd_bus_message_dump(message, out, SD_BUS_MESSAGE_DUMP_WITH_HEADER);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// This test's own connection to the session bus: raw calls whose whole answers it
// keeps, and every PropertiesChanged of the agent.
class BusWatcher {
 public:
  BusWatcher() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) throw std::runtime_error("no session bus");
    bus_.reset(raw);
    match(
        "type='signal',sender='app.brimvale.Brimvale',path='/app/brimvale/Brimvale',"
        "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
        signals);
  }

  // The answer (a reply or an error) to one call to the agent, as text.
  std::string call(const char* interface, const char* member,
                   const std::vector<std::string>& arguments = {}) {
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(bus_.get(), &call, AgentBus::serviceName, AgentBus::objectPath, interface,
                                   member);
    for (const auto& argument : arguments) sd_bus_message_append(call, "s", argument.c_str());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call(bus_.get(), call, 60'000'000, &error, &reply);
    sd_bus_message_unref(call);
    std::string text =
        result >= 0 ? dump(reply)
                    : std::string(error.name ? error.name : "") + ": " + (error.message ? error.message : "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return text;
  }

  // Processes what arrives until `done` holds or `limit` passes.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (sd_bus_process(bus_.get(), nullptr) > 0) continue;
      sd_bus_wait(bus_.get(), 50'000);
    }
    return true;
  }

  // Whether a PropertiesChanged since `from` named `name` as changed. The signal
  // carries names only; the new value is read through the checked Get.
  bool changed(std::size_t from, const std::string& name) const {
    for (std::size_t i = from; i < signals.size(); ++i) {
      if (signals[i].find("STRING \"" + name + "\"") != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> signals;

 private:
  void match(const char* rule, std::vector<std::string>& into) {
    if (sd_bus_add_match(bus_.get(), nullptr, rule, &BusWatcher::collect, &into) < 0)
      throw std::runtime_error(std::string("cannot watch ") + rule);
  }
  static int collect(sd_bus_message* message, void* userdata, sd_bus_error*) {
    static_cast<std::vector<std::string>*>(userdata)->push_back(dump(message));
    return 0;
  }

  struct Closer {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
  };
  std::unique_ptr<sd_bus, Closer> bus_;
};

class AgentBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    L10n::setLanguageForTesting("en");
    const char* binary = std::getenv("BRIMVALE_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    paired = std::make_unique<PairedSystem>(binary, "brimvale-bus");
    auto& controller = *paired->controller;
    controller.await(RelayAPI::claim(controller.credentials()));
    controller.connect();
    const auto helloID = newUUID();
    controller.send(boost::json::serialize(toJSON(DeviceCrypto::hello(controller.credentials(), helloID))));
    auto frame = controller.next();
    ASSERT_TRUE(frame) << paired->agent->output();
    ASSERT_EQ(controller.channel().open(*frame).replyTo, helloID);
    // A status request tells the agent who the controller is.
    const auto request = controller.request(MessageKind::statusRequest);
    controller.exchange(controller.channel().seal(request), request.id);
    watcher = std::make_unique<BusWatcher>();
    ASSERT_TRUE(watcher->waitUntil([] {
      auto agent = AgentBus::Client::connect();
      return agent && !AgentBus::text(agent->properties(), "ControllerFingerprint").empty() &&
             agent->properties().at("Controller") != AgentBus::Value(std::map<std::string, std::string>{});
    })) << paired->agent->output();
  }
  static void TearDownTestSuite() {
    watcher.reset();
    paired.reset();
  }

  static AgentBus::Properties properties() {
    auto agent = AgentBus::Client::connect();
    if (!agent) throw std::runtime_error("no agent on the bus");
    return agent->properties();
  }

  // One brimvale-agent command beside the running agent; its exit status and output.
  static std::pair<int, std::string> command(const std::vector<std::string>& arguments,
                                             std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> argv{paired->agentProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto log = paired->folder / ("command-" + std::to_string(++commands) + ".log");
    Process process(argv, paired->agentEnvironment(std::move(environment)), log);
    const int status = process.wait(90s);
    return {status, process.output()};
  }

  // A call from the unprivileged account "nobody", through dbus-send.
  static std::pair<int, std::string> callAsNobody(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534",        "--regid=65534",
                                  "--clear-groups",   "/usr/bin/dbus-send",   "--session",
                                  "--print-reply",    "--reply-timeout=20000"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto log = paired->folder / ("nobody-" + std::to_string(++commands) + ".log");
    Process process(argv, {}, log);
    const int status = process.wait(30s);
    return {status, process.output()};
  }

  static inline std::unique_ptr<PairedSystem> paired;
  static inline std::unique_ptr<BusWatcher> watcher;
  static inline int commands = 0;
};

using AgentBus::flag;
using AgentBus::text;

TEST_F(AgentBusTest, PropertiesMirrorTheAgentAndFollowALock) {
  const auto agent = KeychainStore().load<AgentCredentials>("agent");
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->controllerPublicKey);
  const auto controllerFingerprint = DeviceCrypto::fingerprint(*agent->controllerPublicKey);
  ASSERT_TRUE(controllerFingerprint);
  auto now = properties();
  EXPECT_TRUE(flag(now, "Registered"));
  EXPECT_TRUE(flag(now, "Paired"));
  EXPECT_TRUE(flag(now, "Calibrated"));
  EXPECT_FALSE(flag(now, "HasWindow"));
  EXPECT_EQ(text(now, "Connection"), L10n::text("中继已连接"));
  EXPECT_EQ(text(now, "LockState"), "unlocked");
  EXPECT_EQ(text(now, "DeviceID"), agent->pairing.deviceID);
  EXPECT_EQ(text(now, "Relay"), agent->pairing.relay);
  EXPECT_EQ(text(now, "AgentFingerprint"), DeviceCrypto::fingerprint(agent->pairing.agentPublicKey));
  EXPECT_EQ(text(now, "ControllerFingerprint"), *controllerFingerprint);
  const auto description = std::map<std::string, std::string>{
      {"name", "Test Controller"}, {"model", "Harness"}, {"system", "Linux"}, {"appVersion", "1.0 (1)"}};
  EXPECT_EQ(now.at("Controller"), AgentBus::Value(description));
  EXPECT_GT(std::get<std::int64_t>(now.at("ControllerReceivedAt")), 0);

  // A lock on the session reaches the properties and is announced.
  const auto from = watcher->signals.size();
  paired->session("lock");
  ASSERT_TRUE(watcher->waitUntil([&] { return watcher->changed(from, "LockState"); }))
      << paired->agent->output();
  EXPECT_EQ(watcher->signals.back().find("locked"), std::string::npos) << watcher->signals.back();
  EXPECT_EQ(text(properties(), "LockState"), "locked");

  // `status` shows the running agent's live state, not this process's view.
  auto [status, output] = command({"status"});
  EXPECT_EQ(status, 0) << output;
  for (const auto& line : std::vector<std::string>{
           "Lock state (from the running agent): locked", "Paired: yes", "Registered: yes",
           "Connection: " + L10n::text("中继已连接"), "Test Controller (Harness, Linux, 1.0 (1))",
           "Device identifier: " + agent->pairing.deviceID,
           "Controller fingerprint: " + *controllerFingerprint}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }

  const auto unlockFrom = watcher->signals.size();
  paired->session("unlock");
  ASSERT_TRUE(watcher->waitUntil([&] { return watcher->changed(unlockFrom, "LockState"); }));
  std::tie(status, output) = command({"status"});
  EXPECT_NE(output.find("Lock state (from the running agent): unlocked"), std::string::npos) << output;
}

// A second copy's activation reaches the agent as ShowWindow; the headless agent
// says it has no window, and the copy gives way.
TEST_F(AgentBusTest, ASecondCopysActivationArrivesThroughTheInterface) {
  // dbus-monitor shows every ShowWindow call and every error answer on the bus.
  Process monitor(
      {"/usr/bin/dbus-monitor", "--session", "type='method_call',member='ShowWindow'", "type='error'"}, {},
      paired->folder / "monitor.log");
  const auto answered = [&monitor](std::size_t count) {
    return monitor.waitFor("error_name=app.brimvale.Brimvale1.Error.NoWindow", 10s, count);
  };
  // Calls until the monitor sees one: then it is watching.
  ASSERT_TRUE(watcher->waitUntil([&] {
    EXPECT_NE(watcher->call(AgentBus::interfaceName, "ShowWindow").find(AgentBus::errorNoWindow),
              std::string::npos);
    return monitor.occurrences("member=ShowWindow") > 0;
  })) << monitor.output();
  const auto calls = monitor.occurrences("member=ShowWindow");
  ASSERT_TRUE(answered(calls));

  auto [status, output] = command({"run"});
  EXPECT_EQ(status, 3) << output;
  EXPECT_TRUE(monitor.waitFor("member=ShowWindow", 10s, calls + 1)) << monitor.output();
  EXPECT_TRUE(answered(calls + 1)) << monitor.output();
}

TEST_F(AgentBusTest, AnotherUserIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root (as in CI) to call as another user";
  // The bus itself lets "nobody" in, so the refusal below is the agent's own.
  auto [status, output] = callAsNobody({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.NameHasOwner", "string:app.brimvale.Brimvale"});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("boolean true"), std::string::npos) << output;

  const std::string object = AgentBus::objectPath;
  const std::vector<std::vector<std::string>> calls{
      {"org.freedesktop.DBus.Properties.GetAll", "string:app.brimvale.Brimvale1"},
      {"org.freedesktop.DBus.Properties.Get", "string:app.brimvale.Brimvale1", "string:DeviceID"},
      {"app.brimvale.Brimvale1.Revoke"},
      {"app.brimvale.Brimvale1.BeginCalibration"},
      {"app.brimvale.Brimvale1.ShowWindow"},
  };
  for (const auto& call : calls) {
    std::vector<std::string> arguments{"--dest=app.brimvale.Brimvale", object};
    arguments.insert(arguments.end(), call.begin(), call.end());
    std::tie(status, output) = callAsNobody(arguments);
    SCOPED_TRACE(call.front());
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << output;
    EXPECT_NE(output.find(L10n::text("只有运行 Brimvale 的用户可以使用它的 D-Bus 接口。")), std::string::npos)
        << output;
  }
  // Nothing was done for them.
  const auto now = properties();
  EXPECT_TRUE(flag(now, "Registered"));
  EXPECT_FALSE(flag(now, "CalibrationLockSeen"));
}

// Signals reach every match rule on the bus, the other user's too: what the agent
// announces must tell them nothing beyond which names changed.
TEST_F(AgentBusTest, AnotherUsersListenerLearnsNoValue) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root (as in CI) to listen as another user";
  const auto agent = KeychainStore().load<AgentCredentials>("agent");
  ASSERT_TRUE(agent);
  const auto script = paired->folder / "listen.py";
  {
    std::ofstream out(script);
    out << "import dbus, dbus.mainloop.glib\n"
           "from gi.repository import GLib\n"
           "dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)\n"
           "bus = dbus.SessionBus()\n"
           "def on(interface, changed, invalidated):\n"
           "    print('SIGNAL', interface, repr(dict(changed)), repr(list(invalidated)), flush=True)\n"
           "bus.add_signal_receiver(on, 'PropertiesChanged', 'org.freedesktop.DBus.Properties',\n"
           "                        None, '/app/brimvale/Brimvale')\n"
           "bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',\n"
           "                  'GetId', '', [])\n"
           "print('READY', flush=True)\n"
           "loop = GLib.MainLoop()\n"
           "GLib.timeout_add(60000, loop.quit)\n"
           "loop.run()\n";
  }
  ::chmod(paired->folder.c_str(), 0755);
  ::chmod(script.c_str(), 0644);
  Process listener({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    "/usr/bin/python3", script.string()},
                   {}, paired->folder / "listener.log");
  ASSERT_TRUE(listener.waitFor("READY", 30s)) << listener.output();

  paired->session("lock");
  ASSERT_TRUE(listener.waitFor("LockState", 20s)) << listener.output() << paired->agent->output();
  paired->session("unlock");
  ASSERT_TRUE(listener.waitFor("LockState", 20s, 2)) << listener.output();
  const auto heard = listener.output();
  EXPECT_NE(heard.find("SIGNAL app.brimvale.Brimvale1 {}"), std::string::npos) << heard;
  const std::vector<std::string> values{
      "locked", agent->pairing.deviceID, agent->pairing.relay,
      DeviceCrypto::fingerprint(agent->pairing.agentPublicKey).value_or("?"), "Test Controller"};
  for (const auto& value : values) {
    EXPECT_EQ(heard.find(value), std::string::npos) << value << " reached another user:\n" << heard;
  }
}

// The tokens, keys and secrets of both ends, and every form they could leak in.
std::vector<std::string> secretForms(const AgentCredentials& agent, const ControllerCredentials& controller) {
  std::vector<std::string> forms;
  for (const auto& secret :
       {agent.privateKey, agent.agentToken, agent.pairing.pairSecret, agent.pairing.pairToken,
        agent.pairing.routeToken, agent.controllerTokenHash.value_or(""), controller.privateKey,
        controller.token}) {
    if (secret.size() < 8) continue;
    forms.push_back(secret);
    if (const auto bytes = base64URLDecode(secret)) {
      forms.emplace_back(bytes->begin(), bytes->end());
      std::string hex;
      static constexpr char kDigits[] = "0123456789abcdef";
      for (const auto byte : *bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
      }
      forms.push_back(hex);
      std::string standard = secret;
      for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
      forms.push_back(standard);
    }
  }
  return forms;
}

TEST_F(AgentBusTest, NoAnswerCarriesASecret) {
  const auto agent = KeychainStore().load<AgentCredentials>("agent");
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->controllerTokenHash);
  const auto forms = secretForms(*agent, paired->controller->credentials());
  ASSERT_GE(forms.size(), 8u);

  std::vector<std::string> answers = watcher->signals;
  ASSERT_FALSE(answers.empty());
  const auto all = answers.size();
  answers.push_back(watcher->call("org.freedesktop.DBus.Properties", "GetAll", {AgentBus::interfaceName}));
  answers.push_back(watcher->call("org.freedesktop.DBus.Introspectable", "Introspect"));
  answers.push_back(watcher->call(AgentBus::interfaceName, "ShowWindow"));
  answers.push_back(watcher->call(AgentBus::interfaceName, "FinishCalibration"));
  for (const auto& [name, value] : properties()) {
    answers.push_back(
        watcher->call("org.freedesktop.DBus.Properties", "Get", {AgentBus::interfaceName, name}));
  }
  answers.push_back(command({"status"}).second);
  // The dumps really carry the values (so a secret would show).
  EXPECT_NE(answers[answers.size() - 1].find(agent->pairing.deviceID), std::string::npos);
  ASSERT_NE(answers[all].find(agent->pairing.deviceID), std::string::npos) << answers[all];
  for (const auto& answer : answers) {
    for (const auto& form : forms) {
      ASSERT_EQ(answer.find(form), std::string::npos) << "a secret in:\n" << answer;
    }
  }
}

// Another user who takes the name before the agent starts leaves the agent
// queued behind it; the commands still find the agent among the queued owners.
TEST_F(AgentBusTest, TheCommandsFindTheAgentQueuedBehindAnotherUsersName) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root (as in CI) to take the name as another user";
  const auto script = paired->folder / "squat.py";
  std::ofstream(script) << "import dbus, time\n"
                           "bus = dbus.SessionBus()\n"
                           "while bus.request_name('app.brimvale.Brimvale', dbus.bus.NAME_FLAG_DO_NOT_QUEUE)"
                           " != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:\n"
                           "    time.sleep(0.05)\n"
                           "print('OWNED', flush=True)\n"
                           "time.sleep(120)\n";
  ::chmod(paired->folder.c_str(), 0755);
  ::chmod(script.c_str(), 0644);
  paired->agent.reset();
  {
    Process squatter({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "/usr/bin/python3", script.string()},
                     {}, paired->folder / "squatter.log");
    ASSERT_TRUE(squatter.waitFor("OWNED", 30s)) << squatter.output();
    paired->startAgent();
    const std::string live = L10n::format("锁屏状态（运行中的代理）：%@", {""});
    std::string output;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (output.find(live) == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      output = command({"status"}).second;
    }
    EXPECT_NE(output.find(live), std::string::npos) << output << paired->agent->output();
  }
  // With the other user gone the agent holds the name again.
  EXPECT_TRUE(watcher->waitUntil([] { return AgentBus::Client::connect() != nullptr; }));
}

TEST_F(AgentBusTest, CalibrateGoesThroughTheRunningAgent) {
  std::vector<std::string> argv{paired->agentProgram(), "calibrate"};
  Process calibrate(argv, paired->agentEnvironment(), paired->folder / "calibrate-through.log");
  // The agent's simulated session locks on the calibration request; the user
  // (this test) unlocks once asked to.
  ASSERT_TRUE(calibrate.waitFor("Unlock the screen")) << calibrate.output() << paired->agent->output();
  EXPECT_TRUE(flag(properties(), "CalibrationLockSeen"));
  EXPECT_EQ(text(properties(), "LockState"), "locked");
  paired->session("unlock");
  EXPECT_EQ(calibrate.wait(30s), 0) << calibrate.output();
  EXPECT_NE(calibrate.output().find("Calibrating through the running Brimvale agent."), std::string::npos)
      << calibrate.output();
  EXPECT_TRUE(flag(properties(), "Calibrated"));
  EXPECT_FALSE(flag(properties(), "CalibrationLockSeen"));
}

// Runs last: the pairing ends here.
TEST_F(AgentBusTest, RevokeGoesThroughTheRunningAgent) {
  auto [status, output] = command({"revoke"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find(L10n::text("中继：云端记录已删除。")), std::string::npos) << output;
  EXPECT_FALSE(KeychainStore().load<AgentCredentials>("agent"));
  const auto now = properties();
  EXPECT_FALSE(flag(now, "Registered"));
  EXPECT_FALSE(flag(now, "Paired"));
  EXPECT_EQ(text(now, "DeviceID"), "");
  EXPECT_EQ(text(now, "ControllerFingerprint"), "");
  EXPECT_EQ(text(now, "Connection"), L10n::text("已撤销本机访问"));
  // The agent keeps running, and a second revocation finds nothing.
  EXPECT_NE(watcher->call(AgentBus::interfaceName, "Revoke").find("BOOLEAN false"), std::string::npos);
  std::tie(status, output) = command({"revoke"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find(L10n::text("本机没有可撤销的身份。")), std::string::npos) << output;
}

}  // namespace
}  // namespace brimvale
