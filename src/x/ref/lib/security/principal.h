// Principals of this program: fresh in-memory ones, ones over any signer,
// and persistent ones loaded from a credentials directory.
//
//   auto p = NewPrincipal();                         // new P-256 key, memory only
//   InitDefaultBlessings(**p, "anonymous-fig-42@host");
//
//   auto q = LoadPersistentPrincipal("/home/me/.credentials", "");
//   SetDefaultBlessings(**q, loginBlessings);        // rewrites the store files
//
// A credentials directory holds "privatekey.pem" (an "EC PRIVATE KEY" PEM
// block, possibly encrypted under a passphrase) and the signed pairs
// "blessingroots.data"/"blessingroots.sig" and
// "blessingstore.data"/"blessingstore.sig", signed with the directory's own
// key. Loading never writes the key file; only CreatePersistentPrincipal
// makes one, and never over an existing file. The private key is never
// logged or printed: errors name files and causes, not key bytes.
//
// The constructors share nothing; the roots and store they make lock their
// own state. No lock is taken on the directory: processes that share one
// coordinate through the security agent's lock.
#ifndef X_REF_LIB_SECURITY_PRINCIPAL_H_
#define X_REF_LIB_SECURITY_PRINCIPAL_H_

#include <memory>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "x/ref/lib/security/storage.h"
#include "y42/security/blessings.h"
#include "y42/security/keys.h"
#include "y42/security/principal.h"
#include "y42/yom/byte_io.h"

namespace x::ref::lib::security {

// Where a principal's persisted state lives.
struct PrincipalStateSerializer {
  std::shared_ptr<SerializerReaderWriter> BlessingRoots;
  std::shared_ptr<SerializerReaderWriter> BlessingStore;
};

// A new P-256 key pair.
base::Result<std::pair<::y42::security::PublicKeyPtr, ::y42::security::ECDSAPrivateKey>>
NewPrincipalKey();

// A principal with a new key, an empty store and empty roots, in memory.
base::Result<std::shared_ptr<::y42::security::Principal>> NewPrincipal();

// The file pairs of dir, made (with parents, 0700) when missing.
base::Result<PrincipalStateSerializer> NewPrincipalStateSerializer(std::string_view dir);

// A principal over signer: in memory without state, else with the roots and
// store loaded from state and rewritten there on every change.
base::Result<std::shared_ptr<::y42::security::Principal>> NewPrincipalFromSigner(
    std::shared_ptr<::y42::security::Signer> signer, const PrincipalStateSerializer* state);

// The principal of a credentials directory; passphrase may be empty.
base::Result<std::shared_ptr<::y42::security::Principal>> LoadPersistentPrincipal(
    std::string_view dir, std::string_view passphrase);

// A new key written to dir's "privatekey.pem" (never over an existing file;
// readable by the owner only), then the principal as LoadPersistentPrincipal
// gives it. With a passphrase the key is encrypted.
base::Result<std::shared_ptr<::y42::security::Principal>> CreatePersistentPrincipal(
    std::string_view dir, std::string_view passphrase);

// The first PEM block of r, decrypted with passphrase when it is encrypted,
// as an EC private key.
base::Result<::y42::security::ECDSAPrivateKey> LoadPEMKey(::y42::yom::ByteSource& r,
                                                          std::string_view passphrase);

// key as one "EC PRIVATE KEY" PEM block, encrypted (AES-256-CBC, the
// traditional PEM form) when passphrase is not empty.
base::Error SavePEMKey(::y42::yom::ByteSink& w, const ::y42::security::ECDSAPrivateKey& key,
                       std::string_view passphrase);

// Adds the blessings' roots, makes them the default and offers them to
// every peer ("..."); stops at the first failure. Blessings for another key
// are refused before anything changes.
base::Error SetDefaultBlessings(const ::y42::security::Principal& p,
                                const ::y42::security::Blessings& blessings);

// Blesses p by itself under name and makes that the default.
base::Error InitDefaultBlessings(const ::y42::security::Principal& p, std::string_view name);

}  // namespace x::ref::lib::security

#endif  // X_REF_LIB_SECURITY_PRINCIPAL_H_
