// labels: e2e
// deps: brimvale_relay_client brimvale_keychain brimvale_agent brimvale_test_support
// wrapper: scripts/with-secret-service
// timeout: 900
//
// Faulty delivery against the real agent. The test is the controller and holds
// the channel keys; between it and the relay sits a link that drops, duplicates,
// delays (and so reorders) and corrupts sealed frames and now and then drops the
// whole connection, all drawn from one seeded random generator. Every frame the
// agent sends back is checked: a lock command runs at most once, a frame that was
// corrupted or has expired is never answered, and the connection keeps working.
// A second test kills the agent with SIGKILL at random points while it handles a
// lock, starts it again and delivers the same frame again.
//
//   BRIMVALE_FUZZ_SEED         the seed (printed by every run; random when unset)
//   BRIMVALE_FUZZ_COMMANDS     lock commands under faulty delivery (default 150)
//   BRIMVALE_FUZZ_KILL_ROUNDS  agent kills (default 12)

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/l10n.h"
#include "core/replay_journal.h"
#include "relay_client/relay_api.h"
#include "tests/support/e2e_harness.h"

namespace brimvale {
namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::stoull(text);
}

std::uint64_t chooseSeed() {
  std::random_device device;
  const std::uint64_t random = (std::uint64_t{device()} << 32) | device();
  return environmentNumber("BRIMVALE_FUZZ_SEED", random);
}

// Every outcome except these two means the journal let the command through.
bool executed(LockOutcome outcome) {
  return outcome != LockOutcome::duplicate && outcome != LockOutcome::failed;
}

// What the agent sent back, in arrival order, and every rule it broke.
class Observer {
 public:
  // The controller's own channel, which outlives the observer.
  explicit Observer(const SecureChannel& channel) : channel_(channel) {}

  void receive(const std::string& frame) {
    Message reply;
    try {
      reply = channel_.open(frame);
    } catch (const std::exception& error) {
      violations.push_back(std::string("a reply that does not open: ") + error.what());
      return;
    }
    const auto about = reply.replyTo.value_or("");
    if (silent.contains(about)) violations.push_back("answered a corrupted or expired frame: " + about);
    if (reply.state == LockState::locked && latest && latest->state == LockState::unlocked) ++locks;
    latest = reply;
    ++replies;
    if (reply.kind == MessageKind::lockResult) {
      const auto outcome = reply.outcome.value_or(LockOutcome::failed);
      auto& seen = outcomes[about];
      if (executed(outcome) && std::any_of(seen.begin(), seen.end(), executed)) {
        violations.push_back("command " + about + " executed twice, now " + std::string(rawValue(outcome)));
      }
      seen.push_back(outcome);
      if (outcome == LockOutcome::failed) violations.push_back("command " + about + " failed");
    }
  }

  [[nodiscard]] bool answered(const std::string& id) const { return outcomes.contains(id); }
  [[nodiscard]] std::size_t count(LockOutcome outcome) const {
    std::size_t found = 0;
    for (const auto& [id, list] : outcomes)
      found += static_cast<std::size_t>(std::count(list.begin(), list.end(), outcome));
    return found;
  }

  std::map<std::string, std::vector<LockOutcome>> outcomes;
  std::set<std::string> silent;  // identifiers whose frames must never be answered
  std::vector<std::string> violations;
  std::optional<Message> latest;
  std::size_t locks = 0;  // unlocked -> locked changes seen in the replies
  std::size_t replies = 0;

 private:
  const SecureChannel& channel_;
};

// The faulty stretch between the controller and the relay.
class FaultyLink {
 public:
  FaultyLink(Controller& controller, std::mt19937_64& random) : controller_(controller), random_(random) {}

  struct Counts {
    std::size_t posted = 0, dropped = 0, duplicated = 0, delayed = 0, corrupted = 0, reconnects = 0,
                lostInReconnect = 0;
  };

  // Hands a frame to the link, which decides what becomes of it.
  void post(const std::string& frame) {
    ++counts.posted;
    const double draw = uniform();
    if (draw < 0.10) {
      ++counts.dropped;
    } else if (draw < 0.22) {
      ++counts.duplicated;
      hold(frame, 0);
      hold(frame, between(0, 800));
    } else if (draw < 0.40) {
      ++counts.delayed;
      hold(frame, between(50, 1500));
    } else {
      hold(frame, 0);
    }
    // A damaged copy travels as well now and then.
    if (uniform() < 0.08) postCorrupted(frame);
  }

  // Sends only damaged copies of a frame (one to three characters replaced).
  void postCorrupted(const std::string& frame) {
    ++counts.corrupted;
    hold(corrupt(frame), between(0, 1000));
  }

  // Sends every frame whose time has come; a broken connection is made again.
  void pump() {
    const auto now = Clock::now();
    std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.due < b.due; });
    while (!held_.empty() && held_.front().due <= now) {
      auto frame = std::move(held_.front().frame);
      held_.erase(held_.begin());
      try {
        controller_.send(frame);
      } catch (const std::exception&) {
        ++counts.lostInReconnect;
        reconnect();
      }
    }
  }

  void reconnect() {
    ++counts.reconnects;
    controller_.connect();
  }

  [[nodiscard]] bool idle() const { return held_.empty(); }
  [[nodiscard]] double uniform() { return std::uniform_real_distribution<double>(0, 1)(random_); }
  [[nodiscard]] int between(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
  }

  Counts counts;

 private:
  struct Held {
    Clock::time_point due;
    std::string frame;
  };

  void hold(std::string frame, int delayMs) {
    held_.push_back({Clock::now() + std::chrono::milliseconds(delayMs), std::move(frame)});
  }

  // Replaces characters: mostly inside the ciphertext with other base64url
  // characters (so every change alters the sealed bytes), otherwise anywhere.
  std::string corrupt(std::string frame) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    static const std::string anything = alphabet + "\"{}[]:,.0 ";
    const auto start = frame.find("\"ciphertext\":\"");
    const int changes = between(1, 3);
    for (int i = 0; i < changes; ++i) {
      const bool inCiphertext = start != std::string::npos && uniform() < 0.8;
      const std::size_t from = inCiphertext ? start + 14 : 0;
      const std::size_t to = inCiphertext ? frame.find('"', from) : frame.size();
      const auto at = static_cast<std::size_t>(between(static_cast<int>(from), static_cast<int>(to) - 1));
      const auto& choices = inCiphertext ? alphabet : anything;
      char replacement = frame[at];
      while (replacement == frame[at])
        replacement = choices[static_cast<std::size_t>(between(0, static_cast<int>(choices.size()) - 1))];
      frame[at] = replacement;
    }
    return frame;
  }

  Controller& controller_;
  std::mt19937_64& random_;
  std::vector<Held> held_;
};

class InteractionFuzz : public ::testing::Test {
 protected:
  // One pairing serves both tests (the agent's identity lives in the private
  // Secret Service that the whole program shares).
  static void SetUpTestSuite() {
    L10n::setLanguageForTesting("en");
    const char* binary = std::getenv("BRIMVALE_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    paired = std::make_unique<PairedSystem>(binary, "brimvale-fuzz");
    auto& controller = *paired->controller;
    controller.await(RelayAPI::claim(controller.credentials()));
    controller.connect();
    const auto helloID = newUUID();
    controller.send(boost::json::serialize(toJSON(DeviceCrypto::hello(controller.credentials(), helloID))));
    const auto frame = controller.next();
    ASSERT_TRUE(frame) << paired->agent->output();
    ASSERT_EQ(controller.channel().open(*frame).replyTo, helloID);
    ASSERT_TRUE(paired->agent->waitFor(connected()));
  }
  static void TearDownTestSuite() { paired.reset(); }

  void SetUp() override {
    ASSERT_TRUE(paired);
    seed = chooseSeed();
    random.seed(seed);
    std::cout << "seed " << seed << " (set BRIMVALE_FUZZ_SEED=" << seed << " to repeat this run)"
              << std::endl;
    RecordProperty("seed", std::to_string(seed));
  }

  void TearDown() override {
    if (HasFailure() && paired) {
      std::cout << "seed " << seed << "; agent log:\n" << paired->agent->output() << std::endl;
    }
  }

  static std::string connected() { return "Connection: " + L10n::text("中继已连接"); }

  // A lock command for the state the agent reported last.
  static Message lockFor(const Message& status) {
    auto command = paired->controller->request(MessageKind::lock);
    command.bootID = status.bootID;
    command.revision = status.revision;
    return command;
  }

  // The agent's log shows no sanitizer report.
  static void expectCleanAgentLog() {
    const auto log = paired->agent->output();
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }

  static inline std::unique_ptr<PairedSystem> paired;
  std::uint64_t seed = 0;
  std::mt19937_64 random;
};

TEST_F(InteractionFuzz, FaultyDeliveryNeverLocksTwiceNorActsOnDamagedOrStaleFrames) {
  const auto commands = environmentNumber("BRIMVALE_FUZZ_COMMANDS", 150);
  auto& controller = *paired->controller;
  Observer observer(controller.channel());
  FaultyLink link(controller, random);
  const auto started = Clock::now();

  // Lets the link deliver and the observer read for a while.
  const auto run = [&](std::chrono::milliseconds span, const auto& done) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end && !done()) {
      link.pump();
      if (auto frame = controller.next(10ms)) observer.receive(*frame);
    }
  };
  const auto never = [] { return false; };

  struct Sent {
    std::string frame;
    std::string id;
    Clock::time_point at;
  };
  std::vector<Sent> history;
  std::size_t unanswered = 0;
  std::size_t staleSent = 0;

  for (std::uint64_t round = 0; round < commands; ++round) {
    // The simulated user unlocks; a status answered after that gives the revision.
    const auto deadline = Clock::now() + 30s;
    bool ready = false;
    while (!ready && Clock::now() < deadline) {
      if (observer.latest && observer.latest->state == LockState::locked) paired->session("unlock");
      const auto before = observer.replies;
      link.post(controller.channel().seal(controller.request(MessageKind::statusRequest)));
      run(400ms, [&] { return observer.replies > before; });
      ready = observer.replies > before && observer.latest->state == LockState::unlocked;
      if (link.uniform() < 0.02) link.reconnect();
    }
    ASSERT_TRUE(ready) << "no status after round " << round << " (the connection did not recover)";

    const auto command = lockFor(*observer.latest);
    const auto sealed = controller.channel().seal(command);
    history.push_back({sealed, command.id, Clock::now()});
    // Like a controller without an answer, send the same frame again.
    for (int attempt = 0; attempt < 8 && !observer.answered(command.id); ++attempt) {
      link.post(sealed);
      run(700ms, [&] { return observer.answered(command.id); });
    }
    if (!observer.answered(command.id)) ++unanswered;

    // A command that only ever travels damaged, and could lock if accepted.
    if (link.uniform() < 0.15) {
      const auto poisoned = lockFor(*observer.latest);
      observer.silent.insert(poisoned.id);
      link.postCorrupted(controller.channel().seal(poisoned));
    }
    // Replays of earlier frames: expired ones must not be answered at all; the rest
    // are answered duplicate, or refused for their old revision.
    if (link.uniform() < 0.2 && history.size() > 1) {
      const auto& old =
          history[static_cast<std::size_t>(link.between(0, static_cast<int>(history.size()) - 2))];
      if (Clock::now() - old.at > 17s) observer.silent.insert(old.id);
      link.post(old.frame);
      ++staleSent;
    }
    // Fresh frames whose time window is wrong.
    if (link.uniform() < 0.1) {
      auto expired = lockFor(*observer.latest);
      expired.issuedAt -= 19'000;
      expired.expiresAt = expired.issuedAt + 15'000;
      auto future = lockFor(*observer.latest);
      future.issuedAt += 7'000;
      future.expiresAt = future.issuedAt + 15'000;
      observer.silent.insert(expired.id);
      observer.silent.insert(future.id);
      link.post(controller.channel().seal(expired));
      link.post(controller.channel().seal(future));
    }
    if (link.uniform() < 0.03) link.reconnect();
    ASSERT_TRUE(observer.violations.empty()) << "round " << round << ": " << observer.violations.front();
  }

  // Everything still held is delivered; then a status without faults must work.
  run(3s, [&] { return link.idle(); });
  run(1500ms, never);
  std::optional<Message> last;
  for (int attempt = 0; attempt < 10 && !last; ++attempt) {
    const auto request = controller.request(MessageKind::statusRequest);
    try {
      controller.send(controller.channel().seal(request));
    } catch (const std::exception&) {
      controller.connect();
      continue;
    }
    run(2s, [&] { return observer.latest && observer.latest->replyTo == request.id; });
    if (observer.latest && observer.latest->replyTo == request.id) last = observer.latest;
  }
  ASSERT_TRUE(last) << "the connection did not recover";
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  for (const auto& violation : observer.violations) ADD_FAILURE() << violation;
  const auto confirmed = observer.count(LockOutcome::confirmed);
  // Commands whose executing answer never arrived (lost in a dropped connection;
  // later copies were answered duplicate, or none came back).
  const auto lost =
      static_cast<std::size_t>(std::count_if(history.begin(), history.end(), [&](const Sent& sent) {
        const auto found = observer.outcomes.find(sent.id);
        return found == observer.outcomes.end() ||
               std::none_of(found->second.begin(), found->second.end(), executed);
      }));
  // Every confirmed lock was one change to locked; any other change must come
  // from a command whose answer was lost.
  EXPECT_GE(observer.locks, confirmed);
  EXPECT_LE(observer.locks, confirmed + lost);
  EXPECT_GT(confirmed, commands / 2) << "faulty delivery should still let most commands through";
  expectCleanAgentLog();

  const auto& c = link.counts;
  std::cout << "seed " << seed << ": " << commands << " commands in " << seconds << " s ("
            << 1000.0 * seconds / static_cast<double>(commands) << " ms each); frames posted " << c.posted
            << ", dropped " << c.dropped << ", duplicated " << c.duplicated << ", delayed " << c.delayed
            << ", corrupted " << c.corrupted << ", stale replays " << staleSent << ", reconnects "
            << c.reconnects << "; replies " << observer.replies << ", confirmed " << confirmed
            << ", duplicate " << observer.count(LockOutcome::duplicate) << ", sessionChanged "
            << observer.count(LockOutcome::sessionChanged) << ", locks seen " << observer.locks
            << ", commands without an answer " << unanswered << ", executing answers lost " << lost
            << ", frames that must stay unanswered " << observer.silent.size() << std::endl;
}

TEST_F(InteractionFuzz, AKilledAgentNeverLocksTwiceForOneCommandAndItsJournalLoads) {
  const auto rounds = environmentNumber("BRIMVALE_FUZZ_KILL_ROUNDS", 12);
  auto& controller = *paired->controller;
  Observer observer(controller.channel());
  const auto deviceID = controller.credentials().pairing.deviceID;
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  const auto journalFile = fs::path(data) / "Brimvale" / deviceID / "commands.json";
  const auto started = Clock::now();

  // Sends `frame` until the agent answers `id` (the agent may still be starting).
  const auto deliver = [&](const std::string& frame, const std::string& id) -> bool {
    const auto before = observer.replies;
    for (int attempt = 0; attempt < 40; ++attempt) {
      try {
        controller.send(frame);
      } catch (const std::exception&) {
        controller.connect();
        continue;
      }
      const auto end = Clock::now() + 500ms;
      while (Clock::now() < end) {
        if (auto reply = controller.next(10ms)) observer.receive(*reply);
        if (observer.replies > before && observer.latest->replyTo == id) return true;
      }
    }
    return false;
  };
  const auto status = [&]() -> Message {
    const auto request = controller.request(MessageKind::statusRequest);
    if (!deliver(controller.channel().seal(request), request.id)) throw std::runtime_error("no status");
    return *observer.latest;
  };

  // The simulated user unlocks; the status once that happened.
  const auto unlocked = [&] {
    paired->session("unlock");
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto reply = status();
      if (reply.state == LockState::unlocked) return reply;
    }
    throw std::runtime_error("the session stayed locked");
  };

  std::size_t reservedBeforeKill = 0;
  std::size_t answeredBeforeKill = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    // A fresh command on the running agent is confirmed: the journal that the
    // previous kill left behind loads and takes new entries.
    const auto current = unlocked();
    auto fresh = lockFor(current);
    ASSERT_TRUE(deliver(controller.channel().seal(fresh), fresh.id));
    ASSERT_EQ(observer.outcomes[fresh.id].back(), LockOutcome::confirmed) << "round " << round;
    const auto ready = unlocked();

    // The command that is interrupted: the agent dies at a random moment while
    // it receives, reserves, locks or answers.
    const auto command = lockFor(ready);
    const auto sealed = controller.channel().seal(command);
    const auto killAfter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random));
    controller.send(sealed);
    std::this_thread::sleep_for(killAfter);
    paired->agent->stop(SIGKILL);
    const auto drainEnd = Clock::now() + 300ms;
    while (Clock::now() < drainEnd) {
      if (auto reply = controller.next(10ms)) observer.receive(*reply);
    }
    const bool answered = observer.answered(command.id);

    // The journal the dead process left is whole.
    bool reserved = false;
    if (fs::exists(journalFile)) {
      std::vector<journal::Entry> entries;
      ASSERT_NO_THROW(entries = journal::decode(readFile(journalFile))) << "round " << round;
      reserved =
          std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.id == command.id; });
    }
    if (answered) {
      EXPECT_TRUE(reserved) << "executed without a durable reservation, round " << round;
    }
    reservedBeforeKill += reserved ? 1 : 0;
    answeredBeforeKill += answered ? 1 : 0;

    // The same frame again, to the new process.
    const auto connections = paired->agent ? paired->agent->occurrences(connected()) : 0;
    paired->startAgent();
    ASSERT_TRUE(paired->agent->waitFor(connected(), 30s, connections + 1)) << paired->agent->output();
    ASSERT_TRUE(deliver(sealed, command.id)) << "round " << round;
    const auto again = *observer.latest;
    EXPECT_EQ(again.outcome, reserved ? LockOutcome::duplicate : LockOutcome::sessionChanged)
        << "round " << round << ", killed after " << killAfter.count() << " us";
    EXPECT_EQ(again.state, LockState::unlocked) << "locked again, round " << round;
    ASSERT_TRUE(observer.violations.empty()) << observer.violations.front();
  }
  expectCleanAgentLog();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << "seed " << seed << ": " << rounds << " kills in " << seconds
            << " s; the command was reserved before " << reservedBeforeKill << " kills and answered before "
            << answeredBeforeKill << std::endl;
}

}  // namespace
}  // namespace brimvale
