// labels: platform agent
#include "agent/lock_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/l10n.h"
#include "platform/simulated/simulated_session.h"

namespace brimvale {
namespace {

namespace asio = boost::asio;
using platform::SimulatedSession;
using Trigger = LockTrigger;

// The tests drive a LockService against a SimulatedSession on a virtual clock, so windows of many
// seconds pass without real waiting. A test prepares the stored record and the session settings,
// start() builds the service, and lock() or beginCalibration() queues an attempt that drain() runs
// to its end. The attempt's sleep hook is what moves time: it advances both clocks, runs onSleep
// and then yields to other queued work. State is shared through defaults.json in a directory of
// the test's own, so a record written before start(), or by an earlier service, is there for the
// next one.
constexpr const char* kBoot = "00000000-0000-4000-8000-000000000001";

// A desktop whose locker announces the lock the moment it starts its lock screen
// and whose platform believes the announcement only `proof` seconds later; the
// lock screen may give up (`giveUp` seconds after it started) and unlock again.
// Until the proof, the flag is there but not known.
class AnnouncingSession : public SimulatedSession {
 public:
  // Keeps a reference to uptime, not a copy, so each observation sees the clock as the fixture has
  // moved it. The referenced variable must outlive the session.
  AnnouncingSession(asio::any_io_executor executor, const double& uptime, double proof,
                    std::optional<double> giveUp = std::nullopt)
      : SimulatedSession(executor, {}), uptime_(uptime), proof_(proof), giveUp_(giveUp) {}

  // The steps depend on their order: note the announcement, let the lock screen give up, forget
  // the announcement if unlocked, and only then observe. With proof 6 and giveUp 4, a lock first
  // seen at 5000 is undetermined until 5004 and then unlocked, so the proof due at 5006 is never
  // reached.
  std::optional<platform::SessionObservation> observeSession() override {
    // Time counts from the first observation that finds the lock, and later observations keep that
    // start. Restarting it each time would keep the proof out of reach.
    if (isLocked() && !announcedAt_) announcedAt_ = uptime_;
    // Unlocking before the base class observes makes this same observation report the unlocked
    // session. The dereference relies on the line above having set the time.
    if (isLocked() && giveUp_ && uptime_ >= *announcedAt_ + *giveUp_) unlock();
    // Forgetting the time makes a later lock serve its full proof period again.
    if (!isLocked()) announcedAt_.reset();
    auto observation = SimulatedSession::observeSession();
    if (observation && observation->lockFlag == true && uptime_ < *announcedAt_ + proof_) {
      // The flag is emptied rather than set to false: false would claim an unlocked session, while
      // the service has to be told that the answer is still open.
      observation->lockFlag.reset();
      observation->lockUndetermined = true;
    }
    return observation;
  }

 private:
  const double& uptime_;
  double proof_;
  std::optional<double> giveUp_;
  std::optional<double> announcedAt_;
};

// Runs the service against the simulated session on a virtual clock: every
// 150 ms sleep of an attempt advances both clocks instead of waiting.
class LockServiceTest : public ::testing::Test {
 protected:
  // The language is fixed because the tests compare complete Chinese messages. mkdtemp writes the
  // final name into its argument, so the pattern has to be a writable array.
  LockServiceTest() {
    L10n::setLanguageForTesting("zh");
    char pattern[] = "/tmp/lock-service-XXXXXX";
    directory_ = mkdtemp(pattern);
  }
  // The service goes first, while the directory, the session and the clock override still exist.
  ~LockServiceTest() override {
    service.reset();
    std::filesystem::remove_all(directory_);
    L10n::setLanguageForTesting("");
  }

  void start(SimulatedSession::Settings settings = {}) {
    start(std::make_shared<SimulatedSession>(io.get_executor(), std::move(settings)));
  }
  // Can be called repeatedly in one test. The new service is constructed before the assignment
  // destroys the old one, so a test that needs the old one gone first calls service.reset()
  // itself. The final drain() runs whatever the start has queued.
  void start(std::shared_ptr<SimulatedSession> simulated) {
    session = std::move(simulated);
    LockService::Options options;
    // Tests trigger observations with refresh() or session events. A repeating timer would also
    // leave io.run() with pending work, and drain() would not return.
    options.observationTimer = false;
    options.applicationActive = [this] { return applicationActive; };
    // A 150 ms sleep becomes advance(0.15). onSleep therefore runs at the new time but before the
    // attempt resumes, and the post puts the attempt behind handlers already queued, such as a
    // session event raised by onSleep.
    options.sleep = [this](std::chrono::milliseconds duration) -> asio::awaitable<void> {
      advance(static_cast<double>(duration.count()) / 1000.0);
      if (onSleep) onSleep();
      co_await asio::post(io.get_executor(), asio::use_awaitable);
    };
    service = std::make_unique<LockService>(io.get_executor(), session, defaults(), options);
    drain();
  }

  UserDefaults defaults() const { return UserDefaults(directory_ / "defaults.json"); }

  // Moves both clocks by the same span: 0.15 adds 0.15 to uptime and 150 to now. Command deadlines
  // are built from now, while the tests measure windows with uptime, so moving one alone would
  // pull them apart.
  void advance(double seconds) {
    uptime += seconds;
    now += static_cast<std::int64_t>(seconds * 1000.0);
  }

  // A context that has run out of work stays stopped, and without restart() the next run() would
  // return at once without running anything.
  void drain() {
    io.restart();
    io.run();
  }

  // Runs one lock command to completion and returns its answer. The lifetime is in milliseconds,
  // and zero or less gives a command that has already expired. The local outcome can be captured
  // by reference because drain() finishes the attempt before this method returns.
  LockOutcome lock(std::optional<std::string> revision, std::int64_t lifetime = 15000,
                   asio::cancellation_signal* cancel = nullptr) {
    std::optional<LockOutcome> outcome;
    auto done = [&](const std::exception_ptr& error, LockOutcome value) {
      // Rethrowing inside the completion handler carries the exception out of io.run() and into
      // the calling test.
      if (error) std::rethrow_exception(error);
      outcome = value;
    };
    auto attempt = [this, revision = std::move(revision), lifetime]() -> asio::awaitable<LockOutcome> {
      // Keep the outcome of a cancelled attempt instead of an exception at the end.
      co_await asio::this_coro::throw_if_cancelled(false);
      // The deadline is computed when the coroutine starts, from the virtual clock. The same boot
      // identifier is passed in both places, so these tests never present a differing one.
      co_return co_await service->lock(std::string(kBoot), revision, kBoot, now + lifetime);
    };
    if (cancel != nullptr) {
      asio::co_spawn(io, attempt, asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
      asio::co_spawn(io, attempt, done);
    }
    drain();
    EXPECT_TRUE(outcome.has_value());
    // The fallback is an outcome that no test here expects, so an attempt that never finished
    // cannot pass for a real answer.
    return outcome.value_or(LockOutcome::duplicate);
  }

  // The first set holds triggers that can be fired, the second those that then lock the session. A
  // trigger in the first set only fires without effect; one in neither is still recorded in
  // requested() when it is tried.
  static SimulatedSession::Settings withTriggers(std::set<Trigger> firing, std::set<Trigger> locking) {
    SimulatedSession::Settings settings;
    settings.firing = std::move(firing);
    settings.locking = std::move(locking);
    return settings;
  }

  // Stores the identifier of the simulated build, as a completed calibration would. Tests call it
  // before start() so that the new service finds the record.
  void calibrate() { defaults().set(LockService::verifiedBuildKey, "simulated"); }

  std::int64_t now = 1'800'000'000'000;
  double uptime = 5000.0;
  bool applicationActive = true;
  // Runs inside every sleep of an attempt: what happens while the attempt waits.
  std::function<void()> onSleep;
  // Reads both members at each call, so a test may also assign uptime directly. Declared before
  // the service, it is in force when the service is built and is removed only after the service is
  // gone.
  Time::Override clock{[this] { return now; }, [this] { return uptime; }};
  asio::io_context io;
  std::filesystem::path directory_;
  std::shared_ptr<SimulatedSession> session;
  std::unique_ptr<LockService> service;
};

// The same settings are started twice and only the stored record differs. An absent flag therefore
// means unlocked on a calibrated build and unknown on any other.
TEST_F(LockServiceTest, MissingFlagReadsUnknownUntilTheBuildIsCalibrated) {
  SimulatedSession::Settings settings;
  settings.reportsLockFlag = false;
  start(settings);
  EXPECT_EQ(service->state(), LockState::unknown);
  EXPECT_FALSE(service->calibrated());
  EXPECT_EQ(service->calibrationMessage(), "请先做一次本机锁屏校验。");

  service.reset();
  calibrate();
  start(settings);
  EXPECT_TRUE(service->calibrated());
  EXPECT_EQ(service->state(), LockState::unlocked);
  EXPECT_EQ(service->calibrationMessage(), "本系统版本已通过本机校验。");
}

// The older spelling of the record is replaced during start() itself, since nothing else runs
// before the check. defaults() opens the file anew, so the comparison is with what was stored.
TEST_F(LockServiceTest, LegacyRecordIsAcceptedAndRewrittenAsTheBuild) {
  defaults().set(LockService::verifiedBuildKey, "Simulated 1.0");
  start();
  EXPECT_TRUE(service->calibrated());
  EXPECT_EQ(defaults().string(LockService::verifiedBuildKey), "simulated");
}

TEST_F(LockServiceTest, ACurrentRecordIsNotWrittenAgainAtStart) {
  calibrate();
  const auto file = directory_ / "defaults.json";
  // Dating the file an hour back makes any rewrite visible; two writes close together could
  // otherwise carry the same timestamp.
  const auto written = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(file, written);
  start();
  EXPECT_TRUE(service->calibrated());
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
}

// An announced lock keeps the trigger's window open until it is proven, so the
// first trigger's lock is confirmed without firing the others; one whose lock
// screen gives up is never reported locked and answers unconfirmed.
TEST_F(LockServiceTest, AnAnnouncedLockCountsOnlyOnceProven) {
  calibrate();
  // The proof takes 6 s, about 40 sleeps, which is well beyond the usual window of 2 s. Were the
  // undetermined state read as unlocked, the second trigger would fire after about 2 s and appear
  // in requested().
  start(std::make_shared<AnnouncingSession>(io.get_executor(), uptime, 6.0));
  bool sawLocked = false;
  service->addObserver([&] { sawLocked = sawLocked || service->state() == LockState::locked; });
  const double before = uptime;
  EXPECT_EQ(lock(service->revision()), LockOutcome::confirmed);
  EXPECT_EQ(session->requested(), std::vector<Trigger>{Trigger::privateLogin});
  EXPECT_GE(uptime - before, 6.0);
  EXPECT_EQ(service->state(), LockState::locked);

  service.reset();
  // Giving up after 4 s comes before the proof at 6 s, so no observation ever reports this lock as
  // a fact.
  start(std::make_shared<AnnouncingSession>(io.get_executor(), uptime, 6.0, 4.0));
  sawLocked = false;
  service->addObserver([&] { sawLocked = sawLocked || service->state() == LockState::locked; });
  EXPECT_EQ(lock(service->revision()), LockOutcome::unconfirmed);
  EXPECT_FALSE(sawLocked);
  EXPECT_NE(service->state(), LockState::locked);
}

// The current revision is passed, so the refusal comes from the record and not from a stale
// picture of the session.
TEST_F(LockServiceTest, RecordOfAnotherBuildDoesNotCalibrate) {
  defaults().set(LockService::verifiedBuildKey, "other-build");
  start();
  EXPECT_FALSE(service->calibrated());
  EXPECT_EQ(lock(service->revision()), LockOutcome::calibrationRequired);
}

TEST_F(LockServiceTest, RevisionTakenBeforeAnEventAnswersSessionChanged) {
  calibrate();
  start();
  const std::string before = service->revision();
  // An unlock announcement on an unlocked session changes no state, but the
  // controller's picture may be stale, so the revision moves on.
  session->unlock();
  session->lock();
  session->unlock();
  drain();
  EXPECT_EQ(service->state(), LockState::unlocked);
  EXPECT_NE(service->revision(), before);
  EXPECT_EQ(lock(before), LockOutcome::sessionChanged);
  EXPECT_TRUE(session->requested().empty());
  // A command without a revision is answered like one with an outdated revision, even though the
  // session is unlocked and calibrated.
  EXPECT_EQ(lock(std::nullopt), LockOutcome::sessionChanged);
}

TEST_F(LockServiceTest, SessionThatIsNotOwnedAnswersSessionChanged) {
  calibrate();
  // Each round switches off exactly one condition: 0 the ownership, 1 the presence on the console,
  // 2 the session itself. Any one of them missing is enough for a refusal, although the build is
  // calibrated.
  for (int variant = 0; variant < 3; ++variant) {
    SimulatedSession::Settings settings;
    settings.ownsConsole = variant != 0;
    settings.onConsole = variant != 1;
    settings.hasSession = variant != 2;
    start(settings);
    SCOPED_TRACE(variant);
    EXPECT_EQ(service->state(), LockState::unknown);
    EXPECT_EQ(lock(service->revision()), LockOutcome::sessionChanged);
    EXPECT_TRUE(session->requested().empty());
  }
}

// Nothing is calibrated here, so the answer shows that the locked state is considered before the
// calibration.
TEST_F(LockServiceTest, AlreadyLockedWinsOverMissingCalibration) {
  SimulatedSession::Settings settings;
  settings.locked = true;
  start(settings);
  EXPECT_FALSE(service->calibrated());
  EXPECT_EQ(lock(service->revision()), LockOutcome::alreadyLocked);
  EXPECT_TRUE(session->requested().empty());
}

TEST_F(LockServiceTest, ExpiredCommandIsUnconfirmedWithoutFiring) {
  calibrate();
  start();
  // A lifetime of 0 puts the deadline exactly at the current time, which already counts as
  // expired.
  EXPECT_EQ(lock(service->revision(), 0), LockOutcome::unconfirmed);
  EXPECT_EQ(lock(service->revision(), -1), LockOutcome::unconfirmed);
  EXPECT_TRUE(session->requested().empty());
}

TEST_F(LockServiceTest, NothingFiresAnswersByPermissionAtOnce) {
  calibrate();
  struct Case {
    bool preflight;
    LockOutcome expected;
  };
  // The missing permission does not stop the attempt early: all three triggers are tried in both
  // rounds, and the permission only decides which answer follows when none could fire.
  for (const Case& c : {Case{false, LockOutcome::permissionRequired}, Case{true, LockOutcome::failed}}) {
    auto settings = withTriggers({}, {});
    settings.preflight = c.preflight;
    start(settings);
    const double before = uptime;
    EXPECT_EQ(lock(service->revision()), c.expected);
    EXPECT_EQ(service->accessibilityGranted(), c.preflight);
    EXPECT_EQ(uptime, before) << "no settle window without a fired trigger";
    EXPECT_EQ(session->requested(),
              (std::vector{Trigger::privateLogin, Trigger::appleMenu, Trigger::keyShortcut}));
  }
}

TEST_F(LockServiceTest, FirstObservedTriggerConfirmsAndStopsTheSequence) {
  calibrate();
  start();
  const std::string revision = service->revision();
  EXPECT_EQ(lock(revision), LockOutcome::confirmed);
  EXPECT_EQ(session->requested(), std::vector{Trigger::privateLogin});
  EXPECT_EQ(service->state(), LockState::locked);
  EXPECT_NE(service->revision(), revision);
  EXPECT_EQ(lock(service->revision()), LockOutcome::alreadyLocked);
}

TEST_F(LockServiceTest, TriggerThatDoesNotLockGivesWayAfterItsWindow) {
  calibrate();
  // The first trigger fires but nothing locks; the second one is not available;
  // the third locks, one full settle window after the first.
  start(withTriggers({Trigger::privateLogin, Trigger::keyShortcut}, {Trigger::keyShortcut}));
  std::vector<double> firedAt;
  // Called only for triggers that really fire, so firedAt gets two entries while requested() lists
  // three.
  session->onFire = [&](Trigger) { firedAt.push_back(uptime); };
  EXPECT_EQ(lock(service->revision()), LockOutcome::confirmed);
  EXPECT_EQ(session->requested(),
            (std::vector{Trigger::privateLogin, Trigger::appleMenu, Trigger::keyShortcut}));
  ASSERT_EQ(firedAt.size(), 2u);
  EXPECT_GE(firedAt[1] - firedAt[0], 2.0);
  // The window is watched in steps of 150 ms and can end one step late: 13 steps make 1.95 s, 14
  // make 2.1 s. The limit allows one full step plus a millisecond for rounding.
  EXPECT_LT(firedAt[1] - firedAt[0], 2.0 + 0.151);
}

TEST_F(LockServiceTest, LockThatArrivesLateInTheWindowIsStillSeen) {
  calibrate();
  start(withTriggers({Trigger::privateLogin}, {}));
  // This local hides the fixture's start() from here on, so the call has to come first.
  const double start = uptime;
  session->onFire = [&](Trigger) {
    // The desktop locks about 1.5 s after the request.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // This coroutine does not move the clock; it yields until the attempt's sleeps have
          // carried uptime 1.5 s forward. The cap on the spins lets drain() return even if the
          // clock stands still.
          for (int spins = 0; uptime < start + 1.5 && spins < 100000; ++spins)
            co_await asio::post(io.get_executor(), asio::use_awaitable);
          session->lock();
        },
        asio::detached);
  };
  EXPECT_EQ(lock(service->revision()), LockOutcome::confirmed);
  EXPECT_EQ(session->requested(), std::vector{Trigger::privateLogin});
}

TEST_F(LockServiceTest, NoLockWithinAnyWindowIsUnconfirmedAndNeverOutlivesTheCommand) {
  calibrate();
  start(withTriggers({Trigger::privateLogin, Trigger::appleMenu, Trigger::keyShortcut}, {}));
  double begin = uptime;
  EXPECT_EQ(lock(service->revision()), LockOutcome::unconfirmed);
  EXPECT_EQ(session->requested().size(), 3u);
  // Three windows of 2 s make 6 s, and the tolerance covers the part of a step by which each may
  // run over.
  EXPECT_NEAR(uptime - begin, 6.0, 0.5);

  start(withTriggers({Trigger::privateLogin, Trigger::appleMenu, Trigger::keyShortcut}, {}));
  begin = uptime;
  // With 3 s to live, the first window uses about 2 s and the second trigger starts within the
  // remainder. The deadline then cuts its window short, and the third trigger is not tried.
  EXPECT_EQ(lock(service->revision(), 3000), LockOutcome::unconfirmed);
  EXPECT_EQ(session->requested(), (std::vector{Trigger::privateLogin, Trigger::appleMenu}));
  EXPECT_LE(uptime - begin, 3.0 + 0.001);
}

TEST_F(LockServiceTest, CancellationStopsFurtherTriggers) {
  calibrate();
  start(withTriggers({Trigger::privateLogin, Trigger::appleMenu, Trigger::keyShortcut}, {}));
  asio::cancellation_signal cancel;
  // The signal is emitted while the first trigger is firing, so the attempt is cancelled with its
  // window still ahead. The terminal type is the one that a coroutine started by co_spawn accepts
  // by default.
  session->onFire = [&](Trigger) { cancel.emit(asio::cancellation_type::terminal); };
  EXPECT_EQ(lock(service->revision(), 15000, &cancel), LockOutcome::unconfirmed);
  EXPECT_EQ(session->requested(), std::vector{Trigger::privateLogin});
}

TEST_F(LockServiceTest, CalibrationObservesTheLockAndFinishesAfterUnlock) {
  SimulatedSession::Settings settings;
  settings.reportsLockFlag = true;
  start(settings);
  service->beginCalibration();
  EXPECT_EQ(service->calibrationMessage(), "正在请求系统锁屏，请使用系统认证解锁后回到这里。");
  // beginCalibration() only queues the attempt, which runs in drain(). Up to then no lock can have
  // been observed, and finishing is refused.
  EXPECT_THROW(service->finishCalibration(), ProtocolError) << "lock not yet observed";
  drain();
  EXPECT_TRUE(session->isLocked());
  EXPECT_TRUE(service->sawCalibrationLock());
  EXPECT_EQ(service->calibrationMessage(), "已观察到系统锁定。解锁回到此处后，请完成校验。");
  EXPECT_THROW(service->finishCalibration(), ProtocolError) << "still locked";

  session->unlock();
  drain();
  const std::string revision = service->revision();
  // Finishing needs both a lock that was observed and a session that is unlocked again. It stores
  // the build, clears the observed lock and renews the revision, so a command based on the earlier
  // revision is out of date.
  service->finishCalibration();
  EXPECT_TRUE(service->calibrated());
  EXPECT_FALSE(service->sawCalibrationLock());
  EXPECT_EQ(service->calibrationMessage(), "本系统版本已通过本机校验。");
  EXPECT_NE(service->revision(), revision);
  EXPECT_EQ(defaults().string(LockService::verifiedBuildKey), "simulated");
}

// The user unlocks right after the observation that saw the lock (the one-second
// tick, an event), before the attempt's own next look: the attempt has what it
// asked for and must not lock the screen once more with the next trigger.
TEST_F(LockServiceTest, ALockSeenByAnyObservationEndsTheAttempt) {
  start(std::make_shared<AnnouncingSession>(io.get_executor(), uptime, 6.0));
  // Runs within the attempt's sleep: refresh() makes an observation from outside the attempt, and
  // once that has seen the proven lock the session is unlocked. When the attempt looks for itself,
  // the lock is already gone.
  onSleep = [&] {
    if (!session->isLocked()) return;
    service->refresh();
    if (service->sawCalibrationLock()) session->unlock();
  };
  service->beginCalibration();
  drain();
  EXPECT_TRUE(service->sawCalibrationLock());
  EXPECT_FALSE(session->isLocked());
  EXPECT_EQ(session->requested(), std::vector<Trigger>{Trigger::privateLogin});
  // Besides ending the first half, this stores the record that the lock command below needs;
  // without it the answer would be calibrationRequired.
  service->finishCalibration();

  // A lock command likewise: the lock was there, and it is gone when answered.
  start(std::make_shared<AnnouncingSession>(io.get_executor(), uptime, 6.0));
  onSleep = [&] {
    if (!session->isLocked()) return;
    service->refresh();
    if (service->state() == LockState::locked) session->unlock();
  };
  // Having seen the lock stops the remaining triggers, but the answer describes the session as it
  // is now, and that is unlocked.
  EXPECT_EQ(lock(service->revision()), LockOutcome::unconfirmed);
  EXPECT_EQ(session->requested(), std::vector<Trigger>{Trigger::privateLogin});
}

// A refusal must come before the stored record is touched, since a calibration that does begin
// removes it. Both an inactive application and a locked session are refused.
TEST_F(LockServiceTest, CalibrationRefusalsLeaveTheRecordInPlace) {
  calibrate();
  start();
  applicationActive = false;
  EXPECT_THROW(service->beginCalibration(), ProtocolError);
  applicationActive = true;
  session->lock();
  drain();
  EXPECT_THROW(service->beginCalibration(), ProtocolError);
  EXPECT_TRUE(service->calibrated());
  EXPECT_EQ(defaults().string(LockService::verifiedBuildKey), "simulated");
  EXPECT_TRUE(session->requested().empty());

  // Without a build identifier nothing can be calibrated.
  SimulatedSession::Settings settings;
  // The record from the first part is still stored, but with no build to compare it with it does
  // not count.
  settings.build.reset();
  start(settings);
  EXPECT_FALSE(service->calibrated());
  EXPECT_THROW(service->beginCalibration(), ProtocolError);
}

TEST_F(LockServiceTest, CalibrationFailsOnlyStrictlyAfterFifteenSeconds) {
  calibrate();
  start(withTriggers({Trigger::privateLogin}, {}));
  const double begun = uptime;
  service->beginCalibration();
  EXPECT_FALSE(service->calibrated());
  EXPECT_FALSE(defaults().string(LockService::verifiedBuildKey).has_value());
  drain();  // the attempt fires, waits out its window and gives up
  // The clock is set by hand next; this makes sure that doing so moves it forward and not back.
  ASSERT_LT(uptime, begun + 15.0);

  // Assigned directly so that exactly 15 s have passed, which still counts as in time. One
  // millisecond more is too late.
  uptime = begun + 15.0;
  service->refresh();
  EXPECT_EQ(service->calibrationMessage(), "正在请求系统锁屏，请使用系统认证解锁后回到这里。");
  uptime += 0.001;
  service->refresh();
  EXPECT_EQ(service->calibrationMessage(), "没有观察到系统锁定。已尝试系统锁屏接口、苹果菜单和快捷键。");
  EXPECT_FALSE(service->sawCalibrationLock());
  EXPECT_FALSE(service->calibrated());
  // A lock seen after the deadline no longer counts for this request.
  session->lock();
  drain();
  EXPECT_FALSE(service->sawCalibrationLock());
}

// An account without a password gets a lock screen that locks nothing, so no lock
// is reported; the failed calibration names that reason, and only for such an account.
TEST_F(LockServiceTest, AFailedCalibrationSaysWhenTheAccountHasNoPassword) {
  // The triggers fire without locking in both rounds, so the account's password setting alone
  // decides the message.
  for (const bool withoutPassword : {false, true}) {
    SCOPED_TRACE(withoutPassword);
    auto settings = withTriggers({Trigger::privateLogin}, {});
    settings.withoutPassword = withoutPassword;
    start(settings);
    const double begun = uptime;
    service->beginCalibration();
    drain();
    uptime = begun + 15.001;
    service->refresh();
    EXPECT_EQ(service->calibrationMessage(),
              withoutPassword ? "没有观察到系统锁定：此账户没有密码，任何人都能关掉锁屏，所以系统不报告锁定。"
                                "请先为账户设置密码，再做校验。"
                              : "没有观察到系统锁定。已尝试系统锁屏接口、苹果菜单和快捷键。");
  }
}

TEST_F(LockServiceTest, SleepCallbackSeesTheRenewedRevisionAndState) {
  calibrate();
  start();
  std::vector<std::pair<bool, std::string>> calls;
  LockState stateAtSleep = LockState::unknown;
  service->onSleepChange = [&](bool sleeping) {
    calls.emplace_back(sleeping, service->revision());
    if (sleeping) stateAtSleep = service->state();
  };
  const std::string before = service->revision();
  // With no announcement, the service can learn of this lock only by observing when the sleep
  // event arrives. The state recorded in the callback shows that the observation and the new
  // revision come before the call.
  session->settings().locked = true;  // locked without an announcement
  session->sleep();
  drain();
  session->wake();
  drain();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].first);
  EXPECT_NE(calls[0].second, before);
  EXPECT_EQ(stateAtSleep, LockState::locked);
  EXPECT_FALSE(calls[1].first);
  EXPECT_NE(calls[1].second, calls[0].second);
}

TEST_F(LockServiceTest, ObserversHearEveryObservation) {
  start();
  int calls = 0;
  // Registered after start(), so observations made while starting are not counted. Each refresh()
  // then notifies once, even though nothing in the session has changed.
  const auto id = service->addObserver([&] { ++calls; });
  service->refresh();
  service->refresh();
  EXPECT_EQ(calls, 2);
  service->removeObserver(id);
  service->refresh();
  EXPECT_EQ(calls, 2);
}

TEST(UserDefaultsTest, ReadsWritesAndSurvivesAGarbledFile) {
  char pattern[] = "/tmp/user-defaults-XXXXXX";
  const std::filesystem::path directory = mkdtemp(pattern);
  UserDefaults defaults(directory / "nested" / "defaults.json");
  EXPECT_FALSE(defaults.string("a").has_value());
  // The nested directory does not exist yet and is created by this first write; the read before it
  // simply found no value.
  defaults.set("a", "1");
  defaults.set("b", "2");
  defaults.remove("a");
  EXPECT_FALSE(defaults.string("a").has_value());
  EXPECT_EQ(defaults.string("b"), "2");
  EXPECT_FALSE(std::filesystem::exists(directory / "nested" / "defaults.json.tmp"));

  // The text breaks off in the middle and holds a number where a string is wanted. Reading yields
  // no value instead of throwing, and the next set() starts a usable file again.
  std::ofstream(directory / "nested" / "defaults.json") << "{\"b\": 3, \"c\": [";
  EXPECT_FALSE(defaults.string("b").has_value());
  defaults.set("c", "x");
  EXPECT_EQ(defaults.string("c"), "x");

  // A directory that cannot be created makes writing fail loudly.
  std::ofstream(directory / "file") << "x";
  UserDefaults blocked(directory / "file" / "Brimvale" / "defaults.json");
  // A path below a regular file cannot be created even by root, so the failure does not depend on
  // who runs the test.
  EXPECT_THROW(blocked.set("a", "1"), std::system_error);
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace brimvale
