#pragma once

// The relay's log: one line per event on standard error, as key=value pairs.
// Callers pass only values that are safe to publish: never a token, a route
// token, a hash of a pair token or the content of a frame.

#include <initializer_list>
#include <string_view>
#include <utility>

namespace brimvale::relay {

using LogField = std::pair<std::string_view, std::string_view>;

// Writes "ts=<unix ms> event=<event> key=value ..." and a line feed. Values with
// spaces, quotes or control characters are quoted and escaped.
void logEvent(std::string_view event, std::initializer_list<LogField> fields = {});

// Turns logging off (benchmarks) or on.
void setLogging(bool enabled);

}  // namespace brimvale::relay
