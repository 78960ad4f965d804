#pragma once

// Only one copy of the agent runs per user account. claim() decides at start-up,
// before anything else of the agent exists, whether this process may become the
// agent. The agent is whoever holds the exclusive lock on "host-instance.lock" in
// "$XDG_DATA_HOME/Brimvale": a running copy that holds it, when older, wins
// outright, and the lock itself settles any remaining race. A process of the same
// program that does not hold the lock (`brimvale-agent status`, or `pair` still
// waiting for its token) is not an agent and never counts.
// A copy that gives way asks the winner to come to the front: first over the
// session bus when the caller passes a way to (the programs pass the agent's D-Bus
// interface, which sits above this file and checks that the name's owner is the
// lock holder; the desktop app shows its window, the headless agent answers that it
// has none). When the winner cannot be reached that way (there is no session bus,
// or it has not taken its name yet), one datagram to the socket
// "host-instance.activate" beside the lock file does the same.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::InstanceOwnership {

// Another running copy; its start time is in clock ticks since boot, absent when
// it could not be read.
struct RunningCopy {
  pid_t pid = 0;
  std::optional<std::uint64_t> startTime;
  bool operator==(const RunningCopy&) const = default;
};

// The live processes other than this one that hold the lock on `lockFile` (the
// agent's ownership), in no particular order; none when the file does not exist.
std::vector<RunningCopy> lockHolders(const std::filesystem::path& lockFile);
// The live processes other than this one that own the agent role of this user
// (lockHolders() of the default lock file).
std::vector<RunningCopy> runningAgents();
// This process's start time, as above.
std::optional<std::uint64_t> ownStartTime();

// Oldest first, stably: equal or both-missing start times put the smaller pid
// first; a missing start time counts as the distant past.
std::vector<RunningCopy> ordered(std::vector<RunningCopy> copies);
// The copy this process must give way to: the oldest other copy, when it is
// strictly older than this process, whose own missing start time counts as the
// distant future (so a copy whose age cannot be told always wins).
std::optional<RunningCopy> olderCopy(std::vector<RunningCopy> others, std::optional<std::uint64_t> ownStart);

struct Environment {
  // The other running agents. Default: lockHolders() of the lock file.
  std::function<std::vector<RunningCopy>()> otherCopies;
  std::function<std::optional<std::uint64_t>()> ownStart = ownStartTime;
  // The per-user data directory ("$XDG_DATA_HOME", else "~/.local/share");
  // nullopt when there is none.
  std::function<std::optional<std::filesystem::path>()> dataDirectory;
  // Brings the given copy to the front. Default: askOverBus, then the activation
  // datagram when that did not reach it.
  std::function<void(const RunningCopy&)> activate;
  // Asks the agent with this pid over the session bus to come to the front; true
  // when it answered. Empty: the datagram alone.
  std::function<bool(pid_t)> askOverBus;
  // Shows the failure (message, informative text, button). Default: standard
  // error, since the headless agent has no window to show an alert in.
  std::function<void(const std::string&, const std::string&, const std::string&)> presentFailure;
};

std::optional<std::filesystem::path> defaultDataDirectory();

enum class ClaimResult {
  // This process owns the agent role and may continue; the lock stays held
  // until the process ends.
  owned,
  // Another agent holds the role; it has been asked to come to the front.
  anotherAgent,
  // The lock could not be set up (no data directory, or it or the lock file
  // cannot be created); the failure has been presented.
  failed,
};

ClaimResult claimRole(Environment environment = {});

// claimRole() == owned. A process for which this is false must exit.
bool claim();
bool claim(Environment environment);

// After a successful claim(): calls onActivate on the executor each time a later
// copy asks this one to come to the front.
void listenForActivation(boost::asio::any_io_executor executor, std::function<void()> onActivate);

// Tests only: drops the lock and the activation socket of this process.
void releaseForTesting();

}  // namespace brimvale::InstanceOwnership
