#include "y42/security/caveat.h"

#include <gtest/gtest.h>

#include <atomic>

#include "y42/security/authorizer.h"
#include "y42/security/call.h"
#include "y42/security/discharge.h"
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

std::shared_ptr<const Call> CallAt(base::Time t, std::string method = "Get") {
  CallParams p;
  p.Timestamp = t;
  p.Method = std::move(method);
  return NewCall(std::move(p));
}

// The identifier of the error inside a CaveatValidation error.
yerror::ID Inner(const base::Error& err) {
  const auto* e = err.As<yerror::E>();
  if (e == nullptr || e->ParamList.size() < 3) return "";
  const base::Error* inner = e->ParamList[2].Get<base::Error>();
  return inner ? yerror::IDOf(*inner) : "";
}

TEST(CaveatTest, RegistryRefusals) {
  Init();
  base::Error err = internal::registerTyped<std::vector<std::string>>(
      MethodCaveat(),
      [](const context::Ptr&, const Call&, const std::vector<std::string>&) {
        return base::Error();
      },
      "here.cc:1");
  EXPECT_EQ(yerror::IDOf(err), errCaveatRegisteredTwice.ID);
  EXPECT_NE(err.ToString().find("here.cc:1"), std::string::npos) << err.ToString();
  EXPECT_NE(err.ToString().find("validators.cc"), std::string::npos) << err.ToString();

  CaveatDescriptor fresh;
  fresh.Id[0] = 0x42;
  fresh.ParamType = ydl::TypeOf<bool>();
  err = internal::registerTyped<std::vector<std::string>>(
      fresh,
      [](const context::Ptr&, const Call&, const std::vector<std::string>&) {
        return base::Error();
      },
      "here.cc:2");
  EXPECT_EQ(yerror::IDOf(err), errBadCaveat3rdArg.ID);
  err = internal::registerTyped<bool>(fresh, nullptr, "here.cc:3");
  EXPECT_EQ(yerror::IDOf(err), errBadCaveatDescriptorKind.ID);
  // Nothing was stored.
  Caveat c;
  c.Id = fresh.Id;
  EXPECT_EQ(yerror::IDOf(c.Validate(Ctx(), *CallAt(base::Now()))), CaveatNotRegistered.ID);

  EXPECT_DEATH(
      RegisterCaveatValidator<bool>(ConstCaveat(), [](const context::Ptr&, const Call&,
                                                      const bool&) { return base::Error(); }),
      "registered twice");
}

TEST(CaveatTest, NewCaveatAndDisplay) {
  Init();
  auto bad = NewCaveat(ExpiryCaveat(), std::string("soon"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(yerror::IDOf(bad.error()), CaveatParamTypeMismatch.ID);

  CaveatDescriptor anyList;
  anyList.Id[0] = 7;
  anyList.ParamType = ydl::TypeOf<std::vector<ydl::Value>>();
  bad = NewCaveat(anyList, std::vector<ydl::Value>{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(yerror::IDOf(bad.error()), CaveatParamAny.ID);

  const Caveat& always = unconstrainedUseCaveat();
  EXPECT_EQ(always.Id, uniqueid::Id{});
  auto bytes = yom::Encode(always);
  ASSERT_TRUE(bytes.ok());
  Caveat back;
  ASSERT_FALSE(yom::Decode(*bytes, &back));
  EXPECT_EQ(back, always);

  auto m1 = NewMethodCaveat({"Get"});
  auto m2 = NewMethodCaveat({"Put"});
  ASSERT_TRUE(m1.ok() && m2.ok());
  EXPECT_NE(m1->digest(SHA256Hash), m2->digest(SHA256Hash));
  EXPECT_EQ(m1->digest(SHA256Hash).size(), 32u);
  EXPECT_EQ(m1->digest(Hash("nope")), "");

  Caveat junk;
  junk.Id = MethodCaveat().Id;
  junk.ParamYom = std::string("\x01\x02\x03", 3);
  EXPECT_EQ(junk.String(), MethodCaveat().Id.String() + "(3 bytes of param)");
  EXPECT_EQ(yerror::IDOf(junk.Validate(Ctx(), *CallAt(base::Now()))), CaveatParamCoding.ID);
  junk.ParamYom.clear();
  EXPECT_EQ(yerror::IDOf(junk.Validate(Ctx(), *CallAt(base::Now()))), CaveatParamCoding.ID);
}

TEST(CaveatTest, StandardValidators) {
  Init();
  base::Time t = base::Date(2030, 5, 1, 12, 0, 0, 0, base::UTCLocation());
  auto expiry = NewExpiryCaveat(t);
  ASSERT_TRUE(expiry.ok());
  EXPECT_FALSE(expiry->Validate(Ctx(), *CallAt(t)));
  base::Error err = expiry->Validate(Ctx(), *CallAt(t.Add(base::Duration::FromNanoseconds(1))));
  EXPECT_EQ(yerror::IDOf(err), CaveatValidation.ID);
  EXPECT_EQ(Inner(err), ExpiryCaveatValidation.ID);

  auto f = NewCaveat(ConstCaveat(), false);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Inner(f->Validate(Ctx(), *CallAt(t))), ConstCaveatValidation.ID);
  EXPECT_FALSE(unconstrainedUseCaveat().Validate(Ctx(), *CallAt(t)));

  auto get = NewMethodCaveat({"Get"});
  auto none = NewMethodCaveat({});
  ASSERT_TRUE(get.ok() && none.ok());
  EXPECT_FALSE(get->Validate(Ctx(), *CallAt(t, "Get")));
  EXPECT_EQ(Inner(get->Validate(Ctx(), *CallAt(t, "get"))), MethodCaveatValidation.ID);
  EXPECT_EQ(Inner(none->Validate(Ctx(), *CallAt(t, "Get"))), MethodCaveatValidation.ID);

  // Peer blessings: the local end's recognized names.
  auto me = NewPrincipal();
  Blessings mine = BlessSelf(*me, "alice");
  ASSERT_FALSE(me->Roots()->Add(me->PublicKey()->MarshalBinary(), BlessingPattern("alice")));
  CallParams p;
  p.LocalPrincipal = me;
  p.LocalBlessings = mine;
  auto call = NewCall(p);
  auto all = NewCaveat(PeerBlessingsCaveat(), std::vector<BlessingPattern>{"..."});
  auto bob = NewCaveat(PeerBlessingsCaveat(), std::vector<BlessingPattern>{"bob"});
  auto alice = NewCaveat(PeerBlessingsCaveat(), std::vector<BlessingPattern>{"bob", "alice"});
  ASSERT_TRUE(all.ok() && bob.ok() && alice.ok());
  EXPECT_FALSE(all->Validate(Ctx(), *CallAt(t)));
  EXPECT_FALSE(alice->Validate(Ctx(), *call));
  err = bob->Validate(Ctx(), *call);
  EXPECT_EQ(Inner(err), PeerBlessingsCaveatValidation.ID);
  EXPECT_NE(err.ToString().find("[alice]"), std::string::npos) << err.ToString();
}

// Third party caveats and discharges.
class DischargeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    discharger_ = NewPrincipal();
    publicKeyThirdPartyCaveatParam p;
    p.Nonce[0] = 1;
    p.DischargerKey = discharger_->PublicKey()->MarshalBinary();
    p.DischargerLocation = "/discharger";
    auto c = NewCaveat(PublicKeyThirdPartyCaveat(), p);
    ASSERT_TRUE(c.ok());
    tpc_ = *c;
    id_ = tpc_.ThirdPartyDetails()->ID();
  }

  // A call presenting the given discharges.
  std::shared_ptr<const Call> WithDischarges(const std::vector<Discharge>& ds, base::Time t) {
    CallParams p;
    p.Timestamp = t;
    p.Method = "Get";
    for (const Discharge& d : ds) p.RemoteDischarges[d.ID()] = d;
    return NewCall(std::move(p));
  }

  std::shared_ptr<Principal> discharger_;
  Caveat tpc_;
  std::string id_;
};

TEST_F(DischargeTest, Identifier) {
  EXPECT_EQ(id_.size(), 44u);
  auto tp = tpc_.ThirdPartyDetails();
  publicKeyThirdPartyCaveatParam p = tp->param();
  EXPECT_EQ(tp->Location(), "/discharger");
  EXPECT_EQ(thirdPartyCaveatID(p), id_);
  p.DischargerLocation = "/elsewhere";
  p.DischargerRequirements.ReportMethod = true;
  EXPECT_EQ(thirdPartyCaveatID(p), id_);
  p.Nonce[1] = 1;
  EXPECT_NE(thirdPartyCaveatID(p), id_);
  p = tp->param();
  p.Caveats.push_back(unconstrainedUseCaveat());
  EXPECT_NE(thirdPartyCaveatID(p), id_);
  p.DischargerKey = "garbage";
  EXPECT_EQ(thirdPartyCaveatID(p), "");
  EXPECT_EQ(yerror::IDOf(discharger(p, nullptr).error()), errCantUnmarshalDischargeKey.ID);
  EXPECT_EQ(NewMethodCaveat({"Get"})->ThirdPartyDetails(), nullptr);

  // Dischargeable checks the embedded restrictions.
  p = tp->param();
  p.Caveats = {*NewMethodCaveat({"Get"})};
  auto restricted = NewPublicKeyThirdPartyCaveat(p);
  EXPECT_FALSE(restricted->Dischargeable(Ctx(), *WithDischarges({}, base::Now())));
  CallParams put;
  put.Method = "Put";
  EXPECT_EQ(yerror::IDOf(restricted->Dischargeable(Ctx(), *NewCall(put))),
            errBadCaveatRestriction.ID);
}

TEST_F(DischargeTest, Validation) {
  base::Time now = base::Date(2030, 1, 1, 0, 0, 0, 0, base::UTCLocation());
  auto exp = NewExpiryCaveat(now);
  ASSERT_TRUE(exp.ok());
  auto good = discharger_->MintDischarge(tpc_, *exp);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->ID(), id_);
  EXPECT_EQ(good->Expiry(), now);

  // Missing, empty, wrong key, expired.
  EXPECT_EQ(Inner(tpc_.Validate(Ctx(), *WithDischarges({}, now))), errMissingDischarge.ID);
  CallParams empty;
  empty.RemoteDischarges[id_] = Discharge();
  EXPECT_EQ(Inner(tpc_.Validate(Ctx(), *NewCall(empty))), errInvalidDischarge.ID);
  auto other = NewPrincipal();
  auto forged = other->MintDischarge(tpc_, *exp);
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(Inner(tpc_.Validate(Ctx(), *WithDischarges({*forged}, now))),
            errBadDischargeSignature.ID);
  base::Error err =
      tpc_.Validate(Ctx(), *WithDischarges({*good}, now.Add(base::Duration::FromNanoseconds(1))));
  EXPECT_EQ(Inner(err), errFailedDischarge.ID);

  // A good one, twice: the second verification comes from the cache.
  EXPECT_FALSE(tpc_.Validate(Ctx(), *WithDischarges({*good}, now)));
  EXPECT_FALSE(tpc_.Validate(Ctx(), *WithDischarges({*good}, now)));

  // Signed for another purpose, or changed after signing.
  PublicKeyDischarge d = *good->publicKey();
  auto sig = discharger_->Sign(dischargeDigest(d, SHA256Hash));
  ASSERT_TRUE(sig.ok());
  PublicKeyDischarge wrongPurpose = d;
  wrongPurpose.Signature = *sig;
  EXPECT_EQ(yerror::IDOf(verifyDischarge(wrongPurpose, Ctx(), *discharger_->PublicKey())),
            errInapproriateDischargeSignature.ID);
  PublicKeyDischarge changed = d;
  changed.Caveats.push_back(unconstrainedUseCaveat());
  EXPECT_EQ(yerror::IDOf(verifyDischarge(changed, Ctx(), *discharger_->PublicKey())),
            errBadDischargeSignature.ID);

  auto wrongKind = discharger_->MintDischarge(*exp, *exp);
  EXPECT_EQ(yerror::IDOf(wrongKind.error()), errCantMintDischarges.ID);
  EXPECT_TRUE(Discharge().YDLIsZero());
  EXPECT_EQ(Discharge().ID(), "");
  EXPECT_TRUE(Discharge().Expiry().IsZero());
}

// A discharge whose caveats include its own third party caveat must not
// send validation round in circles.
TEST_F(DischargeTest, CycleOfDischargesFails) {
  auto self = discharger_->MintDischarge(tpc_, tpc_);
  ASSERT_TRUE(self.ok());
  base::Error err = tpc_.Validate(Ctx(), *WithDischarges({*self}, base::Now()));
  EXPECT_EQ(Inner(err), errFailedDischarge.ID);
  EXPECT_NE(err.ToString().find("cycle"), std::string::npos) << err.ToString();

  // Two caveats whose discharges require each other.
  publicKeyThirdPartyCaveatParam p2 = tpc_.ThirdPartyDetails()->param();
  p2.Nonce[0] = 2;
  auto tpc2 = NewCaveat(PublicKeyThirdPartyCaveat(), p2);
  ASSERT_TRUE(tpc2.ok());
  auto d1 = discharger_->MintDischarge(tpc_, *tpc2);
  auto d2 = discharger_->MintDischarge(*tpc2, tpc_);
  ASSERT_TRUE(d1.ok() && d2.ok());
  err = tpc_.Validate(Ctx(), *WithDischarges({*d1, *d2}, base::Now()));
  EXPECT_EQ(Inner(err), errFailedDischarge.ID);

  // A nested discharge that is present and sound holds.
  auto d2ok = discharger_->MintDischarge(*tpc2, unconstrainedUseCaveat());
  ASSERT_TRUE(d2ok.ok());
  EXPECT_FALSE(tpc_.Validate(Ctx(), *WithDischarges({*d1, *d2ok}, base::Now())));
}

// Nested discharges: a graph of third party caveats whose discharges name
// further caveats, with a counting caveat that shows how often discharges are
// looked at.
class NestedDischargeTest : public DischargeTest {
 protected:
  static std::atomic<int>& Count() {
    static std::atomic<int> n{0};
    return n;
  }

  // A caveat that holds when its parameter is true, and counts each
  // validation.
  static Caveat Counted(bool holds) {
    static const CaveatDescriptor* desc = [] {
      auto* d = new CaveatDescriptor;
      d->Id[0] = 0xc0;
      d->Id[1] = 0x47;
      d->ParamType = ydl::TypeOf<bool>();
      RegisterCaveatValidator<bool>(*d, [](const context::Ptr& ctx, const Call&, const bool& ok) {
        Count()++;
        return ok ? base::Error() : yerror::New(ConstCaveatValidation, ctx);
      });
      return d;
    }();
    return *NewCaveat(*desc, holds);
  }

  // The third party caveat named n, discharged by discharger_.
  Caveat Tpc(uint8_t n) {
    publicKeyThirdPartyCaveatParam p = tpc_.ThirdPartyDetails()->param();
    p.Nonce[0] = 0x80;
    p.Nonce[1] = n;
    return *NewCaveat(PublicKeyThirdPartyCaveat(), p);
  }

  // Presents a discharge for caveat n whose own caveats are cavs (the
  // counting caveat first).
  void Present(uint8_t n, std::vector<Caveat> cavs) {
    cavs.insert(cavs.begin(), Counted(true));
    auto d = discharger_->MintDischarge(Tpc(n), cavs.back(), {cavs.begin(), cavs.end() - 1});
    ASSERT_TRUE(d.ok());
    call_.RemoteDischarges[d->ID()] = *d;
  }

  // The results of one call validating lists, and the discharges looked at.
  std::vector<base::Error> Validate(const std::vector<std::vector<Caveat>>& lists) {
    call_.Timestamp = base::Now();
    Count() = 0;
    return defaultCaveatValidation(Ctx(), *NewCall(call_), lists);
  }

  // Caveats 0..n-1 nested, each discharge naming the next one fanOut times;
  // the last discharge names tail.
  void Nest(uint8_t n, int fanOut, const std::vector<Caveat>& tail = {}) {
    for (uint8_t i = 0; i < n; i++) {
      std::vector<Caveat> cavs(i + 1 < n ? fanOut : 0, Tpc(i + 1));
      if (i + 1 == n) cavs = tail;
      Present(i, cavs);
    }
  }

  CallParams call_;
};

// A peer can name one caveat many times in each discharge; the work must
// follow the number of discharges, not the number of paths through them.
TEST_F(NestedDischargeTest, EachDischargeIsValidatedOncePerCall) {
  Nest(8, 7);  // 7^7 paths to the innermost discharge
  std::vector<base::Error> got = Validate({{Tpc(0)}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]) << got[0].ToString();
  EXPECT_EQ(Count(), 8);

  // Every chain of the call shares the work, successes and failures alike.
  Present(20, {Counted(true), Counted(false)});
  got = Validate({{Tpc(0)}, {Tpc(20)}, {Tpc(0), Tpc(20)}, {Tpc(20)}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0]);
  for (size_t i : {1, 2, 3}) {
    EXPECT_EQ(Inner(got[i]), errFailedDischarge.ID) << i;
    EXPECT_EQ(got[i].ToString(), got[1].ToString()) << i;
  }
  EXPECT_EQ(Count(), 8 + 3);

  // A caveat validated by itself is a call of its own.
  Count() = 0;
  EXPECT_FALSE(Tpc(0).Validate(Ctx(), *NewCall(call_)));
  EXPECT_EQ(Count(), 8);
}

// Discharges nest at most eight deep.
TEST_F(NestedDischargeTest, DepthLimit) {
  Nest(8, 1);
  EXPECT_FALSE(Validate({{Tpc(0)}})[0]);
  Nest(9, 1);
  base::Error err = Validate({{Tpc(0)}})[0];
  EXPECT_EQ(Inner(err), errFailedDischarge.ID);
  EXPECT_NE(err.ToString().find("nested too deeply"), std::string::npos) << err.ToString();
}

// Remembering outcomes changes no answer: a caveat that holds near the top
// of a nesting may fail deep inside one, a cycle fails only where it closes,
// and a failure is the same failure wherever it is met. Each list validated
// in a call of its own is the reference for all of them validated in one.
TEST_F(NestedDischargeTest, SharedWorkKeepsEveryAnswer) {
  // x (10) holds when met at most six deep: its discharge names y (11).
  Nest(7, 2, {Tpc(10)});
  Present(10, {Tpc(11), Tpc(11)});
  Present(11, {});
  // a (12) and b (13) name each other after y; c (14) fails below d (15).
  Present(12, {Tpc(11), Tpc(13)});
  Present(13, {Tpc(12)});
  Present(14, {Tpc(11), Counted(false)});
  Present(15, {Tpc(10), Tpc(14), Tpc(11)});
  Caveat x = Tpc(10), deep = Tpc(0), a = Tpc(12), b = Tpc(13), c = Tpc(14), d = Tpc(15);

  const std::vector<std::vector<std::vector<Caveat>>> calls = {
      {{x}, {deep}, {x}},           {{deep}, {x}, {deep}},   {{a}, {b}, {x, a}},
      {{c}, {d}, {deep}, {d}, {c}}, {{d}, {x}, {c}, {deep}}, {{deep, x}, {x, deep}, {a, x}},
  };
  for (size_t i = 0; i < calls.size(); i++) {
    std::vector<base::Error> got = Validate(calls[i]);
    ASSERT_EQ(got.size(), calls[i].size());
    for (size_t j = 0; j < got.size(); j++) {
      base::Error want = Validate({calls[i][j]})[0];
      EXPECT_EQ(got[j].ToString(), want.ToString()) << "call " << i << " list " << j;
    }
  }
  // The references themselves.
  EXPECT_FALSE(Validate({{x}})[0]);
  EXPECT_NE(Validate({{deep}})[0].ToString().find("nested too deeply"), std::string::npos);
  EXPECT_NE(Validate({{a}})[0].ToString().find("cycle"), std::string::npos);
  EXPECT_EQ(Inner(Validate({{d}})[0]), errFailedDischarge.ID);
}

}  // namespace
}  // namespace y42::security
