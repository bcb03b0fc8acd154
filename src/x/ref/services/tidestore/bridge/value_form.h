// The bytes a row put stores for a host's value: the one-shot encoding of
// the value the host's bytes hold, as Encode writes it (Encode of their
// decoding into RawBytes). A host encodes with the same rules, so its bytes
// are most often exactly those, and can be stored as they are; bytes in
// another form (numbers not in their shortest form, type messages in
// another order or with other ids, bytes after the value) still take the
// decoding and the encoding again, and are stored as before.
//
//   y42::yom::RawBytes raw;
//   base::Result<bool> same = bridge::DecodeStoredForm(value, &raw);
//   if (!same.ok()) return same.error();
//   if (*same) return row->putEncoded(ctx, call, bh, value);
//   return row->Put(ctx, call, bh, raw);
//
// May be called from any number of threads at once.
#ifndef X_REF_SERVICES_TIDESTORE_BRIDGE_VALUE_FORM_H_
#define X_REF_SERVICES_TIDESTORE_BRIDGE_VALUE_FORM_H_

#include <string_view>

#include "base/result.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::bridge {

// Decodes value into raw (with Decode's error when it fails) and tells
// whether Encode(raw) gives value byte for byte: true only when it does.
// The first value of a type a thread sees is encoded to find out; later
// ones of the same type and form are compared with what was learnt then.
base::Result<bool> DecodeStoredForm(std::string_view value, y42::yom::RawBytes* raw);

}  // namespace x::ref::services::tidestore::bridge

#endif  // X_REF_SERVICES_TIDESTORE_BRIDGE_VALUE_FORM_H_
