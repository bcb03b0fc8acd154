// The store's conflict records: the resolver kinds, the batches and row
// versions of a conflict as the service streams them to the application's
// resolver, and the application's answers. A records-only header apart from
// the rest of the schema (types.h, which includes it and whose Init
// registers them), for the client's conflict records.
#ifndef Y42_SERVICES_TIDESTORE_CONFLICT_TYPES_H_
#define Y42_SERVICES_TIDESTORE_CONFLICT_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "y42/ydl/record.h"
#include "y42/yom/raw_bytes.h"

namespace y42::services::tidestore {

// Conflict resolution: which resolver decides a row's conflicts.
YDL_ENUM(ResolverType, "yx/y42/services/tidestore.ResolverType", LastWins, AppResolves, Defer);
// Which side of a conflict a batch wrote.
YDL_ENUM(BatchSource, "yx/y42/services/tidestore.BatchSource", Local, Remote);

// One batch taking part in a conflict.
struct BatchInfo {
  uint64_t Id = 0;
  std::string Hint;  // always empty from the service
  BatchSource Source;
  YDL_RECORD(BatchInfo, "yx/y42/services/tidestore.BatchInfo", Id, Hint, Source)
};

// The state of a row at one version.
YDL_ENUM(ValueState, "yx/y42/services/tidestore.ValueState", Exists, NoExists, Deleted, Unknown);

// A row's value at one version. Read from a stream, Bytes always holds a
// value (the nil any when the field was not sent).
struct Value {
  ValueState State;
  yom::RawBytes Bytes;
  base::Time WriteTs;  // zero only at 0001-01-01T00:00:00Z
  YDL_RECORD(Value, "yx/y42/services/tidestore.Value", State, Bytes, WriteTs)
};

// One row of a conflict: Key is the encoded collection id, 0xFE and the row
// key; the service sends all three values present.
struct RowOp {
  std::string Key;
  std::optional<tidestore::Value> LocalValue;
  std::optional<tidestore::Value> RemoteValue;
  std::optional<tidestore::Value> AncestorValue;
  YDL_RECORD(RowOp, "yx/y42/services/tidestore.RowOp", Key, LocalValue, RemoteValue, AncestorValue)
};

struct ScanOp {
  std::string Start;
  std::string Limit;
  YDL_RECORD(ScanOp, "yx/y42/services/tidestore.ScanOp", Start, Limit)
};

YDL_UNION(Operation, "yx/y42/services/tidestore.Operation", (Read, RowOp), (Write, RowOp),
          (Scan, ScanOp));

struct RowInfo {
  Operation Op;
  std::vector<uint64_t> BatchIds;
  YDL_RECORD(RowInfo, "yx/y42/services/tidestore.RowInfo", Op, BatchIds)
};

YDL_UNION(ConflictData, "yx/y42/services/tidestore.ConflictData", (Batch, BatchInfo),
          (Row, RowInfo));

// One record of the conflict-resolver stream from the service; Continued is
// false on the last record of a conflict group.
struct ConflictInfo {
  ConflictData Data;
  bool Continued = false;
  YDL_RECORD(ConflictInfo, "yx/y42/services/tidestore.ConflictInfo", Data, Continued)
};

YDL_ENUM(ValueSelection, "yx/y42/services/tidestore.ValueSelection", Local, Remote, Other);

// One answer of the application: keep a side, or store Result's Bytes
// (Selection Other).
struct ResolutionInfo {
  std::string Key;
  ValueSelection Selection;
  std::optional<tidestore::Value> Result;
  bool Continued = false;
  YDL_RECORD(ResolutionInfo, "yx/y42/services/tidestore.ResolutionInfo", Key, Selection, Result,
             Continued)
};

}  // namespace y42::services::tidestore

#endif  // Y42_SERVICES_TIDESTORE_CONFLICT_TYPES_H_
