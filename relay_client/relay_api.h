#pragma once

// The relay's HTTPS API: registration of agents, a controller's claim, and the
// general authenticated call used to revoke a registration.
//
// Every call opens its own TCP connection and TLS session and drops it when the
// answer is in: nothing (cookies, caches, sessions, connections) is shared between
// calls. Redirects are never followed; a 3xx answer is a RelayError like any other
// status outside 200-299. One deadline of 15 seconds covers the whole call, from
// name resolution to the last byte of the answer.
//
// TLS: each call builds a fresh OpenSSL context that trusts the system store
// (set_default_verify_paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured at
// the moment of the call), verifies the certificate chain and the relay's host
// name (or IP address), and sends SNI for host names. A fresh context per call
// costs one read of the trust store; registration calls are rare, and it keeps a
// changed trust store (or test CA) effective without a restart.
//
// Failures are thrown:
//   ProtocolError(insecureEndpoint)  the relay text is not a bare HTTPS origin
//   boost::system::system_error      no answer: resolution, connection, TLS, timeout
//                                    (asio::error::timed_out), cancellation
//                                    (asio::error::operation_aborted)
//   ProtocolError(unavailable)       the server answered, but not with HTTP
//   RelayError                       an HTTP status outside 200-299
//   JSONError / ProtocolError(invalidMessage)  enrollPublic's answer (see there)
//
// The calls are coroutines for the caller's executor; they share no state and
// may run concurrently. Cancelling the awaiting coroutine ends the call with
// operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>

#include "core/credentials.h"
#include "relay_client/relay_error.h"

namespace brimvale::RelayAPI {

using Body = std::map<std::string, std::string>;

// The general call. "Authorization: Bearer <token>" always; "X-Brimvale-Route"
// only when routeToken is present. Unless the method is exactly "DELETE", the body
// is sent as a JSON object of string members with "Content-Type: application/json"
// (an empty map sends "{}"); a DELETE carries neither. Returns the answer body.
boost::asio::awaitable<std::string> request(std::string relay, std::string path, std::string method,
                                            std::string token, std::optional<std::string> routeToken,
                                            Body body);

// POST /v1/enroll with the agent token; returns the route token the relay assigned.
// An answer that is not a JSON object with a string "routeToken" throws JSONError;
// a token that is not 43 characters of A-Z a-z 0-9 _ - throws invalidMessage.
boost::asio::awaitable<std::string> enrollPublic(AgentCredentials credentials);

// POST /v1/devices with a one-time enrollment token; the answer body is ignored.
boost::asio::awaitable<void> enroll(AgentCredentials credentials, std::string enrollmentToken);

// POST /v1/devices/<id>/claim with the pair token and the route header; the body
// names the hash of the controller's token. The answer body is ignored.
boost::asio::awaitable<void> claim(ControllerCredentials credentials);

// The enrollment body shared by enrollPublic and enroll (exposed for tests).
Body enrollmentBody(const AgentCredentials& credentials);

}  // namespace brimvale::RelayAPI
