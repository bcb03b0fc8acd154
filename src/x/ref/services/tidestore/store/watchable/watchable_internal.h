// What the watchable store's files share: the version routines, the
// versioned stream and the snapshot.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_WATCHABLE_INTERNAL_H_
#define X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_WATCHABLE_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x/ref/services/tidestore/store/watchable/watchable.h"

namespace x::ref::services::tidestore::store::watchable::internal {

// The buffers of one versioned read or write, kept by a reader or writer that
// works often so that its key building and version read allocate nothing once
// grown.
struct readBuffers {
  std::string key;
  std::string version;
};

// The thread's buffers, kept across calls so that once grown they allocate
// nothing, lent to one call at a time: a call made while one further up the
// thread holds them (a watchable store over another) gets buffers of its
// own. What grew past kKeepThreadBufferBytes is let go when they come back.
class threadBuffers {
 public:
  threadBuffers();
  ~threadBuffers();
  threadBuffers(const threadBuffers&) = delete;
  threadBuffers& operator=(const threadBuffers&) = delete;

  readBuffers* get() { return buf_; }

 private:
  std::optional<readBuffers> own_;
  readBuffers* buf_;
};
inline constexpr size_t kKeepThreadBufferBytes = 4096;

// The kinds of recorded operation: the store's own records, and those added
// by sync, kept as raw bytes.
enum class opKind : uint8_t { get, scan, put, del, raw };

// The log key of seq (logEntryKey), built into *out.
void logEntryKeyInto(std::string* out, uint64_t seq);
// The version key and the at-version key of key, built into *out.
void versionKeyInto(std::string* out, std::string_view key);
void atVersionKeyInto(std::string* out, std::string_view key, std::string_view version);

base::Result<std::string> getVersion(StoreReader& r, std::string_view key);
// version must not view buf->key.
base::Error getAtVersion(StoreReader& r, std::string_view key, std::string* value,
                         std::string_view version, readBuffers* buf);
base::Error getVersioned(StoreReader& r, std::string_view key, std::string* value,
                         readBuffers* buf);
// A fresh version (NewVersion) into *out.
void newVersionInto(std::string* out);
// Writes the value at a fresh version, left in buf->version, and points the
// version record at it; the keys are built in buf->key.
base::Error putVersioned(store::Transaction& tx, std::string_view key, std::string_view value,
                         readBuffers* buf);
base::Error deleteVersioned(store::Transaction& tx, std::string_view key);

// The managed keys of [start, limit) with their current values, read through
// r, which the stream holds. With abortAtEnd (r is a snapshot of its own) the
// stream aborts r when it ends. With walkValues (r is a snapshot, whose reads
// are not recorded) the values are read by a second stream over r.
std::shared_ptr<Stream> newStreamVersioned(std::shared_ptr<SnapshotOrTransaction> r,
                                           const Store& st, std::string_view start,
                                           std::string_view limit, bool abortAtEnd,
                                           bool walkValues);
// An exclusive upper bound (empty: none) for a stream over the values of the
// managed keys of [start, limit): the value key K, 0xFE, version of such a
// key lies below it, at any version, unless K is a proper prefix of limit.
std::string valueScanLimit(std::string_view limit,
                           const std::optional<std::vector<std::string>>& managedPrefixes);

// A snapshot of the watchable store. Reads are never logged.
class snapshot final : public store::Snapshot {
 public:
  snapshot(std::shared_ptr<store::Snapshot> isn, std::shared_ptr<Store> st)
      : isn_(std::move(isn)), st_(std::move(st)) {}
  base::Error Abort() override { return isn_->Abort(); }
  base::Error Get(std::string_view key, std::string* value) override;
  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override;

  const std::shared_ptr<store::Snapshot>& inner() { return isn_; }

 private:
  const std::shared_ptr<store::Snapshot> isn_;
  const std::shared_ptr<Store> st_;
};

}  // namespace x::ref::services::tidestore::store::watchable::internal

#endif  // X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_WATCHABLE_INTERNAL_H_
