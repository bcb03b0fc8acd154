#include "x/ref/services/tidestore/server/row.h"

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

rowReq::rowReq(std::string key, std::shared_ptr<collectionReq> c)
    : key(std::move(key)),
      c(std::move(c)),
      stKey_(common::JoinKeyParts({common::RowPrefix, this->c->stKeyPart(), this->key})) {}

std::string rowReq::stKeyPart() const { return common::JoinKeyParts({c->stKeyPart(), key}); }

base::Result<y42::yom::RawBytes> rowReq::get(const Ptr& ctx, const y42::security::Call& call,
                                             store::SnapshotOrTransaction& sntx) const {
  auto perms = c->checkAccess(ctx, call, sntx);
  if (!perms.ok()) return perms.error();
  std::string bytes;
  if (base::Error err = sntx.Get(stKey_, &bytes)) {
    if (yerror::IDOf(err) == store::ErrUnknownKey.ID) {
      return yerror::New(yerror::ErrNoExist, ctx, stKey_);
    }
    return yerror::New(yerror::ErrInternal, ctx, err);
  }
  y42::yom::RawBytes value;
  if (base::Error err = y42::yom::Decode(bytes, &value)) {
    return yerror::New(yerror::ErrInternal, ctx, err);
  }
  return value;
}

base::Error rowReq::put(const Ptr& ctx, const y42::security::Call& call, transactionState& ts,
                        const y42::yom::RawBytes& value) const {
  auto perms = c->checkAccess(ctx, call, *ts.tx);
  if (!perms.ok()) return perms.error();
  ts.MarkDataChanged(c->id, **perms);
  base::Result<std::string> bytes = y42::yom::Encode(value);
  if (!bytes.ok()) return bytes.error();
  if (base::Error err = ts.tx->Put(stKey_, *bytes)) {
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

base::Result<y42::yom::RawBytes> rowReq::Get(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                             const tsapi::BatchHandle& bh) {
  base::Result<y42::yom::RawBytes> value = y42::yom::RawBytes();
  base::Error err = c->d->runWithExistingBatchOrNewSnapshot(
      ctx, call, bh, [&](store::SnapshotOrTransaction& sntx) {
        value = get(ctx, *call.Security(), sntx);
        return value.ok() ? base::Error() : value.error();
      });
  if (err) return err;
  return value;
}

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

base::Error rowReq::Delete(const Ptr& ctx, const y42::rpc::ServerCall& call,
                           const tsapi::BatchHandle& bh) {
  return c->d->runInExistingBatchOrNewTransaction(
      ctx, call, bh, [&](transactionState& ts) { return delete_(ctx, *call.Security(), ts); });
}

}  // namespace x::ref::services::tidestore::server
