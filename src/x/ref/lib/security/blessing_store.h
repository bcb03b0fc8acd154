// The blessing store: the blessings a principal presents (its default, and
// per peer pattern) and the discharges fetched for their third party
// caveats (y42::security::BlessingStore).
//
//   auto store = newInMemoryBlessingStore(principal->PublicKey());
//   store->Set(blessings, "...");             // offered to every peer
//   store->SetDefault(blessings);             // closes the last Default() signal
//   store->CacheDischarge(d, caveat, impetus);
//   auto [cached, when] = store->Discharge(caveat, impetus);
//
// Persisting stores (newPersistingBlessingStore) load their state from a
// file pair and rewrite it, signed, after every Set, SetDefault and
// CacheDischarge; a change whose save fails is undone. Lookups that drop an
// expired discharge and ClearDischarges change memory only.
//
// Discharges are cached under dcacheKey: the SHA-256 of the digests of the
// caveat id, of the method (when the caveat asks for it) and of the sorted
// server patterns (when it asks for them). A caveat that asks for the call's
// arguments is never cached.
//
// Any thread may call any operation. mu guards the state and the default
// blessings' signal; every change holds it for writing through its save and
// undo. The public key is constant.
#ifndef X_REF_LIB_SECURITY_BLESSING_STORE_H_
#define X_REF_LIB_SECURITY_BLESSING_STORE_H_

#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "x/ref/lib/security/serialization/serialization.h"
#include "x/ref/lib/security/storage.h"
#include "y42/security/discharge.h"
#include "y42/security/principal.h"

namespace x::ref::lib::security {

// An empty store for key that lives in memory only. clock (null: the system
// clock) dates cached discharges and decides their expiry.
std::shared_ptr<::y42::security::BlessingStore> newInMemoryBlessingStore(
    ::y42::security::PublicKeyPtr key, base::Clock* clock = nullptr);

// A store kept in serializer, signed by signer (whose key is the store's);
// both are required. A store that starts without files writes the current
// cache-key format.
base::Result<std::shared_ptr<::y42::security::BlessingStore>> newPersistingBlessingStore(
    std::shared_ptr<SerializerReaderWriter> serializer,
    std::shared_ptr<const serialization::Signer> signer, base::Clock* clock = nullptr);

// The cache key of a discharge for the caveat's third party details and the
// impetus, and whether such a discharge may be cached at all.
std::pair<dischargeCacheKey, bool> dcacheKey(const ::y42::security::ThirdPartyCaveat* tp,
                                             const ::y42::security::DischargeImpetus& impetus);

}  // namespace x::ref::lib::security

#endif  // X_REF_LIB_SECURITY_BLESSING_STORE_H_
