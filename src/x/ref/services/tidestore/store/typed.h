// Typed one-shot reads and writes of a store: the value kept in its binary
// encoding (version byte, the type definitions it needs, one value message).
//
//   Info info;
//   if (base::Error err = store::Get(ctx, *sn, "i\xfe" "db", &info)) return err;
//   return store::Put(ctx, *tx, key, info);
//
// A missing key gives NoExist (parameter: the key) from Get and false from
// Exists; every other failure (engine, encoding, decoding) is Internal
// carrying the cause, made in the caller's context.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_TYPED_H_
#define X_REF_SERVICES_TIDESTORE_STORE_TYPED_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/store/store.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::store {

namespace internal {
// The raw read behind Get: NoExist or Internal as above.
base::Error GetRaw(const y42::context::Ptr& ctx, StoreReader& st, std::string_view key,
                   std::string* bytes);
base::Error PutRaw(const y42::context::Ptr& ctx, StoreWriter& st, std::string_view key,
                   base::Result<std::string> bytes);
}  // namespace internal

template <typename T>
base::Error Get(const y42::context::Ptr& ctx, StoreReader& st, std::string_view key, T* v) {
  std::string bytes;
  if (base::Error err = internal::GetRaw(ctx, st, key, &bytes)) return err;
  if (base::Error err = y42::yom::Decode(bytes, v)) {
    return y42::yerror::New(y42::yerror::ErrInternal, ctx, err);
  }
  return base::Error();
}

template <typename T>
base::Error Put(const y42::context::Ptr& ctx, StoreWriter& st, std::string_view key, const T& v) {
  return internal::PutRaw(ctx, st, key, y42::yom::Encode(v));
}

base::Error Delete(const y42::context::Ptr& ctx, StoreWriter& st, std::string_view key);
base::Result<bool> Exists(const y42::context::Ptr& ctx, StoreReader& st, std::string_view key);

}  // namespace x::ref::services::tidestore::store

#endif  // X_REF_SERVICES_TIDESTORE_STORE_TYPED_H_
