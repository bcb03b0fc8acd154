#include "x/ref/services/tidestore/ysync/dag.h"

#include <gtest/gtest.h>

#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/yerror/yerror.h"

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
  base::Error Link(const std::string& v, const std::string& p, uint64_t btid = 0,
                   graftMap* g = nullptr) {
    return store::RunInTransaction(st, [&](store::Transaction& tx) {
      return addParent(Ctx(), tx, s->batches(), kOid, v, p, btid, g);
    });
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
      ASSERT_FALSE(AddTo(oid, "a", {}, nullptr));
      ASSERT_FALSE(AddTo(oid, "b1", {"a"}, nullptr));
      ASSERT_FALSE(AddTo(oid, "b2", {"a"}, nullptr));
      ASSERT_FALSE(AddTo(oid, "h", {"b1", "b2"}, nullptr));
      ASSERT_FALSE(store::RunInTransaction(
          st, [&](store::Transaction& tx) { return moveHead(Ctx(), tx, oid, "h"); }));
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

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
