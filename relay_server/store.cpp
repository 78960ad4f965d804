#include "relay_server/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "core/l10n.h"

namespace brimvale::relay {

namespace {

// Runs at every open, hence the IF NOT EXISTS. A NULL controller_token_hash means unclaimed, and a
// NULL enrollment_token_hash means public enrollment. The partial index holds just the rows that
// are both, which is the set deleteUnclaimedSQL searches by pair_expires_at.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS devices(
  device_id TEXT PRIMARY KEY NOT NULL,
  agent_token_hash TEXT NOT NULL,
  pair_token_hash TEXT NOT NULL,
  pair_expires_at INTEGER NOT NULL,
  route_token_hash TEXT NOT NULL,
  controller_token_hash TEXT,
  enrollment_token_hash TEXT
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS unclaimed_public_devices ON devices(pair_expires_at)
  WHERE controller_token_hash IS NULL AND enrollment_token_hash IS NULL;
CREATE TABLE IF NOT EXISTS enrollment_tokens(
  token_hash TEXT PRIMARY KEY NOT NULL,
  expires_at INTEGER NOT NULL,
  used_by TEXT
) WITHOUT ROWID;
)sql";

// Keeps SQL NULL (nullopt) apart from an empty string. The copy is needed because SQLite's text
// pointer dies with the next step or reset of the statement.
std::optional<std::string> columnText(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

// The database connection and its prepared statements.
struct SqliteDatabase {
  sqlite3* db = nullptr;
  // Prepared once per statement text and reused; the map is keyed by the
  // address of the statement literal.
  std::map<const char*, sqlite3_stmt*> statements;

  // Statements go first: sqlite3_close refuses with SQLITE_BUSY while one is still unfinalized and
  // would leave the connection open.
  ~SqliteDatabase() {
    for (auto& [sql, statement] : statements) sqlite3_finalize(statement);
    if (db != nullptr) sqlite3_close(db);
  }

  // Call this directly after the failed SQLite call, since another call on the connection can
  // replace the message and the code it reads.
  [[noreturn]] void fail(const char* what) const {
    throwLast(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no database"));
  }

  // Throws the error of the last failed call: StoreFull when it ran out of space.
  [[noreturn]] void throwLast(const std::string& text) const {
    if (outOfSpace()) throw StoreFull(text);
    throw StoreError(text);
  }

  // SQLite reports a full disk as SQLITE_FULL, but a write refused for the file
  // size limit (EFBIG) or a quota as a plain write error.
  [[nodiscard]] bool outOfSpace() const {
    if (db == nullptr) return false;
    // Extended codes carry the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff gives 10, SQLITE_IOERR.
    const int code = sqlite3_extended_errcode(db) & 0xff;
    if (code == SQLITE_FULL) return true;
    if (code != SQLITE_IOERR) return false;
    const int error = sqlite3_system_errno(db);
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
  }

  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      // SQLite allocated the message, so it is copied before being freed; the exception then
      // carries the copy.
      std::string text = message != nullptr ? message : "unknown";
      sqlite3_free(message);
      throwLast("sqlite: " + text);
    }
  }

  // A reset statement with its parameters bound from the arguments, in order.
  class Bound {
   public:
    Bound(SqliteDatabase& impl, sqlite3_stmt* statement) : impl_(impl), statement_(statement) {}
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    // The reset also ends a read that stopped at SQLITE_ROW, as the lookups by primary key do;
    // otherwise its read transaction would stay open after the call.
    ~Bound() {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
    Bound& text(std::string_view value) {
      // SQLite numbers parameters from 1, so the index is incremented before use. SQLITE_TRANSIENT
      // makes SQLite copy the bytes, so the view need not outlive this call.
      if (sqlite3_bind_text(statement_, ++index_, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT) != SQLITE_OK)
        impl_.fail("bind");
      return *this;
    }
    Bound& optionalText(const std::optional<std::string>& value) {
      if (!value) {
        if (sqlite3_bind_null(statement_, ++index_) != SQLITE_OK) impl_.fail("bind");
        return *this;
      }
      return text(*value);
    }
    Bound& integer(std::int64_t value) {
      if (sqlite3_bind_int64(statement_, ++index_, value) != SQLITE_OK) impl_.fail("bind");
      return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or SQLITE_CONSTRAINT; anything else throws.
    int step() {
      const int rc = sqlite3_step(statement_);
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
      // A broken constraint is an answer rather than an error, which lets insertDevice report a
      // duplicate. The mask folds the extended codes together: 1555 (primary key) & 0xff is 19,
      // SQLITE_CONSTRAINT.
      if ((rc & 0xff) == SQLITE_CONSTRAINT) return SQLITE_CONSTRAINT;
      impl_.fail("step");
    }
    [[nodiscard]] sqlite3_stmt* statement() const { return statement_; }

   private:
    SqliteDatabase& impl_;
    sqlite3_stmt* statement_;
    int index_ = 0;
  };

  // Pass the named constants below, as an equal text at another address would be prepared again.
  // Two Bounds for the same constant must not be alive together, because they would share one
  // statement and its bindings.
  Bound prepared(const char* sql) {
    auto found = statements.find(sql);
    if (found == statements.end()) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        fail("prepare");
      found = statements.emplace(sql, statement).first;
    }
    return Bound(*this, found->second);
  }

  // For statements that return no rows; a SELECT that yields a row would count as a failure here.
  void run(const char* sql) {
    auto statement = prepared(sql);
    if (statement.step() != SQLITE_DONE) fail(sql);
  }
};

namespace {
// The column order is the index order that SqliteStore::device reads, so change both together.
constexpr const char* selectDevice =
    "SELECT device_id, agent_token_hash, pair_token_hash, pair_expires_at, route_token_hash, "
    "controller_token_hash, enrollment_token_hash FROM devices WHERE device_id = ?1";
constexpr const char* insertDeviceSQL =
    "INSERT INTO devices(device_id, agent_token_hash, pair_token_hash, pair_expires_at, route_token_hash, "
    "controller_token_hash, enrollment_token_hash) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The IS NULL test and the write are one statement, so a second claim matches no row instead of
// replacing the first controller.
constexpr const char* claimSQL =
    "UPDATE devices SET controller_token_hash = ?2 WHERE device_id = ?1 AND controller_token_hash IS NULL";
constexpr const char* deleteSQL = "DELETE FROM devices WHERE device_id = ?1";
// The limit sits in a subquery because SQLite accepts LIMIT directly on DELETE only when built
// with a special option.
constexpr const char* deleteUnclaimedSQL =
    "DELETE FROM devices WHERE device_id IN (SELECT device_id FROM devices WHERE controller_token_hash IS "
    "NULL "
    "AND enrollment_token_hash IS NULL AND pair_expires_at < ?1 LIMIT ?2)";
constexpr const char* insertTokenSQL = "INSERT INTO enrollment_tokens(token_hash, expires_at) VALUES(?1, ?2)";
constexpr const char* selectTokenSQL =
    "SELECT token_hash, expires_at, used_by FROM enrollment_tokens WHERE token_hash = ?1";
// Checks and marks the token in one step. The expiry is exclusive: with expires_at 5000, a call at
// 4999 matches and a call at 5000 does not.
constexpr const char* useTokenSQL =
    "UPDATE enrollment_tokens SET used_by = ?2 WHERE token_hash = ?1 AND used_by IS NULL AND expires_at > ?3";
// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// halfway through the transaction.
constexpr const char* beginSQL = "BEGIN IMMEDIATE";
constexpr const char* commitSQL = "COMMIT";
constexpr const char* rollbackSQL = "ROLLBACK";
constexpr const char* checkSQL = "SELECT 1";

std::unique_ptr<SqliteDatabase> openDatabase(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    // SQLite usually hands back a handle even when opening fails, and it must be closed; closing a
    // null handle does nothing.
    sqlite3_close(db);
    throw StoreError("cannot open the relay database: " + message);
  }
  auto impl = std::make_unique<SqliteDatabase>();
  impl->db = db;
  // A call that meets another connection's lock retries for up to 5 seconds before it fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  return impl;
}
}  // namespace

class SqliteStore final : public StoreBackend {
 public:
  explicit SqliteStore(std::unique_ptr<SqliteDatabase> impl) : impl_(std::move(impl)) {
    // FULL makes every commit reach the disk before it returns, so an answer the
    // relay has sent is never lost, not even by a power cut.
    impl_->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
    impl_->exec(schema);
  }

  std::optional<DeviceRecord> device(std::string_view deviceID) override;
  bool insertDevice(const DeviceRecord& record) override;
  bool claim(std::string_view deviceID, std::string_view controllerTokenHash) override;
  bool removeDevice(std::string_view deviceID) override;
  std::size_t removeUnclaimed(std::int64_t cutoff, std::size_t limit) override;
  void addEnrollmentToken(std::string_view tokenHash, std::int64_t expiresAt) override;
  std::optional<EnrollmentToken> enrollmentToken(std::string_view tokenHash) override;
  TokenEnrollment enrollWithToken(std::string_view tokenHash, const DeviceRecord& record,
                                  std::int64_t now) override;
  // The row itself is ignored; what matters is that step() throws when the query fails.
  void check() override { impl_->prepared(checkSQL).step(); }

 private:
  std::unique_ptr<SqliteDatabase> impl_;
};

Store::Store(std::unique_ptr<StoreBackend> backend) : backend_(std::move(backend)) {}
// A moved-from Store has no backend left, so it may only be assigned to or destroyed.
Store::Store(Store&& other) noexcept = default;
Store& Store::operator=(Store&& other) noexcept = default;
Store::~Store() = default;

// Failures are cached as well as successes. The time is taken before the check, so a check begun
// at 10.0 s answers calls until just before 11.0 s, and the call at 11.0 s asks the database
// again.
bool Store::ready() noexcept {
  const auto now = clock_();
  if (readiness_ && now - readiness_->second < readinessAge) return readiness_->first;
  bool answered = false;
  try {
    backend_->check();
    answered = true;
  } catch (const std::exception&) {
    answered = false;
  }
  readiness_.emplace(answered, now);
  return answered;
}

Store Store::open(const std::filesystem::path& dataDirectory, const std::string& connection) {
  return connection.empty() ? open(dataDirectory) : connect(connection);
}

namespace {

// Makes an open directory or file private to this user with `mode`. One that
// belongs to another user is refused: the relay could not keep it private, and
// changing another user's files is not its business.
void makePrivate(int fd, const std::filesystem::path& path, mode_t mode, const char* modeText) {
  struct stat status {};
  // Works on the open descriptor, so the object inspected is the one whose mode changes, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0)
    throw StoreError("cannot inspect " + path.string() + ": " + std::strerror(errno));
  if (status.st_uid != ::geteuid()) {
    throw StoreError(
        L10n::format("%@ 属于另一个用户（UID "
                     "%@），中继无法让它只对自己可读。请以该用户身份运行中继，或把它交给运行中继的用户。",
                     {path.string(), std::to_string(status.st_uid)}));
  }
  // The mask drops the file type bits but keeps setuid, setgid and sticky: 0100644 becomes 0644,
  // which differs from 0600 and triggers fchmod.
  if ((status.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    throw StoreError(
        L10n::format("无法把 %@ 的权限改为 %@：%@", {path.string(), modeText, std::strerror(errno)}));
  }
}

// Owns the descriptor, so it must not be copied: each copy would close it. A failed open (-1) is
// left alone.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Store Store::open(const std::filesystem::path& dataDirectory) {
  // Creates the last path component only; the parent must exist. EEXIST also covers a path that is
  // no directory, which the O_DIRECTORY open below then refuses.
  if (::mkdir(dataDirectory.c_str(), 0700) != 0 && errno != EEXIST)
    throw StoreError("cannot create the data directory " + dataDirectory.string() + ": " +
                     std::strerror(errno));
  {
    // The folder itself may be a link that an operator placed; its target is checked.
    const Descriptor folder{::open(dataDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0)
      throw StoreError("cannot open the data directory " + dataDirectory.string() + ": " +
                       std::strerror(errno));
    makePrivate(folder.fd, dataDirectory, 0700, "0700");
  }
  const auto file = dataDirectory / "relay.sqlite3";
  // Create the file ourselves so that it (and the WAL files SQLite derives from
  // it, which take its mode) is readable by the owner only.
  {
    // Unlike the folder, the database file may not be a symbolic link: O_NOFOLLOW makes the open
    // fail. An existing file is opened with its contents untouched.
    const Descriptor database{::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (database.fd < 0) throw StoreError("cannot open " + file.string() + ": " + std::strerror(errno));
    makePrivate(database.fd, file, 0600, "0600");
  }
  // Files left by an earlier run keep their own mode unless tightened here.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto companion = file;
    companion += suffix;
    // O_NONBLOCK keeps the open from hanging should the name belong to a FIFO.
    const Descriptor existing{::open(companion.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (existing.fd < 0) {
      // Absence is normal, for example on the first start.
      if (errno == ENOENT) continue;
      throw StoreError("cannot open " + companion.string() + ": " + std::strerror(errno));
    }
    makePrivate(existing.fd, companion, 0600, "0600");
  }
  // The descriptors above are closed by now. This matters because closing any descriptor of a file
  // drops the process's POSIX locks on it, including those SQLite would hold.
  return Store(
      std::make_unique<SqliteStore>(openDatabase(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)));
}

// Each call makes a separate database that disappears with its Store.
Store Store::inMemory() {
  return Store(std::make_unique<SqliteStore>(
      openDatabase(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY)));
}

std::optional<DeviceRecord> SqliteStore::device(std::string_view deviceID) {
  auto statement = impl_->prepared(selectDevice);
  statement.text(deviceID);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  auto* s = statement.statement();
  DeviceRecord record;
  // These columns are NOT NULL, so the fallback just unwraps the optional; the two nullable
  // columns below keep nullopt.
  record.deviceID = columnText(s, 0).value_or("");
  record.agentTokenHash = columnText(s, 1).value_or("");
  record.pairTokenHash = columnText(s, 2).value_or("");
  record.pairExpiresAt = sqlite3_column_int64(s, 3);
  record.routeTokenHash = columnText(s, 4).value_or("");
  record.controllerTokenHash = columnText(s, 5);
  record.enrollmentTokenHash = columnText(s, 6);
  return record;
}

bool SqliteStore::insertDevice(const DeviceRecord& record) {
  auto statement = impl_->prepared(insertDeviceSQL);
  statement.text(record.deviceID)
      .text(record.agentTokenHash)
      .text(record.pairTokenHash)
      .integer(record.pairExpiresAt)
      .text(record.routeTokenHash)
      .optionalText(record.controllerTokenHash)
      .optionalText(record.enrollmentTokenHash);
  // False means a constraint refused the row, such as a device_id already present; other failures
  // throw from step().
  return statement.step() == SQLITE_DONE;
}

bool SqliteStore::claim(std::string_view deviceID, std::string_view controllerTokenHash) {
  auto statement = impl_->prepared(claimSQL);
  statement.text(deviceID).text(controllerTokenHash);
  if (statement.step() != SQLITE_DONE) impl_->fail("claim");
  // Zero changes covers both an unknown device and one already claimed; the caller cannot tell
  // them apart from this result.
  return sqlite3_changes(impl_->db) == 1;
}

bool SqliteStore::removeDevice(std::string_view deviceID) {
  auto statement = impl_->prepared(deleteSQL);
  statement.text(deviceID);
  if (statement.step() != SQLITE_DONE) impl_->fail("delete");
  return sqlite3_changes(impl_->db) == 1;
}

// A result below the limit means no more rows matched. With 250 expired rows and a limit of 100,
// successive calls return 100, 100 and 50.
std::size_t SqliteStore::removeUnclaimed(std::int64_t cutoff, std::size_t limit) {
  auto statement = impl_->prepared(deleteUnclaimedSQL);
  statement.integer(cutoff).integer(static_cast<std::int64_t>(limit));
  if (statement.step() != SQLITE_DONE) impl_->fail("remove unclaimed");
  return static_cast<std::size_t>(sqlite3_changes(impl_->db));
}

void SqliteStore::addEnrollmentToken(std::string_view tokenHash, std::int64_t expiresAt) {
  auto statement = impl_->prepared(insertTokenSQL);
  statement.text(tokenHash).integer(expiresAt);
  // A hash that is already stored ends here too, as a StoreError.
  if (statement.step() != SQLITE_DONE) impl_->fail("enrollment token");
}

// Returns used and expired tokens as well, so the caller has to look at usedBy and expiresAt.
std::optional<EnrollmentToken> SqliteStore::enrollmentToken(std::string_view tokenHash) {
  auto statement = impl_->prepared(selectTokenSQL);
  statement.text(tokenHash);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  auto* s = statement.statement();
  EnrollmentToken token;
  token.tokenHash = columnText(s, 0).value_or("");
  token.expiresAt = sqlite3_column_int64(s, 1);
  token.usedBy = columnText(s, 2);
  return token;
}

TokenEnrollment SqliteStore::enrollWithToken(std::string_view tokenHash, const DeviceRecord& record,
                                             std::int64_t now) {
  // Stays outside the try block: if BEGIN fails, there is no transaction of this call to roll
  // back.
  impl_->run(beginSQL);
  try {
    {
      auto use = impl_->prepared(useTokenSQL);
      use.text(tokenHash).text(record.deviceID).integer(now);
      if (use.step() != SQLITE_DONE) impl_->fail("use token");
    }
    // Read before insertDevice, whose insert would overwrite the count. An unknown, an expired and
    // a used token all change zero rows and all yield tokenUsed.
    if (sqlite3_changes(impl_->db) != 1) {
      impl_->run(rollbackSQL);
      return TokenEnrollment::tokenUsed;
    }
    if (!insertDevice(record)) {
      // Also undoes the used_by mark, so the token can still enroll another device.
      impl_->run(rollbackSQL);
      return TokenEnrollment::deviceExists;
    }
    impl_->run(commitSQL);
    return TokenEnrollment::created;
  } catch (...) {
    // Bypasses run() so that a failing ROLLBACK cannot replace the original exception. It can fail
    // harmlessly when SQLite has already rolled back by itself, as it may on a full disk.
    sqlite3_exec(impl_->db, rollbackSQL, nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace brimvale::relay
