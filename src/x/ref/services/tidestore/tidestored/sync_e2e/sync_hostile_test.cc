// A syncgroup member that turns hostile: two tidestored processes, the
// victim (instance 1, the syncgroup's admin) and an honest member (instance
// 2), share a syncgroup with a third member that is a Sync server of this
// test's own, blessed root:i3 and mounted under its sync name as any member
// is. Whatever that member does, the honest member's next row reaches the
// victim within a few seconds, and the victim's memory and threads stay
// bounded. A caller outside the syncgroup cannot flood the victim's log.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "y42/naming/naming.h"
#include "y42/rpc/reflect.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/authorizer.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
namespace ifc = ::x::ref::services::tidestore::server::interfaces;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;
namespace yerror = ::y42::yerror;
namespace access = ::y42::security::access;
using server::e2e::rowWatch;
using server::e2e::testCredentials;

const tsapi::Id kColl{kApp, "c"};
const tsapi::Id kSg{kApp, "sg"};
const std::string kPrefix = y42::tidestore::util::EncodeId(kColl) + "\xfe";
// The hostile member's device id and sync name.
constexpr uint64_t kFakeId = 0xf4ce;
const std::string kFakeName = "f4ce";
constexpr uint64_t kFalseGen = UINT64_MAX - 1;

uint64_t deviceOf(const std::string& syncName) { return std::stoull(syncName, nullptr, 16); }

// What a process holds: resident memory (kB) and threads.
struct usage {
  int64_t rssKb = -1;
  int threads = -1;
};
usage usageOf(pid_t pid) {
  usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rssKb = std::stoll(line.substr(6));
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    u.threads = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++u.threads;
    }
    closedir(d);
  }
  return u;
}

// The hostile member's Sync methods. It answers the clock exchange, and
// answers GetDeltas as its mode says: plainly (no records), going quiet
// after one record, claiming generations nobody wrote for every other
// member, or sending a syncgroup version it wrote itself.
class fakeMember final : public ifc::SyncServerMethods {
 public:
  enum class mode { plain, quiet, lie, forge };

  void Set(mode m) {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = m;
    cv_.notify_all();
  }
  void Lie(std::vector<uint64_t> about) {
    std::lock_guard<std::mutex> l(mu_);
    lieAbout_ = std::move(about);
  }
  void Forge(ifc::LogRec rec) {
    std::lock_guard<std::mutex> l(mu_);
    forged_ = std::move(rec);
  }
  // Waits until done is true of what the member has seen; false after
  // limit.
  struct seen {
    std::map<std::string, int> quietFor;   // by initiator: calls it went quiet on
    std::map<std::string, int> forgedTo;   // by initiator: forged versions sent
    std::map<std::string, bool> believes;  // by initiator: its request carried the lie
  };
  bool WaitFor(const std::function<bool(const seen&)>& done,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return done(seen_); });
  }

  base::Result<ifc::TimeResp> GetTime(const y42::context::Ptr&, const y42::rpc::ServerCall&,
                                      const ifc::TimeReq& req, const std::string&) override {
    ifc::TimeResp r;
    r.OrigTs = req.SendTs;
    r.RecvTs = r.SendTs = base::Now();
    return r;
  }

  base::Result<ifc::DeltaFinalResp> GetDeltas(const y42::context::Ptr& ctx,
                                              ifc::SyncGetDeltasServerCall& call,
                                              const ifc::DeltaReq& req,
                                              const std::string& initiator) override {
    std::unique_lock<std::mutex> l(mu_);
    const mode m = mode_;
    if (const auto* sgs = req.Get<ifc::DeltaReqSgs>()) {
      ifc::Knowledge k;
      for (const auto& [oid, _] : sgs->Value.Gvs) k[oid] = {{kFakeId, 0}};
      if (m == mode::forge && forged_) {
        ++seen_.forgedTo[initiator];
        cv_.notify_all();
        k[forged_->Metadata.ObjId] = {{kFakeId, forged_->Metadata.Gen}};
        ifc::LogRec rec = *forged_;
        l.unlock();
        if (base::Error err = call.SendStream().Send(ifc::DeltaRespRec{std::move(rec)})) return err;
      } else {
        l.unlock();
      }
      if (base::Error err = call.SendStream().Send(ifc::DeltaRespGvs{k})) return err;
      return ifc::DeltaFinalResp{};
    }
    const auto* data = req.Get<ifc::DeltaReqData>();
    if (data == nullptr) return yerror::New(yerror::ErrBadArg, ctx, "no request");
    if (auto it = data->Value.Gvs.find(kPrefix); it != data->Value.Gvs.end()) {
      for (uint64_t dev : lieAbout_) {
        auto g = it->second.find(dev);
        if (g != it->second.end() && g->second == kFalseGen) seen_.believes[initiator] = true;
      }
      cv_.notify_all();
    }
    ifc::GenVector mine{{kFakeId, 0}};
    if (m == mode::lie) {
      for (uint64_t dev : lieAbout_) mine[dev] = kFalseGen;
    }
    if (m == mode::quiet) {
      // One record, relayed from a device of no one's, then nothing: the
      // connection stays up and answers its health checks.
      ifc::LogRec rec;
      rec.Metadata.Id = 0xe1;
      rec.Metadata.Gen = ++quietGen_;
      rec.Metadata.ObjId =
          "r\xfe" + kPrefix + y42::tidestore::util::Encode("quiet" + std::to_string(quietGen_));
      rec.Metadata.CurVers = "e1" + std::to_string(quietGen_);
      rec.Metadata.UpdTime = base::Now();
      rec.Metadata.BatchCount = 1;
      rec.Value = y42::yom::RawBytesFromValue(std::string("quiet")).value();
      l.unlock();
      if (base::Error err = call.SendStream().Send(ifc::DeltaRespRec{std::move(rec)})) return err;
      l.lock();
      ++seen_.quietFor[initiator];
      cv_.notify_all();
      base::SignalPtr done = ctx->Done();
      // Until the caller ends the call or the test leaves this mode.
      while (mode_ == mode::quiet && !(done && done->Closed())) {
        cv_.wait_for(l, std::chrono::milliseconds(20));
      }
      return yerror::New(yerror::ErrCanceled, ctx, "went quiet");
    }
    l.unlock();
    if (base::Error err = call.SendStream().Send(ifc::DeltaRespGvs{{{kPrefix, mine}}})) return err;
    return ifc::DeltaFinalResp{};
  }

  base::Result<std::string> PublishSyncgroup(const y42::context::Ptr& ctx,
                                             const y42::rpc::ServerCall&, const std::string&,
                                             const ifc::Syncgroup&, const std::string&,
                                             const ifc::GenVector&) override {
    return yerror::New(yerror::ErrNotImplemented, ctx);
  }
  base::Result<std::tuple<ifc::Syncgroup, std::string, ifc::GenVector>> JoinSyncgroupAtAdmin(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall&, const tsapi::Id&, const tsapi::Id&,
      const std::string&, const tsapi::SyncgroupMemberInfo&) override {
    return yerror::New(yerror::ErrNotImplemented, ctx);
  }
  base::Result<std::tuple<int64_t, ifc::Signpost>> HaveBlob(const y42::context::Ptr&,
                                                            const y42::rpc::ServerCall&,
                                                            const tsapi::BlobRef&) override {
    return std::make_tuple(int64_t{-1}, ifc::Signpost{});
  }
  base::Result<ifc::BlobSharesBySyncgroup> FetchBlob(const y42::context::Ptr& ctx,
                                                     ifc::SyncFetchBlobServerCall&,
                                                     const tsapi::BlobRef&,
                                                     const ifc::SgPriorities&) override {
    return yerror::New(yerror::ErrNotImplemented, ctx);
  }
  base::Result<ifc::BlobSharesBySyncgroup> FetchBlobRecipe(const y42::context::Ptr& ctx,
                                                           ifc::SyncFetchBlobRecipeServerCall&,
                                                           const tsapi::BlobRef&,
                                                           const std::string&,
                                                           const ifc::SgPriorities&) override {
    return yerror::New(yerror::ErrNotImplemented, ctx);
  }
  base::Error FetchChunks(const y42::context::Ptr& ctx, ifc::SyncFetchChunksServerCall&) override {
    return yerror::New(yerror::ErrNotImplemented, ctx);
  }
  base::Error RequestTakeBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                              const tsapi::BlobRef&, const std::string&,
                              const ifc::BlobSharesBySyncgroup&) override {
    return yerror::New(yerror::ErrNotImplemented, ctx);
  }
  base::Result<std::tuple<std::string, bool>> AcceptedBlobOwnership(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall&, const tsapi::BlobRef&,
      const std::string&, const ifc::BlobSharesBySyncgroup&) override {
    return yerror::New(yerror::ErrNotImplemented, ctx);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  mode mode_ = mode::plain;            // guarded by mu_
  std::vector<uint64_t> lieAbout_;     // guarded by mu_
  std::optional<ifc::LogRec> forged_;  // guarded by mu_
  uint64_t quietGen_ = 0;              // guarded by mu_
  seen seen_;                          // guarded by mu_
};

// Serves the member's Sync methods under "%%sync", as a store does.
class fakeDispatcher final : public y42::rpc::Dispatcher {
 public:
  explicit fakeDispatcher(std::shared_ptr<fakeMember> m) : m_(std::move(m)) {}
  base::Result<std::pair<y42::rpc::Object, std::shared_ptr<y42::security::Authorizer>>> Lookup(
      const y42::context::Ptr& ctx, const std::string& suffix) const override {
    if (suffix != "%%sync" && !suffix.starts_with("%%sync/")) {
      return yerror::New(yerror::ErrNoExist, ctx, suffix);
    }
    return std::make_pair(
        y42::rpc::ObjectOf(ifc::SyncServer(m_)),
        std::const_pointer_cast<y42::security::Authorizer>(y42::security::AllowEveryone()));
  }

 private:
  const std::shared_ptr<fakeMember> m_;
};

class SyncHostileTest : public ::testing::Test {
 protected:
  // The victim creates the syncgroup (Read to instances 1 to 3), the
  // honest member joins it, and the hostile member joins it at the victim
  // and is served under its sync name.
  void SetUp() override {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.StartAll(2));
    for (int i = 1; i <= 2; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
    ASSERT_OK(
        p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg, p_.Spec({kColl}, {1, 2, 3}), {.SyncPriority = 7}));
    ASSERT_OK(p_.Join(2, kSg));

    auto principal = p_.In().Creds().Blessed("i3");
    ASSERT_TRUE(principal.ok()) << principal.error().ToString();
    fctx_ = p_.In().ClientAs(*principal);
    y42::rpc::ListenSpec spec;
    spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
    std::tie(sctx_, stopFake_) = y42::context::WithCancel(y42::WithListenSpec(fctx_, spec));
    rpcimpl::NewServerResult r = rpcimpl::WithNewDispatchingServer(
        sctx_, kFakeName, std::make_shared<fakeDispatcher>(fake_), nullptr, {});
    ASSERT_FALSE(r.err) << r.err.ToString();
    fakeServer_ = r.server;
    ASSERT_TRUE(p_.In().WaitForMountTable(
        [](const std::string& line) { return line.starts_with("MOUNT " + kFakeName + " "); }));
    base::Error err = JoinAs(kFakeName);
    ASSERT_FALSE(err) << err.ToString();

    // Which member is which: the victim gave itself priority 7.
    auto members = p_.Db(1).GetSyncgroupMembers(p_.Ctx(1), kSg);
    ASSERT_TRUE(members.ok()) << members.error().ToString();
    for (const auto& [name, info] : *members) {
      if (name == kFakeName) continue;
      (info.SyncPriority == 7 ? victim_ : honest_) = name;
    }
    ASSERT_FALSE(victim_.empty() || honest_.empty());
    fake_->Lie({deviceOf(victim_), deviceOf(honest_)});
    ASSERT_NO_FATAL_FAILURE(HonestRow("first"));
  }

  void TearDown() override {
    fake_->Set(fakeMember::mode::plain);
    if (stopFake_) stopFake_();
    if (fakeServer_) fakeServer_->Closed()->Wait();
  }

  // The hostile member's join at the victim under a name.
  base::Error JoinAs(const std::string& name) {
    ifc::SyncClientStub admin(y42::GetClient(fctx_),
                              y42::naming::Join(p_.In().Endpoint(1), "%%sync"));
    return admin.JoinSyncgroupAtAdmin(fctx_, kDb, kSg, name, {.SyncPriority = 1}).error();
  }

  // The honest member writes a row; it reaches the victim within a few
  // seconds. Returns how long it took.
  base::Duration HonestRow(const std::string& key) {
    rowWatch w(p_.Ctx(1), p_.DbName(1), kColl);
    base::Time start = base::Now();
    base::Error err = p_.Put(2, kColl, key, "honest");
    EXPECT_FALSE(err) << err.ToString();
    bool arrived = w.WaitFor([&](const rowWatch::rows& r) { return r.count(key) > 0; },
                             std::chrono::seconds(15));
    EXPECT_TRUE(arrived) << "the honest member's row " << key
                         << " did not reach the victim: " << errText(w.Err());
    return base::Now().Sub(start);
  }

  // A stranger's GetDeltas calls at the victim, each naming as many
  // syncgroups as a database holds, then more.
  void Flood() {
    auto stranger = p_.In().Creds().Blessed("stranger");
    ASSERT_TRUE(stranger.ok());
    y42::context::Ptr ctx = p_.In().ClientAs(*stranger);
    ifc::SyncClientStub victim(y42::GetClient(ctx),
                               y42::naming::Join(p_.In().Endpoint(1), "%%sync"));
    size_t refusals = 0;
    for (size_t ids : {ysync::maxSyncgroupsPerDatabase, 4 * ysync::maxSyncgroupsPerDatabase}) {
      ifc::DataDeltaReq req;
      req.DbId = kDb;
      for (size_t i = 0; i < ids; ++i)
        req.SgIds.insert(ifc::GroupId("unknown" + std::to_string(i)));
      req.Gvs = {{kPrefix, {}}};
      const size_t logged = p_.In().Stderr(1).size();
      // Fewer calls in both rounds than the lines a second lets through.
      constexpr int kCalls = 2;
      for (int c = 0; c < kCalls; ++c) {
        auto call = victim.GetDeltas(ctx, ifc::DeltaReqData{req}, "stranger");
        ASSERT_TRUE(call.ok()) << call.error().ToString();
        while ((*call)->RecvStream().Advance()) {
        }
        ifc::DeltaFinalResp fin;
        EXPECT_TRUE((*call)->Finish({y42::ydl::ReflectValue::Of(fin)}))
            << "the stranger was served";
      }
      // The victim's lines reach this process in the order written.
      refusals += kCalls;
      ASSERT_TRUE(p_.In().WaitForStderrCount(1, "refused a request from", refusals))
          << p_.In().Stderr(1).substr(logged, 4096);
      const size_t perCall = (p_.In().Stderr(1).size() - logged) / kCalls;
      std::printf("%zu syncgroup ids: %zu bytes of log per call\n", ids, perCall);
      EXPECT_LE(perCall, 1024u) << ids << " syncgroup ids";
    }
  }

  syncPeers p_{2};
  const std::shared_ptr<fakeMember> fake_ = std::make_shared<fakeMember>();
  y42::context::Ptr fctx_, sctx_;
  y42::context::CancelFunc stopFake_;
  std::shared_ptr<y42::rpc::Server> fakeServer_;
  std::string victim_, honest_;
};

TEST_F(SyncHostileTest, TheHonestMembersRowsStillReachTheVictim) {
  const usage before = usageOf(p_.In().Pid(1));
  ASSERT_GT(before.rssKb, 0);
  struct row {
    const char* name;
    std::function<void()> harm;
  } rows[] = {
      // Not a member: a caller outside the syncgroup whose GetDeltas calls
      // name syncgroups by the thousand adds a line at most to the
      // victim's log per call.
      {"a caller outside the syncgroup naming syncgroups by the thousand",
       [&] { ASSERT_NO_FATAL_FAILURE(Flood()); }},
      {"a final generation vector crediting the others with generations nobody wrote",
       [&] {
         fake_->Set(fakeMember::mode::lie);
         ASSERT_TRUE(fake_->WaitFor([&](const fakeMember::seen& s) {
           auto it = s.believes.find(victim_);
           return it != s.believes.end() && it->second;
         })) << "the victim never took the false generations";
       }},
      // Each join, refused or not, costs the admin the checks of the
      // caller's blessings, tens of milliseconds under the sanitizers: 300
      // made-up members empty the healthy set of a peer manager that pings
      // them as surely as 3,000 do, in a tenth of the time.
      {"300 joins under made-up names",
       [&] {
         // A few callers at once, as a caller in a hurry would; bounded in
         // time so that a victim that takes them all ends the row.
         constexpr int kJoins = 300, kCallers = 6;
         const base::Time deadline = base::Now().Add(30 * base::Second);
         std::vector<std::thread> callers;
         for (int c = 0; c < kCallers; ++c) {
           callers.emplace_back([&, c] {
             for (int i = c; i < kJoins && base::Now() < deadline; i += kCallers) {
               (void)JoinAs("made-up-" + std::to_string(i));
             }
           });
         }
         for (std::thread& t : callers) t.join();
       }},
      {"a syncgroup version of the Read-only member's own that makes it an admin",
       [&] {
         auto got = p_.Db(1).GetSyncgroupSpec(p_.Ctx(1), kSg);
         ASSERT_TRUE(got.ok()) << got.error().ToString();
         auto members = p_.Db(1).GetSyncgroupMembers(p_.Ctx(1), kSg);
         ASSERT_TRUE(members.ok()) << members.error().ToString();
         auto [spec, version] = *got;
         ifc::Syncgroup sg;
         sg.Id = kSg;
         sg.SpecVersion = "f0f0";
         sg.Spec = spec;
         sg.Spec.Perms.Add(y42::security::BlessingPattern(testCredentials::InstanceName(3)),
                           {access::Admin});
         sg.Spec.Perms.Normalize();
         sg.Creator = victim_;
         sg.DbId = kDb;
         sg.Joiners = *members;
         ifc::LogRec rec;
         rec.Metadata.Id = kFakeId;
         rec.Metadata.Gen = 1;
         rec.Metadata.ObjId = ysync::sgOID(ysync::SgIdToGid(kDb, kSg));
         rec.Metadata.CurVers = "f04e";
         rec.Metadata.Parents = {version};
         rec.Metadata.UpdTime = base::Now();
         rec.Metadata.BatchCount = 1;
         rec.Value = y42::yom::RawBytesFromValue(sg).value();
         fake_->Forge(std::move(rec));
         fake_->Set(fakeMember::mode::forge);
         ASSERT_TRUE(fake_->WaitFor([&](const fakeMember::seen& s) {
           return s.forgedTo.count(victim_) != 0;
         })) << "the victim never asked the hostile member for syncgroup versions";
       }},
      {"a stream that goes quiet after one record",
       [&] {
         fake_->Set(fakeMember::mode::quiet);
         ASSERT_TRUE(fake_->WaitFor([&](const fakeMember::seen& s) {
           return s.quietFor.count(victim_) != 0;
         })) << "the victim never asked the hostile member for data";
       }},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(r.harm());
    base::Duration took = HonestRow("after-" + std::to_string(++n));
    const usage now = usageOf(p_.In().Pid(1));
    std::printf("%s: the honest row took %s; the victim holds %lld kB in %d threads\n", r.name,
                took.String().c_str(), static_cast<long long>(now.rssKb), now.threads);
    EXPECT_LE(now.rssKb, before.rssKb + 256 * 1024) << "the victim's memory grew";
    EXPECT_LE(now.threads, before.threads + 32) << "the victim's threads grew";
    fake_->Set(fakeMember::mode::plain);
  }
  // The forged version changed nothing of the syncgroup's permissions.
  auto got = p_.Db(1).GetSyncgroupSpec(p_.Ctx(1), kSg);
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  const auto admins = std::get<0>(*got).Perms.find(access::Admin);
  ASSERT_NE(admins, std::get<0>(*got).Perms.end());
  EXPECT_FALSE(admins->second.Includes({testCredentials::InstanceName(3)}))
      << "the Read-only member made itself an admin";
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
