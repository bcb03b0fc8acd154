/*
 * Checks the caching principal by counting the calls that get past it. fakeAgent wraps an
 * in-memory principal and exposes its roots and store through countingRoots and countingStore,
 * which share one Counts. A test builds an agent with agentWith, sets any misbehaviour it needs,
 * wraps the agent, and then compares the counters after each group of calls. An unchanged counter
 * means that the cache answered. The noDump switch selects between an agent whose dump settles
 * each lookup and one that must be asked name by name.
 */
#include "x/ref/services/agent/internal/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fmt.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "y42/security/errors.h"
#include "y42/security/security_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::agent::internal::cache {
namespace {

namespace security = ::y42::security;
using security::BlessingPattern;
using security::Blessings;

// Roots and a store that forward to an in-memory principal's and count the
// calls that would go to an agent.
struct Counts {
  // Atomic because the last test calls the store from several threads at once.
  std::atomic<int> recognized{0}, dump{0}, defaults{0}, peers{0}, sign{0};
};

class countingRoots final : public security::BlessingRoots {
 public:
  countingRoots(std::shared_ptr<security::BlessingRoots> real, std::shared_ptr<Counts> n,
                bool noDump)
      : real_(std::move(real)), n_(std::move(n)), noDump_(noDump) {}
  base::Error Add(std::string_view root, const BlessingPattern& p) override {
    return real_->Add(root, p);
  }
  std::string DebugString() const override { return real_->DebugString(); }
  std::map<BlessingPattern, std::vector<security::PublicKeyPtr>> Dump() const override {
    ++n_->dump;
    // An empty map is how an agent without a dump looks to the cache. The call has been counted
    // already, so tests can still see that a dump was requested.
    if (noDump_) return {};
    auto d = real_->Dump();
    // Adds a pattern whose key is null, which the cache refuses to store.
    if (nullKey) d["broken"].push_back(nullptr);
    return d;
  }
  base::Error Recognized(std::string_view root, std::string_view name) const override {
    ++n_->recognized;
    return real_->Recognized(root, name);
  }
  bool nullKey = false;

 private:
  const std::shared_ptr<security::BlessingRoots> real_;
  const std::shared_ptr<Counts> n_;
  const bool noDump_;
};

// Counts only the fetches behind the cached default and peer map; the other calls are forwarded
// uncounted.
class countingStore final : public security::BlessingStore {
 public:
  countingStore(std::shared_ptr<security::BlessingStore> real, std::shared_ptr<Counts> n)
      : real_(std::move(real)), n_(std::move(n)) {}
  void CacheDischarge(const security::Discharge& d, const security::Caveat& c,
                      const security::DischargeImpetus& i) override {
    real_->CacheDischarge(d, c, i);
  }
  void ClearDischarges(const std::vector<security::Discharge>& ds) override {
    real_->ClearDischarges(ds);
  }
  std::string DebugString() const override { return real_->DebugString(); }
  std::string String() const override { return real_->String(); }
  std::pair<Blessings, base::SignalPtr> Default() const override {
    ++n_->defaults;
    return real_->Default();
  }
  std::pair<security::Discharge, base::Time> Discharge(
      const security::Caveat& c, const security::DischargeImpetus& i) const override {
    return real_->Discharge(c, i);
  }
  Blessings ForPeer(const std::vector<std::string>& names) const override {
    // Not counted, because the cached store computes ForPeer from its peer map and does not call
    // this.
    return real_->ForPeer(names);
  }
  std::map<BlessingPattern, Blessings> PeerBlessings() const override {
    ++n_->peers;
    if (!peersOverride.empty()) return peersOverride;
    return real_->PeerBlessings();
  }
  security::PublicKeyPtr PublicKey() const override { return real_->PublicKey(); }
  base::Result<Blessings> Set(const Blessings& b, const BlessingPattern& p) override {
    return real_->Set(b, p);
  }
  base::Error SetDefault(const Blessings& b) override {
    // Refuses before touching the real store, so the stored default stays as it was.
    if (refuseSetDefault) return base::NewError("refused");
    return real_->SetDefault(b);
  }
  std::atomic<bool> refuseSetDefault{false};
  // Answered in place of the real map when set (before any reader).
  std::map<BlessingPattern, Blessings> peersOverride;

 private:
  const std::shared_ptr<security::BlessingStore> real_;
  const std::shared_ptr<Counts> n_;
};

// Stands in for the agent's principal. Its members are public so that tests can read the counters,
// switch on faults and reach the real principal without going through the cache.
class fakeAgent final : public agent::Principal {
 public:
  // The members are declared in the order real_, n, roots, store, and are initialized in that
  // order, so both wrappers can be built from the first two.
  fakeAgent(std::shared_ptr<security::Principal> real, bool noDump)
      : real_(std::move(real)),
        n(std::make_shared<Counts>()),
        roots(std::make_shared<countingRoots>(real_->Roots(), n, noDump)),
        store(std::make_shared<countingStore>(real_->BlessingStore(), n)) {}
  base::Result<Blessings> Bless(const security::PublicKeyPtr& k, const Blessings& w,
                                std::string_view e, const security::Caveat& c,
                                const std::vector<security::Caveat>& a) const override {
    return real_->Bless(k, w, e, c, a);
  }
  base::Result<Blessings> BlessSelf(std::string_view name,
                                    const std::vector<security::Caveat>& c) const override {
    return real_->BlessSelf(name, c);
  }
  std::shared_ptr<security::BlessingStore> BlessingStore() const override { return store; }
  base::Result<security::Discharge> MintDischarge(
      const security::Caveat& a, const security::Caveat& b,
      const std::vector<security::Caveat>& c) const override {
    return real_->MintDischarge(a, b, c);
  }
  security::PublicKeyPtr PublicKey() const override { return real_->PublicKey(); }
  std::shared_ptr<security::BlessingRoots> Roots() const override { return roots; }
  base::Result<security::Signature> Sign(std::string_view m) const override {
    ++n->sign;
    return real_->Sign(m);
  }
  base::Error Close() override { return base::Error(); }

  const std::shared_ptr<security::Principal> real_;
  const std::shared_ptr<Counts> n;
  const std::shared_ptr<countingRoots> roots;
  const std::shared_ptr<countingStore> store;
};

// The binary form of a key, which is what Add and Recognized take as the root. Comparing it also
// compares keys by value rather than by pointer.
std::string der(const security::PublicKeyPtr& k) { return k->MarshalBinary(); }

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x::ref::lib::security::Init();
    Init();
  }
  // An agent over a fresh principal whose roots hold patterns for key.
  std::shared_ptr<fakeAgent> agentWith(bool noDump, const std::vector<std::string>& patterns = {}) {
    auto p = x::ref::lib::security::NewPrincipal();
    EXPECT_TRUE(p.ok());
    auto a = std::make_shared<fakeAgent>(*p, noDump);
    // Added to the real principal directly, before anything wraps it, so the patterns are there
    // for the dump made during construction. Add returns an error that is false on success.
    for (const auto& pattern : patterns) EXPECT_FALSE((*p)->Roots()->Add(der(key), pattern));
    return a;
  }
  // The CachedPrincipal shares ownership of the agent, so a test can keep using its own pointer to
  // read the counters.
  CachedPrincipal wrap(const std::shared_ptr<fakeAgent>& a) {
    base::Result<CachedPrincipal> c = NewCachedPrincipalX(a);
    EXPECT_TRUE(c.ok()) << c.error().ToString();
    return *c;
  }
  // Compares error IDs, so the message text and its parameters do not matter.
  bool isUnrecognized(const base::Error& err) {
    return ::y42::yerror::IDOf(err) == security::UnrecognizedRoot.ID;
  }

  // Two unrelated keys, new for each test: agentWith registers patterns for key alone, so other
  // starts out unrecognized.
  security::PublicKeyPtr key = security::testing::NewSigner()->PublicKey();
  security::PublicKeyPtr other = security::testing::NewSigner()->PublicKey();
};

// With a dump, yes and no are both settled locally, and the agent sees just the one dump call made
// by the constructor.
TEST_F(CacheTest, WithDumpAnswersEverythingLocally) {
  auto a = agentWith(false, {"alice"});
  CachedPrincipal c = wrap(a);
  auto roots = c.principal->Roots();
  EXPECT_FALSE(roots->Recognized(der(key), "alice"));
  // The pattern "alice" also covers its extensions, so "alice:phone" passes without a pattern of
  // its own.
  EXPECT_FALSE(roots->Recognized(der(key), "alice:phone"));
  EXPECT_TRUE(isUnrecognized(roots->Recognized(der(key), "bob")));
  // The name is known but under another key: recognition needs the pair, not the name alone.
  EXPECT_TRUE(isUnrecognized(roots->Recognized(der(other), "alice")));
  EXPECT_EQ(a->n->recognized, 0);
  EXPECT_EQ(a->n->dump, 1);
  auto dump = roots->Dump();
  ASSERT_EQ(dump.count("alice"), 1u);
  EXPECT_EQ(der(dump["alice"].at(0)), der(key));
  // Add reaches the agent and the cache.
  EXPECT_FALSE(roots->Add(der(other), "carol"));
  // Had Add not updated the cache, this would be refused, since a miss is final when a dump
  // exists.
  EXPECT_FALSE(roots->Recognized(der(other), "carol"));
  EXPECT_EQ(a->n->recognized, 0);
}

// Without a dump, the first question about a pair goes to the agent, and the recorded yes or
// refusal answers the repeats.
TEST_F(CacheTest, WithoutDumpAsksOncePerPair) {
  // The roots hold "alice" for key and none of its extensions.
  auto a = agentWith(true, {"alice:$"});
  CachedPrincipal c = wrap(a);
  auto roots = c.principal->Roots();
  // Empty although the agent's roots hold a pattern, because the cache reports no dump rather than
  // a partial one.
  EXPECT_TRUE(roots->Dump().empty());

  EXPECT_FALSE(roots->Recognized(der(key), "alice"));
  EXPECT_EQ(a->n->recognized, 1);
  // Answered from the entry recorded by the first call, so the counter stays at 1.
  EXPECT_FALSE(roots->Recognized(der(key), "alice"));
  EXPECT_EQ(a->n->recognized, 1);
  // A yes for "alice" is no yes for its extensions: the agent is asked.
  base::Error refused = roots->Recognized(der(key), "alice:bob");
  EXPECT_TRUE(refused);
  EXPECT_EQ(a->n->recognized, 2);
  // Then the refusal is remembered: the agent's error once, then the
  // cache's own.
  EXPECT_EQ(roots->Recognized(der(key), "alice:bob"), refused);
  base::Error third = roots->Recognized(der(key), "alice:bob");
  EXPECT_TRUE(isUnrecognized(third)) << third.ToString();
  EXPECT_EQ(a->n->recognized, 2);
}

// Fills the refusal cache one past its capacity, then uses the counter to tell which names are
// still remembered.
TEST_F(CacheTest, RemembersAtMostAHundredRefusals) {
  auto a = agentWith(true);
  CachedPrincipal c = wrap(a);
  auto roots = c.principal->Roots();
  // The <= is deliberate: i runs from 0 to 100, which makes 101 names for 100 places.
  for (int i = 0; i <= static_cast<int>(kNegativeCacheSize); ++i) {
    EXPECT_TRUE(roots->Recognized(der(key), base::Sprintf("n%d", i)));
  }
  EXPECT_EQ(a->n->recognized, 101);
  // The newest are remembered, the first was evicted by the 101st.
  EXPECT_TRUE(roots->Recognized(der(key), "n100"));
  EXPECT_EQ(a->n->recognized, 101);
  // Its place was taken when n100 was stored, so this question goes to the agent and raises the
  // count from 101 to 102.
  EXPECT_TRUE(roots->Recognized(der(key), "n0"));
  EXPECT_EQ(a->n->recognized, 102);
}

// Fills each cache, shows by the counters that repeats are free, then flushes and expects exactly
// one more call of each kind.
TEST_F(CacheTest, FlushEmptiesEveryCache) {
  auto a = agentWith(true);
  CachedPrincipal c = wrap(a);
  auto store = c.principal->BlessingStore();
  auto roots = c.principal->Roots();
  auto [def, changed] = store->Default();
  store->PeerBlessings();
  // Asked twice: the first call reaches the agent and stores its refusal, the second is answered
  // from it, hence a count of 1.
  EXPECT_TRUE(roots->Recognized(der(key), "x"));
  EXPECT_TRUE(roots->Recognized(der(key), "x"));
  EXPECT_EQ(a->n->recognized, 1);
  store->Default();
  store->PeerBlessings();
  // Uses the same cached peer map as PeerBlessings, so the peers counter stays at 1.
  store->ForPeer({"anyone"});
  EXPECT_EQ(a->n->defaults, 1);
  EXPECT_EQ(a->n->peers, 1);
  // This dump is the one from construction. The Recognized calls did not repeat it, even though it
  // came back empty.
  EXPECT_EQ(a->n->dump, 1);
  EXPECT_FALSE(changed->Closed());

  c.flush();
  // The signal handed out before the flush must fire, or its holder would go on using the old
  // default.
  EXPECT_TRUE(changed->Closed());
  store->Default();
  store->PeerBlessings();
  // Fetches the roots again, raising dump to 2. The Recognized call that follows finds them cached
  // and adds no third dump.
  roots->Dump();
  EXPECT_TRUE(roots->Recognized(der(key), "x"));
  EXPECT_EQ(a->n->defaults, 2);
  EXPECT_EQ(a->n->peers, 2);
  EXPECT_EQ(a->n->dump, 2);
  // The remembered refusal went with the flush.
  EXPECT_EQ(a->n->recognized, 2);
}

// Covers the effect of store writes on the cached default and on the peer map.
TEST_F(CacheTest, StoreWrites) {
  auto a = agentWith(false);
  CachedPrincipal c = wrap(a);
  auto store = c.principal->BlessingStore();
  Blessings self = security::testing::BlessSelf(*a->real_, "self");

  // A refused SetDefault still invalidates the cached default.
  auto [def, changed] = store->Default();
  a->store->refuseSetDefault = true;
  // EXPECT_TRUE here means that an error came back, which shows that the agent's refusal reaches
  // the caller.
  EXPECT_TRUE(store->SetDefault(self));
  EXPECT_TRUE(changed->Closed());
  a->store->refuseSetDefault = false;

  // Set before the peer map is cached records nothing; the next read fetches.
  ASSERT_TRUE(store->Set(self, "friend").ok());
  // Set alone does not trigger a fetch of the peer map.
  EXPECT_EQ(a->n->peers, 0);
  EXPECT_EQ(store->PeerBlessings().count("friend"), 1u);
  EXPECT_EQ(a->n->peers, 1);
  // Set after it is cached updates the copy.
  ASSERT_TRUE(store->Set(self, "colleague").ok());
  EXPECT_EQ(store->PeerBlessings().count("colleague"), 1u);
  EXPECT_EQ(a->n->peers, 1);
  // The counter was still 1 after the second Set, so "colleague" can only have come from the
  // updated copy.
  EXPECT_EQ(store->ForPeer({"colleague"}), self);
}

// Blessings bound to different public keys cannot be joined, so ForPeer must return one set
// unmixed.
TEST_F(CacheTest, ForPeerDropsBlessingsOfAnotherKey) {
  auto a = agentWith(false);
  Blessings mine = security::testing::BlessSelf(*a->real_, "mine");
  auto q = security::testing::NewPrincipal();
  Blessings theirs = security::testing::BlessSelf(*q, "theirs");
  a->store->peersOverride = {{"peer", mine}, {"peer:...", theirs}, {"nobody", mine}};
  CachedPrincipal c = wrap(a);
  Blessings got = c.principal->BlessingStore()->ForPeer({"peer"});
  // Accepts either set, so the test does not depend on which entry ForPeer visits first. A mixture
  // or an empty result would fail.
  EXPECT_TRUE(got == mine || got == theirs) << got.String();
  // No pattern in the map matches "stranger", so the result is the empty Blessings that ForPeer
  // starts from.
  EXPECT_EQ(c.principal->BlessingStore()->ForPeer({"stranger"}), Blessings());
}

// Signing must reach the agent: the signer behind the cached principal only returns an error.
TEST_F(CacheTest, ForwardsSigning) {
  auto a = agentWith(false);
  CachedPrincipal c = wrap(a);
  base::Result<security::Signature> sig = c.principal->Sign("message");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(a->n->sign, 1);
  EXPECT_EQ(der(c.principal->PublicKey()), der(a->PublicKey()));
}

TEST_F(CacheTest, KeyThatCannotBeCachedFailsConstruction) {
  auto a = agentWith(false, {"alice"});
  // Set before wrapping, because the constructor fetches the dump at once and fails on the null
  // key.
  a->roots->nullKey = true;
  EXPECT_FALSE(NewCachedPrincipalX(a).ok());
}

// Concurrent first callers share one change signal, so that every waiter
// learns of the next change.
TEST_F(CacheTest, DefaultSignalOfEveryFirstCallerFires) {
  auto a = agentWith(false);
  CachedPrincipal c = wrap(a);
  auto store = c.principal->BlessingStore();
  Blessings self = security::testing::BlessSelf(*a->real_, "self");
  for (int round = 0; round < 20; ++round) {
    // Leaves no default cached, so the threads below compete to make the first fetch of the round.
    c.flush();
    // Sized up front: each thread writes its own element and the vector does not grow, so the
    // writes need no lock.
    std::vector<base::SignalPtr> signals(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < signals.size(); ++i) {
      threads.emplace_back([&, i] { signals[i] = store->Default().second; });
    }
    // Joining makes all eight signals visible to this thread, and ensures that SetDefault runs
    // after each of them was handed out.
    for (auto& t : threads) t.join();
    ASSERT_FALSE(store->SetDefault(self));
    // If each first caller had stored a signal of its own, SetDefault would close just the last
    // one stored, and the others would stay open.
    for (const auto& s : signals) EXPECT_TRUE(s->Closed()) << "round " << round;
  }
}

}  // namespace
}  // namespace x::ref::services::agent::internal::cache
