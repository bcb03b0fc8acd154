/*
 * Runs checked statements against a data source and serves their results as streams. Both a query
 * text and a prepared statement end in checkAndExecShared, which checks the tree, then has
 * execStatement compile the key and index ranges and start the scan. A SELECT is lazy: its stream
 * filters, skips and limits rows as the caller advances, and projects the current row on request.
 * A DELETE runs to its end before its one-row stream is returned. Prepared statements live in the
 * engine under integer handles, and each execution works on a private copy of the tree.
 */
#include "y42/query/engine/internal/query_engine.h"

#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/query/engine/internal/eval.h"
#include "y42/query/engine/internal/query_checker/query_checker.h"
#include "y42/query/engine/internal/query_functions/query_functions.h"
#include "y42/query/pattern/pattern.h"
#include "y42/query/tideql/errors.h"
#include "y42/yom/oneshot.h"

namespace y42::query::engine::internal {

namespace qp = query_parser;
namespace tideql = y42::query::tideql;

namespace {

// keyMayDecide is KeyMayDecide(where), worked out once per statement.
bool Matches(datasource::Database& db, const qp::WhereClause* where, bool keyMayDecide, Row& row) {
  // Without a WHERE clause keyMayDecide has to be true, since this branch dereferences where;
  // EvalWhereUsingOnlyKey answers Include for a null clause.
  if (!keyMayDecide) return Eval(db, row, *where->Expr);
  switch (EvalWhereUsingOnlyKey(db, where, row.Key())) {
    case Include:
      return true;
    case Exclude:
      return false;
    case FetchValue:
      return Eval(db, row, *where->Expr);
  }
  return false;
}

// Turns the source's scan into result rows, one per Advance. It shares ownership of the statement
// and the scan, so it can be read after the call that made it has returned. The members
// keyMayDecide_ and encoded_ are computed from selectStatement_ and keyValueStream_, and so must
// stay declared after them.
class selectResultStreamImpl final : public tideql::ResultStream {
 public:
  selectResultStreamImpl(std::shared_ptr<datasource::Database> db_holder,
                         std::shared_ptr<qp::SelectStatement> s,
                         std::shared_ptr<datasource::KeyValueStream> kvs)
      : db_(std::move(db_holder)),
        selectStatement_(std::move(s)),
        keyValueStream_(std::move(kvs)),
        keyMayDecide_(KeyMayDecide(selectStatement_->Where.get())),
        encoded_(keyValueStream_->StageEncoded()) {}

  bool Advance() override {
    // A value that did not decode ended the stream, as its source's error would.
    if (err_) return false;
    const auto& limit = selectStatement_->Limit;
    // Tested before the source is touched, so calls after the last row do not reach a scan that
    // has been cancelled.
    if (limit && resultCount_ >= limit->Limit->Value) return false;
    const auto& offset = selectStatement_->ResultsOffset;
    while (keyValueStream_->Advance()) {
      // The row is read at most once: what the WHERE clause decoded, the
      // projection uses. It is staged in the slot not current, so that the
      // current row stays until a new one matches; it is evaluated where
      // the source holds it, and copied into the slot only when returned.
      Slot& next = slots_[1 - current_];
      // Both pointers are used after the block that sets them, so they must lead to the source's
      // own storage or to decoded_, not to a local copy.
      const std::string* key = nullptr;
      const yom::RawBytes* raw = nullptr;  // null: the value viewed as its bytes
      if (encoded_) {
        datasource::KeyValueStream::EncodedKeyValueRef kv = keyValueStream_->EncodedKeyValue();
        key = &kv.first;
        // Most values are read where they lie; the decoder takes the rest,
        // as the source would have, with its exact error.
        const ydl::Type* t = nullptr;
        std::string_view data;
        if (!yom::internal::PeekPlainValue(kv.second, &t, &data) ||
            !next.row.ResetPlain(key, t, data)) {
          if (base::Error err = yom::Decode(kv.second, &decoded_)) {
            // The rest of the scan is not read: released at once.
            keyValueStream_->Cancel();
            err_ = tideql::NewErrKeyValueStreamError(db_->GetContext(), selectStatement_->Off, err);
            return false;
          }
          raw = &decoded_;
          next.row.Reset(key, raw);
        }
      } else {
        datasource::KeyValueStream::KeyValueRef kv = keyValueStream_->KeyValue();
        key = &kv.first;
        raw = &kv.second;
        next.row.Reset(key, raw);
      }
      // A row that fails the clause changes neither the counts nor current_; its slot is simply
      // staged again.
      if (!Matches(*db_, selectStatement_->Where.get(), keyMayDecide_, next.row)) continue;
      // The offset counts matching rows only. With offset 2 and limit 1, the first two matches are
      // skipped, the third is returned and the scan is cancelled.
      if (!offset || skippedCount_ >= offset->ResultsOffset->Value) {
        // Copied by assignment, which reuses the slot's buffers.
        next.k = *key;
        if (raw == &decoded_) {
          // Hands the decoded bytes over without a copy and leaves the slot's old buffer to the
          // next decode.
          std::swap(next.v, decoded_);
        } else if (raw != nullptr) {
          // These bytes belong to the source, so they have to be copied and cannot be swapped.
          next.v = *raw;
        } else {
          next.row.CopyPlainTo(&next.v);
        }
        // Until here the row views the source's data or decoded_, which the next step of the scan
        // may change. It can move to the slot's copies only once they are filled, and CopyPlainTo
        // above still needs the old view.
        next.row.Rebind(&next.k, &next.v);
        current_ = 1 - current_;
        ++resultCount_;
        // The limit is reached: the scan is released at once.
        if (limit && resultCount_ >= limit->Limit->Value) keyValueStream_->Cancel();
        return true;
      }
      ++skippedCount_;
    }
    // A scan cancelled at the limit does not get here, as the count test at the top returns first.
    // One cancelled by the caller does, and whatever error the source then gives is kept in err_.
    if (base::Error err = keyValueStream_->Err()) {
      err_ = tideql::NewErrKeyValueStreamError(db_->GetContext(), selectStatement_->Off, err);
    }
    return false;
  }

  void Cancel() override { keyValueStream_->Cancel(); }
  base::Error Err() override { return err_; }

  // Reads the slot that was returned last, so it still gives that row after Advance has returned
  // false.
  std::vector<yom::RawBytes> Result() override {
    return ComposeProjection(*db_, slots_[current_].row, *selectStatement_->Select);
  }

 private:
  std::shared_ptr<datasource::Database> db_;
  std::shared_ptr<qp::SelectStatement> selectStatement_;
  int64_t resultCount_ = 0;
  // Matching rows passed over so far for the offset; it stops growing once the offset is reached.
  int64_t skippedCount_ = 0;
  std::shared_ptr<datasource::KeyValueStream> keyValueStream_;
  const bool keyMayDecide_;
  // Whether the source gives its values encoded; then the values that must
  // go through the decoder are decoded into decoded_.
  const bool encoded_;
  yom::RawBytes decoded_;
  // A row and the key and raw value it views.
  struct Slot {
    // The row points at its own slot's members, so a Slot must not be copied or moved. Until a
    // first row matches, it views an empty key and value.
    Slot() { row.Reset(&k, &v); }
    std::string k;
    yom::RawBytes v;
    Row row;
  };
  Slot slots_[2];
  // The slot Result reads; the other one is free for staging.
  int current_ = 0;
  base::Error err_;
};

// The single row of a finished DELETE, holding the number of rows deleted. The cursor makes the
// first Advance true and later ones false, and a Cancel before it uses up that one row.
class deleteResultStreamImpl final : public tideql::ResultStream {
 public:
  explicit deleteResultStreamImpl(int64_t count) : deleteCount_(count) {}
  bool Advance() override { return deleteCursor_++ == 0; }
  void Cancel() override { ++deleteCursor_; }
  base::Error Err() override { return {}; }
  std::vector<yom::RawBytes> Result() override { return {yom::RawBytesOf(deleteCount_)}; }

 private:
  int64_t deleteCursor_ = 0;
  int64_t deleteCount_;
};

// The primary key's ranges come first, followed by one entry for each index in the order the table
// lists them. Scan takes the list in that order; MemTable, for one, reads the key ranges from
// entry 0.
base::Result<std::vector<datasource::IndexRanges>> getIndexRanges(datasource::Database& db,
                                                                  const qp::TableEntry& table,
                                                                  const qp::WhereClause* where) {
  std::vector<datasource::IndexRanges> out;
  qp::Field key;
  key.Segments.push_back(qp::Segment{"k", {}, 0});
  out.push_back(*query_checker::CompileIndexRanges(key, ydl::Kind::kString, where));
  for (const datasource::Index& idx : table.DBTable->GetIndexFields()) {
    // CompileIndexRanges builds string ranges only, so an index of another kind fails the
    // statement even if the clause never mentions its field.
    if (idx.Kind != ydl::Kind::kString) {
      return tideql::NewErrIndexKindNotSupported(db.GetContext(), table.Off, idx.Kind.String(),
                                                 idx.FieldName, table.Name);
    }
    base::Result<std::shared_ptr<qp::Field>> f = qp::ParseIndexField(db, idx.FieldName, table.Name);
    if (!f.ok()) return f.error();
    out.push_back(*query_checker::CompileIndexRanges(**f, idx.Kind, where));
  }
  return out;
}

base::Result<std::shared_ptr<datasource::KeyValueStream>> StartScan(datasource::Database& db,
                                                                    const qp::FromClause& from,
                                                                    const qp::WhereClause* where,
                                                                    int64_t statement_off) {
  base::Result<std::vector<datasource::IndexRanges>> ranges = getIndexRanges(db, from.Table, where);
  if (!ranges.ok()) return ranges.error();
  // DBTable was set by the checker, so a statement must have passed Check before it gets here.
  base::Result<std::shared_ptr<datasource::KeyValueStream>> kvs = from.Table.DBTable->Scan(*ranges);
  if (!kvs.ok()) return tideql::NewErrScanError(db.GetContext(), statement_off, kvs.error());
  return kvs;
}

// Declared ahead because the two functions call each other: a field's segment can hold keys, and a
// key can itself be a field.
std::string getSegmentKeyAsHeading(const qp::Operand& key);

std::string FieldHeading(const qp::Field& f) {
  std::string s;
  for (size_t i = 0; i < f.Segments.size(); ++i) {
    if (i > 0) s += ".";
    s += f.Segments[i].Value;
    // Keys are shown without quotes, so v.M["a"].X is headed v.M[a].X.
    for (const qp::OperandPtr& k : f.Segments[i].Keys) s += "[" + getSegmentKeyAsHeading(*k) + "]";
  }
  return s;
}

std::string getSegmentKeyAsHeading(const qp::Operand& key) {
  switch (key.Type) {
    case qp::OperandString:
      return key.Str;
    case qp::OperandInt:
      return std::to_string(key.Int);
    case qp::OperandFloat:
      return qp::FormatFloat(key.Float);
    case qp::OperandBool:
      return key.Bool ? "true" : "false";
    case qp::OperandBigInt:
      return key.BigInt ? key.BigInt->get_str() : "";
    case qp::OperandBigRat:
      // Written as a fraction, for example 1/2.
      return key.BigRat ? key.BigRat->get_num().get_str() + "/" + key.BigRat->get_den().get_str()
                        : "";
    case qp::OperandField:
      return FieldHeading(*key.Column);
    case qp::OperandFunction:
      return key.Function->Name;
    case qp::OperandTime:
      return qp::FormatTimeDefault(key.Time);
    case qp::OperandNil:
      return "<nil>";
    case qp::OperandObject:
      return "<object>";
    default:
      return "<?>";
  }
}

base::Result<public_::ExecResult> execStatement(const std::shared_ptr<datasource::Database>& dbp,
                                                const std::shared_ptr<qp::Statement>& s) {
  datasource::Database& db = *dbp;
  if (auto sel = std::dynamic_pointer_cast<qp::SelectStatement>(s)) {
    auto kvs = StartScan(db, *sel->From, sel->Where.get(), sel->Off);
    if (!kvs.ok()) return kvs.error();
    public_::ExecResult r;
    r.Headings = getColumnHeadings(*sel);
    // No row has been read yet; the stream pulls them as the caller advances.
    r.Stream = std::make_shared<selectResultStreamImpl>(dbp, sel, std::move(*kvs));
    return r;
  }
  if (auto del = std::dynamic_pointer_cast<qp::DeleteStatement>(s)) {
    auto kvs = StartScan(db, *del->From, del->Where.get(), del->Off);
    if (!kvs.ok()) return kvs.error();
    int64_t count = 0;
    bool limit_reached = false;
    Row row;
    const bool keyMayDecide = KeyMayDecide(del->Where.get());
    while ((*kvs)->Advance()) {
      // Viewed in place: the row is done with before the next Advance.
      auto [k, v] = (*kvs)->KeyValue();
      row.Reset(&k, &v);
      if (!Matches(db, del->Where.get(), keyMayDecide, row)) continue;
      base::Result<bool> deleted = del->From->Table.DBTable->Delete(k);
      // A delete that fails or reports false is passed over and does not use up the limit. With
      // limit 2 and one such row among the matches, the scan goes on until two others are deleted
      // or the rows run out.
      if (deleted.ok() && *deleted) ++count;
      // The limit is reached: the scan is released at once, as a select's is.
      if (del->Limit && count >= del->Limit->Limit->Value) {
        (*kvs)->Cancel();
        limit_reached = true;
        break;
      }
    }
    // A scan cancelled here reports its cancellation, which is no failure.
    base::Error err = limit_reached ? base::Error() : (*kvs)->Err();
    // Rows deleted before the scan failed are not restored here, and their count is not returned.
    if (err) return tideql::NewErrKeyValueStreamError(db.GetContext(), del->Off, err);
    public_::ExecResult r;
    r.Headings = {"Count"};
    r.Stream = std::make_shared<deleteResultStreamImpl>(count);
    return r;
  }
  return tideql::NewErrOperationNotSupported(db.GetContext(), std::string());
}

base::Result<public_::ExecResult> checkAndExecShared(
    const std::shared_ptr<datasource::Database>& db, std::shared_ptr<qp::Statement> s) {
  // Must come before execution, as it sets the table and compiles the patterns. It writes into the
  // tree, so s must not be shared with another execution.
  if (base::Error err = query_checker::Check(*db, *s)) return err;
  if (!std::dynamic_pointer_cast<qp::SelectStatement>(s) &&
      !std::dynamic_pointer_cast<qp::DeleteStatement>(s)) {
    return tideql::NewErrExecOfUnknownStatementType(db->GetContext(), s->Offset(),
                                                    std::string("unknown"));
  }
  return execStatement(db, s);
}

// A non-owning share of a data source the caller keeps alive.
std::shared_ptr<datasource::Database> Borrow(datasource::Database& db) {
  return std::shared_ptr<datasource::Database>(&db, [](datasource::Database*) {});
}

class queryEngineImpl;

// A light handle made of the engine and an id, while the statement itself stays in the engine's
// map. Several handles may carry the same id, and closing one of them ends them all. It shares
// ownership of the engine, which therefore lives as long as its handles.
class preparedStatementImpl final : public public_::PreparedStatement {
 public:
  preparedStatementImpl(std::shared_ptr<queryEngineImpl> qe, int64_t id)
      : qe_(std::move(qe)), id_(id) {}
  void Close() override;
  base::Result<public_::ExecResult> Exec(const std::vector<yom::RawBytes>& paramValues) override;
  int64_t Handle() const override { return id_; }

 private:
  std::shared_ptr<queryEngineImpl> qe_;
  int64_t id_;
};

// Objects of this class have to be owned by a shared_ptr, as NewQueryEngine makes them, because
// shared_from_this supplies the share that each prepared statement holds.
class queryEngineImpl final : public public_::QueryEngine,
                              public std::enable_shared_from_this<queryEngineImpl> {
 public:
  explicit queryEngineImpl(std::shared_ptr<datasource::Database> db) : db_(std::move(db)) {}

  base::Result<public_::ExecResult> Exec(std::string_view q) override {
    base::Result<std::shared_ptr<qp::Statement>> s = qp::Parse(*db_, q);
    if (!s.ok()) return s.error();
    return checkAndExecShared(db_, std::move(*s));
  }

  base::Result<std::shared_ptr<public_::PreparedStatement>> GetPreparedStatement(
      int64_t handle) override {
    {
      // The lock covers only the lookup. A Close that comes right after it leaves a handle whose
      // Exec reports that the statement was not found.
      base::MutexLock l(mutexPreparedStatements_);
      if (!preparedStatements_.contains(handle)) {
        return tideql::NewErrPreparedStatementNotFound(db_->GetContext());
      }
    }
    return std::shared_ptr<public_::PreparedStatement>(
        std::make_shared<preparedStatementImpl>(shared_from_this(), handle));
  }

  base::Result<std::shared_ptr<public_::PreparedStatement>> PrepareStatement(
      std::string_view q) override {
    // Parsed before an id is taken, so a query that does not parse uses up no id and stores
    // nothing.
    base::Result<std::shared_ptr<qp::Statement>> s = qp::Parse(*db_, q);
    if (!s.ok()) return s.error();
    int64_t id;
    {
      base::MutexLock l(mutexNextID_);
      // Ids only go up, so the handle of a closed statement is not given to a later one.
      id = nextID_++;
    }
    {
      base::MutexLock l(mutexPreparedStatements_);
      preparedStatements_[id] = std::move(*s);
    }
    return std::shared_ptr<public_::PreparedStatement>(
        std::make_shared<preparedStatementImpl>(shared_from_this(), id));
  }

  void Close(int64_t id) {
    base::MutexLock l(mutexPreparedStatements_);
    // Erasing an absent id does nothing, so closing twice is allowed.
    preparedStatements_.erase(id);
  }

  base::Result<public_::ExecResult> ExecPrepared(int64_t id,
                                                 const std::vector<yom::RawBytes>& params) {
    std::shared_ptr<const qp::Statement> s;
    {
      base::MutexLock l(mutexPreparedStatements_);
      auto it = preparedStatements_.find(id);
      if (it == preparedStatements_.end()) {
        return tideql::NewErrPreparedStatementNotFound(db_->GetContext());
      }
      // Taking a share lets the lock go before the statement runs, and keeps the tree alive if
      // Close removes it meanwhile.
      s = it->second;
    }
    std::vector<ydl::Value> values;
    values.reserve(params.size());
    for (const yom::RawBytes& raw : params) {
      ydl::Value v;
      if (base::Error err = raw.ToValue(&v)) return err;
      // A parameter that decodes to no valid value is passed on as the nil any, so substitution
      // receives valid values only.
      if (!v.IsValid()) v = NilValue();
      values.push_back(std::move(v));
    }
    // Every execution checks and runs its own copy: the stored statement
    // never sees what a check writes into a tree.
    base::Result<std::shared_ptr<qp::Statement>> copy = s->CopyAndSubstitute(*db_, values);
    if (!copy.ok()) return copy.error();
    return checkAndExecShared(db_, std::move(*copy));
  }

 private:
  // Constant after construction.
  const std::shared_ptr<datasource::Database> db_;
  // The two mutexes are never held together.
  base::Mutex mutexNextID_;
  int64_t nextID_ GUARDED_BY(mutexNextID_) = 0;
  base::Mutex mutexPreparedStatements_;
  std::unordered_map<int64_t, std::shared_ptr<const qp::Statement>> preparedStatements_
      GUARDED_BY(mutexPreparedStatements_);
};

void preparedStatementImpl::Close() { qe_->Close(id_); }

base::Result<public_::ExecResult> preparedStatementImpl::Exec(
    const std::vector<yom::RawBytes>& paramValues) {
  return qe_->ExecPrepared(id_, paramValues);
}

}  // namespace

// Gives one value per selector, in selector order, so that the values line up with
// getColumnHeadings.
std::vector<yom::RawBytes> ComposeProjection(datasource::Database& db, Row& row,
                                             const qp::SelectClause& s) {
  std::vector<yom::RawBytes> out;
  out.reserve(s.Selectors.size());
  for (const qp::Selector& sel : s.Selectors) {
    if (sel.Type == qp::SelectorField) {
      Scalar scalar;
      // Tries the cheap read first: a scalar is taken straight from the row, and only kDecode has
      // ResolveField follow the path in the decoded value.
      switch (row.ReadScalar(*sel.Field, &scalar)) {
        case Row::kScalar:
          SetRawBytesOfScalar(scalar, &out.emplace_back());
          break;
        case Row::kNil:
          out.push_back(yom::RawBytes());  // the nil any
          break;
        case Row::kDecode:
          out.push_back(yom::RawBytesOf(ResolveField(db, row, *sel.Field).get()));
          break;
      }
    } else if (sel.Function->Computed) {
      // The checker has already computed this call, so its value is the same for each row.
      out.push_back(query_functions::ConvertFunctionRetValueToRawBytes(sel.Function->RetValue));
    } else {
      base::Result<qp::OperandPtr> r = resolveArgsAndExecFunction(db, row, *sel.Function);
      // A call that fails still fills its column, with the conversion of a null operand, and does
      // not end the stream.
      out.push_back(query_functions::ConvertFunctionRetValueToRawBytes(r.ok() ? *r : nullptr));
    }
  }
  return out;
}

// An AS name wins; otherwise a field shows its path and a function its bare name without
// arguments.
std::vector<std::string> getColumnHeadings(const qp::SelectStatement& s) {
  std::vector<std::string> h;
  for (const qp::Selector& sel : s.Select->Selectors) {
    if (sel.As) {
      h.push_back(sel.As->AltName.Value);
    } else if (sel.Type == qp::SelectorField) {
      h.push_back(FieldHeading(*sel.Field));
    } else {
      h.push_back(sel.Function->Name);
    }
  }
  return h;
}

// A select stream reads its rows later and holds db only as a borrowed pointer, so db must outlive
// the returned stream and not just this call.
base::Result<public_::ExecResult> Exec(datasource::Database& db, std::string_view q) {
  base::Result<std::shared_ptr<qp::Statement>> s = qp::Parse(db, q);
  if (!s.ok()) return s.error();
  return checkAndExecShared(Borrow(db), std::move(*s));
}

// Writes into the tree of s while checking it, so the caller should not run the same statement
// object twice or from two threads.
base::Result<public_::ExecResult> checkAndExec(datasource::Database& db,
                                               std::shared_ptr<qp::Statement> s) {
  return checkAndExecShared(Borrow(db), std::move(s));
}

}  // namespace y42::query::engine::internal

namespace y42::query::engine::public_ {

std::shared_ptr<QueryEngine> NewQueryEngine(std::shared_ptr<datasource::Database> db) {
  // The internal Exec does not start the errors and patterns itself, so code that calls it
  // directly has to do so first, as InitForTest does.
  y42::query::tideql::Init();
  y42::query::pattern::Init();
  return std::make_shared<internal::queryEngineImpl>(std::move(db));
}

}  // namespace y42::query::engine::public_
