// The wire records of blessings-based encryption: a ciphertext for one
// blessing pattern, an identity provider's parameters and a private key.
// They travel inside connection messages (encrypted blessings and
// discharges) in their YOM encoding.
//
// Ids are strings of 16 raw bytes (the first half of a SHA-256 digest), not
// hexadecimal text.
#ifndef X_REF_LIB_SECURITY_BCRYPTER_WIRE_H_
#define X_REF_LIB_SECURITY_BCRYPTER_WIRE_H_

#include <map>
#include <string>
#include <vector>

#include "y42/ydl/record.h"

namespace x::ref::lib::security::bcrypter {

// A message encrypted for the holders of blessings matched by one pattern.
struct WireCiphertext {
  // The id of the pattern.
  std::string PatternId;
  // By parameter-set id, the ciphertext made with that parameter set.
  std::map<std::string, ::y42::ydl::Bytes> Bytes;
  YDL_RECORD(WireCiphertext, "yx/x/ref/lib/security/bcrypter.WireCiphertext", PatternId, Bytes)
};

// An identity provider's parameters.
struct WireParams {
  // The provider's root blessing name.
  std::string Blessing;
  // The marshalled parameters.
  ::y42::ydl::Bytes Params;
  YDL_RECORD(WireParams, "yx/x/ref/lib/security/bcrypter.WireParams", Blessing, Params)
};

// The private keys of one blessing.
struct WirePrivateKey {
  std::string Blessing;
  WireParams Params;
  // The marshalled private keys, one per pattern from the root to the
  // blessing.
  std::vector<::y42::ydl::Bytes> Keys;
  YDL_RECORD(WirePrivateKey, "yx/x/ref/lib/security/bcrypter.WirePrivateKey", Blessing, Params,
             Keys)
};

// Registers the records and the crypter's errors; idempotent.
void Init();

}  // namespace x::ref::lib::security::bcrypter

#endif  // X_REF_LIB_SECURITY_BCRYPTER_WIRE_H_
