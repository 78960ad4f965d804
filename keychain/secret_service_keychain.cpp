// The Secret Service backend of KeychainStore, over libsecret.

#include <libsecret/secret.h>

#include <memory>

#include "core/l10n.h"
#include "keychain/keychain_store.h"

namespace brimvale {

namespace {

// Items are found by the schema name plus the two attributes, so an item that
// another program stored with the same attribute names is never matched.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "com.corvane.brimvale.Credentials";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

int clampedCode(int code) {
  return code >= 0 && code <= 999 ? code : 999;
}

// The mapping documented with KeychainStatus in keychain_store.h.
int statusFor(const GError& error) {
  const int code = clampedCode(error.code);
  if (error.domain == SECRET_ERROR) return -(1000 + code);
  if (error.domain == G_DBUS_ERROR) return -(2000 + code);
  if (error.domain == G_IO_ERROR) return -(3000 + code);
  return -(9000 + code);
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of a GLib error (which may be null when a call failed without
// one) and turns it into the keychain error.
[[noreturn]] void raise(GError* error, const char* operation) {
  const OwnedError owned(error);
  if (!owned) throw KeychainError(KeychainStatus::unexplainedFailure, std::string(operation) + ": failed");
  std::string detail(operation);
  detail.append(": ").append(owned->message != nullptr ? owned->message : "");
  throw KeychainError(statusFor(*owned), detail);
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using OwnedValue = std::unique_ptr<SecretValue, ValueUnref>;

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

std::optional<std::string> SecretServiceKeychain::read(const std::string& account) {
  GError* error = nullptr;
  const std::unique_ptr<SecretService, ObjectUnref> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) raise(error, "connecting to the Secret Service");

  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service_.c_str(), "account", account.c_str(), nullptr);
  // Locked items are returned too but not unlocked: unlocking may show a prompt,
  // and a locked store must be reported as a failure, never as "no item".
  ItemList items{secret_service_search_sync(
      service.get(), schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error)};
  g_hash_table_unref(attributes);
  if (error != nullptr) raise(error, "searching the Secret Service");

  SecretItem* chosen = nullptr;
  bool anyLocked = false;
  for (GList* node = items.list; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      anyLocked = true;
      continue;
    }
    // Normally there is one item; after outside edits, the newest one wins.
    if (chosen == nullptr || secret_item_get_modified(item) > secret_item_get_modified(chosen)) chosen = item;
  }
  if (chosen == nullptr) {
    if (anyLocked) throw KeychainError(KeychainStatus::locked, "the stored item is locked");
    return std::nullopt;
  }
  const OwnedValue value(secret_item_get_secret(chosen));
  if (!value) throw KeychainError(KeychainStatus::unreadableItem, "the stored item has no readable secret");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (bytes == nullptr)
    throw KeychainError(KeychainStatus::unreadableItem, "the stored item has no readable secret");
  return std::string(bytes, length);
}

void SecretServiceKeychain::write(const std::string& account, const std::string& data) {
  const OwnedValue value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
  const std::string label = L10n::format("Brimvale 凭据（%@）", {account});
  GError* error = nullptr;
  // Storing replaces the item with the same attributes in the default
  // collection, or adds it: update-or-add in one call, never a delete.
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error, "service",
      service_.c_str(), "account", account.c_str(), nullptr);
  if (!stored) raise(error, "storing in the Secret Service");
}

void SecretServiceKeychain::erase(const std::string& account) {
  GError* error = nullptr;
  // False without an error only means that nothing matched, which is success.
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                      "account", account.c_str(), nullptr);
  if (!removed && error != nullptr) raise(error, "deleting from the Secret Service");
}

}  // namespace brimvale
