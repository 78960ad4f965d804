// labels: keychain
// wrapper: scripts/with-secret-service
// A locked default collection: reading and deleting must fail, never report "no
// item" or "deleted", and no operation may wait for an unlock prompt. Kept in its own binary because
// the collection stays locked for the rest of the daemon's life.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <iostream>

#include "core/crypto.h"
#include "keychain/keychain_store.h"

namespace brimvale {
namespace {

void lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr);
  ASSERT_EQ(locked, 1);
}

TEST(SecretServiceLocked, ALockedItemIsAnErrorNotAbsence) {
  ASSERT_NE(std::getenv("BRIMVALE_SECRET_SERVICE_ROOT"), nullptr)
      << "run through scripts/with-secret-service";
  KeychainStore store(makeKeychainBackend(KeychainBackendKind::secretService));
  const AgentCredentials agent(
      PairingPayload("https://relay.example", "5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60", "Mac",
                     DeviceCrypto::publicKey(DeviceCrypto::randomSecret()), DeviceCrypto::randomSecret(),
                     DeviceCrypto::randomSecret(), "", 1),
      DeviceCrypto::randomSecret(), DeviceCrypto::randomSecret());
  store.save(agent, "agent");
  lockDefaultCollection();

  const auto started = std::chrono::steady_clock::now();
  try {
    (void)store.load<AgentCredentials>("agent");
    ADD_FAILURE() << "a locked item was read or reported absent";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.status(), KeychainStatus::locked);
  }
  // Writing into a locked collection fails as well; which status the service
  // gives is its own choice, but it is an error and it does not hang.
  try {
    store.save(agent, "agent");
    ADD_FAILURE() << "saving into a locked collection reported success";
  } catch (const KeychainError& error) {
    std::cerr << "saving into a locked collection: " << error.what() << "\n";
  }
  // Deleting must not report success while the locked item stays behind.
  try {
    store.remove("agent");
    ADD_FAILURE() << "deleting a locked item reported success";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.status(), KeychainStatus::locked);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace brimvale
