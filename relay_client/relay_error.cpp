/*
 * Turns the relay's HTTP status into a fixed log string and a localized sentence for the user, and
 * checks a token before it is put into a header.
 */
#include "relay_client/relay_error.h"

#include <algorithm>

#include "core/l10n.h"

namespace brimvale {

RelayError::RelayError(int code) : code_(code), what_("HTTP " + std::to_string(code)) {}

const char* RelayError::what() const noexcept {
  return what_.c_str();
}

std::string RelayError::errorDescription() const {
  switch (code_) {
    case 401:
    case 403:
      return L10n::text("服务器凭据无效或设备访问已撤销。");
    case 409:
      return L10n::text("设备已被其他控制端配对，请在 Mac 上撤销后重新配对。");
    case 410:
      return L10n::text("配对码已过期，请在 Mac 上重新生成。");
    case 429:
      return L10n::text("请求过于频繁，请稍后重试。");
    case 503:
      return L10n::text("服务暂时不可用，请稍后重试。");
    default:
      return L10n::format("服务器请求失败（HTTP %d）。", {static_cast<std::int64_t>(code_)});
  }
}

std::string InvalidTokenError::errorDescription() const {
  return L10n::text("令牌无效：只能包含可打印的 ASCII 字符，不能有空格或换行。");
}

void requireHeaderToken(std::string_view token) {
  // The test holds whether plain char is signed or not: byte 0xE4 is negative and fails the first
  // comparison, or is 228 and fails the second.
  const bool valid =
      !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7f'; });
  if (!valid) throw InvalidTokenError();
}

}  // namespace brimvale
