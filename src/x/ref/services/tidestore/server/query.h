// Query execution over a database: the data source the query engine reads
// and deletes rows through, one per attempt of a statement.
//
// A statement names its table by the bare name of a collection, which maps
// to the collection Id {"yx:u:wux", name}: the fixed user blessing the
// native bridge reports, so collections of other blessings are out of
// reach of queries.
//
//   auto q = std::make_shared<queryDb>(ctx, call, d, bh);
//   auto ps = public_::NewQueryEngine(q)->PrepareStatement(text);
//   ... // the engine calls q->GetTable, then Scan/Delete on the table
//   base::Error err = execCommitOrAbort(*q, runErr);
//
// Without a batch handle, a queryDb opens at most one snapshot (SELECT) or
// one transaction (DELETE) when the engine resolves the table, and
// execCommitOrAbort ends it. A DELETE needs Write on the collection, whatever
// tag the Exec call carries (Exec is tagged Read). Everything here belongs to
// the one request thread that runs the statement.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_QUERY_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_QUERY_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/store/store.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/rpc/model.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::server {

namespace datasource = ::y42::query::engine::datasource;

// The blessing of every collection a query can name.
inline constexpr std::string_view kQueryUserBlessing = "yx:u:wux";

class queryDb final : public datasource::Database, public std::enable_shared_from_this<queryDb> {
 public:
  queryDb(y42::context::Ptr ctx, const y42::rpc::ServerCall& call, std::shared_ptr<database> d,
          tsapi::BatchHandle bh);

  y42::context::Ptr GetContext() override { return ctx; }
  base::Result<std::shared_ptr<datasource::Table>> GetTable(const std::string& name,
                                                            bool writeAccessReq) override;

  const y42::context::Ptr ctx;
  const y42::rpc::ServerCall& call;
  const std::shared_ptr<database> d;
  const tsapi::BatchHandle bh;  // empty: the statement runs on its own
  // What the statement reads: null until its table is resolved.
  std::shared_ptr<store::SnapshotOrTransaction> sntx;
  // Set when the statement writes.
  std::shared_ptr<transactionState> ts;
};

class queryTable final : public datasource::Table, public std::enable_shared_from_this<queryTable> {
 public:
  queryTable(std::shared_ptr<queryDb> qdb, std::shared_ptr<collectionReq> cReq)
      : qdb(std::move(qdb)), cReq(std::move(cReq)) {}

  base::Result<bool> Delete(const std::string& k) override;
  // None: every filter but the key's is evaluated on the rows.
  std::vector<datasource::Index> GetIndexFields() override { return {}; }
  // One store scan per key range (the first IndexRanges), read in order.
  base::Result<std::shared_ptr<datasource::KeyValueStream>> Scan(
      const std::vector<datasource::IndexRanges>& ranges) override;

  const std::shared_ptr<queryDb> qdb;
  const std::shared_ptr<collectionReq> cReq;
};

// The rows of a scan: stream after stream, each in ascending key order.
class kvs final : public datasource::KeyValueStream {
 public:
  kvs(std::shared_ptr<queryTable> t, std::vector<std::shared_ptr<store::Stream>> it)
      : t_(std::move(t)), it_(std::move(it)), rowKeyOffset_(t_->cReq->rowPrefix().size() + 1) {}

  bool Advance() override;
  void Cancel() override;
  base::Error Err() override { return err_; }
  KeyValueRef KeyValue() override;
  // The values as stored: the engine decodes what it reads.
  bool StageEncoded() override {
    encoded_ = true;
    return true;
  }
  EncodedKeyValueRef EncodedKeyValue() override;

 private:
  std::shared_ptr<queryTable> t_;
  size_t curr_ = 0;
  bool validRow_ = false;
  // The staged row, decoded into the same buffers row after row; when
  // encoded_, its value stays as stored, in currEncoded_.
  std::string currKey_;
  y42::yom::RawBytes currValue_;
  bool encoded_ = false;
  std::string_view currEncoded_;
  std::vector<std::shared_ptr<store::Stream>> it_;
  base::Error err_;
  const size_t rowKeyOffset_;      // where the row key starts in a store key
  std::string keyBuf_, valueBuf_;  // reused across rows
};

// Ends what an attempt opened: with a handle, nothing (the batch is the
// client's); on err, aborts the snapshot or transaction and returns err;
// else commits the statement's transaction or releases its snapshot.
base::Error execCommitOrAbort(queryDb& q, const base::Error& err);

namespace internal {
// Test hook: runs just before a statement's own transaction commits.
void SetBeforeQueryCommitForTest(std::function<void()> fn);
}  // namespace internal

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_QUERY_H_
