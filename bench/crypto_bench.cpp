// deps: brimvale_core
// What the agent does for every frame it answers: build the channel from the
// stored keys, open a status request and seal a status reply. The reference is
// the bare OpenSSL work that cannot be avoided for the same job: one X25519
// agreement (with the private key made from its raw bytes), two HKDF-SHA256
// derivations, and AES-256-GCM opening and sealing of one 2048-byte block. Both
// run in this binary and the ratio of their CPU times per iteration is printed
// at the end ("ratio channel/primitives: X"). For a figure that counts, run it
// on an optimised build with repetitions in random order, for example
//   crypto_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "core/crypto.h"
#include "core/protocol.h"

namespace {
using namespace brimvale;

constexpr std::string_view kAgentKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo";
constexpr std::string_view kControllerKey = "XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os";
const std::string kDeviceID = "5f0c6f0e-6d0b-4a3e-9a57-1b2c3d4e5f60";
constexpr std::int64_t kNow = 1'750'000'000'000;

// A status request as the controller sends it, sealed once up front.
const std::string& request() {
  static const std::string text = [] {
    const SecureChannel controller(kControllerKey, DeviceCrypto::publicKey(kAgentKey), kDeviceID,
                                   SecureChannel::Role::controller);
    Message m(kDeviceID, MessageKind::statusRequest, kNow);
    m.deviceInfo = DeviceInformation{"Controller phone", "Phone 15,2", "iOS 18.1", "1.0 (12)"};
    return controller.seal(m);
  }();
  return text;
}

std::string peerPublicKeyText() {
  return DeviceCrypto::publicKey(kControllerKey);
}

void BM_Channel(benchmark::State& state) {
  const std::string peer = peerPublicKeyText();
  const std::string& frame = request();
  for (auto _ : state) {
    const SecureChannel channel(kAgentKey, peer, kDeviceID, SecureChannel::Role::agent);
    const Message received = channel.open(frame);
    Message reply(kDeviceID, MessageKind::status, kNow, received.id);
    reply.bootID = "2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    reply.revision = "3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    reply.state = LockState::locked;
    reply.observedAt = kNow;
    reply.calibrated = true;
    reply.accessibilityGranted = true;
    reply.deviceInfo = DeviceInformation{"Studio computer", "Desktop", "debian 12", "0.1.0 (1)"};
    std::string sealed = channel.seal(reply);
    benchmark::DoNotOptimize(sealed);
  }
}

// The bare primitives, written directly against OpenSSL. Algorithms are fetched
// once, as a careful caller would do.
void BM_Primitives(benchmark::State& state) {
  const Bytes ownRaw = *decodeKey32(kAgentKey);
  const Bytes peerRaw = *decodeKey32(peerPublicKeyText());
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  std::array<unsigned char, 12> nonce{};
  std::array<unsigned char, 2048> block{};
  std::array<unsigned char, 2048> out{};
  std::array<unsigned char, 16> tag{};
  std::string salt = std::string(Labels::channel) + kDeviceID;
  char digest[] = "SHA256";

  // One sealed block under the first derived key, to be opened in every round.
  const auto derive = [&](const unsigned char* shared, std::string_view info, unsigned char* key) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(shared), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    EVP_KDF_derive(ctx, key, 32, params);
    EVP_KDF_CTX_free(ctx);
  };
  const auto agree = [&](unsigned char* shared) {
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ownRaw.data(), ownRaw.size());
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerRaw.data(), peerRaw.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    std::size_t length = 32;
    EVP_PKEY_derive(ctx, shared, &length);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
  };
  const auto seal = [&](const unsigned char* key, unsigned char* into) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    RAND_bytes(nonce.data(), nonce.size());
    EVP_EncryptInit_ex2(ctx, gcm, key, nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()));
    EVP_EncryptUpdate(ctx, into, &length, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(ctx, into + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
  };
  const auto open = [&](const unsigned char* key, const unsigned char* sealed, unsigned char* into) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_DecryptInit_ex2(ctx, gcm, key, nonce.data(), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()));
    EVP_DecryptUpdate(ctx, into, &length, sealed, static_cast<int>(block.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    const int ok = EVP_DecryptFinal_ex(ctx, into + length, &length);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  };

  std::array<unsigned char, 32> shared{};
  std::array<unsigned char, 32> incoming{};
  std::array<unsigned char, 32> outgoing{};
  std::array<unsigned char, 2048> sealedRequest{};
  agree(shared.data());
  derive(shared.data(), Labels::controllerToAgent, incoming.data());
  seal(incoming.data(), sealedRequest.data());
  const auto requestNonce = nonce;
  const auto requestTag = tag;

  for (auto _ : state) {
    agree(shared.data());
    derive(shared.data(), Labels::controllerToAgent, incoming.data());
    derive(shared.data(), Labels::agentToController, outgoing.data());
    nonce = requestNonce;
    tag = requestTag;
    if (open(incoming.data(), sealedRequest.data(), out.data()) != 1) state.SkipWithError("open failed");
    seal(outgoing.data(), out.data());
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_free(gcm);
  EVP_KDF_free(kdf);
}

BENCHMARK(BM_Channel)->Name("channel/construct+open+seal");
BENCHMARK(BM_Primitives)->Name("primitives/x25519+2hkdf+gcm_open+gcm_seal_2048");

// Collects the CPU time per iteration of each benchmark: the fastest of its
// repetitions, or its only run. The fastest repetition is the one least disturbed
// by whatever else the machine runs meanwhile (a shared build machine adds tens
// of percent at random), and CPU time leaves out time spent waiting for a core.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type == Run::RT_Aggregate) continue;
      const double time = run.GetAdjustedCPUTime();
      auto [entry, added] = fastest_.try_emplace(run.run_name.str(), time);
      if (!added && time < entry->second) entry->second = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  [[nodiscard]] double fastest(const std::string& name) const {
    const auto found = fastest_.find(name);
    return found == fastest_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> fastest_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double channel = reporter.fastest("channel/construct+open+seal");
  const double primitives = reporter.fastest("primitives/x25519+2hkdf+gcm_open+gcm_seal_2048");
  if (channel > 0 && primitives > 0) std::printf("ratio channel/primitives: %.3f\n", channel / primitives);
  return 0;
}
