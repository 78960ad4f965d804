/*
 * Turns command-line words into options, reads bounded input from a file or stream, and makes text
 * and times printable. Parsing goes word by word and splits each option before matching it against
 * the caller's specs. Bad usage and unreadable files both surface as UsageError, which callers
 * turn into a message and an exit status. No state is kept between calls.
 */
#include "cmd/common/cli.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <istream>

#include "core/l10n.h"
#include "core/unicode.h"

namespace brimvale::cli {

namespace {
// Asks for one byte more than the limit, which is how excess input is noticed: with limit 4,
// "abcde" reads 5 bytes, sets truncated and returns "abcd".
std::string readAtMost(std::istream& in, std::size_t limit, bool& truncated) {
  std::string data(limit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  truncated = data.size() > limit;
  if (truncated) data.resize(limit);
  return data;
}
}  // namespace

std::optional<std::string> ParsedOptions::value(std::string_view name) const {
  if (auto it = values.find(name); it != values.end()) return it->second;
  return std::nullopt;
}

OptionWord splitOption(std::string_view argument) {
  if (!argument.starts_with("--")) return {argument, std::nullopt};
  const auto equals = argument.find('=');
  if (equals == std::string_view::npos) return {argument, std::nullopt};
  return {argument.substr(0, equals), argument.substr(equals + 1)};
}

ParsedOptions parseOptions(Arguments arguments, std::initializer_list<OptionSpec> specs) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // A lone "-" is positional; any other word with a leading dash must match a spec, so "-x" is
    // rejected as unknown unless listed.
    if (!argument.starts_with("-") || argument == "-") {
      parsed.positional.emplace_back(argument);
      continue;
    }
    const auto [name, inlineValue] = splitOption(argument);
    const OptionSpec* spec = nullptr;
    for (const auto& candidate : specs) {
      if (candidate.name == name) spec = &candidate;
    }
    if (spec == nullptr) throw UsageError(L10n::format("未知选项：%@", {std::string(argument)}));
    // Flags and values live in separate containers, so both are checked for a repeat.
    if (parsed.has(name) || parsed.values.contains(name)) {
      throw UsageError(L10n::format("选项重复：%@", {std::string(name)}));
    }
    if (!spec->takesValue) {
      if (inlineValue) throw UsageError(L10n::format("选项不接受值：%@", {std::string(name)}));
      parsed.flags.emplace(name);
      continue;
    }
    if (inlineValue) {
      parsed.values.emplace(name, *inlineValue);
    } else if (i + 1 < arguments.size()) {
      // Takes the next word whatever it looks like, even one starting with "-", and the increment
      // keeps it from being parsed again.
      parsed.values.emplace(name, arguments[++i]);
    } else {
      throw UsageError(L10n::format("选项缺少值：%@", {std::string(name)}));
    }
  }
  return parsed;
}

std::string readInput(Streams& streams, const std::optional<std::string>& path, std::size_t limit,
                      bool& truncated) {
  if (!path) return readAtMost(streams.in, limit, truncated);
  std::ifstream file(*path, std::ios::binary);
  if (!file) throw UsageError(L10n::format("无法读取文件：%@", {printable(*path)}));
  auto data = readAtMost(file, limit, truncated);
  // Reaching the end early sets only eofbit and failbit, so badbit singles out a real read error.
  if (file.bad()) throw UsageError(L10n::format("无法读取文件：%@", {printable(*path)}));
  return data;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const auto scalar = Unicode::nextScalar(text, offset);
    char escape[16];
    if (!scalar) {
      // Every byte of the malformed stretch is escaped on its own, so none reaches the terminal
      // raw.
      for (std::size_t i = start; i < offset; ++i) {
        std::snprintf(escape, sizeof escape, "\\x%02X",
                      static_cast<unsigned>(static_cast<unsigned char>(text[i])));
        out += escape;
      }
    } else if (Unicode::isForbiddenScalar(*scalar) || *scalar == '\\') {
      // Backslashes are doubled so that text which already contains "\x41" cannot be mistaken for
      // an escape made here.
      if (*scalar == '\\') {
        out += "\\\\";
      } else {
        std::snprintf(escape, sizeof escape, "\\u{%X}", static_cast<unsigned>(*scalar));
        out += escape;
      }
    } else {
      out.append(text.substr(start, offset - start));
    }
  }
  return out;
}

std::string isoTime(std::int64_t milliseconds) {
  // Floor division, so times before 1970 still name the right second.
  std::int64_t seconds = milliseconds / 1000;
  std::int64_t millis = milliseconds % 1000;
  // For -1 ms, division gives 0 s and remainder -1; this turns them into -1 s and 999 ms, printed
  // as 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const auto clock = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r fails when the year does not fit its field; the raw number is returned then.
  if (gmtime_r(&clock, &utc) == nullptr) return std::to_string(milliseconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(utc.tm_year) + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace brimvale::cli
