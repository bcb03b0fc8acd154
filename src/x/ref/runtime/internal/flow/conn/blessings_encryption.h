// Blessings encryption: the blessings flow may send blessings and discharges
// that only peers holding blessings matched by given patterns can read,
// through the blessings-based crypter attached to the context.
//
// This program attaches no crypter to any context, so both operations take
// the path for a missing one: they fail with ErrNoCrypter before looking at
// anything else, encrypting nothing and leaving the target untouched.
//
//   base::Result<std::vector<bcrypter::WireCiphertext>> cts = encrypt(ctx, peers, blessings);
//   if (!cts.ok()) ...                               // ErrNoCrypter
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_BLESSINGS_ENCRYPTION_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_BLESSINGS_ENCRYPTION_H_

#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/lib/security/bcrypter/wire.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "y42/context/context_fwd.h"
#include "y42/security/blessing_pattern.h"

namespace x::ref::runtime::internal::flow::conn {

// One ciphertext per pattern, in order, of the value's one-shot encoding.
template <typename T>
base::Result<std::vector<::x::ref::lib::security::bcrypter::WireCiphertext>> encrypt(
    const ::y42::context::Ptr& ctx, const std::vector<::y42::security::BlessingPattern>&,
    const T&) {
  return NewErrNoCrypter(ctx);
}

// Decodes into target the first ciphertext this principal can decrypt.
template <typename T>
base::Error decrypt(const ::y42::context::Ptr& ctx,
                    const std::vector<::x::ref::lib::security::bcrypter::WireCiphertext>&, T*) {
  return NewErrNoCrypter(ctx);
}

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_BLESSINGS_ENCRYPTION_H_
