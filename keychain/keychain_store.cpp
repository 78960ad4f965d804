/*
 * Builds the text of credential store errors, keeps items in a mutex-guarded map for tests, and
 * picks the backend a caller gets. Reads, writes and erases take the lock, then consult the
 * injected failures, then touch the items, so an injected failure leaves them unchanged. Raw
 * access and counting skip that check, so tests can inspect items while failures are set.
 */
#include "keychain/keychain_store.h"

#include "core/l10n.h"

namespace brimvale {

KeychainError::KeychainError(int status, std::string detail)
    : status_(status), what_("keychain status " + std::to_string(status)) {
  // Status -1002 with detail "locked" gives "keychain status -1002: locked"; an empty detail adds
  // no colon.
  if (!detail.empty()) what_.append(": ").append(detail);
}

std::string KeychainError::errorDescription() const {
  return L10n::format("钥匙串访问失败（%d）。不会重置或覆盖已有设备身份。", {std::int64_t{status_}});
}

std::optional<std::string> InMemoryKeychain::read(const std::string& account) {
  std::lock_guard lock(mutex_);
  failIfAsked(Operation::read);
  const auto found = items_.find(account);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void InMemoryKeychain::write(const std::string& account, const std::string& data) {
  std::lock_guard lock(mutex_);
  failIfAsked(Operation::write);
  items_[account] = data;
}

void InMemoryKeychain::erase(const std::string& account) {
  std::lock_guard lock(mutex_);
  failIfAsked(Operation::erase);
  items_.erase(account);
}

void InMemoryKeychain::setFailure(Operation operation, std::optional<int> status) {
  std::lock_guard lock(mutex_);
  // Tests presence, not value, so status 0 is injected as a failure too.
  if (status) {
    failures_[operation] = *status;
  } else {
    failures_.erase(operation);
  }
}

void InMemoryKeychain::putRaw(const std::string& account, std::string data) {
  std::lock_guard lock(mutex_);
  items_[account] = std::move(data);
}

std::optional<std::string> InMemoryKeychain::raw(const std::string& account) const {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(account);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

std::size_t InMemoryKeychain::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// Callers must already hold mutex_; it is not recursive, so this must not lock it again.
void InMemoryKeychain::failIfAsked(Operation operation) const {
  if (const auto found = failures_.find(operation); found != failures_.end()) {
    throw KeychainError(found->second, "injected failure");
  }
}

std::shared_ptr<KeychainBackend> makeKeychainBackend(KeychainBackendKind kind) {
  switch (kind) {
    case KeychainBackendKind::inMemory:
      return std::make_shared<InMemoryKeychain>();
    case KeychainBackendKind::secretService:
      // Falls to the return below, which also serves a value matching no case.
      break;
  }
  return std::make_shared<SecretServiceKeychain>();
}

}  // namespace brimvale
