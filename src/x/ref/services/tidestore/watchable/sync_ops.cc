/*
 * Turns each synchronization operation into a typed record, encodes it as raw bytes and appends it
 * to the transaction through the store's AddOp. Only the snapshot operation passes a precondition;
 * the others pass null.
 */
#include "x/ref/services/tidestore/watchable/sync_ops.h"

#include <mutex>

#include "base/fmt.h"
#include "y42/ydl/native.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::watchable {

namespace yerror = ::y42::yerror;
namespace yom = ::y42::yom;

base::Error AddSyncgroupOp(const y42::context::Ptr&, Transaction& tx, const GroupId& sgId,
                           const std::vector<std::string>& prefixes, bool remove) {
  return store::watchable::AddOp(tx, yom::RawBytesOf(SyncgroupOp{sgId, prefixes, remove}), nullptr);
}

base::Error AddSyncSnapshotOp(const y42::context::Ptr& ctx, Transaction& tx, std::string_view key,
                              std::string_view version) {
  SyncSnapshotOp op{std::string(key), std::string(version)};
  // Checks the key inside AddOp's callback; an error from it is returned and the operation stays
  // out of the log.
  return store::watchable::AddOp(tx, yom::RawBytesOf(op), [&]() -> base::Error {
    if (store::watchable::ManagesKey(tx, key)) return base::Error();
    return yerror::New(yerror::ErrInternal, ctx,
                       base::Sprintf("cannot create SyncSnapshotOp on unmanaged key: %s", key));
  });
}

base::Error AddDbStateChangeRequestOp(const y42::context::Ptr&, Transaction& tx, StateChange op) {
  return store::watchable::AddOp(tx, yom::RawBytesOf(DbStateChangeRequestOp{op}), nullptr);
}

// Sets up the store's module and the native types before registering these records. The once_flag
// lets every test's SetUp call it again.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    store::watchable::Init();
    y42::ydl::NativeInit();
    y42::ydl::Register<SyncgroupOp>();
    y42::ydl::Register<SyncSnapshotOp>();
    y42::ydl::Register<StateChange>();
    y42::ydl::Register<DbStateChangeRequestOp>();
  });
}

}  // namespace x::ref::services::tidestore::watchable
