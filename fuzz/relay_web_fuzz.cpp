// deps: brimvale_relay_rules
// Feeds arbitrary requests for the web controller's files to the relay's static
// answers, over a small folder (made once in a temporary directory) with a file
// outside it reachable through a link, and arbitrary Host and origin texts to the
// security policy and the --controller-origin rule. Input layout: method, target,
// If-None-Match, Host and origin text, each ending at a line feed; the rest is
// ignored.
//
// Whatever the input: an answer is 200, 304, 400, 404 or 405; a file is served
// only under its own name ("/" for index.html), never the one outside; HEAD
// carries no body; the policy keeps its directives whatever the Host holds; an
// accepted origin is a bare origin that the rule accepts again unchanged.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "relay_server/web.h"

namespace {

namespace fs = std::filesystem;
using namespace brimvale::relay;

std::string_view nextLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  const auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

const WebRoot& folder() {
  static const WebRoot web = [] {
    const auto base = fs::temp_directory_path() / ("brimvale-web-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "dist" / "icons");
    std::ofstream(base / "dist" / "index.html") << "index";
    std::ofstream(base / "dist" / "app.3FJ2K7QX.js") << "app";
    std::ofstream(base / "dist" / "icons" / "icon.svg") << "icon";
    std::ofstream(base / "outside.txt") << "outside";
    fs::create_symlink(base / "outside.txt", base / "dist" / "link.txt");
    auto loaded = WebRoot::load(base / "dist");
    fs::remove_all(base);
    return loaded;
  }();
  return web;
}

std::size_t directives(std::string_view policy) {
  return static_cast<std::size_t>(std::count(policy.begin(), policy.end(), ';'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto method = nextLine(rest);
  const auto target = nextLine(rest);
  const auto ifNoneMatch = nextLine(rest);
  const auto host = nextLine(rest);
  const auto origin = nextLine(rest);

  const auto answer =
      folder().answer(method, target, ifNoneMatch.empty() ? std::nullopt : std::optional(ifNoneMatch));
  switch (answer.status) {
    case 200:
    case 304:
    case 400:
    case 404:
    case 405:
      break;
    default:
      std::abort();
  }
  if (answer.body == "outside") std::abort();
  if (method == "HEAD" && !answer.body.empty()) std::abort();
  if (answer.status == 200 && method == "GET") {
    const auto path = target.substr(0, target.find('?'));
    const bool own = (path == "/" && answer.body == "index") ||
                     (path == "/index.html" && answer.body == "index") ||
                     (path == "/app.3FJ2K7QX.js" && answer.body == "app") ||
                     (path == "/icons/icon.svg" && answer.body == "icon");
    if (!own) std::abort();
  }

  if (directives(contentSecurityPolicy(host)) != directives(contentSecurityPolicy(std::nullopt)))
    std::abort();

  if (const auto accepted = controllerOrigin(origin)) {
    if (controllerOrigin(*accepted) != accepted) std::abort();
    const auto authority = std::string_view(*accepted).substr(accepted->find("://") + 3);
    if (authority.find_first_of("/?#@ ") != std::string_view::npos) std::abort();
  }
  return 0;
}
