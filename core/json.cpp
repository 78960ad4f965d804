/*
 * Reads typed members out of Boost.JSON values and writes values back as text. The readers look a
 * member up, test its type and then copy it out or lend a view into the object, reporting a
 * mismatch as a JSONError that names the member. JSONText guards the outgoing direction: it
 * serialises first and then refuses text that is not well-formed UTF-8, with a ProtocolError
 * instead.
 */
#include "core/json.h"

#include <unicode/ustring.h>

#include <climits>
#include <cstring>

#include "core/protocol.h"

namespace brimvale::json {

namespace {
// Builds messages such as: JSON member "id" is missing.
[[noreturn]] void decodeFailure(std::string_view key, std::string_view problem) {
  throw JSONError(std::string("JSON member \"").append(key).append("\" ").append(problem));
}

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found;
}
}  // namespace

boost::json::value parse(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad syntax without throwing Boost's own exception, so callers
  // see a JSONError. Anything but whitespace after the first value is an error as well.
  boost::json::value value = boost::json::parse(text, ec);
  if (ec.failed()) throw JSONError("not valid JSON");
  return value;
}

std::string serialize(const boost::json::value& value) {
  return boost::json::serialize(value);
}

bool mayMention(std::string_view text, std::string_view name) {
  // An escape could spell the name in another form, so the answer errs towards true and the caller
  // does the full parse.
  if (text.find("\\u") != std::string_view::npos) return true;
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    // In {"type":"pair"} the name type is found at 2, with quotes at 1 and 6, so the result is
    // true. An occurrence without both quotes is passed over, and the search resumes one character
    // later so overlapping ones are tried too.
    if (at > 0 && text[at - 1] == '"' && at + name.size() < text.size() && text[at + name.size()] == '"')
      return true;
  }
  return false;
}

const boost::json::object& asObject(const boost::json::value& value, std::string_view what) {
  if (!value.is_object()) throw JSONError(std::string(what).append(" is not a JSON object"));
  return value.get_object();
}

std::optional<std::int64_t> exactInt64(const boost::json::value& value) {
  if (const auto* i = value.if_int64()) return *i;
  // Boost.JSON parses a positive number above INT64_MAX as unsigned, so 9223372036854775808 lands
  // here and is refused. Smaller unsigned values can come from values built in code.
  if (const auto* u = value.if_uint64()) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::string requiredString(const boost::json::object& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr) decodeFailure(key, "is missing");
  // An explicit null also ends here: it counts as present with the wrong type, unlike in the
  // optional readers.
  if (!v->is_string()) decodeFailure(key, "is not a string");
  return std::string(v->get_string());
}

std::int64_t requiredInt64(const boost::json::object& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr) decodeFailure(key, "is missing");
  auto i = exactInt64(*v);
  if (!i) decodeFailure(key, "is not a 64-bit integer");
  return *i;
}

bool requiredBool(const boost::json::object& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr) decodeFailure(key, "is missing");
  if (!v->is_bool()) decodeFailure(key, "is not a boolean");
  return v->get_bool();
}

// The reference points into object, so it must not outlive it.
const boost::json::object& requiredObject(const boost::json::object& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr) decodeFailure(key, "is missing");
  if (!v->is_object()) decodeFailure(key, "is not an object");
  return v->get_object();
}

std::optional<std::string> optionalString(const boost::json::object& object, std::string_view key) {
  const auto* v = member(object, key);
  // Absent and null are deliberately the same result; only a present value of another type throws.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) decodeFailure(key, "is not a string");
  return std::string(v->get_string());
}

std::optional<std::int64_t> optionalInt64(const boost::json::object& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto i = exactInt64(*v);
  if (!i) decodeFailure(key, "is not a 64-bit integer");
  return i;
}

std::optional<bool> optionalBool(const boost::json::object& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_bool()) decodeFailure(key, "is not a boolean");
  return v->get_bool();
}

// Returns a borrowed pointer into object, or nullptr where the other optional readers give
// nullopt.
const boost::json::object* optionalObject(const boost::json::object& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) decodeFailure(key, "is not an object");
  return &v->get_object();
}

}  // namespace brimvale::json

namespace brimvale {

// ---- JSONText -------------------------------------------------------------

namespace JSONText {

bool isUTF8(std::string_view text) {
  // Most messages are pure ASCII, which is always well-formed; eight bytes are
  // tested at once, since every sealed message passes here.
  std::uint64_t high = 0;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    // memcpy reads eight bytes without needing alignment. Byte order does not matter, because only
    // the top bit of each byte is tested afterwards.
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    high |= word;
  }
  // The last zero to seven bytes are gathered into the low byte, which the same mask covers.
  for (; at < text.size(); ++at) high |= static_cast<unsigned char>(text[at]);
  if ((high & 0x8080808080808080ULL) == 0) return true;
  // ICU takes the length as int32_t, so longer text with non-ASCII bytes is reported as
  // ill-formed; pure ASCII has already returned true.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // A preflight conversion (no output buffer) reports ill-formed input as
  // U_INVALID_CHAR_FOUND and well-formed input as a buffer overflow.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

std::string encode(const boost::json::value& value) {
  std::string text = json::serialize(value);
  // Checked on the finished text because strings in a value can hold arbitrary bytes, which the
  // serialiser copies through unvalidated.
  if (!isUTF8(text)) fail(ProtocolError::Code::invalidMessage);
  return text;
}

}  // namespace JSONText

}  // namespace brimvale
