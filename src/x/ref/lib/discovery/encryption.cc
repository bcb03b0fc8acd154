/*
 * Seals the addresses of an AdInfo under a random shared key and opens them again. encrypt wraps
 * that key through wrapSharedKey, once per pattern, and then replaces the addresses with their
 * sealed forms; decrypt tries the wrapped keys in turn with unwrapSharedKey and opens the
 * addresses with the first that works. Both sides take the nonce from an address's index, so the
 * order of Addresses must not change in between. The new list is swapped in only once complete, so
 * an error leaves the old addresses in place.
 */
#include "x/ref/lib/discovery/encryption.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/fmt.h"
#include "x/ref/lib/discovery/encoding.h"
#include "x/ref/lib/security/bcrypter/crypter.h"

namespace x::ref::lib::discovery {

namespace bcrypter = security::bcrypter;

namespace {

// The secretbox calls take the key as a bare pointer without a length, so a mismatch has to be
// caught here.
static_assert(kSharedKeySize == crypto_secretbox_KEYBYTES);

// The nonce of the address at position i: i little-endian, then zeros, so
// that an address opens only at the position it was sealed for.
std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonceOf(uint64_t i) {
  // A plain counter can serve as nonce because encrypt draws a new key on each call, so no key and
  // nonce pair seals two addresses.
  std::array<unsigned char, crypto_secretbox_NONCEBYTES> n{};
  // Position 258 (0x0102) gives n[0] = 2 and n[1] = 1, with the rest zero.
  for (int b = 0; b < 8; ++b) n[b] = static_cast<unsigned char>(i >> (8 * b));
  return n;
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Does not check the length of sharedKey; unwrapSharedKey does that on the way back.
base::Result<EncryptionKey> wrapSharedKey(const ::y42::context::Ptr& ctx,
                                          const std::string& sharedKey,
                                          const ::y42::security::BlessingPattern& pattern) {
  std::shared_ptr<bcrypter::Crypter> crypter = bcrypter::GetCrypter(ctx);
  if (!crypter) return errNoCrypter();
  base::Result<bcrypter::Ciphertext> ct = crypter->Encrypt(ctx, pattern, sharedKey);
  if (!ct.ok()) return ct.error();
  bcrypter::WireCiphertext wire;
  ct->ToWire(&wire);
  return EncryptionKey(EncodeWireCiphertext(wire));
}

// Reverses wrapSharedKey. The bytes are decoded before the crypter is looked up, so malformed
// bytes give the decoding error even when ctx has no crypter.
base::Result<std::string> unwrapSharedKey(const ::y42::context::Ptr& ctx,
                                          const EncryptionKey& key) {
  base::Result<bcrypter::WireCiphertext> wire =
      DecodeWireCiphertext(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!wire.ok()) return wire.error();
  bcrypter::Ciphertext ct;
  ct.FromWire(*wire);
  std::shared_ptr<bcrypter::Crypter> crypter = bcrypter::GetCrypter(ctx);
  if (!crypter) return errNoCrypter();
  base::Result<std::string> msg = crypter->Decrypt(ctx, ct);
  if (!msg.ok()) return msg.error();
  // Callers hand the result to secretbox, which reads kSharedKeySize bytes whatever the string
  // holds; a 5-byte message would be read past its end.
  if (msg->size() != kSharedKeySize) return base::NewError("shared key decryption error");
  return std::move(*msg);
}

base::Error encrypt(const ::y42::context::Ptr& ctx, AdInfo* info,
                    const std::vector<::y42::security::BlessingPattern>& visibility) {
  if (visibility.empty()) {
    info->EncryptionAlgorithm = EncryptionAlgorithmNone;
    return base::Error();
  }
  std::string sharedKey(kSharedKeySize, '\0');
  // RAND_bytes reports success only as 1; on any other result the buffer must not be used as a
  // key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(sharedKey.data()),
                 static_cast<int>(sharedKey.size())) != 1) {
    return base::NewError("discovery: the random source failed");
  }
  info->EncryptionAlgorithm = EncryptionAlgorithmIbe;
  // Drops keys from an earlier use of info, so that EncryptionKeys[i] belongs to visibility[i].
  info->EncryptionKeys.assign(visibility.size(), EncryptionKey());
  for (size_t i = 0; i < visibility.size(); ++i) {
    base::Result<EncryptionKey> k = wrapSharedKey(ctx, sharedKey, visibility[i]);
    if (!k.ok()) {
      // Destroying a string does not clear its bytes, so each exit after the key is drawn wipes it
      // first.
      sodium_memzero(sharedKey.data(), sharedKey.size());
      return k.error();
    }
    info->EncryptionKeys[i] = std::move(*k);
  }
  std::vector<std::string> sealed;
  sealed.reserve(info->Ad.Addresses.size());
  for (size_t i = 0; i < info->Ad.Addresses.size(); ++i) {
    const std::string& a = info->Ad.Addresses[i];
    // The authenticator adds 16 bytes: a 4-byte address becomes 20, an empty one 16.
    std::string out(a.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(out.data()), u8(a), a.size(),
                          nonceOf(i).data(), u8(sharedKey));
    sealed.push_back(std::move(out));
  }
  sodium_memzero(sharedKey.data(), sharedKey.size());
  info->Ad.Addresses = std::move(sealed);
  return base::Error();
}

// The algorithm and keys stay as received even on success, so nothing in info marks it as opened;
// a second call would take the clear addresses for sealed ones.
base::Error decrypt(const ::y42::context::Ptr& ctx, AdInfo* info) {
  if (info->EncryptionAlgorithm == EncryptionAlgorithmNone) return base::Error();
  if (info->EncryptionAlgorithm != EncryptionAlgorithmIbe) {
    return base::Errorf("unsupported encryption algorithm: %v", info->EncryptionAlgorithm.value());
  }
  std::string sharedKey;
  // The first key that unwraps ends the search. Errors are dropped, so a missing crypter also ends
  // as errNoPermission.
  for (const EncryptionKey& k : info->EncryptionKeys) {
    // A key this principal cannot unwrap is not meant for it.
    base::Result<std::string> sk = unwrapSharedKey(ctx, k);
    if (sk.ok()) {
      sharedKey = std::move(*sk);
      break;
    }
  }
  if (sharedKey.empty()) return errNoPermission();
  std::vector<std::string> opened;
  opened.reserve(info->Ad.Addresses.size());
  base::Error err;
  for (size_t i = 0; i < info->Ad.Addresses.size(); ++i) {
    const std::string& a = info->Ad.Addresses[i];
    // Must precede the subtraction below: sizes are unsigned, so 15 - 16 would wrap to a huge
    // length.
    if (a.size() < crypto_secretbox_MACBYTES) {
      err = base::NewError("decryption error");
      break;
    }
    std::string out(a.size() - crypto_secretbox_MACBYTES, '\0');
    // Fails when the bytes, the key or the position differ from those used for sealing.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), u8(a), a.size(),
                                   nonceOf(i).data(), u8(sharedKey)) != 0) {
      err = base::NewError("decryption error");
      break;
    }
    opened.push_back(std::move(out));
  }
  // The loop breaks instead of returning so that success and failure both pass through this wipe.
  sodium_memzero(sharedKey.data(), sharedKey.size());
  if (err) return err;
  info->Ad.Addresses = std::move(opened);
  return base::Error();
}

}  // namespace x::ref::lib::discovery
