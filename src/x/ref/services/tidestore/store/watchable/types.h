// The change log's records: one LogEntry per operation of a committed
// transaction, stored under "l", 0xFE, the sequence number as 16 hex digits,
// in the one-shot binary encoding.
//
// A reader decodes Op (Op.ToValue) into a base::Any, which yields the
// registered record of its type (GetOp, ScanOp, PutOp, DeleteOp, or a synchronization operation),
// and branches on it.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_TYPES_H_
#define X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "y42/ydl/record.h"
#include "y42/ydl/reflect.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::store::watchable {

// A transaction's read of a managed key, found or not.
struct GetOp {
  y42::ydl::Bytes Key;
  YDL_RECORD(GetOp, "yx/x/ref/services/tidestore/store/watchable.GetOp", Key)
};

// A transaction's scan of a managed range.
struct ScanOp {
  y42::ydl::Bytes Start;
  y42::ydl::Bytes Limit;
  YDL_RECORD(ScanOp, "yx/x/ref/services/tidestore/store/watchable.ScanOp", Start, Limit)
};

// A write of a managed key at a new version, or sync's move of its version.
struct PutOp {
  y42::ydl::Bytes Key;
  y42::ydl::Bytes Version;
  YDL_RECORD(PutOp, "yx/x/ref/services/tidestore/store/watchable.PutOp", Key, Version)
};

// A transaction's delete of a managed key.
struct DeleteOp {
  y42::ydl::Bytes Key;
  YDL_RECORD(DeleteOp, "yx/x/ref/services/tidestore/store/watchable.DeleteOp", Key)
};

// A log entry's operation: a value of any type. Read back from the log it
// holds the operation's raw bytes; a commit gives it the store's own
// operation record instead, which is written into the entry as it stands,
// with no detour through raw bytes. Both encode to the same bytes.
class LogOp final : public y42::ydl::Writer,
                    public y42::ydl::Reader,
                    public y42::ydl::IsZeroer,
                    public y42::ydl::Equaler {
 public:
  using Record = std::variant<GetOp, ScanOp, PutOp, DeleteOp>;

  // The nil any.
  LogOp() = default;
  // So that an entry's Op may be set to yom::RawBytesOf(op).
  LogOp(y42::yom::RawBytes raw) : raw_(std::move(raw)) {}  // NOLINT(google-explicit-constructor)
  explicit LogOp(Record op) : op_(std::move(op)) {}

  // The operation as raw bytes; a record is encoded for the purpose.
  y42::yom::RawBytes Raw() const;
  // The text form of its raw bytes (yom::RawBytes::String).
  std::string String() const { return Raw().String(); }
  // The operation into a target that a decoder can fill (a ydl::Value, a
  // base::Any, a record).
  template <typename T>
  base::Error ToValue(T* target) const {
    // Raw bytes are decoded where they stand, not copied first.
    return op_ ? Raw().ToValue(target) : raw_.ToValue(target);
  }
  // The operation's type, told without decoding it.
  const y42::ydl::Type* Type() const;

  base::Error YDLWrite(y42::ydl::Encoder& enc) const override;
  // Reads the raw bytes of the next value.
  base::Error YDLRead(y42::ydl::Decoder& dec) override;
  bool YDLIsZero() const override;
  // Equal when the raw bytes of both are (yom::RawBytes::YDLEqual).
  bool YDLEqual(const base::Any& other) const override;
  friend bool operator==(const LogOp& a, const LogOp& b) {
    return a.op_ == b.op_ && a.raw_ == b.raw_;
  }

  static constexpr std::string_view kTypeName = "watchable.LogOp";
  YDL_ANY(LogOp)

 private:
  std::optional<Record> op_;  // when set, raw_ is the nil any
  y42::yom::RawBytes raw_;
};

struct LogEntry {
  LogOp Op;                     // the operation, with its type
  int64_t CommitTimestamp = 0;  // Unix nanoseconds, one per commit
  bool FromSync = false;        // written by synchronization
  bool Continued = false;       // more entries of the same commit follow
  YDL_RECORD(LogEntry, "yx/x/ref/services/tidestore/store/watchable.LogEntry", Op, CommitTimestamp,
             FromSync, Continued)
};

}  // namespace x::ref::services::tidestore::store::watchable

#endif  // X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_TYPES_H_
