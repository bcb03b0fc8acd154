// Applying a peer's stream, by streams made by hand for instance a from a
// peer "b0b" (device 0xb0b, names root:reader); device 5 relays.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
using testing::instance;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;
namespace access = ::y42::security::access;
namespace yerror = ::y42::yerror;

constexpr uint64_t kPeer = 0xb0b, kRelay = 5;
const std::string kPeerName = tidestoreIdToName(kPeer);
const std::vector<std::string> kReader = {"root:reader"};
const tsapi::Id kC{"root:app", "c"}, kD{"root:app", "d"};
const std::string kPfxC = toCollectionPrefixStr(kC);
const std::string kRow1 = "r\xfe" + kPfxC + "row1", kRow2 = "r\xfe" + kPfxC + "row2";
const tsapi::Id kSg{"root:app", "sg"};

access::Permissions ReaderMay(const std::vector<std::string>& tags) {
  access::Permissions p;
  p.Add("root:reader", tags);
  return p;
}

std::string Text(const base::Error& err) { return err ? err.ToString() : "ok"; }

ifc::DeltaResp Rec(uint64_t dev, uint64_t gen, std::string oid, std::string vers,
                   std::vector<std::string> parents, const auto& value) {
  ifc::LogRec r;
  r.Metadata.Id = dev;
  r.Metadata.Gen = gen;
  r.Metadata.RecType = ifc::kNodeRec;
  r.Metadata.ObjId = std::move(oid);
  r.Metadata.CurVers = std::move(vers);
  r.Metadata.Parents = std::move(parents);
  r.Metadata.UpdTime = base::Now();
  r.Metadata.BatchCount = 1;
  r.Value = y42::yom::RawBytesOf(value);
  return ifc::DeltaRespRec{std::move(r)};
}
ifc::DeltaResp Row(uint64_t gen, const std::string& key, const std::string& vers,
                   std::vector<std::string> parents = {}) {
  return Rec(kRelay, gen, key, vers, std::move(parents), std::string("value"));
}
ifc::DeltaResp Claim(const std::string& prefix, uint64_t dev, uint64_t gen) {
  return ifc::DeltaRespGvs{{{prefix, {{dev, gen}}}}};
}

// Instance a and syncgroup sg over collections c and d, shared with the
// peer; the syncgroup's first member is its creator.
class ApplyTest : public ::testing::Test {
 protected:
  void Share(const std::vector<std::string>& joiners, const access::Permissions& perms) {
    gid = testing::addSharedSyncgroup(a(), kSg, {kC, kD}, perms, joiners);
  }
  base::Result<initiationConfig> Config(deltaCaps caps) {
    base::Result<initiationConfig> cfg =
        newInitiationConfig(Ctx(), *a().s, a().dbId, {{gid, {}}}, kPeerName, caps);
    if (!cfg.ok()) return cfg;
    if (base::Error err = filterSyncgroups(Ctx(), *cfg, kReader)) return err;
    return cfg;
  }
  base::Error Exchange(bool sg, std::vector<ifc::DeltaResp> items,
                       deltaCaps caps = maxDeltaCaps()) {
    base::Result<initiationConfig> cfg = Config(caps);
    if (!cfg.ok()) return cfg.error();
    return getDeltas(Ctx(), *cfg, sg, testing::itemsOpener(std::move(items)));
  }
  std::string Version(const std::string& key) {
    base::Result<std::string> v = swatch::GetVersion(Ctx(), *a().st, key);
    return v.ok() ? *v : "";
  }
  bool Stored(uint64_t dev, uint64_t gen) { return getLogRec(Ctx(), *a().st, "d", dev, gen).ok(); }
  // The lists of log keys left for a later exchange to drop.
  int UnappliedLists() {
    std::string start = unappliedPrefix() + "\xfe";
    std::shared_ptr<store::Stream> it =
        a().st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
    int n = 0;
    while (it->Advance()) ++n;
    return n;
  }

  // The syncgroup as held at version v, changed.
  ifc::Syncgroup SgAt(const std::string& v, const std::function<void(ifc::Syncgroup&)>& change) {
    ifc::Syncgroup sg = *getSGDataEntryByOID(Ctx(), *a().st, sgOID(gid), v);
    change(sg);
    return sg;
  }
  // A version of sg by dev over parents.
  ifc::DeltaResp SgRec(uint64_t dev, uint64_t gen, const std::string& vers,
                       std::vector<std::string> parents, const ifc::Syncgroup& sg) {
    return Rec(dev, gen, sgOID(gid), vers, std::move(parents), sg);
  }
  // Stores sg as a new head version, written by the relay.
  void Hold(const std::string& vers, const ifc::Syncgroup& sg) {
    base::Error err = store::RunInTransaction(a().st, [&](store::Transaction& tx) {
      return updateSyncgroupVersioning(Ctx(), *a().s, tx, gid, vers, true, {kRelay, ++relayGen_, 0},
                                       sg);
    });
    ASSERT_FALSE(err) << Text(err);
  }

  // Whether version v is the syncgroup's head here or one of its ancestors.
  bool UnderHead(const std::string& v) {
    base::Result<std::string> head = getSyncgroupVersion(Ctx(), *a().st, gid);
    if (!head.ok()) return false;
    bool found = false;
    base::Error err = forEachAncestor(Ctx(), *a().st, sgOID(gid), {*head},
                                      [&](const std::string& x, const DagNode&) {
                                        found = found || x == v;
                                        return base::Error();
                                      });
    return !err && found;
  }

  // The engine closed and started again over the same databases.
  void Reopen() {
    Close(*a().s);
    a().svc->sync.reset();
    base::Result<std::shared_ptr<syncService>> s =
        New(Ctx(), a().svc.get(), "memstore", a().dir, nullptr, false);
    ASSERT_TRUE(s.ok()) << Text(s.error());
    a().s = *s;
    a().svc->sync = *s;
  }

  instance& a() { return *a_; }
  // A fresh instance, with nothing shared.
  void Restart() {
    a_.reset();
    a_ = std::make_unique<instance>();
    relayGen_ = 0;
  }

  std::unique_ptr<instance> a_ = std::make_unique<instance>();
  GroupId gid;
  uint64_t relayGen_ = 0;
};

// A version the peer wrote is admitted by the version it derives from: the
// peer's Admin there, wherever the head is here and whether the parent was
// held before or came earlier in the stream. The creator needs no Admin for
// its first version, nor to record how its publish went; a member that may
// only read cannot make itself an admin.
TEST_F(ApplyTest, SyncgroupVersionsAreAdmittedByTheVersionTheyDeriveFrom) {
  const access::Permissions readOnly = ReaderMay({"Read"}), admin = ReaderMay({"Read", "Admin"});
  auto perms = [](access::Permissions p) { return [p](ifc::Syncgroup& sg) { sg.Spec.Perms = p; }; };
  auto none = [](ifc::Syncgroup&) {};
  auto pending = [](ifc::Syncgroup& sg) { sg.Status = ifc::SyncgroupStatus::PublishPending; };
  auto published = [](ifc::Syncgroup& sg) {
    sg.Status = ifc::SyncgroupStatus::Running;
    sg.Joiners["f00d"] = {};
  };
  struct {
    const char* name;
    bool peerCreated;
    access::Permissions first;  // of version v1, held
    std::function<void()> hold;
    std::function<std::vector<ifc::DeltaResp>()> stream;
    yerror::ID want;
  } cases[] = {
      {"made an admin earlier in the same stream", false, readOnly, [] {},
       [&] {
         return std::vector{SgRec(kRelay, 1, "v2", {"v1"}, SgAt("v1", perms(admin))),
                            SgRec(kPeer, 1, "v3", {"v2"}, SgAt("v1", perms(admin)))};
       },
       yerror::ID()},
      {"an admin in the parent, no longer at the head here", false, admin,
       [&] { Hold("v2", SgAt("v1", perms(readOnly))); },
       [&] { return std::vector{SgRec(kPeer, 1, "v3", {"v1"}, SgAt("v1", none))}; }, yerror::ID()},
      {"the creator's first version, its names not Admin", true, readOnly, [] {},
       [&] { return std::vector{SgRec(kPeer, 1, "v1", {}, SgAt("v1", none))}; }, yerror::ID()},
      {"the creator's record of its publish, its names not Admin", true, readOnly,
       [&] { Hold("v2", SgAt("v1", pending)); },
       [&] { return std::vector{SgRec(kPeer, 1, "v3", {"v2"}, SgAt("v2", published))}; },
       yerror::ID()},
      {"a version over one where the member may only read", false, readOnly, [] {},
       [&] { return std::vector{SgRec(kPeer, 1, "v2", {"v1"}, SgAt("v1", perms(admin)))}; },
       yerror::ErrNoAccess.ID},
      {"an admin in a parent never seen", false, admin, [] {},
       [&] { return std::vector{SgRec(kPeer, 1, "v2", {"nowhere"}, SgAt("v1", none))}; },
       yerror::ErrNoAccess.ID},
      {"a first version of a member that is not the creator", false, readOnly, [] {},
       [&] { return std::vector{SgRec(kPeer, 1, "v0", {}, SgAt("v1", perms(admin)))}; },
       yerror::ErrNoAccess.ID},
      {"a second first version of the creator's", true, readOnly, [] {},
       [&] {
         return std::vector{SgRec(kPeer, 1, "v1", {}, SgAt("v1", none)),
                            SgRec(kPeer, 2, "v9", {}, SgAt("v1", perms(admin)))};
       },
       yerror::ErrNoAccess.ID},
      {"a record of a publish that also makes the creator an admin", true, readOnly,
       [&] { Hold("v2", SgAt("v1", pending)); },
       [&] {
         return std::vector{SgRec(kPeer, 1, "v3", {"v2"}, SgAt("v2", [&](ifc::Syncgroup& sg) {
                                    published(sg);
                                    sg.Spec.Perms = admin;
                                  }))};
       },
       yerror::ErrNoAccess.ID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Share(c.peerCreated ? std::vector{kPeerName, a().s->name()}
                        : std::vector{a().s->name(), kPeerName},
          c.first);
    ASSERT_NO_FATAL_FAILURE(c.hold());
    std::string before = *getSyncgroupVersion(Ctx(), *a().st, gid);
    std::vector<ifc::DeltaResp> items = c.stream();
    std::string last = items.back().Get<ifc::DeltaRespRec>()->Value.Metadata.CurVers;
    base::Error err = Exchange(true, items);
    EXPECT_EQ(yerror::IDOf(err), c.want) << Text(err);
    if (c.want.empty()) {
      EXPECT_TRUE(UnderHead(last)) << "the version took no effect";
    } else {
      EXPECT_EQ(*getSyncgroupVersion(Ctx(), *a().st, gid), before);
    }
  }
}

// A metadata exchange refused for what the peer sent still lets the data
// exchange with it run; one with a peer that cannot be reached does not.
TEST_F(ApplyTest, AFailedMetadataExchangeHoldsBackNoRows) {
  Share({a().s->name(), kPeerName}, ReaderMay({"Read"}));
  const ifc::DeltaResp forged = SgRec(kPeer, 1, "v2", {"v1"}, SgAt("v1", [](ifc::Syncgroup& sg) {
                                        sg.Spec.Perms = ReaderMay({"Read", "Admin"});
                                      }));
  struct {
    const char* name;
    deltaOpener sgAnswer;
    yerror::ID want;
    bool rows;
  } cases[] = {
      {"a version refused", testing::itemsOpener({forged}), yerror::ErrNoAccess.ID, true},
      {"unreachable",
       [](const y42::context::Ptr& ctx,
          const ifc::DeltaReq&) -> base::Result<std::unique_ptr<deltaStream>> {
         return ifc::ErrConnFail.New(ctx, "gone");
       },
       ifc::ErrConnFail.ID, false},
  };
  uint64_t gen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++gen;
    const std::string vers = "x" + std::to_string(gen);
    deltaOpener open = [&](const y42::context::Ptr& ctx,
                           const ifc::DeltaReq& req) -> base::Result<std::unique_ptr<deltaStream>> {
      if (req.Get<ifc::DeltaReqSgs>() != nullptr) return c.sgAnswer(ctx, req);
      std::vector<std::string> parents;
      if (gen > 1) parents.push_back("x" + std::to_string(gen - 1));
      return testing::itemsOpener({Row(gen, kRow1, vers, parents), Claim(kPfxC, kRelay, gen)})(ctx,
                                                                                               req);
    };
    base::Error err = getDBDeltas(Ctx(), *a().s, a().dbId, {{gid, {}}}, kPeerName, kReader, open);
    EXPECT_EQ(yerror::IDOf(err), c.want) << Text(err);
    EXPECT_EQ(Version(kRow1) == vers, c.rows) << Version(kRow1);
    EXPECT_EQ(getSyncgroupByGid(Ctx(), *a().st, gid)->Spec.Perms, ReaderMay({"Read"}));
  }
}

// Records a failed exchange stored and never applied are not held, across a
// restart too: when a peer's answer later passes over them as held by a
// claim, they are taken and applied, and nothing is left listed once an
// exchange applied them.
TEST_F(ApplyTest, RecordsStoredButNeverAppliedAreTakenAgain) {
  Share({a().s->name(), kPeerName}, ReaderMay({"Read"}));
  deltaCaps two;
  two.recordsPerCommit = 2;
  // The first piece (generations 1 and 2) commits; the exchange then fails
  // on a record of this device's own.
  base::Error err = Exchange(
      false, {Row(1, kRow1, "x1"), Row(2, kRow2, "y1"), Rec(a().s->id(), 1, kRow2, "own", {}, 0)},
      two);
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrInternal.ID) << Text(err);
  EXPECT_TRUE(Stored(kRelay, 1));
  EXPECT_EQ(Version(kRow1), "");
  EXPECT_EQ(UnappliedLists(), 1);
  // They stay listed as the engine stops and starts again.
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_EQ(UnappliedLists(), 1);
  // A member claims the relay's log up to generation 10 for collection c.
  ASSERT_FALSE(Exchange(false, {Claim(kPfxC, kRelay, 10)}));
  EXPECT_FALSE(Stored(kRelay, 1)) << "left in the log as if applied";
  EXPECT_EQ(UnappliedLists(), 0);
  // The relay's whole log, as it answers a claim beyond it.
  ASSERT_FALSE(
      Exchange(false, {Row(1, kRow1, "x1"), Row(2, kRow2, "y1"), Claim(kPfxC, kRelay, 2)}, two));
  EXPECT_EQ(Version(kRow1), "x1");
  EXPECT_EQ(Version(kRow2), "y1");
  EXPECT_EQ(UnappliedLists(), 0);
}

// What a device's generation names is one record, and a version's parents
// and value are those of its own record: a record unlike the one held under
// its device and generation, or another record that names a held version,
// is refused, and nothing of its stream is applied. The held
// records themselves, sent again, are passed over.
TEST_F(ApplyTest, ARecordUnlikeWhatIsHeldIsRefused) {
  Share({a().s->name(), kPeerName}, ReaderMay({"Read"}));
  const std::vector<ifc::DeltaResp> held{Row(1, kRow1, "x0"), Row(2, kRow1, "x1", {"x0"}),
                                         Row(3, kRow1, "x2", {"x1"})};
  std::vector<ifc::DeltaResp> first = held;
  first.push_back(Claim(kPfxC, kRelay, 3));
  ASSERT_FALSE(Exchange(false, first));
  const DagNode x2 = *getNode(Ctx(), *a().st, kRow1, "x2");
  std::string x2value;
  ASSERT_FALSE(swatch::GetAtVersion(Ctx(), *a().st, kRow1, &x2value, "x2"));
  ifc::DeltaResp later = held[2];
  later.Get<ifc::DeltaRespRec>()->Value.Metadata.UpdTime =
      later.Get<ifc::DeltaRespRec>()->Value.Metadata.UpdTime.Add(base::Second);
  struct {
    const char* name;
    ifc::DeltaResp rec;
  } cases[] = {
      {"another row under a held generation", Row(2, kRow2, "y2")},
      {"another version under a held generation", Row(3, kRow1, "x9", {"x1"})},
      {"a held record stamped at another time", later},
      {"a held version under a new generation, with another parent", Row(4, kRow1, "x2", {"x0"})},
      {"a held version under a new generation, with a second parent",
       Row(4, kRow1, "x2", {"x1", "x0"})},
      {"a held version under a new generation, with its parent and another value",
       Rec(kRelay, 4, kRow1, "x2", {"x1"}, std::string("other"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = Exchange(false, {c.rec, Row(5, kRow2, "y5"), Claim(kPfxC, kRelay, 5)});
    EXPECT_EQ(yerror::IDOf(err), yerror::ErrInternal.ID) << Text(err);
    EXPECT_EQ(Version(kRow1), "x2");
    EXPECT_EQ(Version(kRow2), "");
    EXPECT_EQ(*getNode(Ctx(), *a().st, kRow1, "x2"), x2);
    EXPECT_EQ(getLogRec(Ctx(), *a().st, "d", kRelay, 3)->Metadata,
              held[2].Get<ifc::DeltaRespRec>()->Value.Metadata);
    std::string value;
    ASSERT_FALSE(swatch::GetAtVersion(Ctx(), *a().st, kRow1, &value, "x2"));
    EXPECT_EQ(value, x2value);
    EXPECT_FALSE(Stored(kRelay, 4));
  }
  std::vector<ifc::DeltaResp> again = held;
  again.push_back(Row(5, kRow2, "y5"));
  again.push_back(Claim(kPfxC, kRelay, 5));
  ASSERT_FALSE(Exchange(false, again));
  EXPECT_EQ(Version(kRow1), "x2");
  EXPECT_EQ(Version(kRow2), "y5");
}

// The creator's first version is its only one at every store: at one the
// syncgroup was published to, which holds the version it was given without
// the creator's record, the record takes its place when it comes, so that
// a second first version the creator sends later is refused; and the first
// one sent again, after the exchange that brought it failed, is taken.
TEST_F(ApplyTest, TheCreatorsFirstVersionStaysItsOnlyOne) {
  auto none = [](ifc::Syncgroup&) {};
  Share({kPeerName, a().s->name()}, ReaderMay({"Read"}));
  const ifc::DeltaResp root = SgRec(kPeer, 1, "v1", {}, SgAt("v1", none));
  ASSERT_FALSE(Exchange(true, {root}));
  EXPECT_EQ(getNode(Ctx(), *a().st, sgOID(gid), "v1")->Logrec, logRecKey(sgOID(gid), kPeer, 1));
  base::Error err = Exchange(true, {SgRec(kPeer, 2, "v9", {}, SgAt("v1", none))});
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoAccess.ID) << Text(err);
  EXPECT_EQ(*getSyncgroupVersion(Ctx(), *a().st, gid), "v1");

  Restart();
  Share({kPeerName, a().s->name()}, ReaderMay({"Read"}));
  deltaCaps one;
  one.recordsPerCommit = 1;
  // The piece with the first version commits; the exchange then fails.
  err = Exchange(true, {root, SgRec(a().s->id(), 1, "own", {"v1"}, SgAt("v1", none))}, one);
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrInternal.ID) << Text(err);
  err = Exchange(true, {root, ifc::DeltaRespGvs{{{sgOID(gid), {{kPeer, 1}}}}}});
  EXPECT_FALSE(err) << Text(err);
  EXPECT_TRUE(getLogRec(Ctx(), *a().st, sgOID(gid), kPeer, 1).ok());
}

// Link records are the peer's to send, and each rewrites the node it
// links: a version gains parents by them up to a bound, past which a link
// is passed over, in one stream or across many, and the version stays its
// row's head.
TEST_F(ApplyTest, LinksGiveAVersionBoundedParents) {
  Share({a().s->name(), kPeerName}, ReaderMay({"Read"}));
  uint64_t gen = 0;
  std::vector<ifc::DeltaResp> first{Row(++gen, kRow1, "v")};
  auto links = [&](std::vector<ifc::DeltaResp>& items, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const std::string other = "y" + std::to_string(gen);
      items.push_back(Row(++gen, kRow1, other));
      ifc::DeltaResp link = Row(++gen, kRow1, "v", {other});
      link.Get<ifc::DeltaRespRec>()->Value.Metadata.RecType = ifc::kLinkRec;
      items.push_back(std::move(link));
    }
    items.push_back(Claim(kPfxC, kRelay, gen));
  };
  links(first, maxLinkedParents + 5);
  base::Error err = Exchange(false, first);
  EXPECT_FALSE(err) << Text(err);
  EXPECT_EQ(getNode(Ctx(), *a().st, kRow1, "v")->Parents.size(), maxLinkedParents);
  EXPECT_EQ(Version(kRow1), "v");
  std::vector<ifc::DeltaResp> later;
  links(later, 5);
  err = Exchange(false, later);
  EXPECT_FALSE(err) << Text(err);
  EXPECT_EQ(getNode(Ctx(), *a().st, kRow1, "v")->Parents.size(), maxLinkedParents);
  EXPECT_EQ(Version(kRow1), "v");
}

// The stream's caps count the records taken: an answer that passes over
// more held records than the caps allow still applies what is new, and one
// that sends a held record again meets them.
TEST_F(ApplyTest, CapsCountWhatIsTaken) {
  Share({a().s->name(), kPeerName}, ReaderMay({"Read"}));
  std::vector<ifc::DeltaResp> held;
  for (uint64_t gen = 1; gen <= 6; ++gen) {
    held.push_back(
        Row(gen, "r\xfe" + kPfxC + "k" + std::to_string(gen), "v" + std::to_string(gen)));
  }
  std::vector<ifc::DeltaResp> first = held;
  first.push_back(Claim(kPfxC, kRelay, 6));
  ASSERT_FALSE(Exchange(false, first));
  deltaCaps few;
  few.maxRecords = 2;
  few.recordsPerCommit = 2;
  struct {
    const char* name;
    std::vector<ifc::DeltaResp> stream;
    yerror::ID want;
  } cases[] = {
      {"six held and one new", held, yerror::ID()},
      {"one held, four times", {held[0], held[0], held[0], held[0]}, yerror::ErrInternal.ID},
      {"held ones out of order", {held[3], held[2], held[1], held[0]}, yerror::ErrInternal.ID},
  };
  cases[0].stream.push_back(Row(7, kRow1, "x7"));
  for (const auto& c : cases) {
    std::vector<ifc::DeltaResp> items = c.stream;
    items.push_back(Claim(kPfxC, kRelay, 7));
    base::Error err = Exchange(false, items, few);
    EXPECT_EQ(yerror::IDOf(err), c.want) << c.name << ": " << Text(err);
  }
  EXPECT_EQ(Version(kRow1), "x7");
  // A record the stream itself took, sent again, counts too; without the
  // repeat the same stream is taken.
  const std::string k8 = "r\xfe" + kPfxC + "k8", k9 = "r\xfe" + kPfxC + "k9";
  const ifc::DeltaResp r8 = Row(8, k8, "v8");
  std::vector<ifc::DeltaResp> again = {r8, Row(9, k9, "v9"), r8, Claim(kPfxC, kRelay, 9)};
  base::Error err = Exchange(false, again, few);
  EXPECT_NE(Text(err).find("too large"), std::string::npos) << Text(err);
  again.erase(again.begin() + 2);
  err = Exchange(false, again, few);
  EXPECT_FALSE(err) << Text(err);
  EXPECT_EQ(Version(k9), "v9");
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
