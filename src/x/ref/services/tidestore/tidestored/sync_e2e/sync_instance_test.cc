// One store instance in a process of its own (tidestored, blessed root:i1),
// mounted in the test mount table and driven by its application
// (root:i1:app) over RPC: a syncgroup over two collections puts the
// collections' existing data (the bootstrap) and later writes into the sync
// log, which the test reads as a peer would, through the Sync interface
// with requests it builds by hand. Then the access checks of the syncgroup
// and blob methods, and a restart on the same directories.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/child_testutil.h"
#include "base/time.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/types.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/util/util.h"
#include "y42/ydl/reflect.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace context = ::y42::context;
namespace ifc = ::x::ref::services::tidestore::server::interfaces;
namespace tsapi = ::y42::services::tidestore;
namespace util = ::y42::tidestore::util;
namespace yerror = ::y42::yerror;
namespace ynaming = ::y42::naming;
using Permissions = ::y42::security::access::Permissions;
using ::x::ref::services::tidestore::server::e2e::AllTo;
using ::x::ref::services::tidestore::server::e2e::Instances;

const std::string kApp = "root:i1:app";
const tsapi::Id kDb{kApp, "db"}, kA{kApp, "a"}, kB{kApp, "b"}, kSg{kApp, "sg"};

std::string errText(const base::Error& err) { return err ? err.ToString() : "ok"; }

// What one GetDeltas call streamed and how it ended.
struct deltas {
  std::vector<ifc::LogRec> recs;
  std::vector<ifc::Knowledge> gvs;
  base::Error err;
};

// Whether each of told names every prefix and device of was's at least as
// far.
bool tellsAtLeast(const std::vector<ifc::Knowledge>& told, const std::vector<ifc::Knowledge>& was) {
  if (told.size() != was.size()) return false;
  for (size_t i = 0; i < was.size(); ++i) {
    for (const auto& [p, gv] : was[i]) {
      auto it = told[i].find(p);
      if (it == told[i].end()) return false;
      for (const auto& [dev, gen] : gv) {
        auto g = it->second.find(dev);
        if (g == it->second.end() || g->second < gen) return false;
      }
    }
  }
  return true;
}

deltas getDeltas(const context::Ptr& ctx, const std::string& server, const ifc::DeltaReq& req,
                 const std::string& initiator = "feed") {
  ifc::SyncClientStub peer(y42::GetClient(ctx), ynaming::Join(server, "%%sync"));
  deltas out;
  auto call = peer.GetDeltas(ctx, req, initiator);
  if (!call.ok()) {
    out.err = call.error();
    return out;
  }
  while ((*call)->RecvStream().Advance()) {
    const ifc::DeltaResp& r = (*call)->RecvStream().Value();
    if (const auto* rec = r.Get<ifc::DeltaRespRec>()) out.recs.push_back(rec->Value);
    if (const auto* gvs = r.Get<ifc::DeltaRespGvs>()) out.gvs.push_back(gvs->Value);
  }
  base::Error streamErr = (*call)->RecvStream().Err();
  ifc::DeltaFinalResp fin;
  out.err = (*call)->Finish({y42::ydl::ReflectValue::Of(fin)});
  if (!out.err) out.err = streamErr;
  return out;
}

// The store watcher logs a commit on a thread of its own, and the
// responder's answer is the only outside sign of it: the call is repeated
// (each try a round trip) until done says the log is there, within a minute.
deltas waitDeltas(const context::Ptr& ctx, const std::string& server, const ifc::DeltaReq& req,
                  const std::function<bool(const deltas&)>& done) {
  const base::Time deadline = base::Now().Add(60 * base::Second);
  deltas d;
  do {
    d = getDeltas(ctx, server, req);
  } while (!done(d) && base::Now().Before(deadline));
  return d;
}

// A collection's key prefix in the log.
std::string prefix(const tsapi::Id& coll) { return util::EncodeId(coll) + "\xfe"; }

// A record's object id, readable: "a/k1" for row k1 of collection a,
// "a perms" for the permissions of collection a, the id itself otherwise.
std::string label(const std::string& oid) {
  for (const auto& [coll, name] : {std::pair{kA, "a"}, std::pair{kB, "b"}}) {
    if (oid == "c\xfe" + prefix(coll)) return std::string(name) + " perms";
    if (oid.starts_with("r\xfe" + prefix(coll))) {
      return std::string(name) + "/" + oid.substr(2 + prefix(coll).size());
    }
  }
  return oid;
}

std::vector<std::string> labels(const deltas& d) {
  std::vector<std::string> out;
  for (const ifc::LogRec& r : d.recs) out.push_back(label(r.Metadata.ObjId));
  return out;
}

// The generation of the record with that label.
uint64_t genOf(const deltas& d, const std::string& l) {
  for (const ifc::LogRec& r : d.recs) {
    if (label(r.Metadata.ObjId) == l) return r.Metadata.Gen;
  }
  ADD_FAILURE() << "no record " << l;
  return 0;
}

ifc::DeltaReq dataReq(ifc::Knowledge gvs) {
  return ifc::DeltaReqData{
      ifc::DataDeltaReq{.DbId = kDb, .SgIds = {ysync::SgIdToGid(kDb, kSg)}, .Gvs = std::move(gvs)}};
}

ifc::DeltaReq sgReq() {
  return ifc::DeltaReqSgs{
      ifc::SgDeltaReq{.DbId = kDb, .Gvs = {{ysync::sgOID(ysync::SgIdToGid(kDb, kSg)), {}}}}};
}

y42::yom::RawBytes raw(const std::string& s) { return y42::yom::RawBytesFromValue(s).value(); }

// Instance 1, its application root:i1:app, and callers from elsewhere in
// the test root: a reader (Read on the database, collection a and the
// syncgroup), an outsider (Read on the database and both collections, not
// on the syncgroup) and a stranger (Resolve on the database alone).
class SyncInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(in_.Err()) << in_.Err().ToString();
    base::Error err = in_.Start(1);
    ASSERT_FALSE(err) << err.ToString();
    for (auto [who, ctx] : {std::pair{"reader", &reader_}, std::pair{"outsider", &outsider_},
                            std::pair{"stranger", &stranger_}}) {
      auto p = in_.Creds().Blessed(who);
      ASSERT_TRUE(p.ok()) << p.error().ToString();
      *ctx = in_.ClientAs(*p);
    }
  }

  const context::Ptr& app() const { return in_.Ctx(1); }
  std::string server() const { return in_.Endpoint(1); }
  tsapi::DatabaseClientStub db(const context::Ptr& ctx) const {
    return tsapi::DatabaseClientStub(y42::GetClient(ctx),
                                     ynaming::Join(server(), util::EncodeId(kDb)));
  }
  base::Error put(const tsapi::Id& coll, const std::string& key, const std::string& value) {
    tsapi::RowClientStub row(
        y42::GetClient(app()),
        ynaming::Join(server(), util::EncodeId(kDb), util::EncodeId(coll), util::Encode(key)));
    return row.Put(app(), "", raw(value));
  }
  static Permissions instanceAnd(const std::vector<std::pair<std::string, std::string>>& more) {
    Permissions p = AllTo("root:i1");
    for (const auto& [who, tag] : more) p.Add(y42::security::BlessingPattern(who), {tag});
    return p;
  }
  tsapi::SyncgroupSpec spec() const {
    tsapi::SyncgroupSpec s;
    s.Description = "two collections";
    s.Perms = instanceAnd({{"root:reader", "Read"}});
    s.Collections = {kA, kB};
    s.MountTables = {in_.MountTable()};
    return s;
  }

  // The database with collections a and b, rows a/k1 and b/k2, then the
  // syncgroup over both, then rows a/k3 and b/k4; returns once the data log
  // holds all of it, with the instance's device id.
  void Populate() {
    ASSERT_FALSE(db(app()).Create(app(), std::nullopt,
                                  instanceAnd({{"root:reader", "Read"},
                                               {"root:reader", "Resolve"},
                                               {"root:outsider", "Read"},
                                               {"root:outsider", "Resolve"},
                                               {"root:stranger", "Resolve"}})));
    for (const auto& [coll, perms] :
         {std::pair{kA, instanceAnd({{"root:reader", "Read"}, {"root:outsider", "Read"}})},
          std::pair{kB, instanceAnd({{"root:outsider", "Read"}})}}) {
      tsapi::CollectionClientStub c(
          y42::GetClient(app()),
          ynaming::Join(server(), util::EncodeId(kDb), util::EncodeId(coll)));
      ASSERT_FALSE(c.Create(app(), "", perms));
    }
    ASSERT_FALSE(put(kA, "k1", "a1"));
    ASSERT_FALSE(put(kB, "k2", "b2"));
    base::Error err = db(app()).CreateSyncgroup(app(), kSg, spec(), {.SyncPriority = 8});
    ASSERT_FALSE(err) << err.ToString();
    ASSERT_FALSE(put(kA, "k3", "a3"));
    ASSERT_FALSE(put(kB, "k4", "b4"));
    full_ = waitDeltas(app(), server(), dataReq({{prefix(kA), {}}, {prefix(kB), {}}}),
                       [](const deltas& d) { return d.recs.size() >= 6; });
    ASSERT_FALSE(full_.err) << full_.err.ToString();
    ASSERT_EQ(full_.gvs.size(), 1u);
    ASSERT_EQ(full_.gvs[0].count(prefix(kA)), 1u);
    ASSERT_EQ(full_.gvs[0][prefix(kA)].size(), 1u);
    device_ = full_.gvs[0][prefix(kA)].begin()->first;
  }

  Instances in_{1};
  context::Ptr reader_, outsider_, stranger_;
  deltas full_;  // the data log, from nothing known
  uint64_t device_ = 0;
};

TEST_F(SyncInstanceTest, GetDeltasSendsTheBootstrapAndLaterWritesInLogOrder) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  // The bootstrap announces the existing permissions, then the rows, each
  // per collection in spec order; the later writes follow as committed.
  const std::vector<std::string> all = {"a perms", "b perms", "a/k1", "b/k2", "a/k3", "b/k4"};
  ASSERT_EQ(labels(full_), all);
  uint64_t last = 0;
  for (const ifc::LogRec& r : full_.recs) {
    EXPECT_EQ(r.Metadata.Id, device_);
    EXPECT_GT(r.Metadata.Gen, last) << label(r.Metadata.ObjId);
    last = r.Metadata.Gen;
  }
  std::string v;
  ASSERT_FALSE(full_.recs[4].Value.ToValue(&v));
  EXPECT_EQ(v, "a3");
  EXPECT_EQ(full_.gvs[0],
            (ifc::Knowledge{{prefix(kA), {{device_, last}}}, {prefix(kB), {{device_, last}}}}));

  // The syncgroup creation mounted the instance's sync name, the device id
  // in hexadecimal, in the mount table the spec names.
  char name[17];
  std::snprintf(name, sizeof name, "%llx", static_cast<unsigned long long>(device_));
  EXPECT_TRUE(in_.WaitForMount(name, 1));

  // The syncgroup's own log: its creation, with the record as its value.
  deltas sg = getDeltas(app(), server(), sgReq());
  ASSERT_FALSE(sg.err) << sg.err.ToString();
  const std::string sgoid = ysync::sgOID(ysync::SgIdToGid(kDb, kSg));
  ASSERT_EQ(sg.recs.size(), 1u);
  EXPECT_EQ(sg.recs[0].Metadata.ObjId, sgoid);
  EXPECT_EQ(sg.recs[0].Metadata.Gen, 1u);
  ifc::Syncgroup rec;
  ASSERT_FALSE(sg.recs[0].Value.ToValue(&rec));
  EXPECT_EQ(rec.Id, kSg);
  EXPECT_EQ(rec.Spec.Collections, (std::vector<tsapi::Id>{kA, kB}));
  EXPECT_EQ(sg.gvs, (std::vector<ifc::Knowledge>{{{sgoid, {{device_, 1}}}}}));

  // Hand-built requests: what the initiator knows decides what is sent, in
  // log order; a nested prefix is answered under the one that covers it.
  const std::string ak = prefix(kA) + "k", ak1 = prefix(kA) + "k1";
  struct {
    const char* name;
    ifc::Knowledge knows;
    std::string initiator;
    std::vector<std::string> sent;
    std::vector<std::string> answeredPrefixes;
  } cases[] = {
      {"a known to a/k1, b to its permissions",
       {{prefix(kA), {{device_, genOf(full_, "a/k1")}}},
        {prefix(kB), {{device_, genOf(full_, "b perms")}}}},
       "feed",
       {"b/k2", "a/k3", "b/k4"},
       {prefix(kA), prefix(kB)}},
      {"nested prefixes: rows k* of a, k1 known",
       {{ak, {}}, {ak1, {{device_, genOf(full_, "a/k1")}}}},
       "feed",
       {"a/k3"},
       {ak}},
      {"the initiator's own records", {{prefix(kA), {}}}, name, {}, {prefix(kA)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deltas d = getDeltas(app(), server(), dataReq(c.knows), c.initiator);
    ASSERT_FALSE(d.err) << d.err.ToString();
    EXPECT_EQ(labels(d), c.sent);
    ASSERT_EQ(d.gvs.size(), 1u);
    std::vector<std::string> answered;
    for (const auto& [p, gv] : d.gvs[0]) {
      answered.push_back(p);
      EXPECT_EQ(gv, (ifc::GenVector{{device_, last}})) << p;
    }
    EXPECT_EQ(answered, c.answeredPrefixes);
  }

  // A reader of the syncgroup gets the log; a caller the syncgroup does not
  // admit has it left out, and then nothing is left to answer.
  deltas byReader = getDeltas(reader_, server(), dataReq({{prefix(kA), {}}}));
  ASSERT_FALSE(byReader.err) << byReader.err.ToString();
  EXPECT_EQ(labels(byReader), (std::vector<std::string>{"a perms", "a/k1", "a/k3"}));
  for (const ifc::DeltaReq& req : {dataReq({{prefix(kA), {}}}), sgReq()}) {
    deltas d = getDeltas(outsider_, server(), req);
    EXPECT_EQ(yerror::IDOf(d.err), yerror::ErrInternal.ID) << errText(d.err);
    EXPECT_NE(errText(d.err).find("empty initiator generation vectors"), std::string::npos)
        << errText(d.err);
    EXPECT_TRUE(d.recs.empty() && d.gvs.empty());
  }

  // A paused database answers DbOffline, and sends again once resumed. The
  // store watcher carries both requests out, after the calls return.
  ASSERT_FALSE(in_.PauseSync(1, kDb));
  waitDeltas(app(), server(), sgReq(),
             [](const deltas& d) { return yerror::IDOf(d.err) == ifc::ErrDbOffline.ID; });
  for (const ifc::DeltaReq& req : {dataReq({{prefix(kA), {}}}), sgReq()}) {
    SCOPED_TRACE(req.Name());
    deltas d = getDeltas(app(), server(), req);
    EXPECT_EQ(yerror::IDOf(d.err), ifc::ErrDbOffline.ID) << errText(d.err);
    EXPECT_TRUE(d.recs.empty() && d.gvs.empty());
  }
  ASSERT_FALSE(in_.ResumeSync(1, kDb));
  deltas again = waitDeltas(app(), server(), dataReq({{prefix(kA), {}}, {prefix(kB), {}}}),
                            [](const deltas& d) { return !d.err; });
  ASSERT_FALSE(again.err) << again.err.ToString();
  EXPECT_EQ(labels(again), all);
}

TEST_F(SyncInstanceTest, SyncgroupAndBlobMethodsCheckTheirCallers) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  tsapi::SyncgroupSpec changed = spec();
  changed.Description = "changed";
  struct {
    const char* name;
    std::function<base::Error()> run;
    std::string wantId;  // empty: success
  } cases[] = {
      // The syncgroup's own permissions: Read to look, Admin to change.
      {"reader reads the spec", [&] { return db(reader_).GetSyncgroupSpec(reader_, kSg).error(); },
       ""},
      {"reader reads the members",
       [&] { return db(reader_).GetSyncgroupMembers(reader_, kSg).error(); }, ""},
      {"outsider reads the spec",
       [&] { return db(outsider_).GetSyncgroupSpec(outsider_, kSg).error(); },
       yerror::ErrNoAccess.ID},
      {"outsider reads the members",
       [&] { return db(outsider_).GetSyncgroupMembers(outsider_, kSg).error(); },
       yerror::ErrNoAccess.ID},
      {"reader changes the spec",
       [&] { return db(reader_).SetSyncgroupSpec(reader_, kSg, changed, ""); },
       yerror::ErrNoAccess.ID},
      // Creating needs Read on every collection shared: the reader may not
      // read b.
      {"reader shares a collection it cannot read",
       [&] {
         return db(reader_).CreateSyncgroup(reader_, {kApp, "sg2"}, spec(), {});
       },
       yerror::ErrNoAccess.ID},
      // Blob methods: Write to make or change a blob, Read to look at one.
      {"reader creates a blob", [&] { return db(reader_).CreateBlob(reader_).error(); },
       yerror::ErrNoAccess.ID},
      {"stranger asks a blob's size",
       [&] { return db(stranger_).GetBlobSize(stranger_, "nosuchblob").error(); },
       yerror::ErrNoAccess.ID},
      {"the application changes the spec",
       [&] { return db(app()).SetSyncgroupSpec(app(), kSg, changed, ""); }, ""},
  };
  for (const auto& c : cases) {
    base::Error err = c.run();
    EXPECT_EQ(yerror::IDOf(err), c.wantId) << c.name << ": " << errText(err);
  }
  auto got = db(reader_).GetSyncgroupSpec(reader_, kSg);
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ(std::get<0>(*got).Description, "changed");

  // A committed blob is read from an offset; a negative offset is refused.
  auto br = db(app()).CreateBlob(app());
  ASSERT_TRUE(br.ok()) << br.error().ToString();
  auto putCall = db(app()).PutBlob(app(), *br);
  ASSERT_TRUE(putCall.ok()) << putCall.error().ToString();
  const std::string data = "hello";
  ASSERT_FALSE((*putCall)->SendStream().Send(y42::ydl::Bytes(data.begin(), data.end())));
  ASSERT_FALSE((*putCall)->CloseSend());
  ASSERT_FALSE((*putCall)->Finish());
  ASSERT_FALSE(db(app()).CommitBlob(app(), *br));
  for (int64_t offset : {int64_t{1}, int64_t{-1}}) {
    SCOPED_TRACE(offset);
    auto getCall = db(app()).GetBlob(app(), *br, offset);
    ASSERT_TRUE(getCall.ok()) << getCall.error().ToString();
    std::string read;
    while ((*getCall)->RecvStream().Advance()) {
      const y42::ydl::Bytes& b = (*getCall)->RecvStream().Value();
      read.append(b.begin(), b.end());
    }
    base::Error err = (*getCall)->Finish();
    if (offset < 0) {
      EXPECT_EQ(yerror::IDOf(err), yerror::ErrBadArg.ID) << errText(err);
      EXPECT_EQ(read, "");
    } else {
      EXPECT_FALSE(err) << errText(err);
      EXPECT_EQ(read, "ello");
    }
  }
}

TEST_F(SyncInstanceTest, RestartOnTheSameDirectoriesBringsStateLogAndMountBack) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  const deltas sgLog = getDeltas(app(), server(), sgReq());
  ASSERT_FALSE(sgLog.err) << sgLog.err.ToString();
  const ifc::DeltaReq all = dataReq({{prefix(kA), {}}, {prefix(kB), {}}});

  // A call made while the instance is suspended is answered once it goes on.
  ASSERT_FALSE(in_.Suspend(1));
  deltas whileStopped;
  std::thread caller([&] { whileStopped = getDeltas(app(), server(), sgReq()); });
  ASSERT_FALSE(in_.Continue(1));
  caller.join();
  ASSERT_FALSE(whileStopped.err) << whileStopped.err.ToString();
  EXPECT_EQ(whileStopped.recs, sgLog.recs);

  // A clean stop, then a kill: each time the instance comes back on its
  // directories, mounted again under its name (Start waits for that).
  struct {
    const char* name;
    std::function<void()> stop;
  } cases[] = {
      {"stopped",
       [&] {
         int status = in_.Stop(1);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
       }},
      {"killed", [&] { in_.Kill(1); }},
  };
  std::string row = "k5";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = server();
    c.stop();
    ASSERT_FALSE(in_.Running(1));
    base::Error err = in_.Start(1);
    ASSERT_FALSE(err) << err.ToString();
    EXPECT_NE(server(), before);

    auto ids = db(app()).ListSyncgroups(app());
    ASSERT_TRUE(ids.ok()) << ids.error().ToString();
    EXPECT_EQ(*ids, (std::vector<tsapi::Id>{kSg}));
    deltas sg = getDeltas(app(), server(), sgReq());
    ASSERT_FALSE(sg.err) << sg.err.ToString();
    EXPECT_EQ(sg.recs, sgLog.recs);
    // What it told of its logs before it stopped it tells still; it may
    // tell of numbers past its last record that it will not hand out.
    EXPECT_TRUE(tellsAtLeast(sg.gvs, sgLog.gvs))
        << ::testing::PrintToString(sg.gvs) << " after " << ::testing::PrintToString(sgLog.gvs);
    deltas d = getDeltas(app(), server(), all);
    ASSERT_FALSE(d.err) << d.err.ToString();
    ASSERT_GE(d.recs.size(), full_.recs.size());
    EXPECT_EQ(std::vector<ifc::LogRec>(d.recs.begin(), d.recs.begin() + full_.recs.size()),
              full_.recs);

    // The generations go on past every one handed out before.
    const uint64_t last = d.recs.back().Metadata.Gen;
    ASSERT_FALSE(put(kA, row, "again"));
    deltas more = waitDeltas(app(), server(), all,
                             [&](const deltas& x) { return x.recs.size() > d.recs.size(); });
    ASSERT_EQ(more.recs.size(), d.recs.size() + 1);
    EXPECT_EQ(label(more.recs.back().Metadata.ObjId), "a/" + row);
    EXPECT_GT(more.recs.back().Metadata.Gen, last);
    row = "k6";
  }
}

// An independent reader (plyvel, over the leveldb library) finds, in a
// stopped instance's database store, the log, version-graph node, head and
// batch keys of what GetDeltas sent, in the byte layout that other builds
// read: parts joined by 0xfe, devices and batches in decimal, generations
// in 16 hex digits.
TEST_F(SyncInstanceTest, AStoppedInstancesStoreHoldsTheSyncKeys) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  const deltas sg = getDeltas(app(), server(), sgReq());
  ASSERT_FALSE(sg.err) << sg.err.ToString();
  ASSERT_EQ(sg.recs.size(), 1u);
  const int status = in_.Stop(1);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // Every key under "y" of each leveldb store under the root directory, as
  // "<store directory relative to the root> <key in hex>".
  base::testing::ChildResult r = base::testing::RunChild(
      "/usr/bin/python3", {"-c",
                           "import os, sys, plyvel\n"
                           "root = sys.argv[1]\n"
                           "for d, _, files in sorted(os.walk(root)):\n"
                           "    if 'CURRENT' not in files: continue\n"
                           "    db = plyvel.DB(d, create_if_missing=False)\n"
                           "    for k in db.iterator(prefix=b'y', include_value=False):\n"
                           "        print(os.path.relpath(d, root), k.hex())\n"
                           "    db.close()\n",
                           in_.RootDir(1)});
  ASSERT_EQ(r.status, 0);

  // The keys written here, built part by part.
  const std::string sep = "\xfe";
  const std::string sgoid = "y" + sep + "s" + sep + ysync::SgIdToGid(kDb, kSg);
  auto gen16 = [](uint64_t gen) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen));
    return std::string(buf);
  };
  std::set<std::string> want;
  std::vector<ifc::LogRec> recs = full_.recs;
  recs.push_back(sg.recs[0]);
  for (const ifc::LogRec& rec : recs) {
    const ifc::LogRecMetadata& m = rec.Metadata;
    const std::string log = m.ObjId == sgoid ? sgoid : "d";
    want.insert("y" + sep + "l" + sep + log + sep + std::to_string(m.Id) + sep + gen16(m.Gen));
    want.insert("y" + sep + "a" + sep + m.ObjId + sep + m.CurVers);
    want.insert("y" + sep + "b" + sep + m.ObjId);
    if (m.BatchId != 0) want.insert("y" + sep + "c" + sep + std::to_string(m.BatchId));
  }
  // What the reader found of those kinds in the database's store; the
  // top-level store holds the device record under "y" alone.
  std::set<std::string> got;
  std::vector<std::string> top;
  for (const std::string& line : r.lines) {
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    std::string key;
    for (size_t i = space + 1; i + 1 < line.size(); i += 2) {
      key += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    if (!line.starts_with("apps/")) {
      top.push_back(line.substr(0, space) + " " + key);
    } else if (key.size() > 2 && key[1] == sep[0] &&
               std::string("abcl").find(key[2]) != std::string::npos) {
      got.insert(key);
    }
  }
  EXPECT_EQ(top, std::vector<std::string>{"leveldb y"});
  EXPECT_EQ(got, want);
}

// What the instance knows of a remote device's data, as a sync with a peer
// leaves it in the database's stored sync state, comes back at start-up and
// shapes the answer: here it knows device 77 under collection a ("a") and
// under a's rows k3 ("abcd"); the initiator asks for a's rows k* ("ab") and
// k1 ("abc"). Its "ab" covers its "abc"; the instance's "a" covers "ab" and
// lends it its vector; "abcd" lies inside "ab" and is answered on its own.
TEST_F(SyncInstanceTest, StoredRemoteKnowledgeCoversAndNestsPrefixes) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  const std::string a = prefix(kA), ab = a + "k", abc = a + "k1", abcd = a + "k3";
  constexpr uint64_t kRemote = 77;
  const int status = in_.Stop(1);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // The database's own store: the leveldb directory under apps/.
  std::string dbDir;
  uint64_t mark = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(in_.RootDir(1) + "/apps")) {
    if (e.is_directory() && e.path().filename() == "leveldb") dbDir = e.path().string();
  }
  ASSERT_FALSE(dbDir.empty());
  {
    auto st = store::util::OpenStore("leveldb", dbDir, {});
    ASSERT_TRUE(st.ok()) << st.error().ToString();
    ysync::DbSyncState ds;
    ds.GenVecs = {{a, {{kRemote, 2}}}, {abcd, {{kRemote, 3}}}};
    base::Error err = store::RunInTransaction(
        *st, [&](store::Transaction& tx) { return ysync::putDbSyncState(app(), tx, ds); });
    ASSERT_FALSE(err) << err.ToString();
    base::Result<uint64_t> m = ysync::getGenMark(app(), **st, ysync::kDataLogPrefix);
    ASSERT_TRUE(m.ok()) << m.error().ToString();
    mark = *m;
    ASSERT_FALSE((*st)->Close());
  }
  base::Error err = in_.Start(1);
  ASSERT_FALSE(err) << err.ToString();

  deltas d =
      getDeltas(app(), server(), dataReq({{ab, {}}, {abc, {{device_, genOf(full_, "a/k1")}}}}));
  ASSERT_FALSE(d.err) << d.err.ToString();
  EXPECT_EQ(labels(d), std::vector<std::string>{"a/k3"});
  // This device as far as it may have told before the stop: its last
  // record, or the generation mark past what it reserved.
  const uint64_t told = std::max(full_.recs.back().Metadata.Gen, mark);
  EXPECT_EQ(d.gvs, (std::vector<ifc::Knowledge>{{{ab, {{kRemote, 2}, {device_, told}}},
                                                 {abcd, {{kRemote, 3}, {device_, told}}}}}));
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
