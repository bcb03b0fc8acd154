#include "x/ref/services/tidestore/ysync/responder.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/fatal.h"
#include "base/log_limit.h"
#include "platform/log_service.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
using testing::deltasCall;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;

constexpr uint64_t X = 7, Y = 8, kInitiator = 9;
const std::string P1 = "root:app,p1\xfe", P2 = "root:app,p2\xfe";

// An engine store that fails every read past a budget, so that a reader
// walking a huge range key by key ends at once with an error.
class readBudgetStore final : public store::Store {
 public:
  readBudgetStore() : in_(*store::util::OpenStore("memstore", "", {.CreateIfMissing = true})) {}

  base::Error Get(std::string_view key, std::string* value) override {
    if (base::Error err = spend()) return err;
    return in_->Get(key, value);
  }
  std::shared_ptr<store::Stream> Scan(std::string_view start, std::string_view limit) override {
    if (base::Error err = spend()) return std::make_shared<failedStream>(err);
    return in_->Scan(start, limit);
  }
  base::Error Put(std::string_view key, std::string_view value) override {
    return in_->Put(key, value);
  }
  base::Error Delete(std::string_view key) override { return in_->Delete(key); }
  base::Error Close() override { return in_->Close(); }
  std::shared_ptr<store::Snapshot> NewSnapshot() override { return in_->NewSnapshot(); }
  std::shared_ptr<store::Transaction> NewTransaction() override { return in_->NewTransaction(); }

  // Reads of the store itself still allowed.
  std::atomic<int64_t> budget{INT64_MAX};

 private:
  class failedStream final : public store::Stream {
   public:
    explicit failedStream(base::Error err) : err_(std::move(err)) {}
    bool Advance() override { return false; }
    void Cancel() override {}
    base::Error Err() override { return err_; }
    std::string_view Key(std::string*) override { base::Fatal("nothing staged"); }
    std::string_view Value(std::string*) override { base::Fatal("nothing staged"); }

   private:
    const base::Error err_;
  };
  base::Error spend() {
    if (budget.fetch_sub(1) > 0) return base::Error();
    return base::NewError("past the read budget of the test");
  }

  const std::shared_ptr<store::Store> in_;
};

// A hand-built data log on a database with syncgroup "a" over p1 and p2
// (readable by the reader) and "b" over p1 (readable by nobody).
class ResponderTest : public testing::EngineTest {
 protected:
  ResponderTest() { dbInner = budget; }
  void SetUp() override {
    EngineTest::SetUp();
    ga = AddSyncgroup("a", {{"root:app", "p1"}, {"root:app", "p2"}}, testing::ReaderPerms());
    gb = AddSyncgroup("b", {{"root:app", "p1"}}, testing::access::Permissions());
  }
  // Device dev's record gen at pos, of a row under prefix (its value is the
  // row's name).
  void Rec(uint64_t dev, uint64_t gen, uint64_t pos, const std::string& prefix,
           const std::string& row, uint8_t type = ifc::kNodeRec, bool del = false) {
    LocalLogRec r;
    r.Metadata.Id = dev;
    r.Metadata.Gen = gen;
    r.Metadata.RecType = type;
    r.Metadata.ObjId = prefix.empty() ? row : "r\xfe" + prefix + row;
    r.Metadata.CurVers = "v" + std::to_string(gen);
    r.Metadata.Delete = del;
    r.Pos = pos;
    ASSERT_FALSE(store::RunInTransaction(
        st, [&](store::Transaction& tx) { return putLogRec(Ctx(), tx, "d", r); }));
    ASSERT_FALSE(
        st->inner()->Put(swatch::internal::makeAtVersionKey(r.Metadata.ObjId, r.Metadata.CurVers),
                         *y42::yom::Encode(row)));
  }
  base::Result<ifc::DeltaFinalResp> Data(deltasCall& call, ifc::Knowledge gvs,
                                         std::set<GroupId> sgs = {},
                                         const responderLimits& limits = {}) {
    if (sgs.empty()) sgs = {ga};
    ifc::DeltaReq req = ifc::DeltaReqData{{.DbId = dbId, .SgIds = sgs, .Gvs = std::move(gvs)}};
    return serveDeltas(Ctx(), *s, call, req, tidestoreIdToName(kInitiator), limits);
  }
  // The (device, generation) of each record sent, in order.
  static std::vector<std::pair<uint64_t, uint64_t>> Sent(const deltasCall& call) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const ifc::LogRec& r : call.recs) out.emplace_back(r.Metadata.Id, r.Metadata.Gen);
    return out;
  }
  static std::string Text(const base::Error& err) { return err ? err.ToString() : ""; }

  std::shared_ptr<readBudgetStore> budget = std::make_shared<readBudgetStore>();
  GroupId ga, gb;
};

TEST_F(ResponderTest, SendsWhatTheInitiatorLacksInLogOrder) {
  // X up to 12: odd generations under p1, even under p2, 11 under neither;
  // Y 1 and 2 under p1; the initiator's own records under p1. Positions
  // interleave the devices.
  uint64_t pos = 0;
  for (uint64_t g = 1; g <= 12; ++g) {
    Rec(X, g, pos++, g == 11 ? "root:app,q\xfe" : (g % 2 ? P1 : P2), "x" + std::to_string(g));
    if (g == 6) Rec(Y, 1, pos++, P1, "y1");
    if (g == 8) Rec(kInitiator, 1, pos++, P1, "i1");
  }
  Rec(Y, 2, pos++, P1, "", ifc::kLinkRec);
  Rec(X, 13, pos++, P1, "x13");  // past the responder's vector: not sent
  ASSERT_FALSE(s->syncState().putDbGenInfoRemote(
      Ctx(), dbId, false, {{P1, {{X, 12}, {Y, 2}, {kInitiator, 1}}}, {P2, {{X, 12}}}}));
  deltasCall call;
  auto fin = Data(call, {{P1, {{X, 5}}}, {P2, {{X, 10}}}});
  ASSERT_TRUE(fin.ok()) << fin.error().ToString();
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(Sent(call), (std::vector<P>{{Y, 1}, {X, 7}, {X, 9}, {X, 12}, {Y, 2}}));
  // Values travel with node records only.
  std::string v;
  ASSERT_FALSE(call.recs[1].Value.ToValue(&v));
  EXPECT_EQ(v, "x7");
  EXPECT_TRUE(call.recs.back().Value.IsNil());
  ASSERT_EQ(call.gvs.size(), 1u);
  EXPECT_EQ(call.gvs[0], (ifc::Knowledge{{P1, {{X, 12}, {Y, 2}, {kInitiator, 1}, {s->id(), 0}}},
                                         {P2, {{X, 12}, {s->id(), 0}}}}));
}

// A walk that finds nothing to send for the quiet bound ends the answer
// with the knowledge of what it covered; the initiator's next request goes
// on from there. Answering at every chance (a quiet bound of zero), the
// parts add up to the whole answer: each record once, and never a claim on
// a record the initiator was not sent.
TEST_F(ResponderTest, AQuietWalkIsAnsweredInPartsThatAddUpToTheWhole) {
  // X up to 40: one in four under p1, one in four under p2, the rest under
  // a collection not asked for; Y under p1 now and then; the initiator's
  // own records among them.
  const std::string q = "root:app,q\xfe";
  uint64_t pos = 0;
  std::map<std::pair<uint64_t, uint64_t>, std::string> under;  // (dev, gen) -> prefix
  auto add = [&](uint64_t dev, uint64_t gen, const std::string& prefix) {
    Rec(dev, gen, pos++, prefix, std::to_string(dev) + "-" + std::to_string(gen));
    under[{dev, gen}] = prefix;
  };
  for (uint64_t g = 1; g <= 40; ++g) {
    add(X, g, g % 4 == 0 ? P1 : g % 4 == 1 ? P2 : q);
    if (g % 8 == 0) add(Y, g / 8, P1);
    if (g == 20) add(kInitiator, 1, P1);
  }
  ASSERT_FALSE(s->syncState().putDbGenInfoRemote(
      Ctx(), dbId, false,
      {{P1, {{X, 40}, {Y, 5}, {kInitiator, 1}}}, {P2, {{X, 40}}}, {q, {{X, 40}}}}));
  const ifc::Knowledge asked = {{P1, {{X, 5}}}, {P2, {{X, 10}}}};
  deltasCall whole;
  ASSERT_TRUE(Data(whole, asked).ok());
  ASSERT_EQ(whole.gvs.size(), 1u);

  using P = std::pair<uint64_t, uint64_t>;
  ifc::Knowledge known = asked;
  std::vector<P> got;
  int parts = 0;
  for (; parts < 100; ++parts) {
    deltasCall call;
    base::Result<ifc::DeltaFinalResp> fin = Data(call, known, {}, {.quiet = base::Duration()});
    ASSERT_TRUE(fin.ok()) << Text(fin.error());
    ASSERT_EQ(call.gvs.size(), 1u) << "part " << parts;
    for (const auto& r : Sent(call)) got.push_back(r);
    const ifc::Knowledge before = known;
    for (const auto& [p, v] : call.gvs[0]) {
      for (const auto& [dev, gen] : v) known[p][dev] = std::max(known[p][dev], gen);
    }
    // What the initiator now counts as held it was sent, or held before.
    for (const auto& [rec, p] : under) {
      if (p == q || rec.first == kInitiator) continue;
      uint64_t credited = known.contains(p) ? known[p][rec.first] : 0;
      uint64_t held =
          asked.contains(p) && asked.at(p).contains(rec.first) ? asked.at(p).at(rec.first) : 0;
      if (rec.second <= credited && rec.second > held) {
        EXPECT_NE(std::find(got.begin(), got.end(), rec), got.end())
            << "part " << parts << " claims (" << rec.first << ", " << rec.second << ") under " << p
            << " unsent";
      }
    }
    if (call.gvs[0] == whole.gvs[0]) break;
    ASSERT_NE(known, before) << "part " << parts << " made no progress";
  }
  EXPECT_GT(parts, 10) << "the walk was not answered in parts";
  EXPECT_EQ(got, Sent(whole)) << "the parts did not add up to the whole answer";
}

TEST_F(ResponderTest, NestedPrefixes) {
  // The initiator's "ab" covers its "abc"; the responder's "a" covers "ab",
  // and its "abcd" lies inside "ab" and is answered separately.
  const std::string a = P1 + "a", ab = P1 + "ab", abc = P1 + "abc", abcd = P1 + "abcd";
  Rec(X, 1, 0, P1, "ab1");
  Rec(X, 2, 1, P1, "abcd2");
  Rec(X, 3, 2, P1, "b3");
  ASSERT_FALSE(
      s->syncState().putDbGenInfoRemote(Ctx(), dbId, false, {{a, {{X, 2}}}, {abcd, {{X, 3}}}}));
  deltasCall call;
  auto fin = Data(call, {{ab, {}}, {abc, {{X, 1}}}});
  ASSERT_TRUE(fin.ok()) << fin.error().ToString();
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(Sent(call), (std::vector<P>{{X, 1}, {X, 2}}));
  ASSERT_EQ(call.gvs.size(), 1u);
  EXPECT_EQ(call.gvs[0],
            (ifc::Knowledge{{ab, {{X, 2}, {s->id(), 0}}}, {abcd, {{X, 3}, {s->id(), 0}}}}));
}

TEST_F(ResponderTest, UncoveredPrefixGetsThisDeviceAlone) {
  EXPECT_EQ(s->syncState().reserveGenAndPosInDbLog(Ctx(), dbId, "", 4).first, 1u);
  ASSERT_FALSE(s->syncState().checkptLocalGen(Ctx(), dbId, {}));
  deltasCall call;
  ASSERT_TRUE(Data(call, {{P2, {}}}).ok());
  EXPECT_EQ(call.gvs.at(0), (ifc::Knowledge{{P2, {{s->id(), 4}}}}));
}

TEST_F(ResponderTest, Refusals) {
  Rec(X, 1, 0, P1, "x1");
  ASSERT_FALSE(s->syncState().putDbGenInfoRemote(Ctx(), dbId, false, {{P1, {{X, 1}}}}));
  struct {
    const char* name;
    std::function<base::Error(deltasCall&)> run;
    const char* wantId;
    const char* text;
  } cases[] = {
      {"outsider: every syncgroup left out",
       [&](deltasCall& c) {
         return Data(c, {{P1, {}}}).error();
       },
       "yx/y42/yerror.Internal", "empty initiator generation vectors"},
      {"prefix outside the syncgroups",
       [&](deltasCall& c) {
         return Data(c, {{"root:app,q\xfe", {}}}).error();
       },
       "yx/y42/yerror.Internal", "empty initiator generation vectors"},
      {"unknown database",
       [&](deltasCall& c) {
         ifc::DeltaReq req =
             ifc::DeltaReqData{{.DbId = {"root:app", "nodb"}, .SgIds = {ga}, .Gvs = {{P1, {}}}}};
         return s->GetDeltas(Ctx(), c, req, "9").error();
       },
       "yx/y42/yerror.NoExist", ""},
      {"syncgroup key of the wrong shape",
       [&](deltasCall& c) {
         ifc::DeltaReq req = ifc::DeltaReqSgs{{.DbId = dbId, .Gvs = {{"y\xfes", {}}}}};
         return s->GetDeltas(Ctx(), c, req, "9").error();
       },
       "yx/y42/yerror.Internal", "invalid sgoid"},
  };
  for (const auto& c : cases) {
    deltasCall call(std::string(c.name).starts_with("outsider") ? false : true);
    base::Error err = c.run(call);
    EXPECT_EQ(y42::yerror::IDOf(err), c.wantId) << c.name << ": " << Text(err);
    EXPECT_NE(Text(err).find(c.text), std::string::npos) << c.name << ": " << Text(err);
    EXPECT_TRUE(call.recs.empty() && call.gvs.empty()) << c.name;
  }
  s->syncState().updateInMemoryPauseSt(Ctx(), dbId, true);
  deltasCall call;
  EXPECT_EQ(y42::yerror::IDOf(Data(call, {{P1, {}}}).error()), ifc::ErrDbOffline.ID);
}

TEST_F(ResponderTest, BadRecordsAndSendsEndTheExchange) {
  // Records that came from a peer in a bad shape fail the request after
  // what was sent before them.
  struct {
    const char* name;
    std::function<void()> bad;
    const char* text;
  } cases[] = {
      {"unknown record type", [&] { Rec(Y, 2, 1, P1, "y2", /*type=*/5); }, "unknown record type"},
      {"object id of one part", [&] { Rec(Y, 2, 1, "", "norow"); }, "invalid object id"},
      {"empty version",
       [&] {
         LocalLogRec r;
         r.Metadata.Id = Y;
         r.Metadata.Gen = 2;
         r.Metadata.ObjId = "r\xfe" + P1 + "y2";
         r.Pos = 1;
         ASSERT_FALSE(store::RunInTransaction(
             st, [&](store::Transaction& tx) { return putLogRec(Ctx(), tx, "d", r); }));
       },
       "empty version"},
  };
  ASSERT_FALSE(s->syncState().putDbGenInfoRemote(Ctx(), dbId, false, {{P1, {{Y, 2}}}}));
  Rec(Y, 1, 0, P1, "y1");
  for (const auto& c : cases) {
    c.bad();
    deltasCall call;
    base::Error err = Data(call, {{P1, {}}}).error();
    EXPECT_EQ(y42::yerror::IDOf(err), y42::yerror::ErrInternal.ID) << c.name;
    EXPECT_NE(Text(err).find(c.text), std::string::npos) << c.name << ": " << Text(err);
    EXPECT_EQ(call.recs.size(), 1u) << c.name;
    EXPECT_TRUE(call.gvs.empty()) << c.name;
  }
  Rec(X, 1, 0, P1, "x1");
  {
    deltasCall call;
    call.sendOk = 0;
    call.sendErr = y42::yerror::ErrCanceled.New(Ctx());
    base::Error err = Data(call, {{P1, {}}}).error();
    EXPECT_EQ(y42::yerror::IDOf(err), y42::yerror::ErrCanceled.ID) << Text(err);
  }
}

// This device is the authority on its own log: an initiator that credits
// it with more than it has told was misled, and gets every record of its.
TEST_F(ResponderTest, AClaimOnThisDeviceBeyondItsLogGetsTheWholeLog) {
  const uint64_t me = s->id();
  for (uint64_t g = 1; g <= 3; ++g) Rec(me, g, g - 1, P1, "m" + std::to_string(g));
  s->syncState().reserveGenAndPosInDbLog(Ctx(), dbId, "", 3);
  ASSERT_FALSE(s->syncState().checkptLocalGen(Ctx(), dbId, {}));
  using P = std::pair<uint64_t, uint64_t>;
  struct {
    uint64_t claim;
    std::vector<P> want;
  } cases[] = {
      {UINT64_MAX - 1, {{me, 1}, {me, 2}, {me, 3}}},
      {4, {{me, 1}, {me, 2}, {me, 3}}},
      {3, {}},
      {1, {{me, 2}, {me, 3}}},
  };
  for (const auto& c : cases) {
    deltasCall call;
    ASSERT_TRUE(Data(call, {{P1, {{me, c.claim}}}}).ok());
    EXPECT_EQ(Sent(call), c.want) << c.claim;
    EXPECT_EQ(call.gvs.at(0).at(P1).at(me), 3u) << c.claim;
  }
}

// A request is looked at only within the bound on syncgroups, and one
// refused for what it names is logged in one line, within the limit on
// lines about failing peers, whatever it names.
TEST_F(ResponderTest, RefusedRequestsAreLoggedOnceWithinTheLimit) {
  auto service = std::make_shared<platform::RecordingLogService>();
  platform::SetLogServiceForTest(service);
  struct restore {
    ~restore() { platform::SetLogServiceForTest(nullptr); }
  } r;
  y42::context::Ptr ctx = y42::context::WithLogger(Ctx(), x::lib::ylog::Log());
  auto errorLines = [&] {
    std::vector<std::string> out;
    for (const auto& e : service->Entries()) {
      if (e.priority == 6) out.push_back(e.text);
    }
    return out;
  };
  std::set<GroupId> unknown;
  for (size_t i = 0; unknown.size() < maxSyncgroupsPerDatabase; ++i) {
    unknown.insert(GroupId("g" + std::to_string(i)));
  }
  std::set<GroupId> tooMany = unknown;
  tooMany.insert(ga);
  ifc::Knowledge sgVecs;
  for (const GroupId& g : tooMany) sgVecs[sgOID(g)] = {};
  struct {
    const char* name;
    ifc::DeltaReq req;
    const char* wantId;
  } cases[] = {
      {"data, every syncgroup unknown",
       ifc::DeltaReqData{{.DbId = dbId, .SgIds = unknown, .Gvs = {{P1, {}}}}},
       "yx/y42/yerror.Internal"},
      {"data, too many syncgroups",
       ifc::DeltaReqData{{.DbId = dbId, .SgIds = tooMany, .Gvs = {{P1, {}}}}},
       "yx/y42/yerror.BadArg"},
      {"syncgroups, too many", ifc::DeltaReqSgs{{.DbId = dbId, .Gvs = sgVecs}},
       "yx/y42/yerror.BadArg"},
  };
  // The limit's window is the clock's: the lines are counted over all the
  // calls.
  base::Time start = base::Now();
  for (const auto& c : cases) {
    constexpr int kCalls = 3 * base::LogLimit::kPerSecond;
    for (int i = 0; i < kCalls; ++i) {
      deltasCall call(false);
      base::Error err = s->GetDeltas(ctx, call, c.req, std::string(100000, 'i')).error();
      ASSERT_EQ(y42::yerror::IDOf(err), c.wantId) << c.name << ": " << Text(err);
      EXPECT_TRUE(call.recs.empty() && call.gvs.empty()) << c.name;
    }
  }
  auto seconds = (base::Now().Sub(start) / base::Second) + 1;
  std::vector<std::string> lines = errorLines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<size_t>((base::LogLimit::kPerSecond + 1) * seconds));
  for (const std::string& l : lines) EXPECT_LE(l.size(), 512u) << l;
}

TEST_F(ResponderTest, HugeGenerationsCostWhatIsStored) {
  // Generations in the vectors near 2^64 read only the stored records: a
  // few reads each, far within the budget.
  Rec(X, 1, 0, P1, "x1");
  Rec(X, (uint64_t{1} << 63) + 1, 1, P1, "xbig");
  ASSERT_FALSE(s->syncState().putDbGenInfoRemote(Ctx(), dbId, false, {{P1, {{X, UINT64_MAX}}}}));
  budget->budget = 1000;
  deltasCall call;
  base::Result<ifc::DeltaFinalResp> all = Data(call, {{P1, {{X, 0}}}});
  ASSERT_TRUE(all.ok()) << Text(all.error());
  EXPECT_EQ(call.recs.size(), 2u);
  deltasCall none;
  base::Result<ifc::DeltaFinalResp> past = Data(none, {{P1, {{X, uint64_t{1} << 63}}}});
  ASSERT_TRUE(past.ok()) << Text(past.error());
  EXPECT_EQ(none.recs.size(), 1u);
}

TEST_F(ResponderTest, SyncgroupRequest) {
  // Each readable syncgroup's own log; b is refused, an unknown one left out.
  for (const GroupId& g : {ga, gb}) {
    LocalLogRec r;
    r.Metadata.Id = s->id();
    r.Metadata.Gen = 1;
    r.Metadata.ObjId = sgOID(g);
    r.Metadata.CurVers = "v1";
    ASSERT_FALSE(store::RunInTransaction(
        st, [&](store::Transaction& tx) { return putLogRec(Ctx(), tx, sgOID(g), r); }));
    s->syncState().reserveGenAndPosInDbLog(Ctx(), dbId, sgOID(g), 1);
    ASSERT_FALSE(s->syncState().checkptLocalGen(Ctx(), dbId, {g}));
  }
  deltasCall call;
  ifc::DeltaReq req = ifc::DeltaReqSgs{
      {.DbId = dbId, .Gvs = {{sgOID(ga), {}}, {sgOID(gb), {}}, {sgOID(GroupId("zz")), {}}}}};
  auto fin = s->GetDeltas(Ctx(), call, req, "9");
  ASSERT_TRUE(fin.ok()) << fin.error().ToString();
  ASSERT_EQ(call.recs.size(), 1u);
  EXPECT_EQ(call.recs[0].Metadata.ObjId, sgOID(ga));
  ifc::Syncgroup sg;
  ASSERT_FALSE(call.recs[0].Value.ToValue(&sg));
  EXPECT_EQ(sg.Id.Name, "a");
  EXPECT_EQ(call.gvs.at(0), (ifc::Knowledge{{sgOID(ga), {{s->id(), 1}}}}));
  EXPECT_TRUE(fin->SgPriorities.empty()) << "a syncgroup exchange carries no priorities";
}

// A syncgroup request answered at every chance: each part covers what it
// claims, the syncgroups not yet walked are left out of it, and the parts
// add up to the whole answer.
TEST_F(ResponderTest, ASyncgroupRequestIsAnsweredInPartsToo) {
  const GroupId gc = AddSyncgroup("c", {{"root:app", "p3"}}, testing::ReaderPerms());
  using P = std::pair<uint64_t, uint64_t>;
  uint64_t pos = 0;
  for (const GroupId& g : {ga, gc}) {
    for (uint64_t gen = 1; gen <= 3; ++gen) {
      for (uint64_t dev : {s->id(), X}) {
        LocalLogRec r;
        r.Metadata.Id = dev;
        r.Metadata.Gen = gen;
        r.Metadata.ObjId = sgOID(g);
        r.Metadata.CurVers = "v1";
        r.Pos = pos++;
        ASSERT_FALSE(store::RunInTransaction(
            st, [&](store::Transaction& tx) { return putLogRec(Ctx(), tx, sgOID(g), r); }));
      }
    }
    s->syncState().reserveGenAndPosInDbLog(Ctx(), dbId, sgOID(g), 3);
    ASSERT_FALSE(s->syncState().checkptLocalGen(Ctx(), dbId, {g}));
  }
  ASSERT_FALSE(s->syncState().putDbGenInfoRemote(Ctx(), dbId, true,
                                                 {{sgOID(ga), {{X, 3}}}, {sgOID(gc), {{X, 3}}}}));
  auto request = [&](deltasCall& call, const ifc::Knowledge& gvs, const responderLimits& limits) {
    ifc::DeltaReq req = ifc::DeltaReqSgs{{.DbId = dbId, .Gvs = gvs}};
    return serveDeltas(Ctx(), *s, call, req, "9", limits);
  };
  const ifc::Knowledge asked = {{sgOID(ga), {{X, 1}}}, {sgOID(gc), {}}};
  deltasCall whole;
  ASSERT_TRUE(request(whole, asked, {}).ok());
  ASSERT_EQ(whole.gvs.size(), 1u);
  ASSERT_EQ(Sent(whole).size(), 11u);

  ifc::Knowledge known = asked;
  std::vector<P> got;
  int parts = 0;
  for (; parts < 20; ++parts) {
    deltasCall call;
    ASSERT_TRUE(request(call, known, {.quiet = base::Duration()}).ok());
    ASSERT_EQ(call.gvs.size(), 1u);
    for (const ifc::LogRec& r : call.recs) {
      got.emplace_back(r.Metadata.Id, r.Metadata.Gen);
      // Nothing of a syncgroup the part leaves out, nothing past its claim.
      ASSERT_TRUE(call.gvs[0].contains(r.Metadata.ObjId)) << "part " << parts;
      EXPECT_LE(r.Metadata.Gen, call.gvs[0].at(r.Metadata.ObjId).at(r.Metadata.Id))
          << "part " << parts;
    }
    for (const auto& [oid, v] : call.gvs[0]) {
      for (const auto& [dev, gen] : v) known[oid][dev] = std::max(known[oid][dev], gen);
    }
    if (call.gvs[0] == whole.gvs[0]) break;
  }
  EXPECT_GT(parts, 2) << "the walk was not answered in parts";
  std::sort(got.begin(), got.end());
  std::vector<P> want = Sent(whole);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "the parts did not add up to the whole answer";
}

TEST_F(ResponderTest, DataExchangeEndsWithThisStoresPriorities) {
  // a has a priority record here, b none: only a's is told.
  ifc::SgPriority pa{.DevType = 1, .Distance = 1.5f, .ServerTime = base::FromUnix(1000, 0)};
  ASSERT_FALSE(s->BlobStore()->SetPerSyncgroup(Ctx(), ga, {.Priority = pa}));
  Rec(X, 1, 0, P1, "x1");
  ASSERT_FALSE(s->syncState().putDbGenInfoRemote(Ctx(), dbId, false, {{P1, {{X, 1}}}}));
  deltasCall call;
  auto fin = Data(call, {{P1, {}}}, {ga, gb});
  ASSERT_TRUE(fin.ok()) << fin.error().ToString();
  EXPECT_EQ(call.recs.size(), 1u);
  ASSERT_EQ(fin->SgPriorities.size(), 1u);
  EXPECT_EQ(fin->SgPriorities.at(ga).DevType, pa.DevType);
  EXPECT_EQ(fin->SgPriorities.at(ga).Distance, pa.Distance);
  EXPECT_EQ(fin->SgPriorities.at(ga).ServerTime, pa.ServerTime);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
