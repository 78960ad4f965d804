// The Secret Service backend of KeychainStore, over libsecret.

#include <libsecret/secret.h>

#include <memory>
#include <utility>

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

// Owns a list of SecretItem references.
struct ItemList {
  GList* list = nullptr;
  explicit ItemList(GList* items) : list(items) {}
  ItemList(ItemList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using OwnedValue = std::unique_ptr<SecretValue, ValueUnref>;

using OwnedService = std::unique_ptr<SecretService, ObjectUnref>;

OwnedService connect() {
  GError* error = nullptr;
  OwnedService service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) raise(error, "connecting to the Secret Service");
  return service;
}

// Every item of the account, locked ones included but not unlocked: unlocking
// may show a prompt, and a locked store must be reported as a failure, never as
// "no item" (nor, when deleting, as done).
ItemList search(SecretService* service, const std::string& serviceName, const std::string& account,
                bool loadSecrets) {
  GError* error = nullptr;
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", serviceName.c_str(), "account", account.c_str(), nullptr);
  const auto flags = static_cast<SecretSearchFlags>(
      SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
  ItemList items{secret_service_search_sync(service, schema(), attributes, flags, nullptr, &error)};
  g_hash_table_unref(attributes);
  if (error != nullptr) raise(error, "searching the Secret Service");
  return items;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

std::optional<std::string> SecretServiceKeychain::read(const std::string& account) {
  const OwnedService service = connect();
  const ItemList items = search(service.get(), service_, account, true);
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
  const OwnedService service = connect();
  // secret_password_store unlocks a locked collection by itself, which opens an
  // unlock prompt and blocks this thread until somebody answers it. The lock
  // state is checked first instead, and the item is created in the collection
  // directly: a collection locked in between makes the creation fail (IsLocked,
  // -1002) rather than prompt. Unlocking is left to the user, explicitly.
  GError* error = nullptr;
  const std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) raise(error, "finding the default collection");
  // Creating a default collection would ask the user for a password: refused too.
  if (!collection)
    throw KeychainError(-(1000 + SECRET_ERROR_NO_SUCH_OBJECT), "there is no default collection");
  if (secret_collection_get_locked(collection.get())) {
    throw KeychainError(KeychainStatus::locked, "the default collection is locked");
  }
  const OwnedValue value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
  const std::string label = L10n::format("Brimvale 凭据（%@）", {account});
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service_.c_str(), "account", account.c_str(), nullptr);
  // Replaces the item with the same attributes in the collection, or adds it:
  // update-or-add in one call, never a delete.
  SecretItem* item = secret_item_create_sync(collection.get(), schema(), attributes, label.c_str(),
                                             value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  g_hash_table_unref(attributes);
  if (item == nullptr) raise(error, "storing in the Secret Service");
  g_object_unref(item);
}

void SecretServiceKeychain::erase(const std::string& account) {
  // Deleting item by item, after checking that none is locked, rather than with
  // secret_password_clear: that call reports "nothing deleted" without an error
  // when the item is locked, which would make a revoke look done while the
  // identity stays in the store.
  const OwnedService service = connect();
  const ItemList items = search(service.get(), service_, account, false);
  for (GList* node = items.list; node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
      throw KeychainError(KeychainStatus::locked, "the stored item is locked");
    }
  }
  for (GList* node = items.list; node != nullptr; node = node->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &error)) {
      raise(error, "deleting from the Secret Service");
    }
  }
}

}  // namespace brimvale
