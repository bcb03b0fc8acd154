/*
 * Turns a raw watch change into the application's WatchChange and registers the client's conflict
 * records. ToWatchChange works in stages, name, value, then state, and returns the first error it
 * meets without a partial result.
 */
#include "y42/tidestore/tidestore.h"

#include <mutex>

#include "y42/tidestore/util/util.h"
#include "y42/ydl/record_impl.h"

namespace y42::tidestore {

YDL_DEFINE_RECORD(Value);
YDL_DEFINE_RECORD(ConflictRow);
YDL_DEFINE_RECORD(ConflictRowSet);
YDL_DEFINE_RECORD(ConflictScanSet);
YDL_DEFINE_RECORD(Conflict);
YDL_DEFINE_RECORD(ResolvedRow);
YDL_DEFINE_RECORD(Resolution);

base::Result<WatchChange> ToWatchChange(const services::watch::Change& change) {
  base::Result<util::CollectionRow> pair = util::ParseCollectionRowPair(nullptr, change.Name);
  if (!pair.ok()) return pair.error();
  // The parser accepts an empty row, as in "root,c1/", but a change must name one.
  if (pair->Row.empty()) return base::NewError("empty row name");
  services::tidestore::StoreChange sc;
  // This runs before the state is looked at, so a delete must also carry an encoded StoreChange;
  // its inner Value is then nil.
  if (base::Error err = change.Value.ToValue(&sc)) {
    return base::Errorf("ToValue failed: %v, RawBytes: %s", err, change.Value.String());
  }
  WatchChange wc;
  switch (change.State) {
    case services::watch::StateExists:
      wc.ChangeType = ChangeTypePut;
      break;
    case services::watch::StateDeleted:
      wc.ChangeType = ChangeTypeDelete;
      break;
    default:
      return base::Errorf("unsupported watch change state: %v", change.State);
  }
  wc.Collection = std::move(pair->Collection);
  wc.Row = std::move(pair->Row);
  wc.value = std::move(sc.Value);
  wc.ResumeMarker = change.ResumeMarker;
  wc.FromSync = sc.FromSync;
  wc.Continued = change.Continued;
  return wc;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The conflict records hold service types such as BatchInfo and ScanOp, so those schemas start
    // first.
    services::tidestore::Init();
    services::watch::Init();
    ydl::Register<Value>();
    ydl::Register<ConflictRow>();
    ydl::Register<ConflictRowSet>();
    ydl::Register<ConflictScanSet>();
    ydl::Register<Conflict>();
    ydl::Register<ResolvedRow>();
    ydl::Register<Resolution>();
  });
}

}  // namespace y42::tidestore
