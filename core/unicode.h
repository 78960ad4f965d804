#pragma once

// Unicode rules shared by the device description, the pairing payload and the
// command line. Every function takes UTF-8; malformed UTF-8 never crashes any of
// them and is treated as the most cautious reading allows (see each function).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::Unicode {

// Decodes the scalar that starts at `offset` and moves `offset` past it. For a
// malformed sequence it answers nullopt and still moves past the bad bytes.
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& offset);

// True when every byte sequence of the text is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// Control (Cc) and format (Cf) scalars, and the line and paragraph separators.
bool isForbiddenScalar(char32_t scalar);
// Space separators (Zs), tab, LF, VT, FF, CR, NEL and the two separators.
bool isWhitespaceOrNewline(char32_t scalar);

// True when the text contains a forbidden scalar or a malformed UTF-8 sequence.
bool containsForbidden(std::string_view text);

// Removes white space and line breaks from both ends. A malformed sequence is
// not white space, so trimming stops at it.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// The extended grapheme clusters of the text, as byte ranges of the input.
// Malformed bytes form clusters of their own, so the pieces always cover the text.
std::vector<std::string_view> graphemes(std::string_view text);

}  // namespace brimvale::Unicode
