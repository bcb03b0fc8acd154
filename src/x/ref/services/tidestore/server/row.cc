/*
 * Serves reads and writes of single rows, with access decided by the collection a row belongs to.
 * The public methods turn a batch handle into something to work on, then check permissions before
 * they touch the row. Reads go through read, which passes a store reader to a callback; writes end
 * in storeValue or delete_, which mark the collection as changed in the transactionState before
 * writing. Store failures come back as Internal, except a missing key on a read, which is NoExist.
 */
#include "x/ref/services/tidestore/server/row.h"

#include <functional>
#include <utility>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/util/util.h"
#include "y42/security/call.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::server {

namespace {
namespace yerror = ::y42::yerror;
using y42::context::Ptr;
}  // namespace

// The store key is built once from the members, not the parameters, since c has been moved from by
// then; key and c must stay declared before stKey_. Row "bb" of collection "yx:u:wux,T" gets "r",
// 0xFE, "yx:u:wux,T", 0xFE, "bb".
rowReq::rowReq(std::string key, std::shared_ptr<collectionReq> c)
    : key(std::move(key)),
      c(std::move(c)),
      stKey_(common::JoinKeyParts({common::RowPrefix, this->c->stKeyPart(), this->key})) {}

std::string rowReq::stKeyPart() const { return common::JoinKeyParts({c->stKeyPart(), key}); }

namespace {

// The row's stored bytes at key, read through r: NoExist for an absent
// row, Internal for a failed read.
base::Error readRowBytes(const Ptr& ctx, const std::string& key, store::StoreReader& r,
                         std::string* bytes) {
  if (base::Error err = r.Get(key, bytes)) {
    // Only the store's unknown-key error means an absent row; the new error carries the key
    // instead of the store's error.
    if (yerror::IDOf(err) == store::ErrUnknownKey.ID) {
      return yerror::New(yerror::ErrNoExist, ctx, key);
    }
    return yerror::New(yerror::ErrInternal, ctx, err);
  }
  return base::Error();
}

// The row's value at key, read through r and decoded.
base::Result<y42::yom::RawBytes> readRow(const Ptr& ctx, const std::string& key,
                                         store::StoreReader& r) {
  std::string bytes;
  if (base::Error err = readRowBytes(ctx, key, r, &bytes)) return err;
  y42::yom::RawBytes value;
  // A row that is present but does not decode is Internal, so it is not mistaken for an absent
  // one.
  if (base::Error err = y42::yom::Decode(bytes, &value)) {
    return yerror::New(yerror::ErrInternal, ctx, err);
  }
  return value;
}

}  // namespace

base::Result<y42::yom::RawBytes> rowReq::get(const Ptr& ctx, const y42::security::Call& call,
                                             store::SnapshotOrTransaction& sntx) const {
  // Checked before the read, so a caller without access gets the access error whether or not the
  // row exists.
  auto perms = c->checkAccess(ctx, call, sntx);
  if (!perms.ok()) return perms.error();
  return readRow(ctx, stKey_, sntx);
}

base::Error rowReq::put(const Ptr& ctx, const y42::security::Call& call, transactionState& ts,
                        const y42::yom::RawBytes& value) const {
  return storeValue(ctx, call, ts, &value, {});
}

base::Error rowReq::putBytes(const Ptr& ctx, const y42::security::Call& call, transactionState& ts,
                             std::string_view bytes) const {
  // The null value selects the bytes; an empty view is written as it is.
  return storeValue(ctx, call, ts, nullptr, bytes);
}

base::Error rowReq::storeValue(const Ptr& ctx, const y42::security::Call& call,
                               transactionState& ts, const y42::yom::RawBytes* value,
                               std::string_view bytes) const {
  auto perms = c->checkAccess(ctx, call, *ts.tx);
  if (!perms.ok()) return perms.error();
  // Marked only once the check has passed, so a refused write leaves no mark in ts.
  ts.MarkDataChanged(c->id, **perms);
  // Declared outside the branch because bytes becomes a view of it and is used by Put below.
  std::string encoded;
  if (value != nullptr) {
    base::Result<std::string> enc = y42::yom::Encode(*value);
    if (!enc.ok()) return enc.error();
    encoded = std::move(*enc);
    bytes = encoded;
  }
  if (base::Error err = ts.tx->Put(stKey_, bytes)) {
    return yerror::New(yerror::ErrInternal, ctx, err);
  }
  return base::Error();
}

base::Error rowReq::delete_(const Ptr& ctx, const y42::security::Call& call,
                            transactionState& ts) const {
  auto perms = c->checkAccess(ctx, call, *ts.tx);
  if (!perms.ok()) return perms.error();
  ts.MarkDataChanged(c->id, **perms);
  if (base::Error err = ts.tx->Delete(stKey_)) return yerror::New(yerror::ErrInternal, ctx, err);
  return base::Error();
}

base::Error rowReq::read(const Ptr& ctx, const y42::rpc::ServerCall& call,
                         const tsapi::BatchHandle& bh,
                         const std::function<base::Error(store::StoreReader&)>& fn) const {
  if (bh.empty()) {
    // One read needs no snapshot: the check sees the permissions the latest
    // commit left, and the row is read from the latest state after it.
    base::Result<dbUse> use = c->d->acquire(ctx);
    if (!use.ok()) return use.error();
    auto perms = c->checkAccessLatest(ctx, *call.Security());
    if (!perms.ok()) return perms.error();
    return fn(*c->d->st());
  }
  // The handle is not empty here. Permissions and row are both read through sntx, so the check
  // sees the batch's own view of them.
  return c->d->runWithExistingBatchOrNewSnapshot(
      ctx, call, bh, [&](store::SnapshotOrTransaction& sntx) -> base::Error {
        auto perms = c->checkAccess(ctx, *call.Security(), sntx);
        if (!perms.ok()) return perms.error();
        return fn(sntx);
      });
}

base::Result<y42::yom::RawBytes> rowReq::Get(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                             const tsapi::BatchHandle& bh) {
  // Starts as an empty value that counts as ok. If read fails before the callback runs, it stays
  // that way, so err has to be tested first.
  base::Result<y42::yom::RawBytes> value = y42::yom::RawBytes();
  base::Error err = read(ctx, call, bh, [&](store::StoreReader& r) {
    value = readRow(ctx, stKey_, r);
    return value.ok() ? base::Error() : value.error();
  });
  if (err) return err;
  return value;
}

base::Result<std::string> rowReq::getEncoded(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                             const tsapi::BatchHandle& bh) {
  std::string bytes;
  base::Error err = read(ctx, call, bh, [&](store::StoreReader& r) -> base::Error {
    if (base::Error err = readRowBytes(ctx, stKey_, r, &bytes)) return err;
    // Handed on only if it is a value, as Get would decode it.
    y42::yom::RawBytes value;
    if (base::Error err = y42::yom::Decode(bytes, &value)) {
      return yerror::New(yerror::ErrInternal, ctx, err);
    }
    return base::Error();
  });
  if (err) return err;
  return bytes;
}

// Runs a full Get, so it needs the same access and decodes the value: an undecodable row reaches
// ErrorToExists as Internal, an absent one as NoExist.
base::Result<bool> rowReq::Exists(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                  const tsapi::BatchHandle& bh) {
  base::Result<y42::yom::RawBytes> value = Get(ctx, call, bh);
  return util::ErrorToExists(value.ok() ? base::Error() : value.error());
}

base::Error rowReq::Put(const Ptr& ctx, const y42::rpc::ServerCall& call,
                        const tsapi::BatchHandle& bh, const y42::yom::RawBytes& value) {
  return c->d->runInExistingBatchOrNewTransaction(
      ctx, call, bh, [&](transactionState& ts) { return put(ctx, *call.Security(), ts, value); });
}

base::Error rowReq::putEncoded(const Ptr& ctx, const y42::rpc::ServerCall& call,
                               const tsapi::BatchHandle& bh, std::string_view bytes) {
  // Nothing decodes bytes on this path. Bytes that are no valid encoding would be stored, and a
  // later Get of the row would return Internal.
  return c->d->runInExistingBatchOrNewTransaction(ctx, call, bh, [&](transactionState& ts) {
    return putBytes(ctx, *call.Security(), ts, bytes);
  });
}

base::Error rowReq::Delete(const Ptr& ctx, const y42::rpc::ServerCall& call,
                           const tsapi::BatchHandle& bh) {
  // The permission check happens inside delete_, on the same transaction that removes the row.
  return c->d->runInExistingBatchOrNewTransaction(
      ctx, call, bh, [&](transactionState& ts) { return delete_(ctx, *call.Security(), ts); });
}

}  // namespace x::ref::services::tidestore::server
