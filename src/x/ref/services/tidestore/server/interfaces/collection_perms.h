// The stored permissions record of a collection: the permissions map under
// its own schema name, so that the sync engine can tell it from a row when
// it reads the change log.
//
//   interfaces::CollectionPerms perms(dbPerms);
//   store::Put(ctx, tx, key, perms);
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_COLLECTION_PERMS_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_COLLECTION_PERMS_H_

#include <map>
#include <string>

#include "y42/security/access/types.h"
#include "y42/ydl/record.h"

namespace x::ref::services::tidestore::server::interfaces {

class CollectionPerms : public std::map<std::string, y42::security::access::AccessList> {
 public:
  using Base = std::map<std::string, y42::security::access::AccessList>;
  using Base::Base;
  CollectionPerms() = default;
  explicit CollectionPerms(const y42::security::access::Permissions& p) : Base(p) {}

  y42::security::access::Permissions GetPerms() const {
    return y42::security::access::Permissions(begin(), end());
  }

  YDL_NAMED(CollectionPerms, "yx/x/ref/services/tidestore/server/interfaces.CollectionPerms", Base)
};

}  // namespace x::ref::services::tidestore::server::interfaces

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_COLLECTION_PERMS_H_
