#pragma once

// Pure rules the lock service applies to what it observes of the login session.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace brimvale {

namespace SessionPolicy {
LockState state(bool ownConsoleSession, std::optional<bool> lockFlag, bool calibrated);
bool mayExecute(const std::optional<std::string>& expectedBoot,
                const std::optional<std::string>& expectedRevision, std::string_view boot,
                std::string_view revision);
}  // namespace SessionPolicy

namespace CalibrationPolicy {
std::optional<std::string> verifiedBuild(const std::optional<std::string>& stored,
                                         const std::optional<std::string>& currentBuild,
                                         std::string_view legacyCurrentDisplay);
}  // namespace CalibrationPolicy

namespace LockMenuPolicy {
bool matches(std::string_view title, std::string_view keyEquivalent, bool command, bool control);
}  // namespace LockMenuPolicy

// The three ways to lock the screen, in the order they are tried.
enum class LockTrigger { privateLogin, appleMenu, keyShortcut };
inline constexpr std::array<LockTrigger, 3> allLockTriggers{LockTrigger::privateLogin, LockTrigger::appleMenu,
                                                            LockTrigger::keyShortcut};
std::string_view rawValue(LockTrigger trigger);
template <>
std::optional<LockTrigger> fromRawValue<LockTrigger>(std::string_view raw);

}  // namespace brimvale
