// deps: brimvale_relay_client brimvale_core
// Every frame the relay delivers is first asked whether it is a relay notice, so
// the check must take any bytes without crashing, and must never call a sealed
// frame (whose "version" is a number) a notice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay_client/relay_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool notice = brimvale::RelaySocket::isNotice(text);
  if (notice && text.find("\"relay\"") == std::string_view::npos &&
      text.find("\\u") == std::string_view::npos) {
    std::abort();  // a notice names its "relay" member (possibly escaped)
  }
  return 0;
}
