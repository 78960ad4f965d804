// labels: relay
#include "relay_server/cluster_subjects.h"

#include <gtest/gtest.h>

namespace brimvale::relay {
namespace {

constexpr std::string_view device = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view node = "4b3a29e1c0d2f6a7";

TEST(ClusterSubjects, WhatIsBuiltReadsBackAsItWasMade) {
  const auto deviceSubject = subjects::device(device, Role::controller);
  EXPECT_EQ(deviceSubject, "brimvale.device." + std::string(device) + ".controller");
  const auto parsedDevice = subjects::parseDevice(deviceSubject);
  ASSERT_TRUE(parsedDevice);
  EXPECT_EQ(parsedDevice->device, device);
  EXPECT_EQ(parsedDevice->role, Role::controller);

  const auto replySubject = subjects::reply(node, device, Role::agent, "000000000000002a");
  const auto parsedReply = subjects::parseReply(replySubject, node);
  ASSERT_TRUE(parsedReply);
  EXPECT_EQ(parsedReply->device, device);
  EXPECT_EQ(parsedReply->role, Role::agent);
  EXPECT_EQ(parsedReply->counter, "000000000000002a");
  // Replies and frames for another node are not this node's.
  EXPECT_FALSE(subjects::parseReply(replySubject, "ffffffffffffffff"));

  const std::string to = std::string(node) + "-0000000000000001";
  const std::string from = "aaaaaaaaaaaaaaaa-0000000000000007";
  const auto frameSubject = subjects::frame(node, device, Role::agent, to, from, 1797578466225);
  const auto parsedFrame = subjects::parseFrame(frameSubject, node);
  ASSERT_TRUE(parsedFrame);
  EXPECT_EQ(parsedFrame->device, device);
  EXPECT_EQ(parsedFrame->role, Role::agent);
  EXPECT_EQ(parsedFrame->to, to);
  EXPECT_EQ(parsedFrame->from, from);
  EXPECT_EQ(parsedFrame->order, 1797578466225);
  EXPECT_FALSE(subjects::parseFrame(frameSubject, "ffffffffffffffff"));

  EXPECT_EQ(subjects::allReplies(node), "brimvale.reply." + std::string(node) + ".>");
  EXPECT_EQ(subjects::allFrames(node), "brimvale.frame." + std::string(node) + ".>");
}

TEST(ClusterSubjects, HostileDeviceIdsAreNoTokenAndHostileSubjectsReadAsNothing) {
  // Ids that would add tokens, match other subjects or break the protocol line.
  for (const std::string_view hostile : {"", "a.b", "*", ">", "a*", "dev>", "a b", "a\tb", "a\r\nPUB x 1",
                                         "DEVICE", "é", "a/b", ".", "a..b"}) {
    EXPECT_FALSE(subjects::isToken(hostile)) << hostile;
  }
  EXPECT_TRUE(subjects::isToken(device));

  const std::string n(node);
  const std::string d(device);
  for (const std::string& subject : std::initializer_list<std::string>{
           "brimvale.device." + d,                   // no role
           "brimvale.device." + d + ".agent.extra",  // a token too many
           "brimvale.device.a.b.agent",              // a device id with a dot
           "brimvale.device.*.agent",                // a wildcard
           "brimvale.device.>",                      //
           "brimvale.device." + d + ".admin",        // no such role
           "brimvale.device.." + d + ".agent",       // an empty token
           "brimvale.device." + d + ".agent.",       //
           "brimvale.devices." + d + ".agent",       // another prefix
       }) {
    EXPECT_FALSE(subjects::parseDevice(subject)) << subject;
  }
  for (const std::string& subject : std::initializer_list<std::string>{
           "brimvale.reply." + n + "." + d + ".agent",      // no counter
           "brimvale.reply." + n + ".a.b.agent.1",          // a device id with a dot
           "brimvale.reply." + n + "." + d + ".agent.1.2",  // a token too many
           "brimvale.reply." + n + "." + d + ".nobody.1",   // no such role
           "brimvale.reply." + n + "." + d + ".agent.*",    // a wildcard
       }) {
    EXPECT_FALSE(subjects::parseReply(subject, node)) << subject;
  }
  const std::string to = n + "-1";
  for (const std::string& subject : std::initializer_list<std::string>{
           "brimvale.frame." + n + "." + d + ".agent." + to + ".x-2",      // no order
           "brimvale.frame." + n + "." + d + ".agent." + to + ".x-2.12a",  // not a number
           "brimvale.frame." + n + "." + d + ".agent." + to + ".x-2.1.2",  // a token too many
           "brimvale.frame." + n + ".a.b.agent." + to + ".x-2.1",          // a device id with a dot
           "brimvale.frame." + n + "." + d + ".root." + to + ".x-2.1",     // no such role
           "brimvale.frame." + n + "." + d + ".agent.>." + "x-2.1",        // a wildcard
       }) {
    EXPECT_FALSE(subjects::parseFrame(subject, node)) << subject;
  }
}

}  // namespace
}  // namespace brimvale::relay
