/*
 * Checks extension rules, the signing and validation of chains, how digests link certificates, and
 * the signature cache. SelfSigned and Extend build valid chains of one or more certificates; the
 * tests then alter a copy and look for the exact error ID. The signature cache and the
 * verification counter belong to the whole process, so tests that count checks compare against a
 * value read just before. Freshly made keys keep one test's cached digests from answering for
 * another's chains.
 */
#include "y42/security/certificate.h"

#include <gtest/gtest.h>

#include "y42/security/blessings.h"
#include "y42/security/errors.h"
#include "y42/security/init.h"
#include "y42/security/security_testutil.h"

namespace y42::security {
namespace {

using testing::NewSigner;

TEST(CertificateTest, ExtensionRules) {
  Init();
  for (std::string ok : {"a", "a:b", "a$", "a.b", "$a"}) {
    EXPECT_FALSE(validateExtension(ok)) << ok;
  }
  // The table also fixes the order of the rules. ":a::b" breaks both the start and the substring
  // rule and must report the start. "a(...)" holds "(", ")" and "..." and must report "...".
  struct {
    std::string ext;
    const yerror::IDAction* want;
    std::string sub;  // the substring reported, for rule 5
  } bad[] = {
      {"", &errBadBlessingEmptyExtension, ""},
      {":a", &errBadBlessingBadStart, ""},
      {"a:", &errBadBlessingBadEnd, ""},
      {"$", &errBadBlessingExtension, ""},
      {":a::b", &errBadBlessingBadStart, ""},
      {"a(...)", &errBadBlessingBadSubstring, "..."},
      {"a...b", &errBadBlessingBadSubstring, "..."},
      {"a::b", &errBadBlessingBadSubstring, "::"},
      {"a,b", &errBadBlessingBadSubstring, ","},
      {"a@@b", &errBadBlessingBadSubstring, "@@"},
      {"a(b", &errBadBlessingBadSubstring, "("},
      {"a)b", &errBadBlessingBadSubstring, ")"},
      {"a<b", &errBadBlessingBadSubstring, "<"},
      {"a>b", &errBadBlessingBadSubstring, ">"},
      {"a/b", &errBadBlessingBadSubstring, "/"},
  };
  for (const auto& c : bad) {
    base::Error err = validateExtension(c.ext);
    EXPECT_EQ(yerror::IDOf(err), c.want->ID) << c.ext;
    // The ID only says that some substring was bad. The text shows which one, because the format
    // places it as "{3} has {4} as a substring".
    if (!c.sub.empty()) {
      EXPECT_NE(err.ToString().find("has " + c.sub + " as a substring"), std::string::npos)
          << err.ToString();
    }
  }
}

// Builds a root: an empty chain plus a certificate for the signer's own key. It uses EXPECT rather
// than ASSERT because gtest's fatal assertions need a function that returns void.
CertificateChain SelfSigned(const Signer& signer, const std::string& name) {
  auto cert = newUnsignedCertificate(name, *signer.PublicKey(), {});
  EXPECT_TRUE(cert.ok());
  auto c = chainCertificate(signer, {}, *cert);
  EXPECT_TRUE(c.ok());
  return c->chain;
}

// Appends a certificate for key `to`, signed by `by`. The result validates only if `by` holds the
// key of the chain's last certificate.
CertificateChain Extend(const Signer& by, const CertificateChain& chain, const PublicKey& to,
                        const std::string& ext) {
  auto cert = newUnsignedCertificate(ext, to, {});
  EXPECT_TRUE(cert.ok());
  auto c = chainCertificate(by, chain, *cert);
  EXPECT_TRUE(c.ok());
  return c->chain;
}

TEST(CertificateTest, SelfSignedChainValidatesAndResignedFails) {
  auto alice = NewSigner();
  auto mallory = NewSigner();
  CertificateChain chain = SelfSigned(*alice, "alice");
  auto v = validateCertificateChain(chain);
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_TRUE(v->key->Equal(*alice->PublicKey()));
  EXPECT_EQ(v->digest, digestsForCertificateChain(chain).digest);

  // The same certificate signed by another key.
  Certificate cert = chain[0];
  // Signing succeeds although the certificate carries alice's key and mallory signs. The mismatch
  // shows only at validation, where a root is checked against the key it names itself.
  auto resigned = chainCertificate(*mallory, {}, cert);
  ASSERT_TRUE(resigned.ok());
  auto r = validateCertificateChain(resigned->chain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(yerror::IDOf(r.error()), errBadCertSignature.ID);

  // A certificate signed for another purpose.
  CertificateChain wrong = chain;
  // The content digest does not cover the signature, so alice signs exactly the bytes she signed
  // before. The purpose is then the only thing wrong, and it must have its own error rather than
  // count as a bad signature.
  auto sig = alice->Sign("S1", digestsForCertificateChain(chain).contentDigest);
  ASSERT_TRUE(sig.ok());
  wrong[0].Signature = *sig;
  r = validateCertificateChain(wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(yerror::IDOf(r.error()), errInapproriateCertSignature.ID);
  EXPECT_NE(r.error().ToString().find("(for alice)"), std::string::npos);
  EXPECT_NE(r.error().ToString().find("purpose=S1"), std::string::npos);
}

TEST(CertificateTest, DigestsChainEveryByte) {
  auto alice = NewSigner();
  auto phone = NewSigner();
  CertificateChain chain =
      Extend(*alice, SelfSigned(*alice, "alice"), *phone->PublicKey(), "phone");
  std::string d0 = digestsForCertificateChain({chain[0]}).digest;
  std::string d1 = digestsForCertificateChain(chain).digest;
  // One change for each input of the digest: extension, key, caveats and signature.
  std::vector<std::function<void(Certificate*)>> changes = {
      [](Certificate* c) { c->Extension += "x"; },
      [](Certificate* c) { c->PublicKey[5] ^= 1; },
      [](Certificate* c) { c->Caveats.push_back(Caveat()); },
      [](Certificate* c) { c->Signature.R[0] ^= 1; },
  };
  for (auto& change : changes) {
    CertificateChain c0 = chain;
    change(&c0[0]);
    // Certificate 1 hashes in the digest of certificate 0, so a change to the root must show in
    // both digests. A change to certificate 1 must leave the digest of the root alone as it was.
    EXPECT_NE(digestsForCertificateChain({c0[0]}).digest, d0);
    EXPECT_NE(digestsForCertificateChain(c0).digest, d1);
    CertificateChain c1 = chain;
    change(&c1[1]);
    EXPECT_EQ(digestsForCertificateChain({c1[0]}).digest, d0);
    EXPECT_NE(digestsForCertificateChain(c1).digest, d1);
  }
  // Two roots that differ only in their signature share the content digest.
  CertificateChain again = SelfSigned(*alice, "alice");
  // Signing the same content twice is expected to give two different signatures. That moves the
  // full digest but not the content digest, which is computed without the signature.
  EXPECT_NE(digestsForCertificateChain(again).digest, d0);
  EXPECT_EQ(digestsForCertificateChain(again).contentDigest,
            digestsForCertificateChain({chain[0]}).contentDigest);
}

TEST(CertificateTest, CacheSparesRepeatedChecks) {
  auto alice = NewSigner();
  auto phone = NewSigner();
  auto app = NewSigner();
  CertificateChain root = SelfSigned(*alice, "alice");
  CertificateChain two = Extend(*alice, root, *phone->PublicKey(), "phone");
  CertificateChain three = Extend(*phone, two, *app->PublicKey(), "app");

  // Read after the chains are built. The first validation still costs two checks, which shows that
  // signing a chain does not put it in the cache.
  uint64_t before = internal::CertVerifyCountForTest();
  ASSERT_TRUE(validateCertificateChain(two).ok());
  EXPECT_EQ(internal::CertVerifyCountForTest() - before, 2u);
  before = internal::CertVerifyCountForTest();
  ASSERT_TRUE(validateCertificateChain(two).ok());
  EXPECT_EQ(internal::CertVerifyCountForTest() - before, 0u);
  ASSERT_TRUE(validateCertificateChain(three).ok());
  // `before` was last read ahead of the second validation, which added nothing, so the 1 is the
  // check of the "app" certificate alone.
  EXPECT_EQ(internal::CertVerifyCountForTest() - before, 1u);
}

TEST(CertificateTest, CacheIsBounded) {
  sigCache c;
  std::vector<std::string> digests;
  // 1500 digests in a single call exceed the limit of 1024 by 476, so the trimming has to drop
  // many entries at once.
  for (int i = 0; i < 1500; i++) digests.push_back("digest" + std::to_string(i));
  c.cache(digests);
  EXPECT_EQ(c.size(), sigCache::kMaxKeys);
  EXPECT_FALSE(c.verify(""));
  c.cache({""});
  EXPECT_EQ(c.size(), sigCache::kMaxKeys);
  // Disabling must leave the cache empty: the 1024 entries are gone and "x" is not recorded.
  // Recording works again only after enable().
  c.disable();
  c.cache({"x"});
  EXPECT_EQ(c.size(), 0u);
  c.enable();
  c.cache({"x"});
  EXPECT_TRUE(c.verify("x"));
}

// An attacker holds a validated (cached) self-signed chain of its own and
// puts a fake root before it that carries a recognized root's key and names
// no known hash. The fake root must not make the cached chain's digest come
// out unchained, and the chain must be refused.
TEST(CertificateTest, ForgedRootThroughTheCacheIsRefused) {
  auto victim_root = NewSigner();
  auto mallory = NewSigner();
  CertificateChain own = SelfSigned(*mallory, "mallory");
  ASSERT_TRUE(validateCertificateChain(own).ok());  // now cached

  Certificate fake;
  fake.Extension = "trusted";
  fake.PublicKey = victim_root->PublicKey()->MarshalBinary();
  fake.Signature.Purpose = std::string(blessPurpose);
  fake.Signature.Hash = "NOSUCHHASH";
  // Placeholder bytes are enough, since the unknown hash must get the chain refused before a
  // signature is checked.
  fake.Signature.R = "x";
  fake.Signature.S = "y";
  CertificateChain forged = {fake, own[0]};
  uint64_t before = internal::CertVerifyCountForTest();
  auto r = validateCertificateChain(forged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(yerror::IDOf(r.error()), errBadCertSignature.ID);
  // An unchanged counter shows that the refusal came without a single signature verification.
  EXPECT_EQ(internal::CertVerifyCountForTest(), before);

  // With a known hash the fake root still chains its digest into the next
  // certificate, so the cached digest is not found and the check fails.
  forged[0].Signature.Hash = "SHA256";
  r = validateCertificateChain(forged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(yerror::IDOf(r.error()), errBadCertSignature.ID);

  // Through blessings as well.
  WireBlessings wire;
  wire.CertificateChains = {forged};
  Blessings b;
  // A base::Error tests true when it holds an error. The output must also stay zero, so that a
  // refused wire form leaves no usable blessings behind.
  EXPECT_TRUE(WireBlessingsToNative(wire, &b));
  EXPECT_TRUE(b.IsZero());
}

TEST(CertificateTest, ChainCertificateMatchesValidation) {
  // The hash follows the signer's key: a P384 key signs under SHA384. Signing and validation must
  // agree on the digest under that hash too.
  auto alice = NewSigner(Curve::P384);
  auto cert = newUnsignedCertificate("alice", *alice->PublicKey(), {});
  ASSERT_TRUE(cert.ok());
  auto c = chainCertificate(*alice, {}, *cert);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->chain.size(), 1u);
  auto v = validateCertificateChain(c->chain);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->digest, c->digest);
  EXPECT_EQ(c->chain[0].Signature.Hash, "SHA384");
}

// A chain that cannot be digested (a certificate naming no known hash) gives
// nothing to sign: chaining onto it fails, and leaves no chain behind.
TEST(CertificateTest, ChainCertificateRefusesUndigestibleChain) {
  auto alice = NewSigner();
  auto bob = NewSigner();
  CertificateChain chain = Extend(*alice, SelfSigned(*alice, "alice"), *bob->PublicKey(), "bob");
  auto cert = newUnsignedCertificate("phone", *NewSigner()->PublicKey(), {});
  ASSERT_TRUE(cert.ok());
  // Breaks the root and the last certificate in turn. A broken root counts as well, because its
  // missing digest leaves the next certificate nothing to chain to. "sha256" shows that hash names
  // are case sensitive.
  for (size_t i : {0, 1}) {
    for (const char* hash : {"", "sha256", "MD5"}) {
      CertificateChain broken = chain;
      broken[i].Signature.Hash = hash;
      ASSERT_TRUE(digestsForCertificateChain(broken).digest.empty());
      auto c = chainCertificate(*bob, broken, *cert);
      // The streamed text is evaluated only if the assertion fails, which is when c holds a value,
      // so reading c->digest there is valid.
      ASSERT_FALSE(c.ok()) << i << " " << hash << ": digest " << c->digest.size() << " bytes";
      EXPECT_EQ(yerror::IDOf(c.error()), errSignCantHash.ID);
      // The error must name the hash found in the broken certificate, not the one bob's key would
      // use. For the empty name this matches just the words before it.
      EXPECT_NE(c.error().ToString().find(std::string("hashing function ") + hash),
                std::string::npos)
          << c.error().ToString();
    }
  }
  // The same signer and certificate on the unbroken chain succeed, so the failures above come from
  // the hash name alone.
  auto c = chainCertificate(*bob, chain, *cert);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->digest, digestsForCertificateChain(c->chain).digest);
  EXPECT_FALSE(c->digest.empty());
}

}  // namespace
}  // namespace y42::security
