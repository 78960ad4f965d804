#pragma once

// Reading the D-Bus values the session backend receives: replies that may be
// errors, variants and property maps. Every reader leaves the message where the
// value ended, so the next one continues there.

#include <systemd/sd-bus.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {

// Whether a reply is missing or a method error (a timeout arrives as one).
bool failed(sd_bus_message* reply);

// A variant holding a boolean or a string; false (and `out` untouched) otherwise.
bool readVariantBool(sd_bus_message* message, std::optional<bool>& out);
bool readVariantString(sd_bus_message* message, std::string& out);

// Walks an a{sv} property map; `read` consumes the variant of the properties it
// knows and returns false for the rest, which are skipped.
bool forEachProperty(sd_bus_message* message,
                     const std::function<bool(std::string_view, sd_bus_message*)>& read);

// Reads an object path out of a "(so)" property value; nullptr when there is none.
const char* readStructPath(sd_bus_message* reply);

}  // namespace brimvale::platform
