/*
 * Turns one HTTP request to the relay into a Decision: a status, a JSON body and flags telling the
 * caller to open or close sockets. handle() runs route() and maps exceptions to 503 or 500;
 * route() splits the path, checks the method and picks one handler. Handlers check the bearer
 * before they parse a body, and compare hashes of the presented tokens with those in the Store,
 * since records hold hashes only. The request, the store, the policy and the time are all passed
 * in, so no state is kept here between calls. Repeats of a succeeded token enrollment or claim are
 * recognised by comparing them with the stored record.
 */
#include "relay_server/api.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <vector>

#include "core/crypto.h"
#include "core/message.h"

namespace brimvale::relay {

namespace {

// Longer bearer or route texts are refused before they are hashed; real ones
// are 43 characters.
constexpr std::size_t maximumTokenLength = 512;

Decision answer(int status, std::string_view error = {}) {
  Decision decision;
  decision.status = status;
  if (error.empty()) {
    decision.body = "{}";
  } else {
    // For example, answer(401, "credentials") carries {"error":"credentials"}; without an error
    // text the body is an empty object, so a client can parse JSON either way.
    decision.body = boost::json::serialize(boost::json::object{{"error", error}});
  }
  return decision;
}

// A checked enrollment body. It owns its strings because the JSON object they were read from is
// gone once enrollmentBody() returns.
struct Enrollment {
  std::string deviceID;
  std::string agentTokenHash;
  std::string pairTokenHash;
  std::int64_t pairExpiresAt = 0;
};

// The object members a request body must have, all strings. Unknown members
// are ignored, as every decoder of the protocol does.
std::optional<boost::json::object> bodyObject(std::string_view body) {
  // The error_code overload reports malformed or empty input through ec instead of throwing, so
  // bad client JSON becomes a 400 and not the 500 that handle() gives for exceptions.
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec.failed() || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

// The returned view points into the object, which must outlive it. A missing member and one of
// another type look the same to the caller.
std::optional<std::string_view> stringMember(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

std::optional<Enrollment> enrollmentBody(std::string_view body) {
  const auto object = bodyObject(body);
  if (!object) return std::nullopt;
  const auto deviceID = stringMember(*object, "deviceID");
  const auto agent = stringMember(*object, "agentTokenHash");
  const auto pair = stringMember(*object, "pairTokenHash");
  const auto expires = stringMember(*object, "pairExpiresAt");
  if (!deviceID || !agent || !pair || !expires) return std::nullopt;
  // The hashes must have the exact form tokenHash comparisons expect: sameSecret() compares bytes,
  // so a hash in capitals would be stored but could never match.
  if (!isLowerUUID(*deviceID) || !isTokenHash(*agent) || !isTokenHash(*pair)) return std::nullopt;
  // The expiry travels as a decimal string, not as a JSON number; a number here was already
  // refused by stringMember().
  const auto expiresAt = decimalInteger(*expires);
  if (!expiresAt) return std::nullopt;
  return Enrollment{std::string(*deviceID), std::string(*agent), std::string(*pair), *expiresAt};
}

// A token as it may be presented: printable ASCII without spaces, not empty, and
// not longer than any real one could be.
std::optional<std::string_view> tokenText(std::string_view token) {
  if (token.empty() || token.size() > maximumTokenLength) return std::nullopt;
  // Bytes above 0x7f fail whether char is signed or not: as negative values they are below the
  // space, as positive ones they are not below 0x7f.
  const bool printable = std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (!printable) return std::nullopt;
  return token;
}

// Only emptiness and length are checked, more loosely than tokenText(): the text is just hashed
// and compared, so odd characters end as a mismatch.
std::optional<std::string_view> routeText(std::optional<std::string_view> header) {
  if (!header || header->empty() || header->size() > maximumTokenLength) return std::nullopt;
  return header;
}

// Leaves controllerTokenHash and enrollmentTokenHash unset: a new device is unclaimed, and only
// enrollWithToken() adds the enrollment token's hash afterwards.
DeviceRecord recordFor(const Enrollment& enrollment, std::string routeTokenHash) {
  DeviceRecord record;
  record.deviceID = enrollment.deviceID;
  record.agentTokenHash = enrollment.agentTokenHash;
  record.pairTokenHash = enrollment.pairTokenHash;
  record.pairExpiresAt = enrollment.pairExpiresAt;
  record.routeTokenHash = std::move(routeTokenHash);
  return record;
}

// Enrollment open to anyone, within the limit the caller has already worked out. The refusals
// before the device lookup carry no deviceID, because until then nobody has proved a link to that
// device.
Decision enrollPublic(const Request& request, Store& store) {
  if (!request.publicEnrollmentAllowed) return answer(429, "enrollment limit");
  const auto bearer = bearerToken(request.authorization);
  if (!bearer) return answer(401, "credentials");
  const auto enrollment = enrollmentBody(request.body);
  if (!enrollment) return answer(400, "body");
  // The caller proves it holds the agent token whose hash it registers.
  if (!sameSecret(DeviceCrypto::tokenHash(*bearer), enrollment->agentTokenHash))
    return answer(401, "credentials");
  Decision decision;
  if (store.device(enrollment->deviceID)) {
    decision = answer(409, "enrolled");
  } else {
    // The plain route token exists only here and in the answer; the store gets its hash. A client
    // that loses this answer cannot fetch the token again, and a repeat gets 409.
    const auto routeToken = DeviceCrypto::randomSecret();
    // The insert can still fail after the lookup above found nothing, for instance when another
    // request enrolled the same device in between, so its result decides and not the lookup.
    if (store.insertDevice(recordFor(*enrollment, DeviceCrypto::tokenHash(routeToken)))) {
      decision = answer(200);
      decision.body = boost::json::serialize(boost::json::object{{"routeToken", routeToken}});
    } else {
      decision = answer(409, "enrolled");
    }
  }
  decision.deviceID = enrollment->deviceID;
  return decision;
}

// Enrollment with a one-time token from the relay's operator. The token is used
// up by the first enrollment it authorises; the very same enrollment may be sent
// again (its answer may have been lost) and succeeds again without changes.
Decision enrollWithToken(const Request& request, Store& store, std::int64_t now) {
  const auto bearer = bearerToken(request.authorization);
  if (!bearer) return answer(401, "credentials");
  const auto tokenHash = DeviceCrypto::tokenHash(*bearer);
  const auto token = store.enrollmentToken(tokenHash);
  if (!token) return answer(401, "credentials");
  const auto enrollment = enrollmentBody(request.body);
  if (!enrollment) return answer(400, "body");

  // The route token is derived from the enrollment token and the device ID instead of drawn at
  // random. A repeated request therefore arrives at the same hash, which the comparison below
  // relies on, and the answer need not carry the token.
  auto record = recordFor(*enrollment,
                          DeviceCrypto::tokenHash(DeviceCrypto::routeToken(*bearer, enrollment->deviceID)));
  record.enrollmentTokenHash = tokenHash;

  Decision decision;
  // Use is tested before expiry so that a repeat still succeeds late: with expiresAt 1000, a token
  // used at 900 answers the same enrollment with 200 at 1500, while an unused token is refused
  // from 1000 on.
  if (token->usedBy) {
    const auto existing =
        *token->usedBy == enrollment->deviceID ? store.device(enrollment->deviceID) : std::nullopt;
    // Every enrolled field must match, not just the device ID; otherwise a second request with the
    // same token could be told 200 although its new hashes were not stored.
    const bool sameEnrollment = existing && existing->enrollmentTokenHash &&
                                sameSecret(*existing->enrollmentTokenHash, tokenHash) &&
                                sameSecret(existing->agentTokenHash, record.agentTokenHash) &&
                                sameSecret(existing->pairTokenHash, record.pairTokenHash) &&
                                sameSecret(existing->routeTokenHash, record.routeTokenHash) &&
                                existing->pairExpiresAt == record.pairExpiresAt;
    decision = sameEnrollment ? answer(200) : answer(403, "token used");
  } else if (token->expiresAt <= now) {
    decision = answer(401, "token expired");
  } else {
    // The store decides again, because the token or the device may have been taken since the
    // lookups above. Its result maps to the same answers as those checks.
    switch (store.enrollWithToken(tokenHash, record, now)) {
      case Store::TokenEnrollment::created:
        decision = answer(200);
        break;
      case Store::TokenEnrollment::tokenUsed:
        decision = answer(403, "token used");
        break;
      case Store::TokenEnrollment::deviceExists:
        decision = answer(409, "enrolled");
        break;
    }
  }
  decision.deviceID = enrollment->deviceID;
  return decision;
}

SocketCredentials headerCredentials(const Request& request) {
  return {bearerToken(request.authorization), request.route};
}

// Checks a bearer token and route token against the device's record: 401 for a
// missing device or a wrong bearer, 403 for a wrong route token.
struct Credentials {
  // Exactly one of the two is set: the record on success, otherwise the refusal to send. Callers
  // must test refusal before they use record.
  std::optional<DeviceRecord> record;
  std::optional<Decision> refusal;
};

enum class BearerKind { agent, pair, controller };

Credentials authenticate(const SocketCredentials& given, Store& store, std::string_view deviceID,
                         BearerKind kind) {
  const auto bearer = given.bearer;
  if (!bearer) return {std::nullopt, answer(401, "credentials")};
  // A missing or overlong route text is noted here but refused only after the bearer has matched,
  // so a caller with a wrong bearer gets 401 whatever route it sent.
  const auto route = routeText(given.route);
  auto record = store.device(deviceID);
  if (!record) return {std::nullopt, answer(401, "credentials")};
  const auto presented = DeviceCrypto::tokenHash(*bearer);
  bool bearerMatches = false;
  switch (kind) {
    case BearerKind::agent:
      bearerMatches = sameSecret(presented, record->agentTokenHash);
      break;
    case BearerKind::pair:
      bearerMatches = sameSecret(presented, record->pairTokenHash);
      break;
    case BearerKind::controller:
      // An unclaimed device has no controller hash, so no bearer can pass as its controller and
      // the answer is 401.
      bearerMatches = record->controllerTokenHash && sameSecret(presented, *record->controllerTokenHash);
      break;
  }
  if (!bearerMatches) return {std::nullopt, answer(401, "credentials")};
  if (!route || !sameSecret(DeviceCrypto::tokenHash(*route), record->routeTokenHash))
    return {std::nullopt, answer(403, "route")};
  return {std::move(record), std::nullopt};
}

// Binds a controller to a device, authorised by the pair token. The record from authenticate() is
// a snapshot, so the final word belongs to store.claim(), and a lost race is settled by reading
// the device again.
Decision claim(const Request& request, Store& store, std::string_view deviceID, std::int64_t now) {
  auto credentials = authenticate(headerCredentials(request), store, deviceID, BearerKind::pair);
  if (credentials.refusal) return *credentials.refusal;
  const auto object = bodyObject(request.body);
  const auto controller = object ? stringMember(*object, "controllerTokenHash") : std::nullopt;
  if (!controller || !isTokenHash(*controller)) return answer(400, "body");
  // The very claim that succeeded may be repeated (its answer may have been
  // lost), whenever it comes; another controller is refused.
  const auto sameClaim = [&](const std::optional<std::string>& recorded) {
    // Three outcomes: empty when nobody has claimed the device, true for this controller's own
    // hash, false for another's.
    return recorded ? std::optional(sameSecret(*recorded, *controller)) : std::nullopt;
  };
  if (const auto same = sameClaim(credentials.record->controllerTokenHash))
    return *same ? answer(200) : answer(409, "claimed");
  // The expiry is exclusive: with pairExpiresAt 1000, a first claim passes at 999 and gets 410 at
  // 1000.
  if (now >= credentials.record->pairExpiresAt) return answer(410, "expired");
  if (store.claim(deviceID, *controller)) return answer(200);
  // Someone else claimed it in between; it may have been this same controller.
  const auto latest = store.device(deviceID);
  return latest && sameClaim(latest->controllerTokenHash).value_or(false) ? answer(200)
                                                                          : answer(409, "claimed");
}

Decision removeDevice(const Request& request, Store& store, std::string_view deviceID) {
  auto credentials = authenticate(headerCredentials(request), store, deviceID, BearerKind::agent);
  if (credentials.refusal) return *credentials.refusal;
  store.removeDevice(deviceID);
  auto decision = answer(200);
  // This only asks the caller to drop the device's open sockets. It is set after the removal
  // returned, so a store failure leaves them open and yields 503.
  decision.closeSockets = true;
  return decision;
}

Decision openSocket(const Request& request, Store& store, std::string_view deviceID, Role role) {
  // Credentials in a form that cannot be read are refused like wrong ones.
  const auto offered = socketCredentials(request);
  if (!offered) return answer(401, "credentials");
  auto credentials = authenticate(*offered, store, deviceID,
                                  role == Role::agent ? BearerKind::agent : BearerKind::controller);
  if (credentials.refusal) return *credentials.refusal;
  Decision decision;
  decision.status = 101;
  decision.socketRole = role;
  // By now the credentials have been read, so this is true just when they came in the protocols
  // list and not in the headers.
  decision.subprotocol = request.protocols || request.protocolsRepeated;
  return decision;
}

// Path and method are settled before any handler runs. Answers returned early, such as 404 and
// 405, carry no event name and no deviceID.
Decision route(const Request& request, Store& store, const Policy& policy, std::int64_t now) {
  const auto target = boost::urls::parse_origin_form(request.target);
  if (!target) return answer(400, "target");
  std::vector<std::string_view> segments;
  for (auto segment : target->encoded_segments()) {
    // No route has more than four segments, so a fifth ends the loop and the vector stays small
    // however long the path is. A trailing slash counts as an empty segment.
    if (segments.size() == 4) return answer(404, "not found");
    segments.emplace_back(segment.data(), segment.size());
  }
  const auto method = request.method;
  // For load balancers: the process answers at all; the process can serve
  // requests because its store (and, in a cluster, NATS) answers.
  if (segments.size() == 1 && (segments[0] == "healthz" || segments[0] == "readyz")) {
    if (method != "GET" && method != "HEAD") return answer(405, "method");
    const bool readiness = segments[0] == "readyz";
    // The store is asked only for readyz; healthz answers 200 even while the store or the cluster
    // is down.
    auto decision = readiness && !store.ready()              ? storeUnavailable()
                    : readiness && !request.clusterReachable ? answer(503, "cluster")
                                                             : answer(200);
    decision.event = std::string(segments[0]);
    return decision;
  }
  if (segments.size() < 2 || segments[0] != "v1") return answer(404, "not found");

  if (segments.size() == 2 && segments[1] == "enroll") {
    if (!policy.publicEnrollment) return answer(404, "not found");
    if (method != "POST") return answer(405, "method");
    auto decision = enrollPublic(request, store);
    decision.event = "enroll";
    return decision;
  }
  if (segments[1] != "devices") return answer(404, "not found");
  if (segments.size() == 2) {
    if (method != "POST") return answer(405, "method");
    auto decision = enrollWithToken(request, store, now);
    decision.event = "enroll-token";
    return decision;
  }
  const auto deviceID = segments[2];
  // The segments are still percent-encoded, so an escaped spelling of an identifier fails here
  // rather than reaching the store.
  if (!isLowerUUID(deviceID)) return answer(404, "not found");

  Decision decision;
  if (segments.size() == 3) {
    if (method != "DELETE") return answer(405, "method");
    decision = removeDevice(request, store, deviceID);
    decision.event = "delete";
  } else if (segments[3] == "claim") {
    if (method != "POST") return answer(405, "method");
    decision = claim(request, store, deviceID, now);
    decision.event = "claim";
  } else if (segments[3] == "agent" || segments[3] == "controller") {
    if (method != "GET") return answer(405, "method");
    if (!request.websocketUpgrade) return answer(426, "upgrade");
    const auto role = segments[3] == "agent" ? Role::agent : Role::controller;
    decision = openSocket(request, store, deviceID, role);
    decision.event = std::string("socket-").append(roleName(role));
  } else {
    return answer(404, "not found");
  }
  // Set for refusals too, so a failed claim, deletion or socket request can still be tied to the
  // device named in the path.
  decision.deviceID = std::string(deviceID);
  return decision;
}

}  // namespace

// Nothing was stored that the caller was told of; it may try again later
// (through another relay when several share the database).
Decision storeUnavailable() {
  return answer(503, "storage");
}

std::string_view roleName(Role role) {
  return role == Role::agent ? "agent" : "controller";
}

bool isTokenHash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Capitals are refused because the text is used unchanged as the store's key; accepting both
// spellings would give one UUID several keys.
bool isLowerUUID(std::string_view text) {
  return isUUID(text) && std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The whole text must be one number that fits: "-5" gives -5 and "007" gives 7, while "+5", "5x"
// and "9223372036854775808", one past the maximum, give nothing.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// The scheme matches in any case but needs exactly one space: "BEARER abc" gives "abc", whereas a
// second space stays in the token and tokenText() refuses it. The result is a view into the
// header.
std::optional<std::string_view> bearerToken(std::optional<std::string_view> header) {
  constexpr std::string_view scheme = "bearer ";
  if (!header || header->size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = (*header)[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return std::nullopt;
  }
  return tokenText(header->substr(scheme.size()));
}

// Reads credentials from the headers or from the WebSocket protocols list, never from a mix. For
// example "brimvale.v1, brimvale.bearer.abc, brimvale.route.def" gives bearer "abc" and route
// "def", in any order. An unknown, repeated or empty item refuses the whole list.
std::optional<SocketCredentials> socketCredentials(const Request& request) {
  if (!request.protocols && !request.protocolsRepeated) return headerCredentials(request);
  if (request.protocolsRepeated || request.authorization || request.route) return std::nullopt;
  constexpr std::string_view version = "brimvale.v1";
  constexpr std::string_view bearerPrefix = "brimvale.bearer.";
  constexpr std::string_view routePrefix = "brimvale.route.";
  bool versionSeen = false;
  SocketCredentials presented;
  // The dereference holds because the two checks above leave only requests with a single protocols
  // value.
  std::string_view rest = *request.protocols;
  for (;;) {
    const auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == version && !versionSeen) {
      versionSeen = true;
    } else if (item.starts_with(bearerPrefix) && !presented.bearer) {
      // A second bearer item never gets here: the condition fails once one is stored, and the item
      // falls through to the refusal at the end of the chain.
      presented.bearer = tokenText(item.substr(bearerPrefix.size()));
      if (!presented.bearer) return std::nullopt;
    } else if (item.starts_with(routePrefix) && !presented.route) {
      presented.route = routeText(item.substr(routePrefix.size()));
      if (!presented.route) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!versionSeen || !presented.bearer || !presented.route) return std::nullopt;
  return presented;
}

// Also true for an expired or already used enrollment token, which answer 401 and 403; conflicts
// (409) and an expired pairing (410) do not count.
bool refusedCredentials(const Decision& decision) {
  return decision.status == 401 || decision.status == 403;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a hash matched. The lengths must be compared first, as it reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The entry point: every std::exception becomes an answer. The Decision that route() was building
// is lost then, so the event is "error" and no deviceID is given.
Decision handle(const Request& request, Store& store, const Policy& policy, std::int64_t now) {
  try {
    return route(request, store, policy, now);
  } catch (const StoreUnavailable&) {
    auto decision = storeUnavailable();
    decision.event = "error";
    return decision;
  } catch (const std::exception&) {
    auto decision = answer(500, "internal");
    decision.event = "error";
    return decision;
  }
}

}  // namespace brimvale::relay
