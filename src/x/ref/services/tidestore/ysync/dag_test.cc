#include "x/ref/services/tidestore/ysync/dag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/tidestore/util/util.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;

const std::string kOid =
    "r\xfe"
    "c\xfe"
    "row";

class DagTest : public testing::EngineTest {
 protected:
  // Adds the node in a transaction of its own; its error.
  base::Error Add(const std::string& v, std::vector<std::string> parents, uint64_t btid = 0,
                  graftMap* g = nullptr) {
    return AddTo(kOid, v, std::move(parents), g, btid);
  }
  base::Error AddTo(const std::string& oid, const std::string& v, std::vector<std::string> parents,
                    graftMap* g, uint64_t btid = 0) {
    return store::RunInTransaction(st, [&](store::Transaction& tx) {
      return addNode(Ctx(), tx, s->batches(), oid, v, "logrec-" + v, false, parents, btid, g);
    });
  }
  // A version stored without its record, as a join stores one.
  base::Error AddUnrecorded(const std::string& oid, const std::string& v) {
    return store::RunInTransaction(st, [&](store::Transaction& tx) {
      return addNode(Ctx(), tx, s->batches(), oid, v, "", false, {}, 0, nullptr);
    });
  }
  base::Error Link(const std::string& v, const std::string& p, uint64_t btid = 0,
                   graftMap* g = nullptr) {
    return store::RunInTransaction(st, [&](store::Transaction& tx) {
      return addParent(Ctx(), tx, s->batches(), kOid, v, p, btid, g);
    });
  }
  base::Error LinkIn(const std::string& oid, const std::string& v, const std::string& p,
                     graftMap* g) {
    return store::RunInTransaction(st, [&](store::Transaction& tx) {
      return addParent(Ctx(), tx, s->batches(), oid, v, p, 0, g);
    });
  }
  // The local history a <- {b1, b2} <- h, head h; without ranks, as an
  // earlier build stored it.
  void AddHistory(const std::string& oid, bool ranked) {
    if (ranked) {
      ASSERT_FALSE(AddTo(oid, "a", {}, nullptr));
    } else {
      DagNode old;
      old.Logrec = "logrec-a";
      ASSERT_FALSE(store::RunInTransaction(
          st, [&](store::Transaction& tx) { return setNode(Ctx(), tx, oid, "a", old); }));
    }
    ASSERT_FALSE(AddTo(oid, "b1", {"a"}, nullptr));
    ASSERT_FALSE(AddTo(oid, "b2", {"a"}, nullptr));
    ASSERT_FALSE(AddTo(oid, "h", {"b1", "b2"}, nullptr));
    ASSERT_FALSE(store::RunInTransaction(
        st, [&](store::Transaction& tx) { return moveHead(Ctx(), tx, oid, "h"); }));
  }
  void Head(const std::string& v) {
    ASSERT_FALSE(store::RunInTransaction(
        st, [&](store::Transaction& tx) { return moveHead(Ctx(), tx, kOid, v); }));
  }
  uint64_t Level(const std::string& v) { return getNode(Ctx(), *st, kOid, v)->Level; }
  static std::string Text(const base::Error& err) { return err ? err.ToString() : ""; }
};

TEST_F(DagTest, Levels) {
  ASSERT_FALSE(Add("a", {}));
  ASSERT_FALSE(Add("b", {"a"}));
  ASSERT_FALSE(Add("c", {"b"}));
  ASSERT_FALSE(Add("d", {"c"}));
  ASSERT_FALSE(Add("x", {"b", "a"}));  // levels 1 and 0
  ASSERT_FALSE(Add("y", {"d", "x"}));  // levels 3 and 2
  EXPECT_EQ(Level("a"), 0u);
  EXPECT_EQ(Level("x"), 2u);
  EXPECT_EQ(Level("y"), 4u);
  EXPECT_TRUE(getNode(Ctx(), *st, kOid, "a")->Parents.empty());
  EXPECT_EQ(*getLogRecKey(Ctx(), *st, kOid, "y"), "logrec-y");
}

TEST_F(DagTest, Refusals) {
  ASSERT_FALSE(Add("a", {}));
  ASSERT_FALSE(Add("b", {"a"}));
  ASSERT_FALSE(Add("c", {"b"}));
  struct {
    const char* name;
    base::Error err;
    const char* want;  // text in the Internal error; empty: the id alone
    const char* wantId;
  } cases[] = {
      {"three parents", Add("z", {"a", "b", "c"}), "cannot have more than 2 parents", ""},
      {"missing parent", Add("z", {"nope"}), "", "yx/y42/yerror.NoExist"},
      {"own parent", Link("b", "b"), "cannot be its own parent", ""},
      {"cycle", Link("a", "c"), "cycle on object", ""},
      // A version taken again gains no parent.
      {"own parent, taken again", Add("b", {"b"}), "sent again with another parent", ""},
      {"cycle, taken again", Add("a", {"c"}), "sent again with another parent", ""},
      {"empty version", Add("", {}), "invalid version", ""},
      {"head without node",
       store::RunInTransaction(
           st, [&](store::Transaction& tx) { return moveHead(Ctx(), tx, kOid, "nope"); }),
       "does not exist", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    if (*c.wantId) {
      EXPECT_EQ(y42::yerror::IDOf(c.err), c.wantId) << c.name;
    } else {
      EXPECT_EQ(y42::yerror::IDOf(c.err), y42::yerror::ErrInternal.ID) << c.name;
      EXPECT_NE(Text(c.err).find(c.want), std::string::npos) << c.name << ": " << Text(c.err);
    }
  }
  EXPECT_FALSE(*hasNode(Ctx(), *st, kOid, "z"));
  EXPECT_EQ(getNode(Ctx(), *st, kOid, "a")->Parents.size(), 0u);
}

TEST_F(DagTest, ConflictDetection) {
  // Each case starts from the local history a <- {b1, b2} <- h (head h) of
  // its own object, receives versions into a fresh graft and asks.
  struct {
    const char* name;
    std::function<void(const std::string& oid, graftMap*)> receive;
    bool conflict;
    const char* newHead;
    const char* oldHead;
    const char* ancestor;
    const char* err;
  } cases[] = {
      {"fast-forward", [&](auto& o, graftMap* g) { ASSERT_FALSE(AddTo(o, "c", {"h"}, g)); }, false,
       "c", "h", "", ""},
      {"first sight of a new object", nullptr, false, "n", "", "", ""},
      {"child of an older ancestor",
       [&](auto& o, graftMap* g) { ASSERT_FALSE(AddTo(o, "c", {"a"}, g)); }, true, "c", "h", "a",
       ""},
      {"equal graft levels: the greater version",
       [&](auto& o, graftMap* g) {
         ASSERT_FALSE(AddTo(o, "c", {"b1", "b2"}, g));
       },
       true, "c", "h", "b2", ""},
      {"higher graft level wins",
       [&](auto& o, graftMap* g) {
         ASSERT_FALSE(AddTo(o, "c", {"a"}, g));
         ASSERT_FALSE(AddTo(o, "d", {"c", "b1"}, g));
       },
       true, "d", "h", "b1", ""},
      {"local head moved meanwhile",
       [&](auto& o, graftMap* g) {
         ASSERT_FALSE(AddTo(o, "c", {"h"}, g));
         ASSERT_FALSE(AddTo(o, "h2", {"h"}, nullptr));
         ASSERT_FALSE(store::RunInTransaction(
             st, [&](store::Transaction& tx) { return moveHead(Ctx(), tx, o, "h2"); }));
       },
       true, "c", "h2", "h", ""},
      {"three new heads",
       [&](auto& o, graftMap* g) {
         ASSERT_FALSE(AddTo(o, "c", {"a"}, g));
         ASSERT_FALSE(AddTo(o, "d", {"b1"}, g));
       },
       false, "", "", "", "invalid count of new heads"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string oid =
        "r\xfe"
        "c\xfe" +
        std::to_string(n++);
    graftMap g;
    if (c.receive) {
      AddHistory(oid, true);
      c.receive(oid, &g);
    } else {
      ASSERT_FALSE(AddTo(oid, "n", {}, &g));
    }
    auto r = hasConflict(Ctx(), *st, oid, &g);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().ToString().find(c.err), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().ToString();
    EXPECT_EQ(r->isConflict, c.conflict) << c.name;
    EXPECT_EQ(r->newHead, c.newHead) << c.name;
    EXPECT_EQ(r->oldHead, c.oldHead) << c.name;
    EXPECT_EQ(r->ancestor, c.ancestor) << c.name;
  }
  graftMap empty;
  EXPECT_FALSE(hasConflict(Ctx(), *st, kOid, &empty).ok());
  EXPECT_FALSE(hasConflict(Ctx(), *st, kOid, nullptr).ok());
}

// An object whose received branches are all taken at once folds the head
// it holds, the heads an exchange grafted and the versions its links moved
// to the latest of each line: one line is a fast-forward (or no change),
// two are a conflict whose old head is on the held head's line, and of
// more, one other waits. So with ranks and without.
TEST_F(DagTest, BranchesFoldToTheLatestOfEachLine) {
  // Each case starts from the local history a <- {b1, b2} <- h (head h),
  // with e over b1 held unapplied, of its own object.
  struct {
    const char* name;
    std::function<void(const std::string& oid, graftMap*)> receive;
    bool conflict;
    const char* oldHead;
    const char* newHead;
  } cases[] = {
      {"fast-forward", [&](auto& o, graftMap* g) { ASSERT_FALSE(AddTo(o, "c", {"h"}, g)); }, false,
       "h", "c"},
      {"a line over another",
       [&](auto& o, graftMap* g) {
         ASSERT_FALSE(AddTo(o, "c", {"h"}, g));
         ASSERT_FALSE(AddTo(o, "d", {"c"}, g));
       },
       false, "h", "d"},
      {"a branch beside the head",
       [&](auto& o, graftMap* g) { ASSERT_FALSE(AddTo(o, "c", {"a"}, g)); }, true, "h", "c"},
      {"two branches over the head",
       [&](auto& o, graftMap* g) {
         ASSERT_FALSE(AddTo(o, "d", {"h"}, g));
         ASSERT_FALSE(AddTo(o, "c", {"h"}, g));
       },
       true, "c", "d"},
      {"three branches over the head: the first meets the latest of the others",
       [&](auto& o, graftMap* g) {
         for (const char* v : {"c", "f", "d"}) ASSERT_FALSE(AddTo(o, v, {"h"}, g));
       },
       true, "c", "f"},

      {"a link puts the head under a version held",
       [&](auto& o, graftMap* g) { ASSERT_FALSE(LinkIn(o, "e", "h", g)); }, false, "h", "e"},
      {"a link puts a received version under the head",
       [&](auto& o, graftMap* g) {
         ASSERT_FALSE(AddTo(o, "c", {"a"}, g));
         ASSERT_FALSE(LinkIn(o, "h", "c", g));
       },
       false, "h", "h"},
      {"the head moved meanwhile",
       [&](auto& o, graftMap* g) {
         ASSERT_FALSE(AddTo(o, "c", {"h"}, g));
         ASSERT_FALSE(AddTo(o, "h2", {"h"}, nullptr));
         ASSERT_FALSE(store::RunInTransaction(
             st, [&](store::Transaction& tx) { return moveHead(Ctx(), tx, o, "h2"); }));
       },
       true, "h2", "c"},
  };
  int n = 0;
  for (bool ranked : {true, false}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (ranked ? "" : ", without ranks");
      const std::string oid =
          "r\xfe"
          "c\xfe"
          "fold" +
          std::to_string(n++);
      AddHistory(oid, ranked);
      ASSERT_FALSE(AddTo(oid, "e", {"b1"}, nullptr));
      EXPECT_EQ(getNode(Ctx(), *st, oid, "h")->Rank != 0, ranked) << name;
      graftMap g;
      c.receive(oid, &g);
      base::Result<conflictResult> r = foldBranches(Ctx(), *st, oid, &g);
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().ToString();
      EXPECT_EQ(r->isConflict, c.conflict) << name;
      EXPECT_EQ(r->oldHead, c.oldHead) << name;
      EXPECT_EQ(r->newHead, c.newHead) << name;
    }
  }
  graftMap empty;
  EXPECT_FALSE(foldBranches(Ctx(), *st, kOid, &empty).ok());
  EXPECT_FALSE(foldBranches(Ctx(), *st, kOid, nullptr).ok());
}

// A record fetched once more (its exchange stored it, then failed) adds
// its version again: the node keeps its level, its record and the parents
// that local links gave it. Sent again with a parent it lacks, or under
// another record, it is refused and stays as it was, however often that
// comes: only links add parents to a version that has its record.
TEST_F(DagTest, AVersionTakenAgainKeepsWhatIsKnownOfIt) {
  ASSERT_FALSE(Add("a", {}));
  ASSERT_FALSE(Add("b", {"a"}));
  ASSERT_FALSE(Add("l", {}));
  ASSERT_FALSE(Add("m", {"l"}));
  ASSERT_FALSE(Add("n", {"m"}));
  ASSERT_FALSE(Link("b", "l"));  // a local resolution joined b and l
  base::Error other = store::RunInTransaction(st, [&](store::Transaction& tx) {
    return addNode(Ctx(), tx, s->batches(), kOid, "b", "other-logrec", true, {"a"}, 0, nullptr);
  });
  EXPECT_EQ(y42::yerror::IDOf(other), y42::yerror::ErrInternal.ID) << Text(other);
  const DagNode b = *getNode(Ctx(), *st, kOid, "b");
  EXPECT_EQ(b.Parents, (std::vector<std::string>{"a", "l"}));
  EXPECT_EQ(b.Level, 1u);
  EXPECT_EQ(b.Logrec, "logrec-b");
  EXPECT_FALSE(b.Deleted);
  graftMap g;
  ASSERT_FALSE(Add("b", {"a"}, 0, &g));
  // The exchange that took it again sees it as its new head.
  EXPECT_EQ(g.objGraft.at(kOid).newHeads, std::set<std::string>{"b"});
  for (const std::vector<std::string>& other :
       {std::vector<std::string>{"n", "a"}, {"m"}, {"l", "n"}}) {
    base::Error err = Add("b", other);
    EXPECT_EQ(y42::yerror::IDOf(err), y42::yerror::ErrInternal.ID) << Text(err);
  }
  EXPECT_EQ(*getNode(Ctx(), *st, kOid, "b"), b);
}

// A version stored without its record, as a join or a publish stores the
// syncgroup version it is given, takes the record's key and parents when
// the record arrives, once: after that it is a version like any other.
TEST_F(DagTest, AVersionStoredWithoutItsRecordTakesItWhenItComes) {
  ASSERT_FALSE(Add("a", {}));
  ASSERT_FALSE(Add("b", {"a"}));
  ASSERT_FALSE(Add("c", {"b"}));
  ASSERT_FALSE(store::RunInTransaction(
      st, [&](store::Transaction& tx) { return setNode(Ctx(), tx, kOid, "j", DagNode{}); }));
  ASSERT_FALSE(Link("j", "a"));  // a resolution over the joined version
  graftMap g;
  ASSERT_FALSE(Add("j", {"c"}, 0, &g));
  DagNode j = *getNode(Ctx(), *st, kOid, "j");
  EXPECT_EQ(j.Logrec, "logrec-j");
  EXPECT_EQ(j.Parents, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(j.Level, 3u);
  EXPECT_EQ(g.objGraft.at(kOid).newHeads, std::set<std::string>{"j"});
  // Its record's key now names it for every reader of it.
  EXPECT_EQ(*getLogRecKey(Ctx(), *st, kOid, "j"), "logrec-j");
  EXPECT_TRUE(Add("j", {"b"}));
  EXPECT_EQ(*getNode(Ctx(), *st, kOid, "j"), j);
  // Taking a record refuses a cycle as a link does.
  ASSERT_FALSE(store::RunInTransaction(
      st, [&](store::Transaction& tx) { return setNode(Ctx(), tx, kOid, "k", DagNode{}); }));
  ASSERT_FALSE(Link("a", "k"));
  EXPECT_TRUE(Add("k", {"c"}));
  EXPECT_TRUE(getNode(Ctx(), *st, kOid, "k")->Logrec.empty());
}

TEST_F(DagTest, LinkToPresentParentWritesNothingButLeavesTheHeads) {
  ASSERT_FALSE(Add("a", {}));
  ASSERT_FALSE(Add("b", {"a"}));
  graftMap g;
  ASSERT_FALSE(Link("b", "a", 0, &g));
  EXPECT_EQ(getNode(Ctx(), *st, kOid, "b")->Parents, std::vector<std::string>{"a"});
  EXPECT_FALSE(g.objGraft.at(kOid).newHeads.contains("a"));
}

TEST_F(DagTest, Batches) {
  auto end = [&](uint64_t btid, uint64_t count) {
    return store::RunInTransaction(
        st, [&](store::Transaction& tx) { return s->batches().endBatch(Ctx(), tx, btid, count); });
  };
  uint64_t b1 = s->batches().startBatch(Ctx(), *st, 0);
  ASSERT_NE(b1, 0u);
  ASSERT_FALSE(Add("a", {}, b1));
  ASSERT_FALSE(Add("b", {"a"}, b1));
  EXPECT_NE(Text(end(b1, 0)).find("invalid batch info"), std::string::npos);
  ASSERT_FALSE(end(b1, 3));
  EXPECT_NE(Text(end(b1, 3)).find("unknown batch id"), std::string::npos);
  auto info = getBatch(Ctx(), *st, b1);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Count, 3u);
  EXPECT_EQ(info->Objects, (std::map<std::string, std::string>{{kOid, "b"}}));
  // Reopened, the stored count must be matched.
  EXPECT_EQ(s->batches().startBatch(Ctx(), *st, b1), b1);
  EXPECT_NE(Text(end(b1, 2)).find("wrong counts for batch"), std::string::npos);
  s->batches().dropBatch(b1);
  // A batch that only linked versions stores no record.
  uint64_t b2 = s->batches().startBatch(Ctx(), *st, 0);
  ASSERT_FALSE(Add("c", {}));
  ASSERT_FALSE(Link("c", "b", b2));
  ASSERT_FALSE(end(b2, 1));
  EXPECT_EQ(y42::yerror::IDOf(getBatch(Ctx(), *st, b2).error()), y42::yerror::ErrNoExist.ID);
  EXPECT_NE(Text(getBatch(Ctx(), *st, 0).error()).find("invalid batch id"), std::string::npos);
  EXPECT_EQ(s->batches().openBatches(), 0u);
}

// The ranks and edges of an object, against its parent lists: every edge
// kept under its parent, each parent ranking below its child; an object
// whose nodes carry no rank keeps no edge.
void ExpectRanksAndEdges(store::StoreReader& st, const std::string& oid,
                         const std::map<std::string, std::vector<std::string>>& parents,
                         bool ranked, const std::string& name) {
  std::set<std::pair<std::string, std::string>> want, got;
  for (const auto& [v, ps] : parents) {
    DagNode n = *getNode(Ctx(), st, oid, v);
    EXPECT_EQ(n.Rank != 0, ranked) << name << " " << v;
    for (const std::string& p : ps) {
      if (ranked) {
        want.emplace(p, v);
        EXPECT_LT(getNode(Ctx(), st, oid, p)->Rank, n.Rank) << name << ": " << p << " -> " << v;
      }
    }
  }
  // The prefix of every edge of oid; after it, the parent's length.
  const std::string start =
      x::ref::services::tidestore::common::JoinKeyParts({dagChildPrefix(), oid, ""});
  std::string kbuf;
  for (auto it = st.Scan(start, y42::tidestore::util::PrefixRangeLimit(start)); it->Advance();) {
    std::string rest(it->Key(&kbuf).substr(start.size()));
    size_t sep = rest.find('\xfe');
    size_t len = std::stoul(rest.substr(0, sep), nullptr, 16);
    got.emplace(rest.substr(sep + 1, len), rest.substr(sep + 1 + len + 1));
  }
  EXPECT_EQ(got, want) << name;
}

// Whether a is an ancestor of of, by a walk of the parent lists.
bool IsAncestor(const std::map<std::string, std::vector<std::string>>& parents,
                const std::string& a, const std::string& of) {
  std::set<std::string> seen;
  std::vector<std::string> todo{of};
  while (!todo.empty()) {
    auto it = parents.find(todo.back());
    todo.pop_back();
    if (it == parents.end()) continue;
    for (const std::string& p : it->second) {
      if (p == a) return true;
      if (seen.insert(p).second) todo.push_back(p);
    }
  }
  return false;
}

// Expects a link (what) refused exactly when it closes a cycle, and counts
// it among the cycles or the links.
void ExpectRefusedIfCycle(const base::Error& err, bool cycle, const std::string& what, int& cycles,
                          int& links) {
  if (cycle) {
    ++cycles;
    EXPECT_TRUE(err) << what << " closes a cycle";
  } else {
    ++links;
    EXPECT_FALSE(err) << what << ": " << (err ? err.ToString() : "");
  }
}

// Versions may hold the key separator (a peer names its own); the edges
// under one never take in those of another that starts with it, whose key
// would otherwise read the same: here "v" and "v<sep>A" <- "B" against the
// link "A<sep>B" -> "v".
TEST_F(DagTest, VersionsHoldingTheKeySeparatorKeepTheirEdgesApart) {
  const std::string vA =
      "v\xfe"
      "A";
  const std::string aB =
      "A\xfe"
      "B";
  ASSERT_FALSE(Add("v", {}));
  ASSERT_FALSE(Add(vA, {}));
  ASSERT_FALSE(Add("B", {vA}));
  ASSERT_FALSE(Add(aB, {}));
  EXPECT_FALSE(Link("v", aB)) << "no cycle";
  EXPECT_FALSE(Link("B", "v")) << "no cycle";
  EXPECT_TRUE(Link(vA, "B")) << "a cycle";
  ExpectRanksAndEdges(*st, kOid, {{"v", {aB}}, {vA, {}}, {"B", {vA, "v"}}, {aB, {}}}, true,
                      "separators");
}

// Random objects, with ranks and (as an older build stored them) without,
// grow by nodes, nodes stored without their record that take it (and its
// parents) later, and links between any two versions. A parent is refused
// exactly when a walk of the parent's ancestors finds the version (or it is
// the version itself), the ranks and edges stay true to the parents, and
// the ancestor question gets the walk's answer.
TEST_F(DagTest, LinksRefuseExactlyTheCyclesAWalkOfEveryAncestorFinds) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    for (bool ranked : {true, false}) {
      const std::string oid =
          "r\xfe"
          "c\xfe"
          "rand" +
          std::to_string(seed) + (ranked ? "r" : "o");
      const std::string name = "seed " + std::to_string(seed) + (ranked ? "" : ", without ranks");
      std::mt19937 rng(seed);
      auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
      std::map<std::string, std::vector<std::string>> parents;
      std::vector<std::string> versions;
      if (ranked) {
        ASSERT_FALSE(AddTo(oid, "v0", {}, nullptr));
      } else {
        DagNode old;
        old.Logrec = "logrec-v0";
        ASSERT_FALSE(store::RunInTransaction(
            st, [&](store::Transaction& tx) { return setNode(Ctx(), tx, oid, "v0", old); }));
      }
      parents["v0"];
      versions.push_back("v0");
      std::vector<std::string> unrecorded;  // stored without their record
      int cycles = 0, links = 0, taken = 0;
      for (int op = 0; op < 350; ++op) {
        const int kind = static_cast<int>(pick(10));
        if (kind == 8) {  // a version stored without its record, as a join stores one
          std::string v = "v" + std::to_string(versions.size());
          ASSERT_FALSE(AddUnrecorded(oid, v)) << name;
          parents[v];
          versions.push_back(v);
          unrecorded.push_back(v);
          continue;
        }
        if (kind < 5) {  // a new version over one or two others, now and then none
          std::string v = "v" + std::to_string(versions.size());
          std::vector<std::string> ps;
          if (kind > 0) ps.push_back(versions[pick(versions.size())]);
          if (kind > 2) ps.push_back(versions[pick(versions.size())]);
          if (ps.size() == 2 && ps[0] == ps[1]) ps.pop_back();
          ASSERT_FALSE(AddTo(oid, v, ps, nullptr)) << name;
          parents[v] = ps;
          versions.push_back(v);
          continue;
        }
        // A link, or a version stored without its record taking it with p
        // as its parent.
        const bool takesRecord = kind == 9;
        if (takesRecord && unrecorded.empty()) continue;
        const size_t u = takesRecord ? pick(unrecorded.size()) : 0;
        const std::string v = takesRecord ? unrecorded[u] : versions[pick(versions.size())];
        const std::string p = versions[pick(versions.size())];
        std::vector<std::string>& vp = parents[v];
        const bool present = std::find(vp.begin(), vp.end(), p) != vp.end();
        const bool full = !takesRecord && vp.size() >= maxLinkedParents;
        const bool cycle = !present && !full && (v == p || IsAncestor(parents, v, p));
        base::Error err;
        if (!takesRecord) {
          err = store::RunInTransaction(st, [&](store::Transaction& tx) {
            return addParent(Ctx(), tx, s->batches(), oid, v, p, 0, nullptr);
          });
        } else {
          err = AddTo(oid, v, {p}, nullptr);
        }
        ExpectRefusedIfCycle(err, cycle, name + ": " + p + " -> " + v, cycles, links);
        if (!cycle) {
          if (!present && !full) vp.push_back(p);
          if (takesRecord) {
            unrecorded.erase(unrecorded.begin() + static_cast<std::ptrdiff_t>(u));
            ++taken;
          }
        }
      }
      EXPECT_GT(cycles, 10) << name;
      EXPECT_GT(taken, 5) << name;
      EXPECT_GT(links, 10) << name;
      ExpectRanksAndEdges(*st, oid, parents, ranked, name);
      // The ancestor question gets the walk's answer, with ranks or without.
      int related = 0;
      for (int i = 0; i < 400; ++i) {
        const std::string x = versions[pick(versions.size())];
        const std::string y = versions[pick(versions.size())];
        const bool want = x == y || IsAncestor(parents, x, y);
        related += want && x != y;
        base::Result<bool> got = knownAncestor(Ctx(), *st, oid, x, y);
        ASSERT_TRUE(got.ok()) << name << ": " << got.error().ToString();
        EXPECT_EQ(*got, want) << name << ": " << x << " under " << y;
      }
      EXPECT_GT(related, 20) << name;
    }
  }
}

// Long lines of versions, as devices writing one row make, with merges,
// links between versions far apart on them (which raise long stretches of
// a line, to ranks equal to others' or past them), and versions first known
// without their record (as a joiner stores one) that take it, with far
// away parents, later; the engine restarts halfway. A parent is refused exactly when a
// walk of the parent's ancestors finds the version.
TEST_F(DagTest, LinksAcrossLongLinesRefuseExactlyTheCycles) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const std::string oid =
        "r\xfe"
        "c\xfe"
        "lines" +
        std::to_string(seed);
    const std::string name = "seed " + std::to_string(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::map<std::string, std::vector<std::string>> parents;
    std::vector<std::string> versions;
    // The heads of three lines, and the versions known without parents.
    std::vector<std::string> heads(3), bare;
    auto add = [&](const std::vector<std::string>& ps) {
      std::string v = "v" + std::to_string(versions.size());
      EXPECT_FALSE(AddTo(oid, v, ps, nullptr)) << name;
      parents[v] = ps;
      versions.push_back(v);
      return v;
    };
    // A version far back (the first tenth) or near the end (the last tenth).
    auto farBack = [&] { return versions[pick(versions.size() / 10 + 1)]; };
    auto recent = [&] { return versions[versions.size() - 1 - pick(versions.size() / 10 + 1)]; };
    int cycles = 0, links = 0;
    const int kOps = 600;
    for (int op = 0; op < kOps; ++op) {
      if (op == kOps / 2) {
        ASSERT_NO_FATAL_FAILURE(Restart());
      }
      const int kind = static_cast<int>(pick(20));
      if (versions.empty() || kind < 12) {  // a line grows
        std::string& h = heads[pick(heads.size())];
        h = add(h.empty() ? std::vector<std::string>{} : std::vector<std::string>{h});
        continue;
      }
      if (kind == 12) {  // two lines merge
        std::string& h = heads[pick(heads.size())];
        const std::string& o = heads[pick(heads.size())];
        if (h.empty() || o.empty() || h == o) continue;
        h = add({h, o});
        continue;
      }
      if (kind == 13) {  // stored without its record, as a join stores one
        std::string v = "v" + std::to_string(versions.size());
        ASSERT_FALSE(AddUnrecorded(oid, v)) << name;
        parents[v];
        versions.push_back(v);
        bare.push_back(v);
        continue;
      }
      std::string v, p;
      size_t b = 0;
      bool again = false;  // a version stored without its record takes it, with p as parent
      if (kind == 14 && !bare.empty()) {
        b = pick(bare.size());
        v = bare[b];
        p = pick(2) ? recent() : farBack();
        again = true;
      } else if (kind < 17) {
        v = farBack();
        p = recent();
      } else {
        v = recent();
        p = kind == 19 ? farBack() : recent();
      }
      std::vector<std::string>& vp = parents[v];
      const bool present = std::find(vp.begin(), vp.end(), p) != vp.end();
      if (present) continue;
      const bool full = !again && vp.size() >= maxLinkedParents;
      const bool cycle = !full && (v == p || IsAncestor(parents, v, p));
      base::Error err = again ? AddTo(oid, v, {p}, nullptr)
                              : store::RunInTransaction(st, [&](store::Transaction& tx) {
                                  return addParent(Ctx(), tx, s->batches(), oid, v, p, 0, nullptr);
                                });
      ExpectRefusedIfCycle(err, cycle, name + ": " + p + " -> " + v, cycles, links);
      if (!cycle && !full) vp.push_back(p);
      if (!cycle && again) bare.erase(bare.begin() + static_cast<std::ptrdiff_t>(b));
    }
    EXPECT_GT(cycles, 10) << name;
    EXPECT_GT(links, 10) << name;
    ExpectRanksAndEdges(*st, oid, parents, true, name);
  }
}

// A node as an older build stored it, without rank, reads as one.
TEST_F(DagTest, ANodeStoredWithoutRankReadsAsOne) {
  namespace ydl = ::y42::ydl;
  const ydl::Type* old =
      ydl::NamedType("yx/x/ref/services/tidestore/ysync.DagNode",
                     ydl::StructType({{"Level", ydl::Uint64Type()},
                                      {"Parents", ydl::ListType(ydl::StringType())},
                                      {"Logrec", ydl::StringType()},
                                      {"BatchId", ydl::Uint64Type()},
                                      {"Deleted", ydl::BoolType()},
                                      {"PermId", ydl::StringType()},
                                      {"PermVers", ydl::StringType()}}));
  ydl::Value v = ydl::ZeroValue(old);
  v.StructFieldByName("Level").AssignUint(3);
  ydl::Value ps = v.StructFieldByName("Parents");
  ps.AssignLen(1);
  ps.Index(0).AssignString("p");
  v.StructFieldByName("Logrec").AssignString("k");
  v.StructFieldByName("BatchId").AssignUint(7);
  v.StructFieldByName("Deleted").AssignBool(true);
  base::Result<std::string> bytes = y42::yom::Encode(v);
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
  DagNode n;
  n.Rank = 99;
  ASSERT_FALSE(y42::yom::Decode(*bytes, &n));
  DagNode want;
  want.Level = 3;
  want.Parents = {"p"};
  want.Logrec = "k";
  want.BatchId = 7;
  want.Deleted = true;
  EXPECT_EQ(n, want);
}

// On an object of a long history, a link costs a few reads of the graph,
// whether it joins the heads of two branches either way, comes as a
// received link record (with the exchange's graft), or would close a cycle
// near the head and is refused. Without ranks, as an older build stored
// the object, each walks the whole history.
class LongHistoryDagTest : public DagTest {
 protected:
  static constexpr int kVersions = 3000;
  // Reads of the version graph that one call makes.
  static constexpr uint64_t kFewReads = 24;

  LongHistoryDagTest() {
    counted = std::make_shared<testing::countingStore>(
        *store::util::OpenStore("memstore", "", {.CreateIfMissing = true}), "y\xfe");
    dbInner = counted;
  }
  // The history l0 .. l<kVersions - 1> of oid, and a branch r1 <- r2 <- r3
  // from l<kVersions - 10>, as received from a peer.
  void History(const std::string& oid, bool ranked) {
    for (int first = 0; first < kVersions; first += 500) {
      ASSERT_FALSE(store::RunInTransaction(st, [&](store::Transaction& tx) -> base::Error {
        for (int i = first; i < first + 500; ++i) {
          std::string v = "l" + std::to_string(i);
          std::vector<std::string> ps;
          if (i > 0) ps.push_back("l" + std::to_string(i - 1));
          if (!ranked && i == 0) {
            DagNode old;
            if (base::Error err = setNode(Ctx(), tx, oid, v, old)) return err;
            continue;
          }
          if (base::Error err =
                  addNode(Ctx(), tx, s->batches(), oid, v, "logrec-" + v, false, ps, 0, nullptr)) {
            return err;
          }
        }
        return base::Error();
      }));
    }
    ASSERT_FALSE(AddTo(oid, "r1", {"l" + std::to_string(kVersions - 10)}, nullptr));
    ASSERT_FALSE(AddTo(oid, "r2", {"r1"}, nullptr));
    ASSERT_FALSE(AddTo(oid, "r3", {"r2"}, nullptr));
  }
  // Links version to parent on oid; its error and the graph reads it made.
  std::pair<base::Error, uint64_t> CountedLink(const std::string& oid, const std::string& version,
                                               const std::string& parent, graftMap* g) {
    uint64_t before = counted->reads();
    base::Error err = store::RunInTransaction(st, [&](store::Transaction& tx) {
      return addParent(Ctx(), tx, s->batches(), oid, version, parent, 0, g);
    });
    return {err, counted->reads() - before};
  }

  std::shared_ptr<testing::countingStore> counted;
};

TEST_F(LongHistoryDagTest, ALinkCostsAFewReadsWhateverTheHistory) {
  const std::string head = "l" + std::to_string(kVersions - 1);
  const std::string nearHead = "l" + std::to_string(kVersions - 3);
  struct {
    const char* name;
    // Links made first, each accepted.
    std::vector<std::pair<std::string, std::string>> before;
    std::string version, parent;
    bool received;  // with the exchange's graft, as a received link record is
    bool cycle;
  } cases[] = {
      {"the local head takes the remote head as parent", {}, head, "r3", false, false},
      {"the remote head takes the local head as parent", {}, "r3", head, false, false},
      {"a received link record", {}, "r3", head, true, false},
      {"a received link record over a local one", {{head, "r3"}}, "r2", head, true, true},
      {"a version near the head takes the head as parent", {}, nearHead, head, false, true},
      {"the remote head, linked under the local head, takes it as parent",
       {{head, "r3"}},
       "r3",
       head,
       false,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool ranked : {true, false}) {
      const std::string oid =
          "r\xfe"
          "c\xfe"
          "long" +
          std::to_string(n++);
      const std::string name = std::string(c.name) + (ranked ? "" : ", without ranks");
      ASSERT_NO_FATAL_FAILURE(History(oid, ranked));
      for (const auto& [v, p] : c.before) {
        ASSERT_FALSE(CountedLink(oid, v, p, nullptr).first) << name;
      }
      graftMap g;
      auto [err, reads] = CountedLink(oid, c.version, c.parent, c.received ? &g : nullptr);
      EXPECT_EQ(Text(err).find("cycle on object") != std::string::npos, c.cycle)
          << name << ": " << Text(err);
      if (ranked) {
        EXPECT_LE(reads, kFewReads) << name;
      } else if (!c.cycle) {
        EXPECT_GE(reads, static_cast<uint64_t>(kVersions - 10)) << name;
      }
    }
  }
}

// A link that puts an old version under one of higher rank raises every
// version after it; over merges, whose two parents both lead to the same
// versions, each must still be raised (and read) once, not once per path.
TEST_F(LongHistoryDagTest, ALinkRaisesEachDescendantOnceOverMerges) {
  constexpr int kMerges = 400;
  const std::string oid =
      "r\xfe"
      "c\xfe"
      "merges";
  // m0 <- m1, and each later m<k> merges m<k-1> and m<k-2>.
  ASSERT_FALSE(store::RunInTransaction(st, [&](store::Transaction& tx) -> base::Error {
    for (int k = 0; k < kMerges; ++k) {
      std::vector<std::string> ps;
      if (k >= 1) ps.push_back("m" + std::to_string(k - 1));
      if (k >= 2) ps.push_back("m" + std::to_string(k - 2));
      std::string v = "m" + std::to_string(k);
      if (base::Error err =
              addNode(Ctx(), tx, s->batches(), oid, v, "logrec-" + v, false, ps, 0, nullptr)) {
        return err;
      }
    }
    // A second line b0 <- .. <- b<kMerges + 1>, of a version of its own,
    // whose head ranks above every merge.
    for (int k = 0; k <= kMerges + 1; ++k) {
      std::vector<std::string> ps;
      if (k >= 1) ps.push_back("b" + std::to_string(k - 1));
      std::string v = "b" + std::to_string(k);
      if (base::Error err =
              addNode(Ctx(), tx, s->batches(), oid, v, "logrec-" + v, false, ps, 0, nullptr)) {
        return err;
      }
    }
    return base::Error();
  }));
  const std::string top = "b" + std::to_string(kMerges + 1);
  auto [err, reads] = CountedLink(oid, "m0", top, nullptr);
  ASSERT_FALSE(err) << Text(err);
  // The check's search and the raise each read a version and its edges a
  // few times at most.
  EXPECT_LE(reads, static_cast<uint64_t>(6 * kMerges)) << reads;
  std::map<std::string, std::vector<std::string>> parents;
  for (int k = 0; k < kMerges; ++k) {
    std::string v = "m" + std::to_string(k);
    parents[v] = getNode(Ctx(), *st, oid, v)->Parents;
  }
  for (int k = 0; k <= kMerges + 1; ++k) {
    std::string v = "b" + std::to_string(k);
    parents[v] = getNode(Ctx(), *st, oid, v)->Parents;
  }
  ExpectRanksAndEdges(*st, oid, parents, true, "after the link");
  EXPECT_TRUE(Text(CountedLink(oid, top, "m" + std::to_string(kMerges - 1), nullptr).first)
                  .find("cycle on object") != std::string::npos);
}

// A version the check or the raise cannot read fails the link: skipped,
// it would hide the path that makes a link a cycle, or keep a rank below
// its parent's.
TEST_F(LongHistoryDagTest, ALinkOverAnUnreadableVersionFails) {
  struct {
    const char* name;
    std::string version, parent;
    bool cycle;
  } cases[] = {
      {"a link that closes a cycle through it", "l100", "l200", true},
      {"a link that raises it", "l100", "s200", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string oid =
        "r\xfe"
        "c\xfe"
        "unreadable" +
        std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(History(oid, true));
    // A line s1 .. s200 from l99, whose head ranks above l150.
    ASSERT_FALSE(store::RunInTransaction(st, [&](store::Transaction& tx) -> base::Error {
      for (int k = 1; k <= 200; ++k) {
        std::string v = "s" + std::to_string(k);
        std::vector<std::string> ps{k == 1 ? std::string("l99") : "s" + std::to_string(k - 1)};
        if (base::Error err = addNode(Ctx(), tx, s->batches(), oid, v, "", false, ps, 0, nullptr)) {
          return err;
        }
      }
      return base::Error();
    }));
    counted->failGet(nodeKey(oid, "l150"));
    base::Error err = CountedLink(oid, c.version, c.parent, nullptr).first;
    counted->failGet("");
    EXPECT_NE(Text(err).find("read failed"), std::string::npos) << c.name << ": " << Text(err);
    EXPECT_EQ(getNode(Ctx(), *st, oid, c.version)->Parents, std::vector<std::string>{"l99"})
        << c.name;
    err = CountedLink(oid, c.version, c.parent, nullptr).first;
    EXPECT_EQ(Text(err).find("cycle on object") != std::string::npos, c.cycle)
        << c.name << ": " << Text(err);
    EXPECT_LT(getNode(Ctx(), *st, oid, "l149")->Rank, getNode(Ctx(), *st, oid, "l150")->Rank)
        << c.name;
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
