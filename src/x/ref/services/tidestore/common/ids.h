// The store's Id and the few name rules that the key layout needs: the text
// form of an Id, its decoding, and the exclusive bound of a key prefix. They
// stand here until the schema's name-rules module exists; then its own
// forms replace them.
#ifndef X_REF_SERVICES_TIDESTORE_COMMON_IDS_H_
#define X_REF_SERVICES_TIDESTORE_COMMON_IDS_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace x::ref::services::tidestore::common {

// Names databases, collections and syncgroups.
struct Id {
  std::string Blessing;
  std::string Name;
  friend bool operator==(const Id&, const Id&) = default;
};

// The text escaped as one object-name element: "%" and "/" become %25 and
// %2F.
std::string Encode(std::string_view s);
// Undoes any %XX escape; a malformed one fails with "failed to decode
// component name: <text>".
base::Result<std::string> Decode(std::string_view s);
// Blessing, ",", name, escaped as one element.
std::string EncodeId(const Id& id);
// Unescapes, then splits at the first comma; without one it fails with
// "failed to decode id: <text>".
base::Result<Id> DecodeId(std::string_view s);

// The exclusive upper bound of every key that begins with the prefix: the
// prefix without its trailing 0xFF bytes and with its last byte increased;
// empty (no bound) when nothing remains.
std::string PrefixRangeLimit(std::string_view prefix);

}  // namespace x::ref::services::tidestore::common

#endif  // X_REF_SERVICES_TIDESTORE_COMMON_IDS_H_
