#pragma once

// What the relay does for browsers, without any networking: the web controller's
// static files (read into memory once at start), the security headers of every
// answer, and the cross-origin rule that lets a controller hosted elsewhere make
// the claim call. The server (server.cpp) only copies these answers onto the wire.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::relay {

using HeaderList = std::vector<std::pair<std::string_view, std::string>>;

// A folder that cannot be served: missing, without index.html, too large, or
// unreadable. The message names the path and the reason.
class WebRootError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StaticAnswer {
  int status = 404;
  HeaderList headers;      // Content-Type, Cache-Control, ETag, Allow, as they apply
  std::string_view body;   // the cached file, or a short JSON refusal; empty for HEAD and 304
  std::size_t length = 0;  // the Content-Length to announce (the file's size for HEAD too)
};

// The web controller's files. Everything is read at start: the controller is a
// few hundred kilobytes, a read never waits on the disk while the I/O thread
// serves, and a file swapped in later (or a link planted after the start) is never
// looked at. Restart the relay to serve a new build.
class WebRoot {
 public:
  // Reads every regular file under `folder`. A symbolic link is followed only when
  // its target lies inside the folder; links that lead out, hidden names (a leading
  // dot) and anything that is not a regular file are left out. Throws WebRootError
  // when the folder is missing, lacks index.html, or holds more than 2,000 files or
  // 64 MB.
  static WebRoot load(const std::filesystem::path& folder);

  // The answer for a request whose target is a static path (isStaticTarget): the
  // file for GET and HEAD ("/" is index.html), 304 when `ifNoneMatch` names its
  // current ETag, 405 for other methods, 400 for a path that tries to leave the
  // folder or hides its name (a dot segment, percent-encoding, a backslash, an
  // empty segment), 404 for a file it does not hold.
  [[nodiscard]] StaticAnswer answer(std::string_view method, std::string_view target,
                                    std::optional<std::string_view> ifNoneMatch) const;

  [[nodiscard]] std::size_t fileCount() const { return files_.size(); }
  [[nodiscard]] std::size_t totalBytes() const;

 private:
  struct File {
    std::string content;
    std::string contentType;
    std::string cacheControl;
    std::string etag;
  };
  std::map<std::string, File, std::less<>> files_;  // by path below the folder, "/"-separated
};

// True for the paths that are not the relay's API: everything but /v1/... and the
// health checks.
bool isStaticTarget(std::string_view target);

// The Content-Type for a file name, by extension; UTF-8 for text types.
std::string contentTypeFor(std::string_view fileName);

// True for names with a content hash before the extension ("app.3FJ2K7QX.js",
// "chunk-9a8b7c6d.css"): at least 8 upper-case letters and digits, or at least 8
// lower-case hexadecimal digits with one digit among them. Such a file never
// changes under its name and may be kept for a year.
bool isContentHashedName(std::string_view fileName);

// The Content-Security-Policy of every answer. `host` is the request's Host
// header; when it is a well-formed host[:port], connect-src also names wss:// on
// it (for browsers whose 'self' does not cover wss), otherwise 'self' alone.
std::string contentSecurityPolicy(std::optional<std::string_view> host);

// The headers every HTTP answer of the relay carries: the policy above, HSTS,
// nosniff, no referrer, camera and WebAuthn only for this origin, an isolated
// browsing context.
HeaderList securityHeaders(std::optional<std::string_view> host);

// The normalised form of an origin given with --controller-origin: https with a
// host and optional port (or http on localhost, 127.0.0.1 or [::1] for
// development), nothing else; the scheme and host in lower case, a default port
// left out, as a browser writes its Origin header. Absent when `text` is no such
// origin.
std::optional<std::string> controllerOrigin(std::string_view text);

// Cross-origin answers for the claim call (POST /v1/devices/{id}/claim) from the
// configured origins only. No credentials mode: cookies play no part.
class CrossOrigin {
 public:
  explicit CrossOrigin(std::vector<std::string> origins) : origins_(std::move(origins)) {}

  // The preflight (OPTIONS with Access-Control-Request-Method: POST) from an
  // allowed origin to the claim path: the headers of its 204 answer. Absent for
  // any other request, which then takes its ordinary way (405 for OPTIONS).
  [[nodiscard]] std::optional<HeaderList> preflight(std::string_view method, std::string_view target,
                                                    std::optional<std::string_view> origin,
                                                    std::optional<std::string_view> requestMethod) const;

  // The headers added to an answer to `target`: for the claim path Vary: Origin,
  // and Access-Control-Allow-Origin when `origin` is allowed. Empty otherwise.
  [[nodiscard]] HeaderList answerHeaders(std::string_view target,
                                         std::optional<std::string_view> origin) const;

  [[nodiscard]] bool allows(std::optional<std::string_view> origin) const;

 private:
  std::vector<std::string> origins_;
};

// True for POST's target /v1/devices/{lower-case UUID}/claim (a query is ignored).
bool isClaimTarget(std::string_view target);

}  // namespace brimvale::relay
