// The layout of store keys: text parts joined by the byte 0xFE, the first
// part naming the kind of record.
//
//   "r", encoded collection Id, row key      a row's value (managed)
//   "c", encoded collection Id, ""           a collection's permissions (managed)
//   "v", the managed key (all its parts)     the managed key's current version
//   "l", 16 lower-case hex digits            one change-log entry
//
// and the service's own "s", "i", "g", "d". Parts that the service joins
// never hold 0xFE, so splitting at every 0xFE gives them back; a key that
// embeds a whole key (the "v" records) holds that key's separators too.
//
// Also: row-key parsing, the scan bounds of a user prefix or range, and the
// text form of batch handles ("t" or "s", then the id as 16 hex digits).
// Every function is pure.
#ifndef X_REF_SERVICES_TIDESTORE_COMMON_KEYS_H_
#define X_REF_SERVICES_TIDESTORE_COMMON_KEYS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::common {

using Id = ::y42::services::tidestore::Id;

inline constexpr char kKeyPartSep = '\xfe';

inline constexpr std::string_view RowPrefix = "r";
inline constexpr std::string_view CollectionPermsPrefix = "c";
inline constexpr std::string_view VersionPrefix = "v";
inline constexpr std::string_view LogPrefix = "l";

// The parts joined with 0xFE; none give the empty key.
std::string JoinKeyParts(std::initializer_list<std::string_view> parts);
std::string JoinKeyParts(const std::vector<std::string>& parts);
// Split at every 0xFE; the empty key gives one empty part.
std::vector<std::string> SplitKeyParts(std::string_view key);
// At most n parts, the last holding the unsplit rest; n == 0 gives none, a
// negative n splits at every separator.
std::vector<std::string> SplitNKeyParts(std::string_view key, int n);
// The key after its first separator. A key without one stops the process
// through the fatal log ("StripFirstKeyPartOrDie: invalid key %q").
std::string StripFirstKeyPartOrDie(std::string_view key);
// The text before the first 0xFE, or the whole key.
std::string FirstKeyPart(std::string_view key);
bool IsRowKey(std::string_view key);

struct RowKey {
  Id Collection;
  std::string Row;
};
// "r", an encoded collection Id, the row (which keeps any later 0xFE).
// Plain errors: "ParseRowKey: invalid key %q", "ParseRowKey: invalid
// collection %q: %v".
base::Result<RowKey> ParseRowKey(std::string_view key);
// A failure ends the process through the fatal log.
RowKey ParseRowKeyOrDie(std::string_view key);

// The scan bounds of user keys in [start, limit) under the store prefix p;
// an empty limit means every key under p.
std::pair<std::string, std::string> ScanRangeArgs(std::string_view p, std::string_view start,
                                                  std::string_view limit);
// The scan bounds of user keys that begin with the user prefix.
std::pair<std::string, std::string> ScanPrefixArgs(std::string_view p, std::string_view prefix);

// The kind of a batch: 's' snapshot, 't' transaction.
using BatchType = uint8_t;
inline constexpr BatchType BatchTypeSnapshot = 's';
inline constexpr BatchType BatchTypeTransaction = 't';

// "%c%016x": 17 characters.
std::string JoinBatchHandle(BatchType type, uint64_t id);
struct BatchHandleParts {
  BatchType Type;
  uint64_t Id;
};
// BadArg (no context) with the handle and the reason for a malformed one.
base::Result<BatchHandleParts> SplitBatchHandle(std::string_view handle);

}  // namespace x::ref::services::tidestore::common

#endif  // X_REF_SERVICES_TIDESTORE_COMMON_KEYS_H_
