// Identity-based encryption: a message encrypted for an identity (any text)
// under public parameters opens only with the private key of that identity
// under those parameters. Two schemes of Boneh and Boyen, BB1 and BB2, over
// the pairing of x/lib/ibe/bn256, each hybrid: a key encapsulation carries
// a fresh 32-byte seed sigma, the message is sealed with secretbox under a
// key derived from sigma, and the encapsulation's randomness is derived from
// sigma and the message, so that decryption recomputes it and refuses any
// ciphertext that does not match.
//
// Parameters and keys are made elsewhere (setup and extraction are not part
// of this module) and arrive marshalled:
//
//   base::Result<std::shared_ptr<const Params>> p = UnmarshalParams(bytes);
//   std::string c(m.size() + (*p)->CiphertextOverhead(), '\0');
//   base::Error err = (*p)->Encrypt("alice", m, c);
//
// Every failure is a plain error with a fixed text; any damage to a
// ciphertext gives "invalid ciphertext". Values never change once made and
// may be shared by any number of threads.
#ifndef X_LIB_IBE_IBE_H_
#define X_LIB_IBE_IBE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "x/lib/ibe/bn256/bn256.h"

namespace x::lib::ibe {

class Params {
 public:
  virtual ~Params() = default;
  // The number of bytes a ciphertext has beyond its message.
  virtual size_t CiphertextOverhead() const = 0;
  // Encrypts m for the identity into C, whose length must be
  // len(m) + CiphertextOverhead().
  virtual base::Error Encrypt(std::string_view identity, std::string_view m,
                              std::span<char> C) const = 0;
};

class PrivateKey {
 public:
  virtual ~PrivateKey() = default;
  // Decrypts C into m, whose length must be len(C) - overhead. After a
  // failure m holds zero bytes.
  virtual base::Error Decrypt(std::string_view C, std::span<char> m) const = 0;
  virtual std::shared_ptr<const ::x::lib::ibe::Params> Params() const = 0;
};

// BB1. g is always G and gHat always Ghat.
struct bb1params final : Params {
  bn256::G1 g, g1, h;
  bn256::G2 gHat, g1Hat, hHat;
  bn256::GT v;

  size_t CiphertextOverhead() const override;
  base::Error Encrypt(std::string_view identity, std::string_view m,
                      std::span<char> C) const override;
};

struct bb1PrivateKey final : PrivateKey {
  std::shared_ptr<const bb1params> params;  // the key's own copy
  bn256::G2 d0, d1;

  base::Error Decrypt(std::string_view C, std::span<char> m) const override;
  std::shared_ptr<const ::x::lib::ibe::Params> Params() const override { return params; }
};

struct bb2params final : Params {
  bn256::G1 X, Y;
  bn256::GT v;

  size_t CiphertextOverhead() const override;
  base::Error Encrypt(std::string_view identity, std::string_view m,
                      std::span<char> C) const override;
};

struct bb2PrivateKey final : PrivateKey {
  std::shared_ptr<const bb2params> params;  // the key's own copy
  bn256::Scalar r;
  bn256::G2 K;

  base::Error Decrypt(std::string_view C, std::span<char> m) const override;
  std::shared_ptr<const ::x::lib::ibe::Params> Params() const override { return params; }
};

base::Result<std::string> MarshalParams(const Params& params);
base::Result<std::shared_ptr<const Params>> UnmarshalParams(std::string_view data);
base::Result<std::string> MarshalPrivateKey(const PrivateKey& key);
base::Result<std::shared_ptr<const PrivateKey>> UnmarshalPrivateKey(
    const std::shared_ptr<const Params>& params, std::string_view data);

// The identity hash: SHA-256 of 0x00 and the identity, modulo n.
bn256::Scalar HashIdentity(std::string_view identity);

// Fills the buffer with random bytes or fails.
using RandomSource = std::function<base::Error(std::span<uint8_t>)>;
// Replaces the process's random source (OpenSSL's generator unless
// replaced) and returns the one it replaces; for tests.
RandomSource SetRandomSource(RandomSource source);

}  // namespace x::lib::ibe

#endif  // X_LIB_IBE_IBE_H_
