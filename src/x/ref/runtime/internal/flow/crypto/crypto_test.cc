#include "x/ref/runtime/internal/flow/crypto/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::crypto {
namespace {

// The published NaCl box test: Alice's and Bob's key pairs, the nonce, the
// 131-byte message and its box.
const BoxKey kAliceSK = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                         0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                         0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
const BoxKey kAlicePK = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                         0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                         0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
const BoxKey kBobSK = {0x5d, 0xab, 0x08, 0x7e, 0x62, 0x4a, 0x8a, 0x4b, 0x79, 0xe1, 0x7f,
                       0x8b, 0x83, 0x80, 0x0e, 0xe6, 0x6f, 0x3b, 0xb1, 0x29, 0x26, 0x18,
                       0xb6, 0xfd, 0x1c, 0x2f, 0x8b, 0x27, 0xff, 0x88, 0xe0, 0xeb};
const BoxKey kBobPK = {0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61,
                       0xc2, 0xec, 0xe4, 0x35, 0x37, 0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78,
                       0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};
const unsigned char kNonce[24] = {0x69, 0x69, 0x6e, 0xe9, 0x55, 0xb6, 0x2b, 0x73,
                                  0xcd, 0x62, 0xbd, 0xa8, 0x75, 0xfc, 0x73, 0xd6,
                                  0x82, 0x19, 0xe0, 0x03, 0x6b, 0x7a, 0x0b, 0x37};
// The key both sides precompute.
const unsigned char kShared[32] = {0x1b, 0x27, 0x55, 0x64, 0x73, 0xe9, 0x85, 0xd4, 0x62, 0xcd, 0x51,
                                   0x19, 0x7a, 0x9a, 0x46, 0xc7, 0x60, 0x09, 0x54, 0x9e, 0xac, 0x64,
                                   0x74, 0xf2, 0x06, 0xc4, 0xee, 0x08, 0x44, 0xf6, 0x83, 0x89};
const unsigned char kMessage[131] = {
    0xbe, 0x07, 0x5f, 0xc5, 0x3c, 0x81, 0xf2, 0xd5, 0xcf, 0x14, 0x13, 0x16, 0xeb, 0xeb, 0x0c,
    0x7b, 0x52, 0x28, 0xc5, 0x2a, 0x4c, 0x62, 0xcb, 0xd4, 0x4b, 0x66, 0x84, 0x9b, 0x64, 0x24,
    0x4f, 0xfc, 0xe5, 0xec, 0xba, 0xaf, 0x33, 0xbd, 0x75, 0x1a, 0x1a, 0xc7, 0x28, 0xd4, 0x5e,
    0x6c, 0x61, 0x29, 0x6c, 0xdc, 0x3c, 0x01, 0x23, 0x35, 0x61, 0xf4, 0x1d, 0xb6, 0x6c, 0xce,
    0x31, 0x4a, 0xdb, 0x31, 0x0e, 0x3b, 0xe8, 0x25, 0x0c, 0x46, 0xf0, 0x6d, 0xce, 0xea, 0x3a,
    0x7f, 0xa1, 0x34, 0x80, 0x57, 0xe2, 0xf6, 0x55, 0x6a, 0xd6, 0xb1, 0x31, 0x8a, 0x02, 0x4a,
    0x83, 0x8f, 0x21, 0xaf, 0x1f, 0xde, 0x04, 0x89, 0x77, 0xeb, 0x48, 0xf5, 0x9f, 0xfd, 0x49,
    0x24, 0xca, 0x1c, 0x60, 0x90, 0x2e, 0x52, 0xf0, 0xa0, 0x89, 0xbc, 0x76, 0x89, 0x70, 0x40,
    0xe0, 0x82, 0xf9, 0x37, 0x76, 0x38, 0x48, 0x64, 0x5e, 0x07, 0x05};
// The authenticator, then the ciphertext.
const unsigned char kBox[147] = {
    0xf3, 0xff, 0xc7, 0x70, 0x3f, 0x94, 0x00, 0xe5, 0x2a, 0x7d, 0xfb, 0x4b, 0x3d, 0x33, 0x05,
    0xd9, 0x8e, 0x99, 0x3b, 0x9f, 0x48, 0x68, 0x12, 0x73, 0xc2, 0x96, 0x50, 0xba, 0x32, 0xfc,
    0x76, 0xce, 0x48, 0x33, 0x2e, 0xa7, 0x16, 0x4d, 0x96, 0xa4, 0x47, 0x6f, 0xb8, 0xc5, 0x31,
    0xa1, 0x18, 0x6a, 0xc0, 0xdf, 0xc1, 0x7c, 0x98, 0xdc, 0xe8, 0x7b, 0x4d, 0xa7, 0xf0, 0x11,
    0xec, 0x48, 0xc9, 0x72, 0x71, 0xd2, 0xc2, 0x0f, 0x9b, 0x92, 0x8f, 0xe2, 0x27, 0x0d, 0x6f,
    0xb8, 0x63, 0xd5, 0x17, 0x38, 0xb4, 0x8e, 0xee, 0xe3, 0x14, 0xa7, 0xcc, 0x8a, 0xb9, 0x32,
    0x16, 0x45, 0x48, 0xe5, 0x26, 0xae, 0x90, 0x22, 0x43, 0x68, 0x51, 0x7a, 0xcf, 0xea, 0xbd,
    0x6b, 0xb3, 0x73, 0x2b, 0xc0, 0xe9, 0xda, 0x99, 0x83, 0x2b, 0x61, 0xca, 0x01, 0xb6, 0xde,
    0x56, 0x24, 0x4a, 0x9e, 0x88, 0xd5, 0xf9, 0xb3, 0x79, 0x73, 0xf6, 0x22, 0xa4, 0x3d, 0x14,
    0xa6, 0x59, 0x9b, 0x1f, 0x65, 0x4c, 0xb4, 0x5a, 0x74, 0xe3, 0x55, 0xa5};

std::string Hex(const unsigned char* p, size_t n) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(p), n));
}

class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }

  static std::shared_ptr<ControlCipher> Cipher(const BoxKey& pub, const BoxKey& priv,
                                               const BoxKey& theirs) {
    base::Result<std::shared_ptr<ControlCipher>> c = NewControlCipherRPC11(pub, priv, theirs);
    EXPECT_TRUE(c.ok()) << c.error().ToString();
    return c.ok() ? *c : nullptr;
  }

  // The plain text with room for the seal, sealed.
  static std::string Sealed(ControlCipher& c, std::string_view plain) {
    std::string buf(plain);
    buf.resize(buf.size() + c.MACSize());
    EXPECT_TRUE(c.Seal(buf).ok());
    return buf;
  }

  // The box of plain under the shared key and the nonce of a direction's
  // counter, with the mark of the side whose public key is the smaller.
  static std::string Boxed(std::string_view plain, uint64_t counter, bool marked,
                           const unsigned char* shared) {
    unsigned char nonce[crypto_box_NONCEBYTES] = {};
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<unsigned char>(counter >> (8 * i));
    nonce[8] = marked ? 1 : 0;
    std::string out(plain.size() + crypto_box_MACBYTES, '\0');
    crypto_box_easy_afternm(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                            nonce, shared);
    return out;
  }

  // The plain text, or "<not authentic>".
  static std::string Opened(ControlCipher& c, std::string sealed) {
    if (!c.Open(sealed)) return "<not authentic>";
    sealed.resize(sealed.size() - c.MACSize());
    return sealed;
  }
};

// libsodium's box is the published construction.
TEST_F(CryptoTest, BoxMatchesThePublishedVectors) {
  BoxKey pk;
  ASSERT_EQ(crypto_scalarmult_base(pk.data(), kAliceSK.data()), 0);
  EXPECT_EQ(pk, kAlicePK);
  ASSERT_EQ(crypto_scalarmult_base(pk.data(), kBobSK.data()), 0);
  EXPECT_EQ(pk, kBobPK);

  unsigned char k[32];
  ASSERT_EQ(crypto_box_beforenm(k, kBobPK.data(), kAliceSK.data()), 0);
  EXPECT_EQ(Hex(k, 32), Hex(kShared, 32));
  ASSERT_EQ(crypto_box_beforenm(k, kAlicePK.data(), kBobSK.data()), 0);
  EXPECT_EQ(Hex(k, 32), Hex(kShared, 32));

  unsigned char box[sizeof kBox];
  ASSERT_EQ(crypto_box_easy(box, kMessage, sizeof kMessage, kNonce, kBobPK.data(), kAliceSK.data()),
            0);
  EXPECT_EQ(Hex(box, sizeof box), Hex(kBox, sizeof kBox));

  unsigned char plain[sizeof kMessage];
  ASSERT_EQ(crypto_box_open_easy(plain, kBox, sizeof kBox, kNonce, kAlicePK.data(), kBobSK.data()),
            0);
  EXPECT_EQ(Hex(plain, sizeof plain), Hex(kMessage, sizeof kMessage));
}

// The cipher's wire form: the box of the plain text under the shared key and
// the nonce made of the direction's counter and sender mark. Alice's public
// key is the smaller of the two, so her messages carry the mark.
TEST_F(CryptoTest, SealedMessagesAreBoxesUnderTheDirectionsNonce) {
  std::shared_ptr<ControlCipher> alice = Cipher(kAlicePK, kAliceSK, kBobPK);
  std::shared_ptr<ControlCipher> bob = Cipher(kBobPK, kBobSK, kAlicePK);
  const std::string plain(reinterpret_cast<const char*>(kMessage), sizeof kMessage);
  for (uint64_t counter = 0; counter < 2; ++counter) {
    for (bool fromAlice : {true, false}) {
      const std::string sealed = Sealed(fromAlice ? *alice : *bob, plain);
      EXPECT_EQ(base::HexEncode(sealed), base::HexEncode(Boxed(plain, counter, fromAlice, kShared)))
          << "counter " << counter << (fromAlice ? " from Alice" : " from Bob");
    }
  }
}

TEST_F(CryptoTest, CrossedKeyPairsTalk) {
  const BoxKeyPair a = GenerateBoxKeyPair(), b = GenerateBoxKeyPair();
  std::shared_ptr<ControlCipher> ca = Cipher(a.Public, a.Private, b.Public);
  std::shared_ptr<ControlCipher> cb = Cipher(b.Public, b.Private, a.Public);
  EXPECT_EQ(ca->MACSize(), 16u);
  EXPECT_EQ(ca->ChannelBinding(), cb->ChannelBinding());
  ASSERT_EQ(ca->ChannelBinding().size(), 64u);
  const BoxKey& smaller = a.Public < b.Public ? a.Public : b.Public;
  EXPECT_EQ(ca->ChannelBinding().substr(0, 32),
            std::string_view(reinterpret_cast<const char*>(smaller.data()), 32));

  // Both directions at once, in order, at sizes around the seal and a
  // Salsa20 block. What each side sends is the box under the key both
  // derive, whatever keys were drawn (the sealed bytes of a one-byte message
  // equal the plain byte in one run of 256).
  unsigned char shared[crypto_box_BEFORENMBYTES];
  ASSERT_EQ(crypto_box_beforenm(shared, b.Public.data(), a.Private.data()), 0);
  const bool aMarks = a.Public < b.Public;
  uint64_t counter = 0;
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 70000}) {
    const std::string msg(n, static_cast<char>('a' + n % 26));
    const std::string fromA = Sealed(*ca, msg), fromB = Sealed(*cb, msg + "!");
    EXPECT_TRUE(fromA == Boxed(msg, counter, aMarks, shared)) << n;
    EXPECT_TRUE(fromB == Boxed(msg + "!", counter, !aMarks, shared)) << n;
    ++counter;
    EXPECT_EQ(Opened(*cb, fromA), msg) << n;
    EXPECT_EQ(Opened(*ca, fromB), msg + "!") << n;
  }
  // Unauthenticated encryption draws on the same nonce sequences.
  std::string buf = "stream bytes";
  ca->Encrypt(buf);
  EXPECT_NE(buf, "stream bytes");
  cb->Decrypt(buf);
  EXPECT_EQ(buf, "stream bytes");
  EXPECT_EQ(Opened(*cb, Sealed(*ca, "after")), "after");
}

TEST_F(CryptoTest, TamperedReplayedAndReflectedMessagesFail) {
  const BoxKeyPair a = GenerateBoxKeyPair(), b = GenerateBoxKeyPair();
  std::shared_ptr<ControlCipher> ca = Cipher(a.Public, a.Private, b.Public);
  std::shared_ptr<ControlCipher> cb = Cipher(b.Public, b.Private, a.Public);
  const std::string first = Sealed(*ca, "first"), second = Sealed(*ca, "second");

  // A flipped byte anywhere (authenticator or ciphertext) fails and leaves the
  // counter where it was: the genuine message still opens.
  for (size_t i : {size_t{0}, size_t{15}, size_t{16}, first.size() - 1}) {
    std::string bad = first;
    bad[i] ^= 0x01;
    std::string kept = bad;
    EXPECT_FALSE(cb->Open(bad)) << i;
    EXPECT_EQ(bad, kept) << "a failed open writes nothing";
  }
  EXPECT_EQ(Opened(*cb, first), "first");
  // Replayed: the counter has moved on.
  EXPECT_EQ(Opened(*cb, first), "<not authentic>");
  EXPECT_EQ(Opened(*cb, second), "second");
  // Skipped: the third cannot open before the second.
  const std::string third = Sealed(*ca, "third"), fourth = Sealed(*ca, "fourth");
  EXPECT_EQ(Opened(*cb, fourth), "<not authentic>");
  EXPECT_EQ(Opened(*cb, third), "third");
  // Reflected: a side's own message does not open as the peer's (the sender
  // mark differs), even at the same counter.
  std::shared_ptr<ControlCipher> ca2 = Cipher(a.Public, a.Private, b.Public);
  EXPECT_EQ(Opened(*ca2, Sealed(*Cipher(a.Public, a.Private, b.Public), "mine")),
            "<not authentic>");
  // Too short to hold an authenticator.
  std::string shortMsg(15, 'x');
  EXPECT_FALSE(cb->Open(shortMsg));
}

TEST_F(CryptoTest, SealNeedsRoomForTheAuthenticator) {
  const BoxKeyPair a = GenerateBoxKeyPair(), b = GenerateBoxKeyPair();
  std::shared_ptr<ControlCipher> ca = Cipher(a.Public, a.Private, b.Public);
  std::shared_ptr<ControlCipher> cb = Cipher(b.Public, b.Private, a.Public);
  std::string tooShort(15, 'x');
  base::Error err = ca->Seal(tooShort);
  EXPECT_EQ(y42::yerror::IDOf(err), errMessageTooShort.ID);
  EXPECT_EQ(err.ToString(), "control cipher: message is too short");
  EXPECT_EQ(tooShort, std::string(15, 'x'));
  // The failure used no nonce: the next message is the first.
  std::string empty(16, '\0');
  ASSERT_TRUE(ca->Seal(empty).ok());
  EXPECT_EQ(Opened(*cb, empty), "");
}

TEST_F(CryptoTest, LowOrderPeerKeysAreRefused) {
  const BoxKeyPair a = GenerateBoxKeyPair();
  BoxKey zero{};
  BoxKey one{};
  one[0] = 1;
  for (const BoxKey& k : {zero, one}) {
    base::Result<std::shared_ptr<ControlCipher>> c = NewControlCipherRPC11(a.Public, a.Private, k);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(y42::yerror::IDOf(c.error()), errInvalidPublicKey.ID);
  }
}

TEST_F(CryptoTest, NullCipherLeavesMessagesAlone) {
  NullControlCipher c;
  std::string buf = "plain";
  EXPECT_TRUE(c.Seal(buf).ok());
  EXPECT_TRUE(c.Open(buf));
  c.Encrypt(buf);
  c.Decrypt(buf);
  EXPECT_EQ(buf, "plain");
  EXPECT_EQ(c.MACSize(), 0u);
  EXPECT_TRUE(c.ChannelBinding().empty());
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::crypto
