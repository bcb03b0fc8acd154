// One persistent principal shared by 8 threads that bless, sign, read and
// change its store and roots at once (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "y42/security/names.h"

namespace x::ref::lib::security {
namespace {

namespace ysec = ::y42::security;

TEST(ConcurrencyTest, SharedPrincipal) {
  Init();
  testing::TempDir dir;
  auto p = CreatePersistentPrincipal(dir.path(), "");
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  std::shared_ptr<ysec::Principal> principal = *p;
  // Gives the store a default blessing before any thread starts, so that the first Default() in
  // the loop already has something to bless with.
  ASSERT_FALSE(InitDefaultBlessings(*principal, "root"));
  auto discharger = *NewPrincipal();
  ysec::Caveat tpc = testing::ThirdPartyCaveat(*discharger, "/d");
  // The zero time mints a discharge without expiry, so a lookup in the cache can't miss because
  // time has passed.
  ysec::Discharge d = testing::Discharge(*discharger, tpc, base::Time());
  auto other = *NewPrincipal();

  constexpr int kThreads = 8, kRounds = 12;
  // The threads only count failures here; the main thread checks the sum once they have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs;
    // everything else is shared by reference.
    threads.emplace_back([&, t] {
      auto store = principal->BlessingStore();
      auto roots = principal->Roots();
      for (int i = 0; i < kRounds; i++) {
        auto [def, changed] = store->Default();
        auto b = principal->Bless(other->PublicKey(), def, "t" + std::to_string(t),
                                  ysec::unconstrainedUseCaveat());
        if (!b.ok() || !b->PublicKey()->Equal(*other->PublicKey())) failures++;
        auto sig = principal->Sign("message");
        if (!sig.ok() || !sig->Verify(*principal->PublicKey(), "message")) failures++;
        auto self = principal->BlessSelf("self" + std::to_string(t));
        if (!self.ok()) failures++;
        // The sum staggers the threads: in round 0 thread 0 sets a peer blessing while thread 1
        // sets the default. In any round two of the 8 threads take each case, and over 12 rounds a
        // thread takes each case three times.
        switch ((t + i) % 4) {
          case 0:
            if (!store->Set(*self, ysec::BlessingPattern("peer" + std::to_string(t))).ok()) {
              failures++;
            }
            break;
          case 1:
            if (store->SetDefault(*self)) failures++;
            break;
          case 2:
            store->CacheDischarge(d, tpc, {});
            if (store->Discharge(tpc, {}).first.ID().empty()) failures++;
            break;
          case 3:
            if (roots->Add(other->PublicKey()->MarshalBinary(), "other" + std::to_string(t))) {
              failures++;
            }
            break;
        }
        // A thread reaches case 0 by round 3 at the latest (thread 1: 1 + 3 = 4), so from round 5
        // on its own peer pattern must yield blessings.
        if (store->ForPeer({"peer" + std::to_string(t)}).IsZero() && i > 4) failures++;
        (void)store->DebugString();
        (void)roots->DebugString();
        (void)ysec::BlessingNames(*principal, def);
      }
    });
  }
  // The joins must come before the checks below, which compare the files with a store that no
  // longer changes.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, 0);

  // What the files hold is the last state, and it loads.
  auto back = LoadPersistentPrincipal(dir.path(), "");
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ((*back)->BlessingStore()->DebugString(), principal->BlessingStore()->DebugString());
  EXPECT_EQ((*back)->Roots()->DebugString(), principal->Roots()->DebugString());
}

}  // namespace
}  // namespace x::ref::lib::security
