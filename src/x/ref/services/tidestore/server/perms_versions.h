// What a database knows of its collections' permission records without a
// lookup: the version each record has after the latest commit, and once
// decoded the permissions it holds. The store tells the cache of every
// commit that writes or deletes such a record, the service's and sync's
// alike, before that commit returns, so a check that reads the cache after a
// commit removed a right never sees the right again.
//
// What is not known (a record no commit has touched since the cache began,
// or one forgotten when the cache was full) is learned from a read of the
// latest state: the reader takes a generation first and the cache keeps what
// it read only if no commit of a permission record came in between, since a
// read that raced a commit may hold what that commit replaced. A decoded
// record is kept only beside the version it was decoded from (a version is
// written once, so this is exact whenever it was read).
//
//   std::shared_ptr<permsVersions> pv = permsVersions::Attach(*st, prefix);
//   std::optional<permsVersions::known> k = pv->find(key);
//
// Everything here may be called from any thread.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_PERMS_VERSIONS_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_PERMS_VERSIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/security/access/types.h"

namespace y42::security {
class Authorizer;
}  // namespace y42::security

namespace x::ref::services::tidestore::store::watchable {
class Store;
}  // namespace x::ref::services::tidestore::store::watchable

namespace x::ref::services::tidestore::server {

// Decoded collection permissions and their authorizer, both immutable.
struct decodedPerms {
  std::shared_ptr<const y42::security::access::Permissions> perms;
  std::shared_ptr<const y42::security::Authorizer> authz;
};

class permsVersions {
 public:
  // The record's state after the latest commit: version empty when there is
  // no record; perms absent until decoded.
  struct known {
    std::string version;
    std::optional<decodedPerms> perms;
  };

  // A cache that st tells of every commit of a key under prefix from now on.
  static std::shared_ptr<permsVersions> Attach(store::watchable::Store& st, std::string prefix);

  std::optional<known> find(std::string_view key) const EXCLUDES(mu_);
  // To be taken before a read of the latest state that learn then gets.
  uint64_t generation() const EXCLUDES(mu_);
  // What a read of the latest state, begun after gen was taken, found of
  // key (version empty: no record; perms, when decoded). Kept when the entry
  // stands at that version, or when there is none and no commit came since
  // gen; else dropped.
  void learn(std::string_view key, std::string_view version, std::optional<decodedPerms> perms,
             uint64_t gen) EXCLUDES(mu_);

  // The store's report of a commit (version empty: deleted).
  void committed(std::string_view key, std::string_view version) EXCLUDES(mu_);

  // The number of records known, for tests.
  size_t sizeForTest() const EXCLUDES(mu_);

  // Entries kept at most; when full, all are forgotten and learned again.
  static constexpr size_t kMaxEntries = 4096;

 private:
  void insertLocked(std::string_view key, known k) REQUIRES(mu_);

  mutable base::SharedMutex mu_;
  uint64_t gen_ GUARDED_BY(mu_) = 0;  // counts the reported commits
  std::map<std::string, known, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_PERMS_VERSIONS_H_
