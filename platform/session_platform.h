#pragma once

// The seam between the lock service and the desktop it runs on. The lock service
// only ever sees what this interface reports, so a new desktop (or a simulated
// one for tests and demos) plugs in here without touching the agent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/session_policy.h"

namespace brimvale::platform {

// What the login session of this process reports about itself. Any field may be
// missing; a session that could not be read at all is reported as no observation.
struct SessionObservation {
  std::optional<std::uint32_t> userID;
  bool onConsole = false;
  // The screen-locked flag; absent when the session does not maintain one.
  std::optional<bool> lockFlag;
  // The session has a lock flag, but what it says now is not known: it has not
  // been heard yet, or its source cannot be believed right now (a status left
  // behind by a locker that is gone). The lock state is then unknown whatever
  // else holds; lockFlag is absent.
  bool lockUndetermined = false;
};

// The user whose session is in front on the console.
struct ConsoleUser {
  std::string name;
  std::uint32_t userID = 0;
};

enum class SessionEvent {
  locked,
  unlocked,
  becameActive,
  resignedActive,
  willSleep,
  didWake,
};

class SessionPlatform {
 public:
  using EventHandler = std::function<void(SessionEvent)>;

  virtual ~SessionPlatform() = default;

  // The own session as it is now; nullopt when there is no readable session.
  virtual std::optional<SessionObservation> observeSession() = 0;
  // nullopt when nobody is logged in on the console (or a greeter is in front).
  virtual std::optional<ConsoleUser> consoleUser() = 0;
  // This process's user id (getuid on a real system).
  virtual std::uint32_t processUserID() = 0;
  // The running operating system's build identifier; nullopt when it cannot be told.
  virtual std::optional<std::string> osBuild() = 0;
  // A human-readable version of the running system; calibration records written by
  // older versions of the agent hold this text instead of the build identifier.
  virtual std::string osVersionDisplay() = 0;
  // Whether synthetic key events can be posted, without prompting anyone.
  virtual bool preflightPostEvent() = 0;
  // Asks for permission to post synthetic key events; true when they can be posted
  // afterwards. No Linux desktop has such a prompt: an X11 session with XTest needs
  // nothing, and elsewhere (Wayland) nothing can grant it, so the default only
  // repeats the preflight. A backend with a real prompt overrides this.
  virtual bool requestPostEventAccess() { return preflightPostEvent(); }
  // Fires one lock trigger; true when it could be fired, not whether anything locked.
  virtual bool fire(LockTrigger trigger) = 0;
  // A calibration request is starting: the user is about to be asked to lock and
  // unlock once. Real desktops ignore this; the simulated one plays the user.
  virtual void calibrationRequested() {}
  // Whether the user's account is known to have no password. A desktop may still
  // put its lock screen up for such an account, yet anyone can dismiss it, so the
  // session is never reported locked. Looked up again with each calibration
  // request; false while not known.
  virtual bool accountWithoutPassword() { return false; }
  // Whether every question the backend has put to the desktop is answered. A
  // backend that asks without waiting reports what it last heard; a command that
  // reads the state once runs the executor until this holds (or briefly), while a
  // running agent never waits and is told of changes through events.
  virtual bool settled() { return true; }
  // Events are delivered on the executor the platform was created with. Setting a
  // new handler (or an empty one) replaces the previous one.
  virtual void setEventHandler(EventHandler handler) = 0;
};

}  // namespace brimvale::platform
