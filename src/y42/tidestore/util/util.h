// The rules every layer of the store applies to names: the escaping of one
// object-name component, the text form of an Id, the validation of ids and
// row keys, the split of a "<encoded collection id>/<row>" pair, and the
// exclusive bound of a key prefix. All are pure; strings are byte strings
// and lengths count bytes.
//
//   util::EncodeId({"root:app", "db1"})        // "root:app,db1"
//   util::Encode("a/b%c")                      // "a%2Fb%25c"
//   base::Error err = util::ValidateRowKey(k); // plain error: its text only
//   util::PrefixRangeLimit("ab\xff")           // "ac"
#ifndef Y42_TIDESTORE_UTIL_UTIL_H_
#define Y42_TIDESTORE_UTIL_UTIL_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "y42/context/context_fwd.h"
#include "y42/services/tidestore/types.h"

namespace y42::tidestore::util {

using Id = services::tidestore::Id;

inline constexpr size_t kMaxBlessingLen = 1024;
inline constexpr size_t kMaxNameLen = 64;
inline constexpr std::string_view kIdNameRegexp = "^[a-zA-Z][a-zA-Z0-9_]*$";

// "%" and "/" become "%25" and "%2F"; every other byte is copied.
std::string Encode(std::string_view s);
// Undoes every "%XX" (either case of hex digit); a "%" without two hex
// digits after it fails with "failed to decode component name: <s>".
base::Result<std::string> Decode(std::string_view s);

// Blessing, ",", name, escaped as one component.
std::string EncodeId(const Id& id);
// Unescapes the whole text, then splits it at the first comma; nothing is
// validated. Without a comma: "failed to decode id: <s>".
base::Result<Id> DecodeId(std::string_view s);

// The first rule the id breaks, as a plain error; empty when it holds.
base::Error ValidateId(const Id& id);
// Empty keys and keys with a reserved byte (0xFC..0xFF) fail.
base::Error ValidateRowKey(std::string_view key);

struct CollectionRow {
  Id Collection;
  std::string Row;
};
// Splits at the first "/": the collection id is decoded and validated, the
// row taken unchanged and validated unless empty. No "/": yerror::ErrBadArg
// with the pattern; a bad part: ErrInvalidName with the part and the cause.
base::Result<CollectionRow> ParseCollectionRowPair(const context::Ptr& ctx,
                                                   std::string_view pattern);

// The smallest string above every string that begins with prefix; empty
// (no bound) for the empty prefix and for one of 0xFF bytes only.
std::string PrefixRangeLimit(std::string_view prefix);

}  // namespace y42::tidestore::util

#endif  // Y42_TIDESTORE_UTIL_UTIL_H_
