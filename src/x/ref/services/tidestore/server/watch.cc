#include "x/ref/services/tidestore/server/watch.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/select.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/naming/naming.h"
#include "y42/security/call.h"
#include "y42/services/tidestore/types.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::server {

namespace yerror = ::y42::yerror;
namespace watch = ::y42::services::watch;
namespace watchable = store::watchable;
using y42::context::Ptr;

namespace internal {
std::function<void()> watchBeforeWaitForTest;
}  // namespace internal

// --- watchBatchSender

base::Error watchBatchSender::addChange(std::string name, int32_t state, y42::yom::RawBytes value) {
  if (staged_) {
    staged_->Continued = true;
    if (base::Error err = send_(*staged_)) return err;
  }
  staged_.emplace();
  staged_->Name = std::move(name);
  staged_->State = state;
  staged_->Value = std::move(value);
  return base::Error();
}

base::Error watchBatchSender::finishBatch(const std::string& marker) {
  if (!staged_) return base::Error();
  staged_->Continued = false;
  staged_->ResumeMarker = watch::ResumeMarker(marker);
  if (base::Error err = send_(*staged_)) return err;
  staged_.reset();
  return base::Error();
}

namespace {

constexpr std::string_view kNow = "now";

// Whether call may read the collection, judged in one snapshot: a watch
// carries the values of rows, so it sends only those the caller could Get,
// whatever the tag of the watch method itself. Each
// collection's permissions are read and decoded once per snapshot: a log
// batch touches few collections but may hold many rows of each.
class accessCache {
 public:
  accessCache(std::shared_ptr<database> d, const Ptr& ctx, const y42::rpc::ServerCall& call,
              store::SnapshotOrTransaction& sn)
      : d_(std::move(d)), ctx_(ctx), sec_(call.Security()), sn_(sn) {}

  // True when admitted; false when refused (NoAccess) or, where
  // missingRefuses, when the collection no longer exists; else the error.
  base::Result<bool> admits(const tsapi::Id& id, bool missingRefuses) {
    std::string key = y42::tidestore::util::EncodeId(id);
    auto it = seen_.find(key);
    if (it == seen_.end()) it = seen_.emplace(std::move(key), check(id)).first;
    const base::Error& err = it->second;
    if (!err) return true;
    const auto errID = yerror::IDOf(err);
    if (errID == yerror::ErrNoAccess.ID) return false;
    if (missingRefuses && errID == yerror::ErrNoExist.ID) return false;
    return err;
  }

 private:
  base::Error check(const tsapi::Id& id) {
    // A call without a security view is nobody: every collection refuses it.
    if (!sec_) return yerror::New(yerror::ErrNoAccess, ctx_, "no security view");
    return collectionReq(id, d_).checkTag(ctx_, *sec_, sn_, access::Read);
  }

  const std::shared_ptr<database> d_;
  const Ptr& ctx_;
  const std::shared_ptr<const y42::security::Call> sec_;
  store::SnapshotOrTransaction& sn_;
  std::map<std::string, base::Error> seen_;  // by encoded Id
};

std::string changeName(const tsapi::Id& id, std::string_view rowKey) {
  return y42::naming::Join(y42::tidestore::util::EncodeId(id), std::string(rowKey));
}

base::Error stageChange(watchBatchSender& sender, const tsapi::Id& id, std::string_view rowKey,
                        int32_t state, y42::yom::RawBytes value, bool fromSync) {
  tsapi::StoreChange sc;
  sc.Value = std::move(value);
  sc.FromSync = fromSync;
  return sender.addChange(changeName(id, rowKey), state, y42::yom::RawBytesOf(sc));
}

// The selected rows of one admitted collection, in key order. Keys and
// versions come first; only a row the filter keeps has its value read, so
// that large rows passed over cost nothing.
base::Error scanCollectionInitialState(const Ptr& ctx, watchBatchSender& sender,
                                       store::SnapshotOrTransaction& sn, const collectionReq& c,
                                       const filter::CollectionRowFilter& filter) {
  auto [start, limit] = common::ScanPrefixArgs(c.rowPrefix(), "");
  std::string valueBuf;
  base::Error sendErr;
  base::Error err = watchable::ForEachVersion(
      ctx, sn, start, limit, [&](std::string_view key, std::string_view version) {
        std::vector<std::string> parts = common::SplitNKeyParts(key, 3);
        if (parts.size() != 3 || !filter.RowMatches(c.id, parts[2])) return base::Error();
        if (base::Error err = watchable::GetAtVersion(ctx, sn, key, &valueBuf, version)) {
          return err;
        }
        y42::yom::RawBytes value;
        if (base::Error err = y42::yom::Decode(valueBuf, &value)) {
          sendErr = err;
        } else {
          sendErr = stageChange(sender, c.id, parts[2], 0, std::move(value), false);
        }
        return sendErr;
      });
  if (sendErr) return sendErr;
  if (err) return yerror::New(yerror::ErrInternal, ctx, err);
  return base::Error();
}

// Every selected row of every collection the caller may read, as sn holds
// them.
base::Error scanInitialState(database& d, const Ptr& ctx, const y42::rpc::ServerCall& call,
                             watchBatchSender& sender, store::SnapshotOrTransaction& sn,
                             const filter::CollectionRowFilter& filter) {
  accessCache access(d.shared_from_this(), ctx, call, sn);
  auto [start, limit] = common::ScanPrefixArgs(common::CollectionPermsPrefix, "");
  std::shared_ptr<store::Stream> it = sn.Scan(start, limit);
  std::string keyBuf;
  while (it->Advance()) {
    std::vector<std::string> parts = common::SplitNKeyParts(it->Key(&keyBuf), 3);
    base::Result<tsapi::Id> id = y42::tidestore::util::DecodeId(parts.size() > 1 ? parts[1] : "");
    base::Error err;
    if (!id.ok()) {
      err = yerror::New(yerror::ErrInternal, ctx, id.error());
    } else if (filter.CollectionMatches(*id)) {
      base::Result<bool> ok = access.admits(*id, /*missingRefuses=*/false);
      if (!ok.ok()) {
        err = ok.error();
      } else if (*ok) {
        err = scanCollectionInitialState(ctx, sender, sn, collectionReq(*id, d.shared_from_this()),
                                         filter);
      }
    }
    if (err) {
      it->Cancel();
      return err;
    }
  }
  if (base::Error err = it->Err()) return yerror::New(yerror::ErrInternal, ctx, err);
  return base::Error();
}

// One committed batch of the log, judged and read in a fresh snapshot.
base::Error processLogBatch(database& d, const Ptr& ctx, const y42::rpc::ServerCall& call,
                            watchBatchSender& sender, const filter::CollectionRowFilter& filter,
                            const std::vector<watchable::LogEntry>& entries) {
  return store::RunWithSnapshot(d.st(), [&](store::SnapshotOrTransaction& sn) -> base::Error {
    accessCache access(d.shared_from_this(), ctx, call, sn);
    for (const watchable::LogEntry& e : entries) {
      base::Any op;
      if (base::Error err = e.Op.ToValue(&op)) return err;
      const auto* put = op.Get<watchable::PutOp>();
      const auto* del = op.Get<watchable::DeleteOp>();
      if (put == nullptr && del == nullptr) continue;
      const std::string& key = put ? put->Key : del->Key;
      if (!common::IsRowKey(key)) continue;
      // Every row key this service writes parses; one that does not (from a
      // peer) is no row anyone can watch.
      base::Result<common::RowKey> rk = common::ParseRowKey(key);
      if (!rk.ok() || !filter.RowMatches(rk->Collection, rk->Row)) continue;
      // A collection destroyed since the change is skipped like a refused
      // one, so that a watch resumed before its destruction can pass it.
      base::Result<bool> admitted = access.admits(rk->Collection, /*missingRefuses=*/true);
      if (!admitted.ok()) return admitted.error();
      if (!*admitted) continue;
      if (del) {
        if (base::Error err =
                stageChange(sender, rk->Collection, rk->Row, 1, y42::yom::RawBytes(), e.FromSync)) {
          return err;
        }
        continue;
      }
      std::string stored;
      if (base::Error err = watchable::GetAtVersion(ctx, sn, key, &stored, put->Version)) {
        return err;
      }
      y42::yom::RawBytes value;
      if (base::Error err = y42::yom::Decode(stored, &value)) return err;
      if (base::Error err =
              stageChange(sender, rk->Collection, rk->Row, 0, std::move(value), e.FromSync)) {
        return err;
      }
    }
    return base::Error();
  });
}

struct watchStartedKey {
  friend bool operator==(const watchStartedKey&, const watchStartedKey&) = default;
};
using watchStartedFunc = std::shared_ptr<const std::function<void()>>;

void notifyStarted(const Ptr& ctx) {
  base::Any v = y42::context::Value(ctx, watchStartedKey{});
  if (const watchStartedFunc* fn = v.Get<watchStartedFunc>(); fn != nullptr && *fn) (**fn)();
}

enum class wake { kCommit, kStoreClosed, kCanceled, kDestroyed };

// Batch after batch from marker, waiting for commits when the log is read
// out.
base::Error watchUpdates(database& d, const Ptr& ctx, const y42::rpc::ServerCall& call,
                         watchBatchSender& sender, std::string marker,
                         const filter::CollectionRowFilter& filter) {
  // Registered before the first read, so that a commit landing between a
  // read that finds nothing and the wait leaves its signal pending.
  auto [updates, cancel] = watchable::WatchUpdates(d.st());
  struct unregister {
    std::function<void()>& fn;
    ~unregister() { fn(); }
  } unregisterAtEnd{cancel};
  const std::string dbName = y42::tidestore::util::EncodeId(d.Id());
  for (;;) {
    if (d.destroyed()) return yerror::New(yerror::ErrNoExist, ctx, dbName);
    base::Result<watchable::LogBatch> lb = watchable::ReadBatchFromLog(*d.st(), marker);
    if (!lb.ok()) return lb.error();
    if (!lb->Entries.empty()) {
      marker = std::move(lb->Next);
      if (base::Error err = processLogBatch(d, ctx, call, sender, filter, lb->Entries)) return err;
      if (base::Error err = sender.finishBatch(marker)) return err;
      continue;
    }
    if (internal::watchBeforeWaitForTest) internal::watchBeforeWaitForTest();
    wake w = wake::kCommit;
    base::Select()
        .Recv(
            updates,
            [&](std::optional<bool> v) { w = v.has_value() ? wake::kCommit : wake::kStoreClosed; })
        .OnSignal(y42::context::Done(ctx), [&] { w = wake::kCanceled; })
        .OnSignal(d.destroyedSignal(), [&] { w = wake::kDestroyed; })
        .Run();
    switch (w) {
      case wake::kCommit:
      case wake::kDestroyed:  // the loop's check says so
        break;
      case wake::kStoreClosed:
        return yerror::NewErrAborted(ctx);
      case wake::kCanceled:
        return y42::context::Err(ctx);
    }
  }
}

}  // namespace

Ptr WithWatchStartedFunc(const Ptr& ctx, std::function<void()> fn) {
  return y42::context::WithValue(
      ctx, base::Any(watchStartedKey{}),
      base::Any(std::make_shared<const std::function<void()>>(std::move(fn))));
}

base::Error watchWithFilter(database& d, const Ptr& ctx, const y42::rpc::ServerCall& call,
                            watchBatchSender& sender, const std::string& resumeMarker,
                            const filter::CollectionRowFilter& filter) {
  base::Result<dbUse> use = d.acquire(ctx);
  if (!use.ok()) return use.error();
  std::string marker = resumeMarker;
  // The initial state and the marker after it come from one snapshot, so
  // the first batch read from the log is the first committed after it.
  base::Error err = store::RunWithSnapshot(d.st(), [&](store::SnapshotOrTransaction& sn) {
    const bool initial = marker.empty();
    if (initial || marker == kNow) {
      auto [m, err] = watchable::GetResumeMarker(sn);
      if (err) return err;
      marker = std::move(m);
    }
    notifyStarted(ctx);
    if (initial) {
      if (base::Error err = scanInitialState(d, ctx, call, sender, sn, filter)) return err;
    }
    return sender.finishBatch(marker);
  });
  if (err) return err;
  return watchUpdates(d, ctx, call, sender, std::move(marker), filter);
}

// --- The database's watch methods.

base::Result<watch::ResumeMarker> database::GetResumeMarker(const Ptr& ctx,
                                                            const y42::rpc::ServerCall& call,
                                                            const tsapi::BatchHandle& bh) {
  std::string marker;
  base::Error err =
      runWithExistingBatchOrNewSnapshot(ctx, call, bh, [&](store::SnapshotOrTransaction& sntx) {
        auto [m, err] = watchable::GetResumeMarker(sntx);
        marker = std::move(m);
        return err;
      });
  if (err) return err;
  return watch::ResumeMarker(marker);
}

namespace {

template <typename Call>
base::Error watchCall(database& d, const Ptr& ctx, Call& call, const watch::ResumeMarker& marker,
                      base::Result<std::shared_ptr<const filter::CollectionRowFilter>> f) {
  watchBatchSender sender([&call](const watch::Change& c) { return call.SendStream().Send(c); });
  if (!f.ok()) return yerror::New(yerror::ErrBadArg, ctx, f.error());
  return watchWithFilter(d, ctx, call, sender, std::string(marker.begin(), marker.end()), **f);
}

}  // namespace

base::Error database::WatchPatterns(const Ptr& ctx,
                                    tsapi::DatabaseWatcherWatchPatternsServerCall& call,
                                    const watch::ResumeMarker& resumeMarker,
                                    const tsapi::CollectionRowPatterns& patterns) {
  return watchCall(*this, ctx, call, resumeMarker, filter::NewMultiPatternFilter(patterns));
}

base::Error database::WatchGlob(const Ptr& ctx, watch::GlobWatcherWatchGlobServerCall& call,
                                const watch::GlobRequest& req) {
  return watchCall(*this, ctx, call, req.ResumeMarker, filter::NewGlobFilter(req.Pattern));
}

}  // namespace x::ref::services::tidestore::server
