/*
 * Checks the namespace client against fake mount tables that record the calls they receive, and
 * then checks its cache alone. A typical client test mounts names on the fakes, resolves through
 * ns_, and compares both the resulting entry and the recorded calls, since the number of calls
 * tells a cached answer from a fresh one. Client, fakes and clock are shared within a test, so
 * call records are cleared, and the cache switched off, where earlier steps would disturb a count.
 * Time moves only when a test advances the fake clock, which makes expiry exact.
 */
#include "x/ref/runtime/internal/naming/namespace/namespace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/go.h"
#include "base/mutex.h"
#include "x/ref/runtime/internal/naming/namespace/cache.h"
#include "x/ref/runtime/internal/naming/namespace/common.h"
#include "x/ref/runtime/internal/naming/namespace/namespace_test_fixture.h"
#include "x/ref/runtime/internal/naming/namespace/namespace_testutil.h"
#include "y42/context/context.h"
#include "y42/logging/logger.h"
#include "y42/naming/errors.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/runtime.h"
#include "y42/security/authorizer.h"
#include "y42/security/errors.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::naming::namespace_ {
namespace {

namespace yerror = ::y42::yerror;
namespace options = ::y42::options;
namespace context = ::y42::context;
using testing::FakeMountTables;

// Gives every server the same deadline. Servers are mount tables unless the caller passes false,
// which suits the expected root entries; resolution stops at an entry built with false.
ynaming::MountEntry entryOf(const std::vector<std::string>& servers, const std::string& name,
                            base::Time deadline, bool mt = true) {
  ynaming::MountEntry e;
  e.Name = name;
  for (const auto& s : servers) e.Servers.push_back({s, {deadline}});
  e.ServesMountTable = mt;
  return e;
}

// The client over fake mount tables, with chains of tables.
class NamespaceTest : public testing::MountTablesTest {
 protected:
  // Tables /mt0 .. /mt<n-1>, each mounting "a" on the next, the last
  // mounting "a" on the server "/srv": the name "a" n times needs n steps.
  void Chain(int n) {
    // Chain(2) mounts "a" of /mt0 on /mt1 and "a" of /mt1 on /srv. Only the last mount is flagged
    // as no mount table, and that is what ends a resolution there.
    for (int i = 0; i < n; ++i) {
      bool last = i == n - 1;
      fake_->Mount("/mt" + std::to_string(i), "a", {last ? "/srv" : "/mt" + std::to_string(i + 1)},
                   !last);
    }
  }
  // Repeat(3) is "a/a/a". Each table of a chain consumes one element, so Repeat(n) on Chain(n)
  // ends exactly at /srv with nothing left over.
  static std::string Repeat(int n) {
    std::vector<std::string> v(n, "a");
    return ynaming::Join(v);
  }
};

TEST_F(NamespaceTest, NewAndSetRootsRequireRootedNames) {
  // An empty list is accepted, because only a root without an address is an error.
  EXPECT_TRUE(Namespace::New({}).ok());
  auto bad = Namespace::New({"host:1234"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(yerror::IDOf(bad.error()), errNotRootedName.ID);
  EXPECT_TRUE(Namespace::New({"/host:1234"}).ok());

  // One unrooted name rejects the whole list: "/r1" is not taken over either, and the earlier
  // roots stay in force.
  EXPECT_EQ(yerror::IDOf(ns_->SetRoots({"/r1", "r2"})), errNotRootedName.ID);
  EXPECT_EQ(ns_->Roots(), std::vector<std::string>{"/mt0"});
  // A base::Error tests true when it holds a failure, so EXPECT_FALSE asserts success here.
  // Duplicate roots are kept as given.
  EXPECT_FALSE(ns_->SetRoots({"/r1", "/r1"}));
  EXPECT_EQ(ns_->Roots(), (std::vector<std::string>{"/r1", "/r1"}));
  EXPECT_FALSE(ns_->SetRoots({}));
  EXPECT_TRUE(ns_->Roots().empty());
}

TEST_F(NamespaceTest, EnvironmentAndCacheCtlSwitchTheCache) {
  // Only emptiness counts, not the meaning of the text: "0" and "false" switch the cache off just
  // as any other non-empty value does.
  struct {
    const char* value;  // null: unset
    bool off;
  } cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"false", true}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("Y42_DISABLE_NS_CACHE", c.value, 1);
    else
      unsetenv("Y42_DISABLE_NS_CACHE");
    // New reads the variable, so a client has to be made for each case after the environment is
    // set.
    auto ns = Namespace::New({});
    ASSERT_TRUE(ns.ok());
    EXPECT_EQ((*ns)->currentCache()->isNull(), c.off) << (c.value ? c.value : "unset");
    // An empty control list changes nothing and reports the current state: one DisableCache
    // control when the cache is off, none when it is on.
    EXPECT_EQ((*ns)->CacheCtl({}).size(), c.off ? 1u : 0u);
  }
  // The environment belongs to the process, so a value left behind would switch off the cache of
  // clients made by later tests.
  unsetenv("Y42_DISABLE_NS_CACHE");

  Chain(1);
  // Puts an entry for /mt0/a in the cache, so that the last lookup of this test can show that it
  // is gone.
  ASSERT_TRUE(ns_->Resolve(ctx_, "a", {}).ok());
  auto before = ns_->currentCache();
  // Turning the cache on when it is on keeps its entries.
  ns_->CacheCtl({std::make_shared<ynaming::DisableCache>(false)});
  EXPECT_EQ(ns_->currentCache(), before);
  auto off = ns_->CacheCtl({std::make_shared<ynaming::DisableCache>(true)});
  ASSERT_EQ(off.size(), 1u);
  EXPECT_TRUE(dynamic_cast<const ynaming::DisableCache&>(*off[0]).Value);
  EXPECT_TRUE(ns_->CacheCtl({std::make_shared<ynaming::DisableCache>(false)}).empty());
  // Switching off and on again installs a new cache object, so nothing remembered earlier comes
  // back.
  EXPECT_NE(ns_->currentCache(), before);
  EXPECT_FALSE(ns_->currentCache()->lookup(ctx_, "/mt0/a").ok());
}

TEST_F(NamespaceTest, RootMountEntry) {
  ASSERT_FALSE(ns_->SetRoots({"/r1", "/r2"}));
  // The fake clock stands still, so the one-hour deadline of a root entry can be compared for
  // equality.
  base::Time hour = clock_.Now().Add(base::Hour);
  rootEntry r = ns_->rootMountEntry("a/b");
  EXPECT_FALSE(r.rooted);
  // A relative name keeps its whole text and gets all the roots as servers, in their order.
  EXPECT_EQ(r.entry, entryOf({"/r1", "/r2"}, "a/b", hour));

  r = ns_->rootMountEntry("/host:1234/a");
  EXPECT_TRUE(r.rooted);
  // A rooted name ignores the configured roots: its own address becomes the only server and the
  // rest of the name, "a", is what remains to resolve.
  EXPECT_EQ(r.entry, entryOf({"/host:1234"}, "a", hour));
  // An endpoint decides for itself whether it serves a mount table.
  EXPECT_FALSE(ns_->rootMountEntry("/@6@tcp@h:1@@@s@@@/x").entry.ServesMountTable);
  EXPECT_TRUE(ns_->rootMountEntry("/@6@tcp@h:1@@@m@@@/x").entry.ServesMountTable);

  r = ns_->rootMountEntry("/host:1234/__(alice)/a");
  // The pattern element is taken out of the name and returned apart, so no mount table is asked
  // about "__(alice)".
  EXPECT_EQ(r.entry, entryOf({"/host:1234"}, "a", hour));
  EXPECT_EQ(std::string(r.pattern), "alice");
  // A pattern in front of a relative name is removed in the same way, and the entry still lists
  // both roots.
  EXPECT_EQ(ns_->rootMountEntry("__(bob)/a/b").entry, entryOf({"/r1", "/r2"}, "a/b", hour));
}

TEST(CallOptsTest, GetCallOptsAndServerPattern) {
  auto authz = y42::security::AllowEveryone();
  y42::rpc::CallOpts got =
      getCallOpts({std::make_shared<ynaming::IsLeaf>(true), std::make_shared<options::NoRetry>(),
                   std::make_shared<options::NameResolutionAuthorizer>(authz)});
  // Three options go in and two come out. IsLeaf concerns the namespace and is dropped, NoRetry
  // passes through, and the name resolution authorizer becomes a ServerAuthorizer holding the same
  // object.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(dynamic_cast<const options::NoRetry*>(got[0].get()), nullptr);
  const auto* sa = dynamic_cast<const options::ServerAuthorizer*>(got[1].get());
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->Held, authz);

  // An empty pattern adds no authorizer, so the options keep their number.
  EXPECT_EQ(withServerPattern(got, "").size(), 2u);
  // The pattern joins the caller's authorizer in its place rather than
  // adding a second one.
  y42::rpc::CallOpts withPattern = withServerPattern(got, "alice");
  ASSERT_EQ(withPattern.size(), 2u);
  const auto* chained = dynamic_cast<const options::ServerAuthorizer*>(withPattern[1].get());
  ASSERT_NE(chained, nullptr);
  // A different held object shows that the entry was replaced by one that includes the pattern
  // check.
  EXPECT_NE(chained->Held, authz);
  // Without an authorizer to join, the pattern brings a ServerAuthorizer of its own.
  y42::rpc::CallOpts alone = withServerPattern({}, "alice");
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_NE(dynamic_cast<const options::ServerAuthorizer*>(alone[0].get()), nullptr);
}

TEST_F(NamespaceTest, ResolveWalksMountTablesAndCaches) {
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/srv"}, false);
  auto e = ns_->Resolve(ctx_, "a/b/c", {});
  ASSERT_TRUE(e.ok()) << e.error().ToString();
  // The element no table knew, "c", is appended to the server that "a/b" led to.
  EXPECT_EQ(e->Names(), std::vector<std::string>{"/srv/c"});
  ASSERT_EQ(fake_->CallCount(), 2);
  EXPECT_EQ(fake_->Calls()[0].target.Name, "a/b/c");
  // The answer of /mt0 used up "a", so /mt1 is asked only about the remainder.
  EXPECT_EQ(fake_->Calls()[1].target.Name, "b/c");

  // Answered from the cache, for the same name and for a sibling below it.
  ASSERT_TRUE(ns_->Resolve(ctx_, "a/b/d", {}).ok());
  EXPECT_EQ(fake_->CallCount(), 2);
  // After an hour the cached answers are stale.
  clock_.Advance(base::Hour + base::Second);
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/srv"}, false);
  ASSERT_TRUE(ns_->Resolve(ctx_, "a/b/d", {}).ok());
  // Two calls from the first resolution and two more now, since the cached steps at both tables
  // have expired.
  EXPECT_EQ(fake_->CallCount(), 4);
}

TEST_F(NamespaceTest, ResolveWithoutCalls) {
  // An endpoint that serves no mount table is its own answer.
  auto e = ns_->Resolve(ctx_, "/@6@tcp@h:1@@@s@@@/x/y", {});
  ASSERT_TRUE(e.ok()) << e.error().ToString();
  // The root entry does not serve a mount table, so there is nobody to ask and the name comes back
  // whole.
  EXPECT_EQ(e->Name, "x/y");
  // A pre-resolved entry is the answer; an empty one gives the root entry.
  ynaming::MountEntry pre = entryOf({"/elsewhere"}, "z", clock_.Now(), false);
  e = ns_->Resolve(ctx_, "a", {std::make_shared<options::Preresolved>(pre)});
  ASSERT_TRUE(e.ok());
  // The entry is returned untouched, although its name is not "a" and its deadline is the present
  // moment.
  EXPECT_EQ(*e, pre);
  e = ns_->Resolve(ctx_, "a", {std::make_shared<options::Preresolved>(ynaming::MountEntry{})});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Names(), std::vector<std::string>{"/mt0/a"});
  EXPECT_EQ(fake_->CallCount(), 0);

  ASSERT_FALSE(ns_->SetRoots({}));
  e = ns_->Resolve(ctx_, "a", {});
  // With no roots a relative name has nowhere to start. Resolve reports that the name does not
  // exist, while the two calls below, which need a table, report that there is none.
  EXPECT_EQ(yerror::IDOf(e.error()), ynaming::ErrNoSuchName.ID);
  EXPECT_EQ(yerror::IDOf(ns_->ResolveToMountTable(ctx_, "a", {}).error()),
            ynaming::ErrNoMountTable.ID);
  EXPECT_EQ(yerror::IDOf(ns_->ShallowResolve(ctx_, "a", {}).error()), ynaming::ErrNoMountTable.ID);
}

TEST_F(NamespaceTest, DepthLimit) {
  // The limit of 32 counts passes, and recognising the final entry takes one too: 31 tables plus
  // the look at /srv make 32 and succeed, while 32 tables would need a 33rd pass.
  for (int steps : {31, 32}) {
    SCOPED_TRACE(steps);
    Chain(steps);
    // The cache has to be off: the answer "/mt30/a leads to /srv" from the round of 31 would
    // otherwise end the round of 32 early, within the limit.
    ns_->CacheCtl({std::make_shared<ynaming::DisableCache>(true)});
    auto e = ns_->Resolve(ctx_, Repeat(steps), {});
    if (steps == 31) {
      ASSERT_TRUE(e.ok()) << e.error().ToString();
      EXPECT_EQ(e->Names(), std::vector<std::string>{"/srv"});
    } else {
      EXPECT_EQ(yerror::IDOf(e.error()), ynaming::ErrResolutionDepthExceeded.ID);
    }
  }
  // With the limit 0 even a final root entry is not reached.
  ns_->SetDepthLimits(0, -1);
  EXPECT_EQ(yerror::IDOf(ns_->Resolve(ctx_, "/@6@tcp@h:1@@@s@@@/x", {}).error()),
            ynaming::ErrResolutionDepthExceeded.ID);
}

// A root that answers ErrUnknownMethod is taken as the end of the resolution. For an ordinary name
// at a plain address the client also marks the server as no mount table for a while, which saves
// the next call.
TEST_F(NamespaceTest, NotAMountTableMarks) {
  struct {
    std::string root, name;
    bool marked;
  } cases[] = {
      {"/mt0", "a/b", true},
      {"/mt0", "__debug/ytrace", false},     // a reserved name
      {"/@6@tcp@h:1@@@m@@@", "a/b", false},  // an endpoint
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.name);
    // A client of its own for each case keeps the marks and cached answers of one case out of the
    // next; the shared fake clock still drives them.
    auto ns = Namespace::New({c.root}, &clock_);
    ASSERT_TRUE(ns.ok());
    fake_->Fail(c.root, yerror::ErrUnknownMethod.New(ctx_));
    fake_->ClearCalls();
    auto e = (*ns)->Resolve(ctx_, c.name, {});
    ASSERT_TRUE(e.ok()) << e.error().ToString();  // the root entry itself
    EXPECT_EQ(e->Names(), std::vector<std::string>{ynaming::JoinAddressName(c.root, c.name)});
    ASSERT_TRUE((*ns)->Resolve(ctx_, c.name, {}).ok());
    // The second Resolve makes no call when the server is marked, leaving the count at 1; without
    // a mark the server is asked again, which makes 2.
    EXPECT_EQ(fake_->CallCount(), c.marked ? 1 : 2);
    if (!c.marked) continue;
    // A mark holds for 60 seconds. At 59 it still saves the call, and two seconds later, at 61,
    // the server is asked once more.
    clock_.Advance(59 * base::Second);
    ASSERT_TRUE((*ns)->Resolve(ctx_, c.name, {}).ok());
    EXPECT_EQ(fake_->CallCount(), 1);
    clock_.Advance(2 * base::Second);
    ASSERT_TRUE((*ns)->Resolve(ctx_, c.name, {}).ok());
    EXPECT_EQ(fake_->CallCount(), 2);
  }
}

TEST_F(NamespaceTest, ResolveErrors) {
  // Nothing mounted: the root table answers ErrNoSuchNameRoot, which Resolve
  // reports as ErrNoSuchName for the whole name.
  auto e = ns_->Resolve(ctx_, "a/b", {});
  EXPECT_EQ(yerror::IDOf(e.error()), ynaming::ErrNoSuchName.ID);
  // Other errors pass as they are, and nothing is marked.
  fake_->Fail("/mt0", yerror::ErrNoAccess.New(ctx_));
  EXPECT_EQ(yerror::IDOf(ns_->Resolve(ctx_, "a", {}).error()), yerror::ErrNoAccess.ID);
  // A refusal says nothing about whether the server is a mount table, so later names must still be
  // sent to it.
  EXPECT_FALSE(ns_->currentCache()->isNotMT("/mt0"));

  // A name that starts with an endpoint but lacks the "/" gets a hint.
  ASSERT_FALSE(ns_->SetRoots({}));
  // Without the leading "/" this is a relative name, and with the roots cleared it cannot resolve,
  // which brings out the hint.
  e = ns_->Resolve(ctx_, "host:1234/a", {});
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().ToString().find("Did you mean: /host:1234/a"), std::string::npos)
      << e.error().ToString();
}

TEST_F(NamespaceTest, ResolveToMountTableAndShallowResolve) {
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/srv"}, false);
  struct {
    std::string name;
    std::vector<std::string> want;  // Names() of the result
    int calls;
  } cases[] = {
      {"", {"/mt0"}, 0},           // the root entry, empty name, no call
      {"x/y", {"/mt0/x/y"}, 1},    // the root does not know "x"
      {"a/b/c", {"/mt1/b/c"}, 2},  // the last table on the path
      {"a/z", {"/mt1/z"}, 2},      // /mt1 does not know "z"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer cached by one case would lower the call count of a later one.
    ns_->CacheCtl({std::make_shared<ynaming::DisableCache>(true)});
    fake_->ClearCalls();
    auto e = ns_->ResolveToMountTable(ctx_, c.name, {});
    ASSERT_TRUE(e.ok()) << e.error().ToString();
    // For "a/b/c" the client asks /mt0 and then /mt1. The answer /srv is not a mount table, so the
    // entry that led to /mt1 is the result, with "b/c" still to resolve.
    EXPECT_EQ(e->Names(), c.want);
    EXPECT_EQ(fake_->CallCount(), c.calls);
  }
  fake_->ClearCalls();
  auto s = ns_->ShallowResolve(ctx_, "a/b/c", {});
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  EXPECT_EQ(s->Names(), std::vector<std::string>{"/srv/c"});
  // The call carries the caller's full name, but its target is the entry already resolved, so the
  // request goes to /mt1 with "b/c".
  EXPECT_EQ(fake_->Calls().back().name, "a/b/c");
  EXPECT_EQ(fake_->Calls().back().target.Names(), std::vector<std::string>{"/mt1/b/c"});
}

TEST_F(NamespaceTest, TheNamePatternGuardsTheRootCallsOnly) {
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/srv"}, false);
  ASSERT_TRUE(ns_->Resolve(ctx_, "__(alice)/a/b", {}).ok());
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The pattern describes the server the name starts at. /mt1 was reached through the answer of
  // /mt0 and may carry other blessings, so its call has no such authorizer.
  EXPECT_EQ(testing::ServerAuthorizers(calls[0].opts), 1);
  EXPECT_EQ(testing::ServerAuthorizers(calls[1].opts), 0);
}

// The authorizer a root call carries admits a server whose blessings match
// the name's pattern and refuses any other, and then asks the caller's own
// authorizer, if any.
TEST_F(NamespaceTest, TheNamePatternRefusesOtherServers) {
  // Refuses every server, which shows whether the caller's authorizer is still consulted once the
  // pattern has matched.
  class refuseAll final : public y42::security::Authorizer {
   public:
    base::Error Authorize(const context::Ptr&, const y42::security::Call&) const override {
      return base::NewError("refused");
    }
  };
  namespace sectest = ::y42::security::testing;
  auto local = sectest::NewPrincipal();
  auto servers = sectest::NewPrincipal();
  const y42::security::Blessings alice = sectest::BlessSelf(*servers, "alice");
  const y42::security::Blessings bob = sectest::BlessSelf(*servers, "bob");
  // Both blessings must be recognised by the local principal. Otherwise alice could not match the
  // pattern, and bob would be refused for an unknown root instead of for his name.
  ASSERT_FALSE(y42::security::AddToRoots(*local, alice));
  ASSERT_FALSE(y42::security::AddToRoots(*local, bob));
  // Builds the call as the client's authorizer sees it: the client is the local side and the
  // server's blessings are the remote ones.
  auto serverCall = [&](const y42::security::Blessings& b) {
    y42::security::CallParams p;
    p.LocalPrincipal = local;
    p.RemoteBlessings = b;
    return y42::security::NewCall(std::move(p));
  };
  fake_->Mount("/mt0", "a", {"/srv"}, false);
  struct {
    const char* name;
    std::shared_ptr<const y42::security::Authorizer> callers;  // null: none given
    bool aliceAdmitted;
  } cases[] = {
      {"no authorizer of the caller's", nullptr, true},
      {"the caller's admits everyone", y42::security::AllowEveryone(), true},
      {"the caller's refuses everyone", std::make_shared<refuseAll>(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the cache on, the second case would be answered without a call and there would be no
    // call options to inspect.
    ns_->CacheCtl({std::make_shared<ynaming::DisableCache>(true)});
    fake_->ClearCalls();
    ynaming::NamespaceOpts opts;
    if (c.callers) {
      opts.push_back(std::make_shared<options::NameResolutionAuthorizer>(
          std::const_pointer_cast<y42::security::Authorizer>(c.callers)));
    }
    ASSERT_TRUE(ns_->Resolve(ctx_, "__(alice)/a", opts).ok());
    auto calls = fake_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    std::shared_ptr<const y42::security::Authorizer> authz;
    for (const auto& o : calls[0].opts) {
      if (const auto* a = dynamic_cast<const options::ServerAuthorizer*>(o.get())) authz = a->Held;
    }
    ASSERT_NE(authz, nullptr);
    // No error means admitted. In the last case alice matches the pattern, yet the caller's own
    // authorizer turns her away.
    EXPECT_EQ(!authz->Authorize(ctx_, *serverCall(alice)), c.aliceAdmitted);
    base::Error err = authz->Authorize(ctx_, *serverCall(bob));
    // The error is AuthorizationFailed even when the caller's authorizer refuses everyone, so the
    // pattern is checked first; in the other order "refused" would come back.
    EXPECT_EQ(yerror::IDOf(err), y42::security::AuthorizationFailed.ID)
        << "a server blessed bob answered for __(alice): " << err.ToString();
  }
}

TEST_F(NamespaceTest, FlushCacheEntry) {
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/srv"}, false);
  // Nothing has been resolved yet, so there is nothing to flush and the result is false.
  EXPECT_FALSE(ns_->FlushCacheEntry(ctx_, "a/b"));
  ASSERT_TRUE(ns_->Resolve(ctx_, "a/b", {}).ok());
  EXPECT_EQ(fake_->CallCount(), 2);
  EXPECT_TRUE(ns_->FlushCacheEntry(ctx_, "a/b"));
  ASSERT_TRUE(ns_->Resolve(ctx_, "a/b", {}).ok());
  EXPECT_EQ(fake_->CallCount(), 3);  // only the flushed deepest step again

  // Two cached entries that lead to each other: the walk ends.
  base::Time hour = clock_.Now().Add(base::Hour);
  auto c = ns_->currentCache();
  ynaming::MountEntry toB = entryOf({"/mt2/b"}, "", hour);
  ynaming::MountEntry toA = entryOf({"/mt1/a"}, "", hour);
  // These entries form a loop, /mt1/a to /mt2/b and back, so a flush that followed cached answers
  // without noting the visited names would not return.
  c->remember(ctx_, "/mt1/a", toB);
  c->remember(ctx_, "/mt2/b", toA);
  EXPECT_TRUE(ns_->FlushCacheEntry(ctx_, "/mt1/a"));

  ns_->CacheCtl({std::make_shared<ynaming::DisableCache>(true)});
  ASSERT_TRUE(ns_->Resolve(ctx_, "a/b", {}).ok());
  // Resolving with the cache off leaves nothing behind to flush.
  EXPECT_FALSE(ns_->FlushCacheEntry(ctx_, "a/b"));
}

TEST_F(NamespaceTest, MountSendsFlagsAndWholeSeconds) {
  using Opts = ynaming::NamespaceOpts;
  auto replace = [](bool v) { return std::make_shared<ynaming::ReplaceMount>(v); };
  struct {
    Opts opts;
    base::Duration ttl;
    // The cases show the flags adding up: replace is 1, serving a mount table 2 and leaf 4, so
    // replace with leaf gives 5. A later replace(false) does not undo an earlier true. Lifetimes
    // are cut to whole seconds, 90.5 to 90 and 0.4 to 0, and a negative one is sent as 0.
    uint32_t flags, secs;
  } cases[] = {
      {{replace(true), std::make_shared<ynaming::ServesMountTable>(false),
        std::make_shared<ynaming::IsLeaf>(true)},
       base::Second,
       5,
       1},
      {{std::make_shared<ynaming::ServesMountTable>(true), std::make_shared<ynaming::IsLeaf>(true)},
       90 * base::Second + 500 * base::Millisecond,
       6,
       90},
      {{replace(false)}, 400 * base::Millisecond, 0, 0},
      {{replace(true), replace(false)}, -base::Second, 1, 0},
  };
  for (const auto& c : cases) {
    fake_->ClearCalls();
    ASSERT_FALSE(ns_->Mount(ctx_, "a/b", "/srv:1", c.ttl, c.opts));
    auto calls = fake_->Calls();
    // The first call finds the mount table for the name and the second is the Mount itself, sent
    // to that table.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "Mount");
    EXPECT_EQ(calls[1].name, "a/b");
    EXPECT_EQ(calls[1].target.Names(), std::vector<std::string>{"/mt0/a/b"});
    EXPECT_EQ(uint32_t(calls[1].flags), c.flags);
    EXPECT_EQ(calls[1].ttl, c.secs);
  }
}

TEST_F(NamespaceTest, MountForgetsTheCachedResolutions) {
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/srv"}, false);
  ASSERT_TRUE(ns_->Resolve(ctx_, "a/b/c", {}).ok());
  ASSERT_FALSE(ns_->Mount(ctx_, "a/b", "/srv:2", base::Minute, {}));
  // Mount makes calls of its own, which must not count towards the resolution below.
  fake_->ClearCalls();
  ASSERT_TRUE(ns_->Resolve(ctx_, "a/b/c", {}).ok());
  EXPECT_EQ(fake_->CallCount(), 1);  // /mt1 is asked again

  fake_->Fail("/mt1", yerror::ErrNoAccess.New(ctx_));
  // The refusal of the table reaches the caller unchanged, here and from GetPermissions.
  EXPECT_EQ(yerror::IDOf(ns_->Unmount(ctx_, "a/b", "/srv:2", {})), yerror::ErrNoAccess.ID);
  auto perms = ns_->GetPermissions(ctx_, "a/b", {});
  EXPECT_EQ(yerror::IDOf(perms.error()), yerror::ErrNoAccess.ID);
}

TEST_F(NamespaceTest, SharedByThreads) {
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/srv"}, false);
  std::vector<base::Task> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(base::Go("resolver", [this, t] {
      for (int i = 0; i < 200; ++i) {
        auto e = ns_->Resolve(ctx_, "a/b/" + std::to_string(i % 7), {});
        // Resolution has to succeed at every moment: the flushes and cache switches cost only
        // extra calls, and SetRoots installs the same root again.
        EXPECT_TRUE(e.ok());
        if (i % 10 == t) ns_->FlushCacheEntry(ctx_, "a/b");
        // Thread t switches the cache off at i = t and 100 + t, and on again at 50 + t and 150 +
        // t, so resolutions meet both states and the moment of change.
        if (i % 50 == t) ns_->CacheCtl({std::make_shared<ynaming::DisableCache>(i % 100 == t)});
        if (i % 40 == t) {
          EXPECT_FALSE(ns_->SetRoots({"/mt0"}));
        }
      }
    }));
  }
  // The tasks use the fixture through this, so they must end before the test body returns.
  for (auto& t : tasks) t.Join();
}

// Records every informational line; every verbosity level is on.
class VerboseRecorder final : public y42::logging::DiscardingLogger {
 public:
  // Copies the lines under the lock, so the caller can search them while other threads go on
  // logging.
  std::vector<std::string> Lines() const {
    base::MutexLock l(&mu_);
    return lines_;
  }
  void DoInfof(const y42::logging::Site&, std::string_view f, base::FmtArgs a) const override {
    Add(base::SprintfArgs(f, a));
  }
  void DoInfoDepth(const y42::logging::Site&, int, base::FmtArgs a) const override {
    Add(base::SprintArgs(a));
  }
  // Reports each level as enabled; a caller that asks first would otherwise skip its verbose
  // lines.
  bool DoV(const y42::logging::Site&, int) const override { return true; }
  bool DoVDepth(const y42::logging::Site&, int, int) const override { return true; }

 private:
  void Add(std::string s) const {
    base::MutexLock l(&mu_);
    lines_.push_back(std::move(s));
  }
  // The logger's methods are const, so the lock and the lines they change have to be mutable.
  mutable base::Mutex mu_;
  mutable std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST_F(NamespaceTest, VerboseLines) {
  auto rec = std::make_shared<VerboseRecorder>();
  context::Ptr ctx = context::WithLogger(ctx_, rec);
  fake_->Mount("/mt0", "a", {"/srv"}, false);
  ASSERT_TRUE(ns_->Resolve(ctx, "a/b", {}).ok());
  // Repeated on purpose: only the second resolution yields the line that says "from cache".
  ASSERT_TRUE(ns_->Resolve(ctx, "a/b", {}).ok());
  ASSERT_FALSE(ns_->Mount(ctx, "x", "/srv:1", base::Minute, {}));
  auto lines = rec->Lines();
  // Looks for a part of a line, so text around the expected words does not matter.
  auto has = [&](const std::string& want) {
    for (const auto& l : lines) {
      if (l.find(want) != std::string::npos) return true;
    }
    return false;
  };
  // The table's answer is printed as remaining name and servers, {b [/srv]}, while the cached
  // answer below is printed joined, as [/srv/b].
  EXPECT_TRUE(has("resolveAMT a/b -> {b [/srv]}"));
  EXPECT_TRUE(has("resolveAMT /mt0/a/b from cache -> [/srv/b]"));
  EXPECT_TRUE(has("Resolve(a/b) -> {b [/srv]}"));
  EXPECT_TRUE(has("Mount(x, \"/srv:1\") -> <nil>"));
  EXPECT_TRUE(has("name=a/b...,opts...=[]")) << ::testing::PrintToString(lines);
}

// ---------------------------------------------------------------------------
// The time-to-live cache on its own.

class CacheTest : public ::testing::Test {
 protected:
  // Declared before cache_, which is given its address, so the clock is built first and destroyed
  // last.
  base::FakeClock clock_;
  ttlCache cache_{&clock_};
  context::Ptr ctx_ = nullptr;
  base::Time Later() { return clock_.Now().Add(base::Hour); }
};

TEST_F(CacheTest, RememberAndLookup) {
  ynaming::MountEntry answer = entryOf({"/srv"}, "c", Later());
  answer.IsLeaf = true;
  // The answer's name "c" is the tail of the key, so the entry is kept for the prefix /mt:1/a/b. A
  // lookup of /mt:1/a/b/c/d then finds it, with "c/d" left to resolve.
  cache_.remember(ctx_, "/mt:1/a/b/c", answer);
  auto hit = cache_.lookup(ctx_, "/mt:1/a/b/c/d");
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->Name, "c/d");
  // The leaf flag of the remembered answer is not handed on by a lookup.
  EXPECT_FALSE(hit->IsLeaf);
  // This name is shorter than the stored prefix, and a lookup matches only prefixes of the name it
  // is given.
  EXPECT_FALSE(cache_.lookup(ctx_, "/mt:1/a").ok());

  // A name that is not a whole-element suffix keeps the prefix whole.
  ynaming::MountEntry odd = entryOf({"/srv"}, "bc", Later());
  // "bc" ends the text "/mt:2/abc" but is not a whole element. Cutting it off would store the
  // entry under /mt:2/a, a name nobody asked about.
  cache_.remember(ctx_, "/mt:2/abc", odd);
  EXPECT_TRUE(cache_.lookup(ctx_, "/mt:2/abc").ok());
  EXPECT_FALSE(cache_.lookup(ctx_, "/mt:2/a").ok());

  // A stale longer prefix hides a live shorter one; no servers never stale.
  ynaming::MountEntry shorter = entryOf({"/s"}, "", Later());
  ynaming::MountEntry stale = entryOf({"/s"}, "", base::Time());
  ynaming::MountEntry none = entryOf({}, "", base::Time());
  cache_.remember(ctx_, "/mt:3/x", shorter);
  cache_.remember(ctx_, "/mt:3/x/y", stale);
  cache_.remember(ctx_, "/mt:4", none);
  EXPECT_TRUE(cache_.lookup(ctx_, "/mt:3/x/z").ok());
  // The longest match, /mt:3/x/y, is stale, and the lookup fails there instead of falling back to
  // the live /mt:3/x.
  EXPECT_EQ(yerror::IDOf(cache_.lookup(ctx_, "/mt:3/x/y/z").error()), ynaming::ErrNoSuchName.ID);
  clock_.Advance(1000 * base::Hour);
  EXPECT_TRUE(cache_.lookup(ctx_, "/mt:4/q").ok());
}

TEST_F(CacheTest, ForgetByTextPrefix) {
  for (const char* k : {"/mt:1", "/mt:1/a", "/mt:1/a/b", "/mt:1/ab"}) {
    ynaming::MountEntry e = entryOf({"/s"}, "", Later());
    cache_.remember(ctx_, k, e);
  }
  // The comparison is by text, not by element, so /mt:1/ab goes along with /mt:1/a and /mt:1/a/b;
  // only /mt:1 is left.
  cache_.forget(ctx_, {"/mt:1/a"});
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_TRUE(cache_.lookup(ctx_, "/mt:1").ok());
}

TEST_F(CacheTest, ShrinksStaleFirstThenAtRandom) {
  auto fill = [&](int from, int n, base::Time deadline) {
    for (int i = from; i < from + n; ++i) {
      ynaming::MountEntry e = entryOf({"/s"}, "", deadline);
      cache_.remember(ctx_, "/mt/" + std::to_string(i), e);
    }
  };
  // Filling the cache exactly to its limit removes nothing; it takes one more new key to make it
  // shrink.
  fill(0, ttlCache::kMaxEntries, Later());
  EXPECT_EQ(cache_.size(), ttlCache::kMaxEntries);
  ynaming::MountEntry again = entryOf({"/s"}, "", Later());
  cache_.remember(ctx_, "/mt/7", again);  // an existing key only replaces
  EXPECT_EQ(cache_.size(), ttlCache::kMaxEntries);
  ynaming::MountEntry extra = entryOf({"/s"}, "", Later());
  cache_.remember(ctx_, "/mt/new", extra);
  // No entry is stale here, so live ones have to go. The victims are random, so only the size and
  // the presence of the new entry can be checked.
  EXPECT_LE(cache_.size(), ttlCache::kCleanTo);
  EXPECT_TRUE(cache_.lookup(ctx_, "/mt/new").ok());

  // With 2500 live and 1500 stale entries, only stale ones go, until fewer
  // than 3000 entries remain.
  ttlCache c(&clock_);
  for (int i = 0; i < 4000; ++i) {
    ynaming::MountEntry e =
        entryOf({"/s"}, "", i < 1500 ? clock_.Now().Add(base::Second) : Later());
    c.remember(ctx_, "/mt/" + std::to_string(i), e);
  }
  // Passes the one-second deadline of the first 1500 entries, while the other 2500 stay live.
  clock_.Advance(2 * base::Second);
  c.remember(ctx_, "/mt/new", extra);
  // Removing 1001 stale entries leaves 2999, and the new one brings the size to kCleanTo; the 499
  // other stale entries may stay.
  EXPECT_EQ(c.size(), ttlCache::kCleanTo);
  // ASSERT stops at the first missing live entry instead of reporting up to 2500 failures.
  for (int i = 1500; i < 4000; ++i) ASSERT_TRUE(c.lookup(ctx_, "/mt/" + std::to_string(i)).ok());
}

TEST_F(CacheTest, NotMTMarks) {
  cache_.setNotMT("/host:1234");
  cache_.setNotMT("/@6@tcp@h:1@@@m@@@");
  EXPECT_TRUE(cache_.isNotMT("/host:1234"));
  // An endpoint states itself whether it serves a mount table, so the request to mark it is
  // ignored.
  EXPECT_FALSE(cache_.isNotMT("/@6@tcp@h:1@@@m@@@"));
  clock_.Advance(60 * base::Second);
  // The limit is inclusive: after exactly 60 seconds the mark still holds, and one nanosecond
  // later it is gone.
  EXPECT_TRUE(cache_.isNotMT("/host:1234"));
  clock_.Advance(base::Nanosecond);
  EXPECT_FALSE(cache_.isNotMT("/host:1234"));

  // The null cache accepts marks and entries like the real one but keeps neither, so callers need
  // no separate path for it.
  nullCache n;
  n.setNotMT("/host:1234");
  EXPECT_FALSE(n.isNotMT("/host:1234"));
  ynaming::MountEntry e = entryOf({"/s"}, "", Later());
  n.remember(ctx_, "/mt:1", e);
  EXPECT_FALSE(n.lookup(ctx_, "/mt:1").ok());
}

}  // namespace
}  // namespace x::ref::runtime::internal::naming::namespace_
