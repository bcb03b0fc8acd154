// Which collections and rows a watch reports. Two kinds of filter share one
// interface: a glob filter, from the pattern of a WatchGlob request, whose
// first element is matched against the encoded collection Id and whose
// remaining elements against the "/"-separated parts of the row key; and a
// pattern filter, from the list of a WatchPatterns call, whose three LIKE
// patterns are matched against a collection's blessing, its name and the
// row key (a row is selected when any pattern of the list selects it).
//
//   auto f = filter::NewGlobFilter("org:app,c/...");
//   if (!f.ok()) return yerror::New(yerror::ErrBadArg, ctx, f.error());
//   if ((*f)->RowMatches(id, "a/b")) ...
//
// Only construction fails; a built filter is immutable and may be shared
// between threads.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_FILTER_FILTER_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_FILTER_FILTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/services/tidestore/types.h"
#include "y42/yerror/yerror_fwd.h"

namespace x::ref::services::tidestore::server::filter {

namespace tsapi = ::y42::services::tidestore;

// The glob does not parse; parameter: the glob module's error.
extern const y42::yerror::ErrorDef<base::Error> errGlobParseFailed;
// An empty list of CollectionRowPattern.
extern const y42::yerror::ErrorDef<> errNoPatternsSpecified;
// A CollectionRowPattern whose blessing or name pattern is empty.
extern const y42::yerror::ErrorDef<> errCollectionPatternEmpty;

class CollectionRowFilter {
 public:
  virtual ~CollectionRowFilter() = default;
  // Whether rows of the collection may be selected at all.
  virtual bool CollectionMatches(const tsapi::Id& cxId) const = 0;
  // Whether the row is selected; false whenever CollectionMatches is.
  virtual bool RowMatches(const tsapi::Id& cxId, std::string_view rowKey) const = 0;
};

// From a glob: "..." selects every row, the empty pattern none; a first
// element alone selects no row (a row key has at least one part).
base::Result<std::shared_ptr<const CollectionRowFilter>> NewGlobFilter(std::string_view pattern);
// From the patterns, checked in order; the first failure is returned: an
// empty list, an empty collection pattern, or the LIKE parser's own error.
base::Result<std::shared_ptr<const CollectionRowFilter>> NewMultiPatternFilter(
    const std::vector<tsapi::CollectionRowPattern>& patterns);
// One pattern (what NewMultiPatternFilter builds for each element).
base::Result<std::shared_ptr<const CollectionRowFilter>> NewPatternFilter(
    const tsapi::CollectionRowPattern& pattern);

// Registers the module's errors. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::server::filter

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_FILTER_FILTER_H_
