#include "platform/linux/screen_savers.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/linux/bus_message.h"

namespace brimvale::platform {

namespace {

// A screensaver may take seconds (its Lock fades the screen first) or hang
// altogether; the timeout only bounds how long a question stays open.
constexpr std::uint64_t kScreenSaverTimeout = 5'000'000;

// The screensaver services desktops offer on the session bus, in the order they
// are tried: GNOME, the freedesktop name (KDE Plasma, light-locker, others), and
// the Xfce, MATE and Cinnamon forks of the GNOME interface.
//
// Every one of them can be asked to Lock, but none of their GetActive answers
// says that the screen is locked. GNOME Shell (and the old gnome-screensaver),
// xfce4-screensaver, mate-screensaver and cinnamon-screensaver are active whenever
// their curtain is up: also when automatic locking is turned off, and during the
// grace period in which a mouse move removes the curtain without a password. The
// freedesktop name is owned by lockers and by helpers that only offer inhibition
// alike, and whoever owns it can say "active". The desktops that lock behind it
// show their lock elsewhere: KDE Plasma keeps LockedHint, and light-locker locks
// by switching to the greeter, which takes the console from this session. So an
// ActiveChanged is only a reason to look again.
//
// cinnamon-screensaver's Lock takes the message to show on the lock screen and
// refuses a call without it (InvalidArgs); the others take no argument.
struct ScreenSaver {
  const char* name;
  const char* path;
  const char* interface;
  bool lockTakesMessage = false;
};
constexpr std::array<ScreenSaver, 6> kScreenSavers{{
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", "org.xfce.ScreenSaver"},
    {"org.mate.ScreenSaver", "/org/mate/ScreenSaver", "org.mate.ScreenSaver"},
    {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", "org.cinnamon.ScreenSaver", true},
}};

// xscreensaver keeps neither LockedHint nor a GetActive; its logind helper
// xscreensaver-systemd owns this name on the session bus while it runs.
constexpr const char* kXScreenSaver = "org.jwz.XScreenSaver";

}  // namespace

ScreenSavers::ScreenSavers(boost::asio::any_io_executor executor, std::function<void(SessionEvent)> event)
    : event_(std::move(event)),
      bus_(executor, BusLink::Bus::session,
           {[this] { subscribe(); }, [this] { connected(); }, [this] { lost(); }}) {
  static_assert(kServices == kScreenSavers.size());
}

void ScreenSavers::subscribe() {
  // Each screensaver's signal only from whoever owns that screensaver's name,
  // and the bus daemon's word on who owns the names.
  std::set<std::string> names;
  for (const auto& saver : kScreenSavers) {
    if (!names.insert(saver.name).second) continue;
    bus_.subscribe(saver.name, nullptr, saver.interface, "ActiveChanged",
                   [this](sd_bus_message* m) { onActiveChanged(m); });
    bus_.watchName(saver.name, [this](sd_bus_message* m) { onNameOwnerChanged(m); });
  }
  bus_.watchName(kXScreenSaver, [this](sd_bus_message* m) { onNameOwnerChanged(m); });
}

void ScreenSavers::connected() {
  listNames();
  // What the lock service sees may change now that the bus is back.
  event_(SessionEvent::becameActive);
}

// The bus daemon went away: what was learnt over it is forgotten, so that nothing
// stale is reported while it is gone.
void ScreenSavers::lost() {
  presentNames_.clear();
  namesKnown_ = namesPending_ = false;
  refusedLock_ = {};
  event_(SessionEvent::resignedActive);
}

void ScreenSavers::lookUnlessKnown() {
  if (bus_.up() && !namesKnown_) listNames();
}

bool ScreenSavers::xscreensaverRuns() const {
  return presentNames_.contains(kXScreenSaver);
}

// A screensaver's "active" is no lock (see kScreenSavers), but its change is a
// reason to look again.
void ScreenSavers::onActiveChanged(sd_bus_message* message) {
  int active = 0;
  if (sd_bus_message_read(message, "b", &active) < 0) return;
  event_(active != 0 ? SessionEvent::locked : SessionEvent::unlocked);
}

// A screensaver name came, went or changed hands: what was learnt of it is void.
void ScreenSavers::onNameOwnerChanged(sd_bus_message* message) {
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || name == nullptr ||
      after == nullptr) {
    return;
  }
  forget(name);
  if (after[0] != '\0') presentNames_.insert(name);
  event_(SessionEvent::becameActive);
}

void ScreenSavers::forget(std::string_view name) {
  presentNames_.erase(std::string(name));
  for (std::size_t index = 0; index < kScreenSavers.size(); ++index) {
    if (kScreenSavers[index].name == name) refusedLock_[index] = false;
  }
}

// Which screensaver names are on the session bus when it (re)connects; from then
// on NameOwnerChanged keeps the list. Asked again at the next look when the
// question failed.
void ScreenSavers::listNames() {
  if (namesPending_) return;
  namesPending_ = bus_.send(
      bus_.newCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"),
      kScreenSaverTimeout, [this](sd_bus_message* reply) {
        namesPending_ = false;
        char** names = nullptr;
        if (failed(reply) || sd_bus_message_read_strv(reply, &names) < 0 || names == nullptr) return;
        namesKnown_ = true;
        for (char** name = names; *name != nullptr; ++name) {
          for (const auto& saver : kScreenSavers) {
            if (std::string_view(*name) == saver.name) presentNames_.insert(*name);
          }
          if (std::string_view(*name) == kXScreenSaver) presentNames_.insert(*name);
          free(*name);
        }
        free(names);
        event_(SessionEvent::becameActive);
      });
}

// Asks the first screensaver from `first` on that has not refused, without
// waiting for its answer: a Lock may take seconds (the screen fades first), and
// only the observation afterwards tells whether anything locked. Services that
// only offer inhibition refuse (UnknownMethod, NotSupported); such a refusal is
// remembered while that service owns its name, and the next candidate is asked.
bool ScreenSavers::lock(std::size_t first) {
  for (std::size_t index = first; index < kScreenSavers.size(); ++index) {
    const ScreenSaver& saver = kScreenSavers[index];
    if (!presentNames_.contains(saver.name) || refusedLock_[index]) continue;
    // A call that does not start a service that is not running.
    auto call = bus_.newCall(saver.name, saver.path, saver.interface, "Lock");
    if (call) sd_bus_message_set_auto_start(call.get(), 0);
    if (call && saver.lockTakesMessage && sd_bus_message_append(call.get(), "s", "") < 0) continue;
    if (bus_.send(std::move(call), kScreenSaverTimeout,
                  [this, index](sd_bus_message* reply) { lockAnswered(index, reply); })) {
      return true;
    }
  }
  return false;
}

void ScreenSavers::lockAnswered(std::size_t index, sd_bus_message* reply) {
  if (!failed(reply)) return;
  // A service that has not answered yet got the request and may be locking.
  if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY) != 0 ||
      sd_bus_message_is_method_error(reply, SD_BUS_ERROR_TIMEOUT) != 0 ||
      !presentNames_.contains(kScreenSavers[index].name)) {
    return;
  }
  refusedLock_[index] = true;
  lock(index + 1);
}

}  // namespace brimvale::platform
