/*
 * Supplies in-memory databases, fixed identities and instrumented stores for exercising sync code
 * without a server. Databases sit in one map guarded by the service's mutex, and setting perms or
 * a resolver first adds the database if it is absent. The principals are built once, on first use,
 * and every context, call and blessing handed out draws on that one set, so identities made in
 * separate places agree on their roots. The counting wrappers forward to an inner store and share
 * one state block, which lets a caller wait for reads made on other threads or make one key fail.
 */
#include "x/ref/services/tidestore/ysync/fake_service_testutil.h"

#include <optional>

#include "base/fatal.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "y42/context/context.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/blessings.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"
#include "y42/security/security_testutil.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync::testing {

namespace security = ::y42::security;

namespace {

// Holds a store fixed at construction, plus perms, resolver stream and schema that may be replaced
// while other threads use the database; those three are read and written only under mu_.
class fakeDatabase final : public ifc::Database {
 public:
  fakeDatabase(ifc::Service* svc, tsapi::Id id, std::shared_ptr<store::watchable::Store> st)
      : svc_(svc), id_(std::move(id)), st_(std::move(st)) {}
  // Admits every caller until perms are set; then those the perms admit
  // under the call's tags.
  base::Error CheckPermsInternal(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                                 store::StoreReader&) override {
    std::shared_ptr<const access::Permissions> perms;
    {
      // Only the pointer is copied under the lock. SetPerms installs a new object instead of
      // editing the old one, so the authorizer below works on an unchanging set without holding
      // mu_.
      base::MutexLock l(mu_);
      perms = perms_;
    }
    if (!perms) return base::Error();
    std::shared_ptr<const security::Call> sec = call.Security();
    if (!sec) return y42::yerror::ErrNoAccess.New(ctx, "no security call");
    if (base::Error err =
            access::TypicalTagTypePermissionsAuthorizer(perms)->Authorize(ctx, *sec)) {
      return y42::yerror::ErrNoAccess.New(ctx, err);
    }
    return base::Error();
  }
  void SetPerms(access::Permissions perms) {
    base::MutexLock l(mu_);
    perms_ = std::make_shared<const access::Permissions>(std::move(perms));
  }
  void SetResolver(std::shared_ptr<ifc::CrStream> stream) {
    base::MutexLock l(mu_);
    stream_ = std::move(stream);
    // The stream and the schema that calls for it are installed under the same lock. Until this
    // has run, GetSchemaMetadataInternal answers ErrNoExist.
    tsapi::SchemaMetadata m;
    m.Policy.Rules = {{tsapi::Id{}, "", "", tsapi::ResolverType::AppResolves}};
    schema_ = std::move(m);
  }
  std::shared_ptr<ifc::CrStream> CrConnectionStream() override {
    base::MutexLock l(mu_);
    return stream_;
  }
  base::Result<tsapi::SchemaMetadata> GetSchemaMetadataInternal(
      const y42::context::Ptr& ctx) override {
    base::MutexLock l(mu_);
    if (!schema_) return y42::yerror::ErrNoExist.New(ctx);
    return *schema_;
  }
  tsapi::Id Id() const override { return id_; }
  void ResetCrConnectionStream() override {
    base::MutexLock l(mu_);
    // Only the stream goes; schema_ stays, so the database still reports the AppResolves rule
    // while CrConnectionStream returns null.
    stream_ = nullptr;
  }
  ifc::Service* Service() override { return svc_; }
  // Cannot fail, which AddDb relies on when it dereferences the result unchecked.
  base::Result<std::shared_ptr<store::watchable::Store>> St() override { return st_; }
  std::shared_ptr<store::watchable::Store> StWithoutUse() override { return st_; }

 private:
  // A plain back pointer: the service must outlive any use of Service() on a database someone
  // still holds.
  ifc::Service* const svc_;
  const tsapi::Id id_;
  const std::shared_ptr<store::watchable::Store> st_;
  base::Mutex mu_;
  std::shared_ptr<const access::Permissions> perms_ GUARDED_BY(mu_);
  std::shared_ptr<ifc::CrStream> stream_ GUARDED_BY(mu_);
  std::optional<tsapi::SchemaMetadata> schema_ GUARDED_BY(mu_);
};

// Joins both parts of the id, as in "root:a,db" for blessing "root:a" and name "db". The map is
// ordered by this string, so DatabaseIds lists databases in that order.
std::string key(const tsapi::Id& id) { return id.Blessing + "," + id.Name; }

// The root principal is kept besides its blessings because RootBlessings and StoreCtx sign further
// blessings with it later.
struct principals {
  std::shared_ptr<security::Principal> server, root;
  security::Blessings rootB;
  security::Blessings serverB, reader, other;
};

const principals& P() {
  // The static's initializer runs once even when several threads arrive together, and the object
  // is never deleted, so references to it stay valid through process exit.
  static const principals* p = [] {
    security::access::Init();
    auto* out = new principals;
    out->server = security::testing::NewPrincipal();
    out->serverB = security::testing::BlessSelf(*out->server, "svc");
    (void)out->server->BlessingStore()->SetDefault(out->serverB);
    auto root = security::testing::NewPrincipal();
    auto otherRoot = security::testing::NewPrincipal();
    // Reader and outsider are both bound to this one client key, so they differ only in the root
    // that blessed them and in their names.
    auto client = security::testing::NewPrincipal();
    security::Blessings rootB = security::testing::BlessSelf(*root, "root");
    security::Blessings otherB = security::testing::BlessSelf(*otherRoot, "other");
    (void)security::AddToRoots(*out->server, rootB);
    (void)security::AddToRoots(*out->server, otherB);
    out->reader = security::testing::Bless(*root, client->PublicKey(), rootB, "reader");
    out->root = root;
    out->rootB = rootB;
    // The server recognises this root too, so "other:x" is a valid name on its calls; what keeps
    // it out is perms that do not list it, not an unknown root.
    out->other = security::testing::Bless(*otherRoot, client->PublicKey(), otherB, "x");
    return out;
  }();
  return *p;
}

}  // namespace

fakeService::fakeService() {
  base::Result<std::shared_ptr<store::Store>> top =
      store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
  top_ = *top;
}

base::Result<std::shared_ptr<ifc::Database>> fakeService::Database(const y42::context::Ptr& ctx,
                                                                   const y42::rpc::ServerCall*,
                                                                   const tsapi::Id& id) {
  base::MutexLock l(mu_);
  auto it = dbs_.find(key(id));
  if (it == dbs_.end()) return y42::yerror::ErrNoExist.New(ctx, id);
  return it->second;
}

base::Result<std::vector<tsapi::Id>> fakeService::DatabaseIds(const y42::context::Ptr&,
                                                              const y42::rpc::ServerCall*) {
  base::MutexLock l(mu_);
  std::vector<tsapi::Id> ids;
  for (const auto& [_, d] : dbs_) ids.push_back(d->Id());
  return ids;
}

std::shared_ptr<store::watchable::Store> fakeService::AddDb(const tsapi::Id& id,
                                                            std::shared_ptr<store::Store> inner,
                                                            store::watchable::Clock* clock) {
  // When the database exists already, its store is returned and the inner and clock arguments are
  // ignored, so a custom store or clock has to come with the first call for an id.
  base::MutexLock l(mu_);
  auto it = dbs_.find(key(id));
  if (it != dbs_.end()) return *it->second->St();  // a fake never fails
  if (!inner) inner = *store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
  auto st =
      store::watchable::Wrap(inner, clock, {.ManagedPrefixes = std::vector<std::string>{"c", "r"}});
  dbs_[key(id)] = std::make_shared<fakeDatabase>(this, id, *st);
  return *st;
}

void fakeService::SetDbPerms(const tsapi::Id& id, access::Permissions perms) {
  // Runs before the lock is taken because AddDb locks mu_ itself.
  AddDb(id);
  base::MutexLock l(mu_);
  // The cast holds because AddDb is the only place that fills dbs_, and it stores nothing but
  // fakeDatabase.
  static_cast<fakeDatabase&>(*dbs_[key(id)]).SetPerms(std::move(perms));
}

void fakeService::SetDbResolver(const tsapi::Id& id, std::shared_ptr<ifc::CrStream> stream) {
  AddDb(id);
  base::MutexLock l(mu_);
  // The entry is sure to be there: AddDb has just found or made it, and nothing erases from dbs_.
  static_cast<fakeDatabase&>(*dbs_[key(id)]).SetResolver(std::move(stream));
}

namespace {

using readCount = std::shared_ptr<countingStore::readState>;

void countRead(const readCount& reads, std::string_view prefix, std::string_view key) {
  // For a Scan the key is its start, so with prefix "r" a scan from "a" to "z" is not counted
  // although it passes over such keys.
  if (!key.starts_with(prefix)) return;
  // The counter is atomic, yet it is raised under mu: otherwise the count and its signal could
  // fall between waitReads' check and its wait, and the wakeup would be lost.
  base::MutexLock l(&reads->mu);
  reads->reads.fetch_add(1);
  reads->counted.SignalAll();
}

base::Error getCounted(const readCount& reads, std::string_view prefix, store::StoreReader& in,
                       std::string_view key, std::string* value) {
  // Counting comes first, so a Get that is made to fail still counts when its key is under the
  // prefix. The failing key itself need not be under it.
  countRead(reads, prefix, key);
  {
    // Released before the inner Get, so a slow read does not hold up other readers or waitReads.
    base::MutexLock l(&reads->mu);
    if (!reads->failing.empty() && key == reads->failing) return base::NewError("read failed");
  }
  return in.Get(key, value);
}

// The reads of keys under prefix that pass through in, counted.
template <typename Base>
class countingReader : public Base {
 public:
  countingReader(std::shared_ptr<Base> in, std::string prefix, readCount reads)
      : in_(std::move(in)), prefix_(std::move(prefix)), reads_(std::move(reads)) {}
  base::Error Get(std::string_view key, std::string* value) override {
    return getCounted(reads_, prefix_, *in_, key, value);
  }
  std::shared_ptr<store::Stream> Scan(std::string_view start, std::string_view limit) override {
    countRead(reads_, prefix_, start);
    return in_->Scan(start, limit);
  }
  base::Error Abort() override { return in_->Abort(); }

 protected:
  const std::shared_ptr<Base> in_;

 private:
  const std::string prefix_;
  // Shared ownership keeps the counters alive for a snapshot or transaction that outlives its
  // store.
  const readCount reads_;
};

using countingSnapshot = countingReader<store::Snapshot>;

// Adds the write half of a transaction. Writes and the commit are forwarded uncounted; reads
// inside the transaction count through the base.
class countingTransaction final : public countingReader<store::Transaction> {
 public:
  using countingReader::countingReader;
  base::Error Put(std::string_view key, std::string_view value) override {
    return in_->Put(key, value);
  }
  base::Error Delete(std::string_view key) override { return in_->Delete(key); }
  base::Error Commit() override { return in_->Commit(); }
};

}  // namespace

base::Error countingStore::Get(std::string_view key, std::string* value) {
  return getCounted(state_, prefix_, *inner_, key, value);
}

std::shared_ptr<store::Stream> countingStore::Scan(std::string_view start, std::string_view limit) {
  countRead(state_, prefix_, start);
  return inner_->Scan(start, limit);
}

bool countingStore::waitReads(uint64_t n, base::Duration timeout) {
  // Fixed once, so wakeups that leave the count short of n do not extend the total wait.
  const auto deadline = base::SteadyDeadline(timeout);
  base::MutexLock l(&state_->mu);
  while (state_->reads.load() < n) {
    // On timeout the count is read once more, so a read that arrived right at the deadline still
    // gives true.
    if (state_->counted.WaitWithDeadline(&state_->mu, deadline)) return state_->reads.load() >= n;
  }
  return true;
}

std::shared_ptr<store::Snapshot> countingStore::NewSnapshot() {
  return std::make_shared<countingSnapshot>(inner_->NewSnapshot(), prefix_, state_);
}

std::shared_ptr<store::Transaction> countingStore::NewTransaction() {
  return std::make_shared<countingTransaction>(inner_->NewTransaction(), prefix_, state_);
}

y42::context::Ptr Ctx() {
  static const y42::context::Ptr* ctx =
      new y42::context::Ptr(y42::WithPrincipal(security::testing::Ctx(), P().server));
  return *ctx;
}

std::shared_ptr<const security::Call> ReaderCall(bool reader) {
  security::CallParams p;
  p.Method = "GetDeltas";
  p.MethodTags = {y42::ydl::StringValue(security::access::TypicalTagType(), std::string("Read"))};
  p.LocalPrincipal = P().server;
  p.LocalBlessings = P().serverB;
  // Both choices carry the same method, tag and server, so a differing verdict comes from the
  // remote blessings alone.
  p.RemoteBlessings = reader ? P().reader : P().other;
  return security::NewCall(std::move(p));
}

security::Blessings RootBlessings(const std::string& ext) {
  // A key of its own: calls between two such blessings are not calls to
  // oneself, which authorizers admit.
  return security::testing::Bless(*P().root, security::testing::NewSigner()->PublicKey(), P().rootB,
                                  ext);
}

namespace {

// A store presenting one set of blessings, by default and to every peer.
class peerStore final : public security::BlessingStore {
 public:
  peerStore(security::PublicKeyPtr key, security::Blessings b)
      : key_(std::move(key)), b_(std::move(b)) {}
  void CacheDischarge(const security::Discharge&, const security::Caveat&,
                      const security::DischargeImpetus&) override {}
  void ClearDischarges(const std::vector<security::Discharge>&) override {}
  std::string DebugString() const override { return "peerStore"; }
  std::string String() const override { return "peerStore"; }
  std::pair<security::Blessings, base::SignalPtr> Default() const override {
    // The signal is a fresh one that this class keeps no hold of; the default cannot change, as
    // SetDefault and Set accept their arguments and ignore them.
    return {b_, base::NewSignal()};
  }
  std::pair<security::Discharge, base::Time> Discharge(
      const security::Caveat&, const security::DischargeImpetus&) const override {
    return {};
  }
  security::Blessings ForPeer(const std::vector<std::string>&) const override { return b_; }
  std::map<security::BlessingPattern, security::Blessings> PeerBlessings() const override {
    return {{security::BlessingPattern("..."), b_}};
  }
  security::PublicKeyPtr PublicKey() const override { return key_; }
  base::Result<security::Blessings> Set(const security::Blessings&,
                                        const security::BlessingPattern&) override {
    return b_;
  }
  base::Error SetDefault(const security::Blessings&) override { return base::Error(); }

 private:
  const security::PublicKeyPtr key_;
  const security::Blessings b_;
};

}  // namespace

y42::context::Ptr StoreCtx(const std::string& ext) {
  // One signer supplies the blessed key, the store's key and the principal's signing key; these
  // must match for the principal to act under its blessings.
  std::shared_ptr<security::Signer> signer = security::testing::NewSigner();
  security::Blessings b = security::testing::Bless(*P().root, signer->PublicKey(), P().rootB, ext);
  auto roots = std::make_shared<security::testing::MemRoots>();
  base::Result<std::shared_ptr<security::Principal>> p =
      security::CreatePrincipal(signer, std::make_shared<peerStore>(signer->PublicKey(), b), roots);
  if (!p.ok()) base::Fatal("StoreCtx: " + p.error().ToString());
  (void)security::AddToRoots(**p, P().rootB);
  return y42::WithPrincipal(Ctx(), *p);
}

access::Permissions ReaderPerms() {
  access::Permissions p;
  // The name matches what P() gives the reader, so ReaderCall(true) passes these perms and
  // ReaderCall(false), as "other:x", does not.
  p.Add("root:reader", {"Read"});
  return p;
}

base::Error deltasCall::Send(const ifc::DeltaResp& item) {
  // Records and vectors count together: with sendOk 2, one of each is kept and the third send
  // returns sendErr. An item of neither kind is accepted but neither kept nor counted.
  if (recs.size() + gvs.size() >= sendOk) return sendErr;
  if (const auto* r = item.Get<ifc::DeltaRespRec>()) recs.push_back(r->Value);
  if (const auto* g = item.Get<ifc::DeltaRespGvs>()) gvs.push_back(g->Value);
  return base::Error();
}

}  // namespace x::ref::services::tidestore::ysync::testing
