/*
 * Takes a controller verb from its DEVICE argument to a printed result. The device is picked from
 * the index, its credentials come from the keychain, and an AgentLink running inside runOnContext
 * sends a request and waits for the sealed reply. The link's State holds one socket and one secure
 * channel, both set up on first use and then shared by pair() and exchange(). Errors travel as
 * exceptions until describeFailure sorts them into a Failure, which report prints and turns into
 * the exit code. The formatting functions at the end show a reply either as JSON with raw values
 * or as localized text.
 */
#include "cmd/ctl/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/controller_policy.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/l10n.h"
#include "keychain/keychain_store.h"
#include "platform/local_device_information.h"
#include "relay_client/relay_error.h"
#include "relay_client/relay_socket.h"

namespace brimvale::ctl {

namespace asio = boost::asio;

DeviceEntry chooseDevice(const std::vector<std::string>& positional) {
  if (positional.size() > 1) throw UsageError(L10n::text("只能指定一台设备。"));
  const auto entries = DeviceIndex::load();
  if (positional.empty()) {
    if (entries.size() == 1) return entries.front();
    if (entries.empty()) throw UsageError(L10n::text("没有已配对的设备。请先运行 brimvale-ctl pair。"));
    throw UsageError(L10n::text("已配对多台设备，请指定设备标识或名称（见 brimvale-ctl devices）。"));
  }
  const std::string& wanted = positional.front();
  // Identifiers are compared over the whole list before any name is looked at, so a device that
  // happens to be named like another device's identifier cannot be chosen in its place.
  for (const auto& entry : entries) {
    if (entry.deviceID == wanted) return entry;
  }
  // All matches are collected instead of stopping at the first: two devices named "Office" must
  // end in the request to use an identifier, not in whichever entry comes first in the index.
  std::vector<DeviceEntry> named;
  for (const auto& entry : entries) {
    if (entry.name == wanted) named.push_back(entry);
  }
  if (named.size() == 1) return named.front();
  if (named.size() > 1) throw UsageError(L10n::text("有多台设备使用这个名称，请改用设备标识。"));
  throw UsageError(L10n::format("没有这台已配对的设备：%@", {printable(wanted)}));
}

ControllerCredentials loadCredentials(const DeviceEntry& device) {
  auto credentials = KeychainStore().load<ControllerCredentials>(device.deviceID);
  // An index entry can outlast its keychain item, for instance when forget has deleted the secret
  // but not yet the entry, so an empty result is an expected case and asks for a new pairing.
  if (!credentials) {
    throw UsageError(L10n::format("钥匙串中没有这台设备的凭据：%@。请重新配对。", {device.deviceID}));
  }
  return *credentials;
}

// Works on its own copy, so the caller's record keeps its old `paired` value. A record already
// marked returns at once, which spares the keychain a write after every exchange.
void markPaired(ControllerCredentials credentials) {
  if (credentials.paired) return;
  credentials.paired = true;
  try {
    KeychainStore().save(credentials, credentials.pairing.deviceID);
  } catch (const std::exception&) {
    // Tried again after the next exchange.
  }
}

// ---------------------------------------------------------------------------
// Failures.

Failure describeFailure(std::exception_ptr error) {
  // Rethrowing lets the catch clauses sort the error by its type. The std::exception clause has to
  // stay last, because it would also take NoAnswer and the other types derived from it. Something
  // thrown that is not a std::exception and matches no clause leaves this function as it came.
  try {
    std::rethrow_exception(error);
  } catch (const NoAnswer&) {
    return {kExitUnavailable,
            "unavailable",
            ProtocolError(ProtocolError::Code::unavailable).errorDescription(),
            {}};
  } catch (const UsageError& usage) {
    return {kExitBadInput, "usage", usage.what(), {}};
  } catch (const ProtocolError& protocol) {
    // Refused is the default, and the switch picks out the exceptions to it: codes that blame the
    // link, endpoint or key count as bad input, while `unavailable` shares its exit code with
    // NoAnswer. A new protocol code therefore exits as refused until it is listed here.
    int exitCode = kExitRefused;
    switch (protocol.code()) {
      case ProtocolError::Code::invalidPairing:
      case ProtocolError::Code::expiredPairing:
      case ProtocolError::Code::insecureEndpoint:
      case ProtocolError::Code::invalidKey:
        exitCode = kExitBadInput;
        break;
      case ProtocolError::Code::unavailable:
        exitCode = kExitUnavailable;
        break;
      default:
        break;
    }
    return {exitCode, std::string(protocol.caseName()), protocol.errorDescription(), {}};
  } catch (const RelayError& relay) {
    // The relay's code appears twice, as the error name in text and as the numeric status: 403
    // gives "403" and 403.
    return {kExitRefused, std::to_string(relay.code()), relay.errorDescription(), relay.code()};
  } catch (const KeychainError& keychain) {
    return {kExitRefused, "keychainError", keychain.errorDescription(), keychain.status()};
  } catch (const boost::system::system_error& transport) {
    // A timeout is split off from the other transport errors so that it exits as unavailable, like
    // a missing answer, and not as a refusal.
    if (transport.code() == asio::error::timed_out) {
      return {kExitUnavailable, "timedOut", L10n::text("中继未在规定时间内应答。"), {}};
    }
    return {kExitRefused,
            "transportError",
            L10n::format("无法与中继通信：%@", {std::string(transport.what())}),
            {}};
  } catch (const JSONError& decoding) {
    return {kExitRefused, "jsonError", localizedDescription(decoding), {}};
  } catch (const CryptoError& crypto) {
    return {kExitRefused, "cryptoError", localizedDescription(crypto), {}};
  } catch (const std::exception& other) {
    return {kExitRefused, "error", localizedDescription(other), {}};
  }
}

int report(Streams& streams, bool asJSON, const Failure& failure) {
  if (asJSON) {
    boost::json::object object{{"error", failure.error}, {"message", failure.message}};
    // Present only for relay and keychain failures, the two cases in which describeFailure fills
    // it in.
    if (failure.status) object["status"] = *failure.status;
    streams.out << json::serialize(object) << "\n";
  } else {
    streams.err << failure.message << "\n";
  }
  return failure.exitCode;
}

// Blocks until the coroutine has finished, so `work` and whatever it captures by reference need to
// live only as long as this call. An exception from the coroutine is kept by the completion
// handler and thrown again once run() has returned, which lets callers use an ordinary try block.
void runOnContext(const std::function<asio::awaitable<void>(asio::any_io_executor)>& work) {
  asio::io_context context;
  std::exception_ptr failure;
  asio::co_spawn(context, work(context.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    context.stop();  // leftover timers and socket closes need not finish
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

DeviceInformation localDescription() {
  return LocalDeviceInformation::current();
}

// ---------------------------------------------------------------------------
// The exchange with the agent.

struct AgentLink::State {
  State(asio::any_io_executor executor, ControllerCredentials controller, bool progress)
      : socket(executor), credentials(std::move(controller)), showProgress(progress) {}

  RelaySocket socket;
  ControllerCredentials credentials;
  bool showProgress;
  bool connected = false;
  std::optional<SecureChannel> channel;

  // Derives the channel from our private key and the agent's public key on the first call and
  // keeps it for both sealing and opening. Bad key material therefore shows up at the first call,
  // which pair() and exchange() make before they connect.
  const SecureChannel& secureChannel() {
    if (!channel) {
      channel.emplace(credentials.privateKey, credentials.pairing.agentPublicKey,
                      credentials.pairing.deviceID, SecureChannel::Role::controller);
    }
    return *channel;
  }

  void connect() {
    if (connected) return;
    socket.connect(credentials.pairing.relay, credentials.pairing.deviceID, "controller", credentials.token,
                   credentials.pairing.routeToken);
    // Set only after connect() has returned; if it throws, the flag stays false and a later call
    // tries again.
    connected = true;
  }

  // Overwrites a single terminal line: \r goes back to its start and \033[K erases it. It is
  // written to standard error, which keeps JSON on standard output parseable. Seconds are rounded
  // up, so 11.2 left shows as 12, and a negative rest shows as 0.
  void drawProgress(double remaining) const {
    if (!showProgress) return;
    std::cerr << "\r\033[K"
              << L10n::format("正在等待设备应答……（剩余 %d 秒）",
                              {static_cast<std::int64_t>(std::ceil(std::max(remaining, 0.0)))})
              << std::flush;
  }
  // awaitReply calls this before it returns or throws, so that whatever is printed next starts on
  // an empty line.
  void clearProgress() const {
    if (showProgress) std::cerr << "\r\033[K" << std::flush;
  }

  // Reads frames until the sealed reply of `kind` to the window's request arrives.
  // Relay notices, frames that do not open, stale or misaddressed messages and
  // replies to other requests are skipped. NoAnswer when the window closes.
  asio::awaitable<Message> awaitReply(const ResponseWindow& window, MessageKind kind) {
    using namespace asio::experimental::awaitable_operators;
    constexpr double windowSeconds = 12.0;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      // Counted from the start of the window, not from the start of this loop, so time spent
      // sending is part of the 12 seconds. The timer below waits for the smaller of the rest and
      // one second: after 11.4 seconds it is set to 0.6, and the wait ends at the deadline instead
      // of overshooting it.
      const double remaining = windowSeconds - (Time::uptime() - window.startedAt);
      if (remaining <= 0) {
        clearProgress();
        throw NoAnswer();
      }
      drawProgress(remaining);
      // Wakes at least once a second to redraw the progress line.
      tick.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(std::min(remaining, 1.0))));
      // Alternative 0 is a received frame and alternative 1 the timer. The timer's is a tuple
      // because as_tuple hands over its error code as a value instead of throwing it.
      std::variant<std::string, std::tuple<boost::system::error_code>> result;
      try {
        auto receiving = socket.receive();
        auto ticking = tick.async_wait(asio::as_tuple(asio::use_awaitable));
        // The first of the two to succeed ends the wait and the other is cancelled; both are
        // started afresh on the next round.
        result = co_await (std::move(receiving) || std::move(ticking));
      } catch (const ProtocolError& error) {
        if (error.code() == ProtocolError::Code::invalidMessage) continue;  // a refused frame; the link stays
        clearProgress();
        throw;
      } catch (...) {
        clearProgress();
        throw;
      }
      // The timer won: go round again, which either redraws the progress line or finds the window
      // closed.
      if (result.index() == 1) continue;
      const std::string& frame = std::get<0>(result);
      if (RelaySocket::isNotice(frame)) continue;
      try {
        // The order matters: the frame is opened with the agent's key first, then checked against
        // the device and the current time, and only then compared with the kind and request we
        // wait for. A message that fails any step costs nothing but time, since the loop goes on
        // with the next frame.
        Message message = secureChannel().open(frame);
        message.validate(credentials.pairing.deviceID, Time::now());
        if (message.kind == kind && window.accepts(message.replyTo, Time::uptime())) {
          clearProgress();
          co_return message;
        }
      } catch (const std::exception&) {
        // Not for us, or not sealed by the paired agent: keep waiting.
      }
    }
  }
};

AgentLink::AgentLink(asio::any_io_executor executor, ControllerCredentials credentials, bool showProgress)
    : state_(std::make_unique<State>(std::move(executor), std::move(credentials), showProgress)) {}

// The link can be neither copied nor moved, so state_ is always set here.
AgentLink::~AgentLink() {
  state_->socket.close();
}

asio::awaitable<Message> AgentLink::pair() {
  // The new UUID becomes hello.id, by which the window later recognizes the reply. The hello
  // itself goes out as plain JSON; only the answer has to be sealed.
  const PairHello hello = DeviceCrypto::hello(state_->credentials, newUUID());
  const std::string text = JSONText::encode(toJSON(hello));
  state_->secureChannel();  // a bad agent key fails before anything is sent
  state_->connect();
  // Opened after connecting, so a slow connection does not shorten the wait, and before sending,
  // so no reply can come ahead of it.
  const ResponseWindow window{hello.id, Time::uptime()};
  co_await state_->socket.send(text);
  co_return co_await state_->awaitReply(window, MessageKind::paired);
}

// Sealing comes before connecting, so a request that cannot be sealed opens no connection. The
// reply must name request.id. Further calls on the same link reuse its connection and channel.
asio::awaitable<Message> AgentLink::exchange(Message request, MessageKind kind) {
  const std::string sealed = state_->secureChannel().seal(request);
  state_->connect();
  const ResponseWindow window{request.id, Time::uptime()};
  co_await state_->socket.send(sealed);
  co_return co_await state_->awaitReply(window, kind);
}

// ---------------------------------------------------------------------------
// Output.

namespace {
// Three answers, not two: a value the agent did not send is shown as a dash, distinct from "no".
std::string yesNo(const std::optional<bool>& value) {
  if (!value) return "—";
  return L10n::text(*value ? "是" : "否");
}

std::string stateText(LockState state) {
  switch (state) {
    case LockState::locked:
      return L10n::text("已锁定");
    case LockState::unlocked:
      return L10n::text("未锁定");
    case LockState::unknown:
      // Leaves the switch for the text below, which also covers a value outside the enumeration.
      // Without a default label the compiler can warn when a new state is not handled.
      break;
  }
  return L10n::text("未知");
}
}  // namespace

std::string outcomeText(LockOutcome outcome) {
  switch (outcome) {
    case LockOutcome::confirmed:
      return L10n::text("已锁定，并已确认");
    case LockOutcome::alreadyLocked:
      return L10n::text("屏幕早已锁定");
    case LockOutcome::permissionRequired:
      return L10n::text("设备缺少锁屏所需的权限");
    case LockOutcome::calibrationRequired:
      return L10n::text("设备的锁屏尚未校验");
    case LockOutcome::sessionChanged:
      return L10n::text("设备的会话已变化，未锁定");
    case LockOutcome::unconfirmed:
      return L10n::text("已尝试锁定，但未能确认");
    case LockOutcome::duplicate:
      return L10n::text("这条指令已经处理过，未再次执行");
    case LockOutcome::failed:
      // Shares the final text with any value not listed above.
      break;
  }
  return L10n::text("锁定失败");
}

// Passes the texts on unchanged, since the JSON serializer escapes control characters itself;
// printDevice runs the same texts through printable() first.
boost::json::object deviceJSON(const DeviceInformation& info) {
  return {
      {"name", info.name}, {"model", info.model}, {"system", info.system}, {"appVersion", info.appVersion}};
}

void printDevice(std::ostream& out, const DeviceInformation& info) {
  out << L10n::format("名称：%@", {printable(info.name)}) << "\n"
      << L10n::format("型号：%@", {printable(info.model)}) << "\n"
      << L10n::format("系统：%@", {printable(info.system)}) << "\n"
      << L10n::format("应用版本：%@", {printable(info.appVersion)}) << "\n";
}

// A field missing from the message is left out of the object, not written as null, so readers must
// test for the key. The observation time appears twice, as the raw number and as ISO text.
boost::json::object snapshotJSON(const Message& message) {
  boost::json::object object{{"deviceID", message.deviceID}};
  if (message.state) object["state"] = rawValue(*message.state);
  if (message.revision) object["revision"] = *message.revision;
  if (message.bootID) object["bootID"] = *message.bootID;
  if (message.calibrated) object["calibrated"] = *message.calibrated;
  if (message.accessibilityGranted) object["accessibilityGranted"] = *message.accessibilityGranted;
  if (message.observedAt) {
    object["observedAt"] = *message.observedAt;
    object["observed"] = isoTime(*message.observedAt);
  }
  if (message.deviceInfo) object["device"] = deviceJSON(*message.deviceInfo);
  return object;
}

// Prints the same lines whatever the message holds, with a dash for each missing value; only the
// device block is dropped when there is no device information.
void printSnapshot(std::ostream& out, const Message& message) {
  const auto text = [](const std::optional<std::string>& value) { return value ? printable(*value) : "—"; };
  out << L10n::format("状态：%@", {message.state ? stateText(*message.state) : "—"}) << "\n"
      << L10n::format("修订：%@", {text(message.revision)}) << "\n"
      << L10n::format("启动标识：%@", {text(message.bootID)}) << "\n"
      << L10n::format("已校验：%@", {yesNo(message.calibrated)}) << "\n"
      << L10n::format("辅助功能权限：%@", {yesNo(message.accessibilityGranted)}) << "\n"
      << L10n::format("观察时间：%@", {message.observedAt ? isoTime(*message.observedAt) : "—"}) << "\n";
  if (message.deviceInfo) printDevice(out, *message.deviceInfo);
}

}  // namespace brimvale::ctl
