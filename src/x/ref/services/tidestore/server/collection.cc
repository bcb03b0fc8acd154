#include "x/ref/services/tidestore/server/collection.h"

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/server/perms_versions.h"
#include "x/ref/services/tidestore/server/types.h"
#include "x/ref/services/tidestore/server/util/util.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/glob/glob.h"
#include "y42/security/access/access.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::server {

namespace {

namespace yerror = ::y42::yerror;
namespace nameutil = ::y42::tidestore::util;
using y42::context::Ptr;

// Deletes every key of sntx in [start, limit), in key order, reusing one key
// buffer. A failed delete or scan is Internal carrying the cause.
base::Error deleteKeys(const Ptr& ctx, store::Transaction& tx, std::string_view start,
                       std::string_view limit) {
  std::shared_ptr<store::Stream> it = tx.Scan(start, limit);
  std::string key;
  while (it->Advance()) {
    it->Key(&key);
    if (base::Error err = tx.Delete(key)) {
      it->Cancel();
      return yerror::New(yerror::ErrInternal, ctx, err);
    }
  }
  if (base::Error err = it->Err()) return yerror::New(yerror::ErrInternal, ctx, err);
  return base::Error();
}

// Decoded collection permissions, by their stored bytes or by their key and
// version. Every request reads its collection's record (or, in a snapshot,
// its version) in its own snapshot or transaction; what the cache saves is
// decoding the value, which costs more than the reads (blessing patterns are
// parsed and checked). Equal bytes decode to equal permissions, and a
// version is written once, so a hit is exact. Bounded: when full it is
// emptied. Shared by every collection of every database.
using decoded = decodedPerms;

class permsCache {
 public:
  std::optional<decoded> find(std::string_view key) {
    base::ReaderLock l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void add(std::string key, decoded d) {
    base::WriterLock l(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::move(key), std::move(d));
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  base::SharedMutex mu_;
  std::map<std::string, decoded, std::less<>> entries_ GUARDED_BY(mu_);
};

// The first part of the version-keyed entries; no encoding begins with it.
constexpr std::string_view kVersionedEntry("\0", 1);

permsCache& decodedCache() {
  static permsCache* c = new permsCache;
  return *c;
}

}  // namespace

collectionReq::collectionReq(tsapi::Id id, std::shared_ptr<database> d)
    : id(std::move(id)),
      d(std::move(d)),
      keyPart_(nameutil::EncodeId(this->id)),
      permsKey_(common::JoinKeyParts({common::CollectionPermsPrefix, keyPart_, ""})) {}

std::string collectionReq::rowPrefix() const {
  return common::JoinKeyParts({common::RowPrefix, keyPart_});
}

namespace {

// The permissions of bytes, the stored record (found decoded under
// cacheKey, or decoded and kept there): Internal for bytes that do not
// decode.
base::Result<decoded> decodePerms(const Ptr& ctx, std::string cacheKey, std::string_view bytes) {
  interfaces::CollectionPerms stored;
  if (base::Error err = y42::yom::Decode(bytes, &stored)) {
    return yerror::New(yerror::ErrInternal, ctx, err);
  }
  auto perms = std::make_shared<const collectionReq::Permissions>(stored.GetPerms());
  decoded d{perms, y42::security::access::TypicalTagTypePermissionsAuthorizer(perms)};
  decodedCache().add(std::move(cacheKey), d);
  return d;
}

// A missing record is NoExist, any other failure Internal.
base::Error readError(const Ptr& ctx, const std::string& key, const base::Error& err) {
  if (yerror::IDOf(err) == store::ErrUnknownKey.ID) {
    return yerror::New(yerror::ErrNoExist, ctx, key);
  }
  return yerror::New(yerror::ErrInternal, ctx, err);
}

// The permissions of the record at key as it stands at version, read
// through r without being recorded (or found decoded).
base::Result<decoded> permsAtVersion(const Ptr& ctx, const std::string& key,
                                     std::string_view version, store::StoreReader& r) {
  std::string cacheKey = common::JoinKeyParts({kVersionedEntry, key, version});
  if (std::optional<decoded> d = decodedCache().find(cacheKey)) return *d;
  std::string bytes;
  if (base::Error err = store::watchable::GetAtVersion(ctx, r, key, &bytes, version)) {
    return readError(ctx, key, err);
  }
  return decodePerms(ctx, std::move(cacheKey), bytes);
}

// The collection's permissions record at key, read through sntx and decoded
// (or found decoded): NoExist for a missing record, Internal for an
// unreadable one.
base::Result<decoded> readPerms(const Ptr& ctx, const std::string& key,
                                store::SnapshotOrTransaction& sntx) {
  auto* tx = dynamic_cast<store::watchable::Transaction*>(&sntx);
  if (tx == nullptr && dynamic_cast<store::Transaction*>(&sntx) != nullptr) {
    // A transaction of another store: its read of the record is what it
    // records.
    std::string bytes;
    if (base::Error err = store::internal::GetRaw(ctx, sntx, key, &bytes)) return err;
    if (std::optional<decoded> d = decodedCache().find(bytes)) return *d;
    return decodePerms(ctx, bytes, bytes);
  }
  // The record's version alone names what it holds (every write of a
  // managed key makes a new version), so the value is read only when that
  // version was not decoded before. A snapshot logs no read; a watchable
  // transaction logs and checks the version's read as it would the record's.
  base::Result<std::string> version = tx != nullptr
                                          ? store::watchable::GetVersionLogged(ctx, *tx, key)
                                          : store::watchable::GetVersion(ctx, sntx, key);
  if (!version.ok()) return readError(ctx, key, version.error());
  return permsAtVersion(ctx, key, *version, sntx);
}

}  // namespace

base::Result<std::shared_ptr<const collectionReq::Permissions>> collectionReq::checkAccess(
    const Ptr& ctx, const y42::security::Call& call, store::SnapshotOrTransaction& sntx) const {
  base::Result<decoded> d = readPerms(ctx, permsKey_, sntx);
  if (!d.ok()) return d.error();
  if (base::Error err = util::internal::Authorize(ctx, call, *d->authz)) return err;
  return d->perms;
}

base::Result<std::shared_ptr<const collectionReq::Permissions>> collectionReq::storedPerms(
    const Ptr& ctx, store::SnapshotOrTransaction& sntx) const {
  base::Result<decoded> d = readPerms(ctx, permsKey_, sntx);
  if (!d.ok()) return d.error();
  return d->perms;
}

base::Result<std::shared_ptr<const collectionReq::Permissions>> collectionReq::checkAccessLatest(
    const Ptr& ctx, const y42::security::Call& call) const {
  permsVersions& pv = *d->permsCache();
  std::optional<permsVersions::known> k = pv.find(permsKey_);
  std::optional<decoded> perms;
  if (k.has_value()) {
    if (k->version.empty()) return yerror::New(yerror::ErrNoExist, ctx, permsKey_);
    perms = k->perms;
  }
  if (!perms.has_value()) {
    const uint64_t gen = pv.generation();
    store::watchable::Store& st = *d->st();
    std::string version;
    if (k.has_value()) {
      version = k->version;
    } else {
      base::Result<std::string> v = store::watchable::GetVersion(ctx, st, permsKey_);
      if (!v.ok()) {
        if (yerror::IDOf(v.error()) == store::ErrUnknownKey.ID) pv.learn(permsKey_, "", {}, gen);
        return readError(ctx, permsKey_, v.error());
      }
      version = std::move(*v);
    }
    base::Result<decoded> got = permsAtVersion(ctx, permsKey_, version, st);
    if (!got.ok()) return got.error();
    pv.learn(permsKey_, version, *got, gen);
    perms = std::move(*got);
  }
  if (base::Error err = util::internal::Authorize(ctx, call, *perms->authz)) return err;
  return perms->perms;
}

base::Error collectionReq::checkTag(const Ptr& ctx, const y42::security::Call& call,
                                    store::SnapshotOrTransaction& sntx,
                                    const access::Tag& tag) const {
  auto perms = storedPerms(ctx, sntx);
  if (!perms.ok()) return perms.error();
  if (!hasPermission(ctx, call, **perms, tag)) {
    return yerror::New(yerror::ErrNoAccess, ctx, std::string(tag) + " on the collection is needed");
  }
  return base::Error();
}

base::Error collectionReq::Create(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                  const tsapi::BatchHandle& bh, const Permissions& perms) {
  std::optional<Permissions> given;
  if (!perms.empty()) given = perms;
  return create(ctx, call, bh, given);
}

base::Error collectionReq::create(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                  const tsapi::BatchHandle& bh,
                                  const std::optional<Permissions>& perms) {
  return d->runInExistingBatchOrNewTransaction(
      ctx, call, bh, [&](transactionState& ts) -> base::Error {
        store::Transaction& tx = *ts.tx;
        DatabaseData data;
        if (base::Error err = util::GetWithAuth(ctx, call, tx, database::stKey(), &data))
          return err;
        interfaces::CollectionPerms existing;
        base::Error err = store::Get(ctx, tx, permsKey(), &existing);
        if (!err) return yerror::New(yerror::ErrExist, ctx, id);
        if (yerror::IDOf(err) != yerror::ErrNoExist.ID) return err;
        return store::Put(ctx, tx, permsKey(),
                          interfaces::CollectionPerms(perms.has_value() ? *perms : data.Perms));
      });
}

base::Error collectionReq::Destroy(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                   const tsapi::BatchHandle& bh) {
  return d->runInExistingBatchOrNewTransaction(
      ctx, call, bh, [&](transactionState& ts) -> base::Error {
        store::Transaction& tx = *ts.tx;
        auto perms = checkAccess(ctx, *call.Security(), tx);
        if (!perms.ok()) {
          if (yerror::IDOf(perms.error()) == yerror::ErrNoExist.ID) return base::Error();
          return perms.error();
        }
        // Destroying removes the permissions with the rows, which a caller
        // without Admin could not do otherwise: it needs Admin as well.
        if (!hasPermission(ctx, *call.Security(), **perms, access::Admin)) {
          return yerror::New(yerror::ErrNoAccess, ctx,
                             "Admin on the collection is needed to destroy it");
        }
        auto [start, limit] = common::ScanRangeArgs(rowPrefix(), "", "");
        if (base::Error err = deleteKeys(ctx, tx, start, limit)) return err;
        return store::Delete(ctx, tx, permsKey());
      });
}

base::Result<bool> collectionReq::Exists(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                         const tsapi::BatchHandle& bh) {
  base::Result<bool> exists = false;
  base::Error err = d->runWithExistingBatchOrNewSnapshot(
      ctx, call, bh, [&](store::SnapshotOrTransaction& sntx) -> base::Error {
        auto perms = checkAccess(ctx, *call.Security(), sntx);
        exists = util::ErrorToExists(perms.ok() ? base::Error() : perms.error());
        return base::Error();
      });
  if (err) return err;
  return exists;
}

base::Result<collectionReq::Permissions> collectionReq::GetPermissions(
    const Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BatchHandle& bh) {
  base::Result<Permissions> perms = Permissions();
  base::Error err = d->runWithExistingBatchOrNewSnapshot(
      ctx, call, bh, [&](store::SnapshotOrTransaction& sntx) -> base::Error {
        auto got = checkAccess(ctx, *call.Security(), sntx);
        if (!got.ok()) return got.error();
        perms = **got;
        return base::Error();
      });
  if (err) return err;
  return perms;
}

base::Error collectionReq::SetPermissions(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                          const tsapi::BatchHandle& bh, const Permissions& perms) {
  return d->runInExistingBatchOrNewTransaction(
      ctx, call, bh, [&](transactionState& ts) -> base::Error {
        auto current = checkAccess(ctx, *call.Security(), *ts.tx);
        if (!current.ok()) return current.error();
        ts.MarkPermsChanged(id, **current, perms);
        return store::Put(ctx, *ts.tx, permsKey(), interfaces::CollectionPerms(perms));
      });
}

base::Error collectionReq::DeleteRange(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                       const tsapi::BatchHandle& bh, const y42::ydl::Bytes& start,
                                       const y42::ydl::Bytes& limit) {
  return d->runInExistingBatchOrNewTransaction(
      ctx, call, bh, [&](transactionState& ts) -> base::Error {
        auto perms = checkAccess(ctx, *call.Security(), *ts.tx);
        if (!perms.ok()) return perms.error();
        ts.MarkDataChanged(id, **perms);
        auto [first, last] = common::ScanRangeArgs(rowPrefix(), start, limit);
        return deleteKeys(ctx, *ts.tx, first, last);
      });
}

base::Error collectionReq::Scan(const Ptr& ctx, tsapi::CollectionScanServerCall& call,
                                const tsapi::BatchHandle& bh, const y42::ydl::Bytes& start,
                                const y42::ydl::Bytes& limit) {
  return d->runWithExistingBatchOrNewSnapshot(
      ctx, call, bh, [&](store::SnapshotOrTransaction& sntx) -> base::Error {
        auto perms = checkAccess(ctx, *call.Security(), sntx);
        if (!perms.ok()) return perms.error();
        auto [first, last] = common::ScanRangeArgs(rowPrefix(), start, limit);
        std::shared_ptr<store::Stream> it = sntx.Scan(first, last);
        // The row key is what follows the prefix and its separator; the
        // prefix is fixed, so no split is needed.
        const size_t skip = rowPrefix().size() + 1;
        std::string keyBuf, valueBuf;
        tsapi::KeyValue kv;
        while (it->Advance()) {
          std::string_view key = it->Key(&keyBuf);
          kv.Key.assign(key.substr(skip));
          if (base::Error err = y42::yom::Decode(it->Value(&valueBuf), &kv.Value)) {
            it->Cancel();
            return err;
          }
          if (base::Error err = call.SendStream().Send(kv)) {
            it->Cancel();
            return err;
          }
        }
        if (base::Error err = it->Err()) return yerror::New(yerror::ErrInternal, ctx, err);
        return base::Error();
      });
}

base::Error collectionReq::GlobChildren__(const Ptr& ctx, y42::rpc::GlobChildrenServerCall& call,
                                          const y42::glob::Element* matcher) {
  // Never in a batch: glob names no handle.
  base::Result<dbUse> use = d->acquire(ctx);
  if (!use.ok()) return use.error();
  return store::RunWithSnapshot(d->st(), [&](store::SnapshotOrTransaction& sn) -> base::Error {
    auto perms = checkAccess(ctx, *call.Security(), sn);
    if (!perms.ok()) return perms.error();
    return util::GlobChildren(ctx, call, *matcher, sn, rowPrefix());
  });
}

}  // namespace x::ref::services::tidestore::server
