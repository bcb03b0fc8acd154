// The records that a connection's blessings flow exchanges: each side sends
// every distinct set of blessings once under a key (BKey), and every set of
// discharges under a key of its own (DKey) together with the key of the
// blessings they belong to; the encrypted forms carry the same content
// encrypted once per blessing pattern of the peers allowed to read it.
//
//   BlessingsFlowMessage m = BlessingsFlowMessageDischarges{{.Discharges = ds, .DKey = 3,
//                                                            .BKey = 1}};
//
// Blessings travel as their wire form and are verified when read back, so a
// peer cannot announce blessings whose signatures do not hold.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_TYPES_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_TYPES_H_

#include <cstdint>
#include <vector>

#include "x/ref/lib/security/bcrypter/wire.h"
#include "y42/security/blessings.h"
#include "y42/security/discharge.h"
#include "y42/ydl/record.h"

namespace x::ref::runtime::internal::flow::conn {

// The records share their names with their first fields, so each names
// itself through its namespace.

struct Blessings {
  ::y42::security::Blessings Blessings;
  uint64_t BKey = 0;
  YDL_RECORD(conn::Blessings, "yx/x/ref/runtime/internal/flow/conn.Blessings", Blessings, BKey)
};

struct EncryptedBlessings {
  std::vector<::x::ref::lib::security::bcrypter::WireCiphertext> Ciphertexts;
  uint64_t BKey = 0;
  YDL_RECORD(EncryptedBlessings, "yx/x/ref/runtime/internal/flow/conn.EncryptedBlessings",
             Ciphertexts, BKey)
};

struct Discharges {
  std::vector<::y42::security::Discharge> Discharges;
  uint64_t DKey = 0;
  uint64_t BKey = 0;
  YDL_RECORD(conn::Discharges, "yx/x/ref/runtime/internal/flow/conn.Discharges", Discharges, DKey,
             BKey)
};

struct EncryptedDischarges {
  std::vector<::x::ref::lib::security::bcrypter::WireCiphertext> Ciphertexts;
  uint64_t DKey = 0;
  uint64_t BKey = 0;
  YDL_RECORD(EncryptedDischarges, "yx/x/ref/runtime/internal/flow/conn.EncryptedDischarges",
             Ciphertexts, DKey, BKey)
};

YDL_UNION(BlessingsFlowMessage, "yx/x/ref/runtime/internal/flow/conn.BlessingsFlowMessage",
          (Blessings, Blessings), (Discharges, Discharges),
          (EncryptedBlessings, EncryptedBlessings), (EncryptedDischarges, EncryptedDischarges));

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_TYPES_H_
