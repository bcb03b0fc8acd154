#include "x/ref/runtime/internal/ytrace/store.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "x/ref/runtime/internal/ytrace/span.h"

namespace x::ref::runtime::internal::ytrace {
namespace {

namespace yt = ::y42::ytrace;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using y42::uniqueid::Id;

Id MakeId(uint8_t n) {
  Id id{};
  id[0] = 0xaa;
  id[15] = n;
  return id;
}

class YTraceStoreTest : public ::testing::Test {
 protected:
  // A store with the fake clock and the draws in `draws_`.
  StorePtr Make(int64_t cache_size = 16, double rate = 0, std::string pattern = "",
                int64_t level = 0) {
    lib::flags::YtraceFlags opts{rate, false, cache_size, level, std::move(pattern)};
    StoreOptions o;
    o.clock = &clock_;
    o.rand = [this] { return draws_.empty() ? 0.99 : draws_[draw_++ % draws_.size()]; };
    base::Result<StorePtr> s = NewStore(opts, std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return s.ok() ? *s : nullptr;
  }

  static std::shared_ptr<span> Start(const StorePtr& store, Id id, Id parent, Id trace,
                                     std::string name = "") {
    auto s = std::make_shared<span>(id, parent, std::move(name), trace, store->now(), store, true);
    store->start(*s);
    return s;
  }
  static std::shared_ptr<span> Root(const StorePtr& store, Id trace, std::string name = "") {
    return Start(store, MakeId(100 + trace[15]), trace, trace, std::move(name));
  }

  // The identifiers of the stored traces.
  static std::vector<Id> Held(const StorePtr& store) {
    std::vector<Id> ids;
    for (const yt::TraceRecord& r : store->TraceRecords()) ids.push_back(r.Id);
    return ids;
  }

  base::FakeClock clock_{base::Date(2024, 5, 1, 10, 0, 0, 0)};
  std::vector<double> draws_;
  size_t draw_ = 0;
};

TEST_F(YTraceStoreTest, DefaultOptionsCollectNothing) {
  StorePtr store = Make();
  auto root = Root(store, MakeId(1), "Get");
  root->Annotate("hello");
  root->Finish();
  EXPECT_THAT(store->TraceRecords(), IsEmpty());
  EXPECT_EQ(store->flags(MakeId(1)), 0);
  EXPECT_EQ(store->logLevel(MakeId(1)), 0);
}

// Sampling decides for root spans only: a child span never samples, even at
// rate 1; between 0 and 1 the draw decides.
TEST_F(YTraceStoreTest, SamplingAppliesToRootSpansOnly) {
  struct Case {
    const char* name;
    double rate;
    std::vector<double> draws;
    bool root;
    bool collected;
  };
  const Case cases[] = {
      {"rate 1 root", 1, {}, true, true},        {"rate above 1 root", 2.5, {}, true, true},
      {"rate 1 child", 1, {}, false, false},     {"draw below rate", 0.5, {0.49}, true, true},
      {"draw at rate", 0.5, {0.5}, true, false}, {"rate 0", 0, {0.0}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    draws_ = c.draws;
    StorePtr store = Make(16, c.rate, "", 3);
    Id trace = MakeId(1);
    if (c.root) {
      Root(store, trace);
    } else {
      Start(store, MakeId(2), MakeId(50), trace, "child");
    }
    EXPECT_EQ(store->flags(trace), c.collected ? yt::TraceFlagsCollect : yt::TraceFlags());
    EXPECT_EQ(store->logLevel(trace), c.collected ? 3 : 0);
  }
}

TEST_F(YTraceStoreTest, RecordsStartAnnotationsAndEndOfCollectedSpans) {
  StorePtr store = Make(16, 1);
  base::Time t0 = clock_.Now();
  auto root = Root(store, MakeId(1), "");
  clock_.Advance(base::Millisecond);
  auto child = Start(store, MakeId(2), root->ID(), MakeId(1), "Get");
  clock_.Advance(base::Millisecond);
  child->Annotatef("reading %q", "k");
  clock_.Advance(base::Millisecond);
  child->Finish();
  clock_.Advance(base::Millisecond);
  child->Finish();  // a second end replaces the first

  std::optional<yt::TraceRecord> rec = store->TraceRecord(MakeId(1));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Id, MakeId(1));
  ASSERT_EQ(rec->Spans.size(), 2u);
  const yt::SpanRecord& r = rec->Spans[0];
  EXPECT_EQ(r.Id, root->ID());
  EXPECT_EQ(r.Parent, MakeId(1));
  EXPECT_EQ(r.Start, t0);
  EXPECT_TRUE(r.End.IsZero());
  const yt::SpanRecord& c = rec->Spans[1];
  EXPECT_EQ(c.Name, "Get");
  EXPECT_EQ(c.Parent, root->ID());
  EXPECT_EQ(c.Start, t0.Add(base::Millisecond));
  EXPECT_THAT(c.Annotations,
              ElementsAre(yt::Annotation{t0.Add(2 * base::Millisecond), "reading \"k\""}));
  EXPECT_EQ(c.End, t0.Add(4 * base::Millisecond));
}

// A pattern match (anywhere in the text) on a span name or an annotation
// collects the trace; spans that started earlier are recorded at their next
// event with their own start time, their earlier annotations are lost.
TEST_F(YTraceStoreTest, PatternOnSpanNameOrAnnotationCollects) {
  StorePtr store = Make(16, 0, "fo+", 2);
  Id trace = MakeId(1);
  base::Time t0 = clock_.Now();
  auto root = Root(store, trace, "Serve");
  root->Annotate("no match here");
  EXPECT_EQ(store->flags(trace), 0);

  clock_.Advance(base::Second);
  auto child = Start(store, MakeId(2), root->ID(), trace, "xfoooy");
  EXPECT_EQ(store->flags(trace), yt::TraceFlagsCollect);
  EXPECT_EQ(store->logLevel(trace), 2);
  root->Finish();

  std::optional<yt::TraceRecord> rec = store->TraceRecord(trace);
  ASSERT_EQ(rec->Spans.size(), 2u);
  EXPECT_EQ(rec->Spans[0].Name, "xfoooy");
  EXPECT_EQ(rec->Spans[1].Id, root->ID());
  EXPECT_EQ(rec->Spans[1].Start, t0);
  EXPECT_THAT(rec->Spans[1].Annotations, IsEmpty());
  EXPECT_EQ(rec->Spans[1].End, t0.Add(base::Second));

  // An annotation that matches collects its trace and is recorded.
  Id other = MakeId(2);
  auto s = Root(store, other, "Put");
  s->Annotate("quiet");
  EXPECT_EQ(store->flags(other), 0);
  s->Annotate("say foo");
  ASSERT_EQ(store->flags(other), yt::TraceFlagsCollect);
  EXPECT_THAT(store->TraceRecord(other)->Spans[0].Annotations,
              ElementsAre(yt::Annotation{t0.Add(base::Second), "say foo"}));
}

// Starting, annotating or ending a span moves its trace to the front;
// ForceCollect of a held trace, Merge into it and reads do not.
TEST_F(YTraceStoreTest, EvictsLeastRecentlyUsed) {
  const Id a = MakeId(1), b = MakeId(2), c = MakeId(3);
  {
    StorePtr store = Make(2);
    store->ForceCollect(a, 0);
    store->ForceCollect(b, 0);
    Start(store, MakeId(10), MakeId(9), a);
    store->ForceCollect(c, 0);
    EXPECT_THAT(Held(store), UnorderedElementsAre(a, c));
  }
  {
    StorePtr store = Make(2);
    store->ForceCollect(a, 0);
    store->ForceCollect(b, 0);
    store->ForceCollect(a, 0);
    store->Merge(
        yt::Response{0, yt::TraceRecord{a, {yt::SpanRecord{MakeId(10), a, "", {}, {}, {}}}}});
    store->TraceRecord(a);
    store->TraceRecords();
    store->ForceCollect(c, 0);
    EXPECT_THAT(Held(store), UnorderedElementsAre(b, c));
  }
}

// The ring cannot break: a size of 0 or below holds nothing, whatever asks.
TEST_F(YTraceStoreTest, CacheSizeZeroOrNegativeHoldsNothing) {
  for (int64_t size : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(size);
    StorePtr store = Make(size, 1, "x");
    Id trace = MakeId(1);
    auto root = Root(store, trace, "x");
    root->Annotate("x");
    root->Finish();
    store->ForceCollect(trace, 1);
    store->Merge(yt::Response{yt::TraceFlagsCollect, yt::TraceRecord{trace, {yt::SpanRecord{}}}});
    EXPECT_EQ(store->flags(trace), 0);
    EXPECT_THAT(store->TraceRecords(), IsEmpty());
  }
}

// The all-zero identifier is "no trace": no request, reply, sample or match
// makes the store collect it.
TEST_F(YTraceStoreTest, NeverCollectsTheZeroTrace) {
  StorePtr store = Make(16, 1, "x");
  const Id zero{};
  store->ForceCollect(zero, 1);
  store->Merge(yt::Response{yt::TraceFlagsCollect, yt::TraceRecord{zero, {yt::SpanRecord{}}}});
  auto root = Start(store, MakeId(5), zero, zero, "x");
  root->Annotate("x");
  EXPECT_EQ(store->flags(zero), 0);
  EXPECT_THAT(store->TraceRecords(), IsEmpty());
}

TEST_F(YTraceStoreTest, FirstCollectionLevelIsKept) {
  StorePtr store = Make(16, 0, "", 4);
  Id trace = MakeId(1);
  store->ForceCollect(trace, 2);
  store->ForceCollect(trace, 5);
  store->Merge(yt::Response{yt::TraceFlagsCollect, yt::TraceRecord{trace, {}}});
  EXPECT_EQ(store->logLevel(trace), 2);
}

TEST_F(YTraceStoreTest, Merge) {
  StorePtr store = Make(16, 0, "", 3);
  const Id trace = MakeId(1);
  yt::SpanRecord remote{MakeId(20),   MakeId(19),   "Remote",
                        clock_.Now(), clock_.Now(), {{clock_.Now(), "there"}}};

  // Without the collect flag a trace that is not held is ignored.
  store->Merge(yt::Response{0, yt::TraceRecord{trace, {remote}}});
  EXPECT_THAT(store->TraceRecords(), IsEmpty());

  // With it the trace is created at the default level with the reply's spans.
  store->Merge(yt::Response{yt::TraceFlagsCollect, yt::TraceRecord{trace, {remote}}});
  EXPECT_EQ(store->logLevel(trace), 3);
  EXPECT_THAT(store->TraceRecord(trace)->Spans, ElementsAre(remote));

  // A span already held keeps its record; new spans are added, also
  // without the flag once the trace is held.
  yt::SpanRecord changed = remote;
  changed.Annotations.push_back({clock_.Now(), "more"});
  yt::SpanRecord other{MakeId(21), MakeId(20), "Other", clock_.Now(), base::Time(), {}};
  store->Merge(yt::Response{0, yt::TraceRecord{trace, {changed, other}}});
  EXPECT_THAT(store->TraceRecord(trace)->Spans, ElementsAre(remote, other));
}

TEST_F(YTraceStoreTest, TraceRecordsAreCopies) {
  StorePtr store = Make(16, 1);
  Id trace = MakeId(1);
  auto root = Root(store, trace);
  root->Annotate("one");

  // A trace the store does not hold gives the empty record, not nothing.
  std::optional<yt::TraceRecord> none = store->TraceRecord(MakeId(9));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->YDLIsZero());

  std::optional<yt::TraceRecord> rec = store->TraceRecord(trace);
  rec->Spans[0].Annotations.push_back({clock_.Now(), "two"});
  std::vector<yt::TraceRecord> all = store->TraceRecords();
  all[0].Spans[0].Annotations.clear();
  EXPECT_EQ(store->TraceRecord(trace)->Spans[0].Annotations.size(), 1u);
}

TEST_F(YTraceStoreTest, BadPatternIsRefused) {
  base::Result<StorePtr> s = NewStore(lib::flags::YtraceFlags{0, false, 16, 0, "a(b"});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().ToString(), "");
}

}  // namespace
}  // namespace x::ref::runtime::internal::ytrace
