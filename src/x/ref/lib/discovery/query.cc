#include "x/ref/lib/discovery/query.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "x/ref/lib/discovery/types.h"
#include "y42/context/context.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/engine/internal/eval.h"
#include "y42/query/engine/internal/query_checker/query_checker.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/engine/internal/row.h"
#include "y42/query/engine/public/public.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::lib::discovery {

namespace ds = ::y42::query::engine::datasource;
namespace qe = ::y42::query::engine::public_;
namespace qi = ::y42::query::engine::internal;
namespace qp = ::y42::query::engine::internal::query_parser;
namespace yom = ::y42::yom;

namespace {

// The index fields the probe declares, in this order, so that the engine
// reports what the condition asks of each.
constexpr const char* kInterfaceNameField = "v.InterfaceName";
constexpr const char* kAttachmentsField = "v.Attachments";

class emptyStream final : public ds::KeyValueStream {
 public:
  bool Advance() override { return false; }
  void Cancel() override {}
  base::Error Err() override { return base::Error(); }
  KeyValueRef KeyValue() override { return {k_, v_}; }

 private:
  std::string k_;
  yom::RawBytes v_;
};

// The constant an equality test pins a string field to, or "".
std::string pinned(const ds::IndexRanges& r) {
  if (r.NilAllowed || !r.StringRanges || r.StringRanges->size() != 1) return "";
  const ds::StringFieldRange& fr = r.StringRanges->front();
  if (fr.Start.empty() || fr.Limit != fr.Start + std::string(1, '\0')) return "";
  return fr.Start;
}

// A data source that delivers no row and records what the engine asks of
// it: which key and interface name the condition pins, and whether it
// restricts the attachments.
class dummyDS final : public ds::Database,
                      public ds::Table,
                      public std::enable_shared_from_this<dummyDS> {
 public:
  explicit dummyDS(::y42::context::Ptr ctx) : ctx_(std::move(ctx)) {}

  ::y42::context::Ptr GetContext() override { return ctx_; }
  base::Result<std::shared_ptr<ds::Table>> GetTable(const std::string&, bool) override {
    return std::shared_ptr<ds::Table>(shared_from_this());
  }
  base::Result<bool> Delete(const std::string&) override { return false; }
  std::vector<ds::Index> GetIndexFields() override {
    return {{kInterfaceNameField, ::y42::ydl::Kind::kString},
            {kAttachmentsField, ::y42::ydl::Kind::kString}};
  }
  base::Result<std::shared_ptr<ds::KeyValueStream>> Scan(
      const std::vector<ds::IndexRanges>& ranges) override {
    if (ranges.size() > 0) targetKey = pinned(ranges[0]);
    if (ranges.size() > 1) targetInterfaceName = pinned(ranges[1]);
    if (ranges.size() > 2) hasTargetAttachments = !ranges[2].NilAllowed;
    return std::shared_ptr<ds::KeyValueStream>(std::make_shared<emptyStream>());
  }

  std::string targetKey;
  std::string targetInterfaceName;
  bool hasTargetAttachments = false;

 private:
  ::y42::context::Ptr ctx_;
};

// The table the statement is checked and evaluated against, whose one row
// is the advertisement being matched (queryMatcher::Match).
class dDS final : public ds::Database, public ds::Table, public std::enable_shared_from_this<dDS> {
 public:
  explicit dDS(::y42::context::Ptr ctx) : ctx_(std::move(ctx)) {}

  ::y42::context::Ptr GetContext() override { return ctx_; }
  base::Result<std::shared_ptr<ds::Table>> GetTable(const std::string&, bool) override {
    return std::shared_ptr<ds::Table>(shared_from_this());
  }
  base::Result<bool> Delete(const std::string&) override { return false; }
  std::vector<ds::Index> GetIndexFields() override { return {}; }
  base::Result<std::shared_ptr<ds::KeyValueStream>> Scan(
      const std::vector<ds::IndexRanges>&) override {
    return std::shared_ptr<ds::KeyValueStream>(std::make_shared<emptyStream>());
  }

 private:
  ::y42::context::Ptr ctx_;
};

class trueMatcher final : public Matcher {
 public:
  base::Result<bool> Match(const ::y42::discovery::Advertisement&) override { return true; }
  std::string TargetInterfaceName() const override { return ""; }
  std::string TargetKey() const override { return ""; }
};

// The statement is parsed and checked once; each Match evaluates its
// WHERE clause over the advertisement's row as the engine's select stream
// does, without copying and checking the statement again.
class queryMatcher final : public Matcher {
 public:
  queryMatcher(std::shared_ptr<dDS> ds, std::shared_ptr<qp::SelectStatement> stmt,
               std::string targetKey, std::string targetInterfaceName)
      : ds_(std::move(ds)),
        stmt_(std::move(stmt)),
        keyMayDecide_(qi::KeyMayDecide(stmt_->Where.get())),
        // The one row is a result only when no LIMIT 0 or OFFSET skips it.
        rowMayPass_((!stmt_->Limit || stmt_->Limit->Limit->Value > 0) &&
                    (!stmt_->ResultsOffset || stmt_->ResultsOffset->ResultsOffset->Value <= 0)),
        targetKey_(std::move(targetKey)),
        targetInterfaceName_(std::move(targetInterfaceName)) {}

  base::Result<bool> Match(const ::y42::discovery::Advertisement& ad) override {
    base::Result<yom::RawBytes> v = yom::RawBytesFromValue(ad);
    if (!v.ok()) return v.error();
    v_ = std::move(*v);
    // The id's text form, written into the key's buffer.
    k_.clear();
    base::AppendHexEncode(
        &k_, std::string_view(reinterpret_cast<const char*>(ad.Id.data()), ad.Id.size()));
    row_.Reset(&k_, &v_);
    return rowMayPass_ && matches();
  }
  std::string TargetInterfaceName() const override { return targetInterfaceName_; }
  std::string TargetKey() const override { return targetKey_; }

 private:
  bool matches() {
    const qp::WhereClause* where = stmt_->Where.get();
    if (!keyMayDecide_) return qi::Eval(*ds_, row_, *where->Expr);
    switch (qi::EvalWhereUsingOnlyKey(*ds_, where, row_.Key())) {
      case qi::Include:
        return true;
      case qi::Exclude:
        return false;
      case qi::FetchValue:
        break;
    }
    return qi::Eval(*ds_, row_, *where->Expr);
  }

  const std::shared_ptr<dDS> ds_;
  const std::shared_ptr<qp::SelectStatement> stmt_;
  const bool keyMayDecide_;
  const bool rowMayPass_;
  const std::string targetKey_;
  const std::string targetInterfaceName_;
  // The row being matched, kept between matches for its buffers.
  std::string k_;
  yom::RawBytes v_;
  qi::Row row_;
};

}  // namespace

base::Result<std::shared_ptr<Matcher>> NewMatcher(const ::y42::context::Ptr& ctx,
                                                  const std::string& query) {
  if (query.empty()) return std::shared_ptr<Matcher>(std::make_shared<trueMatcher>());
  const std::string statement = "SELECT v FROM d WHERE " + query;

  // The probe: the engine checks the statement and, running it over a
  // source that delivers nothing, tells what the condition pins.
  auto probe = std::make_shared<dummyDS>(ctx);
  base::Result<qe::ExecResult> probed = qe::NewQueryEngine(probe)->Exec(statement);
  if (!probed.ok()) return probed.error();
  if (probe->hasTargetAttachments) {
    return NewErrBadQuery(ctx, base::NewError("v.Attachments cannot be queried"));
  }

  auto row = std::make_shared<dDS>(ctx);
  base::Result<std::shared_ptr<qp::Statement>> parsed = qp::Parse(*row, statement);
  if (!parsed.ok()) return parsed.error();
  if (base::Error err = qi::query_checker::Check(*row, **parsed)) return err;
  auto select = std::dynamic_pointer_cast<qp::SelectStatement>(*parsed);
  if (!select || !select->Where) return base::NewError("discovery: not a query condition");
  return std::shared_ptr<Matcher>(std::make_shared<queryMatcher>(
      row, std::move(select), probe->targetKey, probe->targetInterfaceName));
}

}  // namespace x::ref::lib::discovery
