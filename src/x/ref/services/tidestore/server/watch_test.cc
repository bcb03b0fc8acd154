#include "x/ref/services/tidestore/server/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/select.h"
#include "base/signal.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/server/server_testutil.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/services/tidestore/types.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace fs = std::filesystem;
namespace yerror = ::y42::yerror;
namespace watch = ::y42::services::watch;
namespace watchable = store::watchable;
using store::testutil::ExpectErr;
using y42::context::Ptr;

const tsapi::Id kDb{.Blessing = "org:app", .Name = "db"};
const tsapi::Id kPub{.Blessing = "org:app", .Name = "pub"};
const tsapi::Id kSecret{.Blessing = "org:app", .Name = "secret"};
const tsapi::Id kOther{.Blessing = "org:app", .Name = "other"};

using testutil::Grant;

std::string RowKey(const tsapi::Id& c, std::string_view row) {
  return common::JoinKeyParts({"r", y42::tidestore::util::EncodeId(c), row});
}
std::string PermsKey(const tsapi::Id& c) {
  return common::JoinKeyParts({"c", y42::tidestore::util::EncodeId(c), ""});
}

// A change as the client reads it.
struct got {
  std::string name;
  int32_t state = 0;
  std::optional<std::string> value;  // absent: no value (a delete)
  bool fromSync = false;
  std::string marker;
  bool continued = false;
};

got Read(const watch::Change& c) {
  got g;
  g.name = c.Name;
  g.state = c.State;
  g.marker.assign(c.ResumeMarker.begin(), c.ResumeMarker.end());
  g.continued = c.Continued;
  tsapi::StoreChange sc;
  EXPECT_FALSE(c.Value.ToValue(&sc));
  g.fromSync = sc.FromSync;
  if (!sc.Value.IsNil()) {
    std::string v;
    EXPECT_FALSE(sc.Value.ToValue(&v));
    g.value = v;
  }
  return g;
}

// The streaming call of either watch method: every change sent lands in a
// channel the test reads.
template <typename Base>
class streamCall final : public y42::rpc::testing::NullCall<Base>,
                         public y42::rpc::Sender<watch::Change> {
 public:
  y42::rpc::Sender<watch::Change>& SendStream() override { return *this; }
  std::shared_ptr<const y42::security::Call> Security() const override { return sec; }
  base::Error Send(const watch::Change& c) override {
    if (sendErr) return sendErr;
    changes.Send(c);
    return base::Error();
  }
  std::shared_ptr<const y42::security::Call> sec;
  base::Error sendErr;
  base::Chan<watch::Change> changes{10000};
};
using globCall = streamCall<watch::GlobWatcherWatchGlobServerCall>;
using patternsCall = streamCall<tsapi::DatabaseWatcherWatchPatternsServerCall>;

// A watch running on a thread of its own, as on the RPC server's.
class running {
 public:
  template <typename Call, typename Fn>
  running(const Ptr& parent, std::shared_ptr<Call> call, Fn fn) {
    std::tie(ctx_, cancel_) = y42::context::WithCancel(parent);
    changes_ = call->changes;
    th_ = std::thread([this, call, fn] {
      err_ = fn(ctx_, *call);
      ended_->Close();
    });
  }
  ~running() {
    cancel_();
    th_.join();
  }
  // The next change; fails the test when the watch ends first, or after a
  // long wait.
  got Next() {
    std::optional<watch::Change> c = changes_.TryRecv();
    if (!c) {
      bool ended = false, timedOut = false;
      base::Select()
          .Recv(changes_, [&](std::optional<watch::Change> v) { c = std::move(v); })
          .OnSignal(ended_, [&] { ended = true; })
          .After(30 * base::Second, [&] { timedOut = true; })
          .Run();
      // A change sent just before the end is still queued.
      if (ended) c = changes_.TryRecv();
      EXPECT_FALSE(timedOut) << "no change came";
      EXPECT_TRUE(c.has_value() || !ended) << "the watch ended: " << err_.ToString();
    }
    return c ? Read(*c) : got{};
  }
  std::vector<got> Next(int n) {
    std::vector<got> out;
    for (int i = 0; i < n; ++i) out.push_back(Next());
    return out;
  }
  // How the watch ended.
  base::Error Wait() {
    ended_->Wait();
    return err_;
  }
  void Cancel() { cancel_(); }

 private:
  Ptr ctx_;
  y42::context::CancelFunc cancel_;
  base::Chan<watch::Change> changes_;
  const base::SignalPtr ended_ = base::NewSignal();
  base::Error err_;  // set before ended_ fires
  std::thread th_;
};

// One database "db" with collections "pub" (alice may read) and "secret"
// (admin only); rows are written straight through the watchable store.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    ctx_ = who_.Ctx();
    ServiceOptions o;
    o.Perms = Grant({{"org:admin", {"Admin", "Read", "Write", "Resolve"}}});
    o.RootDir = store::testutil::TempDir();
    o.NtpHost = "";  // no test reaches a public NTP server
    auto s = NewService(ctx_, o);
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    s_ = *s;
    database absent(s_.get(), kDb);
    ASSERT_FALSE(absent.Create(ctx_, *who_.CallAs("admin", access::Write), std::nullopt,
                               Grant({{"org:admin", {"Admin", "Read", "Write", "Resolve"}},
                                      {"org:alice", {"Read", "Resolve"}}})));
    d_ = s_->openDb(kDb);
    ASSERT_NE(d_, nullptr);
    Commit([&](watchable::Transaction& tx) {
      SetPerms(tx, kPub, Grant({{"org:alice", {"Read", "Resolve"}}}));
      SetPerms(tx, kSecret, Grant({{"org:admin", {"Read", "Resolve"}}}));
      SetPerms(tx, kOther, Grant({{"org:alice", {"Read", "Resolve"}}}));
    });
  }
  void TearDown() override {
    internal::watchBeforeWaitForTest = nullptr;
    if (s_) s_->Close();
  }

  void Commit(const std::function<void(watchable::Transaction&)>& fn) {
    ASSERT_FALSE(watchable::RunInTransaction(d_->st(), [&](watchable::Transaction& tx) {
      fn(tx);
      return base::Error();
    }));
  }
  void SetPerms(watchable::Transaction& tx, const tsapi::Id& c, const access::Permissions& p) {
    ASSERT_FALSE(store::Put(ctx_, tx, PermsKey(c), interfaces::CollectionPerms(p)));
  }
  static void Put(watchable::Transaction& tx, const tsapi::Id& c, std::string_view row,
                  const std::string& value) {
    base::Result<std::string> bytes = y42::yom::Encode(value);
    ASSERT_TRUE(bytes.ok());
    ASSERT_FALSE(tx.Put(RowKey(c, row), *bytes));
  }
  std::string Marker() {
    auto m = d_->GetResumeMarker(ctx_, *who_.CallAs("alice", access::Read), "");
    EXPECT_TRUE(m.ok()) << m.error().ToString();
    return m.ok() ? std::string(m->begin(), m->end()) : "";
  }

  // WatchGlob by who.
  std::unique_ptr<running> Glob(const std::string& who, const std::string& pattern,
                                const std::string& marker) {
    auto call = std::make_shared<globCall>();
    call->sec = who_.CallAs(who, access::Resolve)->sec;
    watch::GlobRequest req{.Pattern = pattern, .ResumeMarker = watch::ResumeMarker(marker)};
    return std::make_unique<running>(ctx_, call, [d = d_, req](const Ptr& ctx, globCall& c) {
      return d->WatchGlob(ctx, c, req);
    });
  }

  testutil::Callers who_;
  Ptr ctx_;
  std::shared_ptr<service> s_;
  std::shared_ptr<database> d_;
};

// The initial state and each batch end with the marker after them; a new
// watch from a batch's marker starts exactly after that batch.
TEST_F(WatchTest, BatchesCarryContinuedAndResumeExactly) {
  Commit([&](watchable::Transaction& tx) {
    Put(tx, kPub, "a", "1");
    Put(tx, kPub, "x/y", "2");
    Put(tx, kOther, "b", "3");
  });
  const std::string initialEnd = Marker();
  auto w = Glob("alice", "...", "");
  std::vector<got> initial = w->Next(3);
  EXPECT_EQ(initial[0].name, "org:app,other/b");
  EXPECT_EQ(initial[1].name, "org:app,pub/a");
  EXPECT_EQ(initial[2].name, "org:app,pub/x/y");  // the row key as stored, joined
  EXPECT_EQ(initial[2].value, "2");
  EXPECT_FALSE(initial[2].fromSync);
  EXPECT_EQ((std::vector<bool>{initial[0].continued, initial[1].continued, initial[2].continued}),
            (std::vector<bool>{true, true, false}));
  EXPECT_EQ(initial[0].marker, "");
  EXPECT_EQ(initial[2].marker, initialEnd);

  Commit([&](watchable::Transaction& tx) {
    Put(tx, kPub, "p1", "v1");
    Put(tx, kPub, "p2", "v2");
    Put(tx, kPub, "p3", "v3");
  });
  const std::string afterBatch = Marker();
  std::vector<got> batch = w->Next(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(batch[i].name, "org:app,pub/p" + std::to_string(i + 1));
    EXPECT_EQ(batch[i].value, "v" + std::to_string(i + 1));
    EXPECT_EQ(batch[i].state, 0);
    EXPECT_EQ(batch[i].continued, i < 2);
    EXPECT_EQ(batch[i].marker, i < 2 ? "" : afterBatch);
  }

  auto resumed = Glob("alice", "...", afterBatch);
  Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "next", "n"); });
  got first = resumed->Next();
  EXPECT_EQ(first.name, "org:app,pub/next");
  EXPECT_FALSE(first.continued);
  EXPECT_EQ(first.marker, Marker());
  EXPECT_EQ(w->Next().name, "org:app,pub/next");
}

// "now" sends nothing of the present state; an empty marker over a
// database where nothing matches sends nothing either.
TEST_F(WatchTest, NowAndEmptyInitialState) {
  Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "old", "o"); });
  // Both watches are past their start before the commit.
  std::atomic<int> waits = 0;
  base::Signal bothWaiting;
  internal::watchBeforeWaitForTest = [&] {
    if (++waits == 2) bothWaiting.Close();
  };
  auto now = Glob("alice", "...", "now");
  auto empty = Glob("alice", "org:app,other/...", "");
  bothWaiting.Wait();
  Commit([&](watchable::Transaction& tx) {
    Put(tx, kPub, "new", "n");
    Put(tx, kOther, "o1", "x");
  });
  std::vector<got> n = now->Next(2);
  EXPECT_EQ(n[0].name, "org:app,pub/new");
  EXPECT_EQ(n[1].name, "org:app,other/o1");
  got e = empty->Next();
  EXPECT_EQ(e.name, "org:app,other/o1");
  EXPECT_FALSE(e.continued);  // one matching change of a two-row batch
  EXPECT_EQ(e.marker, n[1].marker);
}

// Two writes of one row, both read after the second commit, each carry
// their own value; a delete carries none, and sync's flag.
TEST_F(WatchTest, OwnValuesAndDeletesFromSync) {
  const std::string from = Marker();
  Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "k", "first"); });
  Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "k", "second"); });
  auto w = Glob("alice", "...", from);
  EXPECT_EQ(w->Next().value, "first");
  EXPECT_EQ(w->Next().value, "second");

  Commit([&](watchable::Transaction& tx) {
    watchable::SetTransactionFromSync(tx);
    ASSERT_FALSE(tx.Delete(RowKey(kPub, "k")));
    ASSERT_FALSE(tx.Delete(RowKey(kPub, "never")));  // logged all the same
  });
  std::vector<got> dels = w->Next(2);
  for (const got& g : dels) {
    EXPECT_EQ(g.state, 1);
    EXPECT_FALSE(g.value.has_value());
    EXPECT_TRUE(g.fromSync);
  }
  EXPECT_EQ(dels[1].name, "org:app,pub/never");
}

// A refused collection is absent from the initial state and the log; so
// are permission writes, a collection destroyed since its change, and a
// row key that does not parse. The batch that follows them comes next.
TEST_F(WatchTest, SkipsWhatTheCallerMayNotSee) {
  const std::string from = Marker();
  Commit([&](watchable::Transaction& tx) {
    Put(tx, kSecret, "s", "hidden");
    Put(tx, kPub, "p", "shown");
  });
  {
    auto initial = Glob("alice", "...", "");
    got only = initial->Next();
    EXPECT_EQ(only.name, "org:app,pub/p");
    EXPECT_FALSE(only.continued);
  }

  Commit([&](watchable::Transaction& tx) {
    SetPerms(tx, kPub, Grant({{"org:alice", {"Read", "Resolve"}}, {"org:bob", {"Read"}}}));
  });
  Commit([&](watchable::Transaction& tx) {
    Put(tx, kOther, "gone", "g");
    ASSERT_FALSE(
        tx.Put("r\xfe"
               "no-collection-part",
               "x"));
  });
  Commit([&](watchable::Transaction& tx) {
    ASSERT_FALSE(tx.Delete(RowKey(kOther, "gone")));
    ASSERT_FALSE(tx.Delete(PermsKey(kOther)));
  });
  Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "after", "a"); });

  // Read after all of them: the changes of "other" find it destroyed.
  auto resumed = Glob("alice", "...", from);
  got r = resumed->Next();
  EXPECT_EQ(r.name, "org:app,pub/p");
  EXPECT_FALSE(r.continued);
  got next = resumed->Next();
  EXPECT_EQ(next.name, "org:app,pub/after");
  EXPECT_EQ(next.marker, Marker());
  // The admin sees the secret collection.
  auto admin = Glob("admin", "org:app,secret/*", "");
  EXPECT_EQ(admin->Next().value, "hidden");
}

// A watch carries row values, so it sends a row only to a caller who may
// Read it: Resolve, the watch method's own tag, is not enough. A collection
// every caller may read closes each stream, so that what came before it is
// all a caller was sent.
TEST_F(WatchTest, SendsOnlyRowsTheCallerMayRead) {
  const tsapi::Id mixed{.Blessing = "org:app", .Name = "mixed"};
  const tsapi::Id fence{.Blessing = "org:app", .Name = "fence"};
  Commit([&](watchable::Transaction& tx) {
    SetPerms(tx, mixed, Grant({{"org:resolver", {"Resolve"}}, {"org:reader", {"Read"}}}));
    SetPerms(
        tx, fence,
        Grant({{"org:resolver", {"Read"}}, {"org:reader", {"Read"}}, {"org:nobody", {"Read"}}}));
    Put(tx, mixed, "old", "o");
  });
  auto reader = Glob("reader", "...", "");
  auto resolver = Glob("resolver", "...", "");
  auto nobody = Glob("nobody", "...", "");
  got initial = reader->Next();
  EXPECT_EQ(initial.name, "org:app,mixed/old");
  EXPECT_EQ(initial.value, "o");
  Commit([&](watchable::Transaction& tx) { Put(tx, mixed, "new", "n"); });
  Commit([&](watchable::Transaction& tx) { Put(tx, fence, "end", "e"); });
  got logged = reader->Next();
  EXPECT_EQ(logged.name, "org:app,mixed/new");
  EXPECT_EQ(logged.value, "n");
  EXPECT_EQ(reader->Next().name, "org:app,fence/end");
  EXPECT_EQ(resolver->Next().name, "org:app,fence/end") << "a Resolve-only caller got a row";
  EXPECT_EQ(nobody->Next().name, "org:app,fence/end") << "a caller with no rights got a row";
}

// A commit that lands after the watch found the log empty and before it
// waits still wakes it.
TEST_F(WatchTest, CommitBeforeTheWaitIsNotLost) {
  bool done = false;
  internal::watchBeforeWaitForTest = [&] {
    if (done) return;
    done = true;
    Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "raced", "r"); });
  };
  auto w = Glob("alice", "...", "now");
  EXPECT_EQ(w->Next().name, "org:app,pub/raced");
}

// Cancelling the call, closing the store and destroying the database each
// end a waiting watch with their own error.
TEST_F(WatchTest, EndsOfAWaitingWatch) {
  base::Signal waiting;
  internal::watchBeforeWaitForTest = [&] { waiting.Close(); };
  auto w = Glob("alice", "...", "now");
  waiting.Wait();
  w->Cancel();
  EXPECT_EQ(w->Wait(), y42::context::Canceled());

  auto info = getDbInfo(ctx_, *s_->St(), kDb);
  ASSERT_TRUE(info.ok());
  auto kept = Glob("alice", "...", "");  // holds the database while it runs
  Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "k", "v"); });
  EXPECT_EQ(kept->Next().name, "org:app,pub/k");
  ASSERT_FALSE(s_->destroyDatabase(ctx_, *who_.CallAs("admin", access::Write), kDb));
  ExpectErr(kept->Wait(), yerror::ErrNoExist.ID, "org:app,db");
  kept.reset();
  EXPECT_FALSE(fs::exists(info->RootDir));  // the store went with the watch
  ExpectErr(Glob("alice", "...", "")->Wait(), yerror::ErrNoExist.ID, "");
}

TEST_F(WatchTest, StoreClosedAborts) {
  base::Signal waiting;
  internal::watchBeforeWaitForTest = [&] { waiting.Close(); };
  auto w = Glob("alice", "...", "now");
  waiting.Wait();
  d_->st()->watcher().close();
  ExpectErr(w->Wait(), yerror::ErrAborted.ID, "");
}

TEST_F(WatchTest, Errors) {
  ExpectErr(Glob("alice", "/x", "")->Wait(), yerror::ErrBadArg.ID, "glob parse failed");
  ExpectErr(Glob("alice", "...", "bad-marker")->Wait(), watch::ErrUnknownResumeMarker.ID, "");

  auto call = std::make_shared<patternsCall>();
  call->sec = who_.CallAs("alice", access::Resolve)->sec;
  auto patterns = [&](tsapi::CollectionRowPatterns ps) {
    return std::make_unique<running>(ctx_, call, [d = d_, ps](const Ptr& ctx, patternsCall& c) {
      return d->WatchPatterns(ctx, c, watch::ResumeMarker(), ps);
    });
  };
  ExpectErr(patterns({})->Wait(), yerror::ErrBadArg.ID, "at least one CollectionRowPattern");

  // A send that fails ends the watch with its error.
  Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "k", "v"); });
  call->sendErr = base::NewError("client gone");
  EXPECT_EQ(
      patterns({{.CollectionBlessing = "org:%", .CollectionName = "pub", .RowKey = "%"}})->Wait(),
      call->sendErr);

  // An absent database.
  database absent(s_.get(), tsapi::Id{.Blessing = "org:app", .Name = "none"});
  ExpectErr(absent.GetResumeMarker(ctx_, *who_.CallAs("alice", access::Read), "").error(),
            yerror::ErrNoExist.ID, "none");
  auto g = std::make_shared<globCall>();
  ExpectErr(absent.WatchGlob(ctx_, *g, {.Pattern = "...", .ResumeMarker = {}}),
            yerror::ErrNoExist.ID, "none");
}

// The started function runs once per watch, once its start is fixed and
// before anything is sent; a watch that fails before that never runs it.
TEST_F(WatchTest, StartedFuncRunsOnceBeforeAnythingIsSent) {
  Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "k", "v"); });
  for (const std::string& marker : {std::string(), std::string("now"), Marker()}) {
    auto call = std::make_shared<globCall>();
    call->sec = who_.CallAs("alice", access::Resolve)->sec;
    std::atomic<int> started = 0;
    std::atomic<bool> sentBefore = false;
    Ptr ctx = WithWatchStartedFunc(ctx_, [&] {
      ++started;
      sentBefore = call->changes.TryRecv().has_value();
    });
    watch::GlobRequest req{.Pattern = "...", .ResumeMarker = watch::ResumeMarker(marker)};
    auto w = std::make_unique<running>(ctx, call, [d = d_, req](const Ptr& ctx, globCall& c) {
      return d->WatchGlob(ctx, c, req);
    });
    if (marker.empty()) {
      EXPECT_EQ(w->Next().name, "org:app,pub/k");
    }
    w->Cancel();
    w->Wait().IgnoreError();
    EXPECT_EQ(started, 1) << "marker " << marker;
    EXPECT_FALSE(sentBefore) << "marker " << marker;
  }

  std::atomic<int> started = 0;
  Ptr ctx = WithWatchStartedFunc(ctx_, [&] { ++started; });
  database absent(s_.get(), tsapi::Id{.Blessing = "org:app", .Name = "none"});
  auto g = std::make_shared<globCall>();
  ExpectErr(absent.WatchGlob(ctx, *g, {.Pattern = "...", .ResumeMarker = {}}),
            yerror::ErrNoExist.ID, "none");
  ExpectErr(d_->WatchGlob(ctx, *g, {.Pattern = "/x", .ResumeMarker = {}}), yerror::ErrBadArg.ID,
            "glob parse failed");
  EXPECT_EQ(started, 0);
}

// A read-write batch sees the marker as it stands in the batch.
TEST_F(WatchTest, ResumeMarkerInABatch) {
  auto alice = who_.CallAs("alice", access::Read);
  const std::string before = Marker();
  auto bh = d_->BeginBatch(ctx_, *alice, {});
  ASSERT_TRUE(bh.ok());
  Commit([&](watchable::Transaction& tx) { Put(tx, kPub, "k", "v"); });
  auto inBatch = d_->GetResumeMarker(ctx_, *alice, *bh);
  ASSERT_TRUE(inBatch.ok());
  EXPECT_EQ(std::string(inBatch->begin(), inBatch->end()), before);
  EXPECT_NE(Marker(), before);
  ExpectErr(d_->GetResumeMarker(ctx_, *alice, "t0000000000000000").error(),
            tsapi::ErrUnknownBatch.ID, "");
}

// The sender holds one change back and keeps it when a send fails.
TEST(WatchBatchSenderTest, HoldsOneBack) {
  std::vector<watch::Change> sent;
  base::Error fail;
  watchBatchSender s([&](const watch::Change& c) {
    if (fail) return fail;
    sent.push_back(c);
    return base::Error();
  });
  EXPECT_FALSE(s.finishBatch("m0"));  // nothing staged: nothing sent
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(s.addChange("a", 0, {}));
  EXPECT_TRUE(sent.empty());
  fail = base::NewError("down");
  EXPECT_EQ(s.addChange("b", 0, {}), fail);  // "a" failed; "b" not staged
  EXPECT_EQ(s.finishBatch("m1"), fail);
  fail = base::Error();
  EXPECT_FALSE(s.finishBatch("m1"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Name, "a");
  EXPECT_FALSE(sent[0].Continued);
  EXPECT_EQ(sent[0].ResumeMarker, watch::ResumeMarker("m1"));
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
