/*
 * Tests the crypter from pattern derivation and ids through encryption, decryption, wire records
 * and context to use from several threads. MakeKey plays the identity provider: it extracts one
 * IBE key per pattern from a test master, and tests feed the result to AddKey. The fixture runs
 * Init and replaces the IBE random source with one that counts its calls, which lets tests tell
 * how many encryptions ran. Two masters, BB1 and BB2, supply distinct parameter sets for the same
 * root.
 */
#include "x/ref/lib/security/bcrypter/crypter.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_testutil.h"
#include "gtest/gtest.h"
#include "x/lib/ibe/ibe_testutil.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::lib::security::bcrypter {
namespace {

namespace ibe = ::x::lib::ibe;
using ::y42::security::BlessingPattern;

// A key for the blessing under the root, with an IBE key for each of its
// patterns (count of them, when given).
PrivateKey MakeKey(const ibe::TestMaster& m, const std::string& root, const std::string& blessing,
                   int count = -1) {
  std::vector<std::shared_ptr<const ibe::PrivateKey>> keys;
  std::vector<std::string> patterns = matchedBy(blessing, root);
  // A negative count means one key per pattern; an explicit count lets AddKeyRefuses build keys of
  // the wrong length.
  if (count < 0) count = static_cast<int>(patterns.size());
  for (int i = 0; i < count; i++) {
    // Past the last pattern the key is extracted for the filler identity "x", since there is no
    // pattern left to use.
    keys.push_back(ibe::TestExtract(m, i < static_cast<int>(patterns.size()) ? patterns[i] : "x"));
  }
  return PrivateKey(blessing, Params(root, m.params), std::move(keys));
}

// Built on first use and kept for the whole process, so separate calls yield the same parameters
// and keys from one test object fit ciphertexts from another.
const ibe::TestMaster& BB1() {
  static const auto* m = new ibe::TestMaster(ibe::TestSetup(ibe::Scheme::kBB1, "R"));
  return *m;
}
// A second master with its own parameters, hence another parameter id: using both under root R
// gives a ciphertext two entries.
const ibe::TestMaster& BB2() {
  static const auto* m = new ibe::TestMaster(ibe::TestSetup(ibe::Scheme::kBB2, "R"));
  return *m;
}

class CrypterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    // The previous source is kept and put back in TearDown. The lambda captures this, so it must
    // not stay installed once the fixture is gone.
    old_ = ibe::SetRandomSource([this](std::span<uint8_t> out) {
      draws_++;
      RAND_bytes(out.data(), static_cast<int>(out.size()));
      return base::Error();
    });
  }
  void TearDown() override { ibe::SetRandomSource(old_); }

  ibe::RandomSource old_;
  // Atomic because ConcurrentUse encrypts on several threads, each of which may call the random
  // source.
  std::atomic<int> draws_{0};
};

// The fourth case starts from a blessing that is already non-extendable: R:a:$ has two colons, so
// there are 2 + 2 - 0 = 4 entries and the last two coincide. R2:a shares only leading text with R,
// not a whole component, and gets none.
TEST_F(CrypterTest, MatchedBy) {
  struct Case {
    std::string blessing, root;
    std::vector<std::string> want;
  } cases[] = {
      {"R:a:b", "R", {"R", "R:a", "R:a:b", "R:a:b:$"}},
      {"R", "R", {"R", "R:$"}},
      {"R:a:b", "R:a", {"R:a", "R:a:b", "R:a:b:$"}},
      {"R:a:$", "R", {"R", "R:a", "R:a:$", "R:a:$"}},
      {"S:a", "R", {}},
      {"R2:a", "R", {}},
      {"R", "R:a", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchedBy(c.blessing, c.root), c.want) << c.blessing << " under " << c.root;
  }
}

// Takes the digest from the system's sha256sum tool, so the expected ids do not come from the code
// under test. The first 32 hex digits of the output become 16 raw bytes.
std::string Sha256sum(const std::string& data) {
  std::string path = testing::TempDir() + "/bcrypter_id_input";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child process reads it.
  std::ofstream(path, std::ios::binary) << data;
  std::string hex = base::testing::RunChild("/usr/bin/sha256sum", {path}).output;
  std::filesystem::remove(path);
  std::string out;
  // The size test keeps short output from being read past its end; the result is then too short
  // and the comparison fails.
  for (size_t i = 0; i + 1 < hex.size() && i < 32; i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Checks the two id functions first, then that Encrypt puts the same values in the record: the
// pattern id as a field and the parameter id as the map key.
TEST_F(CrypterTest, IdsAreHalfOfSha256) {
  EXPECT_EQ(idPattern("R:a:b"), Sha256sum("R:a:b"));
  std::string marshalled = *ibe::MarshalParams(*BB1().params);
  EXPECT_EQ(*idParams(*BB1().params), Sha256sum(marshalled));
  auto c = NewCrypter();
  ASSERT_TRUE(c->AddKey(nullptr, MakeKey(BB1(), "R", "R:a")).ok());
  base::Result<Ciphertext> ct = c->Encrypt(nullptr, BlessingPattern("R:a"), "x");
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(ct->wire().PatternId, Sha256sum("R:a"));
  ASSERT_EQ(ct->wire().Bytes.size(), 1u);
  EXPECT_EQ(ct->wire().Bytes.begin()->first, Sha256sum(marshalled));
}

TEST_F(CrypterTest, EncryptForRoots) {
  auto c = NewCrypter();
  EXPECT_TRUE(c->AddParams(nullptr, Params("R", BB1().params)).ok());
  EXPECT_TRUE(c->AddParams(nullptr, Params("R", BB2().params)).ok());
  base::Result<Ciphertext> ct = c->Encrypt(nullptr, BlessingPattern("R:a"), "hello");
  ASSERT_TRUE(ct.ok());
  ASSERT_EQ(ct->wire().Bytes.size(), 2u);
  // Five bytes of "hello" plus 176 bytes of overhead, the same for both schemes.
  for (const auto& [id, bytes] : ct->wire().Bytes) EXPECT_EQ(bytes.size(), 5u + 176) << id;

  struct Case {
    std::string pattern;
    ::y42::yerror::ID id;
    // When set, the whole error text is compared instead of the error id.
    std::string text;
  } cases[] = {
      {"R2", ErrNoParams.ID, ""},
      {"...", ErrNoParams.ID, ""},
      {"S:a", ErrNoParams.ID, ""},
      {"R:a:", "", "provided blessing pattern R:a: is invalid"},
      {"", "", "provided blessing pattern  is invalid"},
  };
  for (const auto& cs : cases) {
    // Reset for each case so that the check after the call proves a refused pattern drew no
    // randomness, that is, failed before any encryption.
    draws_ = 0;
    base::Result<Ciphertext> r = c->Encrypt(nullptr, BlessingPattern(cs.pattern), "hello");
    ASSERT_FALSE(r.ok()) << cs.pattern;
    if (cs.text.empty()) {
      EXPECT_EQ(::y42::yerror::IDOf(r.error()), cs.id) << cs.pattern;
    } else {
      EXPECT_EQ(r.error().ToString(), cs.text);
    }
    EXPECT_EQ(draws_.load(), 0) << cs.pattern;
  }
  // Only the end is compared, because the message format puts other fields before this text.
  EXPECT_TRUE(c->Encrypt(nullptr, BlessingPattern("R2"), "x")
                  .error()
                  .ToString()
                  .ends_with(" no public parameters available for encrypting for pattern: R2"));
}

// The key for R:a:b covers four patterns, each of which must open.
TEST_F(CrypterTest, KeysDecryptTheirPatternsOnly) {
  auto c = NewCrypter();
  ASSERT_TRUE(c->AddKey(nullptr, MakeKey(BB1(), "R", "R:a:b")).ok());
  for (std::string p : {"R", "R:a", "R:a:b", "R:a:b:$"}) {
    base::Result<Ciphertext> ct = c->Encrypt(nullptr, BlessingPattern(p), "secret " + p);
    ASSERT_TRUE(ct.ok()) << p;
    base::Result<std::string> pt = c->Decrypt(nullptr, *ct);
    ASSERT_TRUE(pt.ok()) << p << ": " << pt.error().ToString();
    EXPECT_EQ(*pt, "secret " + p);
  }
  // These lie under R, so encryption succeeds, but no key is held: R:a:$ admits only R:a itself,
  // R:a:b:c is below the blessing and R:b is a sibling.
  for (std::string p : {"R:a:$", "R:a:b:c", "R:b"}) {
    base::Result<Ciphertext> ct = c->Encrypt(nullptr, BlessingPattern(p), "x");
    ASSERT_TRUE(ct.ok()) << p;
    EXPECT_EQ(::y42::yerror::IDOf(c->Decrypt(nullptr, *ct).error()), ErrPrivateKeyNotFound.ID) << p;
  }
  // A crypter with the parameters only can encrypt, not decrypt.
  auto other = NewCrypter();
  other->AddParams(nullptr, Params("R", BB1().params)).IgnoreError();
  base::Result<Ciphertext> ct = other->Encrypt(nullptr, BlessingPattern("R:a"), "x");
  ASSERT_TRUE(ct.ok());
  // Works across two crypters because both use BB1's parameters and so derive the same parameter
  // id.
  EXPECT_EQ(*c->Decrypt(nullptr, *ct), "x");
  EXPECT_TRUE(other->Decrypt(nullptr, *ct)
                  .error()
                  .ToString()
                  .ends_with(" no private key found for decrypting ciphertext"));
}

// Covers the count check in both directions and the root name check. With root R:$ and blessing R
// there are 0 + 2 - 1 = 1, fewer than two, so matchedBy returns nothing; zero keys would match
// that, and only the name check refuses the key.
TEST_F(CrypterTest, AddKeyRefuses) {
  struct Case {
    const char* name;
    PrivateKey key;
    std::string cause;  // empty: accepted
  } cases[] = {
      {"three keys for four patterns", MakeKey(BB1(), "R", "R:a:b", 3),
       "got 3 IBE private keys for blessing R:a:b (and root blessing R), expected 4"},
      {"five keys for four patterns", MakeKey(BB1(), "R", "R:a:b", 5),
       "got 5 IBE private keys for blessing R:a:b (and root blessing R), expected 4"},
      {"outside its root, one key", MakeKey(BB1(), "R", "S:a", 1),
       "got 1 IBE private keys for blessing S:a (and root blessing R), expected 0"},
      {"outside its root, no keys", MakeKey(BB1(), "R", "S:a", 0), ""},
      {"root ...", MakeKey(BB1(), "...", "R:a", 0), "root blessing ... is a pattern"},
      {"root R:$", MakeKey(BB1(), "R:$", "R", 0), "root blessing R:$ is a pattern"},
  };
  for (const auto& c : cases) {
    // A fresh crypter for each case, so the check that the root is still unknown is not affected
    // by an earlier case.
    auto crypter = NewCrypter();
    base::Error err = crypter->AddKey(nullptr, c.key);
    if (c.cause.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.ToString();
      continue;
    }
    EXPECT_EQ(::y42::yerror::IDOf(err), ErrInvalidPrivateKey.ID) << c.name;
    EXPECT_NE(err.ToString().find("private key is invalid: " + c.cause), std::string::npos)
        << c.name << ": " << err.ToString();
    // Nothing changed: the root is still unknown.
    EXPECT_EQ(::y42::yerror::IDOf(crypter->Encrypt(nullptr, BlessingPattern("R:a"), "x").error()),
              ErrNoParams.ID)
        << c.name;
  }
  // A key outside its root with no IBE keys makes the parameters known.
  auto crypter = NewCrypter();
  ASSERT_TRUE(crypter->AddKey(nullptr, MakeKey(BB1(), "R", "S:a", 0)).ok());
  EXPECT_TRUE(crypter->Encrypt(nullptr, BlessingPattern("R:x"), "x").ok());
}

// Counts random draws instead of ciphertext entries: repeated encryptions with one parameter set
// would overwrite the same map entry and go unnoticed.
TEST_F(CrypterTest, RepeatedAddKeyListsParametersOnce) {
  auto c = NewCrypter();
  PrivateKey key = MakeKey(BB1(), "R", "R:a");
  for (int i = 0; i < 100; i++) ASSERT_TRUE(c->AddKey(nullptr, key).ok());
  // Discards whatever was drawn while the key was made, leaving just the draws of the Encrypt
  // below.
  draws_ = 0;
  base::Result<Ciphertext> ct = c->Encrypt(nullptr, BlessingPattern("R:a"), "x");
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(draws_.load(), 1);
  EXPECT_EQ(*c->Decrypt(nullptr, *ct), "x");
}

TEST_F(CrypterTest, DecryptTriesOneEntry) {
  auto c = NewCrypter();
  ASSERT_TRUE(c->AddKey(nullptr, MakeKey(BB1(), "R", "R:a")).ok());
  ASSERT_TRUE(c->AddKey(nullptr, MakeKey(BB2(), "R", "R:a")).ok());
  base::Result<Ciphertext> ct = c->Encrypt(nullptr, BlessingPattern("R:a"), "payload");
  ASSERT_TRUE(ct.ok());
  ASSERT_EQ(ct->wire().Bytes.size(), 2u);
  EXPECT_EQ(*c->Decrypt(nullptr, *ct), "payload");

  // Damage the entry tried first (the map's first): the intact second one
  // is not tried.
  WireCiphertext damaged = ct->wire();
  // The index is within the entry, which is 7 + 176 = 183 bytes long for "payload".
  damaged.Bytes.begin()->second[170] ^= 1;
  Ciphertext bad;
  bad.FromWire(damaged);
  EXPECT_EQ(c->Decrypt(nullptr, bad).error().ToString(), "invalid ciphertext");

  WireCiphertext shortened = ct->wire();
  // One byte less than the overhead, the longest size that Decrypt must refuse by length alone.
  shortened.Bytes.begin()->second.resize(175);
  bad.FromWire(shortened);
  EXPECT_EQ(c->Decrypt(nullptr, bad).error().ToString(),
            "ciphertext is of size 175 bytes, want at least 176 bytes");

  // An entry for parameters no key is held for is skipped.
  WireCiphertext unknown = ct->wire();
  // Map keys are const in place; taking the node out allows the id to be changed while the bytes
  // stay as they were.
  auto node = unknown.Bytes.extract(unknown.Bytes.begin());
  node.key() = std::string(16, '\0');
  unknown.Bytes.insert(std::move(node));
  bad.FromWire(unknown);
  EXPECT_EQ(*c->Decrypt(nullptr, bad), "payload");
}

TEST_F(CrypterTest, WireRecordsRoundTrip) {
  PrivateKey key = MakeKey(BB2(), "R", "R:a");
  WirePrivateKey wk;
  ASSERT_TRUE(key.ToWire(&wk).ok());
  EXPECT_EQ(wk.Blessing, "R:a");
  EXPECT_EQ(wk.Params.Blessing, "R");
  EXPECT_EQ(wk.Params.Params.size(), 515u);
  // R:a under R has 1 + 2 - 0 = 3 patterns: R, R:a and R:a:$.
  ASSERT_EQ(wk.Keys.size(), 3u);
  base::Result<std::string> bytes = ::y42::yom::Encode(wk);
  ASSERT_TRUE(bytes.ok());
  WirePrivateKey wk2;
  ASSERT_TRUE(::y42::yom::Decode(*bytes, &wk2).ok());
  PrivateKey back;
  ASSERT_TRUE(back.FromWire(wk2).ok());
  EXPECT_EQ(back.Blessing(), "R:a");
  EXPECT_EQ(back.Params().Blessing(), "R");

  // The key read back decrypts what the original's parameters encrypt.
  auto sender = NewCrypter();
  Params params;
  WireParams wp;
  ASSERT_TRUE(Params("R", BB2().params).ToWire(&wp).ok());
  ASSERT_TRUE(::y42::yom::Decode(*::y42::yom::Encode(wp), &wp).ok());
  ASSERT_TRUE(params.FromWire(wp).ok());
  sender->AddParams(nullptr, params).IgnoreError();
  // R:a:$ belongs to the last of the three keys, so decryption succeeds only if the keys kept
  // their order through the round trip.
  base::Result<Ciphertext> ct = sender->Encrypt(nullptr, BlessingPattern("R:a:$"), "hi");
  ASSERT_TRUE(ct.ok());
  WireCiphertext wc;
  ct->ToWire(&wc);
  WireCiphertext wc2;
  ASSERT_TRUE(::y42::yom::Decode(*::y42::yom::Encode(wc), &wc2).ok());
  Ciphertext ct2;
  ct2.FromWire(wc2);
  auto receiver = NewCrypter();
  ASSERT_TRUE(receiver->AddKey(nullptr, back).ok());
  EXPECT_EQ(*receiver->Decrypt(nullptr, ct2), "hi");

  // Failures of the IBE layer come back unchanged; Params is left as it was.
  WireParams broken = wp;
  broken.Params = ::y42::ydl::Bytes(std::string("\x1b\xe0\x07", 3));
  EXPECT_EQ(params.FromWire(broken).ToString(), "unrecognized Params type (7)");
  // FromWire assigns nothing until unmarshalling succeeds, so the name read earlier is still
  // there.
  EXPECT_EQ(params.Blessing(), "R");
  WirePrivateKey bad_key = wk;
  // Damages the second key, so the error arises after the parameters and the first key have been
  // read.
  bad_key.Keys[1] = ::y42::ydl::Bytes(std::string("\x1b"));
  EXPECT_EQ(PrivateKey().FromWire(bad_key).ToString(), "header is too small");
}

// Covers a context without a crypter, a null context, and one with a crypter attached, which must
// return the very same object.
TEST_F(CrypterTest, ContextCarriesTheCrypter) {
  auto [root, cancel] = ::y42::context::RootContext();
  EXPECT_EQ(GetCrypter(root), nullptr);
  EXPECT_EQ(GetCrypter(nullptr), nullptr);
  auto c = NewCrypter();
  ::y42::context::Ptr ctx = WithCrypter(root, c);
  EXPECT_EQ(GetCrypter(ctx), c);
  cancel();
}

// One thread adds a key while three encrypt and decrypt. The readers' key and parameters are in
// place beforehand, so their result does not depend on when the write happens.
TEST_F(CrypterTest, ConcurrentUse) {
  auto c = NewCrypter();
  ASSERT_TRUE(c->AddKey(nullptr, MakeKey(BB2(), "R", "R:a")).ok());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The index is captured by value because the loop changes it while the threads run; the other
    // captures outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      if (t == 0) {
        if (c->AddKey(nullptr, MakeKey(BB2(), "R", "R:b")).ok()) ok++;
        return;
      }
      base::Result<Ciphertext> ct = c->Encrypt(nullptr, BlessingPattern("R:a"), "m");
      if (ct.ok() && c->Decrypt(nullptr, *ct).value_or("") == "m") ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace x::ref::lib::security::bcrypter
