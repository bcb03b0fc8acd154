/*
 * Turns the errors of raw store calls into the ones typed callers see. GetRaw and PutRaw carry the
 * part of the Get and Put templates that does not depend on the value's type, which leaves those
 * only the encoding and decoding.
 */
#include "x/ref/services/tidestore/store/typed.h"

#include <utility>

namespace x::ref::services::tidestore::store {

namespace yerror = ::y42::yerror;

namespace internal {

base::Error GetRaw(const y42::context::Ptr& ctx, StoreReader& st, std::string_view key,
                   std::string* bytes) {
  base::Error err = st.Get(key, bytes);
  if (!err) return err;
  if (yerror::IDOf(err) == ErrUnknownKey.ID) {
    return yerror::New(yerror::ErrNoExist, ctx, std::string(key));
  }
  return yerror::New(yerror::ErrInternal, ctx, err);
}

base::Error PutRaw(const y42::context::Ptr& ctx, StoreWriter& st, std::string_view key,
                   base::Result<std::string> bytes) {
  // A value that failed to encode stops here, before the store is touched.
  if (!bytes.ok()) return yerror::New(yerror::ErrInternal, ctx, bytes.error());
  if (base::Error err = st.Put(key, *bytes)) return yerror::New(yerror::ErrInternal, ctx, err);
  return base::Error();
}

}  // namespace internal

base::Error Delete(const y42::context::Ptr& ctx, StoreWriter& st, std::string_view key) {
  if (base::Error err = st.Delete(key)) return yerror::New(yerror::ErrInternal, ctx, err);
  return base::Error();
}

base::Result<bool> Exists(const y42::context::Ptr& ctx, StoreReader& st, std::string_view key) {
  std::string bytes;
  base::Error err = st.Get(key, &bytes);
  if (!err) return true;
  // Only an unknown key counts as absence; another failure stays an error, so callers don't take
  // an unreadable store for a missing key.
  if (yerror::IDOf(err) == ErrUnknownKey.ID) return false;
  return yerror::New(yerror::ErrInternal, ctx, err);
}

}  // namespace x::ref::services::tidestore::store
