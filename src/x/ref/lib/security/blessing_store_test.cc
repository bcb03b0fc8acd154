/*
 * Tests the blessing store through its public calls and through states planted directly in its
 * files. The fixture has two principals: principal_ owns the store and its signer, while
 * discharger_ issues discharges and supplies blessings for a foreign key. A fake clock drives
 * expiry, and the in-memory serializer counts writes and can be made to fail. Load() builds a
 * second store from the same files, so comparing it with store_ tells what was saved from what
 * changed in memory only.
 */
#include "x/ref/lib/security/blessing_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"
#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/lib/security/errors.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"

namespace x::ref::lib::security {
namespace {

namespace ysec = ::y42::security;
using ::y42::yerror::IDOf;

class BlessingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    principal_ = *NewPrincipal();
    discharger_ = *NewPrincipal();
    signer_ = principalSigner(principal_);
    files_ = std::make_shared<testing::MemSerializer>();
    store_ = Load();
  }

  // Each call makes a separate store with its own memory; store_ is not refreshed. A failed load
  // is recorded as a test failure and gives null.
  std::shared_ptr<ysec::BlessingStore> Load() {
    auto s = newPersistingBlessingStore(files_, signer_, &clock_);
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return s.ok() ? *s : nullptr;
  }

  ysec::Blessings Bless(const std::string& name) { return *principal_->BlessSelf(name); }

  // Writes state straight into the files, signed by the store's key.
  void Plant(const blessingStoreState& state) {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    auto w = files_->Writers();
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(encodeAndStore(state, *w, signer_));
  }

  // Declared before store_, which holds a pointer to it: members are destroyed in reverse order,
  // so the clock outlives the store.
  base::FakeClock clock_{base::FromUnix(1800000000, 0)};
  std::shared_ptr<ysec::Principal> principal_, discharger_;
  std::shared_ptr<const serialization::Signer> signer_;
  std::shared_ptr<testing::MemSerializer> files_;
  std::shared_ptr<ysec::BlessingStore> store_;
};

TEST_F(BlessingStoreTest, Set) {
  ysec::Blessings alice = Bless("alice"), bob = Bless("bob");
  ysec::Blessings foreign = *discharger_->BlessSelf("eve");
  // The pattern is checked before the key.
  auto bad = store_->Set(foreign, "a:");
  EXPECT_EQ(IDOf(bad.error()), errBadBlessingPattern.ID);
  EXPECT_NE(bad.error().ToString().find("a:"), std::string::npos) << bad.error().ToString();
  EXPECT_EQ(IDOf(store_->Set(foreign, "...").error()), errStoreAddMismatch.ID);
  // Both refusals come before the save, so the serializer was not touched.
  EXPECT_EQ(files_->writes, 0);

  // Set returns what it replaced: nothing at first, then alice, then bob when zero blessings
  // remove the entry.
  EXPECT_TRUE(store_->Set(alice, "...")->IsZero());
  EXPECT_EQ(*store_->Set(bob, "..."), alice);
  EXPECT_EQ(*store_->Set(ysec::Blessings(), "..."), bob);
  EXPECT_TRUE(store_->PeerBlessings().empty());
  int writes = files_->writes;
  EXPECT_TRUE(store_->Set(ysec::Blessings(), "nobody")->IsZero());
  // Removing a pattern that was never set still writes the state once.
  EXPECT_EQ(files_->writes, writes + 1);

  // A failed save leaves memory as it was.
  ASSERT_TRUE(store_->Set(alice, "friend").ok());
  files_->failWrites = true;
  // "friend" had a value and must get alice back; "other" had none and must disappear again, which
  // leaves one entry.
  EXPECT_FALSE(store_->Set(bob, "friend").ok());
  EXPECT_FALSE(store_->Set(bob, "other").ok());
  auto peers = store_->PeerBlessings();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.at("friend"), alice);
}

TEST_F(BlessingStoreTest, ForPeer) {
  ysec::Blessings all = Bless("all"), friends = Bless("friends"), fam = Bless("family");
  ASSERT_TRUE(store_->Set(all, "...").ok());
  ASSERT_TRUE(store_->Set(friends, "alice").ok());
  ASSERT_TRUE(store_->Set(fam, "bob:$").ok());
  // An empty peer list still matches "...". "alice" also covers "alice:phone", while "bob:$"
  // matches "bob" but not "bob:phone".
  struct Case {
    std::vector<std::string> peers;
    std::string want;
  } cases[] = {
      {{}, "all"},
      {{"carol"}, "all"},
      {{"alice:phone"}, "all,friends"},
      {{"bob"}, "all,family"},
      {{"bob:phone"}, "all"},
      {{"alice", "bob"}, "all,friends,family"},
  };
  for (const Case& c : cases) {
    ysec::Blessings got = store_->ForPeer(c.peers);
    std::vector<std::string> names, want;
    // Kept in a variable because the pieces are read as string_views, so the text has to outlive
    // the loop.
    const std::string text = got.String();
    for (std::string_view n : base::Split(text, ',')) names.emplace_back(n);
    for (std::string_view n : base::Split(c.want, ',')) want.emplace_back(n);
    // Both sides are sorted so that the test does not depend on the order in which the union lists
    // its names.
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << base::Sprintf("%v", c.peers);
  }
}

// A signal closes only when the default really changes. The failed save and the foreign blessings
// below must both leave sig1 open, and the next good change closes it.
TEST_F(BlessingStoreTest, DefaultSignalFiresOncePerChange) {
  auto [d0, sig0] = store_->Default();
  EXPECT_TRUE(d0.IsZero());
  ASSERT_FALSE(store_->SetDefault(Bless("one")));
  EXPECT_TRUE(sig0->Closed());
  auto [d1, sig1] = store_->Default();
  EXPECT_EQ(d1.String(), "one");
  EXPECT_FALSE(sig1->Closed());
  files_->failWrites = true;
  EXPECT_TRUE(store_->SetDefault(Bless("two")));
  EXPECT_FALSE(sig1->Closed());
  EXPECT_EQ(store_->Default().first.String(), "one");
  files_->failWrites = false;
  EXPECT_EQ(IDOf(store_->SetDefault(*discharger_->BlessSelf("x"))), errStoreAddMismatch.ID);
  EXPECT_FALSE(sig1->Closed());
  ASSERT_FALSE(store_->SetDefault(Bless("three")));
  EXPECT_TRUE(sig1->Closed());
  EXPECT_FALSE(store_->Default().second->Closed());
  // The default survives a reload.
  EXPECT_EQ(Load()->Default().first.String(), "three");
}

TEST_F(BlessingStoreTest, CacheKeys) {
  // The flags stand for server, method and arguments, in that order. Both sides of each comparison
  // below use the same caveat, so the id is equal and only the impetus can change the key.
  auto tp = [&](ysec::ThirdPartyRequirements r) {
    return testing::ThirdPartyCaveat(*discharger_, "/d", r).ThirdPartyDetails();
  };
  ysec::DischargeImpetus ab{{"a", "b"}, "Get", {}};
  ysec::DischargeImpetus ba{{"b", "a"}, "Get", {}};
  ysec::DischargeImpetus put{{"a", "b"}, "Put", {}};
  ysec::DischargeImpetus none{{}, "Get", {}};
  auto server = tp({true, false, false});
  // The server patterns are sorted before hashing, so their order does not matter.
  EXPECT_EQ(dcacheKey(server.get(), ab), dcacheKey(server.get(), ba));
  // This caveat asks for servers only, so Get and Put share a key.
  EXPECT_EQ(dcacheKey(server.get(), ab), dcacheKey(server.get(), put));
  EXPECT_NE(dcacheKey(server.get(), ab).first, dcacheKey(server.get(), none).first);
  auto method = tp({false, true, false});
  EXPECT_NE(dcacheKey(method.get(), ab).first, dcacheKey(method.get(), put).first);
  EXPECT_EQ(dcacheKey(method.get(), ab), dcacheKey(method.get(), none));
  auto nothing = tp({});
  // With nothing asked for, the key rests on the caveat id alone.
  EXPECT_EQ(dcacheKey(nothing.get(), ab), dcacheKey(nothing.get(), put));
  EXPECT_FALSE(dcacheKey(tp({false, false, true}).get(), ab).second);
  EXPECT_FALSE(dcacheKey(nullptr, ab).second);
}

TEST_F(BlessingStoreTest, DischargeCache) {
  ysec::DischargeImpetus imp;
  // forever and soon are made with the same arguments but must not share a cache entry, as the
  // lookups below show.
  ysec::Caveat forever = testing::ThirdPartyCaveat(*discharger_, "/d");
  ysec::Caveat soon = testing::ThirdPartyCaveat(*discharger_, "/d");
  ysec::Caveat args = testing::ThirdPartyCaveat(*discharger_, "/d", {false, false, true});
  ysec::Discharge df = testing::Discharge(*discharger_, forever, base::Time());
  ysec::Discharge ds = testing::Discharge(*discharger_, soon, clock_.Now().Add(base::Hour));
  ysec::Discharge da = testing::Discharge(*discharger_, args, base::Time());
  // The fake clock stands still until it is advanced, so both cached entries carry exactly this
  // time.
  base::Time cachedAt = clock_.Now();
  store_->CacheDischarge(df, forever, imp);
  store_->CacheDischarge(ds, soon, imp);
  store_->CacheDischarge(da, args, imp);
  store_->CacheDischarge(ysec::Discharge(), forever, imp);  // no id: ignored
  EXPECT_EQ(store_->Discharge(args, imp).first, ysec::Discharge());
  EXPECT_EQ(store_->Discharge(forever, imp), std::pair(df, cachedAt));
  EXPECT_EQ(store_->Discharge(soon, imp), std::pair(ds, cachedAt));

  // An hour and a second later: the expired one is dropped, in memory
  // only; the one without expiry stays however old.
  clock_.Advance(base::Hour + base::Second);
  EXPECT_EQ(store_->Discharge(soon, imp).first, ysec::Discharge());
  clock_.Advance(1000 * base::Hour);
  EXPECT_EQ(store_->Discharge(forever, imp).first, df);
  // Cleared by equivalence, without a save.
  int saves = files_->saves;
  store_->ClearDischarges({df});
  EXPECT_EQ(store_->Discharge(forever, imp).first, ysec::Discharge());
  EXPECT_EQ(files_->saves, saves);
  // The files still hold what was last saved.
  EXPECT_EQ(Load()->Discharge(forever, imp).first, df);
}

// A store that started without files writes the current key format, so its
// cache survives the next load; a state of another format loses its cache;
// entries of the old cache field carry over with no cache time.
TEST_F(BlessingStoreTest, CacheKeyFormats) {
  ysec::DischargeImpetus imp;
  ysec::Caveat cav = testing::ThirdPartyCaveat(*discharger_, "/d");
  ysec::Discharge d = testing::Discharge(*discharger_, cav, base::Time());
  store_->CacheDischarge(d, cav, imp);
  // store_ found no files when it was made, so it stamped the current format itself. Without that
  // stamp this load would drop the discharge.
  EXPECT_EQ(Load()->Discharge(cav, imp).first, d);

  dischargeCacheKey key = dcacheKey(cav.ThirdPartyDetails().get(), imp).first;
  blessingStoreState old;
  // The entry sits under the right key, so only the format number, left at 0, can make the lookup
  // miss.
  old.Discharges[key] = CachedDischarge{d, clock_.Now()};
  Plant(old);  // CacheKeyFormat 0
  EXPECT_EQ(Load()->Discharge(cav, imp).first, ysec::Discharge());

  blessingStoreState carried;
  carried.CacheKeyFormat = 1;
  // The same discharge in the old field, now with the current format, so the load moves it over
  // instead of dropping it.
  carried.DischargeCache[key] = d;
  Plant(carried);
  EXPECT_EQ(Load()->Discharge(cav, imp), std::pair(d, base::Time()));
}

TEST_F(BlessingStoreTest, LoadRefusesBlessingsForAnotherKey) {
  blessingStoreState s;
  s.CacheKeyFormat = 1;
  s.PeerBlessings[ysec::BlessingPattern("...")] = *discharger_->BlessSelf("eve");
  // The state is signed by the store's own key, so what is refused is the blessing inside it, not
  // the signature.
  Plant(s);
  // Called directly because Load() would record the expected error as a test failure.
  auto loaded = newPersistingBlessingStore(files_, signer_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(IDOf(loaded.error()), errBlessingsNotForKey.ID) << loaded.error().ToString();
  EXPECT_EQ(IDOf(newPersistingBlessingStore(files_, nullptr).error()),
            errDataOrSignerUnspecified.ID);
}

// Builds the expected row by hand: a filled up to 30 characters, then a gap of three. "Default
// Blessings" has 17 characters, so 30 - 17 + 3 = 16 spaces follow. It holds for a of at most 30
// characters; the subtraction is unsigned.
std::string Row(const std::string& a, const std::string& b) {
  return a + std::string(30 - a.size() + 3, ' ') + b + "\n";
}

TEST_F(BlessingStoreTest, DebugString) {
  auto empty = newInMemoryBlessingStore(principal_->PublicKey());
  EXPECT_EQ(empty->DebugString(), Row("Default Blessings", "") + Row("Peer pattern", "Blessings"));
  ASSERT_FALSE(store_->SetDefault(Bless("me")));
  // Set out of order on purpose of the check below, which wants "..." first and then "amy" before
  // "zed".
  ASSERT_TRUE(store_->Set(Bless("b"), "zed").ok());
  ASSERT_TRUE(store_->Set(Bless("a"), "...").ok());
  ASSERT_TRUE(store_->Set(Bless("c"), "amy").ok());
  EXPECT_EQ(store_->DebugString(), Row("Default Blessings", "me") +
                                       Row("Peer pattern", "Blessings") + Row("...", "a") +
                                       Row("amy", "c") + Row("zed", "b"));
}

}  // namespace
}  // namespace x::ref::lib::security
