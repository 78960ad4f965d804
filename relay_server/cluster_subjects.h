#pragma once

// The NATS subjects of a relay cluster, built and read in this one place.
//
//   brimvale.device.<device>.<role>                           claim, hello, bye, revoke
//   brimvale.reply.<node>.<device>.<role>.<counter>           answers to a hello
//   brimvale.frame.<node>.<device>.<role>.<to>.<from>.<order> a frame for connection <to>
//
// Every part is one subject token: lower-case letters, digits and '-' only, so
// no part can add tokens ('.') or wildcards ('*', '>'). Device ids are
// lower-case UUIDs (the request rules check that), node ids hex, connection ids
// "<node>-<counter>", orders decimal numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay_server/api.h"

namespace brimvale::relay::subjects {

bool isToken(std::string_view text);
std::optional<Role> roleNamed(std::string_view name);

// Builders; every part must be a token (the callers check device ids once, the
// other parts are of the cluster's own making).
std::string device(std::string_view device, Role role);
std::string reply(std::string_view node, std::string_view device, Role role, std::string_view counter);
std::string frame(std::string_view node, std::string_view device, Role role, std::string_view to,
                  std::string_view from, std::int64_t order);
// What a node subscribes to for the answers to its hellos and for its frames.
std::string allReplies(std::string_view node);
std::string allFrames(std::string_view node);

// Readers: nothing unless the subject has exactly the expected tokens, each a
// token, the role a role and the order a number. The views point into `subject`.
struct DeviceSubject {
  std::string_view device;
  Role role;
};
std::optional<DeviceSubject> parseDevice(std::string_view subject);

struct ReplySubject {
  std::string_view device;
  Role role;
  std::string_view counter;
};
// Only replies addressed to `node`.
std::optional<ReplySubject> parseReply(std::string_view subject, std::string_view node);

struct FrameSubject {
  std::string_view device;
  Role role;
  std::string_view to;
  std::string_view from;
  std::int64_t order;
};
// Only frames addressed to `node`.
std::optional<FrameSubject> parseFrame(std::string_view subject, std::string_view node);

}  // namespace brimvale::relay::subjects
