/*
 * Builds security principals from a key, a blessing store and a set of recognized roots, held in
 * memory or backed by a credentials directory. Loading a directory runs in a fixed order: the PEM
 * key is read and decoded, the two file pairs are given to serializers, and NewPrincipalFromSigner
 * uses the key itself to sign and check that state before it puts the final principal together.
 * Creating one writes a fresh key file and then goes through the same loading path. Setting
 * default blessings works on any principal and changes its roots first, then its store.
 */
#include "x/ref/lib/security/principal.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/path.h"
#include "x/ref/lib/security/blessing_roots.h"
#include "x/ref/lib/security/blessing_store.h"
#include "x/ref/lib/security/errors.h"
#include "x/ref/lib/security/init.h"
#include "y42/security/names.h"
#include "y42/security/pattern.h"

namespace x::ref::lib::security {

namespace ysec = ::y42::security;
namespace yom = ::y42::yom;
namespace yerror = ::y42::yerror;

namespace {

constexpr std::string_view kPrivateKeyFile = "privatekey.pem";
constexpr std::string_view kRootsDataFile = "blessingroots.data";
constexpr std::string_view kRootsSigFile = "blessingroots.sig";
constexpr std::string_view kStoreDataFile = "blessingstore.data";
constexpr std::string_view kStoreSigFile = "blessingstore.sig";

using internal::errnoError;

// Bytes that held key material are wiped before they are freed.
struct SecretBytes {
  std::string bytes;
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct Passphrase {
  std::string_view text;
};

// OpenSSL's passphrase callback: the given passphrase, or failure when it
// does not fit.
int PassphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* p = static_cast<const Passphrase*>(u);
  // A passphrase of 2000 bytes against a 1024-byte buffer gives -1 instead of a cut copy, which
  // would derive another key. The copy gets no terminator, since OpenSSL goes by the returned
  // length.
  if (size < 0 || p->text.size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, p->text.data(), p->text.size());
  return static_cast<int>(p->text.size());
}

// An existing directory is accepted with its mode untouched, and a path of another kind is refused
// before anything is made. An empty dir creates nothing and ends in errCantCreate at the last
// stat.
base::Error mkDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return yerror::New(errNotADirectory, nullptr, dir);
  }
  // Every missing element, from the top, with 0700.
  std::string prefix;
  // For "/a/b" slashes are found at 0 and 2 and the end stands in at 4, so prefix runs through "",
  // "/a" and "/a/b"; the empty one before a leading slash is skipped. pos is then 5, past the size
  // of 4, which ends the loop.
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    prefix = dir.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty()) continue;
    // EEXIST is fine for parents already there and for a directory another process makes after the
    // first stat. It also comes back when the name is not a directory, which is why the result is
    // checked again after the loop.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return yerror::New(errCantCreate, nullptr, dir, errnoError("mkdir", prefix, errno));
    }
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return yerror::New(errCantCreate, nullptr, dir, base::NewError("mkdir " + dir + ": failed"));
  }
  return base::Error();
}

base::Result<ysec::ECDSAPrivateKey> loadKeyFromDir(std::string_view dir,
                                                   std::string_view passphrase) {
  auto src = internal::openForReading(base::JoinPath(dir, kPrivateKeyFile));
  if (!src.ok()) return src.error();
  return LoadPEMKey(**src, passphrase);  // the file closes with the source
}

}  // namespace

base::Result<std::pair<ysec::PublicKeyPtr, ysec::ECDSAPrivateKey>> NewPrincipalKey() {
  base::Result<ysec::ECDSAPrivateKey> key = ysec::GenerateECDSAKey(ysec::Curve::P256);
  if (!key.ok()) return key.error();
  std::shared_ptr<ysec::Signer> s = ysec::NewInMemoryECDSASigner(*key);
  return std::pair{s->PublicKey(), std::move(*key)};
}

base::Result<std::shared_ptr<ysec::Principal>> NewPrincipal() {
  Init();
  auto key = NewPrincipalKey();
  if (!key.ok()) return key.error();
  std::shared_ptr<ysec::Signer> signer = ysec::NewInMemoryECDSASigner(key->second);
  return ysec::CreatePrincipal(signer, newInMemoryBlessingStore(key->first),
                               newInMemoryBlessingRoots());
}

base::Result<PrincipalStateSerializer> NewPrincipalStateSerializer(std::string_view dir) {
  if (base::Error err = mkDir(std::string(dir))) return err;
  return PrincipalStateSerializer{
      std::make_shared<FileSerializer>(base::JoinPath(dir, kRootsDataFile),
                                       base::JoinPath(dir, kRootsSigFile)),
      std::make_shared<FileSerializer>(base::JoinPath(dir, kStoreDataFile),
                                       base::JoinPath(dir, kStoreSigFile)),
  };
}

base::Result<std::shared_ptr<ysec::Principal>> NewPrincipalFromSigner(
    std::shared_ptr<ysec::Signer> signer, const PrincipalStateSerializer* state) {
  Init();
  if (state == nullptr) {
    return ysec::CreatePrincipal(signer, newInMemoryBlessingStore(signer->PublicKey()),
                                 newInMemoryBlessingRoots());
  }
  // Persisted roots and store need a signer to load, yet the real principal needs both of them.
  // This one has neither and serves just to sign and verify the serialized state with the same
  // key.
  auto serializationSigner = ysec::CreatePrincipal(signer, nullptr, nullptr);
  if (!serializationSigner.ok()) {
    return yerror::New(errCantCreateSigner, nullptr, serializationSigner.error());
  }
  std::shared_ptr<const serialization::Signer> s = principalSigner(*serializationSigner);
  // Roots load before the store, so when both halves are bad the error is
  // errCantLoadBlessingRoots.
  auto roots = newPersistingBlessingRoots(state->BlessingRoots, s);
  if (!roots.ok()) return yerror::New(errCantLoadBlessingRoots, nullptr, roots.error());
  auto store = newPersistingBlessingStore(state->BlessingStore, s);
  if (!store.ok()) return yerror::New(errCantLoadBlessingStore, nullptr, store.error());
  return ysec::CreatePrincipal(std::move(signer), std::move(*store), std::move(*roots));
}

base::Result<std::shared_ptr<ysec::Principal>> LoadPersistentPrincipal(
    std::string_view dir, std::string_view passphrase) {
  Init();
  // The key comes first: without a readable key this returns before NewPrincipalStateSerializer
  // would create the directory.
  base::Result<ysec::ECDSAPrivateKey> key = loadKeyFromDir(dir, passphrase);
  if (!key.ok()) return key.error();
  base::Result<PrincipalStateSerializer> state = NewPrincipalStateSerializer(dir);
  if (!state.ok()) return state.error();
  return NewPrincipalFromSigner(ysec::NewInMemoryECDSASigner(*key), &*state);
}

base::Result<std::shared_ptr<ysec::Principal>> CreatePersistentPrincipal(
    std::string_view dir, std::string_view passphrase) {
  Init();
  if (base::Error err = mkDir(std::string(dir))) return err;
  auto key = NewPrincipalKey();
  if (!key.ok()) return yerror::New(errCantGenerateKey, nullptr, key.error());
  std::string path = base::JoinPath(dir, kPrivateKeyFile);
  // Owner-only from the first byte, and never over a key that exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return yerror::New(errCantOpenForWriting, nullptr, path, errnoError("open", path, errno));
  }
  class fdSink final : public yom::ByteSink {
   public:
    explicit fdSink(int fd) : fd_(fd) {}
    // write may take part of the data: of 300 bytes with 100 taken, the view moves on to the
    // remaining 200. EINTR means nothing was written, so the same bytes are tried again.
    base::Error Write(std::string_view b) override {
      while (!b.empty()) {
        ssize_t n = ::write(fd_, b.data(), b.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::NewError(std::string("write: ") + std::strerror(errno));
        }
        b.remove_prefix(static_cast<size_t>(n));
      }
      return base::Error();
    }

   private:
    const int fd_;
  } sink(fd);
  base::Error err = SavePEMKey(sink, key->second, passphrase);
  // The key must be synced before success is reported. close runs whatever happened earlier, and
  // the first error is kept, so a failed write is not hidden by a later one.
  if (!err && ::fsync(fd) != 0) err = base::NewError(std::string("sync: ") + std::strerror(errno));
  if (::close(fd) != 0 && !err) err = base::NewError(std::string("close: ") + std::strerror(errno));
  // O_EXCL means this very call made the file, so removing it cannot lose an older key, and a
  // partial file does not block the next attempt.
  if (err) {
    ::unlink(path.c_str());
    if (yerror::IDOf(err) == errCantEncryptPEMBlock.ID) return err;
    return yerror::New(errCantSaveKey, nullptr, path, err);
  }
  // Reading the key back through the normal path shows that the written file decodes with this
  // passphrase, and attaches the persisted state.
  return LoadPersistentPrincipal(dir, passphrase);
}

// Reads r to its end, decodes the first PEM block, decrypts it if it is marked as encrypted, and
// accepts it only after checks of type, DER and key pair. A wrong passphrase and a damaged key
// both end as errBadPassphrase, since the two cannot be told apart reliably.
base::Result<ysec::ECDSAPrivateKey> LoadPEMKey(yom::ByteSource& r, std::string_view passphrase) {
  SecretBytes file;
  for (;;) {
    uint8_t buf[4096];
    yom::ReadResult res = r.Read(buf);
    file.bytes.append(reinterpret_cast<const char*>(buf), res.n);
    OPENSSL_cleanse(buf, sizeof(buf));
    if (res.err == base::EndOfStream()) break;
    if (res.err) return res.err;
  }
  // BIO_new_mem_buf takes an int length; this bound keeps the cast below from wrapping.
  if (file.bytes.size() > static_cast<size_t>(INT32_MAX))
    return yerror::New(errNoPEMKeyBlock, nullptr);
  BioPtr bio(BIO_new_mem_buf(file.bytes.data(), static_cast<int>(file.bytes.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return yerror::New(errNoPEMKeyBlock, nullptr);
  }
  std::string type(name);
  // The traditional PEM form names its cipher and IV in a DEK-Info header; a block without one is
  // taken as plain and the passphrase goes unused.
  bool encrypted = std::strstr(header, "DEK-Info") != nullptr;
  base::Result<ysec::ECDSAPrivateKey> out = yerror::New(errBadPassphrase, nullptr);
  // A lambda, so that each early return still reaches the wiping and freeing below. A bare return
  // keeps the errBadPassphrase that out starts with.
  [&] {
    if (encrypted) {
      if (passphrase.empty()) {
        out = yerror::New(errPassphraseRequired, nullptr);
        return;
      }
      EVP_CIPHER_INFO cipher;
      Passphrase pass{passphrase};
      // Decrypts data in place and sets len to the unpadded size: 128 bytes of AES-CBC text become
      // a 121-byte P-256 key. A wrong passphrase mostly fails on the padding here; when the
      // padding happens to fit, the decoding below rejects the garbage.
      if (PEM_get_EVP_CIPHER_INFO(header, &cipher) != 1 ||
          PEM_do_header(&cipher, data, &len, PassphraseCallback, &pass) != 1) {
        return;  // errBadPassphrase
      }
    }
    if (type != "EC PRIVATE KEY") {
      out = yerror::New(errPEMKeyBlockBadType, nullptr, type);
      return;
    }
    // d2i_PrivateKey advances the pointer it is given, so it gets a copy; data must keep the start
    // of the buffer for the wipe and free at the end.
    const unsigned char* p = data;
    EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    if (pkey == nullptr) return;  // errBadPassphrase, also for a plain block
    // The public point in the block must be the private key's own.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
      EVP_PKEY_free(pkey);
      return;
    }
    ctx.reset();
    base::Result<ysec::ECDSAPrivateKey> key = ysec::ECDSAPrivateKeyFromPKEY(pkey);
    out = key.ok() ? std::move(key) : yerror::New(errBadPassphrase, nullptr, key.error());
  }();
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

base::Error SavePEMKey(yom::ByteSink& w, const ysec::ECDSAPrivateKey& key,
                       std::string_view passphrase) {
  if (!key) return yerror::New(errCantSaveKeyType, nullptr, "<nil>");
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio) return yerror::New(errCantEncryptPEMBlock, nullptr);
  std::string pass(passphrase);
  const EVP_CIPHER* cipher = pass.empty() ? nullptr : EVP_aes_256_cbc();
  // The traditional writer gives "EC PRIVATE KEY"; PEM_write_bio_PrivateKey would give a PKCS#8
  // block, which LoadPEMKey refuses for its type. A null cipher writes the key unencrypted.
  int ok = PEM_write_bio_PrivateKey_traditional(
      bio.get(), key.get(), cipher,
      pass.empty() ? nullptr : reinterpret_cast<unsigned char*>(pass.data()),
      static_cast<int>(pass.size()), nullptr, nullptr);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (ok != 1) return yerror::New(errCantEncryptPEMBlock, nullptr);
  char* mem = nullptr;
  long n = BIO_get_mem_data(bio.get(), &mem);
  if (n <= 0) return yerror::New(errCantEncryptPEMBlock, nullptr);
  // The view points into the BIO's buffer, which is freed on return, so a sink must consume the
  // bytes within Write.
  return w.Write(std::string_view(mem, static_cast<size_t>(n)));
}

base::Error SetDefaultBlessings(const ysec::Principal& p, const ysec::Blessings& blessings) {
  std::shared_ptr<ysec::BlessingStore> store = p.BlessingStore();
  // The roots go in first: whoever refreshes its names the moment the
  // default changes (a listener republishing its endpoints) must find them
  // recognized, or it would publish none until the next change. Blessings
  // for another key are left for SetDefault to refuse before anything changes.
  ysec::PublicKeyPtr key = store->PublicKey();
  ysec::PublicKeyPtr theirs = blessings.PublicKey();
  if (blessings.IsZero() || (key && theirs && theirs->Equal(*key))) {
    if (base::Error err = ysec::AddToRoots(p, blessings)) return err;
  }
  if (base::Error err = store->SetDefault(blessings)) return err;
  // The pattern "..." matches every peer. A failure here is returned without undoing the roots and
  // default already set.
  if (auto prev = store->Set(blessings, ysec::BlessingPattern("...")); !prev.ok()) {
    return prev.error();
  }
  return base::Error();
}

base::Error InitDefaultBlessings(const ysec::Principal& p, std::string_view name) {
  base::Result<ysec::Blessings> b = p.BlessSelf(name);
  if (!b.ok()) return b.error();
  return SetDefaultBlessings(p, *b);
}

}  // namespace x::ref::lib::security
