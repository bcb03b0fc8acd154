/*
 * Checks the principal code against the openssl command line tool, against damaged and foreign
 * input, and across a round trip through a credentials directory. Keys cross in both directions
 * and signatures in one, as files in temporary directories, so the tests need a working openssl
 * binary. Errors are compared by ID, with the text looked at where the cause matters. The last
 * tests pin the order of steps inside SetDefaultBlessings, one of them with a store wrapper that
 * records which names are recognized at the moment the default changes.
 */
#include "x/ref/lib/security/principal.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <sys/stat.h>

#include <filesystem>

#include "x/ref/lib/security/blessing_roots.h"
#include "x/ref/lib/security/blessing_store.h"
#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/lib/security/errors.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/serialization/serialization.h"
#include "y42/security/errors.h"
#include "y42/security/names.h"

namespace x::ref::lib::security {
namespace {

namespace ysec = ::y42::security;
namespace yom = ::y42::yom;
using testing::ReadFile;
using testing::Shell;
using testing::TempDir;
using testing::WriteFile;
using ::y42::yerror::IDOf;

// Each test gets its own dir_, while Init runs once for the suite. The helpers bring keys to a
// comparable form: ToolPublicDER gives the public half as the openssl tool sees it, and PublicOf
// gives it as this library does, ready for MarshalBinary.
class PrincipalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  static base::Result<ysec::ECDSAPrivateKey> Load(const std::string& pem, std::string_view pass) {
    yom::StringSource src(pem);
    return LoadPEMKey(src, pass);
  }
  static ysec::PublicKeyPtr PublicOf(const ysec::ECDSAPrivateKey& k) {
    return ysec::NewInMemoryECDSASigner(k)->PublicKey();
  }
  // The openssl tool's PKIX DER of the public half of a PEM key file.
  static std::string ToolPublicDER(const std::string& path, const std::string& pass = "") {
    // The DER lands beside the key file. Path and pass go into the command line as they stand, so
    // use values without spaces or shell characters.
    std::string der = path + ".pub.der";
    bool ok = false;
    std::string out =
        Shell("openssl ec -in " + path + (pass.empty() ? "" : " -passin pass:" + pass) +
                  " -pubout -outform DER -out " + der,
              &ok);
    // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(ok) << out;
    return ReadFile(der);
  }

  TempDir dir_;
};

// Keys made by the openssl tool load, plain and encrypted, and are the same
// key the tool sees.
TEST_F(PrincipalTest, LoadsKeysOfTheOpensslTool) {
  std::string plain = dir_.file("plain.pem"), enc = dir_.file("enc.pem");
  bool ok = false;
  // Without -noout the tool puts an "EC PARAMETERS" block in front, and LoadPEMKey, which reads
  // the first block only, would refuse the file for its type.
  Shell("openssl ecparam -name prime256v1 -genkey -noout -out " + plain, &ok);
  ASSERT_TRUE(ok);
  Shell("openssl ec -in " + plain + " -aes256 -passout pass:sesame -out " + enc, &ok);
  ASSERT_TRUE(ok);
  std::string want = ToolPublicDER(plain);
  ASSERT_FALSE(want.empty());

  std::string encPEM = ReadFile(enc);
  // Guards the encrypted cases: LoadPEMKey recognizes encryption by this header, so a tool that
  // writes another form stops the test here and not in a confusing later case.
  ASSERT_NE(encPEM.find("DEK-Info"), std::string::npos) << encPEM;
  struct Case {
    std::string name;
    std::string pem;
    std::string pass;
    const ::y42::yerror::ErrorDefBase* err;
  } cases[] = {
      {"plain, no passphrase", ReadFile(plain), "", nullptr},
      {"plain, a passphrase is ignored", ReadFile(plain), "whatever", nullptr},
      {"encrypted, empty passphrase", encPEM, "", &ErrPassphraseRequired},
      {"encrypted, wrong passphrase", encPEM, "sesam", &ErrBadPassphrase},
      {"encrypted, right passphrase", encPEM, "sesame", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Load(c.pem, c.pass);
    if (c.err) {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(IDOf(k.error()), c.err->ID) << k.error().ToString();
      continue;
    }
    ASSERT_TRUE(k.ok()) << k.error().ToString();
    EXPECT_EQ(PublicOf(*k)->MarshalBinary(), want);
  }
}

// A key written here is read by the openssl tool, plain and encrypted, and
// a plain key file is created readable by its owner only.
TEST_F(PrincipalTest, KeysWrittenHereAreReadByTheOpensslTool) {
  for (std::string pass : {"", "open-sesame"}) {
    SCOPED_TRACE(pass);
    // A new directory for each round, because CreatePersistentPrincipal refuses one that already
    // holds a key.
    TempDir d;
    auto p = CreatePersistentPrincipal(d.path(), pass);
    ASSERT_TRUE(p.ok()) << p.error().ToString();
    std::string keyFile = d.file("privatekey.pem");
    struct stat st;
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pem = ReadFile(keyFile);
    EXPECT_EQ(pem.find("DEK-Info") != std::string::npos, !pass.empty()) << pem;
    EXPECT_EQ(ToolPublicDER(keyFile, pass), (*p)->PublicKey()->MarshalBinary());
    // Loading again gives the same principal; a second create never
    // overwrites the key.
    auto again = LoadPersistentPrincipal(d.path(), pass);
    ASSERT_TRUE(again.ok()) << again.error().ToString();
    EXPECT_TRUE((*again)->PublicKey()->Equal(*(*p)->PublicKey()));
    // The O_EXCL open fails on the existing file and returns before the cleanup that unlinks a
    // half-written key, so the bytes compared below must be unchanged.
    auto twice = CreatePersistentPrincipal(d.path(), pass);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(IDOf(twice.error()), errCantOpenForWriting.ID);
    EXPECT_EQ(ReadFile(keyFile), pem);
  }
}

// A signature of the principal verifies with `openssl dgst -sha256
// -verify`: the tool hashes the 96 bytes H(key) ‖ H(message) ‖ H(purpose)
// that the signature binds.
TEST_F(PrincipalTest, SignaturesVerifyWithTheOpensslTool) {
  auto p = NewPrincipal();
  ASSERT_TRUE(p.ok());
  const std::string message = "the message";
  auto sig = (*p)->Sign(message);
  ASSERT_TRUE(sig.ok());
  const ysec::PublicKey& key = *(*p)->PublicKey();
  const ysec::Hash& h = key.hash();
  // Three 32-byte SHA-256 sums make the 96 bytes. They are written without a further hash, since
  // the tool's -sha256 applies the outer one itself.
  WriteFile(dir_.file("signed.bin"),
            h.sum(key.MarshalBinary()) + h.sum(message) + h.sum(sig->Purpose));
  WriteFile(dir_.file("pub.der"), key.MarshalBinary());
  ECDSA_SIG* es = ECDSA_SIG_new();
  // R and S are raw big-endian numbers, while the tool wants a DER sequence of two integers.
  // ECDSA_SIG_set0 takes over both BIGNUMs, so freeing es frees them too.
  ECDSA_SIG_set0(es,
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->R.data()),
                           static_cast<int>(sig->R.size()), nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->S.data()),
                           static_cast<int>(sig->S.size()), nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  ASSERT_GT(n, 0);
  WriteFile(dir_.file("sig.der"), std::string(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  bool ok = false;
  std::string out = Shell("openssl dgst -sha256 -keyform DER -verify " + dir_.file("pub.der") +
                              " -signature " + dir_.file("sig.der") + " " + dir_.file("signed.bin"),
                          &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  // And a changed message does not.
  WriteFile(dir_.file("signed.bin"),
            h.sum(key.MarshalBinary()) + h.sum("other") + h.sum(sig->Purpose));
  Shell("openssl dgst -sha256 -keyform DER -verify " + dir_.file("pub.der") + " -signature " +
            dir_.file("sig.der") + " " + dir_.file("signed.bin"),
        &ok);
  EXPECT_FALSE(ok);
}

TEST_F(PrincipalTest, PEMFailures) {
  bool ok = false;
  Shell("openssl ecparam -name prime256v1 -genkey -noout -out " + dir_.file("k.pem"), &ok);
  Shell("openssl ecparam -name secp256k1 -genkey -noout -out " + dir_.file("k1.pem"), &ok);
  std::string good = ReadFile(dir_.file("k.pem"));
  // The body with a few bytes of its DER changed.
  std::string damaged = good;
  // The newline is at 30, so body is 50, the 20th base64 character. It and the 21st carry bits of
  // DER bytes 14 and 15, counted from 0, inside the private scalar at bytes 7 to 38 of a P-256
  // key. The structure still decodes, and the mismatch shows in the pairwise check. Writing 'A',
  // or 'B' where 'A' stood, makes sure that both characters change.
  size_t body = damaged.find('\n') + 20;
  damaged[body] = damaged[body] == 'A' ? 'B' : 'A';
  damaged[body + 1] = damaged[body + 1] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string pem;
    const ::y42::yerror::ErrorDefBase* err;
    std::string inText;
  } cases[] = {
      {"no block", "just text\n", &errNoPEMKeyBlock, ""},
      {"empty", "", &errNoPEMKeyBlock, ""},
      {"another block type", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       &errPEMKeyBlockBadType, "CERTIFICATE"},
      {"damaged key", damaged, &errBadPassphrase, ""},
      // A curve signatures here are never made on: refused, never fatal.
      {"key on another curve", ReadFile(dir_.file("k1.pem")), &errBadPassphrase, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Load(c.pem, "");
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(IDOf(k.error()), c.err->ID) << k.error().ToString();
    EXPECT_NE(k.error().ToString().find(c.inText), std::string::npos) << k.error().ToString();
    // Nothing of the key's text reaches the error.
    if (c.pem.size() > 100) {
      // Offset 40 is 9 characters into the base64 body, after a 30-character BEGIN line and its
      // newline, so the 30 characters looked for are key data. The size check above keeps substr
      // within the text for the short cases.
      EXPECT_EQ(k.error().ToString().find(c.pem.substr(40, 30)), std::string::npos);
    }
  }
}

// Loading must read the key before it touches the directory; in the other order
// NewPrincipalStateSerializer would leave an empty "not/there" behind.
TEST_F(PrincipalTest, DirectoryWithoutKeyIsNotCreated) {
  std::string missing = dir_.file("not/there");
  auto p = LoadPersistentPrincipal(missing, "");
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().ToString().find("No such file"), std::string::npos) << p.error().ToString();
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A file where the directory should be.
  WriteFile(dir_.file("plainfile"), "x");
  // stat succeeds on the plain file, so mkDir answers errNotADirectory without trying to create
  // anything.
  auto s = NewPrincipalStateSerializer(dir_.file("plainfile"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(IDOf(s.error()), errNotADirectory.ID);
  // Missing directories are made, owner only.
  auto made = NewPrincipalStateSerializer(dir_.file("a/b/c"));
  ASSERT_TRUE(made.ok());
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The state round-trips through the directory's files; each pair appears at
// the first change of its half.
TEST_F(PrincipalTest, PersistentStateRoundTrips) {
  auto p = CreatePersistentPrincipal(dir_.path(), "");
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  EXPECT_TRUE((*p)->BlessingStore()->Default().first.IsZero());
  EXPECT_TRUE((*p)->Roots()->Dump().empty());
  for (const char* f : {"blessingroots.data", "blessingstore.sig"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_.file(f))) << f;
  }
  // base::Error is true when it holds an error, so ASSERT_FALSE expects success here.
  ASSERT_FALSE(InitDefaultBlessings(**p, "alice"));
  for (const char* f :
       {"blessingroots.data", "blessingroots.sig", "blessingstore.data", "blessingstore.sig"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_.file(f))) << f;
  }
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    files++;
  }
  // The key file plus two pairs of .data and .sig.
  EXPECT_EQ(files, 5);

  // q has its own roots and store, read from the files, so agreement with p below shows what was
  // written and not shared memory.
  auto q = LoadPersistentPrincipal(dir_.path(), "");
  ASSERT_TRUE(q.ok()) << q.error().ToString();
  auto [def, sig] = (*q)->BlessingStore()->Default();
  EXPECT_EQ(def.String(), "alice");
  // Served by the "..." entry that SetDefaultBlessings adds, since no peer names are given.
  EXPECT_EQ((*q)->BlessingStore()->ForPeer({}).String(), "alice");
  EXPECT_EQ(ysec::BlessingNames(**q, def), std::vector<std::string>{"alice"});
  EXPECT_FALSE((*q)->Roots()->Recognized((*q)->PublicKey()->MarshalBinary(), "alice:phone"));
  EXPECT_EQ((*q)->Roots()->DebugString(), (*p)->Roots()->DebugString());
  EXPECT_EQ((*q)->BlessingStore()->DebugString(), (*p)->BlessingStore()->DebugString());
}

// State files signed by another key do not load, and say which half failed.
TEST_F(PrincipalTest, ForeignStateFilesAreRefused) {
  TempDir other;
  auto a = CreatePersistentPrincipal(dir_.path(), "");
  auto b = CreatePersistentPrincipal(other.path(), "");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE(InitDefaultBlessings(**a, "a"));
  ASSERT_FALSE(InitDefaultBlessings(**b, "b"));
  // Each round names the file stem to swap and the error for that half. In the store round the
  // roots are still those of the first directory, so loading gets past them and reaches the store.
  for (const auto& [half, want] : {std::pair{"blessingroots", &errCantLoadBlessingRoots},
                                   std::pair{"blessingstore", &errCantLoadBlessingStore}}) {
    SCOPED_TRACE(half);
    TempDir mixed;
    std::filesystem::copy(dir_.path(), mixed.path(),
                          std::filesystem::copy_options::overwrite_existing |
                              std::filesystem::copy_options::recursive);
    // Both files of the pair are replaced, so data and signature fit each other. The directory
    // keeps its first key, which makes the signer the one thing that is wrong.
    for (const char* ext : {".data", ".sig"}) {
      std::filesystem::copy_file(other.file(std::string(half) + ext),
                                 mixed.file(std::string(half) + ext),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    auto p = LoadPersistentPrincipal(mixed.path(), "");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(IDOf(p.error()), want->ID) << p.error().ToString();
    EXPECT_NE(p.error().ToString().find("signature verification failed"), std::string::npos)
        << p.error().ToString();
  }
}

// Computes, inside SetDefault, the names a listener refreshing on the
// change signal would publish: they must already be recognized.
class NamesAtChangeStore final : public ysec::BlessingStore {
 public:
  explicit NamesAtChangeStore(std::shared_ptr<ysec::BlessingStore> s) : s_(std::move(s)) {}
  void CacheDischarge(const ysec::Discharge& d, const ysec::Caveat& c,
                      const ysec::DischargeImpetus& i) override {
    s_->CacheDischarge(d, c, i);
  }
  void ClearDischarges(const std::vector<ysec::Discharge>& d) override { s_->ClearDischarges(d); }
  std::string DebugString() const override { return s_->DebugString(); }
  std::string String() const override { return s_->String(); }
  std::pair<ysec::Blessings, base::SignalPtr> Default() const override { return s_->Default(); }
  std::pair<ysec::Discharge, base::Time> Discharge(const ysec::Caveat& c,
                                                   const ysec::DischargeImpetus& i) const override {
    return s_->Discharge(c, i);
  }
  ysec::Blessings ForPeer(const std::vector<std::string>& peers) const override {
    return s_->ForPeer(peers);
  }
  std::map<ysec::BlessingPattern, ysec::Blessings> PeerBlessings() const override {
    return s_->PeerBlessings();
  }
  ysec::PublicKeyPtr PublicKey() const override { return s_->PublicKey(); }
  base::Result<ysec::Blessings> Set(const ysec::Blessings& b,
                                    const ysec::BlessingPattern& p) override {
    return s_->Set(b, p);
  }
  base::Error SetDefault(const ysec::Blessings& b) override {
    base::Error err = s_->SetDefault(b);
    // Runs before control returns to SetDefaultBlessings, so it sees the roots as they are when
    // the default changes. Names are taken only after the inner store accepted b.
    if (!err && principal != nullptr) namesAtChange = ysec::BlessingNames(*principal, b);
    return err;
  }

  // Set by the test after CreatePrincipal, which needs the store first; until then nothing is
  // recorded. A raw pointer, as the principal holds this store and a shared one would form a
  // cycle.
  const ysec::Principal* principal = nullptr;
  std::vector<std::string> namesAtChange;

 private:
  std::shared_ptr<ysec::BlessingStore> s_;
};

// Fails if SetDefaultBlessings adds the roots after the default: BlessingNames gives recognized
// names only, so namesAtChange would come out empty.
TEST_F(PrincipalTest, NewDefaultIsRecognizedWhenItsChangeIsSignalled) {
  std::shared_ptr<ysec::Signer> signer =
      ysec::NewInMemoryECDSASigner(*ysec::GenerateECDSAKey(ysec::Curve::P256));
  auto store = std::make_shared<NamesAtChangeStore>(newInMemoryBlessingStore(signer->PublicKey()));
  auto p = ysec::CreatePrincipal(signer, store, newInMemoryBlessingRoots());
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  store->principal = p->get();
  ASSERT_FALSE(InitDefaultBlessings(**p, "renamed"));
  EXPECT_EQ(store->namesAtChange, std::vector<std::string>{"renamed"});
}

// Foreign blessings go first, on a fresh principal, so that the emptiness checks show the refusal
// left no trace; then a self-blessing must fill default, peers and roots.
TEST_F(PrincipalTest, DefaultBlessings) {
  auto p = NewPrincipal();
  auto other = NewPrincipal();
  ASSERT_TRUE(p.ok() && other.ok());
  auto foreign = (*other)->BlessSelf("mallory");
  ASSERT_TRUE(foreign.ok());
  base::Error err = SetDefaultBlessings(**p, *foreign);
  EXPECT_EQ(IDOf(err), errStoreAddMismatch.ID) << err.ToString();
  EXPECT_TRUE((*p)->BlessingStore()->Default().first.IsZero());
  EXPECT_TRUE((*p)->BlessingStore()->PeerBlessings().empty());
  // Roots are added ahead of SetDefault, so this holds only because the key comparison kept
  // AddToRoots from running.
  EXPECT_TRUE((*p)->Roots()->Dump().empty());

  ASSERT_FALSE(InitDefaultBlessings(**p, "anonymous-fig-42@host"));
  auto store = (*p)->BlessingStore();
  EXPECT_EQ(store->Default().first.String(), "anonymous-fig-42@host");
  EXPECT_EQ(store->PeerBlessings().at(ysec::BlessingPattern("...")).String(),
            "anonymous-fig-42@host");
  auto dump = (*p)->Roots()->Dump();
  ASSERT_EQ(dump.size(), 1u);
  ASSERT_EQ(dump.begin()->first, "anonymous-fig-42@host");
  EXPECT_TRUE(dump.begin()->second.at(0)->Equal(*(*p)->PublicKey()));
}

}  // namespace
}  // namespace x::ref::lib::security
