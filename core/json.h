#pragma once

// Strict readers over Boost.JSON shared by every record's decoder. All of them
// throw JSONError; integers are exact (1.0, strings and out-of-range numbers fail).

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace brimvale::json {

// Parses text as JSON; throws JSONError when it is not JSON.
boost::json::value parse(std::string_view text);
// Compact serialisation.
std::string serialize(const boost::json::value& value);

const boost::json::object& asObject(const boost::json::value& value, std::string_view what);

// Required members: missing or wrong type -> JSONError.
std::string requiredString(const boost::json::object& object, std::string_view key);
std::int64_t requiredInt64(const boost::json::object& object, std::string_view key);
bool requiredBool(const boost::json::object& object, std::string_view key);
const boost::json::object& requiredObject(const boost::json::object& object, std::string_view key);

// Optional members: missing or null -> nullopt; present with a wrong type -> JSONError.
std::optional<std::string> optionalString(const boost::json::object& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const boost::json::object& object, std::string_view key);
std::optional<bool> optionalBool(const boost::json::object& object, std::string_view key);
const boost::json::object* optionalObject(const boost::json::object& object, std::string_view key);

// False only when `text` certainly has no member (or string) spelled `name`: the
// name appears nowhere in quotes, and no \u escape could spell it. Lets a caller
// skip a full parse of a large frame that cannot be what it looks for.
bool mayMention(std::string_view text, std::string_view name);

// Exact integer test used by the readers above.
std::optional<std::int64_t> exactInt64(const boost::json::value& value);

}  // namespace brimvale::json

namespace brimvale {

namespace JSONText {
// Compact JSON text of a value; throws invalidMessage when it is not UTF-8.
std::string encode(const boost::json::value& value);
// Whether text is well-formed UTF-8 (no surrogates, no overlong forms).
bool isUTF8(std::string_view text);
}  // namespace JSONText

}  // namespace brimvale
