// Finding the row object of a row's name when the database service itself is
// behind the bridge record, without parsing the whole name on every call.
//
// A row's name is "db/collection/key". The collection object the service's
// dispatcher makes for a name holds only what never changes (its Id, its
// keys, its database object), so the collection part of a name that led to
// a row maps to that object for later names: only the key is unescaped and
// validated again. An entry holds while its database object is live; one
// that was destroyed (and perhaps made again under the same name, as a new
// object) sends the lookup back to the dispatcher, which finds the current
// one.
//
//   rowLookup rows(disp);
//   if (rows.Service() != nullptr) {
//     base::Result<std::shared_ptr<server::rowReq>> row = rows.LookupRow(ctx, name);
//   }
//
// Any number of threads may call LookupRow at once.
#ifndef X_REF_SERVICES_TIDESTORE_BRIDGE_ROWS_H_
#define X_REF_SERVICES_TIDESTORE_BRIDGE_ROWS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "y42/context/context.h"
#include "y42/rpc/model.h"

namespace x::ref::services::tidestore::server {
class collectionReq;
class dispatcher;
class rowReq;
}  // namespace x::ref::services::tidestore::server

namespace x::ref::services::tidestore::bridge {

class rowLookup {
 public:
  // disp must outlive the lookup (the bridge record holds both).
  explicit rowLookup(const y42::rpc::Dispatcher* disp);
  ~rowLookup();
  rowLookup(const rowLookup&) = delete;
  rowLookup& operator=(const rowLookup&) = delete;

  // The database service's dispatcher when it is the one given; else null.
  const server::dispatcher* Service() const { return svc_; }

  // What Service()->LookupRow(ctx, name) gives: the same row (a new object
  // each time), the same errors. Only for a lookup that has a Service().
  base::Result<std::shared_ptr<server::rowReq>> LookupRow(const y42::context::Ptr& ctx,
                                                          const std::string& name) const
      EXCLUDES(mu_);

  // Collections remembered, at most kMaxCollections (then all are dropped).
  static constexpr size_t kMaxCollections = 256;
  size_t collectionsForTest() const EXCLUDES(mu_);

 private:
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const server::dispatcher* const svc_;
  mutable base::SharedMutex mu_;
  // By the collection part of names ("db/collection").
  mutable std::unordered_map<std::string, std::shared_ptr<server::collectionReq>, keyHash,
                             std::equal_to<>>
      colls_ GUARDED_BY(mu_);
};

}  // namespace x::ref::services::tidestore::bridge

#endif  // X_REF_SERVICES_TIDESTORE_BRIDGE_ROWS_H_
