#include "agent/lock_service.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/l10n.h"
#include "core/message.h"
#include "core/session_policy.h"

namespace brimvale {

namespace asio = boost::asio;

namespace {

constexpr const char* kNotCalibrated = "请先做一次本机锁屏校验。";
constexpr const char* kCalibrated = "本系统版本已通过本机校验。";
constexpr const char* kLockObserved = "已观察到系统锁定。解锁回到此处后，请完成校验。";
constexpr const char* kNoLockObserved = "没有观察到系统锁定。已尝试系统锁屏接口、苹果菜单和快捷键。";
constexpr const char* kNoPassword =
    "没有观察到系统锁定：此账户没有密码，任何人都能关掉锁屏，所以系统不报告锁定。请先为账户设置密码，再做校验"
    "。";
constexpr const char* kRequesting = "正在请求系统锁屏，请使用系统认证解锁后回到这里。";

bool isCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

LockService::LockService(asio::any_io_executor executor, std::shared_ptr<platform::SessionPlatform> platform,
                         UserDefaults defaults, Options options)
    : executor_(executor),
      platform_(std::move(platform)),
      defaults_(std::move(defaults)),
      options_(std::move(options)),
      calibrationMessage_(L10n::text(kNotCalibrated)),
      revision_(newUUID()),
      timer_(executor) {
  if (!options_.sleep) {
    options_.sleep = [executor = executor_](std::chrono::milliseconds duration) -> asio::awaitable<void> {
      asio::steady_timer timer(executor, duration);
      co_await timer.async_wait(asio::use_awaitable);
    };
  }
  if (!options_.applicationActive) options_.applicationActive = [] { return true; };

  // Calibration check: the stored record covers the running build, possibly in the
  // older human-readable form, which is rewritten as the build identifier.
  build_ = platform_->osBuild();
  if (build_ && (build_->empty() || build_->size() > 254)) build_.reset();
  const auto stored = defaults_.string(verifiedBuildKey);
  const auto verified = CalibrationPolicy::verifiedBuild(stored, build_, platform_->osVersionDisplay());
  if (verified) {
    calibrated_ = true;
    // Written only when it is in the older form: a start rewrites nothing (and
    // waits for no disk) otherwise.
    try {
      if (stored != verified) defaults_.set(verifiedBuildKey, *verified);
    } catch (const std::exception&) {
      // The record still verifies in its older form; it is rewritten next time.
    }
    calibrationMessage_ = L10n::text(kCalibrated);
  }

  platform_->setEventHandler([this, alive = std::weak_ptr<bool>(alive_)](platform::SessionEvent event) {
    // Each event is handled in a task of its own on the agent executor.
    asio::post(executor_, [this, alive, event] {
      auto token = alive.lock();
      if (token && *token) handle(event);
    });
  });
  if (options_.observationTimer) scheduleTick();
  refresh();
}

LockService::~LockService() {
  *alive_ = false;
  platform_->setEventHandler({});
  timer_.cancel();
}

void LockService::refresh() {
  accessibilityGranted_ = platform_->preflightPostEvent();

  const auto console = platform_->consoleUser();
  const auto session = platform_->observeSession();
  const std::uint32_t uid = platform_->processUserID();

  ownSession_ = console.has_value() && console->name != "loginwindow" && console->userID == uid &&
                session.has_value() && session->userID == uid && session->onConsole;
  rawFlag_ = session ? session->lockFlag : std::nullopt;

  // A flag the session has but whose value is not known is no "absent flag": a
  // calibrated build would read that as unlocked.
  lockUndetermined_ = session && session->lockUndetermined;
  const LockState next =
      lockUndetermined_ ? LockState::unknown : SessionPolicy::state(ownSession_, rawFlag_, calibrated_);
  if (next != state_) {
    renewRevision();
    state_ = next;
  }
  if (lockObserved()) ++locksSeen_;

  if (calibrationDeadline_) {
    if (lockObserved()) {
      sawCalibrationLock_ = true;
      calibrationDeadline_.reset();
      calibrationMessage_ = L10n::text(kLockObserved);
    } else if (Time::uptime() > *calibrationDeadline_) {
      calibrationDeadline_.reset();
      calibrationMessage_ = L10n::text(platform_->accountWithoutPassword() ? kNoPassword : kNoLockObserved);
    }
  }
  notify();
}

asio::awaitable<LockOutcome> LockService::lock(std::optional<std::string> expectedBoot,
                                               std::optional<std::string> expectedRevision, std::string boot,
                                               std::int64_t expiresAt) {
  auto alive = alive_;
  // Read without co_awaiting anything else: a cancelled coroutine would throw there.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  refresh();
  if (!SessionPolicy::mayExecute(expectedBoot, expectedRevision, boot, revision_) || !ownSession_) {
    co_return LockOutcome::sessionChanged;
  }
  if (state_ == LockState::locked) co_return LockOutcome::alreadyLocked;
  if (!calibrated_) co_return LockOutcome::calibrationRequired;
  if (Time::now() >= expiresAt || isCancelled(cancellation)) co_return LockOutcome::unconfirmed;

  // Cancellation was checked just above, so this co_await cannot throw for it; a
  // cancellation during the attempt is answered with an outcome, not an exception.
  const Attempt attempt = co_await attemptUntilObserved(expiresAt);
  if (!*alive) co_return LockOutcome::unconfirmed;

  if (attempt.locked) {
    // Looked at once more right before the answer: a lock that fell back since
    // was never one to confirm.
    refresh();
    co_return lockObserved() ? LockOutcome::confirmed : LockOutcome::unconfirmed;
  }
  if (attempt.attempted) co_return LockOutcome::unconfirmed;
  co_return accessibilityGranted_ ? LockOutcome::failed : LockOutcome::permissionRequired;
}

asio::awaitable<LockService::Attempt> LockService::attemptUntilObserved(std::int64_t expiresAt) {
  auto alive = alive_;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  Attempt result;
  // A lock seen by any observation since the attempt began (the tick, an event)
  // ends it: the user may unlock before the attempt looks again, and the next
  // trigger would then lock the screen a second time.
  const std::uint64_t seenBefore = locksSeen_;
  const auto seen = [&] { return lockObserved() || locksSeen_ != seenBefore; };
  for (const LockTrigger trigger : allLockTriggers) {
    if (Time::now() >= expiresAt || isCancelled(cancellation)) break;
    refresh();
    if (seen()) {
      result.locked = true;
      co_return result;
    }
    if (!fire(trigger)) continue;
    result.attempted = true;

    const double firedAt = Time::uptime();
    double windowEnd = firedAt + settleWindowSeconds;
    while (Time::uptime() < windowEnd) {
      if (Time::now() >= expiresAt || isCancelled(cancellation)) break;
      refresh();
      if (seen()) {
        result.locked = true;
        co_return result;
      }
      // A lock that was announced but is not proven yet (its lock screen may
      // still give up) keeps the window open, up to a limit.
      if (lockUndetermined_) {
        windowEnd = std::max(windowEnd, std::min(firedAt + announcedLockWindowSeconds, Time::uptime() + 0.5));
      }
      bool interrupted = false;
      try {
        co_await options_.sleep(pollInterval);
      } catch (const std::exception&) {
        // A sleep ended by cancellation ends this trigger's window at once.
        interrupted = true;
      }
      if (!*alive) co_return result;
      if (interrupted) break;
    }
  }
  refresh();
  result.locked = seen();
  co_return result;
}

bool LockService::fire(LockTrigger trigger) {
  return platform_->fire(trigger);
}

void LockService::beginCalibration() {
  refresh();
  if (!build_ || !ownSession_ || rawFlag_ == true || !options_.applicationActive()) {
    fail(ProtocolError::Code::unavailable);
  }
  try {
    defaults_.remove(verifiedBuildKey);
  } catch (const std::exception&) {
    // A record that cannot be removed would silently re-verify this build at the
    // next start even if this calibration fails, so refuse instead.
    fail(ProtocolError::Code::unavailable);
  }
  calibrated_ = false;
  sawCalibrationLock_ = false;
  calibrationDeadline_ = Time::uptime() + calibrationTimeoutSeconds;
  calibrationMessage_ = L10n::text(kRequesting);
  notify();
  platform_->calibrationRequested();

  // The outcome is decided by observation (lock seen, or the deadline passed), not
  // by what the attempt returns.
  const std::int64_t expiresAt = Time::now() + 15000;
  asio::co_spawn(
      executor_,
      [this, alive = alive_, expiresAt]() -> asio::awaitable<void> {
        if (!*alive) co_return;
        co_await attemptUntilObserved(expiresAt);
      },
      [](const std::exception_ptr&) {});
}

std::string SyntheticKeyAccessError::errorDescription() const {
  return L10n::text(
      "这个桌面不允许应用模拟按键（例如 Wayland 会话），备用锁屏方式不可用。系统锁屏仍会先尝试。");
}

void LockService::requestSyntheticKeyAccess() {
  const bool granted = platform_->requestPostEventAccess();
  refresh();
  if (!granted) throw SyntheticKeyAccessError();
}

void LockService::finishCalibration() {
  refresh();
  if (!build_ || !sawCalibrationLock_ || !ownSession_ || rawFlag_ == true || !options_.applicationActive()) {
    fail(ProtocolError::Code::unavailable);
  }
  try {
    defaults_.set(verifiedBuildKey, *build_);
  } catch (const std::exception&) {
    // Reporting success without a record would lose the calibration at the next
    // start; the user can finish again once storage works.
    fail(ProtocolError::Code::unavailable);
  }
  calibrated_ = true;
  sawCalibrationLock_ = false;
  calibrationMessage_ = L10n::text(kCalibrated);
  renewRevision();
  refresh();
}

LockService::ObserverID LockService::addObserver(std::function<void()> observer) {
  const ObserverID id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void LockService::removeObserver(ObserverID id) {
  observers_.erase(id);
}

void LockService::handle(platform::SessionEvent event) {
  renewRevision();
  refresh();
  if (event == platform::SessionEvent::willSleep && onSleepChange) onSleepChange(true);
  if (event == platform::SessionEvent::didWake && onSleepChange) onSleepChange(false);
}

void LockService::scheduleTick() {
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& error) {
    auto token = alive.lock();
    if (error || !token || !*token) return;
    refresh();
    scheduleTick();
  });
}

void LockService::notify() {
  // Copy first: an observer may add or remove observers.
  const auto observers = observers_;
  for (const auto& [id, observer] : observers) observer();
}

void LockService::renewRevision() {
  revision_ = newUUID();
}

}  // namespace brimvale
