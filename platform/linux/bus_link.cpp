#include "platform/linux/bus_link.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/linux/bus_message.h"

namespace brimvale::platform {

namespace asio = boost::asio;

namespace {

// A lost bus is reconnected after a pause that doubles up to a few seconds.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{8000};

}  // namespace

// A call on its way. Freed by sd-bus with its slot, possibly after the link (the
// loop keeps the bus alive a little longer), so it reaches nothing else.
struct BusLink::PendingCall {
  PendingCall(BusLink& link, MessageHandler handler)
      : generation(link.generation_),
        currentGeneration(&link.generation_),
        delay(&link.delay_),
        done(std::move(handler)),
        inFlight(link.inFlight_) {
    ++*inFlight;
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() { --*inFlight; }

  std::uint64_t generation;
  const std::uint64_t* currentGeneration;
  std::chrono::milliseconds* delay;
  MessageHandler done;
  std::shared_ptr<std::size_t> inFlight;
};

BusLink::BusLink(asio::any_io_executor executor, Bus bus, Hooks hooks)
    : executor_(executor), which_(bus), hooks_(std::move(hooks)), retry_(executor), delay_(kFirstRetry) {}

BusLink::~BusLink() {
  *alive_ = false;
  disconnect();
}

void BusLink::connect() {
  sd_bus* raw = nullptr;
  // Opening only connects the socket and queues the greeting; nothing here waits
  // for the bus daemon.
  const int result = which_ == Bus::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
  if (result < 0) {
    sd_bus_unref(raw);
    retryLater();
    return;
  }
  bus_.reset(raw);
  ++generation_;
  loop_ = std::make_shared<SdBusLoop>(executor_, raw, [this, alive = std::weak_ptr<bool>(alive_)] {
    auto token = alive.lock();
    if (token && *token) lose();
  });
  if (hooks_.subscribe) hooks_.subscribe();
  loop_->start();
  everConnected_ = true;
  if (hooks_.connected) hooks_.connected();
}

void BusLink::subscribe(const char* sender, const char* path, const char* interface, const char* member,
                        MessageHandler handler) {
  auto& stored = handlers_.emplace_back(std::make_unique<MessageHandler>(std::move(handler)));
  sd_bus_slot* slot = nullptr;
  if (bus_ && sd_bus_match_signal_async(bus_.get(), &slot, sender, path, interface, member,
                                        &BusLink::signalled, nullptr, stored.get()) >= 0) {
    matches_.emplace_back(slot);
  }
}

void BusLink::watchName(const char* name, MessageHandler handler) {
  const std::string rule = std::string(
                               "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                               "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                           name + "'";
  auto& stored = handlers_.emplace_back(std::make_unique<MessageHandler>(std::move(handler)));
  sd_bus_slot* slot = nullptr;
  if (bus_ && sd_bus_add_match_async(bus_.get(), &slot, rule.c_str(), &BusLink::signalled, nullptr,
                                     stored.get()) >= 0) {
    matches_.emplace_back(slot);
  }
}

int BusLink::signalled(sd_bus_message* message, void* data, sd_bus_error*) {
  (*static_cast<MessageHandler*>(data))(message);
  return 0;
}

bool BusLink::send(SdBusMessagePtr call, std::uint64_t timeout, MessageHandler done) {
  if (!call || !bus_) return false;
  auto pending = std::make_unique<PendingCall>(*this, std::move(done));
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_async(bus_.get(), &slot, call.get(), &BusLink::answered, pending.get(), timeout) < 0) {
    return false;
  }
  // The bus owns the slot from here on and frees the call with it.
  sd_bus_slot_set_destroy_callback(slot, [](void* data) { delete static_cast<PendingCall*>(data); });
  pending.release();
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  loop_->kick();
  return true;
}

int BusLink::answered(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* pending = static_cast<PendingCall*>(data);
  if (pending->generation != *pending->currentGeneration) return 0;
  // An answer shows the connection works: the next loss starts the pauses afresh.
  if (!failed(reply)) *pending->delay = kFirstRetry;
  pending->done(reply);
  return 0;
}

void BusLink::retryLater() {
  retry_.expires_after(delay_);
  delay_ = std::min(delay_ * 2, kLongestRetry);
  retry_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& error) {
    auto token = alive.lock();
    if (!error && token && *token && !bus_) connect();
  });
}

void BusLink::disconnect() {
  retry_.cancel();
  matches_.clear();
  handlers_.clear();
  if (loop_) loop_->stop();
  loop_.reset();
  bus_.reset();
  ++generation_;
}

// The bus daemon went away: the owner forgets everything learnt over it, so that
// nothing stale is reported while it is gone, and a new connection is tried.
void BusLink::lose() {
  disconnect();
  if (hooks_.lost) hooks_.lost();
  retryLater();
}

}  // namespace brimvale::platform
