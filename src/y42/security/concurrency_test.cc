// Validation from many threads at once: the signature caches, the caveat
// registry and the shared blessings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "y42/security/blessings.h"
#include "y42/security/caveat.h"
#include "y42/security/certificate.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"

namespace y42::security {
namespace {

using testing::Bless;
using testing::BlessSelf;
using testing::Ctx;
using testing::NewPrincipal;

// Four threads decode and name the same blessings while thread 0 keeps emptying the signature
// cache. Each result must be right whether a signature was found in the cache or checked anew.
TEST(ConcurrencyTest, ParallelValidation) {
  auto server = NewPrincipal();
  auto root = NewPrincipal();
  auto client = NewPrincipal();
  Blessings self = BlessSelf(*root, "org");
  // The server has to recognize the root's key, or "org:client" would be rejected on every pass.
  ASSERT_FALSE(AddToRoots(*server, self));
  auto expiry =
      NewExpiryCaveat(base::Now().Add(base::Duration::FromNanoseconds(int64_t{3600} * 1000000000)));
  ASSERT_TRUE(expiry.ok());
  Blessings b = Bless(*root, client->PublicKey(), self, "client", {*expiry});
  WireBlessings wire;
  ASSERT_FALSE(WireBlessingsFromNative(&wire, b));
  CallParams p;
  p.LocalPrincipal = server;
  p.RemoteBlessings = b;
  auto call = NewCall(p);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // Thread 0 clears at i = 0, 5, 10 and 15, so that other threads can lose entries in the
        // middle of a validation.
        if (t == 0 && i % 5 == 0) signatureCache().clear();
        Blessings out;
        if (WireBlessingsToNative(wire, &out) || !out.Equivalent(b)) failures++;
        auto [names, rejected] = RemoteBlessingNames(Ctx(), call.get());
        if (names != std::vector<std::string>{"org:client"}) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// One signer and its key used from many threads at once: each call gets a
// context of its own, and refusals leave the shared ones fit for use.
TEST(ConcurrencyTest, ParallelSignAndVerify) {
  auto signer = testing::NewSigner();
  PublicKeyPtr key = signer->PublicKey();
  const Hash hashes[] = {SHA1Hash, SHA256Hash, SHA384Hash, SHA512Hash};
  std::vector<std::string> sums;
  // The expected sums are computed before a thread starts, so they serve as a reference free of
  // concurrency.
  for (const Hash& h : hashes) sums.push_back(h.sum("shared"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        std::string msg = std::to_string(t) + "/" + std::to_string(i);
        auto sig = signer->Sign(signPurpose, msg);
        // Every message is unique, such as "2/7" for thread 2 and round 7. The altered message
        // must be refused, which mixes failing verifications in with passing ones on the shared
        // key.
        if (!sig.ok() || !sig->Verify(*key, msg) || sig->Verify(*key, msg + "x")) failures++;
        for (size_t h = 0; h < sums.size(); h++) {
          if (hashes[h].sum("shared") != sums[h]) failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace y42::security
