// labels: keychain
// wrapper: scripts/with-secret-service
// The Secret Service backend against a real gnome-keyring-daemon in a private
// session bus, which the wrapper starts and removes again.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "core/crypto.h"
#include "core/l10n.h"
#include "keychain/keychain_store.h"

namespace brimvale {
namespace {

// Stores agent and controller credentials through KeychainStore and checks both what the store
// returns and what the daemon really holds. The tests save, load and remove through the store,
// while itemsFor queries libsecret separately, so a fault shared by the store's own read and write
// paths still shows up. Items outlive a single test because the daemon keeps them, so each test
// removes what it saved before it ends. The service name here has to equal the one the backend
// writes, or itemsFor finds nothing.
constexpr const char* kService = "com.corvane.brimvale.v1";

// Owned copies of one item's properties, so they stay valid after the libsecret objects are
// released.
struct StoredItem {
  std::string label;
  std::string collection;
  std::string service;
  std::string account;
};

// What the daemon holds for an account, read with libsecret directly (not
// through the code under test).
std::vector<StoredItem> itemsFor(const std::string& account) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  // EXPECT plus an explicit return, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_NE(service, nullptr);
  if (service == nullptr) {
    g_error_free(error);
    return {};
  }
  // Created without destroy functions, so the table only borrows its keys and values; account must
  // outlive the search.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // SECRET_SEARCH_ALL returns every match instead of just the first, so a duplicate item would
  // make the result two entries long.
  GList* found = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr);
  std::vector<StoredItem> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    gchar* label = secret_item_get_label(item);
    GHashTable* itemAttributes = secret_item_get_attributes(item);
    const char* collection = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    // The path belongs to the proxy and the looked-up strings to the attribute table, so they are
    // copied here before either is released. Both lookups succeed because the search matched on
    // these two attributes.
    items.push_back({label, collection,
                     static_cast<const char*>(g_hash_table_lookup(itemAttributes, "service")),
                     static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account"))});
    g_free(label);
    g_hash_table_unref(itemAttributes);
  }
  g_list_free_full(found, g_object_unref);
  g_object_unref(service);
  return items;
}

// Secrets are random, so two calls give unequal records and a stale item cannot pass for a new
// one. The device name carries non-ASCII text through the round trip.
AgentCredentials sampleAgent() {
  return AgentCredentials(PairingPayload("https://relay.example", "5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60",
                                         "Mac 中文", DeviceCrypto::publicKey(DeviceCrypto::randomSecret()),
                                         DeviceCrypto::randomSecret(), DeviceCrypto::randomSecret(), "", 1),
                          DeviceCrypto::randomSecret(), DeviceCrypto::randomSecret());
}

class SecretService : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These tests must never silently fall back to the user's own keyring.
    ASSERT_NE(std::getenv("BRIMVALE_SECRET_SERVICE_ROOT"), nullptr)
        << "run through scripts/with-secret-service";
  }
  KeychainStore store{makeKeychainBackend(KeychainBackendKind::secretService)};
};

TEST_F(SecretService, SaveLoadOverwriteAndDeleteOneItem) {
  // The item label is compared with English text below, so the language is fixed first.
  L10n::setLanguageForTesting("en");
  EXPECT_EQ(store.load<AgentCredentials>("agent"), std::nullopt);
  EXPECT_NO_THROW(store.remove("agent"));

  AgentCredentials agent = sampleAgent();
  store.save(agent, "agent");
  EXPECT_EQ(store.load<AgentCredentials>("agent"), agent);

  // Fills the optional controller fields and empties the pairing secrets, so the second save
  // differs from the first in both directions.
  agent.registered = true;
  agent.pairing.routeToken = DeviceCrypto::randomSecret();
  agent.controllerPublicKey = DeviceCrypto::publicKey(DeviceCrypto::randomSecret());
  agent.controllerTokenHash = DeviceCrypto::tokenHash("controller");
  agent.pairing.pairSecret = "";
  agent.pairing.pairToken = "";
  store.save(agent, "agent");
  EXPECT_EQ(store.load<AgentCredentials>("agent"), agent);

  const auto items = itemsFor("agent");
  // Two saves under one account must leave one item: the second replaces the first.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Brimvale credentials (agent)");
  // rfind with position 0 tests only the start of the path, giving 0 on a prefix match and npos
  // otherwise.
  EXPECT_EQ(items[0].collection.rfind("/org/freedesktop/secrets/collection/login/", 0), 0u)
      << items[0].collection;
  EXPECT_EQ(items[0].service, kService);
  EXPECT_EQ(items[0].account, "agent");

  // Back to a record without controller fields: they must not survive the overwrite.
  const AgentCredentials unpaired = sampleAgent();
  store.save(unpaired, "agent");
  const auto loaded = store.load<AgentCredentials>("agent");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, unpaired);
  EXPECT_FALSE(loaded->controllerPublicKey);

  store.remove("agent");
  EXPECT_EQ(store.load<AgentCredentials>("agent"), std::nullopt);
  EXPECT_TRUE(itemsFor("agent").empty());
  EXPECT_NO_THROW(store.remove("agent"));
  L10n::setLanguageForTesting("");
}

TEST_F(SecretService, AccountsAndServicesAreSeparate) {
  const ControllerCredentials controller(sampleAgent().pairing, DeviceCrypto::randomSecret(),
                                         DeviceCrypto::randomSecret());
  const AgentCredentials agent = sampleAgent();
  store.save(agent, "agent");
  store.save(controller, controller.identity());
  EXPECT_EQ(store.load<ControllerCredentials>(controller.identity()), controller);
  EXPECT_EQ(store.load<AgentCredentials>("agent"), agent);

  // Another service name with the same account sees nothing of ours.
  KeychainStore other(std::make_shared<SecretServiceKeychain>("com.example.other"));
  EXPECT_EQ(other.load<AgentCredentials>("agent"), std::nullopt);
  // Removing through the other service must leave our item alone, which the next load confirms.
  other.remove("agent");
  EXPECT_EQ(store.load<AgentCredentials>("agent"), agent);

  store.remove(controller.identity());
  EXPECT_EQ(store.load<ControllerCredentials>(controller.identity()), std::nullopt);
  EXPECT_EQ(store.load<AgentCredentials>("agent"), agent);
  store.remove("agent");
}

TEST_F(SecretService, AnItemThatDoesNotDecodeIsTheDecodersErrorAndIsKept) {
  // Writes truncated JSON straight to the backend, bypassing the store's encoding.
  store.backend().write("agent", "{\"pairing\":");
  EXPECT_THROW((void)store.load<AgentCredentials>("agent"), JSONError);
  // The same bytes come back, so the failed load neither erased nor rewrote the item.
  EXPECT_EQ(store.backend().read("agent"), "{\"pairing\":");
  store.remove("agent");
}

}  // namespace
}  // namespace brimvale
