#pragma once

// The relay's request rules without any networking: which resource a request
// names, whether its credentials and body are acceptable, and what the answer
// is. The server feeds every HTTP request (and every WebSocket opening request)
// through `handle`, which makes these rules testable and fuzzable on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay_server/store.h"

namespace brimvale::relay {

enum class Role { agent, controller };
std::string_view roleName(Role role);

struct Request {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> route;  // "X-Brimvale-Route"
  std::string_view body;
  bool websocketUpgrade = false;
  // "Sec-WebSocket-Protocol": a browser cannot set headers on a socket opening, so
  // it offers its credentials as subprotocols (socketCredentials). Repeated: the
  // request held more than one such header line.
  std::optional<std::string_view> protocols = std::nullopt;
  bool protocolsRepeated = false;
  // False when the caller's address has used up its public enrollments for now:
  // a public enrollment is then refused with 429 before its body or credentials
  // are looked at.
  bool publicEnrollmentAllowed = true;
  // False while a cluster node cannot reach NATS: /readyz then answers 503.
  bool clusterReachable = true;
};

struct Policy {
  bool publicEnrollment = false;
};

struct Decision {
  int status = 404;
  std::string body;                // a JSON object
  std::string event;               // what was asked, for the log ("enroll", "claim", ...)
  std::string deviceID;            // the device the request named, when it named one
  std::optional<Role> socketRole;  // set when a WebSocket upgrade is granted (status 101)
  // The socket was opened with its credentials as subprotocols: its answer names
  // the subprotocol "brimvale.v1" (and nothing else; never a credential).
  bool subprotocol = false;
  bool closeSockets = false;  // the device's record is gone; close its connections
};

// True for the answers that mean "these credentials are wrong": they cost the
// caller's address more of its request allowance than other answers.
bool refusedCredentials(const Decision& decision);

// Decides the answer to one request and performs the store change it asks for.
// `now` is Unix milliseconds. Never throws for any input; a store that cannot
// take the call now (StoreUnavailable: the database cannot be reached, or the
// disk under it is full) gives 503, any other store failure 500.
Decision handle(const Request& request, Store& store, const Policy& policy, std::int64_t now);
// The answer when the store cannot take a call now: 503 {"error":"storage"}.
Decision storeUnavailable();

// The pieces `handle` is built from, exposed for tests.
bool isTokenHash(std::string_view text);  // 64 lower-case hexadecimal digits
bool isLowerUUID(std::string_view text);
std::optional<std::int64_t> decimalInteger(std::string_view text);
// The token of an "Authorization: Bearer <token>" value; absent when malformed or empty.
std::optional<std::string_view> bearerToken(std::optional<std::string_view> header);

// The credentials a socket opening presents: the bearer token and the route token.
struct SocketCredentials {
  std::optional<std::string_view> bearer;
  std::optional<std::string_view> route;
};
// From the headers ("Authorization: Bearer", "X-Brimvale-Route") when the request
// has no Sec-WebSocket-Protocol; otherwise from exactly the three subprotocols
// "brimvale.v1", "brimvale.bearer.<token>" and "brimvale.route.<route token>", in
// any order. One form or the other, whole: a request that mixes them, repeats,
// leaves out or adds a value presents no credentials (absent).
std::optional<SocketCredentials> socketCredentials(const Request& request);
// Constant-time equality of two texts (the lengths are not secret).
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace brimvale::relay
