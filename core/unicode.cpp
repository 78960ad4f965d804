#include "core/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace brimvale::Unicode {

namespace {

// Decodes the scalar that ends at `end`, moving `end` to its first byte. Steps
// back over at most three continuation bytes and decodes forwards from there;
// when that does not land exactly on `end`, the last byte is malformed.
std::optional<char32_t> previousScalar(std::string_view text, std::size_t& end) {
  std::size_t start = end - 1;
  for (int steps = 0; steps < 3 && start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80;
       ++steps) {
    --start;
  }
  std::size_t offset = start;
  const auto scalar = nextScalar(text, offset);
  if (!scalar || offset != end) {
    end -= 1;
    return std::nullopt;
  }
  end = start;
  return scalar;
}

// One piece per scalar (or per malformed sequence); used where ICU cannot segment.
std::vector<std::string_view> scalarPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    nextScalar(text, offset);
    pieces.push_back(text.substr(start, offset - start));
  }
  return pieces;
}

// A character break iterator is expensive to create and to clone, so each thread
// clones the root-locale prototype once and reuses it (an iterator is not shared
// between threads, and segmentation never re-enters itself).
icu::BreakIterator* characterIterator() {
  static std::once_flag once;
  static icu::BreakIterator* prototype = nullptr;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    prototype = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) {
      delete prototype;
      prototype = nullptr;
    }
  });
  if (prototype == nullptr) return nullptr;
  thread_local std::unique_ptr<icu::BreakIterator> iterator(prototype->clone());
  return iterator.get();
}

}  // namespace

// ICU's macros index with 32-bit integers, so they only ever see a window of at
// most four bytes.
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& offset) {
  const std::string_view window = text.substr(offset, 4);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(window.data());
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(window.size()), c);
  offset += static_cast<std::size_t>(i);
  if (c < 0) return std::nullopt;
  return static_cast<char32_t>(c);
}

bool isValidUTF8(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (!nextScalar(text, offset)) return false;
  }
  return true;
}

bool isForbiddenScalar(char32_t scalar) {
  if (scalar == 0x2028 || scalar == 0x2029) return true;
  const auto type = u_charType(static_cast<UChar32>(scalar));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isWhitespaceOrNewline(char32_t scalar) {
  if (scalar == 0x09 || (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
      scalar == 0x2029) {
    return true;
  }
  return u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

bool containsForbidden(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto scalar = nextScalar(text, offset);
    if (!scalar || isForbiddenScalar(*scalar)) return true;
  }
  return false;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto scalar = nextScalar(text, next);
    if (!scalar || !isWhitespaceOrNewline(*scalar)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t previous = end;
    const auto scalar = previousScalar(text, previous);
    if (!scalar || !isWhitespaceOrNewline(*scalar) || previous < begin) break;
    end = previous;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> graphemes(std::string_view text) {
  if (text.empty()) return {};
  // Break iterators report 32-bit offsets; a text beyond that (never a real input)
  // is split per scalar rather than misread.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return scalarPieces(text);
  icu::BreakIterator* iterator = characterIterator();
  if (iterator == nullptr) return scalarPieces(text);
  UErrorCode status = U_ZERO_ERROR;
  // UText over UTF-8 reports boundaries as byte offsets into our own buffer, and
  // reads a malformed sequence as U+FFFD, which then stands as a cluster of its own.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (U_SUCCESS(status)) iterator->setText(utext, status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    return scalarPieces(text);
  }
  std::vector<std::string_view> pieces;
  std::int32_t start = iterator->first();
  for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
    pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    start = end;
  }
  // Leave the iterator on an empty text, so it holds nothing of this call's text.
  iterator->setText(icu::UnicodeString());
  utext_close(utext);
  return pieces;
}

}  // namespace brimvale::Unicode
