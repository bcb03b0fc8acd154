// The sync engine on one instance, over leveldb, each pair measured in one
// run:
// - watchable put commits into a database whose store watcher runs (the
//   key under a syncgroup), against the same commits into a database
//   without one; once as the client sees them, once counting until the
//   watcher has taken every commit in;
// - the records per second that the responder streams to an initiator that
//   knows nothing, from a data log written by 1, 10 and 100 devices, against
//   a bare scan of the same log keys.
// - the member view's rebuild (getMembers) over 10 databases of 100
//   syncgroups each, against a bare loop of the same scans, reads and
//   decodes of the syncgroup records.
// Prints each subject's median rate as a share of its floor's.
//
//   sync_bench [commits] [log records]   (0 log records: the commits alone)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/select.h"
#include "base/time.h"
#include "paired_rate.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/fake_service_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/yom/oneshot.h"

namespace {

namespace ts = ::x::ref::services::tidestore;
namespace store = ts::store;
namespace swatch = ts::store::watchable;
namespace ysync = ts::ysync;
namespace ifc = ts::server::interfaces;
namespace fake = ts::ysync::testing;
using ysync::tsapi::Id;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sync_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::shared_ptr<store::Store> Open(const std::string& dir) {
  auto st = store::util::OpenStore("leveldb", dir, {.CreateIfMissing = true});
  Check(st.ok(), "open");
  return *st;
}

void Print(const char* what, double subject, double floor) {
  std::printf("  %-40s %10.0f/s vs %10.0f/s: %5.1f%%\n", what, subject, floor,
              100 * subject / floor);
}

// The collection every syncgroup here covers, and its key prefix.
const Id kCollection{"root:app", "c"};
const std::string kPrefix = "root:app,c\xfe";

// Stores a syncgroup over kCollection that the fake service's reader may
// read, watched, as its only version; its joiners as given.
ifc::GroupId AddSyncgroup(const std::shared_ptr<swatch::Store>& st, const Id& db,
                          const std::string& name = "sg",
                          const std::vector<std::string>& joiners = {}) {
  ifc::GroupId gid(db.Name + "-" + name + "-gid");
  ifc::Syncgroup sg;
  sg.Id = {"root:app", db.Name + "-" + name};
  sg.DbId = db;
  sg.Spec.Collections = {kCollection};
  sg.Spec.Perms = fake::ReaderPerms();
  for (const std::string& j : joiners) sg.Joiners[j] = {.SyncPriority = 8};
  Check(!store::RunInTransaction(st,
                                 [&](store::Transaction& tx) -> base::Error {
                                   ysync::SgLocalState ls;
                                   ls.Watched = true;
                                   auto ctx = fake::Ctx();
                                   if (auto err = ysync::setSGIdEntry(ctx, tx, gid, ls)) return err;
                                   if (auto err = ysync::setSGDataEntryByOID(
                                           ctx, tx, ysync::sgOID(gid), "v1", sg)) {
                                     return err;
                                   }
                                   return ysync::setHead(ctx, tx, ysync::sgOID(gid), "v1");
                                 }),
        "syncgroup");
  return gid;
}

std::string RowKey(int i) { return "r\xfe" + kPrefix + base::Sprintf("%06d", i); }

// Waits until the watcher has taken in every commit of st.
void Drain(const std::shared_ptr<swatch::Store>& st, base::Chan<bool>& updates) {
  auto ctx = fake::Ctx();
  for (;;) {
    auto [last, err] = swatch::GetResumeMarker(*st);
    Check(!err, "resume marker");
    base::Result<std::string> done = ysync::getResMark(ctx, *st);
    if (done.ok() && *done == last) return;
    base::Select().Recv(updates, [](std::optional<bool>) {}).Run();
  }
}

void Watcher(const std::string& dir, int n, const std::string& value) {
  fake::fakeService svc;
  const Id dbId{"root:app", "watched"};
  std::shared_ptr<swatch::Store> watched = svc.AddDb(dbId, Open(dir + "/watched"));
  AddSyncgroup(watched, dbId);
  auto wrap = [&](const std::string& name) {
    auto st = swatch::Wrap(Open(dir + "/" + name), nullptr,
                           {.ManagedPrefixes = std::vector<std::string>{"c", "r"}});
    Check(st.ok(), "wrap");
    return *st;
  };
  std::shared_ptr<swatch::Store> plain = wrap("plain"), signalled = wrap("signalled");
  auto s = ysync::New(fake::Ctx(), &svc, "leveldb", dir, nullptr, false);
  Check(s.ok(), "engine");
  svc.sync = *s;
  ysync::NewSyncDatabase(*svc.Database(fake::Ctx(), nullptr, dbId), *s)
      ->StartStoreWatcher(fake::Ctx());
  auto [updates, cancel] = swatch::WatchUpdates(watched);
  // What the commit signals alone cost a committer: a client of the
  // signalled store's that only receives them.
  auto [signals, stopSignals] = swatch::WatchUpdates(signalled);
  std::thread listener([signals = signals] {
    while (signals.Recv()) {
    }
  });

  auto put = [&](const std::shared_ptr<swatch::Store>& st, int i) {
    std::string key = RowKey(i % 10000);
    Check(
        !swatch::RunInTransaction(st, [&](swatch::Transaction& tx) { return tx.Put(key, value); }),
        "put");
  };
  // Short rounds take turns so that every way sees the same load of a
  // shared machine; the median of each is kept.
  constexpr int kRounds = 20;
  const int per = n / kRounds;
  std::vector<double> floors, signalledRates, clients, drained;
  int iw = 0, ip = 0, is = 0;
  for (int r = 0; r < kRounds; ++r) {
    floors.push_back(Rate(per, [&] { put(plain, ip++); }));
    signalledRates.push_back(Rate(per, [&] { put(signalled, is++); }));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < per; ++i) put(watched, iw++);
    auto t1 = std::chrono::steady_clock::now();
    Drain(watched, updates);
    auto t2 = std::chrono::steady_clock::now();
    clients.push_back(per / std::chrono::duration<double>(t1 - t0).count());
    drained.push_back(per / std::chrono::duration<double>(t2 - t0).count());
  }
  const double floorRate = Median(floors), signalledRate = Median(signalledRates),
               clientRate = Median(clients), drainedRate = Median(drained);
  stopSignals();
  listener.join();
  cancel();
  std::printf("%d put commits of %zu-byte values, leveldb\n", n, value.size());
  Print("commits, watcher running (client)", clientRate, floorRate);
  Print("commits, watcher running (taken in)", drainedRate, floorRate);
  Print("commits, a bare commit-signal listener", signalledRate, floorRate);
  ysync::Close(**s);
  svc.sync.reset();
  plain->Close().IgnoreError();
  signalled->Close().IgnoreError();
  watched->Close().IgnoreError();
}

// A data log of records written by devices 1000..1000+devices-1 in turns,
// each record's value stored at its version.
void WriteLog(const std::shared_ptr<swatch::Store>& st, int records, int devices,
              const std::string& value, ifc::GenVector* gv) {
  auto ctx = fake::Ctx();
  constexpr int kPerTx = 1000;
  for (int first = 0; first < records; first += kPerTx) {
    Check(!store::RunInTransaction(
              st,
              [&](store::Transaction& tx) -> base::Error {
                for (int i = first; i < std::min(records, first + kPerTx); ++i) {
                  ysync::LocalLogRec r;
                  r.Metadata.Id = 1000 + i % devices;
                  r.Metadata.Gen = i / devices + 1;
                  r.Metadata.RecType = ifc::kNodeRec;
                  r.Metadata.ObjId = RowKey(i);
                  r.Metadata.CurVers = base::Sprintf("v%d", i);
                  r.Pos = i;
                  if (auto err = ysync::putLogRec(ctx, tx, ysync::kDataLogPrefix, r)) return err;
                  if (auto err = st->inner()->Put(
                          swatch::internal::makeAtVersionKey(r.Metadata.ObjId, r.Metadata.CurVers),
                          value)) {
                    return err;
                  }
                  uint64_t& g = (*gv)[r.Metadata.Id];
                  g = std::max(g, r.Metadata.Gen);
                }
                return base::Error();
              }),
          "log");
  }
}

// A GetDeltas call by the fake service's reader that counts what is sent
// and keeps nothing.
class countingCall final : public y42::rpc::testing::NullCall<ifc::SyncGetDeltasServerCall>,
                           public y42::rpc::Sender<ifc::DeltaResp> {
 public:
  std::shared_ptr<const y42::security::Call> Security() const override { return sec_; }
  y42::rpc::Sender<ifc::DeltaResp>& SendStream() override { return *this; }
  base::Error Send(const ifc::DeltaResp& item) override {
    if (item.Get<ifc::DeltaRespRec>() != nullptr) ++recs;
    return base::Error();
  }
  size_t recs = 0;

 private:
  std::shared_ptr<const y42::security::Call> sec_ = fake::ReaderCall(true);
};

void Responder(const std::string& dir, int records, const std::string& value) {
  fake::fakeService svc;
  auto s = ysync::New(fake::Ctx(), &svc, "leveldb", dir, nullptr, false);
  Check(s.ok(), "engine");
  svc.sync = *s;
  auto ctx = fake::Ctx();
  std::printf("responder, %d log records to an initiator knowing nothing, leveldb\n", records);
  for (int devices : {1, 10, 100}) {
    const Id dbId{"root:app", base::Sprintf("log%d", devices)};
    auto inner = Open(dir + "/" + dbId.Name);
    std::shared_ptr<swatch::Store> st = svc.AddDb(dbId, inner);
    ifc::GroupId gid = AddSyncgroup(st, dbId);
    ifc::GenVector gv;
    WriteLog(st, records, devices, value, &gv);
    (*s)->syncState().initSyncStateInMem(ctx, dbId, "");
    Check(!(*s)->syncState().putDbGenInfoRemote(ctx, dbId, false, {{kPrefix, gv}}), "knowledge");

    ifc::DeltaReq req =
        ifc::DeltaReqData{{.DbId = dbId, .SgIds = {gid}, .Gvs = {{kPrefix, ifc::GenVector{}}}}};
    auto respond = [&] {
      countingCall call;
      auto fin = (*s)->GetDeltas(ctx, call, req, "ffff");
      Check(fin.ok() && call.recs == static_cast<size_t>(records), "GetDeltas");
    };
    // Every key of the data log, with its value.
    const std::string lo =
        ysync::logPrefix() + "\xfe" + std::string(ysync::kDataLogPrefix) + "\xfe";
    std::string hi = lo;
    hi.back() = '\xff';
    auto scan = [&] {
      std::string kb, vb;
      size_t n = 0, bytes = 0;
      auto it = inner->Scan(lo, hi);
      while (it->Advance()) {
        auto [k, v] = it->KeyValueView(&kb, &vb);
        bytes += k.size() + v.size();
        ++n;
      }
      Check(!it->Err() && n == static_cast<size_t>(records) && bytes > 0, "scan");
    };
    auto [sub, floor] = CompareMedian(10, 5, respond, scan);
    std::string what = base::Sprintf("records/s, %d device%s", devices, devices == 1 ? "" : "s");
    Print(what.c_str(), sub * records, floor * records);
  }
  ysync::Close(**s);
  svc.sync.reset();
}

// The member view rebuilt from kDbs databases of kSgs syncgroups, each
// listing kJoiners of kMembers stores, against a bare loop that scans each
// database's syncgroup ids and reads and decodes each head and record.
void Members(const std::string& dir) {
  constexpr int kDbs = 10, kSgs = 100, kJoiners = 5, kMembers = 20;
  fake::fakeService svc;
  auto s = ysync::New(fake::Ctx(), &svc, "leveldb", dir, nullptr, false);
  Check(s.ok(), "engine");
  svc.sync = *s;
  auto ctx = fake::Ctx();
  std::vector<std::shared_ptr<store::Store>> inners;
  for (int d = 0; d < kDbs; ++d) {
    const Id dbId{"root:app", base::Sprintf("m%d", d)};
    inners.push_back(Open(dir + "/" + dbId.Name));
    std::shared_ptr<swatch::Store> st = svc.AddDb(dbId, inners.back());
    for (int g = 0; g < kSgs; ++g) {
      std::vector<std::string> joiners;
      for (int j = 0; j < kJoiners; ++j) joiners.push_back(base::Sprintf("%x", (g + j) % kMembers));
      AddSyncgroup(st, dbId, base::Sprintf("sg%d", g), joiners);
    }
  }
  auto rebuild = [&] {
    (*s)->allMembers().reset({}, base::Time());
    Check((*s)->getMembers(ctx).size() == kMembers, "getMembers");
  };
  std::string idStart = ysync::sgIdPrefix() + "\xfe", idLimit = ysync::sgIdPrefix() + "\xff";
  auto bare = [&] {
    std::string kb, vb;
    size_t joiners = 0;
    for (const auto& inner : inners) {
      auto snap = inner->NewSnapshot();
      std::vector<std::string> gids;
      for (auto it = snap->Scan(idStart, idLimit); it->Advance();) {
        gids.emplace_back(it->Key(&kb).substr(idStart.size()));
      }
      for (const std::string& gid : gids) {
        const std::string oid = ysync::sgOID(ifc::GroupId(gid));
        std::string version;
        Check(!snap->Get(ysync::headKey(oid), &vb) && !y42::yom::Decode(vb, &version), "head");
        ifc::Syncgroup sg;
        Check(!snap->Get(ysync::sgDataKeyByOID(oid, version), &vb) && !y42::yom::Decode(vb, &sg),
              "record");
        joiners += sg.Joiners.size();
      }
      snap->Abort().IgnoreError();
    }
    Check(joiners == static_cast<size_t>(kDbs * kSgs * kJoiners), "bare loop");
  };
  auto [sub, floor] = Compare(50, rebuild, bare);
  std::printf("member view over %d databases x %d syncgroups, leveldb\n", kDbs, kSgs);
  Print("getMembers rebuilds", sub, floor);
  ysync::Close(**s);
  svc.sync.reset();
  for (const auto& inner : inners) inner->Close().IgnoreError();
}

}  // namespace

int main(int argc, char** argv) {
  int commits = argc > 1 ? std::atoi(argv[1]) : 20000;
  int records = argc > 2 ? std::atoi(argv[2]) : 20000;
  ysync::Init();
  std::string dir = (std::filesystem::temp_directory_path() / "sync_bench_XXXXXX").string();
  Check(mkdtemp(dir.data()) != nullptr, "mkdtemp");
  auto value = y42::yom::Encode(std::string(100, 'v'));
  Check(value.ok(), "encode");
  std::filesystem::create_directories(dir + "/w");
  std::filesystem::create_directories(dir + "/r");
  std::filesystem::create_directories(dir + "/m");
  Watcher(dir + "/w", commits, *value);
  if (records > 0) {
    Responder(dir + "/r", records, *value);
    Members(dir + "/m");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
