// labels: relay
// timeout: 300
// The store contract, run against SQLite and against a real PostgreSQL server
// that this program starts in a temporary folder.
#include "relay_server/store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include "core/crypto.h"
#include "core/message.h"
#include "relay_server/api.h"
#include "tests/relay_server/postgres_server.h"

namespace brimvale::relay {
namespace {

constexpr std::int64_t now = 1'800'000'000'000;

testing::PostgresServer& postgres() {
  static testing::PostgresServer server;
  return server;
}

std::string hashOf(const std::string& text) {
  return DeviceCrypto::tokenHash(text);
}

std::string deviceNumber(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

DeviceRecord record(const std::string& deviceID, std::int64_t pairExpiresAt = now + 300'000) {
  DeviceRecord result;
  result.deviceID = deviceID;
  result.agentTokenHash = hashOf("agent" + deviceID);
  result.pairTokenHash = hashOf("pair" + deviceID);
  result.pairExpiresAt = pairExpiresAt;
  result.routeTokenHash = hashOf("route" + deviceID);
  return result;
}

enum class Kind { sqlite, postgresql };

// Opens any number of connections to one fresh database of the kind.
class StoreContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::postgresql) {
      static int databases = 0;
      connection_ = postgres().createDatabase("contract" + std::to_string(++databases));
    } else {
      static int folders = 0;
      folder_ = std::filesystem::temp_directory_path() /
                ("brimvale-store-" + std::to_string(::getpid()) + "-" + std::to_string(++folders));
      std::filesystem::remove_all(folder_);
      std::filesystem::create_directories(folder_);
      folder_ = folder_ / "data";
    }
  }
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_.parent_path());
  }

  Store open() { return Store::open(folder_, connection_); }

  // Runs `body(store, i)` for i = 0 and 1 at the same moment, each thread with
  // its own connection to the database.
  void race(const std::function<void(Store&, int)>& body) {
    std::array<std::optional<Store>, 2> stores{open(), open()};
    std::latch ready(2);
    std::array<std::thread, 2> threads;
    for (int i = 0; i < 2; ++i) {
      threads[static_cast<std::size_t>(i)] = std::thread([&, i] {
        ready.arrive_and_wait();
        body(*stores[static_cast<std::size_t>(i)], i);
      });
    }
    for (auto& thread : threads) thread.join();
  }

  std::filesystem::path folder_;
  std::string connection_;
};

TEST_P(StoreContract, RecordsRoundTripWithTheirValuesAsGivenAndDuplicatesAreRefused) {
  auto store = open();
  auto full = record(deviceNumber(1), std::numeric_limits<std::int64_t>::max());
  full.controllerTokenHash = hashOf("controller");
  full.enrollmentTokenHash = "'); DELETE FROM devices; --";  // a value, never SQL
  const auto bare = record(deviceNumber(2), -1);
  EXPECT_TRUE(store.insertDevice(full));
  EXPECT_TRUE(store.insertDevice(bare));
  EXPECT_EQ(store.device(full.deviceID), full);
  EXPECT_EQ(store.device(bare.deviceID), bare);
  EXPECT_FALSE(store.insertDevice(record(full.deviceID)));
  EXPECT_EQ(store.device(full.deviceID), full);
  EXPECT_FALSE(store.device(deviceNumber(3)));
  // A second connection (another relay) sees what the first committed.
  auto other = open();
  EXPECT_EQ(other.device(full.deviceID), full);
  EXPECT_TRUE(store.ready());
}

TEST_P(StoreContract, ConcurrentClaimsThroughTwoConnectionsAcceptExactlyOne) {
  constexpr int devices = 20;
  {
    auto store = open();
    for (int n = 0; n < devices; ++n) ASSERT_TRUE(store.insertDevice(record(deviceNumber(n))));
  }
  std::array<std::atomic<int>, devices> winners{};
  std::array<std::atomic<int>, devices> wins{};
  race([&](Store& store, int i) {
    for (int n = 0; n < devices; ++n) {
      if (store.claim(deviceNumber(n), hashOf("controller" + std::to_string(i)))) {
        ++wins[static_cast<std::size_t>(n)];
        winners[static_cast<std::size_t>(n)] = i;
      }
    }
  });
  auto store = open();
  for (int n = 0; n < devices; ++n) {
    ASSERT_EQ(wins[static_cast<std::size_t>(n)], 1) << "device " << n;
    EXPECT_EQ(store.device(deviceNumber(n))->controllerTokenHash,
              hashOf("controller" + std::to_string(winners[static_cast<std::size_t>(n)])));
  }
  EXPECT_FALSE(store.claim(deviceNumber(0), hashOf("late")));
  EXPECT_FALSE(store.claim(deviceNumber(devices), hashOf("nobody")));
}

TEST_P(StoreContract, AnEnrollmentTokenIsUsedUpInTheTransactionThatCreatesTheDevice) {
  auto store = open();
  const auto token = hashOf("token");
  store.addEnrollmentToken(token, now + 1000);
  // The device exists already: nothing changes, the token stays unused.
  ASSERT_TRUE(store.insertDevice(record(deviceNumber(1))));
  auto existing = record(deviceNumber(1));
  existing.enrollmentTokenHash = token;
  EXPECT_EQ(store.enrollWithToken(token, existing, now), TokenEnrollment::deviceExists);
  EXPECT_FALSE(store.enrollmentToken(token)->usedBy);
  EXPECT_EQ(store.device(deviceNumber(1)), record(deviceNumber(1)));

  auto fresh = record(deviceNumber(2));
  fresh.enrollmentTokenHash = token;
  EXPECT_EQ(store.enrollWithToken(token, fresh, now), TokenEnrollment::created);
  EXPECT_EQ(store.enrollmentToken(token)->usedBy, deviceNumber(2));
  EXPECT_EQ(store.device(deviceNumber(2)), fresh);
  // Used up, also for another device; an expired or unknown token neither.
  EXPECT_EQ(store.enrollWithToken(token, record(deviceNumber(3)), now), TokenEnrollment::tokenUsed);
  store.addEnrollmentToken(hashOf("expired"), now);
  EXPECT_EQ(store.enrollWithToken(hashOf("expired"), record(deviceNumber(3)), now),
            TokenEnrollment::tokenUsed);
  EXPECT_FALSE(store.enrollmentToken(hashOf("expired"))->usedBy);
  EXPECT_EQ(store.enrollWithToken(hashOf("unknown"), record(deviceNumber(3)), now),
            TokenEnrollment::tokenUsed);
  EXPECT_FALSE(store.device(deviceNumber(3)));
  EXPECT_FALSE(store.enrollmentToken(hashOf("unknown")));
}

TEST_P(StoreContract, OneTokenRacedByTwoConnectionsEnrollsOneDevice) {
  const auto token = hashOf("token");
  open().addEnrollmentToken(token, now + 1000);
  std::array<TokenEnrollment, 2> outcomes{};
  race([&](Store& store, int i) {
    outcomes[static_cast<std::size_t>(i)] = store.enrollWithToken(token, record(deviceNumber(10 + i)), now);
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), TokenEnrollment::created), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), TokenEnrollment::tokenUsed), 1);
  auto store = open();
  const int winner = outcomes[0] == TokenEnrollment::created ? 0 : 1;
  EXPECT_EQ(store.enrollmentToken(token)->usedBy, deviceNumber(10 + winner));
  EXPECT_TRUE(store.device(deviceNumber(10 + winner)));
  EXPECT_FALSE(store.device(deviceNumber(11 - winner)));
}

TEST_P(StoreContract, RevokeRemovesTheRecordOnce) {
  auto store = open();
  ASSERT_TRUE(store.insertDevice(record(deviceNumber(1))));
  ASSERT_TRUE(store.insertDevice(record(deviceNumber(2))));
  EXPECT_TRUE(store.removeDevice(deviceNumber(1)));
  EXPECT_FALSE(store.removeDevice(deviceNumber(1)));
  EXPECT_FALSE(store.device(deviceNumber(1)));
  EXPECT_TRUE(store.device(deviceNumber(2)));
  // The identifier may be enrolled again.
  EXPECT_TRUE(store.insertDevice(record(deviceNumber(1))));
}

TEST_P(StoreContract, ExpiredUnclaimedPublicEnrollmentsAreRemovedInBatches) {
  auto store = open();
  const std::int64_t cutoff = now;
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(store.insertDevice(record(deviceNumber(n), cutoff - 1 - n)));
  auto claimed = record(deviceNumber(10), cutoff - 1);
  claimed.controllerTokenHash = hashOf("controller");
  auto byToken = record(deviceNumber(11), cutoff - 1);
  byToken.enrollmentTokenHash = hashOf("token");
  ASSERT_TRUE(store.insertDevice(claimed));
  ASSERT_TRUE(store.insertDevice(byToken));
  ASSERT_TRUE(store.insertDevice(record(deviceNumber(12), cutoff)));  // not yet expired before the cutoff

  EXPECT_EQ(store.removeUnclaimed(cutoff, 3), 3u);
  EXPECT_EQ(store.removeUnclaimed(cutoff, 3), 2u);
  EXPECT_EQ(store.removeUnclaimed(cutoff, 3), 0u);
  for (int n = 0; n < 5; ++n) EXPECT_FALSE(store.device(deviceNumber(n)));
  EXPECT_TRUE(store.device(deviceNumber(10)));
  EXPECT_TRUE(store.device(deviceNumber(11)));
  EXPECT_TRUE(store.device(deviceNumber(12)));
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values(Kind::sqlite, Kind::postgresql),
                         [](const auto& param) {
                           return param.param == Kind::sqlite ? "SQLite" : "PostgreSQL";
                         });

// The relay's answers while its PostgreSQL server is away and after it returns.
class PostgresOutage : public ::testing::Test {
 protected:
  Decision call(std::string_view method, std::string_view target, const std::string& bearer = {},
                const std::string& body = {}, const std::optional<std::string>& route = std::nullopt) {
    const std::string authorization = "Bearer " + bearer;
    Request request{method, target,
                    bearer.empty() ? std::nullopt : std::optional<std::string_view>(authorization),
                    route ? std::optional<std::string_view>(*route) : std::nullopt, body};
    return handle(request, store, Policy{true}, now);
  }

  // Public enrollment of a device; its route token.
  std::string enroll(const std::string& deviceID) {
    const auto body =
        boost::json::serialize(boost::json::object{{"deviceID", deviceID},
                                                   {"agentTokenHash", hashOf("agent")},
                                                   {"pairTokenHash", hashOf("pair")},
                                                   {"pairExpiresAt", std::to_string(now + 60'000)}});
    const auto decision = call("POST", "/v1/enroll", "agent", body);
    EXPECT_EQ(decision.status, 200) << decision.body;
    return decision.status == 200
               ? std::string(boost::json::parse(decision.body).at("routeToken").as_string())
               : std::string();
  }

  Decision claim(const std::string& deviceID, const std::string& route) {
    const auto body =
        boost::json::serialize(boost::json::object{{"controllerTokenHash", hashOf("controller")}});
    return call("POST", "/v1/devices/" + deviceID + "/claim", "pair", body, route);
  }

  // Every readiness question reaches the database: the clock moves past the
  // cached answer's age each time it is read.
  PostgresOutage() {
    store.setClock(
        [at = std::chrono::steady_clock::time_point()]() mutable { return at += Store::readinessAge; });
  }

  Store store = Store::connect(postgres().createDatabase("outage"));
};

TEST_F(PostgresOutage, RequestsGet503WhileTheDatabaseIsDownAndSucceedOnceItReturns) {
  const auto route = enroll(deviceNumber(1));
  EXPECT_EQ(call("GET", "/readyz").status, 200);
  EXPECT_EQ(call("GET", "/healthz").status, 200);

  postgres().stop();
  // Every request that needs the store, also the first one to notice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refused = claim(deviceNumber(1), route);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"storage"})");
    EXPECT_EQ(call("GET", "/readyz").status, 503);
    EXPECT_EQ(call("POST", "/v1/devices", "token", "{}").status, 503);
  }
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  EXPECT_FALSE(store.ready());

  postgres().start();
  // The store connects again by itself, after its short pause between attempts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (call("GET", "/readyz").status != 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(call("GET", "/readyz").status, 200);
  const auto accepted = claim(deviceNumber(1), route);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(store.device(deviceNumber(1))->controllerTokenHash, hashOf("controller"));
}

TEST(PostgresStore, AnUnreachableDatabaseFailsAtStartWithStoreUnavailable) {
  const auto missing =
      "postgresql:///none?host=" + (std::filesystem::temp_directory_path() / "no-such-folder").string();
  EXPECT_THROW(Store::connect(missing), StoreUnavailable);
}

// A store whose database answers (or not) as the test says, counting the questions.
class ScriptedCheck final : public StoreBackend {
 public:
  ScriptedCheck(int& checks, bool& answers) : checks_(checks), answers_(answers) {}
  std::optional<DeviceRecord> device(std::string_view) override { return std::nullopt; }
  bool insertDevice(const DeviceRecord&) override { return false; }
  bool claim(std::string_view, std::string_view) override { return false; }
  bool removeDevice(std::string_view) override { return false; }
  std::size_t removeUnclaimed(std::int64_t, std::size_t) override { return 0; }
  void addEnrollmentToken(std::string_view, std::int64_t) override {}
  std::optional<EnrollmentToken> enrollmentToken(std::string_view) override { return std::nullopt; }
  TokenEnrollment enrollWithToken(std::string_view, const DeviceRecord&, std::int64_t) override {
    return TokenEnrollment::tokenUsed;
  }
  void check() override {
    ++checks_;
    if (!answers_) throw StoreUnavailable("down");
  }

 private:
  int& checks_;
  bool& answers_;
};

TEST(StoreReadiness, TheDatabaseIsAskedAtMostOnceASecondAndEachAnswerIsKeptThatLong) {
  int checks = 0;
  bool answers = true;
  Store store(std::make_unique<ScriptedCheck>(checks, answers));
  auto at = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  store.setClock([&at] { return at; });
  const auto request = [&] {
    Request readiness;
    readiness.method = "GET";
    readiness.target = "/readyz";
    return handle(readiness, store, Policy{}, now).status;
  };

  EXPECT_EQ(request(), 200);
  answers = false;
  at += Store::readinessAge - std::chrono::milliseconds(1);
  EXPECT_EQ(request(), 200);
  EXPECT_EQ(checks, 1);
  at += std::chrono::milliseconds(1);
  EXPECT_EQ(request(), 503);
  answers = true;
  EXPECT_EQ(request(), 503);
  EXPECT_EQ(checks, 2);
  at += Store::readinessAge;
  EXPECT_EQ(request(), 200);
  EXPECT_EQ(checks, 3);
}

// A stand-in PostgreSQL server on a unix socket: it lets a client in without
// authentication and answers every extended-protocol statement with an empty
// result, and, once `withholdReady` is set, no longer sends the ReadyForQuery
// that ends a statement (as a server stuck after its result would).
class WithholdingServer {
 public:
  WithholdingServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-fakepg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (folder_ / ".s.PGSQL.5432").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  WithholdingServer(const WithholdingServer&) = delete;
  WithholdingServer& operator=(const WithholdingServer&) = delete;
  ~WithholdingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    std::filesystem::remove_all(folder_);
  }

  [[nodiscard]] std::string uri() const {
    return "postgresql:///relay?host=" + folder_.string() + "&user=relay";
  }

  std::atomic<bool> withholdReady{false};

 private:
  static bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
      const auto got = ::read(fd, data, size);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void send(int fd, char type, std::string_view payload) {
    std::string message(1, type);
    const auto length = htonl(static_cast<std::uint32_t>(payload.size() + 4));
    message.append(reinterpret_cast<const char*>(&length), 4).append(payload);
    (void)!::write(fd, message.data(), message.size());
  }

  // One client at a time; a withheld statement holds its client until the
  // server ends (a bounded wait, so that a client that never gives up cannot
  // hold the test program forever either).
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      pollfd ready{client, POLLIN, 0};
      std::uint32_t length = 0;
      // The startup packet: its length, then the protocol version and parameters.
      std::string startup;
      if (readAll(client, reinterpret_cast<char*>(&length), 4)) {
        startup.resize(ntohl(length) - 4);
        if (readAll(client, startup.data(), startup.size())) {
          send(client, 'R', std::string(4, '\0'));
          send(client, 'Z', "I");
        }
      }
      for (bool open = true; open;) {
        if (::poll(&ready, 1, 20'000) <= 0) break;
        char type = 0;
        if (!readAll(client, &type, 1) || !readAll(client, reinterpret_cast<char*>(&length), 4)) break;
        std::string body(ntohl(length) - 4, '\0');
        if (!readAll(client, body.data(), body.size())) break;
        switch (type) {
          case 'P':
            send(client, '1', "");
            break;
          case 'B':
            send(client, '2', "");
            break;
          case 'D':
            send(client, 'n', "");
            break;
          case 'E':
            send(client, 'C', std::string_view("SELECT 0", 9));
            break;
          case 'S':
            if (!withholdReady) send(client, 'Z', "I");
            break;
          case 'X':
            open = false;
            break;
          default:
            break;
        }
      }
      ::close(client);
    }
  }

  std::filesystem::path folder_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(PostgresStore, AServerThatWithholdsTheEndOfAStatementCostsAtMostTheQueryDeadline) {
  WithholdingServer server;
  auto store = Store::connect(server.uri());
  store.setClock(
      [at = std::chrono::steady_clock::time_point()]() mutable { return at += Store::readinessAge; });
  EXPECT_TRUE(store.ready());
  server.withholdReady = true;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.ready());
  // The deadline is 5 s; the stand-in lets go of its client only after 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(PostgresStore, PasswordsInConnectionStringsAreRecognised) {
  EXPECT_TRUE(connectionHasPassword("postgresql://relay:secret@db.example/relay"));
  EXPECT_TRUE(connectionHasPassword("postgresql://relay@db.example/relay?password=secret"));
  EXPECT_FALSE(connectionHasPassword("postgresql://relay@db.example/relay?sslmode=verify-full"));
  EXPECT_TRUE(connectionHasPassword("postgresql://relay@db.example/relay?sslpassword=secret"));
  EXPECT_THROW(connectionHasPassword("postgresql://[broken"), StoreError);
  // libpq's own message would quote the broken part, here the password.
  for (const auto& broken : {std::string("postgresql://relay:s3cr%t-pw@db.example/relay"),
                             std::string("postgresql://relay@db.example/relay?password=s3cr%t-pw")}) {
    for (const auto& attempt : std::vector<std::function<void()>>{[&] { connectionHasPassword(broken); },
                                                                  [&] { Store::connect(broken); }}) {
      try {
        attempt();
        ADD_FAILURE() << "accepted";
      } catch (const StoreError& error) {
        EXPECT_EQ(std::string(error.what()).find("s3cr"), std::string::npos) << error.what();
      }
    }
  }
}

// Runs brimvale-relay with the arguments; its exit status, standard output and error.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

Run relay(std::vector<std::string> arguments, const std::filesystem::path& folder) {
  const char* binaries = std::getenv("BRIMVALE_BINARY_DIR");
  arguments.insert(arguments.begin(), (std::filesystem::path(binaries != nullptr ? binaries : ".") / "cmd" /
                                       "relay" / "brimvale-relay")
                                          .string());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const auto out = (folder / "out").string();
  const auto err = (folder / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Run run;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  const auto slurp = [](const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

TEST(RelayStoreOptions, IssueTokenWritesToPostgreSQLNamedInAFileAndRefusesAPasswordOnTheCommandLine) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("brimvale-store-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto uri = postgres().createDatabase("cli");
  std::ofstream(folder / "store") << "  " << uri << "\n";

  const auto issued = relay({"issue-token", "--store-file", (folder / "store").string()}, folder);
  ASSERT_EQ(issued.status, 0) << issued.err;
  const auto token = issued.out.substr(0, issued.out.find('\n'));
  const auto recorded = Store::connect(uri).enrollmentToken(hashOf(token));
  ASSERT_TRUE(recorded);
  EXPECT_GT(recorded->expiresAt, Time::now());

  const auto withPassword =
      relay({"issue-token", "--store", "postgresql://relay:hunter2@localhost/relay"}, folder);
  EXPECT_EQ(withPassword.status, 2);
  EXPECT_NE(withPassword.err.find("--store-file"), std::string::npos) << withPassword.err;
  EXPECT_EQ(withPassword.err.find("hunter2"), std::string::npos);
  const auto withPassphrase =
      relay({"issue-token", "--store", "postgresql://relay@localhost/relay?sslpassword=hunter2"}, folder);
  EXPECT_EQ(withPassphrase.status, 2);
  EXPECT_EQ(withPassphrase.err.find("hunter2"), std::string::npos);
  // One store only; a file without a URI is refused without showing its content.
  EXPECT_EQ(relay({"issue-token", "--data", folder.string(), "--store", uri}, folder).status, 2);
  std::ofstream(folder / "bad") << "host=db password=hunter2\n";
  const auto bad = relay({"issue-token", "--store-file", (folder / "bad").string()}, folder);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.find("hunter2"), std::string::npos) << bad.err;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brimvale::relay
