/*
 * Builds and runs the filters that decide which collections and rows are selected, either by one
 * glob or by a list of three-part LIKE patterns. The New functions do all parsing and checking up
 * front and return either an error or a finished filter, so matching itself has no error path. In
 * each filter RowMatches repeats the collection test, so a caller need not call CollectionMatches
 * first. Init sets up the pattern module and registers the errors defined here.
 */
#include "x/ref/services/tidestore/server/filter/filter.h"

#include <mutex>
#include <utility>

#include "y42/glob/glob.h"
#include "y42/query/pattern/pattern.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server::filter {

namespace yerror = ::y42::yerror;
using Pattern = ::y42::query::pattern::Pattern;

namespace {
// Must stay above the ErrorDefs: objects in one source file are initialised in order of
// definition, and their constructors take kPkg.
const yerror::Package kPkg{"yx/x/ref/services/tidestore/server/filter"};
}  // namespace

const yerror::ErrorDef<base::Error> errGlobParseFailed{kPkg, "errGlobParseFailed", yerror::NoRetry,
                                                       "{1:}{2:} glob parse failed{:_}"};
const yerror::ErrorDef<> errNoPatternsSpecified{
    kPkg, "errNoPatternsSpecified", yerror::NoRetry,
    "{1:}{2:} at least one CollectionRowPattern must be specified"};
const yerror::ErrorDef<> errCollectionPatternEmpty{
    kPkg, "errCollectionPatternEmpty", yerror::NoRetry,
    "{1:}{2:} collection blessing and name patterns in CollectionRowPattern must be non-empty"};

namespace {

// Splits the glob once, at construction: "org:app,c/a/b*" gives cxId_ "org:app,c" and rowKey_
// "a/b*".
class globFilter final : public CollectionRowFilter {
 public:
  explicit globFilter(const y42::glob::Glob& g) : cxId_(g.Head()), rowKey_(g.Tail()) {}

  bool CollectionMatches(const tsapi::Id& cxId) const override {
    return cxId_.Match(y42::tidestore::util::EncodeId(cxId));
  }

  bool RowMatches(const tsapi::Id& cxId, std::string_view rowKey) const override {
    if (!CollectionMatches(cxId)) return false;
    // A working copy, shortened by one element per part; rowKey_ is const and may be in use by
    // other threads.
    y42::glob::Glob g = rowKey_;
    // Every "/"-separated part, empty ones included.
    for (size_t start = 0;;) {
      // For "a/" the first pass takes "a" and sets start to 2, the key's length; find then returns
      // npos and substr yields the empty last part. start never exceeds the length, so substr
      // cannot throw.
      size_t slash = rowKey.find('/', start);
      std::string_view part = rowKey.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      // When the elements run out, Head matches nothing unless the glob ends in "...": "*" rejects
      // "a/b" at part "b".
      if (!g.Head().Match(part)) return false;
      g = g.Tail();
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return g.Len() == 0;
  }

 private:
  const y42::glob::Element cxId_;
  const y42::glob::Glob rowKey_;
};

class patternFilter final : public CollectionRowFilter {
 public:
  patternFilter(std::shared_ptr<const Pattern> cxBlessing, std::shared_ptr<const Pattern> cxName,
                std::shared_ptr<const Pattern> rowKey)
      : cxBlessing_(std::move(cxBlessing)),
        cxName_(std::move(cxName)),
        rowKey_(std::move(rowKey)) {}

  bool CollectionMatches(const tsapi::Id& cxId) const override {
    // Tests the two fields of the Id separately and unencoded, unlike globFilter.
    return cxName_->MatchString(cxId.Name) && cxBlessing_->MatchString(cxId.Blessing);
  }
  bool RowMatches(const tsapi::Id& cxId, std::string_view rowKey) const override {
    return CollectionMatches(cxId) && rowKey_->MatchString(rowKey);
  }

 private:
  const std::shared_ptr<const Pattern> cxBlessing_;
  const std::shared_ptr<const Pattern> cxName_;
  const std::shared_ptr<const Pattern> rowKey_;
};

class multiPatternFilter final : public CollectionRowFilter {
 public:
  explicit multiPatternFilter(std::vector<std::shared_ptr<const CollectionRowFilter>> patterns)
      : patterns_(std::move(patterns)) {}

  bool CollectionMatches(const tsapi::Id& cxId) const override {
    for (const auto& p : patterns_) {
      if (p->CollectionMatches(cxId)) return true;
    }
    return false;
  }
  bool RowMatches(const tsapi::Id& cxId, std::string_view rowKey) const override {
    for (const auto& p : patterns_) {
      // One pattern must accept both collection and row; combining one pattern's collection with
      // another's row key would select too much.
      if (p->RowMatches(cxId, rowKey)) return true;
    }
    return false;
  }

 private:
  const std::vector<std::shared_ptr<const CollectionRowFilter>> patterns_;
};

}  // namespace

base::Result<std::shared_ptr<const CollectionRowFilter>> NewGlobFilter(std::string_view pattern) {
  base::Result<y42::glob::Glob> g = y42::glob::Parse(pattern);
  if (!g.ok()) return errGlobParseFailed.New(nullptr, g.error());
  return std::shared_ptr<const CollectionRowFilter>(std::make_shared<globFilter>(*g));
}

base::Result<std::shared_ptr<const CollectionRowFilter>> NewPatternFilter(
    const tsapi::CollectionRowPattern& pattern) {
  // An empty RowKey is let through on purpose: it is a valid pattern that matches just the empty
  // key.
  if (pattern.CollectionBlessing.empty() || pattern.CollectionName.empty()) {
    return errCollectionPatternEmpty.New(nullptr);
  }
  auto cxBlessing = y42::query::pattern::Parse(pattern.CollectionBlessing);
  if (!cxBlessing.ok()) return cxBlessing.error();
  auto cxName = y42::query::pattern::Parse(pattern.CollectionName);
  if (!cxName.ok()) return cxName.error();
  auto rowKey = y42::query::pattern::Parse(pattern.RowKey);
  if (!rowKey.ok()) return rowKey.error();
  return std::shared_ptr<const CollectionRowFilter>(
      std::make_shared<patternFilter>(*cxBlessing, *cxName, *rowKey));
}

base::Result<std::shared_ptr<const CollectionRowFilter>> NewMultiPatternFilter(
    const std::vector<tsapi::CollectionRowPattern>& patterns) {
  if (patterns.empty()) return errNoPatternsSpecified.New(nullptr);
  std::vector<std::shared_ptr<const CollectionRowFilter>> filters;
  filters.reserve(patterns.size());
  for (const tsapi::CollectionRowPattern& p : patterns) {
    auto f = NewPatternFilter(p);
    // Returning here drops the filters built so far, so no partial list is ever used.
    if (!f.ok()) return f.error();
    filters.push_back(*std::move(f));
  }
  return std::shared_ptr<const CollectionRowFilter>(
      std::make_shared<multiPatternFilter>(std::move(filters)));
}

void Init() {
  // Makes repeated and concurrent calls safe to issue: later callers wait for the first to finish,
  // then do nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    y42::query::pattern::Init();
    yerror::RegisterAll({&errGlobParseFailed, &errNoPatternsSpecified, &errCollectionPatternEmpty});
  });
}

}  // namespace x::ref::services::tidestore::server::filter
