#pragma once

// Persists credential records as JSON in the user's secure credential store, one
// item per account. The store behind it is a KeychainBackend: the Secret Service
// (libsecret; the default) or, only when a caller asks for it, an in-memory store
// for tests of higher layers.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/credentials.h"
#include "core/errors.h"

namespace brimvale {

// Status values of the store. A status is a signed number as the store reports
// it; zero means "the store answered but gave no readable data".
//
// The Secret Service reports failures as GLib errors (a domain and a code). They
// become one negative status, so the user-facing text shows a distinct number
// per cause:
//   libsecret's SECRET_ERROR domain          -(1000 + code)   e.g. -1002 item or collection locked
//   GDBus G_DBUS_ERROR domain                -(2000 + code)   e.g. -2002 no Secret Service on the bus
//   GIO G_IO_ERROR domain                    -(3000 + code)   e.g. -3039 bus socket refused
//   any other domain                         -(9000 + code)   codes outside 0..999 become 999
// Causes without a GLib error: a store call that failed without saying why is
// -1000; a matching item whose secret could not be read is 0.
namespace KeychainStatus {
inline constexpr int unreadableItem = 0;
inline constexpr int unexplainedFailure = -1000;
inline constexpr int locked = -1002;
}  // namespace KeychainStatus

// A failure of the credential store. Never thrown for a missing item.
class KeychainError : public LocalizedError {
 public:
  // `detail` is diagnostic text of the store (never a secret); it is kept for
  // what() and not shown to users.
  explicit KeychainError(int status, std::string detail = {});
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }
  // "钥匙串访问失败（%d）。不会重置或覆盖已有设备身份。" with the status, localized.
  [[nodiscard]] std::string errorDescription() const override;

 private:
  int status_;
  std::string what_;
};

// One item per (service, account). Implementations are safe to call from any thread.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  // The item's data, or nullopt when no item exists. Throws KeychainError.
  virtual std::optional<std::string> read(const std::string& account) = 0;
  // Replaces the item's data, or adds the item. Throws KeychainError.
  virtual void write(const std::string& account, const std::string& data) = 0;
  // Deletes the item; a missing item is not an error. Throws KeychainError.
  virtual void erase(const std::string& account) = 0;
};

// The user's Secret Service (GNOME Keyring, KWallet, KeePassXC...) through
// libsecret. Items carry the attributes service and account, live in the default
// collection and have a readable label. A missing item is absent; an unreachable
// service, a locked item or collection and an unreadable item are KeychainErrors.
// Locked items are never unlocked here, so no call ever waits for a prompt.
class SecretServiceKeychain final : public KeychainBackend {
 public:
  explicit SecretServiceKeychain(std::string service = "com.corvane.brimvale.v1");
  std::optional<std::string> read(const std::string& account) override;
  void write(const std::string& account, const std::string& data) override;
  void erase(const std::string& account) override;

 private:
  std::string service_;
};

// A store in process memory for tests of the layers above, with injectable failures.
class InMemoryKeychain final : public KeychainBackend {
 public:
  enum class Operation { read, write, erase };

  std::optional<std::string> read(const std::string& account) override;
  void write(const std::string& account, const std::string& data) override;
  void erase(const std::string& account) override;

  // Every following call of `operation` fails with `status` until cleared with nullopt.
  void setFailure(Operation operation, std::optional<int> status);
  // Test access to the raw items (for example to store data that does not decode).
  void putRaw(const std::string& account, std::string data);
  [[nodiscard]] std::optional<std::string> raw(const std::string& account) const;
  [[nodiscard]] std::size_t count() const;

 private:
  void failIfAsked(Operation operation) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  std::map<Operation, int> failures_;
};

enum class KeychainBackendKind { secretService, inMemory };
std::shared_ptr<KeychainBackend> makeKeychainBackend(
    KeychainBackendKind kind = KeychainBackendKind::secretService);

// Loads, saves and deletes records. The default store is the Secret Service;
// pass a backend to use another one.
class KeychainStore {
 public:
  KeychainStore() : KeychainStore(makeKeychainBackend()) {}
  explicit KeychainStore(std::shared_ptr<KeychainBackend> backend) : backend_(std::move(backend)) {}

  // Absent when no item exists; throws KeychainError, or JSONError when the item
  // does not decode (the item is left untouched).
  template <class Record>
  [[nodiscard]] std::optional<Record> load(const std::string& account) const {
    auto data = backend_->read(account);
    if (!data) return std::nullopt;
    return decodeRecord<Record>(*data);
  }

  // Encodes first (JSONError writes nothing), then replaces or adds the item.
  template <class Record>
  void save(const Record& record, const std::string& account) const {
    backend_->write(account, encodeRecord<Record>(record));
  }

  // The store's "delete" (a C++ keyword). Deleting a missing item succeeds.
  void remove(const std::string& account) const { backend_->erase(account); }

  [[nodiscard]] KeychainBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<KeychainBackend> backend_;
};

}  // namespace brimvale
