// labels: relay
#include "relay_server/web.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brimvale::relay {
namespace {

namespace fs = std::filesystem;

// Returns a copy of the first value whose name matches exactly, case included, so the result stays
// valid when the answer is a temporary. A missing header gives nullopt, which never equals an
// expected string, so the comparisons in the tests fail on absence too.
std::optional<std::string> headerOf(const StaticAnswer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// A built controller as the web build leaves it, with what must never be served
// beside it: hidden files, links that lead out of the folder, a file outside.
class WebFolder : public ::testing::Test {
 protected:
  // Builds the tree anew before each test. The process id in the path keeps test processes running
  // at the same time apart, and the removal clears anything left under the same name, so that
  // creating the links does not fail on existing ones.
  void SetUp() override {
    base = fs::temp_directory_path() / ("brimvale-web-test-" + std::to_string(::getpid()));
    fs::remove_all(base);
    root = base / "dist";
    fs::create_directories(root / "icons");
    fs::create_directories(root / ".git");
    // This folder and outside.txt sit beside the served root, not in it, so a target such as
    // /../outside.txt points at a file that really exists. A refusal then cannot be explained by
    // the file being absent.
    fs::create_directories(base / "outside");
    write(root / "index.html", "<!doctype html><title>Brimvale</title>");
    write(root / "app.3FJ2K7QX.js", "console.log(1)");
    write(root / "chunk-ABCDEFGH.js", "export {}");
    write(root / "style.9a8b7c6d.css", "body{}");
    write(root / "sw.js", "self.addEventListener('fetch', () => {})");
    write(root / "manifest.webmanifest", "{}");
    // The eight bytes include a carriage return and line feed, which the binary mode in write()
    // leaves untouched. The serving test compares the same eight bytes.
    write(root / "icons" / "icon-192.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // The part after the dash, "settings", is eight characters long like the hash in
    // chunk-ABCDEFGH.js, but it is an ordinary word. It checks that length alone does not earn the
    // long cache rule.
    write(root / "icon-settings.svg", "<svg/>");
    write(root / ".secret", "hidden");
    write(root / ".git" / "config", "hidden");
    write(base / "outside" / "passwd", "secret");
    write(base / "outside.txt", "secret");
    fs::create_symlink(base / "outside.txt", root / "link-out.txt");
    fs::create_symlink(base / "outside", root / "dir-out");
    fs::create_symlink(root / "sw.js", root / "link-in.js");
  }
  // remove_all deletes symbolic links themselves without following them, so the links in the tree
  // need no special handling.
  void TearDown() override { fs::remove_all(base); }

  static void write(const fs::path& path, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before a test calls WebRoot::load. Opening it also truncates an existing file, which the
    // test that rewrites index.html relies on.
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path base;
  fs::path root;
};

TEST_F(WebFolder, ServesTheFilesWithTheirTypeAndCacheRule) {
  const auto web = WebRoot::load(root);
  constexpr std::string_view js = "text/javascript; charset=utf-8";
  // A year of caching suits names that carry a content hash, because new content gets a new name.
  // Names that stay the same across builds, such as sw.js and index.html, get no-cache so that
  // browsers ask again.
  constexpr std::string_view immutable = "public, max-age=31536000, immutable";
  const struct {
    std::string target;
    std::string_view type;
    std::string_view cache;
    std::string_view content;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "no-cache", "<!doctype html><title>Brimvale</title>"},
      {"/index.html?source=pwa", "text/html; charset=utf-8", "no-cache",
       "<!doctype html><title>Brimvale</title>"},
      {"/app.3FJ2K7QX.js", js, immutable, "console.log(1)"},
      {"/chunk-ABCDEFGH.js", js, immutable, "export {}"},
      {"/style.9a8b7c6d.css", "text/css; charset=utf-8", immutable, "body{}"},
      {"/sw.js", js, "no-cache", "self.addEventListener('fetch', () => {})"},
      {"/manifest.webmanifest", "application/manifest+json", "no-cache", "{}"},
      {"/icons/icon-192.png", "image/png", "no-cache", std::string_view("\x89PNG\r\n\x1a\n", 8)},
      {"/icon-settings.svg", "image/svg+xml", "no-cache", "<svg/>"},
      // A link that stays inside the folder is served as its target.
      {"/link-in.js", js, "no-cache", "self.addEventListener('fetch', () => {})"},
  };
  for (const auto& c : cases) {
    // The last argument is the If-None-Match condition; nullopt asks for the full answer. The
    // target may carry a query, which plays no part in finding the file: /index.html?source=pwa
    // gives the same page as /.
    const auto get = web.answer("GET", c.target, std::nullopt);
    EXPECT_EQ(get.status, 200) << c.target;
    EXPECT_EQ(headerOf(get, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(headerOf(get, "Cache-Control"), c.cache) << c.target;
    EXPECT_EQ(get.body, c.content) << c.target;
    // The length is a field of its own because a HEAD answer must report the size of a body it
    // does not carry, as checked below.
    EXPECT_EQ(get.length, c.content.size()) << c.target;
    // HEAD: the same headers and length, no body.
    const auto head = web.answer("HEAD", c.target, std::nullopt);
    EXPECT_EQ(head.status, 200) << c.target;
    EXPECT_EQ(head.headers, get.headers) << c.target;
    EXPECT_TRUE(head.body.empty()) << c.target;
    EXPECT_EQ(head.length, c.content.size()) << c.target;
  }
  // The count also shows that .secret, .git/config and what lies behind the two outward links were
  // left out when the folder was loaded.
  EXPECT_EQ(web.fileCount(), 9u);  // the eight files and the link inside
}

TEST_F(WebFolder, RefusesWhatIsNotAServedFile) {
  const auto web = WebRoot::load(root);
  // A target whose form is not accepted gets 400, a well-formed one that names no loaded file gets
  // 404, and a method other than GET or HEAD gets 405. Escapes are refused even when harmless:
  // /%69ndex.html would decode to /index.html. The target is a std::string so that the embedded
  // zero byte survives: 11 characters, the zero and 4 more make the 16 given.
  const struct {
    const char* method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/../outside.txt", 400},
      {"GET", "/icons/../index.html", 400},
      {"GET", "/./index.html", 400},
      {"GET", "/%2e%2e/outside.txt", 400},
      {"GET", "/%2E%2E%2Foutside.txt", 400},
      {"GET", "/icons%2ficon-192.png", 400},
      {"GET", "/%69ndex.html", 400},
      {"GET", "/..\\outside.txt", 400},
      {"GET", "/icons\\icon-192.png", 400},
      {"GET", std::string("/index.html\0.png", 16), 400},
      {"GET", "//etc/passwd", 400},
      {"GET", "/icons/", 400},
      {"GET", "/.secret", 400},
      {"GET", "/.git/config", 400},
      {"GET", "http://example.com/index.html", 400},
      {"GET", "*", 400},
      {"GET", "/link-out.txt", 404},
      {"GET", "/dir-out/passwd", 404},
      {"GET", "/missing.js", 404},
      {"GET", "/icons", 404},
      {"GET", "/" + std::string(6000, 'a'), 404},
      {"POST", "/", 405},
      {"PUT", "/index.html", 405},
      {"DELETE", "/app.3FJ2K7QX.js", 405},
      {"OPTIONS", "/", 405},
  };
  for (const auto& c : cases) {
    const auto answer = web.answer(c.method, c.target, std::nullopt);
    EXPECT_EQ(answer.status, c.status) << c.method << ' ' << c.target;
    EXPECT_EQ(headerOf(answer, "Content-Type"), "application/json") << c.target;
    // The files outside the root contain "secret", so this catches a leak of their content. It
    // would also fail if a refusal for /.secret repeated the requested path.
    EXPECT_EQ(answer.body.find("secret"), std::string_view::npos) << c.target;
  }
  EXPECT_EQ(headerOf(web.answer("POST", "/", std::nullopt), "Allow"), "GET, HEAD");
  // HEAD gets the refusal's headers and length, never a body.
  const auto head = web.answer("HEAD", "/missing.js", std::nullopt);
  EXPECT_EQ(head.status, 404);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.length, web.answer("GET", "/missing.js", std::nullopt).body.size());
}

// Takes the tag from a first answer and sends it back as the condition, so the test does not
// depend on how the tag is computed.
TEST_F(WebFolder, AnUnchangedFileIsAnswered304) {
  const auto web = WebRoot::load(root);
  const auto first = web.answer("GET", "/sw.js", std::nullopt);
  const auto etag = headerOf(first, "ETag").value_or("");
  // An empty tag would make the conditions below meaningless, so the test stops here.
  ASSERT_FALSE(etag.empty());
  // The four forms are the exact tag, its weak form, a list in which it comes second, and the
  // wildcard. The last is wrapped in std::string because a braced list in a range-for needs
  // elements of one type.
  for (const auto& condition : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
    const auto again = web.answer("GET", "/sw.js", condition);
    EXPECT_EQ(again.status, 304) << condition;
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(headerOf(again, "ETag"), etag);
  }
  // A tag that does not match gets the full answer, and a file with different content has a
  // different tag.
  EXPECT_EQ(web.answer("GET", "/sw.js", "\"other\"").status, 200);
  EXPECT_NE(headerOf(web.answer("GET", "/", std::nullopt), "ETag"), etag);
}

TEST_F(WebFolder, AFolderThatCannotBeServedStopsTheStart) {
  EXPECT_THROW(WebRoot::load(base / "missing"), WebRootError);
  EXPECT_THROW(WebRoot::load(root / "sw.js"), WebRootError);
  EXPECT_THROW(WebRoot::load(base / "outside"), WebRootError);  // no index.html
  // A file changed after the start is not what is served: the folder was read once.
  const auto web = WebRoot::load(root);
  write(root / "index.html", "changed");
  EXPECT_EQ(web.answer("GET", "/", std::nullopt).body, "<!doctype html><title>Brimvale</title>");
}

TEST(WebNames, ContentHashedNames) {
  // The accepted hashes have 8 or 16 characters, in capitals with or without digits, or in
  // lowercase hex with digits. Refused are seven characters (3FJ2K7Q), lowercase letters without a
  // digit (deadbeef), mixed case (Ab3dEf7h), a hash with no name before it and a name with no
  // extension. A wrong yes would let browsers keep a changing file for a year.
  const struct {
    const char* name;
    bool hashed;
  } cases[] = {
      {"app.3FJ2K7QX.js", true},         {"chunk-ABCDEFGH.js", true}, {"style.9a8b7c6d.css", true},
      {"app.0123456789abcdef.js", true}, {"app.3FJ2K7Q.js", false},   {"icon-settings.svg", false},
      {"app.deadbeef.js", false},        {"app.Ab3dEf7h.js", false},  {"ABCDEFGH.js", false},
      {".ABCDEFGH.js", false},           {"app.js", false},           {"app-3FJ2K7QX", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isContentHashedName(c.name), c.hashed) << c.name;
  EXPECT_EQ(contentTypeFor("archive.tar"), "application/octet-stream");
}

TEST(WebHeaders, ThePolicyNamesTheRequestsHostOnlyWhenItIsAHost) {
  // The expected policy is split at the end of connect-src, the one place where the host's
  // WebSocket source is inserted.
  const auto base = std::string(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
      "media-src 'self' blob: mediastream:; connect-src 'self'");
  const auto rest = std::string(
      "; worker-src 'self'; manifest-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'; form-action 'none'");
  EXPECT_EQ(contentSecurityPolicy("relay.example.net"), base + " wss://relay.example.net" + rest);
  EXPECT_EQ(contentSecurityPolicy("relay.example.net:8443"), base + " wss://relay.example.net:8443" + rest);
  EXPECT_EQ(contentSecurityPolicy("[::1]:8443"), base + " wss://[::1]:8443" + rest);
  // A semicolon ends a directive, so a host copied in unchecked could add its own rules to the
  // policy. For these values the wss source is dropped and the rest of the policy stays as it was.
  for (const char* host :
       {"", "evil; script-src *", "a b", "user@host", "host\"", "host,other", "host/path"}) {
    EXPECT_EQ(contentSecurityPolicy(std::string_view(host)), base + rest) << host;
  }
  EXPECT_EQ(contentSecurityPolicy(std::nullopt), base + rest);
  const auto headers = securityHeaders("relay.example.net");
  // Gives an empty string for a missing header, so the comparisons and substring searches below
  // fail instead of needing a check for absence.
  const auto find = [&](std::string_view name) {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return std::string();
  };
  EXPECT_EQ(find("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(find("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(find("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(find("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_NE(find("Permissions-Policy").find("camera=(self)"), std::string::npos);
  EXPECT_NE(find("Permissions-Policy").find("publickey-credentials-get=(self)"), std::string::npos);
}

TEST(WebCrossOrigin, ControllerOriginsAreBareOrigins) {
  const struct {
    const char* text;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://controller.example.net", "https://controller.example.net"},
      {"https://Controller.Example.NET/", "https://controller.example.net"},
      {"https://controller.example.net:8443", "https://controller.example.net:8443"},
      {"https://controller.example.net:443", "https://controller.example.net"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://controller.example.net", std::nullopt},
      {"HTTPS://controller.example.net", std::nullopt},
      {"ftp://controller.example.net", std::nullopt},
      {"https://controller.example.net/app", std::nullopt},
      {"https://user@controller.example.net", std::nullopt},
      {"https://controller.example.net?x", std::nullopt},
      {"https://controller.example.net#x", std::nullopt},
      {"https://", std::nullopt},
      {"https://controller.example.net:0", std::nullopt},
      {"https://controller.example.net:", std::nullopt},
      {"*", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(controllerOrigin(c.text), c.origin) << c.text;
}

TEST(WebCrossOrigin, OnlyTheClaimCallFromAConfiguredOriginIsAllowed) {
  const std::string claim = "/v1/devices/0f8e5b2c-3d4a-4b6c-8d9e-1a2b3c4d5e6f/claim";
  const CrossOrigin cors({"https://controller.example.net"});
  const std::string allowed = "https://controller.example.net";
  // The arguments are the request's method, its path, its Origin and the method the browser asks
  // to use. The refusals further down depart from this accepted call.
  const auto preflight = cors.preflight("OPTIONS", claim, allowed, "POST");
  // The value is dereferenced below, so the test must stop if there is none.
  ASSERT_TRUE(preflight);
  const HeaderList expected{{"Access-Control-Allow-Origin", allowed},
                            {"Access-Control-Allow-Methods", "POST"},
                            {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Brimvale-Route"},
                            {"Access-Control-Max-Age", "600"},
                            {"Vary", "Origin"}};
  EXPECT_EQ(*preflight, expected);
  EXPECT_FALSE(cors.preflight("OPTIONS", claim, "https://other.example.net", "POST"));
  // The allowed origin is a prefix of this one, so a comparison of the beginning alone would let
  // it through.
  EXPECT_FALSE(cors.preflight("OPTIONS", claim, "https://controller.example.net.evil", "POST"));
  EXPECT_FALSE(cors.preflight("OPTIONS", claim, std::nullopt, "POST"));
  EXPECT_FALSE(cors.preflight("OPTIONS", claim, allowed, "DELETE"));
  EXPECT_FALSE(cors.preflight("OPTIONS", claim, allowed, std::nullopt));
  EXPECT_FALSE(
      cors.preflight("OPTIONS", "/v1/devices/0f8e5b2c-3d4a-4b6c-8d9e-1a2b3c4d5e6f", allowed, "DELETE"));
  EXPECT_FALSE(cors.preflight("OPTIONS", "/v1/devices", allowed, "POST"));
  EXPECT_FALSE(cors.preflight("POST", claim, allowed, "POST"));

  EXPECT_EQ(cors.answerHeaders(claim, allowed),
            (HeaderList{{"Vary", "Origin"}, {"Access-Control-Allow-Origin", allowed}}));
  // Vary is sent for a refused origin too, because the answer to this path depends on the origin
  // and a cache must not hand one origin's answer to another.
  EXPECT_EQ(cors.answerHeaders(claim, "https://other.example.net"), (HeaderList{{"Vary", "Origin"}}));
  EXPECT_EQ(cors.answerHeaders("/v1/enroll", allowed), HeaderList{});
  // Nothing by default.
  const CrossOrigin none({});
  EXPECT_FALSE(none.preflight("OPTIONS", claim, allowed, "POST"));
  // With no origin configured the answer no longer depends on the caller's origin, so even Vary is
  // left out.
  EXPECT_EQ(none.answerHeaders(claim, allowed), HeaderList{});
}

}  // namespace
}  // namespace brimvale::relay
