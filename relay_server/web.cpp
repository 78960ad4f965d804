/*
 * Reads a folder of web files into memory once and answers requests from that copy, so a request
 * does not touch the disk. Loading fixes each file's type, cache policy and tag in advance;
 * answering checks the target, then the method, then the tag. Both sides apply the same path rule,
 * so a name the loader skipped is refused on request too. The rest builds the security headers and
 * the cross-origin headers that let listed origins post to a device's claim path.
 */
#include "relay_server/web.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <system_error>

#include "core/crypto.h"
#include "core/l10n.h"
#include "relay_server/api.h"

namespace brimvale::relay {

namespace fs = std::filesystem;

namespace {

// The error texts in load spell out both limits, so a change here has to be made there as well.
constexpr std::size_t maximumFiles = 2000;
constexpr std::size_t maximumBytes = 64 * 1024 * 1024;
// A year in seconds (365 x 86400). A browser may not ask again in that time, so this is only for
// names that change with their content.
constexpr std::string_view immutable = "public, max-age=31536000, immutable";
constexpr std::string_view revalidate = "no-cache";
constexpr std::string_view refusalType = "application/json";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}

// The characters a served name may hold: RFC 3986's unreserved set. Anything else
// would have to be percent-encoded, and an encoded path is refused outright.
bool isNameCharacter(char c) {
  return isDigit(c) || isUpper(c) || isLower(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// A path below the folder that may name a served file: segments of name
// characters, none empty, none beginning with a dot (which also rules out "." and
// "..").
bool isServablePath(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    const auto slash = path.find('/');
    const auto segment = path.substr(0, slash);
    // The empty test also catches a doubled or trailing slash: "a/" leaves an empty rest after its
    // slash, which comes round as an empty segment.
    if (segment.empty() || segment.front() == '.' ||
        !std::all_of(segment.begin(), segment.end(), isNameCharacter))
      return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::string_view extensionOf(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : fileName.substr(dot + 1);
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The files a browser must ask about every time: the page that names the hashed
// assets, the service worker (browsers check it for updates) and the manifest.
bool alwaysRevalidated(std::string_view fileName) {
  return fileName == "index.html" || fileName == "sw.js" || extensionOf(fileName) == "webmanifest";
}

std::string readRegularFile(const fs::path& path) {
  // The path is canonical, so O_NOFOLLOW only refuses a link planted since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw WebRootError(L10n::format("无法读取文件：%@", {path.string()}));
  std::string content;
  struct stat info {};
  // Asked of the open descriptor rather than the path, so the type and size belong to the very
  // file that is read below.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) {
    content.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (ok && done < content.size()) {
      const auto got = ::read(fd, content.data() + done, content.size() - done);
      if (got < 0 && errno == EINTR) continue;
      // A read of 0 before the expected size means the file shrank meanwhile. It counts as a
      // failure, since the content would otherwise end in zero bytes.
      ok = got > 0;
      if (ok) done += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
  if (!ok) throw WebRootError(L10n::format("无法读取文件：%@", {path.string()}));
  return content;
}

// Both paths must be canonical, since the comparison is purely textual. It goes by whole
// components: seen from /srv/web, /srv/web2 is "../web2" and so outside, though the strings share
// a prefix. The root itself (".") does not count as inside.
bool inside(const fs::path& root, const fs::path& path) {
  const auto relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// A refusal's short JSON body; an answer to HEAD announces it but carries none.
StaticAnswer refusal(int status, std::string_view body, std::string_view method) {
  StaticAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", std::string(refusalType)}, {"Cache-Control", "no-store"}};
  answer.body = method == "HEAD" ? std::string_view() : body;
  answer.length = body.size();
  return answer;
}

// Whether an If-None-Match value names `etag` (or is "*"); weak forms count, as
// for any GET.
bool matches(std::string_view ifNoneMatch, std::string_view etag) {
  while (!ifNoneMatch.empty()) {
    // Each turn takes one comma-separated item: for W/"a", "b" the first is compared as "a" and
    // the second as "b", quotes included. An empty header value matches nothing.
    const auto comma = ifNoneMatch.find(',');
    auto item = ifNoneMatch.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

// The query is cut off first, so "/healthz?x=1" gives "healthz". Both "/" and a target without a
// leading slash give an empty segment.
std::string_view firstSegmentOf(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) return {};
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

// A Host header that may stand in the policy as wss://host[:port]: the characters
// of a registered name, an IPv4 or a bracketed IPv6 address and a port, and
// nothing a policy could be split at.
bool isPolicyHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return isDigit(c) || isUpper(c) || isLower(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
  });
  if (!plain) return false;
  // The character test alone would let through misplaced brackets or a port that is not a number;
  // parsing refuses those.
  const auto authority = boost::urls::parse_authority(host);
  return authority && !authority->has_userinfo() && !authority->encoded_host().empty();
}

}  // namespace

// Walks the folder once and keys each file by its path relative to the root, with forward slashes,
// which is the form answer looks up. Names that cannot be served are skipped silently, while an
// unreadable file, a crossed limit or a missing index.html throws WebRootError, so no partly
// filled WebRoot is returned in those cases.
WebRoot WebRoot::load(const fs::path& folder) {
  std::error_code ec;
  // Made canonical because the link check below compares resolved targets with it; a root that was
  // itself reached through a link would make them all look outside.
  const auto root = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(root, ec))
    throw WebRootError(L10n::format("网页控制端文件夹 %@ 不存在或不是文件夹。", {folder.string()}));
  WebRoot web;
  std::size_t bytes = 0;
  fs::recursive_directory_iterator entries(root, fs::directory_options::none, ec);
  if (ec) throw WebRootError(L10n::format("无法读取文件：%@", {folder.string()}));
  for (const fs::recursive_directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) throw WebRootError(L10n::format("无法读取文件：%@", {folder.string()}));
    const auto& entry = *entries;
    const auto relative = entry.path().lexically_relative(root).generic_string();
    // Hidden names stay private, folders below them too.
    if (!isServablePath(relative)) {
      // Files further down would fail the path test anyway, as their relative path contains the
      // refused segment (".git/config"). This spares walking the whole subtree.
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) entries.disable_recursion_pending();
      continue;
    }
    // Only the content comes from the resolved target. The key, content type and cache policy
    // below follow the link's own name.
    auto target = entry.path();
    if (entry.is_symlink(ec)) {
      // A link counts only when it resolves to a file inside the folder.
      target = fs::canonical(entry.path(), ec);
      if (ec || !inside(root, target)) continue;
    }
    if (!fs::is_regular_file(target, ec)) continue;
    // Tested before the file is added: the 2000th is still accepted and the next one throws.
    if (web.files_.size() >= maximumFiles)
      throw WebRootError(
          L10n::format("网页控制端文件夹 %@ 太大（最多 2000 个文件、64 MB）。", {folder.string()}));
    File file;
    file.content = readRegularFile(target);
    bytes += file.content.size();
    if (bytes > maximumBytes)
      throw WebRootError(
          L10n::format("网页控制端文件夹 %@ 太大（最多 2000 个文件、64 MB）。", {folder.string()}));
    const auto name = baseName(relative);
    file.contentType = contentTypeFor(name);
    // The first test matters for a name such as "app-1a2b3c4d.webmanifest", which looks hashed but
    // must still be asked about every time.
    file.cacheControl = !alwaysRevalidated(name) && isContentHashedName(name) ? std::string(immutable)
                                                                              : std::string(revalidate);
    // The quotes are part of the stored tag, so it can be sent as it is and compared directly with
    // the items of If-None-Match.
    file.etag = "\"" + DeviceCrypto::tokenHash(file.content).substr(0, 32) + "\"";
    web.files_.emplace(relative, std::move(file));
  }
  // answer maps "/" to this entry, so without it the start page would be a 404.
  if (!web.files_.contains("index.html"))
    throw WebRootError(L10n::format("网页控制端文件夹 %@ 中没有 index.html。", {folder.string()}));
  return web;
}

std::size_t WebRoot::totalBytes() const {
  std::size_t total = 0;
  for (const auto& [name, file] : files_) total += file.content.size();
  return total;
}

StaticAnswer WebRoot::answer(std::string_view method, std::string_view target,
                             std::optional<std::string_view> ifNoneMatch) const {
  const auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return refusal(400, R"({"error":"target"})", method);
  // The path stays encoded on purpose: a '%' is no name character, so an encoded spelling ends in
  // the 400 below instead of being decoded. The query plays no part in the lookup, so
  // "/app.js?v=2" finds "app.js".
  const std::string_view path(parsed->encoded_path().data(), parsed->encoded_path().size());
  // An origin-form path begins with a slash, so dropping one character yields the key used by
  // load.
  const auto name = path == "/" ? std::string_view("index.html") : path.substr(1);
  if (!isServablePath(name)) return refusal(400, R"({"error":"target"})", method);
  // Comes after the path check, so a malformed path answers 400 whatever the method, and a
  // well-formed one answers 405 even if no such file exists.
  if (method != "GET" && method != "HEAD") {
    auto answer = refusal(405, R"({"error":"method"})", method);
    answer.headers.emplace_back("Allow", "GET, HEAD");
    return answer;
  }
  const auto found = files_.find(name);
  if (found == files_.end()) return refusal(404, R"({"error":"not found"})", method);
  const auto& file = found->second;
  StaticAnswer answer;
  answer.headers = {
      {"Content-Type", file.contentType}, {"Cache-Control", file.cacheControl}, {"ETag", file.etag}};
  // A 304 repeats the type, cache policy and tag but is given no body or length here.
  if (ifNoneMatch && matches(*ifNoneMatch, file.etag)) {
    answer.status = 304;
    return answer;
  }
  answer.status = 200;
  // Set for HEAD too, which announces the size a GET would deliver while its body stays unset.
  answer.length = file.content.size();
  if (method == "GET") answer.body = file.content;
  return answer;
}

bool isStaticTarget(std::string_view target) {
  const auto first = firstSegmentOf(target);
  // Compares the whole first segment: "/v1/devices" is not static, but "/v1x" and "/" are. A
  // target without a leading slash also counts as static and then gets a 400 from WebRoot::answer.
  return first != "v1" && !(first == "healthz" || first == "readyz");
}

std::string contentTypeFor(std::string_view fileName) {
  // Keep the count equal to the entries. With fewer entries the array is padded with empty pairs,
  // and a name without an extension would match one and get an empty type. The match is
  // case-sensitive, so "PNG" falls through to the default. As securityHeaders sends nosniff, a
  // script or style sheet whose extension is missing here would not be used by the browser.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"jpg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"mp4", "video/mp4"},
  }};
  const auto extension = extensionOf(fileName);
  for (const auto& [known, type] : types) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

// Looks at the part between the last '.' or '-' of the stem and the extension: "index-BX3K9Q2Z.js"
// gives "BX3K9Q2Z" and "app.1a2b3c4d.css" gives "1a2b3c4d", and both pass. A true result earns the
// year-long cache policy, so loosening the test risks browsers keeping outdated files.
bool isContentHashedName(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto stem = fileName.substr(0, dot);
  const auto separator = stem.find_last_of(".-");
  if (separator == std::string_view::npos || separator == 0) return false;
  const auto hash = stem.substr(separator + 1);
  if (hash.size() < 8) return false;
  const bool upper = std::all_of(hash.begin(), hash.end(), [](char c) { return isUpper(c) || isDigit(c); });
  // Lower-case hex must include a digit, so that a word such as "feedface" is not taken for a
  // hash. "settings" fails both tests, since it is neither upper case nor hex.
  const bool hex =
      std::all_of(hash.begin(), hash.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }) &&
      std::any_of(hash.begin(), hash.end(), isDigit);
  return upper || hex;
}

std::string contentSecurityPolicy(std::optional<std::string_view> host) {
  std::string connect = "'self'";
  if (host && isPolicyHost(*host)) connect.append(" wss://").append(*host);
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "media-src 'self' blob: mediastream:; connect-src " +
         connect +
         "; worker-src 'self'; manifest-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
         "frame-ancestors 'none'; form-action 'none'";
}

HeaderList securityHeaders(std::optional<std::string_view> host) {
  return {
      {"Content-Security-Policy", contentSecurityPolicy(host)},
      {"Strict-Transport-Security", "max-age=31536000"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy",
       "camera=(self), microphone=(), geolocation=(), publickey-credentials-get=(self), "
       "publickey-credentials-create=(self)"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
}

std::optional<std::string> controllerOrigin(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  const auto scheme = url.scheme();
  if (scheme != "https" && scheme != "http") return std::nullopt;
  if (url.has_userinfo() || url.has_query() || url.has_fragment() || !url.has_authority())
    return std::nullopt;
  if (!url.encoded_path().empty() && url.encoded_path() != "/") return std::nullopt;
  std::string host(url.encoded_host().data(), url.encoded_host().size());
  if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; });
  // Plain http is accepted for the local machine only. The host is already in lower case here, so
  // "LOCALHOST" passes too.
  if (scheme == "http" && host != "localhost" && host != "127.0.0.1" && host != "[::1]") return std::nullopt;
  std::string origin = std::string(scheme) + "://" + host;
  if (url.has_port()) {
    const auto port = url.port();
    // Refuses a bare "host:" as well as port 0; port_number() also gives 0 for a number too large
    // for a port, such as 70000.
    if (port.empty() || url.port_number() == 0) return std::nullopt;
    // Browsers leave the scheme's default port out of Origin, so keeping it would make the
    // comparison fail.
    const bool standard =
        (scheme == "https" && url.port_number() == 443) || (scheme == "http" && url.port_number() == 80);
    if (!standard) origin.append(":").append(std::to_string(url.port_number()));
  }
  return origin;
}

bool isClaimTarget(std::string_view target) {
  const auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return false;
  const auto segments = parsed->encoded_segments();
  // Makes the four reads below valid. A trailing slash adds a fifth, empty segment and so does not
  // match, while a query is not part of the path and is ignored.
  if (segments.size() != 4) return false;
  auto it = segments.begin();
  const auto v1 = *it++;
  const auto devices = *it++;
  const auto device = *it++;
  const auto claim = *it;
  return v1 == "v1" && devices == "devices" && isLowerUUID(std::string_view(device.data(), device.size())) &&
         claim == "claim";
}

bool CrossOrigin::allows(std::optional<std::string_view> origin) const {
  return origin && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
}

std::optional<HeaderList> CrossOrigin::preflight(std::string_view method, std::string_view target,
                                                 std::optional<std::string_view> origin,
                                                 std::optional<std::string_view> requestMethod) const {
  // An absent requestMethod compares unequal to "POST", and allows() is false for an absent
  // origin, so *origin below has a value.
  if (method != "OPTIONS" || requestMethod != "POST" || !allows(origin) || !isClaimTarget(target))
    return std::nullopt;
  return HeaderList{{"Access-Control-Allow-Origin", std::string(*origin)},
                    {"Access-Control-Allow-Methods", "POST"},
                    {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Brimvale-Route"},
                    {"Access-Control-Max-Age", "600"},
                    {"Vary", "Origin"}};
}

HeaderList CrossOrigin::answerHeaders(std::string_view target, std::optional<std::string_view> origin) const {
  if (origins_.empty() || !isClaimTarget(target)) return {};
  // Sent even when the origin is not allowed or is absent, since the answer depends on it: a cache
  // could otherwise hand one origin's answer to another.
  HeaderList headers{{"Vary", "Origin"}};
  if (allows(origin)) headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
  return headers;
}

}  // namespace brimvale::relay
