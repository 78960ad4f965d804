// deps: brimvale_relay_rules
// Feeds arbitrary requests to the relay's request rules against a small store
// holding one enrolled device and one enrollment token. Input layout: the first
// byte holds flags (bit 0 WebSocket upgrade, bit 1 public enrollment, bit 2 an
// Authorization header is present, bit 3 a route header is present, bit 4 the
// address has used up its public enrollments), then the
// method, target, Authorization value and route value, each ending at a line
// feed, and the body as the rest. Whatever the input, the rules must answer
// with a known status and a JSON object, and only a granted upgrade names a role.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/relay_fixture.h"
#include "relay_server/api.h"

namespace {

std::string_view nextLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  const auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brimvale;
  using namespace brimvale::relay;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto method = nextLine(rest);
  const auto target = nextLine(rest);
  const auto authorization = nextLine(rest);
  const auto route = nextLine(rest);

  auto store = fuzzing::seededStore();

  Request request{method,
                  target,
                  (flags & 4) != 0 ? std::optional(authorization) : std::nullopt,
                  (flags & 8) != 0 ? std::optional(route) : std::nullopt,
                  rest,
                  (flags & 1) != 0};
  request.publicEnrollmentAllowed = (flags & 16) == 0;
  const auto decision = handle(request, store, Policy{(flags & 2) != 0}, fuzzing::now);

  if (!fuzzing::knownStatus(decision.status)) std::abort();
  if ((decision.status == 101) != decision.socketRole.has_value()) std::abort();
  // Only public enrollment has a per-address allowance, and nothing else answers 429.
  if ((decision.status == 429) != ((flags & 16) != 0 && decision.event == "enroll")) std::abort();
  boost::system::error_code ec;
  const auto body = boost::json::parse(decision.body, ec);
  if (decision.status != 101 && (ec.failed() || !body.is_object())) std::abort();
  return 0;
}
