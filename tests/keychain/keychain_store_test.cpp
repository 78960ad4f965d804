// labels: keychain
#include "keychain/keychain_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/crypto.h"
#include "core/l10n.h"

namespace brimvale {
namespace {

using Operation = InMemoryKeychain::Operation;

// Checks that KeychainStore keeps three results apart: a missing item is an empty optional, a
// failed access a KeychainError with its status, and an unreadable record a JSONError. Most tests
// use an in-memory backend shared with the store, through which they count items, plant raw text
// or force failures. The rest look at the error text, the choice of backend and a Secret Service
// that cannot be reached. Sample credentials get new random secrets on each call, so two samples
// are never interchangeable in a comparison.
AgentCredentials sampleAgent() {
  AgentCredentials agent(PairingPayload("https://relay.example", "5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60",
                                        "Mac", DeviceCrypto::publicKey(DeviceCrypto::randomSecret()),
                                        DeviceCrypto::randomSecret(), DeviceCrypto::randomSecret(), "", 1),
                         DeviceCrypto::randomSecret(), DeviceCrypto::randomSecret());
  return agent;
}

class MemoryStore : public testing::Test {
 protected:
  // Must stay declared before store: members are initialised in this order, and store is built
  // from this pointer. Each test gets a new fixture and so starts with an empty keychain.
  std::shared_ptr<InMemoryKeychain> memory = std::make_shared<InMemoryKeychain>();
  KeychainStore store{memory};
};

TEST_F(MemoryStore, SaveLoadOverwriteAndDelete) {
  EXPECT_EQ(store.load<AgentCredentials>("agent"), std::nullopt);
  AgentCredentials agent = sampleAgent();
  store.save(agent, "agent");
  EXPECT_EQ(store.load<AgentCredentials>("agent"), agent);
  agent.registered = true;
  agent.controllerPublicKey = DeviceCrypto::publicKey(DeviceCrypto::randomSecret());
  agent.controllerTokenHash = DeviceCrypto::tokenHash("t");
  store.save(agent, "agent");
  EXPECT_EQ(store.load<AgentCredentials>("agent"), agent);
  // Still one item after the second save: the same account is replaced, not added to.
  EXPECT_EQ(memory->count(), 1u);
  store.remove("agent");
  EXPECT_EQ(store.load<AgentCredentials>("agent"), std::nullopt);
  // Removing an account that is already gone is not an error.
  EXPECT_NO_THROW(store.remove("agent"));
}

TEST_F(MemoryStore, FailuresAreErrorsWithTheirStatusAndNeverAbsence) {
  // The item exists throughout, so a load that came back empty would be plainly wrong.
  store.save(sampleAgent(), "agent");
  // Each operation has its own status, with both signs among them, so a lost sign or a status from
  // another operation would show.
  for (const auto& [operation, status] : std::vector<std::pair<Operation, int>>{
           {Operation::read, -25293}, {Operation::write, 7}, {Operation::erase, -1002}}) {
    memory->setFailure(operation, status);
    try {
      switch (operation) {
        case Operation::read:
          (void)store.load<AgentCredentials>("agent");
          break;
        case Operation::write:
          store.save(sampleAgent(), "agent");
          break;
        case Operation::erase:
          store.remove("agent");
          break;
      }
      ADD_FAILURE() << "no error for status " << status;
    } catch (const KeychainError& error) {
      EXPECT_EQ(error.status(), status);
    }
    // The failure stays set until it is cleared; a leftover read failure would make the final load
    // throw.
    memory->setFailure(operation, std::nullopt);
  }
  // The item is still there, so neither the failed write nor the failed erase removed it.
  EXPECT_TRUE(store.load<AgentCredentials>("agent"));
}

TEST_F(MemoryStore, UndecodableItemIsTheDecodersErrorAndStaysUntouched) {
  // Valid JSON whose pairing has no fields: parsing succeeds and decoding the record fails.
  memory->putRaw("agent", "{\"pairing\":{}}");
  EXPECT_THROW((void)store.load<AgentCredentials>("agent"), JSONError);
  EXPECT_EQ(memory->raw("agent"), "{\"pairing\":{}}");
  // A record that cannot be encoded leaves the stored item as it was.
  AgentCredentials broken = sampleAgent();
  // The byte 0xff never occurs in valid UTF-8, so the name cannot be written as JSON. Encoding has
  // to fail before the backend is touched, or the old item would be lost.
  broken.pairing.name = "\xff";
  EXPECT_THROW(store.save(broken, "agent"), JSONError);
  EXPECT_EQ(memory->raw("agent"), "{\"pairing\":{}}");
}

TEST_F(MemoryStore, AccountsAreSeparateAndTypesDoNotMix) {
  const ControllerCredentials controller(sampleAgent().pairing, DeviceCrypto::randomSecret(),
                                         DeviceCrypto::randomSecret());
  // The controller's identity serves as its account name, which keeps it apart from the fixed
  // "agent" account.
  store.save(controller, controller.identity());
  store.save(sampleAgent(), "agent");
  EXPECT_EQ(store.load<ControllerCredentials>(controller.identity()), controller);
  // An agent record read as a controller's must raise the decoder's error, not come back empty or
  // half filled.
  EXPECT_THROW((void)store.load<ControllerCredentials>("agent"), JSONError);
}

TEST(KeychainError, DescriptionCarriesTheSignedStatus) {
  L10n::setLanguageForTesting("zh");
  EXPECT_EQ(KeychainError(-3039).errorDescription(), "钥匙串访问失败（-3039）。不会重置或覆盖已有设备身份。");
  EXPECT_EQ(localizedDescription(KeychainError(0)), "钥匙串访问失败（0）。不会重置或覆盖已有设备身份。");
  L10n::setLanguageForTesting("en");
  EXPECT_NE(KeychainError(-1002).errorDescription().find("(-1002)"), std::string::npos);
  L10n::setLanguageForTesting("");
}

TEST(KeychainBackends, TheSecretServiceIsTheDefaultAndMemoryOnlyOnRequest) {
  // The cast gives null for any other backend type. The temporary owner lives until the end of the
  // expression, long enough for the comparison. No item is loaded, saved or removed in this test.
  EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(makeKeychainBackend().get()), nullptr);
  EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(&KeychainStore().backend()), nullptr);
  EXPECT_NE(dynamic_cast<InMemoryKeychain*>(makeKeychainBackend(KeychainBackendKind::inMemory).get()),
            nullptr);
}

// Without a reachable Secret Service every operation fails with a keychain error;
// none may look like "no item". This binary runs without a session bus of its
// own, so the bus address is pointed at a socket that does not exist before the
// first libsecret call of the process.
TEST(SecretServiceUnreachable, EveryOperationIsAKeychainError) {
  const auto missing = std::filesystem::temp_directory_path() / "brimvale-no-bus" / "socket";
  // The final 1 replaces an address inherited from the environment.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + missing.string()).c_str(), 1), 0);
  KeychainStore store(makeKeychainBackend(KeychainBackendKind::secretService));
  // Passes for a KeychainError alone: a normal return is recorded as a failure, and another
  // exception type leaves the lambda and fails the test.
  const auto expectFailure = [](auto&& operation) {
    try {
      operation();
      ADD_FAILURE() << "succeeded without a Secret Service";
    } catch (const KeychainError& error) {
      EXPECT_LT(error.status(), 0);
      // The number is searched for with its sign, so the text must show the same status the error
      // carries.
      EXPECT_NE(error.errorDescription().find(std::to_string(error.status())), std::string::npos);
    }
  };
  // The most important of the three: an empty result here would look like a computer that was
  // never paired.
  expectFailure([&] { (void)store.load<AgentCredentials>("agent"); });
  expectFailure([&] { store.save(sampleAgent(), "agent"); });
  expectFailure([&] { store.remove("agent"); });
}

}  // namespace
}  // namespace brimvale
