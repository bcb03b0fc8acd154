/*
 * Runs both schemes through one parameterized fixture and checks encryption, decryption,
 * marshalling and the sharing of a key between threads. For each of its tests the fixture installs
 * a random source that can hand out a fixed sigma, and restores the earlier source afterwards.
 * Masters and Alice's key come from ibe_testutil, are built once per scheme and are then shared by
 * the fixture's tests. The byte offsets follow from the ciphertext layout: 32 bytes of masked
 * sigma, 64 of B, 64 of C1, then the secretbox.
 */
#include "x/lib/ibe/ibe.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "x/lib/ibe/ibe_testutil.h"

namespace x::lib::ibe {
namespace {

// Counts the draws from the random source; sigma is the given bytes when
// set, random otherwise.
class IbeTest : public ::testing::TestWithParam<Scheme> {
 protected:
  // The lambda holds this, so TearDown must put the old source back before the fixture goes away;
  // otherwise a later draw would touch a dead object.
  void SetUp() override {
    old_ = SetRandomSource([this](std::span<uint8_t> out) {
      draws_++;
      if (!sigma_.empty()) {
        // Copies as many bytes as the caller asks for, so a fixed sigma_ must be at least that
        // long; the tests set 32.
        std::memcpy(out.data(), sigma_.data(), out.size());
      } else {
        RAND_bytes(out.data(), static_cast<int>(out.size()));
      }
      return base::Error();
    });
  }
  // Also undoes a replacement made inside a test body, since old_ is the source from before SetUp.
  void TearDown() override { SetRandomSource(old_); }

  // Both masters are built on the first call, whichever scheme runs first, and are not freed;
  // later calls only pick by the scheme under test.
  static const TestMaster& Master() {
    static const TestMaster* m[2] = {new TestMaster(TestSetup(Scheme::kBB1, "m")),
                                     new TestMaster(TestSetup(Scheme::kBB2, "m"))};
    return *m[GetParam() == Scheme::kBB1 ? 0 : 1];
  }
  // The same schemes under another seed, so the secrets differ and a key from here must not open
  // what Master() encrypted.
  static const TestMaster& Other() {
    static const TestMaster* m[2] = {new TestMaster(TestSetup(Scheme::kBB1, "other")),
                                     new TestMaster(TestSetup(Scheme::kBB2, "other"))};
    return *m[GetParam() == Scheme::kBB1 ? 0 : 1];
  }
  static std::shared_ptr<const PrivateKey> Alice() {
    static std::shared_ptr<const PrivateKey> k[2];
    int i = GetParam() == Scheme::kBB1 ? 0 : 1;
    // Extracted on first use for each scheme and kept, so tests under one scheme share a key
    // object.
    if (!k[i]) k[i] = TestExtract(Master(), "alice");
    return k[i];
  }

  std::string Encrypt(const Params& p, std::string_view id, std::string_view m) {
    std::string c(m.size() + p.CiphertextOverhead(), '\0');
    base::Error err = p.Encrypt(id, m, c);
    EXPECT_TRUE(err.ok()) << err.ToString();
    return c;
  }

  static base::Result<std::string> Decrypt(const PrivateKey& k, std::string_view c) {
    // Without the guard a ciphertext under 176 bytes would make the subtraction wrap to a huge
    // size; such input gets an empty buffer instead.
    std::string m(c.size() < 176 ? 0 : c.size() - 176, '\0');
    if (base::Error err = k.Decrypt(c, m)) return err;
    return m;
  }

  RandomSource old_;
  std::atomic<int> draws_{0};
  std::string sigma_;
};

const std::string kMessage = "thirty-two bytes of the message!";

TEST_P(IbeTest, EncryptDecrypt) {
  const Params& p = *Master().params;
  EXPECT_EQ(p.CiphertextOverhead(), 176u);
  ASSERT_EQ(kMessage.size(), 32u);
  // The empty message is the boundary: its ciphertext is just the 176 bytes of overhead, while
  // 1000 bytes give 1176.
  for (std::string m : {kMessage, std::string(), std::string(1000, 'x')}) {
    std::string c = Encrypt(p, "alice", m);
    EXPECT_EQ(c.size(), m.size() + 176);
    base::Result<std::string> got = Decrypt(*Alice(), c);
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(*got, m);
  }
  EXPECT_EQ(Encrypt(p, "alice", kMessage).size(), 208u);
}

TEST_P(IbeTest, SizesCheckedBeforeAnyDraw) {
  const Params& p = *Master().params;
  // One byte below and one above the right size, 32 + 176 = 208. Both directions must report the
  // same text.
  for (size_t size : {207u, 209u}) {
    std::string c(size, '\0');
    EXPECT_EQ(p.Encrypt("alice", kMessage, c).ToString(),
              "provided plaintext and ciphertext are of sizes (32, " + std::to_string(size) +
                  "), ciphertext size should be 208");
    std::string m(32, '\0');
    EXPECT_EQ(Alice()->Decrypt(std::string(size, '\0'), m).ToString(),
              "provided plaintext and ciphertext are of sizes (32, " + std::to_string(size) +
                  "), ciphertext size should be 208");
  }
  // Encrypt must refuse the sizes before it asks for sigma, so the counting source has seen
  // nothing.
  EXPECT_EQ(draws_.load(), 0);
  // The random source's failure comes back unchanged.
  SetRandomSource([](std::span<uint8_t>) { return base::NewError("no entropy"); });
  // The buffer has the right size here, so Encrypt gets past the size check and reaches the
  // failing source.
  std::string c(208, '\0');
  EXPECT_EQ(p.Encrypt("alice", kMessage, c).ToString(), "no entropy");
}

// One draw per encryption is enough to change each part, because the scalar, the pad and the
// secretbox key all follow from sigma.
TEST_P(IbeTest, EncryptionsDifferInEveryPart) {
  const Params& p = *Master().params;
  std::string c1 = Encrypt(p, "alice", kMessage), c2 = Encrypt(p, "alice", kMessage);
  EXPECT_EQ(draws_.load(), 2);
  struct Part {
    size_t off, len;
  } parts[] = {{0, 32}, {32, 64}, {96, 64}, {160, 48}};
  for (auto [off, len] : parts) EXPECT_NE(c1.substr(off, len), c2.substr(off, len)) << off;
}

TEST_P(IbeTest, AnyDamageIsInvalidCiphertext) {
  const Params& p = *Master().params;
  std::string c = Encrypt(p, "alice", kMessage);
  // Flips the lowest bit of each of the 208 bytes in turn; whichever check catches the damage, the
  // text must be the same.
  for (size_t i = 0; i < c.size(); i++) {
    std::string bad = c;
    bad[i] ^= 0x01;
    // Filled with 'z' first, so that zeros afterwards show that Decrypt wiped the buffer and did
    // not just leave it alone.
    std::string m(32, 'z');
    EXPECT_EQ(Alice()->Decrypt(bad, m).ToString(), "invalid ciphertext") << i;
    EXPECT_EQ(m, std::string(32, '\0')) << i;
  }
  // Keys of another identity, or of other parameters.
  EXPECT_EQ(Decrypt(*TestExtract(Master(), "bob"), c).error().ToString(), "invalid ciphertext");
  EXPECT_EQ(Decrypt(*TestExtract(Other(), "alice"), c).error().ToString(), "invalid ciphertext");
}

// SHA-256 of a kind byte followed by the data, computed apart from the module. The kind keeps the
// uses separate: 2 gives the secretbox key from sigma, 3 the pad from the pairing value.
std::string H(uint8_t kind, std::string_view data) {
  std::string in = std::string(1, static_cast<char>(kind)) + std::string(data);
  std::string out(32, '\0');
  crypto_hash_sha256(reinterpret_cast<uint8_t*>(out.data()),
                     reinterpret_cast<const uint8_t*>(in.data()), in.size());
  return out;
}

// A ciphertext whose secretbox opens under the key but whose B is not the
// one sigma and the message give: the check after opening must refuse it
// and leave no plaintext behind.
TEST_P(IbeTest, FailedEncapsulationCheckLeavesNoPlaintext) {
  const TestMaster& master = Master();
  std::string sigma(32, '\x5a');
  // The same scalar goes into B, C1 and the pad, so the key still recovers the pad and sigma; only
  // the scalar's derivation from sigma and the message is broken.
  bn256::Scalar wrong = TestScalar("wrong s");
  bn256::Scalar hid = HashIdentity("alice");
  bn256::G1 g = bn256::G1::Generator(), B, C1;
  bn256::GT v;
  if (GetParam() == Scheme::kBB1) {
    // The cast holds because Master() picks parameters of the scheme being tested.
    auto& p = static_cast<const bb1params&>(*master.params);
    B = g.Mul(wrong);
    C1 = p.g1.Mul(hid).Add(p.h).Mul(wrong);
    v = p.v;
  } else {
    auto& p = static_cast<const bb2params&>(*master.params);
    B = p.Y.Mul(wrong);
    // In BB2 the scalar s multiplies Y for B and hid G + X for C1, where BB1 uses G and hid g1 +
    // h.
    C1 = g.Mul(hid).Add(p.X).Mul(wrong);
    v = p.v;
  }
  std::string pad = H(3, v.Exp(wrong).Marshal());
  std::string a(32, '\0');
  for (int i = 0; i < 32; i++) a[i] = static_cast<char>(sigma[i] ^ pad[i]);
  std::string key = H(2, sigma);
  std::string box(16 + kMessage.size(), '\0');
  // The comparison with good below holds only if the module seals with this same nonce.
  uint8_t nonce[24] = {};
  crypto_secretbox_easy(reinterpret_cast<uint8_t*>(box.data()),
                        reinterpret_cast<const uint8_t*>(kMessage.data()), kMessage.size(), nonce,
                        reinterpret_cast<const uint8_t*>(key.data()));
  std::string c = a + B.Marshal() + C1.Marshal() + box;
  std::string m(32, '\0');
  EXPECT_EQ(Alice()->Decrypt(c, m).ToString(), "invalid ciphertext");
  EXPECT_EQ(m, std::string(32, '\0'));

  // The same construction with the right s decrypts: the box did open.
  sigma_ = sigma;
  // Fixing sigma fixes the secretbox key, so the module's box must equal the handmade one byte for
  // byte, although B and C1 come from another scalar.
  std::string good = Encrypt(*master.params, "alice", kMessage);
  EXPECT_EQ(good.substr(160), box);
  EXPECT_EQ(*Decrypt(*Alice(), good), kMessage);
}

TEST_P(IbeTest, MarshalRoundTrip) {
  bool bb1 = GetParam() == Scheme::kBB1;
  base::Result<std::string> pm = MarshalParams(*Master().params);
  base::Result<std::string> km = MarshalPrivateKey(*Alice());
  ASSERT_TRUE(pm.ok() && km.ok());
  // After 3 header bytes BB1 has 64 + 64 + 128 + 128 + 384 = 768 bytes and BB2 has 64 + 64 + 384 =
  // 512.
  EXPECT_EQ(pm->size(), bb1 ? 771u : 515u);
  // BB1 holds two G2 points, 3 + 2 * 128; BB2 holds a 32-byte r and one G2 point, 3 + 32 + 128.
  EXPECT_EQ(km->size(), bb1 ? 259u : 163u);
  // Two magic bytes, then a type byte: 0 and 1 for BB1 parameters and key, 3 and 4 for BB2.
  EXPECT_EQ(pm->substr(0, 3), std::string("\x1b\xe0", 2) + std::string(1, bb1 ? 0 : 3));
  EXPECT_EQ(km->substr(0, 3), std::string("\x1b\xe0", 2) + std::string(1, bb1 ? 1 : 4));

  base::Result<std::shared_ptr<const Params>> p = UnmarshalParams(*pm);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  base::Result<std::shared_ptr<const PrivateKey>> k = UnmarshalPrivateKey(*p, *km);
  ASSERT_TRUE(k.ok()) << k.error().ToString();
  EXPECT_EQ(*MarshalParams(**p), *pm);
  EXPECT_EQ(*MarshalPrivateKey(**k), *km);
  // The key read back must carry parameters equal to those it was read under.
  EXPECT_EQ(*MarshalParams(*(*k)->Params()), *pm);
  // Values read back work with the originals in both directions.
  EXPECT_EQ(*Decrypt(**k, Encrypt(*Master().params, "alice", kMessage)), kMessage);
  EXPECT_EQ(*Decrypt(*Alice(), Encrypt(**p, "alice", kMessage)), kMessage);
  // Identical sigma, identical ciphertext.
  sigma_ = std::string(32, '\x11');
  EXPECT_EQ(Encrypt(**p, "alice", kMessage), Encrypt(*Master().params, "alice", kMessage));
}

INSTANTIATE_TEST_SUITE_P(Schemes, IbeTest, ::testing::Values(Scheme::kBB1, Scheme::kBB2),
                         [](const auto& info) {
                           return std::string(info.param == Scheme::kBB1 ? "BB1" : "BB2");
                         });

TEST(IbeMarshal, SmallRKeepsLeadingZeros) {
  TestMaster m = TestSetup(Scheme::kBB2, "m");
  // A mutable copy, since extraction returns a const key. Changing r breaks its relation to K,
  // which does not matter because nothing is decrypted here.
  auto k = std::make_shared<bb2PrivateKey>(
      *std::static_pointer_cast<const bb2PrivateKey>(TestExtract(m, "alice")));
  k->r = bn256::Scalar::FromBytes("\x01\x02").value();
  std::string b = *MarshalPrivateKey(*k);
  // The value 0x0102 = 258 must fill the whole 32-byte field, 30 zero bytes before the two given;
  // a shorter field would shift K.
  EXPECT_EQ(b.substr(3, 32), std::string(30, '\0') + "\x01\x02");
  auto back = UnmarshalPrivateKey(m.params, b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(static_cast<const bb2PrivateKey&>(**back).r, k->r);
  // r is taken whatever its value, even above n.
  b.replace(3, 32, std::string(32, '\xff'));
  EXPECT_TRUE(UnmarshalPrivateKey(m.params, b).ok());
}

TEST(IbeMarshal, Errors) {
  TestMaster m1 = TestSetup(Scheme::kBB1, "m");
  TestMaster m2 = TestSetup(Scheme::kBB2, "m");
  std::string p1 = *MarshalParams(*m1.params), p2 = *MarshalParams(*m2.params);
  std::string k1 = *MarshalPrivateKey(*TestExtract(m1, "a"));
  std::string k2 = *MarshalPrivateKey(*TestExtract(m2, "a"));
  // A G1 point off the curve, a G2 point and a GT coordinate of all ones.
  std::string bad_g1(64, '\0');
  bad_g1[63] = 1;
  std::string bad_g2(128, '\0');
  bad_g2[127] = 1;
  std::string bad_gt(32, '\xff');
  // Overwrites a field in a copy without changing the length, so the size check passes and
  // decoding that field is what must fail.
  auto with = [](std::string s, size_t off, const std::string& field) {
    return s.replace(off, field.size(), field);
  };
  // For BB1 the fields start at 3 (g1), 67 (h), 131 (g1Hat), 259 (hHat) and 387 (v). The
  // three-byte input with a wrong second byte shows that the magic number is judged before the
  // size.
  struct Case {
    std::string data;
    std::string want;
  } params_cases[] = {
      {"\x1b\xe0", "header is too small"},
      {std::string("\x1b\xe1\x00", 3), "invalid magic number"},
      {k1, "unrecognized Params type (1)"},
      {std::string("\x1b\xe0\x02", 3), "unrecognized Params type (2)"},
      {p1 + "x", "invalid size"},
      {p2.substr(0, 514), "invalid size"},
      {with(p1, 3, bad_g1), "failed to unmarshal g1"},
      {with(p1, 67, bad_g1), "failed to unmarshal h"},
      {with(p1, 131, bad_g2), "failed to unmarshal g1Hat"},
      {with(p1, 259, bad_g2), "failed to unmarshal hHat"},
      {with(p1, 387, bad_gt), "failed to unmarshal v"},
      {with(p2, 3, bad_g1), "failed to unmarshal X"},
      {with(p2, 67, bad_g1), "failed to unmarshal Y"},
      {with(p2, 131, bad_gt), "failed to unmarshal v"},
  };
  for (const auto& c : params_cases) {
    EXPECT_EQ(UnmarshalParams(c.data).error().ToString(), c.want) << c.want;
  }
  // K sits at 35, behind the 32-byte r that starts at 3. In the last two cases both halves are
  // well formed and only the schemes disagree.
  struct KeyCase {
    std::shared_ptr<const Params> params;
    std::string data;
    std::string want;
  } key_cases[] = {
      {m1.params, "\x1b", "header is too small"},
      {m1.params, std::string("\x1c\xe0\x01", 3), "invalid magic number"},
      {m1.params, p1, "unrecognized private key type (0)"},
      {m1.params, std::string("\x1b\xe0\x05", 3), "unrecognized private key type (5)"},
      {m1.params, k1.substr(0, 258), "invalid size"},
      {m2.params, k2 + "x", "invalid size"},
      {m1.params, with(k1, 3, bad_g2), "failed to unmarshal d0"},
      {m1.params, with(k1, 131, bad_g2), "failed to unmarshal d1"},
      {m2.params, with(k2, 35, bad_g2), "failed to unmarshal K"},
      {m1.params, k2, "params type *ibe.bb1params incompatible with *ibe.bb2PrivateKey"},
      {m2.params, k1, "params type *ibe.bb2params incompatible with *ibe.bb1PrivateKey"},
  };
  for (const auto& c : key_cases) {
    EXPECT_EQ(UnmarshalPrivateKey(c.params, c.data).error().ToString(), c.want) << c.want;
  }

  struct Foreign : Params {
    size_t CiphertextOverhead() const override { return 0; }
    base::Error Encrypt(std::string_view, std::string_view, std::span<char>) const override {
      return {};
    }
  };
  // Foreign is neither of the two known parameter types, so marshalling must fail. Only the start
  // of the text is compared: find returning 0 means it begins with the prefix.
  EXPECT_EQ(MarshalParams(Foreign()).error().ToString().find("MarshalParams for "), 0u);
}

TEST(IbeConcurrency, ThreadsShareOneKey) {
  TestMaster m = TestSetup(Scheme::kBB2, "m");
  std::shared_ptr<const PrivateKey> k = TestExtract(m, "alice");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it; the rest is captured by reference, which
    // holds since the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      std::string msg = "message " + std::to_string(t);
      std::string c(msg.size() + 176, '\0');
      std::string out(msg.size(), '\0');
      // A failure in any step shows up as a count below 8 after the joins.
      if (m.params->Encrypt("alice", msg, c).ok() && k->Decrypt(c, out).ok() && out == msg) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace x::lib::ibe
