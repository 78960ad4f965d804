// The store on PostgreSQL, for several relays sharing their records. The same
// tables and transactions as on SQLite (store.cpp); every value travels as a
// query parameter, never inside the SQL text.
//
// The relay serves requests and forwards frames on one thread, so a database
// that stopped answering must not hold it: a query is bounded in time, a lost
// connection makes calls fail at once with StoreUnavailable, and connecting
// again proceeds in steps during later calls, each waiting only briefly.

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/l10n.h"
#include "relay_server/store.h"

namespace brimvale::relay {

namespace {

constexpr std::array<const char*, 3> schema = {
    "CREATE TABLE IF NOT EXISTS devices("
    "  device_id TEXT PRIMARY KEY NOT NULL,"
    "  agent_token_hash TEXT NOT NULL,"
    "  pair_token_hash TEXT NOT NULL,"
    "  pair_expires_at BIGINT NOT NULL,"
    "  route_token_hash TEXT NOT NULL,"
    "  controller_token_hash TEXT,"
    "  enrollment_token_hash TEXT)",
    "CREATE INDEX IF NOT EXISTS unclaimed_public_devices ON devices(pair_expires_at)"
    "  WHERE controller_token_hash IS NULL AND enrollment_token_hash IS NULL",
    "CREATE TABLE IF NOT EXISTS enrollment_tokens("
    "  token_hash TEXT PRIMARY KEY NOT NULL,"
    "  expires_at BIGINT NOT NULL,"
    "  used_by TEXT)",
};

constexpr const char* selectDevice =
    "SELECT device_id, agent_token_hash, pair_token_hash, pair_expires_at, route_token_hash, "
    "controller_token_hash, enrollment_token_hash FROM devices WHERE device_id = $1";
constexpr const char* insertDeviceSQL =
    "INSERT INTO devices(device_id, agent_token_hash, pair_token_hash, pair_expires_at, route_token_hash, "
    "controller_token_hash, enrollment_token_hash) VALUES($1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (device_id) DO NOTHING";
// A concurrent claim waits for the row lock of the first and then finds the
// controller recorded: exactly one of them changes the row.
constexpr const char* claimSQL =
    "UPDATE devices SET controller_token_hash = $2 WHERE device_id = $1 AND controller_token_hash IS NULL";
constexpr const char* deleteSQL = "DELETE FROM devices WHERE device_id = $1";
// The conditions are repeated outside the subquery so that a row claimed while
// the statement waited for its lock is kept.
constexpr const char* deleteUnclaimedSQL =
    "DELETE FROM devices WHERE device_id IN (SELECT device_id FROM devices WHERE controller_token_hash IS "
    "NULL "
    "AND enrollment_token_hash IS NULL AND pair_expires_at < $1 LIMIT $2) "
    "AND controller_token_hash IS NULL AND enrollment_token_hash IS NULL";
constexpr const char* insertTokenSQL = "INSERT INTO enrollment_tokens(token_hash, expires_at) VALUES($1, $2)";
constexpr const char* selectTokenSQL =
    "SELECT token_hash, expires_at, used_by FROM enrollment_tokens WHERE token_hash = $1";
constexpr const char* useTokenSQL =
    "UPDATE enrollment_tokens SET used_by = $2 WHERE token_hash = $1 AND used_by IS NULL AND expires_at > $3";
// Relays starting together create the tables one after the other.
constexpr const char* schemaLockSQL = "SELECT pg_advisory_xact_lock(7315945112270612530)";

// How long connecting and one query may take before the database counts as
// unreachable; how long one request waits for a connection under way; and the
// pause after a failed connection attempt.
constexpr auto connectTimeout = std::chrono::seconds(5);
constexpr auto queryTimeout = std::chrono::seconds(5);
constexpr auto requestPatience = std::chrono::milliseconds(100);
constexpr auto reconnectPause = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// SQLSTATE classes that mean "the database cannot serve now" rather than "this
// statement is wrong": connection exceptions, insufficient resources, operator
// intervention (shutdown, restart) and a server that is starting up.
bool unavailableState(const char* state) {
  if (state == nullptr) return true;
  return std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "53", 2) == 0 ||
         std::strncmp(state, "57", 2) == 0;
}

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnectionDeleter {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Query parameters as libpq takes them: text values, null for SQL NULL.
class Parameters {
 public:
  Parameters& text(std::string_view value) {
    values_.emplace_back(value);
    present_.push_back(true);
    return *this;
  }
  Parameters& optionalText(const std::optional<std::string>& value) {
    if (value) return text(*value);
    values_.emplace_back();
    present_.push_back(false);
    return *this;
  }
  Parameters& integer(std::int64_t value) { return text(std::to_string(value)); }

  [[nodiscard]] std::vector<const char*> pointers() const {
    std::vector<const char*> result;
    for (std::size_t i = 0; i < values_.size(); ++i)
      result.push_back(present_[i] ? values_[i].c_str() : nullptr);
    return result;
  }

 private:
  std::vector<std::string> values_;
  std::vector<bool> present_;
};

std::optional<std::string> field(const PGresult* result, int column) {
  if (PQgetisnull(result, 0, column) != 0) return std::nullopt;
  return std::string(PQgetvalue(result, 0, column), static_cast<std::size_t>(PQgetlength(result, 0, column)));
}

std::int64_t integerField(const PGresult* result, int column) {
  return std::stoll(field(result, column).value_or("0"));
}

std::size_t changedRows(const PGresult* result) {
  const char* count = PQcmdTuples(const_cast<PGresult*>(result));
  return count == nullptr || *count == '\0' ? 0 : static_cast<std::size_t>(std::stoull(count));
}

struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using ConnectionOptions = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// The connection string's options. libpq's own parse errors quote the text they
// stumbled on, which may be the password: the error says only what failed.
ConnectionOptions parsedConnection(const std::string& connection) {
  char* error = nullptr;
  ConnectionOptions options(PQconninfoParse(connection.c_str(), &error));
  PQfreemem(error);
  if (!options) throw StoreError(L10n::text("PostgreSQL 连接 URI 无法解析。"));
  return options;
}

class PostgresStore final : public StoreBackend {
 public:
  explicit PostgresStore(std::string connection) : connection_(std::move(connection)) {
    parsedConnection(connection_);
    ensureConnected(connectTimeout);
    transaction([&] {
      query(schemaLockSQL);
      for (const char* statement : schema) query(statement);
    });
  }

  std::optional<DeviceRecord> device(std::string_view deviceID) override {
    const auto result = query(selectDevice, Parameters().text(deviceID));
    if (PQntuples(result.get()) == 0) return std::nullopt;
    DeviceRecord record;
    record.deviceID = field(result.get(), 0).value_or("");
    record.agentTokenHash = field(result.get(), 1).value_or("");
    record.pairTokenHash = field(result.get(), 2).value_or("");
    record.pairExpiresAt = integerField(result.get(), 3);
    record.routeTokenHash = field(result.get(), 4).value_or("");
    record.controllerTokenHash = field(result.get(), 5);
    record.enrollmentTokenHash = field(result.get(), 6);
    return record;
  }

  bool insertDevice(const DeviceRecord& record) override {
    return changedRows(query(insertDeviceSQL, Parameters()
                                                  .text(record.deviceID)
                                                  .text(record.agentTokenHash)
                                                  .text(record.pairTokenHash)
                                                  .integer(record.pairExpiresAt)
                                                  .text(record.routeTokenHash)
                                                  .optionalText(record.controllerTokenHash)
                                                  .optionalText(record.enrollmentTokenHash))
                           .get()) == 1;
  }

  bool claim(std::string_view deviceID, std::string_view controllerTokenHash) override {
    return changedRows(query(claimSQL, Parameters().text(deviceID).text(controllerTokenHash)).get()) == 1;
  }

  bool removeDevice(std::string_view deviceID) override {
    return changedRows(query(deleteSQL, Parameters().text(deviceID)).get()) == 1;
  }

  std::size_t removeUnclaimed(std::int64_t cutoff, std::size_t limit) override {
    return changedRows(
        query(deleteUnclaimedSQL, Parameters().integer(cutoff).integer(static_cast<std::int64_t>(limit)))
            .get());
  }

  void addEnrollmentToken(std::string_view tokenHash, std::int64_t expiresAt) override {
    query(insertTokenSQL, Parameters().text(tokenHash).integer(expiresAt));
  }

  std::optional<EnrollmentToken> enrollmentToken(std::string_view tokenHash) override {
    const auto result = query(selectTokenSQL, Parameters().text(tokenHash));
    if (PQntuples(result.get()) == 0) return std::nullopt;
    EnrollmentToken token;
    token.tokenHash = field(result.get(), 0).value_or("");
    token.expiresAt = integerField(result.get(), 1);
    token.usedBy = field(result.get(), 2);
    return token;
  }

  TokenEnrollment enrollWithToken(std::string_view tokenHash, const DeviceRecord& record,
                                  std::int64_t now) override {
    return transaction([&] {
             const auto used =
                 query(useTokenSQL, Parameters().text(tokenHash).text(record.deviceID).integer(now));
             if (changedRows(used.get()) != 1) return std::optional(TokenEnrollment::tokenUsed);
             if (!insertDevice(record)) return std::optional(TokenEnrollment::deviceExists);
             return std::optional<TokenEnrollment>();
           })
        .value_or(TokenEnrollment::created);
  }

  void check() override { query("SELECT 1"); }

 private:
  // Runs `body` in a transaction. It commits when `body` returns nothing (or
  // returns void) and rolls back when it returns a value or throws.
  template <class Body>
  std::invoke_result_t<Body&> transaction(Body body) {
    query("BEGIN");
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        query("COMMIT");
      } else {
        auto outcome = body();
        query(outcome ? "ROLLBACK" : "COMMIT");
        return outcome;
      }
    } catch (...) {
      // A lost connection is rolled back by the server; a failed statement
      // leaves the transaction aborted until this.
      if (connected()) {
        try {
          query("ROLLBACK");
        } catch (const StoreError&) {
          // The connection is gone too: the server rolls it back.
        }
      }
      throw;
    }
  }

  [[nodiscard]] bool connected() const {
    return db_ && polling_ == PGRES_POLLING_OK && PQstatus(db_.get()) == CONNECTION_OK;
  }

  // Waits until the socket is ready for `events`; false when the deadline passed first.
  bool waitFor(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd descriptor{PQsocket(db_.get()), events, 0};
      const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) lost(std::strerror(errno));
    }
  }

  [[noreturn]] void failConnecting(const std::string& message) {
    db_.reset();
    nextAttempt_ = Clock::now() + reconnectPause;
    throw StoreUnavailable("postgresql: " + message);
  }

  // Connects, or advances a connection under way, waiting at most `patience`.
  void ensureConnected(Clock::duration patience) {
    if (connected()) return;
    const auto now = Clock::now();
    if (!db_) {
      if (now < nextAttempt_) throw StoreUnavailable("postgresql: not connected; trying again shortly");
      // Our defaults come before the connection string, which may override them.
      // A server that vanishes without a word (a partition, a power loss) is
      // noticed by TCP within about half a minute instead of the kernel's hours.
      const std::array<const char*, 8> keys = {
          "application_name", "keepalives",       "keepalives_idle", "keepalives_interval",
          "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
      const std::array<const char*, 8> values = {"brimvale-relay",    "1",    "10", "5", "3", "30000",
                                                 connection_.c_str(), nullptr};
      db_.reset(PQconnectStartParams(keys.data(), values.data(), 1));
      if (!db_) failConnecting("out of memory");
      if (PQstatus(db_.get()) == CONNECTION_BAD) failConnecting(trimmed(PQerrorMessage(db_.get())));
      polling_ = PGRES_POLLING_WRITING;
      connectDeadline_ = now + connectTimeout;
    }
    const auto deadline = std::min(connectDeadline_, now + patience);
    for (;;) {
      if (polling_ == PGRES_POLLING_OK) {
        if (PQsetnonblocking(db_.get(), 1) != 0) failConnecting(trimmed(PQerrorMessage(db_.get())));
        return;
      }
      if (polling_ == PGRES_POLLING_FAILED) failConnecting(trimmed(PQerrorMessage(db_.get())));
      if (!waitFor(polling_ == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
        if (Clock::now() >= connectDeadline_) failConnecting("no answer in time");
        throw StoreUnavailable("postgresql: connecting");
      }
      polling_ = PQconnectPoll(db_.get());
    }
  }

  // The connection is unusable: drop it and fail this call; the next call
  // connects again.
  [[noreturn]] void lost(const std::string& message) {
    db_.reset();
    throw StoreUnavailable("postgresql: " + message);
  }

  Result query(const char* sql, const Parameters& parameters = Parameters()) {
    ensureConnected(requestPatience);
    auto* db = db_.get();
    const auto values = parameters.pointers();
    if (PQsendQueryParams(db, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                          0) == 0)
      lost(trimmed(PQerrorMessage(db)));
    const auto deadline = Clock::now() + queryTimeout;
    for (int flushed = PQflush(db); flushed != 0; flushed = PQflush(db)) {
      if (flushed < 0) lost(trimmed(PQerrorMessage(db)));
      if (!waitFor(POLLIN | POLLOUT, deadline)) lost("no answer in time");
      if (PQconsumeInput(db) == 0) lost(trimmed(PQerrorMessage(db)));
    }
    // PQgetResult waits without a deadline whenever libpq still lacks input, the
    // closing ReadyForQuery included: it is called only once nothing is missing.
    const auto next = [&] {
      while (PQisBusy(db) != 0) {
        if (!waitFor(POLLIN, deadline)) lost("no answer in time");
        if (PQconsumeInput(db) == 0) lost(trimmed(PQerrorMessage(db)));
      }
      return Result(PQgetResult(db));
    };
    // One statement gives one result, then null.
    Result result = next();
    while (result && next()) {
    }
    if (PQstatus(db) != CONNECTION_OK) lost(trimmed(PQerrorMessage(db)));
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    const auto message =
        "postgresql: " + trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(db));
    if (unavailableState(state)) throw StoreUnavailable(message);
    throw StoreError(message);
  }

  std::string connection_;
  Connection db_;
  PostgresPollingStatusType polling_ = PGRES_POLLING_FAILED;
  Clock::time_point connectDeadline_{};
  Clock::time_point nextAttempt_{};
};

}  // namespace

Store Store::connect(const std::string& connection) {
  return Store(std::make_unique<PostgresStore>(connection));
}

bool connectionHasPassword(const std::string& connection) {
  const auto options = parsedConnection(connection);
  bool found = false;
  for (auto* option = options.get(); option->keyword != nullptr; ++option) {
    // The key's passphrase is as secret as the password.
    const bool secret =
        std::strcmp(option->keyword, "password") == 0 || std::strcmp(option->keyword, "sslpassword") == 0;
    if (secret && option->val != nullptr && *option->val != '\0') found = true;
  }
  return found;
}

}  // namespace brimvale::relay
