// Blessing roots: the root keys a principal trusts, and for which blessing
// names (y42::security::BlessingRoots).
//
//   std::shared_ptr<BlessingRoots> roots = newInMemoryBlessingRoots();
//   roots->Add(rootKeyDER, "alice");                 // alice and alice:...
//   roots->Recognized(rootKeyDER, "alice:phone");    // nil: recognized
//
// Persisting roots (newPersistingBlessingRoots) load their state from a
// file pair when made and rewrite the pair after every change, signed by
// the principal's own key; a change whose save fails is undone.
//
// Any thread may call any operation. mu guards state; Add holds it for
// writing through the save and its undo, so saves follow the order of the
// changes.
#ifndef X_REF_LIB_SECURITY_BLESSING_ROOTS_H_
#define X_REF_LIB_SECURITY_BLESSING_ROOTS_H_

#include <memory>

#include "base/result.h"
#include "x/ref/lib/security/serialization/serialization.h"
#include "x/ref/lib/security/storage.h"
#include "y42/security/principal.h"

namespace x::ref::lib::security {

// Empty roots that live in memory only.
std::shared_ptr<::y42::security::BlessingRoots> newInMemoryBlessingRoots();

// Roots kept in persistedData, signed by signer; both are required.
base::Result<std::shared_ptr<::y42::security::BlessingRoots>> newPersistingBlessingRoots(
    std::shared_ptr<SerializerReaderWriter> persistedData,
    std::shared_ptr<const serialization::Signer> signer);

}  // namespace x::ref::lib::security

#endif  // X_REF_LIB_SECURITY_BLESSING_ROOTS_H_
