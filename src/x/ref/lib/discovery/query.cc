#include "x/ref/lib/discovery/query.h"

#include <utility>
#include <vector>

#include "x/ref/lib/discovery/types.h"
#include "y42/context/context.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/engine/public/public.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::lib::discovery {

namespace ds = ::y42::query::engine::datasource;
namespace qe = ::y42::query::engine::public_;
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

// The one-row table a prepared statement runs over: the advertisement
// being matched. Serves one Match at a time.
class dDS final : public ds::Database,
                  public ds::Table,
                  public ds::KeyValueStream,
                  public std::enable_shared_from_this<dDS> {
 public:
  explicit dDS(::y42::context::Ptr ctx) : ctx_(std::move(ctx)) {}

  // Loads the row and rewinds.
  void addKeyValue(std::string k, yom::RawBytes v) {
    k_ = std::move(k);
    v_ = std::move(v);
    done_ = false;
  }

  ::y42::context::Ptr GetContext() override { return ctx_; }
  base::Result<std::shared_ptr<ds::Table>> GetTable(const std::string&, bool) override {
    return std::shared_ptr<ds::Table>(shared_from_this());
  }
  base::Result<bool> Delete(const std::string&) override { return false; }
  std::vector<ds::Index> GetIndexFields() override { return {}; }
  base::Result<std::shared_ptr<ds::KeyValueStream>> Scan(
      const std::vector<ds::IndexRanges>&) override {
    return std::shared_ptr<ds::KeyValueStream>(shared_from_this());
  }

  bool Advance() override {
    if (done_) return false;
    done_ = true;
    return true;
  }
  void Cancel() override { done_ = true; }
  base::Error Err() override { return base::Error(); }
  KeyValueRef KeyValue() override { return {k_, v_}; }

 private:
  ::y42::context::Ptr ctx_;
  std::string k_;
  yom::RawBytes v_;
  bool done_ = true;
};

class trueMatcher final : public Matcher {
 public:
  base::Result<bool> Match(const ::y42::discovery::Advertisement&) override { return true; }
  std::string TargetInterfaceName() const override { return ""; }
  std::string TargetKey() const override { return ""; }
};

class queryMatcher final : public Matcher {
 public:
  queryMatcher(std::shared_ptr<dDS> ds, std::shared_ptr<qe::PreparedStatement> pstmt,
               std::string targetKey, std::string targetInterfaceName)
      : ds_(std::move(ds)),
        pstmt_(std::move(pstmt)),
        targetKey_(std::move(targetKey)),
        targetInterfaceName_(std::move(targetInterfaceName)) {}

  base::Result<bool> Match(const ::y42::discovery::Advertisement& ad) override {
    base::Result<yom::RawBytes> v = yom::RawBytesFromValue(ad);
    if (!v.ok()) return v.error();
    ds_->addKeyValue(ad.Id.String(), std::move(*v));
    base::Result<qe::ExecResult> r = pstmt_->Exec({});
    if (!r.ok()) return r.error();
    if (r->Stream->Advance()) {
      r->Stream->Cancel();
      return true;
    }
    if (base::Error err = r->Stream->Err()) return err;
    return false;
  }
  std::string TargetInterfaceName() const override { return targetInterfaceName_; }
  std::string TargetKey() const override { return targetKey_; }

 private:
  std::shared_ptr<dDS> ds_;
  std::shared_ptr<qe::PreparedStatement> pstmt_;
  const std::string targetKey_;
  const std::string targetInterfaceName_;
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
  base::Result<std::shared_ptr<qe::PreparedStatement>> pstmt =
      qe::NewQueryEngine(row)->PrepareStatement(statement);
  if (!pstmt.ok()) return pstmt.error();
  return std::shared_ptr<Matcher>(std::make_shared<queryMatcher>(
      row, std::move(*pstmt), probe->targetKey, probe->targetInterfaceName));
}

}  // namespace x::ref::lib::discovery
