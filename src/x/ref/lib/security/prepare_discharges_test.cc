/*
 * Tests discharge preparation against a fake RPC client and a fake clock, so that refresh times
 * come out exact. The fixture builds a principal whose blessing store is kept in a memory-held
 * file pair and puts it, with the fake discharger, into a context. Tests set how a location
 * behaves, move the clock, run the preparation and then compare the returned map, the refresh time
 * and the number of calls. Reload swaps in a principal with the same key and a store read back
 * from the files.
 */
#include "x/ref/lib/security/prepare_discharges.h"

#include <gtest/gtest.h>

#include <map>

#include "base/mutex.h"
#include "x/ref/lib/security/blessing_roots.h"
#include "x/ref/lib/security/blessing_store.h"
#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "y42/rpc/model.h"
#include "y42/runtime.h"
#include "y42/security/principal.h"
#include "y42/security/security_testutil.h"

namespace x::ref::lib::security {
namespace {

namespace ysec = ::y42::security;
namespace ydl = ::y42::ydl;

// A discharger at every location: mints discharges that live `life` from
// the clock's now (for ever when zero), after failing `failFirst` times.
class FakeDischarger final : public ::y42::rpc::Client {
 public:
  struct Behaviour {
    // Compared with the total number of calls to the location, not with the calls since Set.
    int failFirst = 0;
    base::Duration life;
    bool otherID = false;  // answers for another caveat
  };

  FakeDischarger(std::shared_ptr<ysec::Principal> p, base::Clock* clock)
      : p_(std::move(p)), clock_(clock) {}

  void Set(const std::string& location, Behaviour b) {
    base::MutexLock l(mu_);
    behaviour_[location] = b;
  }
  int Calls(const std::string& location) {
    base::MutexLock l(mu_);
    // The index operator adds a zero for a location that was never called.
    return calls_[location];
  }
  ysec::DischargeImpetus LastImpetus() {
    base::MutexLock l(mu_);
    return lastImpetus_;
  }

  base::Error Call(const ::y42::context::Ptr&, const std::string& name, const std::string& method,
                   std::vector<ydl::ReflectValue> in, std::vector<ydl::ReflectValue> results,
                   const ::y42::rpc::CallOpts&) override {
    EXPECT_EQ(method, "Discharge");
    // Checks types and counts before the As calls below dereference their results.
    if (in.size() != 2 || results.size() != 1 ||
        in[0].Type() != ydl::ReflectTypeOf<ysec::Caveat>() ||
        in[1].Type() != ydl::ReflectTypeOf<ysec::DischargeImpetus>() ||
        results[0].Type() != ydl::ReflectTypeOf<ysec::Discharge>() || !results[0].CanSet()) {
      ADD_FAILURE() << "Discharge called with the wrong places";
      return base::NewError("wrong places");
    }
    ysec::Caveat caveat = *in[0].As<ysec::Caveat>();
    const ysec::DischargeImpetus& impetus = *in[1].As<ysec::DischargeImpetus>();
    Behaviour b;
    {
      base::MutexLock l(mu_);
      // Failed calls count too. With failFirst 1, call 1 is refused and call 2 gets a discharge.
      int n = ++calls_[name];
      // Recorded before the failure check, so a refused call leaves its impetus as well.
      lastImpetus_ = impetus;
      // A location without a Set gets the default behaviour: no failures and discharges that never
      // expire.
      b = behaviour_[name];
      if (n <= b.failFirst) return base::NewError("discharger unavailable");
    }
    // A new caveat for the same location has other random nonce bytes, so its discharge carries an
    // id the caller didn't ask for.
    if (b.otherID) caveat = testing::ThirdPartyCaveat(*p_, name);
    base::Time expiry = b.life == base::Duration() ? base::Time() : clock_->Now().Add(b.life);
    *results[0].As<ysec::Discharge>() = testing::Discharge(*p_, caveat, expiry);
    return base::Error();
  }
  void Close() override {}
  base::SignalPtr Closed() const override { return nullptr; }
  base::Result<std::shared_ptr<::y42::flow::PinnedConn>> PinConnection(
      const ::y42::context::Ptr&, const std::string&, const ::y42::rpc::CallOpts&) override {
    // The preparation goes through Call alone, so the remaining ways to use a client just return
    // errors.
    return base::NewError("no connections here");
  }
  base::Result<std::shared_ptr<::y42::rpc::ClientCall>> StartCall(
      const ::y42::context::Ptr&, const std::string&, const std::string&,
      std::vector<ydl::ReflectValue>, const ::y42::rpc::CallOpts&) override {
    return base::NewError("no streaming calls here");
  }

 private:
  const std::shared_ptr<ysec::Principal> p_;
  base::Clock* const clock_;
  base::Mutex mu_;
  std::map<std::string, Behaviour> behaviour_ GUARDED_BY(mu_);
  std::map<std::string, int> calls_ GUARDED_BY(mu_);
  ysec::DischargeImpetus lastImpetus_ GUARDED_BY(mu_);
};

base::Time At(int hour, int minute) {
  // At(10, 30) adds 36000 + 1800 seconds to the base; the tests depend only on the distances
  // between such times.
  return base::FromUnix(1800000000 + hour * 3600 + minute * 60, 0);  // a day's midnight + h:m
}

class PrepareDischargesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    // The signer is kept in the fixture so that each Reload makes a principal with the same key,
    // one that the store's contents still fit.
    signer_ = ysec::NewInMemoryECDSASigner(NewPrincipalKey()->second);
    // Wraps the same key for signing the state files; the principal made here is only a means to
    // get that signer.
    serSigner_ = principalSigner(*ysec::CreatePrincipal(signer_, nullptr, nullptr));
    files_ = std::make_shared<testing::MemSerializer>();
    dischargerPrincipal_ = *NewPrincipal();
    discharger_ = std::make_shared<FakeDischarger>(dischargerPrincipal_, &clock_);
    // Comes last, as it uses the signers, the files and the discharger set above.
    Reload();
  }

  // The principal with its store loaded from files_.
  void Reload() {
    auto store = newPersistingBlessingStore(files_, serSigner_, &clock_);
    ASSERT_TRUE(store.ok()) << store.error().ToString();
    principal_ = *ysec::CreatePrincipal(signer_, *store, newInMemoryBlessingRoots());
    // The context holds the principal, so it has to be rebuilt whenever the principal is replaced.
    ctx_ = ::y42::WithClient(::y42::WithPrincipal(ysec::testing::Ctx(), principal_), discharger_);
  }

  ysec::Caveat Caveat(const std::string& location, ysec::ThirdPartyRequirements req = {}) {
    return testing::ThirdPartyCaveat(*dischargerPrincipal_, location, req);
  }

  std::pair<DischargeMap, base::Time> Prepare(const ysec::Blessings& b,
                                              const ::y42::context::Ptr& ctx = nullptr) {
    // The server name and method are the same throughout, but reach the impetus only if the caveat
    // asks for them.
    return internal::prepareDischarges(ctx ? ctx : ctx_, &clock_, b, {"server"}, "Get", {});
  }

  // Declared first and so destroyed last, since the discharger and the store were given its
  // address.
  base::FakeClock clock_{At(10, 0)};
  std::shared_ptr<ysec::Signer> signer_;
  std::shared_ptr<const serialization::Signer> serSigner_;
  std::shared_ptr<testing::MemSerializer> files_;
  std::shared_ptr<ysec::Principal> principal_;
  std::shared_ptr<ysec::Principal> dischargerPrincipal_;
  std::shared_ptr<FakeDischarger> discharger_;
  ::y42::context::Ptr ctx_;
};

TEST_F(PrepareDischargesTest, NoThirdPartyCaveats) {
  // No caveats means an early return, with an empty map and the zero time for "never".
  auto [m, t] = Prepare(*principal_->BlessSelf("plain"));
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(t.IsZero());
}

// The refresh table: expiry 12:00, cached at 10:00, is used until 11:00 and
// fetched again from then on; kept when that fetch fails, with a retry a
// minute later.
TEST_F(PrepareDischargesTest, RefreshAtTheMiddleOfTheCachedLife) {
  ysec::Caveat c = Caveat("/d");
  std::string id = c.ThirdPartyDetails()->ID();
  ysec::Blessings b = *principal_->BlessSelf("alice", {c});
  // The steps build on each other: the cache and the call count carry over from one row to the
  // next.
  struct Step {
    base::Time now;
    int failNext;  // how many of the next calls fail
    int wantCalls;
    base::Time wantExpiry;
    base::Time wantRefresh;
  } steps[] = {
      {At(10, 0), 0, 1, At(12, 0), At(11, 0)},   // nothing cached: fetched
      {At(10, 59), 0, 1, At(12, 0), At(11, 0)},  // fresh: from the cache
      {At(11, 0), 0, 2, At(13, 0), At(12, 0)},   // due: fetched again
      {At(12, 0), 1, 3, At(13, 0), At(12, 1)},   // due, fetch fails: the cached one, retry in 60 s
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(base::Sprintf("%v", s.now));
    clock_.Set(s.now);
    // Adds the calls made so far because failFirst counts from the start. In the last step 2 + 1 =
    // 3, so the third call fails.
    discharger_->Set("/d", {discharger_->Calls("/d") + s.failNext, 2 * base::Hour});
    auto [m, refresh] = Prepare(b);
    EXPECT_EQ(discharger_->Calls("/d"), s.wantCalls);
    ASSERT_EQ(m.count(id), 1u);
    // In the last step this is still the discharge fetched at 11:00 for two hours, which the
    // failed fetch left in place.
    EXPECT_EQ(m.at(id).Expiry(), s.wantExpiry);
    EXPECT_EQ(refresh, s.wantRefresh);
  }
  // A discharge without expiry is used for ever and sets no refresh time.
  ysec::Caveat forever = Caveat("/forever");
  // No behaviour is set for this location, so its discharge has no expiry.
  ysec::Blessings fb = *principal_->BlessSelf("bob", {forever});
  EXPECT_TRUE(Prepare(fb).second.IsZero());
  clock_.Advance(10000 * base::Hour);
  auto [m, refresh] = Prepare(fb);
  EXPECT_EQ(discharger_->Calls("/forever"), 1);
  EXPECT_EQ(m.count(forever.ThirdPartyDetails()->ID()), 1u);
  EXPECT_TRUE(refresh.IsZero());
}

// A discharge carried over from the old cache (no cache time) with expiry
// 12:00 is refreshed from 11:59.
TEST_F(PrepareDischargesTest, OldCacheFormatRefreshesAMinuteBeforeExpiry) {
  ysec::Caveat c = Caveat("/d");
  blessingStoreState old;
  old.CacheKeyFormat = 1;
  // The caveat has no reporting requirements, so the empty impetus used for this key equals the
  // one the preparation will look up.
  old.DischargeCache[dcacheKey(c.ThirdPartyDetails().get(), {}).first] =
      testing::Discharge(*dischargerPrincipal_, c, At(12, 0));
  auto w = files_->Writers();
  ASSERT_TRUE(w.ok());
  // Written through the normal writers with the fixture's signer, so that Reload can verify and
  // load it.
  ASSERT_FALSE(encodeAndStore(old, *w, serSigner_));
  Reload();
  ysec::Blessings b = *principal_->BlessSelf("alice", {c});
  discharger_->Set("/d", {0, 2 * base::Hour});
  clock_.Set(At(11, 58));
  EXPECT_EQ(Prepare(b).second, At(11, 59));
  EXPECT_EQ(discharger_->Calls("/d"), 0);
  clock_.Set(At(11, 59));
  // Fetched at 11:59 for two hours it expires at 13:59, and half of that life ends at 12:59. The
  // new discharge has a cache time, so the midpoint rule replaces the one-minute rule.
  EXPECT_EQ(Prepare(b).second, At(12, 59));
  EXPECT_EQ(discharger_->Calls("/d"), 1);
}

TEST_F(PrepareDischargesTest, NothingToShowRetriesInAMinute) {
  ysec::Blessings b = *principal_->BlessSelf("alice", {Caveat("/a"), Caveat("/b")});
  // A count far beyond what one preparation needs, so both locations fail throughout.
  discharger_->Set("/a", {1000, base::Hour});
  discharger_->Set("/b", {1000, base::Hour});
  auto [m, refresh] = Prepare(b);
  // Two caveats but one entry, because both empty discharges land under the empty id.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "");
  EXPECT_EQ(m.begin()->second, ysec::Discharge());
  EXPECT_EQ(refresh, At(10, 1));
  // One call each: a pass without any success isn't repeated.
  EXPECT_EQ(discharger_->Calls("/a") + discharger_->Calls("/b"), 2);
}

TEST_F(PrepareDischargesTest, PassesRepeatWhileTheyMakeProgress) {
  ysec::Caveat flaky = Caveat("/flaky"), good = Caveat("/good");
  // The first pass gets /good and fails on /flaky, which is progress enough for a second pass with
  // /flaky alone.
  discharger_->Set("/flaky", {1, base::Hour});
  discharger_->Set("/good", {0, 4 * base::Hour});
  auto [m, refresh] = Prepare(*principal_->BlessSelf("alice", {flaky, good}));
  EXPECT_EQ(discharger_->Calls("/flaky"), 2);
  EXPECT_EQ(discharger_->Calls("/good"), 1);
  EXPECT_EQ(m.count(flaky.ThirdPartyDetails()->ID()), 1u);
  EXPECT_EQ(m.count(good.ThirdPartyDetails()->ID()), 1u);
  // /flaky lives from 10:00 to 11:00 and is due at 10:30; /good lives until 14:00 and is due at
  // 12:00.
  EXPECT_EQ(refresh, At(10, 30));  // the earlier of the two midpoints
}

TEST_F(PrepareDischargesTest, SameCaveatTwiceIsFetchedOnce) {
  ysec::Caveat c = Caveat("/d");
  ysec::Blessings b =
      *ysec::UnionOfBlessings({*principal_->BlessSelf("a", {c}), *principal_->BlessSelf("b", {c})});
  // Makes sure the union still reports the caveat twice, or the single call below would prove
  // nothing.
  ASSERT_EQ(b.ThirdPartyCaveats().size(), 2u);
  auto [m, refresh] = Prepare(b);
  EXPECT_EQ(discharger_->Calls("/d"), 1);
  EXPECT_EQ(m.size(), 1u);
}

// A discharger that answers with a discharge for another caveat still takes
// the caveat off the list: the preparation ends after one pass.
TEST_F(PrepareDischargesTest, AnswerWithAnotherIDEnds) {
  ysec::Caveat c = Caveat("/liar");
  discharger_->Set("/liar", {0, base::Hour, true});
  auto [m, refresh] = Prepare(*principal_->BlessSelf("alice", {c}));
  EXPECT_EQ(discharger_->Calls("/liar"), 1);
  // The discharge is filed under the id it came with, so the caveat's own id is absent though the
  // map has one entry.
  EXPECT_EQ(m.count(c.ThirdPartyDetails()->ID()), 0u);
  EXPECT_EQ(m.size(), 1u);
}

TEST_F(PrepareDischargesTest, SkipMarkUsesTheCacheOnly) {
  ysec::Caveat cached = Caveat("/cached"), fresh = Caveat("/fresh");
  ysec::Blessings b = *principal_->BlessSelf("alice", {cached, fresh});
  // Cached at 10:00 with expiry 11:00, so it is due from 10:30.
  principal_->BlessingStore()->CacheDischarge(
      testing::Discharge(*dischargerPrincipal_, cached, At(11, 0)), cached, {});
  clock_.Set(At(10, 45));  // the cached one is due, but may not be fetched
  auto [m, refresh] = Prepare(b, withSkipDischarges(ctx_));
  EXPECT_EQ(discharger_->Calls("/cached") + discharger_->Calls("/fresh"), 0);
  EXPECT_EQ(m.count(cached.ThirdPartyDetails()->ID()), 1u);
  // /fresh has nothing cached and contributes the empty discharge.
  EXPECT_EQ(m.count(""), 1u);
  // Under the mark each answer carries the zero time, even for a discharge that is already due.
  EXPECT_TRUE(refresh.IsZero());
}

TEST_F(PrepareDischargesTest, ImpetusCarriesWhatTheCaveatAsksFor) {
  struct Case {
    ysec::ThirdPartyRequirements req;
    std::vector<ysec::BlessingPattern> server;
    std::string method;
    size_t args;
  } cases[] = {
      {{false, true, false}, {}, "Get", 0},
      {{true, false, false}, {"server"}, "", 0},
      {{false, false, true}, {}, "", 2},
      {{}, {}, "", 0},
  };
  for (const Case& c : cases) {
    // Each round makes a caveat with a new random nonce, so the cache has no match and the
    // discharger is really called.
    ysec::Blessings b = *principal_->BlessSelf("alice", {Caveat("/d", c.req)});
    internal::prepareDischarges(ctx_, &clock_, b, {"server"}, "Get",
                                {base::Any(int64_t{7}), base::Any(std::string("x"))});
    ysec::DischargeImpetus got = discharger_->LastImpetus();
    EXPECT_EQ(got.Server, c.server);
    EXPECT_EQ(got.Method, c.method);
    // Both arguments, a number and a string, are reported or neither is.
    EXPECT_EQ(got.Arguments.size(), c.args);
  }
}

}  // namespace
}  // namespace x::ref::lib::security
