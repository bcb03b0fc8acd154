/*
 * Tests blessing sets and blessing patterns through their public functions. The blessing tests
 * create fresh principals, bless keys with the test helpers, and check names, identifiers and
 * error IDs after wire conversion and union. The pattern tests are tables of literal patterns with
 * the names or results expected for each. In most checks on a base::Error, EXPECT_FALSE means
 * success, since an error converts to true only when it is set.
 */
#include "y42/security/blessings.h"

#include <gtest/gtest.h>

#include "y42/security/caveat.h"
#include "y42/security/certificate.h"
#include "y42/security/errors.h"
#include "y42/security/init.h"
#include "y42/security/pattern.h"
#include "y42/security/security_testutil.h"
#include "y42/yom/oneshot.h"

namespace y42::security {
namespace {

using testing::Bless;
using testing::BlessSelf;
using testing::NewPrincipal;
using testing::Union;

WireBlessings Wire(const Blessings& b) {
  WireBlessings w;
  EXPECT_FALSE(WireBlessingsFromNative(&w, b));
  return w;
}

// Covers the three kinds of set in turn: zero, nameless and named. The zero set has no chains on
// the wire and no key after reading, while the nameless one has no name but does have a key and an
// identifier.
TEST(BlessingsTest, WireConversion) {
  Init();
  Blessings zero;
  EXPECT_FALSE(WireBlessingsToNative(WireBlessings(), &zero));
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(Wire(zero).CertificateChains.empty());

  auto alice = NewPrincipal();
  auto nameless = NamelessBlessing(alice->PublicKey());
  ASSERT_TRUE(nameless.ok());
  Blessings back;
  // The counter is read before the conversion and must not move, which shows that a nameless set
  // is accepted without verifying a certificate.
  uint64_t before = internal::CertVerifyCountForTest();
  ASSERT_FALSE(WireBlessingsToNative(Wire(*nameless), &back));
  EXPECT_EQ(internal::CertVerifyCountForTest(), before);
  EXPECT_FALSE(back.IsZero());
  EXPECT_EQ(back.String(), "");
  EXPECT_FALSE(back.UniqueID().empty());
  EXPECT_TRUE(back.Equivalent(*nameless));

  // Blessings travel as their wire record and are checked when read.
  Blessings self = BlessSelf(*alice, "alice");
  auto bytes = yom::Encode(self);
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
  Blessings decoded;
  ASSERT_FALSE(yom::Decode(*bytes, &decoded));
  EXPECT_TRUE(decoded.Equivalent(self));
  EXPECT_EQ(decoded.String(), "alice");
}

TEST(BlessingsTest, WireRefusals) {
  auto alice = NewPrincipal();
  auto bob = NewPrincipal();
  Blessings a = BlessSelf(*alice, "alice");
  Blessings b = BlessSelf(*bob, "bob");

  // dst starts as a valid set so that the test can tell whether a refused record has overwritten
  // it.
  Blessings dst = a;
  WireBlessings w = Wire(a);
  w.CertificateChains.push_back({});
  base::Error err = WireBlessingsToNative(w, &dst);
  EXPECT_EQ(yerror::IDOf(err), errEmptyChain.ID);
  EXPECT_TRUE(dst.Equivalent(a));  // unchanged

  w = Wire(a);
  // An empty chain in first place is caught by the check ahead of validation, whereas the appended
  // one above is caught in the loop.
  w.CertificateChains.insert(w.CertificateChains.begin(), CertificateChain{});
  EXPECT_EQ(yerror::IDOf(WireBlessingsToNative(w, &dst)), errEmptyChain.ID);

  // A first chain that fails is reported before an empty later chain.
  w = Wire(a);
  // Flipping one bit of the signature leaves the record well formed, so only signature
  // verification can refuse it. The empty chain added next would give errEmptyChain if it were
  // looked at first.
  w.CertificateChains[0][0].Signature.R[0] ^= 1;
  w.CertificateChains.push_back({});
  EXPECT_EQ(yerror::IDOf(WireBlessingsToNative(w, &dst)), errBadCertSignature.ID);

  w = Wire(a);
  // Both chains are valid on their own; they are refused together because alice's and bob's
  // certificates end in different keys.
  w.CertificateChains.push_back(Wire(b).CertificateChains[0]);
  EXPECT_EQ(yerror::IDOf(WireBlessingsToNative(w, &dst)), errMultiplePublicKeys.ID);
}

// Both phone and justBob are bound to the key of me, which is what allows their union, although
// alice signed one and bob the other.
TEST(BlessingsTest, UnionOrderAndIdentity) {
  auto alice = NewPrincipal();
  auto bob = NewPrincipal();
  auto me = NewPrincipal();
  Blessings a = BlessSelf(*alice, "alice");
  Blessings b = BlessSelf(*bob, "bob");
  Blessings phone = Bless(*alice, me->PublicKey(), a, "phone");
  Blessings justBob = Bless(*bob, me->PublicKey(), b, "me");

  Blessings u1 = Union({phone, justBob});
  EXPECT_EQ(u1.String(), "alice:phone,bob:me");
  Blessings u2 = Union({justBob, phone});
  EXPECT_EQ(u2.String(), "alice:phone,bob:me");
  // The inputs were given in opposite orders, and equal identifiers show that the chains and their
  // digests were sorted together.
  EXPECT_TRUE(u1.Equivalent(u2));

  // Shorter chains first.
  Blessings mine = BlessSelf(*me, "zed");
  EXPECT_EQ(Union({phone, mine}).String(), "zed,alice:phone");

  // A zero set in front returns the next set unchanged; behind, the chains
  // are sorted and the identifier recomputed.
  Blessings unsorted = Union({phone, mine});
  EXPECT_TRUE(Union({Blessings(), phone}).Equivalent(phone));
  EXPECT_TRUE(Union({unsorted, Blessings()}).Equivalent(unsorted));

  // Another key.
  auto bad = UnionOfBlessings({phone, a});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(yerror::IDOf(bad.error()), errInvalidUnion.ID);

  // Nameless sets: skipped after the first position, binding in the first.
  auto nl = NamelessBlessing(bob->PublicKey());
  ASSERT_TRUE(nl.ok());
  EXPECT_EQ(Union({phone, *nl}).String(), "alice:phone");
  // The leading nameless set supplies bob's key as the one to match, and phone is bound to a
  // different key.
  EXPECT_FALSE(UnionOfBlessings({*nl, phone}).ok());
  auto nl2 = NamelessBlessing(alice->PublicKey());
  // The zero set is skipped and only nameless sets remain, so the first of them comes back
  // although the second holds another key.
  EXPECT_TRUE(Union({Blessings(), *nl, *nl2}).Equivalent(*nl));

  EXPECT_TRUE(u1.CouldHaveNames({}));
  EXPECT_TRUE(u1.CouldHaveNames({"bob:me", "alice:phone"}));
  // The bare name alice is only a prefix of the claimed name alice:phone, and prefixes do not
  // count.
  EXPECT_FALSE(u1.CouldHaveNames({"alice"}));
}

TEST(BlessingsTest, ExpiryAndRejectedText) {
  auto alice = NewPrincipal();
  auto me = NewPrincipal();
  base::Time nine = base::Date(2030, 1, 1, 9, 0, 0, 0, base::UTCLocation());
  base::Time ten = base::Date(2030, 1, 1, 10, 0, 0, 0, base::UTCLocation());
  auto c9 = NewExpiryCaveat(nine);
  auto c10 = NewExpiryCaveat(ten);
  ASSERT_TRUE(c9.ok() && c10.ok());
  Blessings a = BlessSelf(*alice, "alice", {*c10});
  Blessings b = Bless(*alice, me->PublicKey(), a, "phone", {*c9});
  // The chain of b carries the 10:00 caveat on alice's certificate and the 9:00 one on the phone
  // certificate, and the earlier limit wins.
  EXPECT_EQ(b.Expiry(), nine);
  EXPECT_TRUE(BlessSelf(*alice, "x").Expiry().IsZero());

  // The name is quoted and escaped in the text, and an unset error prints as <nil>.
  RejectedBlessing r{"a\"b", base::Error()};
  EXPECT_EQ(r.String(), "{\"a\\\"b\": <nil>}");
  RejectedBlessing e{"x\n", base::NewError("bad")};
  EXPECT_EQ(e.String(), "{\"x\\n\": bad}");
}

TEST(PatternTest, Matching) {
  // In each row the names under yes must match and those under no must not. Extension works on
  // whole components, so a matches a:b but not ab, and a closing $ rules out extensions. The
  // invalid pattern a/b does not match even the identical name.
  struct {
    std::string pattern;
    std::vector<std::string> yes, no;
  } cases[] = {
      {"...", {"", "a", "a:b"}, {}}, {"a", {"a", "a:b", "a:b:c", "a:"}, {"ab", "b:a", ""}},
      {"a:$", {"a"}, {"a:b", "ab"}}, {"a:b:$", {"a:b"}, {"a", "a:b:c"}},
      {"$", {}, {"", "$", "a"}},     {":$", {}, {"", "a"}},
      {"", {}, {"", "a"}},           {"a/b", {}, {"a/b"}},
  };
  for (const auto& c : cases) {
    BlessingPattern p(c.pattern);
    for (const auto& n : c.yes) EXPECT_TRUE(p.MatchedBy(n)) << c.pattern << " " << n;
    for (const auto& n : c.no) EXPECT_FALSE(p.MatchedBy(n)) << c.pattern << " " << n;
  }
  // Only the pattern ... accepts a caller with no names at all.
  EXPECT_TRUE(BlessingPattern("...").MatchedBy(std::vector<std::string>{}));
  EXPECT_FALSE(BlessingPattern("a").MatchedBy(std::vector<std::string>{}));

  // A $ is special only as a whole last component: a$ is an ordinary name, while a:$:b is invalid.
  for (std::string v : {"...", "a", "a:b", "a$", "a$:$", "$", ":$", "a:$"}) {
    EXPECT_TRUE(BlessingPattern(v).IsValid()) << v;
  }
  for (std::string v : {"", "a:", ":a", "a::b", "a:...:b", "a/b", "a:$:b", "...:$"}) {
    EXPECT_FALSE(BlessingPattern(v).IsValid()) << v;
  }
  // An empty pattern becomes $ alone, and one that already ends in $ is left unchanged, so the
  // call can be repeated on such a pattern.
  EXPECT_EQ(BlessingPattern("").MakeNonExtendable(), "$");
  EXPECT_EQ(BlessingPattern("a").MakeNonExtendable(), "a:$");
  EXPECT_EQ(BlessingPattern("a:$").MakeNonExtendable(), "a:$");
  EXPECT_EQ(BlessingPattern("...").MakeNonExtendable(), "...:$");

  using P = std::vector<BlessingPattern>;
  EXPECT_EQ(BlessingPattern("a").PrefixPatterns(), (P{"a"}));
  EXPECT_EQ(BlessingPattern("a:b").PrefixPatterns(), (P{"a:$", "a:b"}));
  EXPECT_EQ(BlessingPattern("a:$").PrefixPatterns(), (P{"a:$"}));
  EXPECT_EQ(BlessingPattern("").PrefixPatterns(), (P{""}));
  // Each shorter prefix is closed with $ so that it matches that exact name only; the full pattern
  // comes last, in its original form.
  EXPECT_EQ(BlessingPattern("a:b:c").PrefixPatterns(), (P{"a:$", "a:b:$", "a:b:c"}));
  EXPECT_EQ(BlessingPattern("a:b:c:$").PrefixPatterns(), (P{"a:$", "a:b:$", "a:b:c:$"}));
  EXPECT_EQ(BlessingPattern("$").PrefixPatterns(), (P{"$"}));
}

// The pattern is cut out of the name wherever it stands, so a leading address such as /h:1 stays
// in the rest. A component that merely starts with __ is not a pattern.
TEST(PatternTest, SplitPatternName) {
  struct {
    std::string in, pattern, rest;
  } cases[] = {
      {"__(a:b)/x//y", "a:b", "x/y"},
      {"__(a:b)", "a:b", ""},
      {"/h:1/__(a:b)/x", "a:b", "/h:1/x"},
      {"x/y", "", "x/y"},
      {"__a/x", "", "__a/x"},
      {"__()/x", "", "x"},
  };
  for (const auto& c : cases) {
    auto [p, rest] = SplitPatternName(c.in);
    EXPECT_EQ(p, c.pattern) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

}  // namespace
}  // namespace y42::security
