// An in-memory service for the engine's tests and fuzz target: a top-level
// store and databases whose stores are watchable stores over memstore
// (managed prefixes "c" and "r", as the service makes them), with calls by
// a reader "root:reader" and an outsider "other:x".
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_FAKE_SERVICE_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_FAKE_SERVICE_TESTUTIL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"

namespace x::ref::services::tidestore::ysync::testing {

namespace ifc = server::interfaces;
namespace access = ::y42::security::access;

class fakeService final : public ifc::Service {
 public:
  fakeService();
  base::Result<std::shared_ptr<ifc::Database>> Database(const y42::context::Ptr& ctx,
                                                        const y42::rpc::ServerCall* call,
                                                        const tsapi::Id& id) override;
  base::Result<std::vector<tsapi::Id>> DatabaseIds(const y42::context::Ptr& ctx,
                                                   const y42::rpc::ServerCall* call) override;
  std::shared_ptr<store::Store> St() override { return top_; }
  std::shared_ptr<ifc::SyncServerMethods> Sync() override { return sync; }

  // Adds (or returns) the database's store, over inner when given, else
  // over a new memstore; its commits read clock when given (it outlives
  // the store), else the system's.
  std::shared_ptr<store::watchable::Store> AddDb(const tsapi::Id& id,
                                                 std::shared_ptr<store::Store> inner = nullptr,
                                                 store::watchable::Clock* clock = nullptr);

  // From now on the database (added when missing) admits only the callers
  // perms admit under each call's tags.
  void SetDbPerms(const tsapi::Id& id, access::Permissions perms);

  // From now on the application resolves every conflict of the database
  // (added when missing), over stream, until the engine drops the stream.
  void SetDbResolver(const tsapi::Id& id, std::shared_ptr<ifc::CrStream> stream);

  std::shared_ptr<ifc::SyncServerMethods> sync;

 private:
  std::shared_ptr<store::Store> top_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<ifc::Database>> dbs_ GUARDED_BY(mu_);
};

// A store over another that counts the reads made through it, its
// snapshots and its transactions of the keys under one prefix: each Get of
// such a key, and each Scan that starts under it. A Get of the key that
// failGet names fails, as a broken disk would make it.
class countingStore final : public store::Store {
 public:
  countingStore(std::shared_ptr<store::Store> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  uint64_t reads() const { return state_->reads.load(); }
  // Waits until n reads are counted; false when timeout passed first.
  bool waitReads(uint64_t n, base::Duration timeout);
  // Gets of key fail from now on (empty: none).
  void failGet(std::string key) {
    base::MutexLock l(&state_->mu);
    state_->failing = std::move(key);
  }
  // What the store, its snapshots and its transactions share.
  struct readState {
    std::atomic<uint64_t> reads{0};
    base::Mutex mu;
    std::string failing GUARDED_BY(mu);
    base::CondVar counted;  // signalled with mu held after each count
  };

  base::Error Close() override { return inner_->Close(); }
  base::Error Get(std::string_view key, std::string* value) override;
  std::shared_ptr<store::Stream> Scan(std::string_view start, std::string_view limit) override;
  base::Error Put(std::string_view key, std::string_view value) override {
    return inner_->Put(key, value);
  }
  base::Error Delete(std::string_view key) override { return inner_->Delete(key); }
  std::shared_ptr<store::Snapshot> NewSnapshot() override;
  std::shared_ptr<store::Transaction> NewTransaction() override;

 private:
  const std::shared_ptr<store::Store> inner_;
  const std::string prefix_;
  const std::shared_ptr<readState> state_ = std::make_shared<readState>();
};

y42::context::Ptr Ctx();
// A call by the reader or the outsider, tagged Read.
std::shared_ptr<const y42::security::Call> ReaderCall(bool reader);
// Blessings "root:<ext>" bound to a new key, recognised by the engines'
// principal as the reader's are.
y42::security::Blessings RootBlessings(const std::string& ext);
// Ctx() with a principal of its own blessed "root:<ext>", by default and
// for every peer: an engine's identity.
y42::context::Ptr StoreCtx(const std::string& ext);
// Permissions admitting the reader to Read.
access::Permissions ReaderPerms();

// A GetDeltas call that keeps what is sent; sends after the first sendOk
// fail with sendErr.
class deltasCall final : public y42::rpc::testing::NullCall<ifc::SyncGetDeltasServerCall>,
                         public y42::rpc::Sender<ifc::DeltaResp> {
 public:
  explicit deltasCall(bool reader = true) : sec_(ReaderCall(reader)) {}
  std::shared_ptr<const y42::security::Call> Security() const override { return sec_; }
  y42::rpc::Sender<ifc::DeltaResp>& SendStream() override { return *this; }
  base::Error Send(const ifc::DeltaResp& item) override;

  std::vector<ifc::LogRec> recs;
  std::vector<ifc::Knowledge> gvs;
  size_t sendOk = SIZE_MAX;
  base::Error sendErr;

 private:
  std::shared_ptr<const y42::security::Call> sec_;
};

}  // namespace x::ref::services::tidestore::ysync::testing

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_FAKE_SERVICE_TESTUTIL_H_
