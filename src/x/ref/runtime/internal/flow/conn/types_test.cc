/*
 * Passes blessings-flow messages through yom encoding and back, and checks that the variant, its
 * keys and its contents survive. The fixture's roundTrip does both steps for the first two tests.
 * The last test calls yom itself, because it changes the encoded bytes in between and expects the
 * decode to fail.
 */
#include "x/ref/runtime/internal/flow/conn/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "y42/security/security_testutil.h"
#include "y42/yom/oneshot.h"

namespace x::ref::runtime::internal::flow::conn {
namespace {

namespace security = ::y42::security;
namespace yom = ::y42::yom;
using ::x::ref::lib::security::bcrypter::WireCiphertext;

class BlessingsFlowMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }

  static BlessingsFlowMessage roundTrip(const BlessingsFlowMessage& m) {
    base::Result<std::string> bytes = yom::Encode(m);
    // gtest's ASSERT macros need a function returning void, so a failed encode is only recorded
    // here and value_or below supplies something to decode.
    EXPECT_TRUE(bytes.ok()) << bytes.error().ToString();
    // Starts as the last variant (index 3), not the default (index 0), so a decode that left the
    // target untouched would show up for the other variants.
    BlessingsFlowMessage back = BlessingsFlowMessageEncryptedDischarges{};
    base::Error err = yom::Decode(bytes.value_or(""), &back);
    EXPECT_TRUE(err.ok()) << err.ToString();
    return back;
  }
};

TEST_F(BlessingsFlowMessageTest, EveryVariantRoundTrips) {
  std::shared_ptr<security::Principal> p = security::testing::NewPrincipal();
  security::Blessings alice = security::testing::BlessSelf(*p, "alice");
  security::PublicKeyDischarge pd;
  pd.ThirdPartyCaveatId = "tpc";
  security::Discharge d(pd);
  // The explicit length 2 keeps the leading NUL byte; built from the literal alone, the string
  // would end before it and be empty.
  WireCiphertext ct{.PatternId = std::string(16, '\x01'),
                    .Bytes = {{std::string(16, '\x02'), std::string("\x00\xff", 2)}}};
  struct Case {
    BlessingsFlowMessage m;
    // Position in the YDL_UNION list, counted from 0: EncryptedBlessings stands third, so its
    // index is 2.
    int64_t index;
    std::string name;
  };
  const std::vector<Case> cases = {
      {BlessingsFlowMessageBlessings{{.Blessings = alice, .BKey = 2}}, 0, "Blessings"},
      {BlessingsFlowMessageDischarges{{.Discharges = {}, .DKey = 3, .BKey = 1}}, 1, "Discharges"},
      {BlessingsFlowMessageDischarges{{.Discharges = {d, d}, .DKey = 4, .BKey = 0}}, 1,
       "Discharges"},
      {BlessingsFlowMessageEncryptedBlessings{{.Ciphertexts = {ct, ct}, .BKey = 5}}, 2,
       "EncryptedBlessings"},
      {BlessingsFlowMessageEncryptedDischarges{{.Ciphertexts = {ct}, .DKey = 6, .BKey = 7}}, 3,
       "EncryptedDischarges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlessingsFlowMessage back = roundTrip(c.m);
    EXPECT_EQ(back.Index(), c.index);
    EXPECT_EQ(back.Name(), c.name);
    EXPECT_TRUE(back == c.m) << base::Sprintf("%+v", back);
  }
  // An absent discharge travels as the wire union's zero value and comes
  // back as a discharge of nothing, in its place in the list.
  BlessingsFlowMessage absent = roundTrip(BlessingsFlowMessageDischarges{
      {.Discharges = {security::Discharge(), d}, .DKey = 1, .BKey = 1}});
  const auto* ads = absent.Get<BlessingsFlowMessageDischarges>();
  ASSERT_NE(ads, nullptr);
  // The size must hold before the elements are indexed, so a mismatch ends the test here.
  ASSERT_EQ(ads->Value.Discharges.size(), 2u);
  EXPECT_EQ(ads->Value.Discharges[0].ID(), "");
  EXPECT_EQ(ads->Value.Discharges[1], d);
  // The keys of the empty discharges message survive on their own.
  BlessingsFlowMessage empty =
      roundTrip(BlessingsFlowMessageDischarges{{.Discharges = {}, .DKey = 3, .BKey = 1}});
  const auto* ds = empty.Get<BlessingsFlowMessageDischarges>();
  ASSERT_NE(ds, nullptr);
  EXPECT_TRUE(ds->Value.Discharges.empty());
  EXPECT_EQ(ds->Value.DKey, 3u);
  EXPECT_EQ(ds->Value.BKey, 1u);
}

// Zero needs both the first variant and a zero value inside it: BKey = 1 breaks the second
// condition, and an empty Discharges message breaks the first.
TEST_F(BlessingsFlowMessageTest, ZeroIsBlessingsVariantWithNothing) {
  EXPECT_TRUE(BlessingsFlowMessage().YDLIsZero());
  EXPECT_EQ(BlessingsFlowMessage().Index(), 0);
  EXPECT_TRUE(BlessingsFlowMessage(BlessingsFlowMessageBlessings{}).YDLIsZero());
  EXPECT_FALSE(BlessingsFlowMessage(BlessingsFlowMessageBlessings{{.Blessings = {}, .BKey = 1}})
                   .YDLIsZero());
  EXPECT_FALSE(BlessingsFlowMessage(BlessingsFlowMessageDischarges{}).YDLIsZero());
  // roundTrip decodes into an EncryptedDischarges message, so this also shows that decoding a zero
  // message resets a target that held another variant.
  BlessingsFlowMessage back = roundTrip(BlessingsFlowMessage());
  EXPECT_TRUE(back.YDLIsZero());
}

// A peer cannot announce blessings whose signatures do not hold: reading
// them back into blessings verifies every chain.
TEST_F(BlessingsFlowMessageTest, UnverifiableBlessingsAreRefused) {
  std::shared_ptr<security::Principal> p = security::testing::NewPrincipal();
  security::Blessings alice = security::testing::BlessSelf(*p, "alice");
  security::WireBlessings wire;
  ASSERT_TRUE(security::WireBlessingsFromNative(&wire, alice).ok());
  const std::string r = wire.CertificateChains.at(0).at(0).Signature.R;
  // A value this long is very unlikely to occur elsewhere in the encoding by chance, so the search
  // below finds the signature itself.
  ASSERT_GE(r.size(), 16u);

  base::Result<std::string> bytes =
      yom::Encode(BlessingsFlowMessage(BlessingsFlowMessageBlessings{{.Blessings = alice}}));
  ASSERT_TRUE(bytes.ok());
  std::string tampered = *bytes;
  size_t at = tampered.find(r);
  ASSERT_NE(at, std::string::npos);
  // Flips the lowest bit of R's last byte. The length stays the same, so the encoding keeps its
  // layout and only the signature value differs.
  tampered[at + r.size() - 1] ^= 1;

  BlessingsFlowMessage back;
  // The untouched bytes must decode first; otherwise the refusal below could have a cause other
  // than the flipped bit.
  EXPECT_TRUE(yom::Decode(*bytes, &back).ok());
  EXPECT_FALSE(yom::Decode(tampered, &back).ok());
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
