// The client side of the store: the conversion of one change of a database
// watch stream into the application's WatchChange, and the client's conflict
// records (registered by Init; they differ from the service's conflict
// records in y42/services/tidestore).
//
//   base::Result<tidestore::WatchChange> wc = tidestore::ToWatchChange(change);
//   if (!wc.ok()) return wc.error();     // a change the conversion cannot take
//   if (wc->ChangeType == tidestore::ChangeTypePut) {
//     MyRow row;
//     if (base::Error err = wc->Value(&row)) return err;
//   }
#ifndef Y42_TIDESTORE_TIDESTORE_H_
#define Y42_TIDESTORE_TIDESTORE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/services/tidestore/conflict_types.h"
#include "y42/services/tidestore/id.h"
#include "y42/services/watch/watch.h"
#include "y42/ydl/record.h"
#include "y42/yom/raw_bytes.h"

namespace y42::tidestore {

using ChangeType = uint32_t;
inline constexpr ChangeType ChangeTypePut = 0;
inline constexpr ChangeType ChangeTypeDelete = 1;

// One change of a database watch, as the application sees it.
struct WatchChange {
  services::tidestore::Id Collection;
  std::string Row;  // never empty
  tidestore::ChangeType ChangeType = ChangeTypePut;
  services::watch::ResumeMarker ResumeMarker;
  bool FromSync = false;
  bool Continued = false;  // more changes of the same batch follow

  // Decodes the row's new value into target; a delete has none and fails
  // with "invalid change type".
  template <typename T>
  base::Error Value(T* target) const {
    if (ChangeType == ChangeTypeDelete) return base::NewError("invalid change type");
    return value.ToValue(target);
  }

  // The new value in its encoded form (the nil any for a delete).
  yom::RawBytes value;
};

// Splits the change's name into collection and row, decodes its value as a
// StoreChange and maps its state. A change that does not meet these (a name
// that does not parse, an empty row, a value that is no StoreChange, a state
// other than StateExists and StateDeleted) gives an error.
base::Result<WatchChange> ToWatchChange(const services::watch::Change& change);

// One version of a row in a conflict, as the application sees it.
struct Value {
  services::tidestore::ValueState State;
  yom::RawBytes Val;
  base::Time WriteTs;
  services::tidestore::ValueSelection Selection;
  YDL_RECORD(Value, "yx/y42/tidestore.Value", State, Val, WriteTs, Selection)

  // Decodes Val into target.
  template <typename T>
  base::Error Get(T* target) const {
    return Val.ToValue(target);
  }
};

struct ConflictRow {
  std::string Key;
  tidestore::Value LocalValue;
  tidestore::Value RemoteValue;
  tidestore::Value AncestorValue;
  std::vector<uint64_t> BatchIds;
  YDL_RECORD(ConflictRow, "yx/y42/tidestore.ConflictRow", Key, LocalValue, RemoteValue,
             AncestorValue, BatchIds)
};

struct ConflictRowSet {
  std::map<std::string, ConflictRow> ByKey;
  std::map<uint64_t, std::vector<ConflictRow>> ByBatch;
  YDL_RECORD(ConflictRowSet, "yx/y42/tidestore.ConflictRowSet", ByKey, ByBatch)
};

struct ConflictScanSet {
  std::map<uint64_t, std::vector<services::tidestore::ScanOp>> ByBatch;
  YDL_RECORD(ConflictScanSet, "yx/y42/tidestore.ConflictScanSet", ByBatch)
};

struct Conflict {
  std::optional<ConflictRowSet> ReadSet;
  std::optional<ConflictRowSet> WriteSet;
  std::optional<ConflictScanSet> ScanSet;
  std::map<uint64_t, services::tidestore::BatchInfo> Batches;
  YDL_RECORD(Conflict, "yx/y42/tidestore.Conflict", ReadSet, WriteSet, ScanSet, Batches)
};

struct ResolvedRow {
  std::string Key;
  std::optional<tidestore::Value> Result;
  YDL_RECORD(ResolvedRow, "yx/y42/tidestore.ResolvedRow", Key, Result)
};

struct Resolution {
  std::map<std::string, ResolvedRow> ResultSet;
  YDL_RECORD(Resolution, "yx/y42/tidestore.Resolution", ResultSet)
};

// Starts the store's and the watch schema, then registers the seven client
// records; idempotent.
void Init();

}  // namespace y42::tidestore

#endif  // Y42_TIDESTORE_TIDESTORE_H_
