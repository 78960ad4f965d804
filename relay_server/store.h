#pragma once

// The relay's durable records: enrolled devices and operator-issued enrollment
// tokens. Only SHA-256 hashes of tokens are stored, never a token itself. Every
// write is committed (SQLite: WAL, synchronous=FULL; PostgreSQL: a committed
// transaction) before the caller acknowledges it, so an answered enrollment or
// claim survives the process being killed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace brimvale::relay {

struct DeviceRecord {
  std::string deviceID;
  std::string agentTokenHash;
  std::string pairTokenHash;
  std::int64_t pairExpiresAt = 0;
  std::string routeTokenHash;
  std::optional<std::string> controllerTokenHash;
  // The hash of the enrollment token that created the record (token enrollment only).
  std::optional<std::string> enrollmentTokenHash;

  bool operator==(const DeviceRecord&) const = default;
};

struct EnrollmentToken {
  std::string tokenHash;
  std::int64_t expiresAt = 0;
  std::optional<std::string> usedBy;  // the device identifier it enrolled
};

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database cannot be reached for now (its server stopped, restarts or does
// not answer in time): the call is to be refused with "try again later", and
// the store reconnects by itself on a later call.
class StoreUnavailable : public StoreError {
 public:
  using StoreError::StoreError;
};

// The disk under the database is full (or the process may not grow its files
// any further): the call changed nothing, and may succeed once space returns.
class StoreFull : public StoreUnavailable {
 public:
  using StoreUnavailable::StoreUnavailable;
};

enum class TokenEnrollment { created, tokenUsed, deviceExists };

// What every store does, on SQLite (store.cpp) or PostgreSQL (postgres_store.cpp).
// The request handling sees only `Store`, which holds one of these.
class StoreBackend {
 public:
  StoreBackend() = default;
  StoreBackend(const StoreBackend&) = delete;
  StoreBackend& operator=(const StoreBackend&) = delete;
  virtual ~StoreBackend() = default;

  [[nodiscard]] virtual std::optional<DeviceRecord> device(std::string_view deviceID) = 0;
  virtual bool insertDevice(const DeviceRecord& record) = 0;
  virtual bool claim(std::string_view deviceID, std::string_view controllerTokenHash) = 0;
  virtual bool removeDevice(std::string_view deviceID) = 0;
  virtual std::size_t removeUnclaimed(std::int64_t cutoff, std::size_t limit) = 0;
  virtual void addEnrollmentToken(std::string_view tokenHash, std::int64_t expiresAt) = 0;
  [[nodiscard]] virtual std::optional<EnrollmentToken> enrollmentToken(std::string_view tokenHash) = 0;
  virtual TokenEnrollment enrollWithToken(std::string_view tokenHash, const DeviceRecord& record,
                                          std::int64_t now) = 0;
  // Throws when the database does not answer a trivial query.
  virtual void check() = 0;
};

class Store {
 public:
  // Opens (creating when needed) the database in the directory. The directory is
  // made mode 0700 and the database files mode 0600, also when they already
  // exist with a wider mode; a directory or file that belongs to another user
  // is refused with a StoreError that says so.
  static Store open(const std::filesystem::path& dataDirectory);
  // A private database in memory, for tests and fuzzing.
  static Store inMemory();
  // A PostgreSQL database shared by several relays: `connection` is a libpq
  // connection URI or key=value string; what it leaves out (password, host, ...)
  // comes from libpq's environment (PGPASSWORD, PGPASSFILE, PGSERVICE, ...).
  // Creates the tables when they are missing. Throws StoreUnavailable when the
  // server cannot be reached now, StoreError for anything else.
  static Store connect(const std::string& connection);
  // The PostgreSQL connection when `connection` is not empty, else SQLite in the directory.
  static Store open(const std::filesystem::path& dataDirectory, const std::string& connection);

  explicit Store(std::unique_ptr<StoreBackend> backend);
  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  [[nodiscard]] std::optional<DeviceRecord> device(std::string_view deviceID) {
    return backend_->device(deviceID);
  }
  // False when a record with that identifier already exists.
  bool insertDevice(const DeviceRecord& record) { return backend_->insertDevice(record); }
  // Records the controller unless one is already recorded; false otherwise.
  // Of concurrent claims (also through other relays) exactly one succeeds.
  bool claim(std::string_view deviceID, std::string_view controllerTokenHash) {
    return backend_->claim(deviceID, controllerTokenHash);
  }
  // False when there was no such record.
  bool removeDevice(std::string_view deviceID) { return backend_->removeDevice(deviceID); }
  // Removes up to `limit` publicly enrolled devices that nobody claimed and whose
  // pairing code expired before `cutoff` (Unix milliseconds); returns how many.
  // Devices enrolled with an operator's token are kept: the token is used up, so
  // their agent could not enroll again.
  std::size_t removeUnclaimed(std::int64_t cutoff, std::size_t limit) {
    return backend_->removeUnclaimed(cutoff, limit);
  }

  void addEnrollmentToken(std::string_view tokenHash, std::int64_t expiresAt) {
    backend_->addEnrollmentToken(tokenHash, expiresAt);
  }
  [[nodiscard]] std::optional<EnrollmentToken> enrollmentToken(std::string_view tokenHash) {
    return backend_->enrollmentToken(tokenHash);
  }

  using TokenEnrollment = relay::TokenEnrollment;
  // In one transaction: marks the unused token as used by the record's device and
  // inserts the record. Nothing changes unless both succeed.
  TokenEnrollment enrollWithToken(std::string_view tokenHash, const DeviceRecord& record, std::int64_t now) {
    return backend_->enrollWithToken(tokenHash, record, now);
  }

  // True when the database answered a trivial query within the last second. A
  // load balancer's health checks come from every balancer several times a
  // second; they are not each worth a round trip to the database.
  [[nodiscard]] bool ready() noexcept;
  static constexpr auto readinessAge = std::chrono::seconds(1);

  // The clock readiness answers age by (tests move it by hand).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  std::unique_ptr<StoreBackend> backend_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::pair<bool, std::chrono::steady_clock::time_point>> readiness_;
};

// Whether a PostgreSQL connection string carries a password (which belongs in a
// file or the environment, not on a command line). Throws StoreError when the
// text is not a connection string at all.
bool connectionHasPassword(const std::string& connection);

}  // namespace brimvale::relay
