// Helpers for the sync engine's tests: a local blob store in a fresh
// directory, closed with the helper; a context and security calls by this
// store's principal ("svc") or by a remote "org:alice"; server calls that
// carry them; and an engine over a service of one in-memory database whose
// permissions the test sets.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_TESTUTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "y42/context/context.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/security/access/types.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/principal.h"

namespace x::ref::services::tidestore::ysync::testutil {

class TempBlobStore {
 public:
  TempBlobStore();
  ~TempBlobStore();
  localblobstore::BlobStore& operator*() { return *bst_; }
  localblobstore::BlobStore* operator->() { return bst_.get(); }
  // Hands the store over (the directory stays until this helper ends).
  std::unique_ptr<localblobstore::BlobStore> release() { return std::move(bst_); }

 private:
  std::string dir_;
  std::unique_ptr<localblobstore::BlobStore> bst_;
};

struct Principals {
  std::shared_ptr<y42::security::Principal> server;
  y42::security::Blessings serverBlessings;
  y42::security::Blessings alice;
};
const Principals& P();
// A root context carrying the server's principal.
y42::context::Ptr Ctx();
// A call to a method tagged with tag (none when empty), by the server itself
// (local) or by alice.
std::shared_ptr<const y42::security::Call> SecurityCall(bool local, const std::string& tag);

template <typename Base>
class Call : public y42::rpc::testing::NullCall<Base> {
 public:
  Call() = default;
  explicit Call(std::shared_ptr<const y42::security::Call> s) : sec(std::move(s)) {}
  std::shared_ptr<const y42::security::Call> Security() const override { return sec; }
  std::shared_ptr<const y42::security::Call> sec;
};
using ServerCall = Call<y42::rpc::ServerCall>;

class FakeService;

// A database over an in-memory watchable store managing "c" and "r" keys,
// admitting callers by perms under the method's tags.
class FakeDatabase final : public server::interfaces::Database {
 public:
  FakeDatabase(FakeService* sv, tsapi::Id id);
  base::Error CheckPermsInternal(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                                 store::StoreReader& st) override;
  std::shared_ptr<server::interfaces::CrStream> CrConnectionStream() override { return nullptr; }
  base::Result<tsapi::SchemaMetadata> GetSchemaMetadataInternal(
      const y42::context::Ptr& ctx) override;
  tsapi::Id Id() const override { return id_; }
  void ResetCrConnectionStream() override {}
  server::interfaces::Service* Service() override;
  base::Result<std::shared_ptr<store::watchable::Store>> St() override { return st_; }
  std::shared_ptr<store::watchable::Store> StWithoutUse() override { return st_; }
  const std::shared_ptr<store::watchable::Store>& store() const { return st_; }

  y42::security::access::Permissions perms;  // set before use

 private:
  FakeService* const sv_;
  const tsapi::Id id_;
  std::shared_ptr<store::watchable::Store> st_;
};

class FakeService final : public server::interfaces::Service {
 public:
  FakeService();
  base::Result<std::shared_ptr<server::interfaces::Database>> Database(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall* call, const tsapi::Id& id) override;
  base::Result<std::vector<tsapi::Id>> DatabaseIds(const y42::context::Ptr& ctx,
                                                   const y42::rpc::ServerCall* call) override;
  std::shared_ptr<store::Store> St() override { return top_; }
  std::shared_ptr<server::interfaces::SyncServerMethods> Sync() override { return sync; }

  std::vector<std::shared_ptr<FakeDatabase>> dbs;
  std::shared_ptr<ysync::syncService> sync;

 private:
  std::shared_ptr<store::Store> top_;
};

// An engine over a FakeService with one database {"root", "db"}, whose
// blob store lives in a fresh directory; closed with the helper.
class Engine {
 public:
  explicit Engine(bool publishInNh = false);
  ~Engine();
  FakeDatabase& db() { return *svc_.dbs[0]; }
  ysync::syncService& sync() { return *svc_.sync; }
  std::shared_ptr<ysync::syncDatabase> facade() {
    return ysync::NewSyncDatabase(svc_.dbs[0], svc_.sync);
  }
  // Closes the engine and starts a new one over the same stores.
  void restart();

 private:
  std::string dir_;
  bool publishInNh_;
  FakeService svc_;
};

}  // namespace x::ref::services::tidestore::ysync::testutil

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_TESTUTIL_H_
