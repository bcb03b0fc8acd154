#include "x/ref/services/tidestore/server/query.h"

#include <utility>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/row.h"
#include "y42/query/engine/public/public.h"
#include "y42/query/tideql/errors.h"
#include "y42/security/access/access.h"
#include "y42/security/call.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::server {

namespace {
namespace yerror = ::y42::yerror;
namespace public_ = ::y42::query::engine::public_;
using y42::context::Ptr;

// Attempts of a statement outside a batch whose commit meets a concurrent
// transaction, after the first.
constexpr int kMaxExecRetries = 100;

std::function<void()>& beforeCommitHook() {
  static std::function<void()> fn;
  return fn;
}

// The call's security view; none holds no tag.
std::shared_ptr<const y42::security::Call> securityOf(const y42::rpc::ServerCall& call) {
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  return sec ? sec : y42::security::NewCall({});
}

// A DELETE writes whatever tag Exec carries: the caller needs Write on the
// collection as the permissions read in the statement's transaction say.
base::Result<std::shared_ptr<const access::Permissions>> checkWrite(const queryDb& q,
                                                                    const collectionReq& c) {
  auto sec = securityOf(q.call);
  auto perms = c.checkAccess(q.ctx, *sec, *q.ts->tx);
  if (!perms.ok()) return perms.error();
  if (!hasPermission(q.ctx, *sec, **perms, access::Write)) {
    return yerror::New(yerror::ErrNoAccess, q.ctx,
                       "Write on the collection is needed to delete from it");
  }
  return perms;
}

}  // namespace

namespace internal {
void SetBeforeQueryCommitForTest(std::function<void()> fn) { beforeCommitHook() = std::move(fn); }
}  // namespace internal

// --- queryDb

queryDb::queryDb(Ptr ctx, const y42::rpc::ServerCall& call, std::shared_ptr<database> d,
                 tsapi::BatchHandle bh)
    : ctx(std::move(ctx)), call(call), d(std::move(d)), bh(std::move(bh)) {}

base::Result<std::shared_ptr<datasource::Table>> queryDb::GetTable(const std::string& name,
                                                                   bool writeAccessReq) {
  auto c = std::make_shared<collectionReq>(tsapi::Id{std::string(kQueryUserBlessing), name}, d);
  if (!bh.empty()) {
    if (writeAccessReq) {
      auto t = d->batchTransaction(ctx, call, bh);
      if (!t.ok()) {
        if (yerror::IDOf(t.error()) == tsapi::ErrReadOnlyBatch.ID) {
          return y42::query::tideql::NewErrNotWritable(ctx, c->stKeyPart());
        }
        return t.error();
      }
      ts = *t;
      sntx = ts->tx;
    } else {
      auto r = d->batchReader(ctx, call, bh);
      if (!r.ok()) return r.error();
      sntx = *r;
    }
  } else if (sntx == nullptr) {
    if (writeAccessReq) {
      ts = std::make_shared<transactionState>(d->st()->NewWatchableTransaction());
      sntx = ts->tx;
    } else {
      sntx = d->st()->NewSnapshot();
    }
  } else if (writeAccessReq && ts == nullptr) {
    // One statement names one table; a second resolution must not widen a
    // read into a write.
    return yerror::New(yerror::ErrInternal, ctx, "table resolved for reading before");
  }
  base::Result<std::shared_ptr<const access::Permissions>> perms =
      writeAccessReq ? checkWrite(*this, *c) : c->checkAccess(ctx, *securityOf(call), *sntx);
  if (!perms.ok()) return perms.error();
  if (writeAccessReq) ts->MarkDataChanged(c->id, **perms);
  return std::shared_ptr<datasource::Table>(
      std::make_shared<queryTable>(shared_from_this(), std::move(c)));
}

// --- queryTable

base::Result<bool> queryTable::Delete(const std::string& k) {
  // Checked again per row: in a batch, the permissions may change between
  // the statement's check and this row.
  auto perms = checkWrite(*qdb, *cReq);
  if (!perms.ok()) return perms.error();
  if (base::Error err = rowReq(k, cReq).delete_(qdb->ctx, *securityOf(qdb->call), *qdb->ts)) {
    return err;
  }
  return true;
}

base::Result<std::shared_ptr<datasource::KeyValueStream>> queryTable::Scan(
    const std::vector<datasource::IndexRanges>& ranges) {
  std::vector<std::shared_ptr<store::Stream>> streams;
  if (!ranges.empty() && ranges.front().StringRanges) {
    const std::string prefix = cReq->rowPrefix();
    streams.reserve(ranges.front().StringRanges->size());
    for (const datasource::StringFieldRange& r : *ranges.front().StringRanges) {
      auto [start, limit] = common::ScanRangeArgs(prefix, r.Start, r.Limit);
      streams.push_back(qdb->sntx->Scan(start, limit));
    }
  }
  return std::shared_ptr<datasource::KeyValueStream>(
      std::make_shared<kvs>(shared_from_this(), std::move(streams)));
}

// --- kvs

bool kvs::Advance() {
  if (err_) return false;
  while (curr_ < it_.size()) {
    store::Stream& s = *it_[curr_];
    if (s.Advance()) {
      // Every key of the collection's range is its row prefix, 0xFE, row key.
      auto [key, value] = s.KeyValueView(&keyBuf_, &valueBuf_);
      currKey_.assign(key.substr(rowKeyOffset_));
      if (encoded_) {
        currEncoded_ = value;
      } else if (base::Error err = y42::yom::Decode(value, &currValue_)) {
        err_ = err;
        validRow_ = false;
        return false;
      }
      validRow_ = true;
      return true;
    }
    if (base::Error err = s.Err()) {
      err_ = err;
      validRow_ = false;
      return false;
    }
    it_[curr_].reset();
    ++curr_;
    validRow_ = false;
  }
  return false;
}

datasource::KeyValueStream::KeyValueRef kvs::KeyValue() {
  if (!validRow_) {
    static const std::string* const kNoKey = new std::string;
    static const y42::yom::RawBytes* const kNoValue = new y42::yom::RawBytes;
    return {*kNoKey, *kNoValue};
  }
  return {currKey_, currValue_};
}

datasource::KeyValueStream::EncodedKeyValueRef kvs::EncodedKeyValue() {
  if (!validRow_) {
    static const std::string* const kNoKey = new std::string;
    return {*kNoKey, std::string_view()};
  }
  return {currKey_, currEncoded_};
}

void kvs::Cancel() {
  for (size_t i = curr_; i < it_.size(); ++i) {
    if (it_[i]) it_[i]->Cancel();
  }
  it_.clear();
  curr_ = 0;
  validRow_ = false;
}

// --- execution

base::Error execCommitOrAbort(queryDb& q, const base::Error& err) {
  if (!q.bh.empty()) return err;
  if (err) {
    if (q.sntx) q.sntx->Abort().IgnoreError();
    return err;
  }
  if (q.ts) {
    if (auto& hook = beforeCommitHook()) hook();
    return q.ts->tx->Commit();
  }
  if (q.sntx) return q.sntx->Abort();
  return base::Error();
}

namespace {

// One attempt; *sent tells whether anything reached the caller.
base::Error execInternal(database& d, const Ptr& ctx, tsapi::DatabaseExecServerCall& call,
                         const tsapi::BatchHandle& bh, const std::string& query,
                         const tsapi::RawValues& params, bool* sent) {
  auto use = d.acquire(ctx);
  if (!use.ok()) return use.error();
  auto q = std::make_shared<queryDb>(ctx, call, d.shared_from_this(), bh);
  std::shared_ptr<public_::QueryEngine> qe = public_::NewQueryEngine(q);
  auto ps = qe->PrepareStatement(query);
  if (!ps.ok()) return execCommitOrAbort(*q, ps.error());
  base::Result<public_::ExecResult> r = (*ps)->Exec(params);
  if (!r.ok()) return execCommitOrAbort(*q, r.error());
  std::shared_ptr<y42::query::tideql::ResultStream> rs = r->Stream;
  if (base::Error err = rs->Err()) return execCommitOrAbort(*q, err);

  tsapi::RawValues header;
  header.reserve(r->Headings.size());
  for (const std::string& h : r->Headings) header.push_back(y42::yom::RawBytesOf(h));

  // The statement's own transaction may fail to commit and run again: its
  // rows (a DELETE's count) are held until the commit succeeds, so the
  // caller never sees a run that was rolled back. Reads and batches stream.
  const bool holdUntilCommit = bh.empty() && q->ts != nullptr;
  std::vector<tsapi::RawValues> held;
  auto send = [&](const tsapi::RawValues& row) -> base::Error {
    if (holdUntilCommit) {
      held.push_back(row);
      return base::Error();
    }
    *sent = true;
    return call.SendStream().Send(row);
  };
  if (base::Error err = send(header)) {
    rs->Cancel();
    return execCommitOrAbort(*q, err);
  }
  while (rs->Advance()) {
    if (base::Error err = send(rs->Result())) {
      rs->Cancel();
      return execCommitOrAbort(*q, err);
    }
  }
  if (base::Error err = execCommitOrAbort(*q, rs->Err())) return err;
  for (const tsapi::RawValues& row : held) {
    *sent = true;
    if (base::Error err = call.SendStream().Send(row)) return err;
  }
  return base::Error();
}

}  // namespace

base::Error database::Exec(const Ptr& ctx, tsapi::DatabaseExecServerCall& call,
                           const tsapi::BatchHandle& bh, const std::string& query,
                           const tsapi::RawValues& params) {
  for (int retry = 0;; ++retry) {
    bool sent = false;
    base::Error err = execInternal(*this, ctx, call, bh, query, params, &sent);
    // Only a statement of its own, and only while the caller has seen
    // nothing of it, runs again.
    if (!bh.empty() || sent || retry >= kMaxExecRetries ||
        yerror::IDOf(err) != store::ErrConcurrentTransaction.ID) {
      return err;
    }
  }
}

}  // namespace x::ref::services::tidestore::server
