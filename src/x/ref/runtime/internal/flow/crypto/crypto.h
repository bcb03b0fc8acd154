// Control ciphers: how a connection's message pipe protects every connection
// message once the handshake has exchanged keys.
//
//   BoxKeyPair mine = GenerateBoxKeyPair();          // fresh per connection
//   ... send mine.Public in Setup, receive theirs ...
//   base::Result<std::shared_ptr<ControlCipher>> c =
//       NewControlCipherRPC11(mine.Public, mine.Private, theirs);
//   std::string buf = encoded;                       // the plain text
//   buf.resize(buf.size() + (*c)->MACSize());        // room for the seal
//   (*c)->Seal(buf);                                 // authenticator, then ciphertext
//   ... the peer: (*peer)->Open(buf) -> true; plain text in buf[0, size - 16)
//
// The box cipher is the NaCl box construction (Curve25519 key agreement,
// XSalsa20 and Poly1305) from libsodium, with one nonce sequence per
// direction: bytes 0-7 the direction's message counter, little-endian,
// starting at 0; byte 8 is 1 for messages sent by the side whose public key
// is the smaller (as bytes), 0 for the other side; the rest zero. So the two
// directions never share a nonce, a message replayed, dropped or reordered
// fails to open, and a side's own messages reflected back to it never open.
// The channel binding both sides sign is the smaller public key followed by
// the larger.
//
// The null cipher leaves messages as they are (MACSize 0); a pipe uses it
// until the handshake installs the box cipher.
//
// Threads: a cipher holds no lock. Sealing and Encrypt use the sending
// direction, Open and Decrypt the receiving one; each direction may be used
// by one thread at a time, and the two directions concurrently.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CRYPTO_CRYPTO_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CRYPTO_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::crypto {

namespace yerror = ::y42::yerror;

// A Curve25519 public or private key.
using BoxKey = std::array<uint8_t, 32>;

struct BoxKeyPair {
  BoxKey Public;
  BoxKey Private;
};

// A fresh key pair from the system's random source.
BoxKeyPair GenerateBoxKeyPair();

class ControlCipher {
 public:
  virtual ~ControlCipher() = default;

  // Bytes that identify this key exchange, the same on both sides.
  virtual std::string_view ChannelBinding() const = 0;
  // Turns bytes that Encrypt made back into the plain text, in place; no
  // authentication.
  virtual void Decrypt(std::span<char> buf) = 0;
  // Encrypts in place with the next sending nonce; no authentication, no
  // byte added.
  virtual void Encrypt(std::span<char> buf) = 0;
  // What sealing adds to a message.
  virtual size_t MACSize() const = 0;
  // Opens a sealed message in place: true when it is authentic, and then the
  // plain text stands in its first size - MACSize bytes. On false the
  // receiving counter and the bytes are unchanged.
  virtual bool Open(std::span<char> buf) = 0;
  // Seals in place a buffer holding the plain text followed by MACSize spare
  // bytes. Fails with errMessageTooShort, changing nothing, when the buffer is
  // shorter than MACSize.
  virtual base::Error Seal(std::span<char> buf) = 0;
};

// Leaves messages as they are: MACSize 0, Open always true, no binding.
class NullControlCipher final : public ControlCipher {
 public:
  std::string_view ChannelBinding() const override { return {}; }
  void Decrypt(std::span<char>) override {}
  void Encrypt(std::span<char>) override {}
  size_t MACSize() const override { return 0; }
  bool Open(std::span<char>) override { return true; }
  base::Error Seal(std::span<char>) override { return {}; }
};

// The box cipher of one connection. Fails with errInvalidPublicKey when
// their key makes no usable shared key (a low-order point, such as all
// zeros, whose shared key anyone could compute).
base::Result<std::shared_ptr<ControlCipher>> NewControlCipherRPC11(const BoxKey& myPublic,
                                                                   const BoxKey& myPrivate,
                                                                   const BoxKey& theirPublic);

// "control cipher: message is too short"; made without context or parameters.
extern const yerror::ErrorDef<> errMessageTooShort;
// "control cipher: invalid public key".
extern const yerror::ErrorDef<> errInvalidPublicKey;

// Starts libsodium and registers the errors; idempotent.
void Init();

}  // namespace x::ref::runtime::internal::flow::crypto

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CRYPTO_CRYPTO_H_
