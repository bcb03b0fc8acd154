/*
 * Exercises principals, blessing names, authorizers and calls against in-memory stores and roots.
 * Failures are told apart by error ID, and since an error converts to true when it is set,
 * EXPECT_FALSE around a call that returns one means the call succeeded. The name and authorizer
 * tests share Parties, in which a server trusts two roots but not a third, and each test derives
 * client blessings from those roots to see which names survive.
 */
#include "y42/security/principal.h"

#include <gtest/gtest.h>

#include "y42/security/authorizer.h"
#include "y42/security/caveat.h"
#include "y42/security/certificate.h"
#include "y42/security/errors.h"
#include "y42/security/init.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"

namespace y42::security {
namespace {

using testing::Bless;
using testing::BlessSelf;
using testing::Ctx;
using testing::NewPrincipal;
using testing::NewSigner;
using testing::Union;

TEST(PrincipalTest, Substitutes) {
  auto signer = NewSigner();
  auto p = CreatePrincipal(signer, nullptr, nullptr);
  ASSERT_TRUE(p.ok());
  auto store = (*p)->BlessingStore();
  EXPECT_TRUE(store->PublicKey()->Equal(*signer->PublicKey()));
  EXPECT_TRUE(store->Default().first.IsZero());
  EXPECT_EQ(yerror::IDOf(store->SetDefault(Blessings())), errNilStore.ID);
  EXPECT_EQ(yerror::IDOf((*p)->Roots()->Recognized("k", "a")), errNilRoots.ID);
  EXPECT_EQ(yerror::IDOf((*p)->Roots()->Add("k", BlessingPattern("a"))), errNilRoots.ID);
  EXPECT_TRUE((*p)->Roots()->Dump().empty());

  auto other = NewSigner();
  // Here the store is valid in itself and only its key differs from the signer's.
  auto bad =
      CreatePrincipal(signer, std::make_shared<testing::MemStore>(other->PublicKey()), nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(yerror::IDOf(bad.error()), errBadStoreKey.ID);
  // The message names the store's key first, then the signer's.
  EXPECT_NE(bad.error().ToString().find(other->PublicKey()->String() + " does not match"),
            std::string::npos);
}

// Covers the refusals of Bless in the order it checks them, then the extension of two chains at
// once, a round trip through the wire form, and the purpose of message signatures.
TEST(PrincipalTest, Bless) {
  auto alice = NewPrincipal();
  auto bob = NewPrincipal();
  auto me = NewPrincipal();
  auto none = alice->Bless(me->PublicKey(), Blessings(), "x", unconstrainedUseCaveat());
  EXPECT_EQ(yerror::IDOf(none.error()), errNeedCert.ID);
  // Bound to alice's own key, so the refusal comes from the missing name and not from a key
  // mismatch.
  auto nameless = NamelessBlessing(alice->PublicKey());
  ASSERT_TRUE(nameless.ok());
  EXPECT_EQ(
      yerror::IDOf(alice->Bless(me->PublicKey(), *nameless, "x", unconstrainedUseCaveat()).error()),
      errNeedCert.ID);
  Blessings b = BlessSelf(*bob, "bob");
  // bob's blessings are bound to his key, so alice can't extend them, and the error names her key
  // as the one that fell short.
  auto foreign = alice->Bless(me->PublicKey(), b, "x", unconstrainedUseCaveat());
  EXPECT_EQ(yerror::IDOf(foreign.error()), errCantExtendBlessing.ID);
  EXPECT_NE(foreign.error().ToString().find("public key " + alice->PublicKey()->String()),
            std::string::npos);

  // Two chains r and s, extended by a with caveats A1, A2, C.
  Blessings r = BlessSelf(*alice, "r");
  Blessings s = BlessSelf(*alice, "s");
  Blessings rs = Union({r, s});
  auto a1 = NewMethodCaveat({"A1"});
  auto a2 = NewMethodCaveat({"A2"});
  auto c = NewMethodCaveat({"C"});
  // *c is the required caveat and the list holds the additional ones, which is why c is expected
  // last below.
  auto out = alice->Bless(me->PublicKey(), rs, "a", *c, {*a1, *a2});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->String(), "r:a,s:a");
  EXPECT_TRUE(out->PublicKey()->Equal(*me->PublicKey()));
  // back() is the link just added; the links before it come from r and s.
  const Certificate& c0 = out->chains()[0].back();
  const Certificate& c1 = out->chains()[1].back();
  EXPECT_EQ(c0.Caveats, (std::vector<Caveat>{*a1, *a2, *c}));
  EXPECT_EQ(c0.Caveats, c1.Caveats);
  // The two links share extension, key and caveats, but each is signed for its own chain.
  EXPECT_NE(c0.Signature, c1.Signature);
  WireBlessings w;
  ASSERT_FALSE(WireBlessingsFromNative(&w, *out));
  Blessings back;
  EXPECT_FALSE(WireBlessingsToNative(w, &back));

  // A slash isn't allowed in an extension; the error of newUnsignedCertificate comes back through
  // Bless.
  auto invalid = alice->Bless(me->PublicKey(), rs, "a/b", unconstrainedUseCaveat());
  EXPECT_EQ(yerror::IDOf(invalid.error()), errBadBlessingBadSubstring.ID);

  auto sig = alice->Sign("hello");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->Purpose, "S1");
  EXPECT_TRUE(sig->Verify(*alice->PublicKey(), "hello"));
  // Only the purpose changes, so the failure shows that the purpose is part of what is signed.
  Signature other = *sig;
  other.Purpose = "B1";
  EXPECT_FALSE(other.Verify(*alice->PublicKey(), "hello"));
}

// The member initializers create five principals with separate keys, then the constructor body
// registers alice and bob with the server. eve is left out on purpose, so her chains stay
// unrecognized whatever they are named.
struct Parties {
  std::shared_ptr<Principal> server = NewPrincipal();  // the local end
  std::shared_ptr<Principal> alice = NewPrincipal();   // a root the server trusts
  std::shared_ptr<Principal> bob = NewPrincipal();     // another trusted root
  std::shared_ptr<Principal> eve = NewPrincipal();     // an unknown root
  std::shared_ptr<Principal> client = NewPrincipal();

  Parties() {
    EXPECT_FALSE(AddToRoots(*server, BlessSelf(*alice, "alice")));
    EXPECT_FALSE(AddToRoots(*server, BlessSelf(*bob, "bob")));
  }

  // Without a principal the call has no roots to consult, which is how the tests reach the
  // misconfiguration error. The local blessings stay unset.
  std::shared_ptr<const Call> CallFrom(const Blessings& remote, base::Time t = base::Now(),
                                       bool withPrincipal = true) {
    CallParams p;
    p.Timestamp = t;
    p.Method = "Get";
    if (withPrincipal) p.LocalPrincipal = server;
    p.RemoteBlessings = remote;
    return NewCall(std::move(p));
  }

  // Gives the client the name "<name>:c"; From(alice, "alice") yields "alice:c". The caveats sit
  // on the second link, not on the root's own certificate.
  Blessings From(const std::shared_ptr<Principal>& root, const std::string& name,
                 std::vector<Caveat> caveats = {}) {
    return Bless(*root, client->PublicKey(), BlessSelf(*root, name), "c", std::move(caveats));
  }
};

TEST(NamesTest, RemoteNamesAndRejections) {
  Parties x;
  base::Time now = base::Now();
  // The limits lie one nanosecond before and one second after the timestamp given to the calls, so
  // one caveat has expired and the other still holds.
  auto past = NewExpiryCaveat(now.Add(base::Duration::FromNanoseconds(-1)));
  auto future = NewExpiryCaveat(now.Add(base::Duration::FromNanoseconds(1000000000)));
  ASSERT_TRUE(past.ok() && future.ok());

  // Both sets are bound to the client's key and can be joined. The expired bob chain is rejected
  // alone and doesn't cost the client its alice name.
  auto [names, rejected] = RemoteBlessingNames(
      Ctx(),
      x.CallFrom(Union({x.From(x.alice, "alice"), x.From(x.bob, "bob", {*past})}), now).get());
  EXPECT_EQ(names, std::vector<std::string>{"alice:c"});
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Blessing, "bob:c");
  EXPECT_EQ(yerror::IDOf(rejected[0].Err), CaveatValidation.ID);

  // c1 (caveat holds), c2 (no caveats), c3 (root unknown): c2, c1; c3 rejected.
  Blessings c1 = x.From(x.alice, "alice", {*future});
  Blessings c2 = BlessSelf(*x.client, "carol");  // no caveats at all
  // carol is self-signed by the client, so the server knows the name only once the client's key is
  // a root.
  ASSERT_FALSE(AddToRoots(*x.server, c2));
  // This chain fails twice, by unknown root and by expired caveat; the expected error shows that
  // the root is what gets reported.
  Blessings c3 = x.From(x.eve, "eve", {*past});
  std::tie(names, rejected) =
      RemoteBlessingNames(Ctx(), x.CallFrom(Union({c1, c2, c3}), now).get());
  // carol comes first although c1 was passed first, so names don't follow the order of the
  // arguments to Union.
  EXPECT_EQ(names, (std::vector<std::string>{"carol", "alice:c"}));
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Blessing, "eve:c");
  EXPECT_EQ(yerror::IDOf(rejected[0].Err), UnrecognizedRoot.ID);

  // No principal: every chain rejected with the misconfiguration.
  std::tie(names, rejected) =
      RemoteBlessingNames(Ctx(), x.CallFrom(Union({c1, c2}), now, false).get());
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(yerror::IDOf(rejected[1].Err), errMisconfiguredRoots.ID);

  // Zero and nameless sets name no one and reject nothing.
  auto nameless = NamelessBlessing(x.client->PublicKey());
  // These calls also lack a principal, yet no misconfiguration is reported, because there is no
  // chain to reject.
  for (const Blessings& b : {Blessings(), *nameless}) {
    std::tie(names, rejected) = RemoteBlessingNames(Ctx(), x.CallFrom(b, now, false).get());
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(rejected.empty());
  }
}

TEST(NamesTest, LocalNamesAndDefaults) {
  Parties x;
  Blessings phone = x.From(x.alice, "alice");
  // Bound to another principal's key: no names, although the root is known.
  EXPECT_TRUE(BlessingNames(*x.server, phone).empty());
  // Same root as above, but issued to the server's key, so the name now counts.
  Blessings mine = Bless(*x.alice, x.server->PublicKey(), BlessSelf(*x.alice, "alice"), "phone");
  EXPECT_EQ(BlessingNames(*x.server, mine), std::vector<std::string>{"alice:phone"});
  // DefaultBlessingPatterns reads the store's default, so this must be set first. The pattern made
  // from "alice:phone" also matches its extension "alice:phone:app".
  ASSERT_FALSE(x.server->BlessingStore()->SetDefault(mine));
  auto patterns = DefaultBlessingPatterns(*x.server);
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_TRUE(patterns[0].MatchedBy("alice:phone:app"));

  auto nameless = NamelessBlessing(x.eve->PublicKey());
  // A nameless blessing is accepted without an error, even from eve.
  EXPECT_FALSE(AddToRoots(*x.server, *nameless));
  auto noRoots = CreatePrincipal(NewSigner(), nullptr, nullptr);
  EXPECT_EQ(yerror::IDOf(AddToRoots(**noRoots, mine)), errCantAddRoot.ID);
}

TEST(AuthorizerTest, DefaultAndEndpoint) {
  Parties x;
  Blessings local = Bless(*x.alice, x.server->PublicKey(), BlessSelf(*x.alice, "alice"), "srv");
  // Holds the local end at "alice:srv" and varies the remote end. The lambda captures x and local
  // by reference, so it must not outlive them.
  auto callWith = [&](const Blessings& remote, naming::Endpoint ep = {}) {
    CallParams p;
    p.LocalPrincipal = x.server;
    p.LocalBlessings = local;
    p.RemoteBlessings = remote;
    p.RemoteEndpoint = ep;
    return NewCall(std::move(p));
  };
  auto sub = Bless(*x.server, x.client->PublicKey(), local, "app");  // alice:srv:app
  Blessings parent = BlessSelf(*x.alice, "alice");                   // alice
  Blessings sibling = x.From(x.alice, "alice");                      // alice:c
  Blessings other = x.From(x.bob, "bob");                            // bob:c
  // Same text as sibling's name, but the chain starts at eve's key, so it is the root key and not
  // the name that decides.
  Blessings unknown = x.From(x.eve, "alice");                        // eve's "alice:c"

  // Either end's name may extend the other's; siblings do not meet.
  EXPECT_FALSE(DefaultAuthorizer()->Authorize(Ctx(), *callWith(sub)));
  EXPECT_FALSE(DefaultAuthorizer()->Authorize(Ctx(), *callWith(parent)));
  EXPECT_EQ(yerror::IDOf(DefaultAuthorizer()->Authorize(Ctx(), *callWith(sibling))),
            AuthorizationFailed.ID);
  // bob:c is a recognized name, but neither it nor alice:srv extends the other. The message has to
  // show both sides.
  base::Error err = DefaultAuthorizer()->Authorize(Ctx(), *callWith(other));
  EXPECT_EQ(yerror::IDOf(err), AuthorizationFailed.ID);
  EXPECT_NE(err.ToString().find("blessings [bob:c]"), std::string::npos) << err.ToString();
  EXPECT_NE(err.ToString().find("[alice:srv]"), std::string::npos) << err.ToString();
  EXPECT_TRUE(DefaultAuthorizer()->Authorize(Ctx(), *callWith(unknown)));

  EXPECT_FALSE(AllowEveryone()->Authorize(Ctx(), *callWith(Blessings())));

  // The endpoint's names act as patterns for the remote names: "bob" matches "bob:c" but not
  // "alice:srv:app".
  naming::Endpoint ep = naming::Endpoint().WithBlessingNames({"bob"});
  EXPECT_FALSE(EndpointAuthorizer()->Authorize(Ctx(), *callWith(other, ep)));
  err = EndpointAuthorizer()->Authorize(Ctx(), *callWith(sub, ep));
  EXPECT_EQ(yerror::IDOf(err), EndpointAuthorizationFailed.ID);
  EXPECT_NE(err.ToString().find(ep.String()), std::string::npos);
  // An endpoint that lists no names demands nothing, so even zero blessings pass.
  EXPECT_FALSE(EndpointAuthorizer()->Authorize(Ctx(), *callWith(Blessings())));
  // Unlike the default authorizer this works one way only: the remote "bob:c" is shorter than
  // "bob:c:x" and fails.
  naming::Endpoint deeper = naming::Endpoint().WithBlessingNames({"bob:c:x"});
  EXPECT_TRUE(EndpointAuthorizer()->Authorize(Ctx(), *callWith(other, deeper)));
}

TEST(CallTest, NewCallAndCopy) {
  Init();
  auto before = base::Now();
  // With no timestamp given, NewCall fills in the current time; the case below shows that a given
  // one is kept.
  auto call = NewCall(CallParams());
  EXPECT_FALSE(call->Timestamp().Before(before));
  base::Time fixed = base::Date(2020, 1, 2, 3, 4, 5, 6, base::UTCLocation());
  CallParams p;
  p.Timestamp = fixed;
  p.MethodTags = {ydl::StringValue(ydl::TypeOf<std::string>(), "Read")};
  call = NewCall(p);
  EXPECT_EQ(call->Timestamp(), fixed);
  CallParams copy;
  copy.Copy(*call);
  // Writing to the copy must not reach the call, so Copy has to give it a map of its own.
  copy.RemoteDischarges["x"] = Discharge();
  EXPECT_TRUE(call->RemoteDischarges().empty());
  EXPECT_EQ(copy.MethodTags.size(), 1u);
  EXPECT_EQ(copy.MethodTags[0].RawString(), "Read");
}

}  // namespace
}  // namespace y42::security
