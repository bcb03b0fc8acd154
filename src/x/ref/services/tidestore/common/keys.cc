/*
 * Builds and takes apart store keys, scan bounds and batch handles as plain strings, with no
 * shared state. SplitNKeyParts does the splitting for SplitKeyParts and for row-key parsing, while
 * JoinKeyParts supplies the scan bounds. The scan helpers pass an empty limit along to mean that
 * the range runs to the end of the store prefix.
 */
#include "x/ref/services/tidestore/common/keys.h"

#include "base/fmt.h"
#include "x/lib/ylog/ylog.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::common {

namespace util = ::y42::tidestore::util;
namespace yerror = ::y42::yerror;

std::string JoinKeyParts(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += kKeyPartSep;
    out += p;
    first = false;
  }
  return out;
}

std::string JoinKeyParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kKeyPartSep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> SplitNKeyParts(std::string_view key, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  // Stops one part short of n, since the unsplit rest is added after the loop as the last part.
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    size_t at = key.find(kKeyPartSep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(key.substr(0, at));
    key.remove_prefix(at + 1);
  }
  parts.emplace_back(key);
  return parts;
}

std::vector<std::string> SplitKeyParts(std::string_view key) { return SplitNKeyParts(key, -1); }

std::string StripFirstKeyPartOrDie(std::string_view key) {
  size_t at = key.find(kKeyPartSep);
  if (at == std::string_view::npos) {
    // The code below counts on this not returning: npos + 1 wraps to 0, which would hand back the
    // whole key.
    x::lib::ylog::Fatalf("StripFirstKeyPartOrDie: invalid key %q", key);
  }
  return std::string(key.substr(at + 1));
}

std::string FirstKeyPart(std::string_view key) {
  return std::string(key.substr(0, key.find(kKeyPartSep)));
}

bool IsRowKey(std::string_view key) { return FirstKeyPart(key) == RowPrefix; }

base::Result<RowKey> ParseRowKey(std::string_view key) {
  // The limit of 3 leaves any separator inside the row untouched.
  std::vector<std::string> parts = SplitNKeyParts(key, 3);
  if (parts.size() < 3 || parts[0] != RowPrefix) {
    return base::Errorf("ParseRowKey: invalid key %q", key);
  }
  base::Result<Id> id = util::DecodeId(parts[1]);
  if (!id.ok()) {
    return base::Errorf("ParseRowKey: invalid collection %q: %v", parts[1], id.error());
  }
  return RowKey{std::move(*id), std::move(parts[2])};
}

RowKey ParseRowKeyOrDie(std::string_view key) {
  base::Result<RowKey> r = ParseRowKey(key);
  if (!r.ok()) x::lib::ylog::Fatal(r.error().ToString());
  return std::move(*r);
}

std::pair<std::string, std::string> ScanRangeArgs(std::string_view p, std::string_view start,
                                                  std::string_view limit) {
  std::string s = JoinKeyParts({p, start});
  // The bound is the prefix and separator with the last byte raised: "P\xfe" gives "P\xff", which
  // sorts after every key that begins with "P\xfe".
  std::string l = limit.empty() ? util::PrefixRangeLimit(std::string(p) + kKeyPartSep)
                                : JoinKeyParts({p, limit});
  return {std::move(s), std::move(l)};
}

std::pair<std::string, std::string> ScanPrefixArgs(std::string_view p, std::string_view prefix) {
  // An empty prefix, or one of 0xFF bytes alone, gives an empty limit here, which ScanRangeArgs
  // reads as everything from the start to the end of p.
  return ScanRangeArgs(p, prefix, util::PrefixRangeLimit(prefix));
}

std::string JoinBatchHandle(BatchType type, uint64_t id) {
  return base::Sprintf("%c%016x", static_cast<char>(type), id);
}

base::Result<BatchHandleParts> SplitBatchHandle(std::string_view handle) {
  // One type character and 16 digits; the fixed length also keeps the id within 64 bits, at 4 bits
  // a digit.
  if (handle.size() != 17) {
    return yerror::New(yerror::ErrBadArg, nullptr, std::string(handle),
                       "invalid batch handle length");
  }
  BatchType type = static_cast<uint8_t>(handle[0]);
  if (type != BatchTypeSnapshot && type != BatchTypeTransaction) {
    return yerror::New(yerror::ErrBadArg, nullptr, std::string(handle), "invalid batch type");
  }
  uint64_t id = 0;
  std::string_view digits = handle.substr(1);
  for (char c : digits) {
    // Upper-case digits are taken too, though JoinBatchHandle writes lower case, so two different
    // texts can name the same batch.
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) {
      return yerror::New(yerror::ErrBadArg, nullptr, std::string(handle),
                         base::Errorf("parsing %q: invalid syntax", digits));
    }
    id = id * 16 + static_cast<uint64_t>(d);
  }
  return BatchHandleParts{type, id};
}

}  // namespace x::ref::services::tidestore::common
