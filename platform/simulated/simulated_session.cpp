/*
 * Plays a login session in memory: the settings double as its live state, which lock triggers,
 * direct calls and words read from a FIFO all change through the same methods. State changes at
 * once, while the matching event is posted to the executor and reaches the handler later. Delayed
 * work, meaning posted events and the unlock timer, holds a weak reference to a shared flag and
 * does nothing once the session is gone. A calibration request arms one automatic unlock, which
 * the next lock starts.
 */
#include "platform/simulated/simulated_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace brimvale::platform {

namespace asio = boost::asio;

namespace {

// Keeps unset apart from set but empty: an empty trigger list clears the defaults, an unset one
// leaves them.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Names that match no trigger are skipped, and duplicates collapse in the set. Items are not
// trimmed, so a space after a comma becomes part of the name.
std::set<LockTrigger> parseTriggers(const std::string& text) {
  std::set<LockTrigger> result;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (auto trigger = fromRawValue<LockTrigger>(item)) result.insert(*trigger);
  }
  return result;
}

}  // namespace

SimulatedSession::Settings SimulatedSession::fromEnvironment() {
  Settings settings;
  if (auto triggers = environment("BRIMVALE_SIMULATED_TRIGGERS")) {
    settings.firing = parseTriggers(*triggers);
    settings.locking = settings.firing;
  }
  if (auto preflight = environment("BRIMVALE_SIMULATED_PREFLIGHT")) settings.preflight = *preflight != "0";
  if (auto locked = environment("BRIMVALE_SIMULATED_LOCKED")) settings.locked = *locked == "1";
  if (auto build = environment("BRIMVALE_SIMULATED_BUILD")) settings.build = *build;
  if (auto after = environment("BRIMVALE_SIMULATED_UNLOCK_AFTER")) {
    char* end = nullptr;
    const double seconds = std::strtod(after->c_str(), &end);
    // Rejects text without a leading number, negatives, NaN and anything from a day up, leaving
    // automatic unlocking off. "1.5" becomes 1500 ms; text after the number is ignored.
    if (end != after->c_str() && seconds >= 0 && seconds < 86400) {
      settings.unlockAfterCalibration = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    }
  }
  if (auto path = environment("BRIMVALE_SIMULATED_CONTROL")) {
    // Consulted only when the control variable is unset, so setting that variable to an empty
    // value turns the channel off.
    settings.controlPath = *path;
  } else if (auto runtime = environment("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    settings.controlPath = *runtime + "/brimvale-simulated-session";
  }
  return settings;
}

SimulatedSession::SimulatedSession(asio::any_io_executor executor, Settings settings)
    : executor_(executor), settings_(std::move(settings)), unlockTimer_(executor) {}

// Clears the flag before closing the channel, so a handler that still runs sees a dead session.
SimulatedSession::~SimulatedSession() {
  *alive_ = false;
  if (control_) {
    boost::system::error_code ignored;
    control_->close(ignored);
  }
}

void SimulatedSession::startControlChannel() {
  if (settings_.controlPath.empty()) return;
  const char* path = settings_.controlPath.c_str();
  struct stat info {};
  // lstat examines a symbolic link itself rather than its target, so a link at this path fails the
  // FIFO test.
  if (lstat(path, &info) == 0) {
    // Only ever reuse our own kind of file; anything else at that path is left alone.
    if (!S_ISFIFO(info.st_mode)) return;
  } else if (mkfifo(path, 0600) != 0 && errno != EEXIST) {
    return;
  }
  // Opening for reading and writing keeps the FIFO from reporting end-of-file
  // whenever the last writer closes it.
  const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  control_ = std::make_unique<asio::posix::stream_descriptor>(executor_, fd);
  readControl();
}

// Keeps exactly one read outstanding, each completion starting the next. The handler owns a shared
// reference, so the session and its read buffer outlive the pending read. An error ends the chain.
void SimulatedSession::readControl() {
  control_->async_read_some(
      asio::buffer(readBuffer_),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
        if (error || !*self->alive_) return;
        // A read may end in the middle of a word: "unl" waits here until "ock" and a newline
        // arrive, and one read may also carry several words.
        self->controlBuffer_.append(self->readBuffer_.data(), size);
        std::size_t newline = 0;
        while ((newline = self->controlBuffer_.find('\n')) != std::string::npos) {
          std::string word = self->controlBuffer_.substr(0, newline);
          self->controlBuffer_.erase(0, newline + 1);
          while (!word.empty() && (word.back() == '\r' || word.back() == ' ')) word.pop_back();
          self->control(word);
        }
        // A writer that never sends a newline must not grow the buffer forever.
        if (self->controlBuffer_.size() > 1024) self->controlBuffer_.clear();
        self->readControl();
      });
}

std::optional<SessionObservation> SimulatedSession::observeSession() {
  if (!settings_.hasSession) return std::nullopt;
  SessionObservation observation;
  observation.userID = processUserID();
  observation.onConsole = settings_.onConsole;
  if (settings_.reportsLockFlag) observation.lockFlag = settings_.locked;
  return observation;
}

std::optional<ConsoleUser> SimulatedSession::consoleUser() {
  // The offset guarantees an ID different from this process's own, which is what marks the console
  // as someone else's.
  if (!settings_.ownsConsole) return ConsoleUser{"someone-else", processUserID() + 1};
  return ConsoleUser{"simulated", processUserID()};
}

std::uint32_t SimulatedSession::processUserID() {
  return settings_.userID != 0 ? settings_.userID : static_cast<std::uint32_t>(getuid());
}

std::optional<std::string> SimulatedSession::osBuild() {
  return settings_.build;
}

std::string SimulatedSession::osVersionDisplay() {
  return settings_.versionDisplay;
}

bool SimulatedSession::preflightPostEvent() {
  return settings_.preflight;
}

// Records the request before any check, so refused triggers show up in requested() too. The result
// says whether the trigger fired: one in firing but not in locking returns true and leaves the
// session unlocked. onFire runs inline after lock(), thus before the handler hears of the lock,
// whose event is only posted.
bool SimulatedSession::fire(LockTrigger trigger) {
  requested_.push_back(trigger);
  if (!settings_.firing.contains(trigger)) return false;
  if (trigger == LockTrigger::keyShortcut && !settings_.preflight) return false;
  if (settings_.locking.contains(trigger)) lock();
  if (onFire) onFire(trigger);
  return true;
}

void SimulatedSession::calibrationRequested() {
  // Without a configured delay this disarms, so lock() may dereference the delay whenever the flag
  // is set, provided the settings are not changed in between.
  unlockArmed_ = settings_.unlockAfterCalibration.has_value();
}

void SimulatedSession::setEventHandler(EventHandler handler) {
  handler_ = std::move(handler);
}

void SimulatedSession::lock() {
  const bool changed = !settings_.locked;
  settings_.locked = true;
  if (changed) emit(SessionEvent::locked);
  // Tested even when the session was already locked: no event is sent then, but the unlock is
  // still scheduled.
  if (unlockArmed_) {
    // The simulated user answers a calibration request: unlock after the delay.
    unlockArmed_ = false;
    // Setting a new expiry cancels an earlier wait, whose handler then gets an error and returns
    // without unlocking.
    unlockTimer_.expires_after(*settings_.unlockAfterCalibration);
    unlockTimer_.async_wait(
        [alive = std::weak_ptr<bool>(alive_), this](const boost::system::error_code& error) {
          auto token = alive.lock();
          if (error || !token || !*token) return;
          unlock();
        });
  }
}

void SimulatedSession::unlock() {
  const bool changed = settings_.locked;
  settings_.locked = false;
  // An unlock of an open session stays silent, so a timer firing after a manual unlock announces
  // nothing twice.
  if (changed) emit(SessionEvent::unlocked);
}

void SimulatedSession::sleep() {
  emit(SessionEvent::willSleep);
}

void SimulatedSession::wake() {
  emit(SessionEvent::didWake);
}

// Unlike lock(), this announces itself even if the session was already active.
void SimulatedSession::becomeActive() {
  settings_.onConsole = true;
  emit(SessionEvent::becameActive);
}

void SimulatedSession::resignActive() {
  settings_.onConsole = false;
  emit(SessionEvent::resignedActive);
}

bool SimulatedSession::control(const std::string& word) {
  if (word == "lock") {
    lock();
  } else if (word == "unlock") {
    unlock();
  } else if (word == "sleep") {
    sleep();
  } else if (word == "wake") {
    wake();
  } else if (word == "activate") {
    becomeActive();
  } else if (word == "resign") {
    resignActive();
  } else {
    return false;
  }
  return true;
}

// The handler is looked up at delivery, not at posting, so an event already queued goes to
// whichever handler is set by then, or is dropped if there is none.
void SimulatedSession::emit(SessionEvent event) {
  // Events reach the listener on the executor, never inline, like a real desktop's.
  asio::post(executor_, [alive = std::weak_ptr<bool>(alive_), this, event] {
    auto token = alive.lock();
    if (!token || !*token || !handler_) return;
    handler_(event);
  });
}

}  // namespace brimvale::platform
