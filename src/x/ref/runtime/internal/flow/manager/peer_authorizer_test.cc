/*
 * Checks the pattern check in front of a wrapped authorizer, and the texts and identifiers of the
 * manager's errors. World supplies real principals and blessings, so names are validated against
 * actual roots, while CountingAuthorizer stands behind the patterns and shows by its count whether
 * it was reached. The error test needs neither and runs from a table alone.
 */
#include "x/ref/runtime/internal/flow/manager/peer_authorizer.h"

#include <gtest/gtest.h>

#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "y42/runtime.h"
#include "y42/security/security_testutil.h"

namespace x::ref::runtime::internal::flow::manager {
namespace {

namespace security = ::y42::security;
namespace sectest = ::y42::security::testing;
namespace yflow = ::y42::flow;

// The caller's authorizer: counts its calls and answers with fixed names.
class CountingAuthorizer : public yflow::PeerAuthorizer {
 public:
  base::Result<yflow::PeerAuthorization> AuthorizePeer(const ::y42::context::Ptr&,
                                                       const ::y42::naming::Endpoint&,
                                                       const ::y42::naming::Endpoint&,
                                                       const security::Blessings&,
                                                       const yflow::Discharges&) override {
    ++calls;
    return yflow::PeerAuthorization{{"from-wrapped"}, {}};
  }
  base::Result<yflow::PeerBlessings> BlessingsForPeer(
      const ::y42::context::Ptr&, const std::vector<std::string>& names) override {
    // Failing on an empty list gives the test an error whose text it can recognize after it has
    // passed through peerAuthorizer.
    if (names.empty()) return base::NewError("no names");
    return yflow::PeerBlessings{};
  }
  int calls = 0;
};

// A local principal that recognizes the root "root", a peer blessed as
// "root:peer", and a stranger blessed by itself.
struct World {
  std::shared_ptr<security::Principal> local = sectest::NewPrincipal();
  std::shared_ptr<security::Principal> root = sectest::NewPrincipal();
  std::shared_ptr<security::Principal> peer = sectest::NewPrincipal();
  std::shared_ptr<security::Principal> stranger = sectest::NewPrincipal();
  security::Blessings peerBlessings;
  security::Blessings strangerBlessings;
  ::y42::context::Ptr ctx;

  // Only the key of root is added to the local roots, so names under "root" can be validated while
  // the stranger's self-made blessing is rejected. The context carries the local principal because
  // the names are judged from its side. EXPECT is used since the ASSERT macros cannot return from
  // a constructor.
  World() {
    EXPECT_TRUE(local->Roots()
                    ->Add(root->PublicKey()->MarshalBinary(), security::BlessingPattern("root"))
                    .ok());
    // Extends root's own blessing "root" with "peer", bound to the peer's key, which yields the
    // name "root:peer".
    peerBlessings =
        sectest::Bless(*root, peer->PublicKey(), sectest::BlessSelf(*root, "root"), "peer");
    strangerBlessings = sectest::BlessSelf(*stranger, "stranger");
    ctx = ::y42::WithPrincipal(sectest::Ctx(), local);
  }
};

TEST(PeerAuthorizerTest, PatternsDecideBeforeTheCallersAuthorizer) {
  Init();
  World w;
  struct Case {
    const char* name;
    std::vector<security::BlessingPattern> patterns;
    bool stranger;
    const char* err;  // nullptr: the wrapped authorizer's answer
  };
  // A pattern also matches extensions of its name, so "root" accepts "root:peer"; a closing "$"
  // forbids extensions, so "root:$" does not, and the error lists that valid name with nothing
  // rejected.
  const Case cases[] = {
      {"extends the pattern", {"root"}, false, nullptr},
      {"only the last pattern matches", {"other", "root:peer:$", "root"}, false, nullptr},
      {"exact name only",
       {"root:$"},
       false,
       "peer names: [root:peer] (rejected: []) do not match one of the authorized patterns: "
       "[root:$]"},
  };
  for (const Case& c : cases) {
    // A fresh authorizer for each case starts the count at 0, so the exact values 0 and 1 below do
    // not depend on earlier cases.
    auto wrapped = std::make_shared<CountingAuthorizer>();
    peerAuthorizer pa(wrapped, c.patterns);
    base::Result<yflow::PeerAuthorization> r = pa.AuthorizePeer(w.ctx, {}, {}, w.peerBlessings, {});
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().ToString(), c.err) << c.name;
      EXPECT_EQ(::y42::yerror::IDOf(r.error()), "yx/y42/yerror.Unknown") << "a plain error";
      EXPECT_EQ(wrapped->calls, 0) << c.name;
      // A failed result holds no value, so the checks on its names below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().ToString();
    // This fixed name occurs in no blessing, so finding it proves the answer came from the wrapped
    // authorizer.
    EXPECT_EQ(r->Names, std::vector<std::string>{"from-wrapped"}) << c.name;
    EXPECT_EQ(wrapped->calls, 1) << c.name;
  }

  // A peer whose only blessing is rejected has no valid name; its rejection
  // is listed.
  auto wrapped = std::make_shared<CountingAuthorizer>();
  peerAuthorizer pa(wrapped, {"root"});
  base::Result<yflow::PeerAuthorization> r =
      pa.AuthorizePeer(w.ctx, {}, {}, w.strangerBlessings, {});
  ASSERT_FALSE(r.ok());
  std::string text = r.error().ToString();
  // Only the start and the end are compared, because the reason for the rejection stands between
  // them and is worded by the security code. The empty first list shows that the stranger's name
  // was not counted as valid.
  EXPECT_TRUE(text.starts_with("peer names: [] (rejected: [{stranger ")) << text;
  EXPECT_TRUE(text.ends_with("}]) do not match one of the authorized patterns: [root]")) << text;
  EXPECT_EQ(wrapped->calls, 0);

  // Blessings to present come from the wrapped authorizer, failures too.
  EXPECT_TRUE(pa.BlessingsForPeer(w.ctx, {"root:peer"}).ok());
  EXPECT_EQ(pa.BlessingsForPeer(w.ctx, {}).error().ToString(), "no names");
}

// Builds each error with a null context and compares identifier, retry action and message.
TEST(ManagerErrorsTest, FormatsAndIdentifiers) {
  Init();
  const std::string pkg = "yx/x/ref/runtime/internal/flow/manager.";
  struct Case {
    base::Error err;
    std::string id;
    std::string tail;  // the message after the component and operation
  };
  // The last case passes two names and no rejections, which must print as "[a b]" and "[]",
  // followed by the text of the wrapped error.
  const Case cases[] = {
      {NewErrUnknownProtocol(nullptr, "quic"), "UnknownProtocol", "unknown protocol: quic"},
      {NewErrManagerClosed(nullptr), "ManagerClosed", "manager is already closed"},
      {NewErrAcceptFailed(nullptr, base::NewError("boom")), "AcceptFailed", "accept failed: boom"},
      {NewErrCacheClosed(nullptr), "CacheClosed", "cache is closed"},
      {NewErrListeningWithNullRid(nullptr), "ListeningWithNullRid",
       "manager cannot listen when created with NullRoutingID"},
      {NewErrProxyResponse(nullptr, "no room"), "ProxyResponse", "proxy returned: no room"},
      {NewErrConnNotInCache(nullptr, "@6@tcp@h:1@@@@@@"), "ConnNotInCache",
       "connection to @6@tcp@h:1@@@@@@ not in cache"},
      {NewErrNoBlessingsForPeer(nullptr, {"a", "b"}, {}, base::NewError("none")),
       "NoBlessingsForPeer", "no blessings tagged for peer [a b], rejected:[]: none"},
  };
  for (const Case& c : cases) {
    // The full identifier is the package prefix plus the short name, such as
    // "yx/x/ref/runtime/internal/flow/manager.CacheClosed".
    EXPECT_EQ(::y42::yerror::IDOf(c.err), pkg + c.id);
    EXPECT_EQ(::y42::yerror::ActionOf(c.err), ::y42::yerror::NoRetry);
    EXPECT_TRUE(c.err.ToString().ends_with(c.tail)) << c.err.ToString();
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::manager
