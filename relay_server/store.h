#pragma once

// The relay's durable records: enrolled devices and operator-issued enrollment
// tokens. Only SHA-256 hashes of tokens are stored, never a token itself. Every
// write is committed (WAL, synchronous=FULL) before the caller acknowledges it,
// so an answered enrollment or claim survives the process being killed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The disk under the database is full (or the process may not grow its files
// any further): the call changed nothing, and may succeed once space returns.
class StoreFull : public StoreError {
 public:
  using StoreError::StoreError;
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

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  [[nodiscard]] std::optional<DeviceRecord> device(std::string_view deviceID);
  // False when a record with that identifier already exists.
  bool insertDevice(const DeviceRecord& record);
  // Records the controller unless one is already recorded; false otherwise.
  bool claim(std::string_view deviceID, std::string_view controllerTokenHash);
  // False when there was no such record.
  bool removeDevice(std::string_view deviceID);
  // Removes up to `limit` publicly enrolled devices that nobody claimed and whose
  // pairing code expired before `cutoff` (Unix milliseconds); returns how many.
  // Devices enrolled with an operator's token are kept: the token is used up, so
  // their agent could not enroll again.
  std::size_t removeUnclaimed(std::int64_t cutoff, std::size_t limit);

  void addEnrollmentToken(std::string_view tokenHash, std::int64_t expiresAt);
  [[nodiscard]] std::optional<EnrollmentToken> enrollmentToken(std::string_view tokenHash);

  enum class TokenEnrollment { created, tokenUsed, deviceExists };
  // In one transaction: marks the unused token as used by the record's device and
  // inserts the record. Nothing changes unless both succeed.
  TokenEnrollment enrollWithToken(std::string_view tokenHash, const DeviceRecord& record, std::int64_t now);

  // The database connection and its prepared statements (store.cpp).
  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::relay
