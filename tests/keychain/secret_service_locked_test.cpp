// labels: keychain
// wrapper: scripts/with-secret-service
// A locked default collection: reading, saving and deleting must fail, never report
// "no item", "saved" or "deleted", and no operation may ask for an unlock prompt. Kept in its own binary
// because the collection stays locked for the rest of the daemon's life.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <string>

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

// Counts this process's requests to unlock or to show a prompt, as they leave on
// the session bus (the connection libsecret shares).
std::atomic<int> promptRequests{0};

GDBusMessage* watchForPrompts(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const std::string name =
        std::string(interface != nullptr ? interface : "") + "." + (member != nullptr ? member : "");
    if (name == "org.freedesktop.Secret.Service.Unlock" || name == "org.freedesktop.Secret.Prompt.Prompt") {
      ++promptRequests;
    }
  }
  return message;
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
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const guint filter = g_dbus_connection_add_filter(bus, watchForPrompts, nullptr, nullptr);

  const auto started = std::chrono::steady_clock::now();
  try {
    (void)store.load<AgentCredentials>("agent");
    ADD_FAILURE() << "a locked item was read or reported absent";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.status(), KeychainStatus::locked);
  }
  // Writing into a locked collection is refused as locked, without asking for an
  // unlock: on a desktop that would open a dialog and block until it is answered.
  try {
    store.save(agent, "agent");
    ADD_FAILURE() << "saving into a locked collection reported success";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.status(), KeychainStatus::locked) << error.what();
  }
  // Deleting must not report success while the locked item stays behind.
  try {
    store.remove("agent");
    ADD_FAILURE() << "deleting a locked item reported success";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.status(), KeychainStatus::locked);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  g_dbus_connection_remove_filter(bus, filter);
  g_object_unref(bus);
  EXPECT_EQ(promptRequests.load(), 0) << "an operation asked to unlock";
}

}  // namespace
}  // namespace brimvale
