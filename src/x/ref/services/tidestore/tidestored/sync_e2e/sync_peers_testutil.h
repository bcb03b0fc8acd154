// Two and three store instances that share a database through syncgroups:
// the database, its collections and rows on each instance, driven by the
// instance's application (root:iN:app) over RPC, and the instances' stores
// compared once they are stopped.
//
//   syncPeers p(3);
//   ASSERT_FALSE(p.StartAll());
//   ASSERT_FALSE(p.CreateDb(1, {kColl})); ...
//   ASSERT_FALSE(p.Db(1).CreateSyncgroup(p.Ctx(1), kSg, p.Spec({kColl}, {1, 2, 3}), {}));
//   ASSERT_FALSE(p.Join(2, kSg));
//   ASSERT_FALSE(p.Put(2, kColl, "k", "v"));
//   rowWatch w(p.Ctx(1), p.DbName(1), kColl);  ... w.WaitFor(...)
#ifndef X_REF_SERVICES_TIDESTORE_TIDESTORED_SYNC_E2E_SYNC_PEERS_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_TIDESTORED_SYNC_E2E_SYNC_PEERS_TESTUTIL_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "y42/security/access/types.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {

// The shared database and its ids: the same on every instance.
inline const std::string kApp = "root:i1:app";
inline const y42::services::tidestore::Id kDb{kApp, "db"};

class syncPeers {
 public:
  explicit syncPeers(int n, server::e2e::InstancesOptions opts = {})
      : in_(n, std::move(opts)), all_(std::max(n, 3)) {}

  server::e2e::Instances& In() { return in_; }
  // Starts instances 1..n, with the extra flags given.
  base::Error StartAll(int n, const std::vector<std::string>& flags = {});
  const y42::context::Ptr& Ctx(int i) const { return in_.Ctx(i); }
  std::string DbName(int i) const;
  y42::services::tidestore::DatabaseClientStub Db(int i) const;
  y42::services::tidestore::CollectionClientStub Coll(int i,
                                                      const y42::services::tidestore::Id& c) const;

  // Permissions of a collection: Admin, Read and Resolve to every instance
  // of the first all (at least three), Write to the instances listed.
  static y42::security::access::Permissions CollPerms(const std::vector<int>& writers, int all = 3);
  // A syncgroup over the collections, instance 1 its admin, Read to the
  // instances listed; its mount table the instances' own.
  y42::services::tidestore::SyncgroupSpec Spec(const std::vector<y42::services::tidestore::Id>& cs,
                                               const std::vector<int>& readers) const;

  // The database on instance i with the collections, each with CollPerms of
  // every instance (of at least three).
  base::Error CreateDb(int i, const std::vector<y42::services::tidestore::Id>& colls);
  // Instance i joins the syncgroup through instance 1.
  base::Error Join(int i, const y42::services::tidestore::Id& sg);
  base::Error Put(int i, const y42::services::tidestore::Id& c, const std::string& key,
                  const std::string& value, const y42::services::tidestore::BatchHandle& bh = {});
  base::Error Delete(int i, const y42::services::tidestore::Id& c, const std::string& key,
                     const y42::services::tidestore::BatchHandle& bh = {});
  // One write of a batch: a put, or without a value a deletion.
  struct rowWrite {
    std::string key;
    std::optional<std::string> value;
  };
  // The writes in one batch, in the order given, committed; run again when
  // it meets a concurrent change, as an application does.
  base::Error WriteBatch(int i, const y42::services::tidestore::Id& c,
                         const std::vector<rowWrite>& writes);
  // The rows in one batch, committed.
  base::Error PutBatch(int i, const y42::services::tidestore::Id& c,
                       const std::map<std::string, std::string>& rows);
  // The same, put in the order given.
  base::Error PutBatchInOrder(int i, const y42::services::tidestore::Id& c,
                              const std::vector<std::pair<std::string, std::string>>& rows);

  // Instance i's view of syncgroup sg: whether instance n is among its
  // admins, its description, its members (false, empty and none when it
  // cannot be read).
  bool AdminAt(int i, const y42::services::tidestore::Id& sg, int n) const;
  std::string DescriptionAt(int i, const y42::services::tidestore::Id& sg) const;
  y42::services::tidestore::SyncgroupMembers MembersAt(
      int i, const y42::services::tidestore::Id& sg) const;
  // The spec instance i holds, changed, set there; set again when a version
  // that arrived meanwhile made it stale.
  base::Error ChangeSpec(
      int i, const y42::services::tidestore::Id& sg,
      const std::function<void(y42::services::tidestore::SyncgroupSpec&)>& change);

  // Stops the instances 1..n and reads their stores: an error when one did
  // not stop cleanly.
  base::Result<std::vector<server::e2e::storedRows>> StopAndRead(int n);
  // Stops the instances 1..n and compares what each stores with instance
  // 1, row by row, versions included: the first few differences, or why
  // the stores could not be read; "" when all are equal.
  std::string StopAndCompare(int n);

 private:
  server::e2e::Instances in_;
  const int all_;  // the instances that the database's permissions name
};

// Polls cond until it holds; false once limit passed.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// An error's text; "ok" for none.
inline std::string errText(const base::Error& err) { return err ? err.ToString() : "ok"; }

// In a test: asserts that the error expr gives is none, else shows it.
#define ASSERT_OK(expr)                                  \
  do {                                                   \
    const base::Error assertOkErr = (expr);              \
    ASSERT_FALSE(assertOkErr) << assertOkErr.ToString(); \
  } while (0)

// The row keys of stored rows of collection c ("r", c, key), without the
// prefix; collection permissions are left out.
std::vector<std::string> RowKeys(const server::e2e::storedRows& rows,
                                 const y42::services::tidestore::Id& c);

}  // namespace x::ref::services::tidestore::tidestored::sync_e2e

#endif  // X_REF_SERVICES_TIDESTORE_TIDESTORED_SYNC_E2E_SYNC_PEERS_TESTUTIL_H_
