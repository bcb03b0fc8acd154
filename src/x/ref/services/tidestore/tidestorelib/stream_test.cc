// Watch, scan and query streams: the order and number of callbacks, the
// final callback exactly once (after the last item, on error and on
// cancel), a host that is slow or cancels from another thread, a watch that
// sees every write made after it was started. Run under ThreadSanitizer
// too.
#include "x/ref/services/tidestore/tidestorelib/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/go.h"
#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::tidestorelib {
namespace {

using namespace testing;  // NOLINT: the helpers of this test

// What one stream delivered, recorded by the host's callbacks. Handles
// index a process-wide table, as a host's would.
struct Recorder {
  struct Item {
    std::string collection, row, value, marker;
    uint32_t changeType = 0;
    bool continued = false, fromSync = false;
    bool valueNull = false;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> items;            // guarded by mu
  int finals = 0;                     // guarded by mu
  std::string finalErr;               // guarded by mu
  bool itemAfterFinal = false;        // guarded by mu
  std::vector<int32_t> finalHandles;  // guarded by mu
  std::thread::id hostThread = std::this_thread::get_id();
  bool onHostThread = false;  // guarded by mu
  // Set: each item callback waits until it is released.
  std::atomic<bool> slow{false};
  std::atomic<int> entered{0};
  std::atomic<int> released{0};

  void item(Item it) {
    int n = ++entered;
    while (slow && released.load() < n) std::this_thread::yield();
    std::lock_guard<std::mutex> l(mu);
    if (finals > 0) itemAfterFinal = true;
    if (std::this_thread::get_id() == hostThread) onHostThread = true;
    items.push_back(std::move(it));
    cv.notify_all();
  }
  void final(int32_t h1, int32_t h2, y42_tidestore_YError err) {
    std::lock_guard<std::mutex> l(mu);
    ++finals;
    finalErr = Str(err.id);
    finalHandles = {h1, h2};
    y42_tidestore_FreeYError(&err);
    cv.notify_all();
  }
  void waitItems(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return items.size() >= n || finals > 0; });
  }
  void waitFinal() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finals > 0; });
  }
  // Waits until an item satisfies pred; false when the stream ended first
  // or nothing came in a minute (a guard against hanging, not a timing).
  bool waitFor(const std::function<bool(const Item&)>& pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::minutes(1), [&] {
      for (const Item& it : items) {
        if (pred(it)) return true;
      }
      return finals > 0;
    }) && finals == 0;
  }
  // Items' rows, under the lock.
  std::vector<std::string> rows() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const Item& it : items) out.push_back(it.row);
    return out;
  }
};

Recorder* recorders[128];

void onChange(int32_t h, y42_tidestore_WatchChange c) {
  Recorder::Item it;
  it.collection = Str(c.collection.blessing) + "," + Str(c.collection.name);
  it.row = Str(c.row);
  it.changeType = c.changeType;
  it.valueNull = c.value.p == nullptr;
  if (!it.valueNull) it.value = DecodeString(Bytes(c.value));
  it.marker = Str(c.resumeMarker);
  it.continued = c.continued;
  it.fromSync = c.fromSync;
  y42_tidestore_FreeWatchChange(&c);
  recorders[h]->item(std::move(it));
}
void onError(int32_t h1, int32_t h2, y42_tidestore_YError err) {
  recorders[h1]->final(h1, h2, err);
}
void onKeyValue(int32_t h, y42_tidestore_KeyValue kv) {
  Recorder::Item it;
  it.row = Str(kv.key);
  it.value = DecodeString(Bytes(kv.value));
  y42_tidestore_FreeKeyValue(&kv);
  recorders[h]->item(std::move(it));
}
void onDone(int32_t h1, int32_t h2, y42_tidestore_YError err) { recorders[h1]->final(h1, h2, err); }
// Query results: the header as one item "header: a,b", each row as one
// item of its values (decoded strings) joined by ",".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}
void onExecHeader(int32_t h, y42_tidestore_Strings header) {
  std::vector<std::string> names;
  for (int i = 0; i < header.n; ++i) names.push_back(Str(header.p[i]));
  y42_tidestore_FreeStrings(&header);
  Recorder::Item it;
  it.row = "header: " + joined(names);
  recorders[h]->item(std::move(it));
}
void onExecRow(int32_t h, y42_tidestore_BytesList row) {
  std::vector<std::string> values;
  for (int i = 0; i < row.n; ++i) {
    // Strings, or a DELETE's count.
    std::string v;
    int64_t n = 0;
    if (y42::yom::Decode(Bytes(row.p[i]), &v)) {
      v = y42::yom::Decode(Bytes(row.p[i]), &n) ? "?" : std::to_string(n);
    }
    values.push_back(v);
  }
  y42_tidestore_FreeBytesList(&row);
  Recorder::Item it;
  it.row = joined(values);
  recorders[h]->item(std::move(it));
}

class StreamTest : public BridgeTest {
 protected:
  void TearDown() override {
    BridgeTest::TearDown();  // waits for every stream thread
    for (auto& r : recorders) {
      if (r != nullptr) {
        EXPECT_LE(r->finals, 1);
        EXPECT_FALSE(r->itemAfterFinal);
        EXPECT_FALSE(r->onHostThread);
      }
      delete r;
      r = nullptr;
    }
  }
  Recorder& rec(int h) {
    if (recorders[h] == nullptr) recorders[h] = new Recorder;
    return *recorders[h];
  }
  y42_tidestore_CollectionRowPatterns patterns(
      const std::vector<std::tuple<std::string, std::string, std::string>>& ps) {
    auto* p = static_cast<y42_tidestore_CollectionRowPattern*>(
        std::malloc(sizeof(y42_tidestore_CollectionRowPattern) * (ps.size() + 1)));
    for (size_t i = 0; i < ps.size(); ++i) {
      p[i] = {CStr(std::get<0>(ps[i])), CStr(std::get<1>(ps[i])), CStr(std::get<2>(ps[i]))};
    }
    return {p, static_cast<int>(ps.size())};
  }
  // Starts a watch of every row of "app,c" with handles (h, h+100).
  std::string watch(int h, const std::string& db = kDb, const std::string& marker = "") {
    rec(h);
    y42_tidestore_YError err{};
    y42_tidestore_DbWatchPatterns(CStr(db), CStr(marker), patterns({{"app", "c", "%"}}),
                                  {h, h + 100, onChange, onError}, &err);
    return TakeErrId(&err);
  }
  // A byte list of encoded string values.
  static y42_tidestore_BytesList cValues(const std::vector<std::string>& values) {
    auto* p = static_cast<y42_tidestore_Bytes*>(
        std::malloc(sizeof(y42_tidestore_Bytes) * (values.size() + 1)));
    for (size_t i = 0; i < values.size(); ++i) p[i] = CBytes(values[i]);
    return {p, static_cast<int>(values.size())};
  }
  std::string exec(int h, const std::string& query, const std::vector<std::string>& params = {},
                   const std::string& bh = "", const std::string& db = kDb) {
    rec(h);
    std::vector<std::string> encoded;
    for (const std::string& p : params) encoded.push_back(EncodeString(p));
    y42_tidestore_YError err{};
    y42_tidestore_DbExec(CStr(db), CStr(bh), CStr(query), cValues(encoded),
                         {h, h + 100, onExecHeader, onExecRow, onDone}, &err);
    return TakeErrId(&err);
  }
  // Rows a, b, c in the collection "T" that queries name.
  void makeQueryTable() {
    MakeDbAndCollection();
    y42_tidestore_YError err{};
    y42_tidestore_CollectionCreate(CStr(kTable), CStr(""), CPerms(""), &err);
    ASSERT_EQ(TakeErrId(&err), "");
    for (const char* k : {"c", "a", "b"}) putIn(kTable, k, std::string("v") + k);
  }
  void putIn(const std::string& collection, const std::string& key, const std::string& value,
             const std::string& bh = "") {
    y42_tidestore_YError err{};
    y42_tidestore_RowPut(CStr(collection + "/" + key), CStr(bh), CBytes(EncodeString(value)), &err);
    ASSERT_EQ(TakeErrId(&err), "");
  }
  std::string beginBatch() {
    y42_tidestore_YError err{};
    y42_tidestore_String bh{};
    y42_tidestore_DbBeginBatch(CStr(kDb), {CStr(""), false}, &bh, &err);
    EXPECT_EQ(TakeErrId(&err), "");
    std::string handle = Str(bh);
    y42_tidestore_FreeString(&bh);
    return handle;
  }
  static constexpr const char* kTable = "app,db/yx:u:wux,T";

  std::string scan(int h, const std::string& name, const std::string& start,
                   const std::string& limit) {
    rec(h);
    y42_tidestore_YError err{};
    y42_tidestore_CollectionScan(CStr(name), CStr(""), CBytes(start), CBytes(limit),
                                 {h, h + 100, onKeyValue, onDone}, &err);
    return TakeErrId(&err);
  }
};

TEST_F(StreamTest, ScanDeliversRangeInOrderThenDone) {
  MakeDbAndCollection();
  PutRow("c", "3");
  PutRow("a", "1");
  PutRow("b", "2");
  ASSERT_EQ(scan(0, kCollection, "", ""), "");
  ASSERT_EQ(scan(1, kCollection, "b", "c"), "");
  ASSERT_EQ(scan(2, kCollection, "x", ""), "");
  ASSERT_EQ(scan(3, "app,db/app,nocollection", "", ""), "");
  for (int h = 0; h < 4; ++h) rec(h).waitFinal();

  std::vector<std::string> got;
  for (auto& it : rec(0).items) got.push_back(it.row + "=" + it.value);
  EXPECT_EQ(got, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(rec(0).finalErr, "");
  EXPECT_EQ(rec(0).finalHandles, (std::vector<int32_t>{0, 100}));
  ASSERT_EQ(rec(1).items.size(), 1u);
  EXPECT_EQ(rec(1).items[0].row, "b");
  EXPECT_TRUE(rec(2).items.empty());
  EXPECT_EQ(rec(2).finalErr, "");
  EXPECT_TRUE(rec(3).items.empty());
  EXPECT_EQ(rec(3).finalErr, "yx/y42/yerror.NoExist");
}

TEST_F(StreamTest, FailuresAtStartMakeNoCallback) {
  MakeDbAndCollection();
  y42_tidestore_YError err{};
  struct Case {
    const char* name;
    std::function<std::string()> start;
    std::string wantErr;
  };
  for (const Case& c : std::vector<Case>{
           {"scan of a row's name",
            [&] { return scan(0, std::string(kCollection) + "/k", "", ""); },
            "yx/y42/yerror.Internal"},
           {"scan of a missing database", [&] { return scan(0, "app,x/app,c", "", ""); },
            "yx/y42/yerror.NoExist"},
           {"watch of a collection's name", [&] { return watch(0, kCollection); },
            "yx/y42/yerror.Internal"},
       }) {
    EXPECT_EQ(c.start(), c.wantErr) << c.name;
  }
  // Null callbacks are the host's mistake: refused, inputs consumed.
  y42_tidestore_CollectionScan(CStr(kCollection), CStr(""), CBytes(""), CBytes(""),
                               {0, 0, nullptr, onDone}, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
  y42_tidestore_DbWatchPatterns(CStr(kDb), CStr(""), patterns({{"app", "c", "%"}}),
                                {0, 0, onChange, nullptr}, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
  WaitForStreams();
  EXPECT_EQ(rec(0).finals, 0);
  EXPECT_TRUE(rec(0).items.empty());
}

TEST_F(StreamTest, WatchErrorsArriveInTheFinalCallback) {
  MakeDbAndCollection();
  ASSERT_EQ(watch(0, "app,missing"), "");
  rec(1);
  y42_tidestore_YError err{};
  y42_tidestore_DbWatchPatterns(CStr(kDb), CStr(""), patterns({}), {1, 101, onChange, onError},
                                &err);
  ASSERT_EQ(TakeErrId(&err), "");
  rec(2);
  y42_tidestore_DbWatchPatterns(CStr(kDb), CStr(""), patterns({{"", "c", "%"}}),
                                {2, 102, onChange, onError}, &err);
  ASSERT_EQ(TakeErrId(&err), "");
  ASSERT_EQ(watch(3, kDb, "not a marker"), "");
  for (int h = 0; h < 4; ++h) rec(h).waitFinal();
  EXPECT_EQ(rec(0).finalErr, "yx/y42/yerror.NoExist");
  EXPECT_EQ(rec(1).finalErr, "yx/y42/yerror.BadArg");
  EXPECT_EQ(rec(2).finalErr, "yx/y42/yerror.BadArg");
  EXPECT_EQ(rec(3).finalErr, "yx/y42/services/watch.UnknownResumeMarker");
  for (int h = 0; h < 4; ++h) {
    EXPECT_TRUE(rec(h).items.empty());
    EXPECT_EQ(rec(h).finalHandles, (std::vector<int32_t>{h, h + 100}));
  }
}

TEST_F(StreamTest, WatchInitialStateThenBatchesThenCancel) {
  MakeDbAndCollection();
  PutRow("a", "1");
  PutRow("b", "2");
  ASSERT_EQ(watch(0), "");
  rec(0).waitItems(2);
  {
    std::lock_guard<std::mutex> l(rec(0).mu);
    ASSERT_EQ(rec(0).items.size(), 2u);
    EXPECT_TRUE(rec(0).items[0].continued);
    EXPECT_EQ(rec(0).items[0].marker, "");
    EXPECT_FALSE(rec(0).items[1].continued);
    EXPECT_NE(rec(0).items[1].marker, "");
    EXPECT_EQ(rec(0).items[0].collection, "app,c");
    EXPECT_EQ(rec(0).items[1].value, "2");
  }

  // One batch: a put and a delete, in that order.
  y42_tidestore_YError err{};
  y42_tidestore_String bh{};
  y42_tidestore_DbBeginBatch(CStr(kDb), {CStr(""), false}, &bh, &err);
  ASSERT_EQ(TakeErrId(&err), "");
  std::string handle = Str(bh);
  y42_tidestore_FreeString(&bh);
  y42_tidestore_RowPut(CStr(std::string(kCollection) + "/c"), CStr(handle),
                       CBytes(EncodeString("3")), &err);
  ASSERT_EQ(TakeErrId(&err), "");
  y42_tidestore_RowDelete(CStr(std::string(kCollection) + "/a"), CStr(handle), &err);
  ASSERT_EQ(TakeErrId(&err), "");
  y42_tidestore_DbCommit(CStr(kDb), CStr(handle), &err);
  ASSERT_EQ(TakeErrId(&err), "");
  rec(0).waitItems(4);
  {
    std::lock_guard<std::mutex> l(rec(0).mu);
    ASSERT_EQ(rec(0).items.size(), 4u);
    EXPECT_EQ(rec(0).items[2].row, "c");
    EXPECT_EQ(rec(0).items[2].changeType, 0u);
    EXPECT_TRUE(rec(0).items[2].continued);
    EXPECT_EQ(rec(0).items[3].row, "a");
    EXPECT_EQ(rec(0).items[3].changeType, 1u);
    EXPECT_TRUE(rec(0).items[3].valueNull);
    EXPECT_FALSE(rec(0).items[3].continued);
    EXPECT_NE(rec(0).items[3].marker, "");
  }

  // Cancelled from another thread: one final callback, nothing after it.
  base::Go("canceller", [this] { cancel_(); }).Join();
  rec(0).waitFinal();
  EXPECT_EQ(rec(0).finals, 1);
  EXPECT_NE(rec(0).finalErr, "");
}

// A host callback that blocks holds up only its own stream; cancelling
// meanwhile neither deadlocks nor loses the final callback.
TEST_F(StreamTest, SlowHostAndCancelWhileBlocked) {
  MakeDbAndCollection();
  for (const char* k : {"a", "b", "c"}) PutRow(k, k);
  rec(0).slow = true;
  ASSERT_EQ(watch(0), "");
  ASSERT_EQ(scan(1, kCollection, "", ""), "");
  // The other stream runs to its end while the first is blocked.
  rec(1).waitFinal();
  EXPECT_EQ(rec(1).items.size(), 3u);
  while (rec(0).entered.load() < 1) std::this_thread::yield();

  base::Task canceller = base::Go("canceller", [this] { cancel_(); });
  canceller.Join();
  rec(0).released = 1000;  // the host lets go
  rec(0).waitFinal();
  std::lock_guard<std::mutex> l(rec(0).mu);
  EXPECT_GE(rec(0).items.size(), 1u);
  EXPECT_EQ(rec(0).finals, 1);
}

// Many streams at once, with their database destroyed under them: each
// gets its one final callback.
TEST_F(StreamTest, ManyStreamsEndOnceWhenTheDatabaseGoes) {
  MakeDbAndCollection();
  PutRow("a", "1");
  for (int h = 0; h < 4; ++h) ASSERT_EQ(watch(h), "");
  for (int h = 4; h < 8; ++h) ASSERT_EQ(scan(h, kCollection, "", ""), "");
  for (int h = 0; h < 4; ++h) rec(h).waitItems(1);
  for (int h = 4; h < 8; ++h) rec(h).waitFinal();
  y42_tidestore_YError err{};
  y42_tidestore_DbDestroy(CStr(kDb), &err);
  ASSERT_EQ(TakeErrId(&err), "");
  for (int h = 0; h < 8; ++h) rec(h).waitFinal();
  for (int h = 0; h < 4; ++h) EXPECT_NE(rec(h).finalErr, "") << h;
  for (int h = 4; h < 8; ++h) EXPECT_EQ(rec(h).items.size(), 1u) << h;
}

TEST_F(StreamTest, ExecDeliversHeaderThenRowsThenDone) {
  makeQueryTable();
  const std::string kDone = "done";
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> params;
    std::vector<std::string> want;  // items, then the final error or kDone
    std::string db = kDb;
  };
  const std::vector<Case> cases = {
      {"all rows in key order",
       "select k, v from T",
       {},
       {"header: k,v", "a,va", "b,vb", "c,vc", kDone}},
      {"a parameter", "select v from T where k > ?", {"a"}, {"header: v", "vb", "vc", kDone}},
      {"no row matches", "select k from T where k = \"zz\"", {}, {"header: k", kDone}},
      {"a syntax error", "select k T", {}, {"yx/y42/query/tideql.ExpectedFrom"}},
      {"an unknown table", "select k from Nope", {}, {"yx/y42/query/tideql.TableCantAccess"}},
      {"a missing database", "select k from T", {}, {"yx/y42/yerror.NoExist"}, "app,nodb"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(exec(static_cast<int>(i), cases[i].query, cases[i].params, "", cases[i].db), "")
        << cases[i].name;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Recorder& r = rec(static_cast<int>(i));
    r.waitFinal();
    std::vector<std::string> got = r.rows();
    got.push_back(r.finalErr.empty() ? kDone : r.finalErr);
    EXPECT_EQ(got, cases[i].want) << cases[i].name;
    EXPECT_EQ(r.finalHandles,
              (std::vector<int32_t>{static_cast<int32_t>(i), static_cast<int32_t>(i) + 100}));
  }

  // A DELETE answers with its count once its transaction has committed.
  ASSERT_EQ(exec(10, "delete from T where k = ?", {"b"}), "");
  rec(10).waitFinal();
  EXPECT_EQ(rec(10).rows(), (std::vector<std::string>{"header: Count", "1"}));
  ASSERT_EQ(exec(11, "select k from T"), "");
  rec(11).waitFinal();
  EXPECT_EQ(rec(11).rows(), (std::vector<std::string>{"header: k", "a", "c"}));
}

TEST_F(StreamTest, ExecRefusedAtOnceMakesNoCallback) {
  makeQueryTable();
  y42_tidestore_YError err{};
  // A parameter that is not one complete encoding; the buffers of the
  // others are still freed (the leak checker says so).
  y42_tidestore_DbExec(CStr(kDb), CStr(""), CStr("select k from T where k = ?"),
                       cValues({EncodeString("a"), "\x01", EncodeString("b")}),
                       {0, 100, onExecHeader, onExecRow, onDone}, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
  y42_tidestore_DbExec(CStr(kDb), CStr(""), CStr("select k from T"), cValues({}),
                       {0, 100, onExecHeader, nullptr, onDone}, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
  EXPECT_EQ(exec(0, "select k from T", {}, "", kTable), "yx/y42/yerror.Internal");
  WaitForStreams();
  EXPECT_EQ(rec(0).finals, 0);
  EXPECT_TRUE(rec(0).items.empty());
}

TEST_F(StreamTest, ExecInABatchSeesTheBatch) {
  makeQueryTable();
  std::string bh = beginBatch();
  putIn(kTable, "d", "vd", bh);
  ASSERT_EQ(exec(0, "select k from T", {}, bh), "");
  ASSERT_EQ(exec(1, "select k from T"), "");
  ASSERT_EQ(exec(2, "select k from T", {}, "t0000000000000001"), "");
  for (int h = 0; h < 3; ++h) rec(h).waitFinal();
  EXPECT_EQ(rec(0).rows(), (std::vector<std::string>{"header: k", "a", "b", "c", "d"}));
  EXPECT_EQ(rec(0).finalErr, "");
  EXPECT_EQ(rec(1).rows(), (std::vector<std::string>{"header: k", "a", "b", "c"}));
  // The engine reports a batch it cannot use as a table it cannot reach.
  EXPECT_EQ(rec(2).finalErr, "yx/y42/query/tideql.TableCantAccess");

  // A DELETE in the batch is the batch's: seen once it commits.
  ASSERT_EQ(exec(3, "delete from T where k = \"a\"", {}, bh), "");
  rec(3).waitFinal();
  EXPECT_EQ(rec(3).rows(), (std::vector<std::string>{"header: Count", "1"}));
  ASSERT_EQ(exec(4, "select k from T"), "");
  rec(4).waitFinal();
  EXPECT_EQ(rec(4).rows(), (std::vector<std::string>{"header: k", "a", "b", "c"}));
  y42_tidestore_YError err{};
  y42_tidestore_DbCommit(CStr(kDb), CStr(bh), &err);
  ASSERT_EQ(TakeErrId(&err), "");
  ASSERT_EQ(exec(5, "select k from T"), "");
  rec(5).waitFinal();
  EXPECT_EQ(rec(5).rows(), (std::vector<std::string>{"header: k", "b", "c", "d"}));
}

// A host blocked in a query's callback holds up only that query; cancelled
// meanwhile from another thread, the query delivers nothing more and ends
// once, with the cancellation.
TEST_F(StreamTest, ExecSlowHostThenCancelWhileRowsStream) {
  makeQueryTable();
  for (int i = 0; i < 40; ++i) putIn(kTable, "r" + std::to_string(100 + i), "x");
  rec(0).slow = true;
  ASSERT_EQ(exec(0, "select k from T"), "");
  ASSERT_EQ(exec(1, "select k from T"), "");
  rec(1).waitFinal();
  EXPECT_EQ(rec(1).rows().size(), 44u);
  EXPECT_EQ(rec(1).finalErr, "");
  while (rec(0).entered.load() < 1) std::this_thread::yield();

  base::Go("canceller", [this] { cancel_(); }).Join();
  rec(0).released = 1000;
  rec(0).waitFinal();
  std::lock_guard<std::mutex> l(rec(0).mu);
  EXPECT_EQ(rec(0).items.size(), 1u);  // the header it was blocked in
  EXPECT_EQ(rec(0).finals, 1);
  EXPECT_NE(rec(0).finalErr, "");
}

// Every write committed after the watch call returns is delivered: with
// "now" as a change, with an empty marker as a change after the state sent
// (a row deleted at once is seen put, then deleted). Repeated, since a
// watch that fixed its start late would miss the write only sometimes.
TEST_F(StreamTest, WatchSeesEveryWriteMadeRightAfterTheCall) {
  MakeDbAndCollection();
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    const std::string fresh = "n" + std::to_string(i), gone = "g" + std::to_string(i);
    PutRow(gone, "x");
    ASSERT_EQ(watch(2 * i, kDb, "now"), "");
    PutRow(fresh, "y");
    ASSERT_EQ(watch(2 * i + 1), "");
    y42_tidestore_YError err{};
    y42_tidestore_RowDelete(CStr(std::string(kCollection) + "/" + gone), CStr(""), &err);
    ASSERT_EQ(TakeErrId(&err), "");
    ASSERT_TRUE(rec(2 * i).waitFor([&](const Recorder::Item& it) { return it.row == fresh; }))
        << "round " << i << ": a put right after a watch from now was missed";
    ASSERT_TRUE(rec(2 * i + 1).waitFor([&](const Recorder::Item& it) {
      return it.row == gone && it.changeType == 1;
    })) << "round "
        << i << ": a delete right after a watch of the state was missed";
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestorelib
