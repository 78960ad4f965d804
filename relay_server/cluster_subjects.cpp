/*
 * Turns device, role, node and connection names into dotted NATS subjects and back. The builders
 * go through join, which checks nothing, so callers must pass valid tokens. The parsers go through
 * split, which checks the prefix, the token count and each token's characters before roles, node
 * or order are looked at. A parser's result holds views into the subject it was given, so that
 * string must outlive the result.
 */
#include "relay_server/cluster_subjects.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace brimvale::relay::subjects {

namespace {

// Each prefix ends in '.', which join relies on for its first part and which keeps split from
// matching a longer first word.
constexpr std::string_view devicePrefix = "brimvale.device.";
constexpr std::string_view replyPrefix = "brimvale.reply.";
constexpr std::string_view framePrefix = "brimvale.frame.";

// Joins tokens with '.'.
template <class... Parts>
std::string join(std::string_view prefix, const Parts&... parts) {
  std::string subject(prefix);
  bool first = true;
  for (const std::string_view part : {std::string_view(parts)...}) {
    // The exchange yields true only for the first part, which therefore gets no extra dot after
    // the prefix.
    if (!std::exchange(first, false)) subject.push_back('.');
    subject.append(part);
  }
  return subject;
}

// The `count` tokens after `prefix`, or nothing when there are more or fewer
// or one is not a token.
template <std::size_t count>
std::optional<std::array<std::string_view, count>> split(std::string_view subject, std::string_view prefix) {
  if (!subject.starts_with(prefix)) return std::nullopt;
  std::string_view rest = subject.substr(prefix.size());
  std::array<std::string_view, count> parts;
  for (std::size_t i = 0; i < count; ++i) {
    const auto dot = rest.find('.');
    // A missing dot must coincide with the last expected part. With count 2, "a" fails at i = 0
    // and "a.b.c" fails at i = 1.
    if ((dot == std::string_view::npos) != (i + 1 == count)) return std::nullopt;
    parts[i] = rest.substr(0, dot);
    if (!isToken(parts[i])) return std::nullopt;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return parts;
}

}  // namespace

bool isToken(std::string_view text) {
  // all_of is true for an empty range, so emptiness needs its own test; split relies on it to
  // reject "a..b".
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

std::optional<Role> roleNamed(std::string_view name) {
  if (name == "agent") return Role::agent;
  if (name == "controller") return Role::controller;
  return std::nullopt;
}

std::string device(std::string_view device, Role role) {
  return join(devicePrefix, device, roleName(role));
}

std::string reply(std::string_view node, std::string_view device, Role role, std::string_view counter) {
  return join(replyPrefix, node, device, roleName(role), counter);
}

std::string frame(std::string_view node, std::string_view device, Role role, std::string_view to,
                  std::string_view from, std::int64_t order) {
  // The temporary from to_string lives until join has returned its own string, so viewing it there
  // is fine.
  return join(framePrefix, node, device, roleName(role), to, from, std::to_string(order));
}

std::string allReplies(std::string_view node) {
  // ">" is the NATS wildcard for one or more remaining tokens and is valid only at the end.
  return join(replyPrefix, node, ">");
}

std::string allFrames(std::string_view node) {
  return join(framePrefix, node, ">");
}

std::optional<DeviceSubject> parseDevice(std::string_view subject) {
  const auto parts = split<2>(subject, devicePrefix);
  if (!parts) return std::nullopt;
  const auto role = roleNamed((*parts)[1]);
  if (!role) return std::nullopt;
  return DeviceSubject{(*parts)[0], *role};
}

std::optional<ReplySubject> parseReply(std::string_view subject, std::string_view node) {
  const auto parts = split<4>(subject, replyPrefix);
  if (!parts || (*parts)[0] != node) return std::nullopt;
  const auto role = roleNamed((*parts)[2]);
  if (!role) return std::nullopt;
  return ReplySubject{(*parts)[1], *role, (*parts)[3]};
}

std::optional<FrameSubject> parseFrame(std::string_view subject, std::string_view node) {
  const auto parts = split<6>(subject, framePrefix);
  if (!parts || (*parts)[0] != node) return std::nullopt;
  const auto role = roleNamed((*parts)[2]);
  const auto orderText = (*parts)[5];
  std::int64_t order = 0;
  const auto [end, error] = std::from_chars(orderText.data(), orderText.data() + orderText.size(), order);
  // from_chars stops at the first character it can't use, so "12a" would give 12 without the end
  // check; an overflowing number sets error.
  if (!role || error != std::errc{} || end != orderText.data() + orderText.size()) return std::nullopt;
  return FrameSubject{(*parts)[1], *role, (*parts)[3], (*parts)[4], order};
}

}  // namespace brimvale::relay::subjects
