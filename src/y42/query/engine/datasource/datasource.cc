/*
 * Orders range lists, prints index ranges for diagnosis, and supplies the default that ends the
 * program when encoded rows are asked of a stream that never offered them.
 */
#include "y42/query/engine/datasource/datasource.h"

#include <algorithm>

#include "base/fatal.h"

namespace y42::query::engine::datasource {

void SortStringFieldRanges(StringFieldRanges* ranges) {
  // Ranges with equal Start keep their given order; nothing is merged.
  std::stable_sort(
      ranges->begin(), ranges->end(),
      [](const StringFieldRange& a, const StringFieldRange& b) { return a.Start < b.Start; });
}

KeyValueStream::EncodedKeyValueRef KeyValueStream::EncodedKeyValue() {
  // Asked only of a source whose StageEncoded said true, which overrides it.
  base::Fatal("datasource: EncodedKeyValue of a stream that stages decoded values");
}

std::string IndexRanges::String() const {
  std::string s = "IndexRanges{FieldName: " + FieldName + ", Kind: " + Kind.String() +
                  ", NilAllowed: " + (NilAllowed ? "true" : "false") + ", ";
  // A null list prints like an empty one.
  if (StringRanges) {
    for (const StringFieldRange& r : *StringRanges) s += "{" + r.Start + "," + r.Limit + "}";
  }
  return s + "}";
}

}  // namespace y42::query::engine::datasource
