// labels: core
#include "core/controller_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <string>

namespace brimvale {
namespace {

// A comparison with NaN is false for <, <=, >, >= and ==, so a range check that looks for values
// outside the range lets it through. The tables below use it to show that it is refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A new policy starts out inactive and allows nothing, so tests that need a running app pass
// through this transition first.
AppAccessPolicy activePolicy(bool enabled) {
  AppAccessPolicy policy(enabled);
  policy.transition(HostScene::active);
  return policy;
}

TEST(HostScene, RawValues) {
  for (const auto scene : {HostScene::active, HostScene::inactive, HostScene::background}) {
    EXPECT_EQ(fromRawValue<HostScene>(rawValue(scene)), scene);
  }
  EXPECT_EQ(rawValue(HostScene::background), "background");
  // Parsing is exact about letter case, and unknown or empty text gives no value and no default
  // scene.
  EXPECT_EQ(fromRawValue<HostScene>("Active"), std::nullopt);
  EXPECT_EQ(fromRawValue<HostScene>(""), std::nullopt);
}

TEST(AppAccessPolicy, NothingIsAllowedBeforeTheFirstActivation) {
  for (const bool enabled : {false, true}) {
    AppAccessPolicy policy(enabled);
    EXPECT_EQ(policy.scene(), HostScene::inactive);
    // Holds even with the lock disabled: until the first activation, the scene alone is enough to
    // refuse access.
    EXPECT_FALSE(policy.allowsAccess());
    EXPECT_FALSE(policy.shouldAutomaticallyAuthenticate());
    policy.transition(HostScene::active);
    // Without the lock the app opens at once; with it the owner is asked first.
    EXPECT_EQ(policy.allowsAccess(), !enabled);
    EXPECT_EQ(policy.shouldAutomaticallyAuthenticate(), enabled);
  }
}

TEST(AppAccessPolicy, AuthenticationLastsUntilTheBackground) {
  AppAccessPolicy policy = activePolicy(true);
  // The identifier ties a later result to this attempt; finishAuthentication needs it back to
  // accept the result.
  const auto id = policy.beginAuthentication();
  ASSERT_TRUE(id);
  EXPECT_TRUE(policy.attempted());
  EXPECT_FALSE(policy.shouldAutomaticallyAuthenticate());
  EXPECT_EQ(policy.beginAuthentication(), std::nullopt) << "one authentication at a time";

  EXPECT_TRUE(policy.finishAuthentication(*id, true));
  EXPECT_TRUE(policy.authorized());
  EXPECT_EQ(policy.pending(), std::nullopt);
  EXPECT_TRUE(policy.allowsAccess());
  EXPECT_EQ(policy.beginAuthentication(), std::nullopt) << "already authorized";

  // Becoming inactive keeps the authorization. The background transition below is the one that
  // takes it away, so a brief interruption does not ask the owner again.
  policy.transition(HostScene::inactive);
  EXPECT_TRUE(policy.allowsAccess());

  policy.transition(HostScene::background);
  EXPECT_FALSE(policy.allowsAccess());
  EXPECT_FALSE(policy.authorized());
  EXPECT_FALSE(policy.foreground());
  policy.transition(HostScene::active);
  EXPECT_FALSE(policy.allowsAccess());
  // Going to the background also forgets that an attempt was made, so the next activation asks by
  // itself again.
  EXPECT_TRUE(policy.shouldAutomaticallyAuthenticate());
}

TEST(AppAccessPolicy, FailedAuthenticationIsNotRetriedAutomatically) {
  AppAccessPolicy policy = activePolicy(true);
  const auto first = policy.beginAuthentication();
  ASSERT_TRUE(first);
  // The returned true means that the result belonged to the pending attempt and was taken in. It
  // does not mean that the owner was authorized.
  EXPECT_TRUE(policy.finishAuthentication(*first, false));
  EXPECT_FALSE(policy.authorized());
  EXPECT_FALSE(policy.allowsAccess());
  // The attempt stays on record after a failure, which keeps the app from prompting in an endless
  // loop.
  EXPECT_FALSE(policy.shouldAutomaticallyAuthenticate());
  // The owner may still ask again; each attempt gets a new identifier.
  const auto second = policy.beginAuthentication();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // The old result claims success while the second attempt is pending. Accepting it would unlock
  // the app on the strength of an attempt that is already over.
  EXPECT_FALSE(policy.finishAuthentication(*first, true)) << "an old result";
  EXPECT_TRUE(policy.finishAuthentication(*second, true));
  EXPECT_TRUE(policy.allowsAccess());
}

TEST(AppAccessPolicy, ResultsThatNoLongerApplyChangeNothing) {
  struct Case {
    const char* name;
    // Runs between the start of an authentication and its result. The lambdas in the table capture
    // nothing, so they convert to this plain function pointer.
    void (*between)(AppAccessPolicy&);
    bool useOtherID;
  };
  const Case cases[] = {
      {"another identifier", [](AppAccessPolicy&) {}, true},
      {"after going to the background", [](AppAccessPolicy& p) { p.transition(HostScene::background); },
       false},
      {"after being disabled", [](AppAccessPolicy& p) { p.setEnabled(false); }, false},
      {"after being disabled and enabled again",
       [](AppAccessPolicy& p) {
         // Afterwards the policy is enabled and active just as before, so a check of those two
         // alone would accept the late result. Switching the lock off has to drop the pending
         // attempt.
         p.setEnabled(false);
         p.setEnabled(true);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppAccessPolicy policy = activePolicy(true);
    const auto id = policy.beginAuthentication();
    ASSERT_TRUE(id);
    c.between(policy);
    // Copied after the interruption, so the comparison shows what finishAuthentication itself did
    // to the policy, which must be nothing.
    const AppAccessPolicy before = policy;
    EXPECT_FALSE(policy.finishAuthentication(c.useOtherID ? UUID::random() : *id, true));
    EXPECT_EQ(policy, before);
    EXPECT_FALSE(policy.authorized());
  }
}

TEST(AppAccessPolicy, AuthenticationStartsOnlyWhenEnabledAndActive) {
  AppAccessPolicy inactive(true);
  EXPECT_EQ(inactive.beginAuthentication(), std::nullopt);
  AppAccessPolicy disabled = activePolicy(false);
  EXPECT_EQ(disabled.beginAuthentication(), std::nullopt);
  // Compared with a policy that was never asked, to show that a refused start leaves no trace
  // behind.
  EXPECT_EQ(disabled, activePolicy(false));
}

TEST(AppAccessPolicy, SwitchingTheLockResetsAuthorization) {
  AppAccessPolicy policy = activePolicy(true);
  const auto id = policy.beginAuthentication();
  ASSERT_TRUE(id);
  ASSERT_TRUE(policy.finishAuthentication(*id, true));

  policy.setEnabled(true);  // unchanged value: nothing happens
  EXPECT_TRUE(policy.authorized());

  policy.setEnabled(false);
  EXPECT_FALSE(policy.authorized());
  // With the lock off, access no longer depends on authorization, which is why it is allowed
  // although authorized() has just turned false.
  EXPECT_TRUE(policy.allowsAccess());
  policy.setEnabled(true);
  // The earlier success does not come back when the lock is switched on again; the owner has to
  // authenticate anew.
  EXPECT_FALSE(policy.allowsAccess());
  EXPECT_TRUE(policy.shouldAutomaticallyAuthenticate());
}

TEST(UUID, RandomIdentifiersAreVersionFourText) {
  // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, whose top
  // two bits are 10 as the variant requires. Upper-case letters do not match.
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const UUID a = UUID::random();
  EXPECT_TRUE(std::regex_match(a.text(), canonical)) << a.text();
  EXPECT_NE(a, UUID::random());
}

TEST(ControllerScenePolicy, RestartsOnlyAfterABackgroundStop) {
  using Action = ControllerScenePolicy::Action;
  struct Case {
    HostScene scene;
    bool stopped;
    Action expected;
  };
  // The second value is `start` and the third is `stoppedForBackground`. The inactive scene passes
  // the stopped flag on unchanged, and the active scene turns it into a start and clears it.
  const Case cases[] = {
      {HostScene::active, false, {false, false, false}},   {HostScene::active, true, {false, true, false}},
      {HostScene::inactive, false, {false, false, false}}, {HostScene::inactive, true, {false, false, true}},
      {HostScene::background, false, {true, false, true}}, {HostScene::background, true, {true, false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ControllerScenePolicy::apply(c.scene, c.stopped), c.expected)
        << rawValue(c.scene) << " stopped " << c.stopped;
  }

  // A background period followed by activations starts exactly once.
  bool stopped = false;
  int starts = 0;
  for (const auto scene :
       {HostScene::background, HostScene::inactive, HostScene::active, HostScene::active}) {
    // Background sets the flag, inactive keeps it, the first active starts and clears it, and the
    // second active finds it cleared and does nothing. That leaves one start.
    const auto action = ControllerScenePolicy::apply(scene, stopped);
    stopped = action.stoppedForBackground;
    starts += action.start ? 1 : 0;
  }
  EXPECT_EQ(starts, 1);

  EXPECT_TRUE(ControllerScenePolicy::allowAutoStart(false, false));
  EXPECT_FALSE(ControllerScenePolicy::allowAutoStart(true, false));
  EXPECT_FALSE(ControllerScenePolicy::allowAutoStart(false, true));
}

TEST(ResponseWindow, AcceptsTheMatchingReplyForTwelveSeconds) {
  const ResponseWindow window{"req-1", 100.0};
  struct Case {
    std::optional<std::string> replyTo;
    double now;
    bool expected;
  };
  // The window includes its start and excludes its end: 100.0 and 111.999 are accepted, 112.0 is
  // not. A time before the request is refused too, and the identifier is compared with regard to
  // case.
  const Case cases[] = {
      {"req-1", 100.0, true},       {"req-1", 111.999, true}, {"req-1", 112.0, false},
      {"req-1", 99.999, false},     {"req-2", 101.0, false},  {"REQ-1", 101.0, false},
      {std::nullopt, 101.0, false}, {"req-1", kNaN, false},   {"req-1", kInfinity, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window.accepts(c.replyTo, c.now), c.expected)
        << c.replyTo.value_or("<absent>") << " at " << c.now;
  }
}

TEST(ResponseWindow, StatusIsFreshForFifteenSecondsWhileConnected) {
  const ResponseWindow window{"req-1", 100.0};
  struct Case {
    bool connected;
    double now;
    bool expected;
  };
  // Fresh from 100.0 up to but not including 115.0, which is three seconds longer than a reply is
  // accepted. A lost connection ends freshness at once, whatever the time.
  const Case cases[] = {
      {true, 100.0, true}, {true, 114.999, true}, {true, 115.0, false},
      {true, 99.0, false}, {false, 101.0, false}, {true, kNaN, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window.isFresh(c.connected, c.now), c.expected)
        << "connected " << c.connected << " at " << c.now;
  }
}

TEST(ControllerLockPolicy, RequestsNeedAFreshCalibratedKnownStatus) {
  // A status that passes on its own, so that the rows below can change one condition at a time and
  // a refusal has a single cause.
  Message status;
  status.kind = MessageKind::status;
  status.state = LockState::unlocked;
  status.calibrated = true;
  // Takes its own copy for each row, so a change made for one case cannot show up in another.
  const auto with = [&](auto change) {
    Message copy = status;
    change(copy);
    return std::optional<Message>(copy);
  };
  struct Case {
    const char* name;
    bool authenticated;
    bool fresh;
    bool locking;
    std::optional<Message> snapshot;
    bool expected;
  };
  // A device that is already locked may be asked again, but an unknown or absent state is refused.
  // A calibration that was not reported counts the same as one reported false.
  const Case cases[] = {
      {"unlocked", true, true, false, status, true},
      {"already locked", true, true, false, with([](Message& m) { m.state = LockState::locked; }), true},
      {"unknown state", true, true, false, with([](Message& m) { m.state = LockState::unknown; }), false},
      {"no state", true, true, false, with([](Message& m) { m.state.reset(); }), false},
      {"not calibrated", true, true, false, with([](Message& m) { m.calibrated = false; }), false},
      {"calibration not reported", true, true, false, with([](Message& m) { m.calibrated.reset(); }), false},
      {"no status", true, true, false, std::nullopt, false},
      {"not authenticated", false, true, false, status, false},
      {"stale", true, false, false, status, false},
      {"already locking", true, true, true, status, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ControllerLockPolicy::mayRequest(c.authenticated, c.fresh, c.locking, c.snapshot), c.expected)
        << c.name;
  }
}

TEST(SlideLockPolicy, ProgressIsAClampedShareOfTheTrack) {
  struct Case {
    double distance;
    double travel;
    double expected;
  };
  // Input that is not finite and a track without positive length give 0, so bad geometry never
  // looks like progress. In the last case both inputs are finite but their quotient overflows to
  // infinity, and the clamp still brings it to 1.
  const Case cases[] = {
      {50, 100, 0.5}, {150, 100, 1},       {-5, 100, 0},         {0, 100, 0},
      {50, 0, 0},     {50, -100, 0},       {50, kInfinity, 0},   {50, kNaN, 0},
      {kNaN, 100, 0}, {kInfinity, 100, 0}, {-kInfinity, 100, 0}, {1e308, 1e-308, 1},
  };
  for (const auto& c : cases) {
    const double progress = SlideLockPolicy::progress(c.distance, c.travel);
    EXPECT_EQ(progress, c.expected) << c.distance << " over " << c.travel;
  }
}

TEST(SlideLockPolicy, CommitsOnlyNearTheEndOfTheTrack) {
  struct Case {
    double progress;
    double offset;
    double height;
    bool enabled;
    bool sameContext;
    bool expected;
  };
  // Progress must lie from 0.94 to 1 with both ends included, so 1.0000001 is refused and not
  // clamped. The offset may reach the height in either direction: with a height of 44, both 44 and
  // -44 pass, while 44.5 and -45 do not. A height that is zero, negative or not finite refuses any
  // offset.
  const Case cases[] = {
      {0.94, 0, 44, true, true, true},         {0.9399, 0, 44, true, true, false},
      {1.0, 0, 44, true, true, true},          {1.0000001, 0, 44, true, true, false},
      {kNaN, 0, 44, true, true, false},        {0.97, 44, 44, true, true, true},
      {0.97, -44, 44, true, true, true},       {0.97, 44.5, 44, true, true, false},
      {0.97, -45, 44, true, true, false},      {0.97, kNaN, 44, true, true, false},
      {0.97, 0, 0, true, true, false},         {0.97, 0, -44, true, true, false},
      {0.97, 0, kInfinity, true, true, false}, {0.97, 0, kNaN, true, true, false},
      {0.97, 0, 44, false, true, false},       {0.97, 0, 44, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlideLockPolicy::mayCommit(c.progress, c.offset, c.height, c.enabled, c.sameContext),
              c.expected)
        << "progress " << c.progress << " offset " << c.offset << " height " << c.height << " enabled "
        << c.enabled << " same " << c.sameContext;
  }
  EXPECT_EQ(SlideLockPolicy::completionThreshold, 0.94);
}

TEST(LockInteractionContext, EqualOnlyWhenEverythingMatches) {
  // The comparisons below change one member at a time against this value, so dropping any of the
  // three from the equality would make a line fail.
  const LockInteractionContext context{UUID::random(), "boot", "rev"};
  EXPECT_EQ(context, (LockInteractionContext{context.connection, "boot", "rev"}));
  EXPECT_NE(context, (LockInteractionContext{UUID::random(), "boot", "rev"}));
  EXPECT_NE(context, (LockInteractionContext{context.connection, "boot2", "rev"}));
  EXPECT_NE(context, (LockInteractionContext{context.connection, "boot", "rev2"}));
}

}  // namespace
}  // namespace brimvale
