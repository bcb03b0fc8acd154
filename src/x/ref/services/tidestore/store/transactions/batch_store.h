// The engine interface: what an engine (memstore, leveldb) implements and the
// optimistic transaction manager (manager.h) turns into a store::Store.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_BATCH_STORE_H_
#define X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_BATCH_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "x/ref/services/tidestore/store/store.h"

namespace x::ref::services::tidestore::store::transactions {

// The kind of one write. Any other value is a programming error: an engine
// stops the process with "unknown write operation type: %v".
enum class WriteType : int64_t { WritePut = 0, WriteDelete = 1 };
inline constexpr WriteType WritePut = WriteType::WritePut;
inline constexpr WriteType WriteDelete = WriteType::WriteDelete;

// One write of an atomic batch. The views must stay valid for the call that
// receives the batch; Value is ignored for a delete.
struct WriteOp {
  WriteType T = WritePut;
  std::string_view Key;
  std::string_view Value;
};

class BatchStore : public StoreReader {
 public:
  // Ends the engine; snapshots and streams still open on it end too.
  virtual base::Error Close() = 0;
  // A consistent read-only view of the latest state.
  virtual std::shared_ptr<Snapshot> NewSnapshot() = 0;
  // Applies every write in order, all or none; a later write of a key wins.
  virtual base::Error WriteBatch(const std::vector<WriteOp>& batch) = 0;
};

// The process stop for a write of unknown type.
[[noreturn]] void FatalUnknownWriteType(WriteType t);

}  // namespace x::ref::services::tidestore::store::transactions

#endif  // X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_BATCH_STORE_H_
