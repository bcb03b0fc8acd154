// The collection object: one per request, made by the dispatcher from a
// validated collection Id and the database it belongs to. It answers the
// Collection interface and the children glob (the escaped keys of its rows).
//
// Keys in the database's store (parts joined by 0xFE):
//   "c", encoded Id, ""        the collection's permissions (CollectionPerms);
//                              the collection exists exactly while it does
//   "r", encoded Id, row key   one row (row.h)
// The row range of a collection is "r", 0xFE, encoded Id, 0xFE, [start,
// limit); an encoded Id never holds 0xFE, so the range of one collection
// never reaches into another's even when one encoded Id is a prefix of the
// other.
//
// Every method authorizes the call's own tags (those of the interface
// description) against the record that guards it, read in the batch it works
// in: the database record for Create, the collection's permissions for the
// rest. Destroy needs Admin as well as its Write: it removes the
// permissions with the rows. Writes run in the named read-write batch or a
// transaction of their own (retried on a concurrent commit), reads in the
// named batch or a snapshot of their own.
//
//   auto c = std::make_shared<collectionReq>(id, db);
//   if (base::Error err = c->create(ctx, call, "", std::nullopt)) return err;
//
// A collectionReq never changes after construction; the database it points
// to is shared with every other request.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_COLLECTION_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_COLLECTION_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/store/store.h"
#include "y42/context/context_fwd.h"
#include "y42/rpc/model.h"
#include "y42/security/access/types.h"
#include "y42/services/tidestore/service.h"

namespace y42::security {
class Call;
}  // namespace y42::security

namespace x::ref::services::tidestore::server {

class database;
class transactionState;

namespace tsapi = ::y42::services::tidestore;

class collectionReq final : public tsapi::CollectionServerMethods,
                            public y42::rpc::ChildrenGlobber {
 public:
  using Permissions = y42::security::access::Permissions;

  collectionReq(tsapi::Id id, std::shared_ptr<database> d);

  // The RPC methods. An empty perms map given to Create counts as none given
  // (the database's permissions are used): the wire form does not tell an
  // absent map from an empty one.
  base::Error Create(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                     const tsapi::BatchHandle& bh, const Permissions& perms) override;
  base::Error Destroy(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                      const tsapi::BatchHandle& bh) override;
  base::Result<bool> Exists(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                            const tsapi::BatchHandle& bh) override;
  base::Result<Permissions> GetPermissions(const y42::context::Ptr& ctx,
                                           const y42::rpc::ServerCall& call,
                                           const tsapi::BatchHandle& bh) override;
  base::Error SetPermissions(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                             const tsapi::BatchHandle& bh, const Permissions& perms) override;
  base::Error DeleteRange(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                          const tsapi::BatchHandle& bh, const y42::ydl::Bytes& start,
                          const y42::ydl::Bytes& limit) override;
  base::Error Scan(const y42::context::Ptr& ctx, tsapi::CollectionScanServerCall& call,
                   const tsapi::BatchHandle& bh, const y42::ydl::Bytes& start,
                   const y42::ydl::Bytes& limit) override;
  base::Error GlobChildren__(const y42::context::Ptr& ctx, y42::rpc::GlobChildrenServerCall& call,
                             const y42::glob::Element* matcher) override;

  // Create with the permissions as given: absent takes the database's, a
  // present empty map is stored as it is.
  base::Error create(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                     const tsapi::BatchHandle& bh, const std::optional<Permissions>& perms);

  // Reads the collection's permissions through sntx and authorizes call by
  // them: NoExist (parameter: permsKey) for a missing collection, Internal
  // for an unreadable record, NoAccess for a refused caller. Only the
  // record's version is read when that version was decoded before
  // (process-wide cache); in a transaction that read is logged and checked at
  // commit as a read of the record would be.
  // The permissions are shared and never change.
  base::Result<std::shared_ptr<const Permissions>> checkAccess(
      const y42::context::Ptr& ctx, const y42::security::Call& call,
      store::SnapshotOrTransaction& sntx) const;

  // As checkAccess, against the record as the latest commit left it, known
  // without a lookup once read (the database's permsVersions): for a call
  // that reads its row in no batch, from the latest state, after this check.
  base::Result<std::shared_ptr<const Permissions>> checkAccessLatest(
      const y42::context::Ptr& ctx, const y42::security::Call& call) const;

  // The collection's permissions as sntx holds them, unchecked: NoExist for
  // a missing collection, Internal for an unreadable record.
  base::Result<std::shared_ptr<const Permissions>> storedPerms(
      const y42::context::Ptr& ctx, store::SnapshotOrTransaction& sntx) const;

  // As checkAccess, but the caller must hold tag in the permissions, whatever
  // the call's own tags: NoAccess when it does not.
  base::Error checkTag(const y42::context::Ptr& ctx, const y42::security::Call& call,
                       store::SnapshotOrTransaction& sntx,
                       const y42::security::access::Tag& tag) const;

  // The encoded Id.
  const std::string& stKeyPart() const { return keyPart_; }
  // "c", 0xFE, encoded Id, 0xFE.
  const std::string& permsKey() const { return permsKey_; }
  // "r", 0xFE, encoded Id: the prefix of the collection's row range.
  std::string rowPrefix() const;

  const tsapi::Id id;                 // the collection's Id
  const std::shared_ptr<database> d;  // the database it belongs to

 private:
  const std::string keyPart_;
  const std::string permsKey_;  // read by every check: made once
};

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_COLLECTION_H_
