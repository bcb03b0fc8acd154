/*
 * Exercises the bridge core against the store that the shared fixture sets up. Calls are made
 * through NewCtxCall and their security view is compared with the method table and with the
 * principal's default blessings. The getters are then asked for objects of the right kind, of the
 * wrong kind and under a missing parent, and failures are told apart by error identifier. Two
 * tests build a local Bridge of their own, over a context without a principal or a dispatcher that
 * refuses, and use it directly without installing it.
 */
#include "x/ref/services/tidestore/bridge/bridge.h"

#include <gtest/gtest.h>

#include <memory>

#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/principal.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::services::tidestore::bridge {
namespace {

namespace yerror = ::y42::yerror;
using tidestorelib::testing::BridgeTest;

class BridgeCoreTest : public BridgeTest {};

TEST_F(BridgeCoreTest, MethodDescFindsByExactName) {
  EXPECT_EQ(MethodDesc(tsapi::RowDesc(), "Put").Name, "Put");
  EXPECT_FALSE(MethodDesc(tsapi::RowDesc(), "Put").Tags.empty());
  // The threadsafe style runs the death test in a freshly executed copy of the test binary instead
  // of a bare fork, which matters when the process already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Differs from the table's name only in case, so a case-insensitive match would fail here.
  EXPECT_DEATH(MethodDesc(tsapi::RowDesc(), "put"), "unknown method: Row.put");
}

TEST_F(BridgeCoreTest, EveryCallIsTheApplicationItself) {
  const y42::rpc::MethodDesc& m = MethodDesc(tsapi::RowDesc(), "Get");
  auto [ctx1, call1] = bridge_->NewCtxCall("app,db/app,c/k", m);
  auto [ctx2, call2] = bridge_->NewCtxCall("", m);
  // The shared pointer returned here dies with the statement; the reference stays good because
  // call1 still owns the object.
  const y42::security::Call& sec = *call1->Security();
  EXPECT_EQ(sec.Method(), "Get");
  EXPECT_EQ(sec.Suffix(), "app,db/app,c/k");
  EXPECT_EQ(call1->Suffix(), "app,db/app,c/k");
  EXPECT_EQ(call2->Suffix(), "");
  ASSERT_EQ(sec.MethodTags().size(), m.Tags.size());
  auto defaults = y42::GetPrincipal(ctx_)->BlessingStore()->Default().first;
  EXPECT_EQ(sec.LocalBlessings().String(), defaults.String());
  EXPECT_EQ(sec.LocalBlessings().String(), sec.RemoteBlessings().String());
  EXPECT_NE(call1.get(), call2.get());
  // Asserted rather than expected, since the next line dereferences the span.
  ASSERT_NE(y42::ytrace::GetSpan(ctx1), nullptr);
  EXPECT_NE(y42::ytrace::GetSpan(ctx1)->Trace(), y42::ytrace::GetSpan(ctx2)->Trace());
}

// The security view is the call's own: stamped when the call was made, with
// the table's tags, no discharges and zero endpoints, and it keeps the call
// alive for whoever holds it after the server call is gone.
TEST_F(BridgeCoreTest, SecurityViewOfACall) {
  const y42::rpc::MethodDesc& m = MethodDesc(tsapi::RowDesc(), "Put");
  const base::Time before = base::Now();
  auto [ctx, call] = bridge_->NewCtxCall("app,db/app,c/k", m);
  const base::Time after = base::Now();
  std::shared_ptr<const y42::security::Call> sec = call->Security();
  // Watches the call without owning it, so after the reset below sec is the one owner the test
  // still holds.
  std::weak_ptr<fakeServerCall> weak = call;
  call.reset();
  ASSERT_FALSE(weak.expired());
  // Phrased as not before and not after, so a clock that reads the same value twice still passes.
  EXPECT_FALSE(sec->Timestamp().Before(before));
  EXPECT_FALSE(sec->Timestamp().After(after));
  // The loop indexes both lists by the table's size, so a mismatch must stop the test here.
  ASSERT_EQ(sec->MethodTags().size(), m.Tags.size());
  for (size_t i = 0; i < m.Tags.size(); ++i) {
    EXPECT_TRUE(y42::ydl::EqualValue(sec->MethodTags()[i], m.Tags[i])) << i;
  }
  EXPECT_TRUE(sec->LocalDischarges().empty());
  EXPECT_TRUE(sec->RemoteDischarges().empty());
  EXPECT_TRUE(sec->LocalEndpoint().IsZero());
  EXPECT_TRUE(sec->RemoteEndpoint().IsZero());
  EXPECT_EQ(sec->LocalPrincipal(), y42::GetPrincipal(ctx_));
  EXPECT_EQ(sec->Suffix(), "app,db/app,c/k");
  // Releasing the view must free the call, although ctx is still in scope: nothing else may hold
  // it.
  sec.reset();
  EXPECT_TRUE(weak.expired());
}

// A record whose context has no principal makes calls with none and zero
// blessings, as before start-up installs one.
TEST_F(BridgeCoreTest, NoPrincipalNoBlessings) {
  Bridge b(y42::context::RootContext().first, nullptr, bridge_->Dispatcher());
  auto [ctx, call] = b.NewCtxCall("", MethodDesc(tsapi::DatabaseDesc(), "Exists"));
  EXPECT_EQ(call->Security()->LocalPrincipal(), nullptr);
  EXPECT_TRUE(call->Security()->LocalBlessings().IsZero());
  EXPECT_TRUE(call->Security()->RemoteBlessings().IsZero());
}

// A change of the default blessings (a login) reaches the next call, and
// the call made before keeps the blessings it was made with.
TEST_F(BridgeCoreTest, CallsCarryTheDefaultBlessingsOfTheirTime) {
  const y42::rpc::MethodDesc& m = MethodDesc(tsapi::RowDesc(), "Put");
  std::shared_ptr<y42::security::Principal> p = y42::GetPrincipal(ctx_);
  // Held by value, because the store's default changes below and is restored from this copy.
  const y42::security::Blessings first = p->BlessingStore()->Default().first;
  auto [ctx1, call1] = bridge_->NewCtxCall("a", m);
  auto [ctx2, call2] = bridge_->NewCtxCall("a", m);  // the blessings as known
  base::Result<y42::security::Blessings> other = p->BlessSelf("other");
  ASSERT_TRUE(other.ok());
  // SetDefault returns an error, so false means success.
  ASSERT_FALSE(p->BlessingStore()->SetDefault(*other));
  auto [ctx3, call3] = bridge_->NewCtxCall("a", m);
  // The first element spells out std::pair to fix the list's type; the braced ones after it
  // convert to that.
  for (const auto& [call, want] : {std::pair{call1, first}, {call2, first}, {call3, *other}}) {
    const y42::security::Call& sec = *call->Security();
    EXPECT_EQ(sec.LocalBlessings().String(), want.String());
    EXPECT_EQ(sec.RemoteBlessings().String(), want.String());
  }
  // Without this difference the loop above could pass even if every call carried the same
  // blessings.
  EXPECT_NE(first.String(), other->String());
  ASSERT_FALSE(p->BlessingStore()->SetDefault(first));
  auto [ctx4, call4] = bridge_->NewCtxCall("a", m);
  EXPECT_EQ(call4->Security()->LocalBlessings().String(), first.String());
}

TEST_F(BridgeCoreTest, GettersCheckTheKind) {
  MakeDbAndCollection();
  // One call serves all the lookups: the getters find the object by their name argument, not by
  // the call's suffix, which is empty here.
  auto [ctx, call] = bridge_->NewCtxCall("", MethodDesc(tsapi::DatabaseDesc(), "Exists"));
  EXPECT_TRUE(bridge_->GetService(ctx, *call).ok());
  EXPECT_TRUE(bridge_->GetDb(ctx, *call, kDb).ok());
  EXPECT_TRUE(bridge_->GetCollection(ctx, *call, kCollection).ok());
  EXPECT_TRUE(bridge_->GetRow(ctx, *call, std::string(kCollection) + "/k").ok());
  EXPECT_TRUE(bridge_->GetGlobber(ctx, *call, "").ok());

  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  // The first three names resolve, but to an object of another kind, hence Internal; the last
  // fails in the lookup itself, and its NoExist must come through unchanged.
  for (const Case& c : std::vector<Case>{
           {"collection as db", bridge_->GetDb(ctx, *call, kCollection).error(),
            yerror::ErrInternal.ID},
           {"db as row", bridge_->GetRow(ctx, *call, kDb).error(), yerror::ErrInternal.ID},
           {"row as collection",
            bridge_->GetCollection(ctx, *call, std::string(kCollection) + "/k").error(),
            yerror::ErrInternal.ID},
           {"missing db", bridge_->GetCollection(ctx, *call, "app,x/app,c").error(),
            yerror::ErrNoExist.ID},
       }) {
    EXPECT_EQ(yerror::IDOf(c.err), c.want) << c.name;
  }
}

// A dispatcher whose authorizer refuses: the refusal comes back as NoAccess.
class refusing final : public y42::rpc::Dispatcher, public y42::security::Authorizer {
 public:
  explicit refusing(std::shared_ptr<y42::rpc::Dispatcher> d) : d_(std::move(d)) {}
  // Keeps the inner dispatcher's object or error and replaces only the authorizer, with this
  // object.
  base::Result<std::pair<y42::rpc::Object, std::shared_ptr<y42::security::Authorizer>>> Lookup(
      const y42::context::Ptr& ctx, const std::string& suffix) const override {
    auto found = d_->Lookup(ctx, suffix);
    if (!found.ok()) return found.error();
    return std::make_pair(found->first, self.lock());
  }
  base::Error Authorize(const y42::context::Ptr&, const y42::security::Call&) const override {
    return base::NewError("not you");
  }
  // Weak, since an owning pointer to itself would keep the object alive for good. It must be set
  // before the first Lookup, or lock() yields a null authorizer.
  std::weak_ptr<refusing> self;

 private:
  std::shared_ptr<y42::rpc::Dispatcher> d_;
};

TEST_F(BridgeCoreTest, RefusedAuthorizationIsNoAccess) {
  // Resolves every name to an empty object, which is no service stub. Getting NoAccess rather than
  // Internal therefore shows that the authorizer is asked before the kind is checked.
  struct emptyDisp final : y42::rpc::Dispatcher {
    base::Result<std::pair<y42::rpc::Object, std::shared_ptr<y42::security::Authorizer>>> Lookup(
        const y42::context::Ptr&, const std::string&) const override {
      return std::make_pair(y42::rpc::Object(), std::shared_ptr<y42::security::Authorizer>());
    }
  };
  auto r = std::make_shared<refusing>(std::make_shared<emptyDisp>());
  r->self = r;
  Bridge b(ctx_, nullptr, r);
  auto [ctx, call] = b.NewCtxCall("", MethodDesc(tsapi::DatabaseDesc(), "Exists"));
  base::Error err = b.GetService(ctx, *call).error();
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoAccess.ID);
  // The authorizer's own text must survive inside the NoAccess error.
  EXPECT_NE(err.ToString().find("not you"), std::string::npos) << err.ToString();
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge
