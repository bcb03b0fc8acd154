// Opening and destroying stores by engine name: "leveldb" (on disk) or
// "memstore" (in memory). Both come back under a transaction manager.
//
//   base::Result<std::shared_ptr<store::Store>> st =
//       util::OpenStore("leveldb", dir + "/leveldb", {.CreateIfMissing = true});
//   if (y42::yerror::IDOf(st.error()) == util::ErrCorruptDatabase.ID) ...
//
// A leveldb store that leveldb reports corrupt is moved aside to its path
// followed by ".corrupt." and the local time ("2006-01-02T15:04:05Z07:00"),
// and the caller gets CorruptDatabase naming the new path; the next open
// with CreateIfMissing makes a fresh store. Every error here is made without
// a context.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_UTIL_UTIL_H_
#define X_REF_SERVICES_TIDESTORE_STORE_UTIL_UTIL_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "x/ref/services/tidestore/store/store.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::store::util {

struct OpenOptions {
  bool CreateIfMissing = false;
  bool ErrorIfExists = false;
};

// The database service's error for a store found corrupt; its parameter is
// the path the store was moved to. Registered by Init until the service's
// schema module registers it.
extern const y42::yerror::ErrorDef<std::string> ErrCorruptDatabase;

// "memstore" needs CreateIfMissing (Internal "cannot open memstore"
// otherwise) and ignores the path. "leveldb" creates the directory and its
// parents (0700) when CreateIfMissing is set. Another name is BadArg.
base::Result<std::shared_ptr<Store>> OpenStore(std::string_view engine, const std::string& path,
                                               const OpenOptions& opts);
// Removes a leveldb store's directory (a missing one is fine); nothing for
// "memstore"; BadArg for another name.
base::Error DestroyStore(std::string_view engine, const std::string& path);

// Module start-up: the store's errors and CorruptDatabase. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::store::util

#endif  // X_REF_SERVICES_TIDESTORE_STORE_UTIL_UTIL_H_
