#include "y42/query/engine/datasource/datasource.h"

#include <algorithm>

namespace y42::query::engine::datasource {

void SortStringFieldRanges(StringFieldRanges* ranges) {
  std::stable_sort(
      ranges->begin(), ranges->end(),
      [](const StringFieldRange& a, const StringFieldRange& b) { return a.Start < b.Start; });
}

std::string IndexRanges::String() const {
  std::string s = "IndexRanges{FieldName: " + FieldName + ", Kind: " + Kind.String() +
                  ", NilAllowed: " + (NilAllowed ? "true" : "false") + ", ";
  if (StringRanges) {
    for (const StringFieldRange& r : *StringRanges) s += "{" + r.Start + "," + r.Limit + "}";
  }
  return s + "}";
}

}  // namespace y42::query::engine::datasource
