// Watch latency: from the start of a commit of one row to its delivery on
// the stream of every running watch, with 1 and 8 watchers on one database
// (leveldb). Each watcher runs on its own thread, as on the RPC server; the
// writer commits the next row only when every watcher has the last one.
// Reported per run: the median and 99th percentile over all deliveries, and
// the median time of the commit call itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "temp_dir.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/security/access/access.h"
#include "y42/security/call.h"
#include "y42/security/init.h"
#include "y42/security/principal.h"
#include "y42/tidestore/util/util.h"
#include "y42/yom/oneshot.h"

namespace {

namespace server = x::ref::services::tidestore::server;
namespace store = x::ref::services::tidestore::store;
namespace watchable = store::watchable;
namespace common = x::ref::services::tidestore::common;
namespace security = y42::security;
namespace access = y42::security::access;
namespace watch = y42::services::watch;
namespace tsapi = y42::services::tidestore;
using Clock = std::chrono::steady_clock;

const tsapi::Id kColl{.Blessing = "org:app", .Name = "c"};

// Roots that recognize every key they were given.
class AllRoots final : public security::BlessingRoots {
 public:
  base::Error Add(std::string_view root, const security::BlessingPattern&) override {
    keys_.emplace(root);
    return base::Error();
  }
  std::string DebugString() const override { return ""; }
  std::map<security::BlessingPattern, std::vector<security::PublicKeyPtr>> Dump() const override {
    return {};
  }
  base::Error Recognized(std::string_view root, std::string_view) const override {
    return keys_.count(std::string(root)) ? base::Error() : base::NewError("unrecognized");
  }

 private:
  std::set<std::string> keys_;
};

// The application's own call, as the native bridge makes it: one key on
// both ends.
std::shared_ptr<const security::Call> SelfCall() {
  security::Init();
  auto signer =
      security::NewInMemoryECDSASigner(*security::GenerateECDSAKey(security::Curve::P256));
  auto p = *security::CreatePrincipal(signer, nullptr, std::make_shared<AllRoots>());
  security::Blessings b = *p->BlessSelf("bench");
  security::CallParams cp;
  cp.Method = "WatchGlob";
  cp.MethodTags = {y42::ydl::StringValue(access::TypicalTagType(), access::Resolve)};
  cp.LocalPrincipal = p;
  cp.LocalBlessings = b;
  cp.RemoteBlessings = b;
  return security::NewCall(std::move(cp));
}

// A watch's stream: each change is timed against the commit's start and
// reported to the writer.
class stream final : public y42::rpc::testing::NullCall<watch::GlobWatcherWatchGlobServerCall>,
                     public y42::rpc::Sender<watch::Change> {
 public:
  stream(std::shared_ptr<const security::Call> s, const std::atomic<int64_t>* start,
         base::Chan<int64_t> delivered)
      : sec_(std::move(s)), start_(start), delivered_(std::move(delivered)) {}
  y42::rpc::Sender<watch::Change>& SendStream() override { return *this; }
  std::shared_ptr<const security::Call> Security() const override { return sec_; }
  base::Error Send(const watch::Change&) override {
    int64_t now = Clock::now().time_since_epoch().count();
    delivered_.Send(now - start_->load());
    return base::Error();
  }

 private:
  const std::shared_ptr<const security::Call> sec_;
  const std::atomic<int64_t>* const start_;
  base::Chan<int64_t> delivered_;
};

void BM_WatchLatency(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  server::Init();
  auto [ctx, shutdown] = y42::context::RootContext();
  std::string dir = MakeTempDir("watchbench");
  auto ist = store::util::OpenStore("leveldb", dir + "/leveldb", {.CreateIfMissing = true});
  if (!ist.ok()) return state.SkipWithError(ist.error().ToString().c_str());
  auto st = watchable::Wrap(*ist, nullptr, {.ManagedPrefixes = {{"c", "r"}}});
  if (!st.ok()) return state.SkipWithError(st.error().ToString().c_str());
  auto d = std::make_shared<server::database>(
      nullptr, tsapi::Id{.Blessing = "org:app", .Name = "db"}, *st, nullptr);
  auto sec = SelfCall();
  access::Permissions perms;
  perms.Add("bench", {"Read", "Resolve"});
  base::Error err = watchable::RunInTransaction(*st, [&](watchable::Transaction& tx) {
    return store::Put(ctx, tx,
                      common::JoinKeyParts({"c", y42::tidestore::util::EncodeId(kColl), ""}),
                      server::interfaces::CollectionPerms(perms));
  });
  if (err) return state.SkipWithError(err.ToString().c_str());

  // Every watch starts from the same marker, whenever its thread runs.
  std::string marker;
  err = store::RunWithSnapshot(*st, [&](store::SnapshotOrTransaction& sn) {
    base::Error e;
    std::tie(marker, e) = watchable::GetResumeMarker(sn);
    return e;
  });
  if (err) return state.SkipWithError(err.ToString().c_str());

  std::atomic<int64_t> start{0};
  base::Chan<int64_t> delivered(static_cast<size_t>(watchers) * 2);
  auto [wctx, stop] = y42::context::WithCancel(ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < watchers; ++i) {
    threads.emplace_back([&, call = std::make_shared<stream>(sec, &start, delivered)] {
      d->WatchGlob(wctx, *call, {.Pattern = "...", .ResumeMarker = watch::ResumeMarker(marker)})
          .IgnoreError();
    });
  }
  std::string value = *y42::yom::Encode(std::string(100, 'v'));
  auto commitRow = [&](int64_t i) {
    start = Clock::now().time_since_epoch().count();
    return watchable::RunInTransaction(*st, [&](watchable::Transaction& tx) {
      return tx.Put(
          common::JoinKeyParts({"r", y42::tidestore::util::EncodeId(kColl), std::to_string(i)}),
          value);
    });
  };
  // A first row, not timed, reaches every watch once it runs.
  int64_t row = 0;
  std::vector<int64_t> latencies, commits;
  if (base::Error err = commitRow(row++)) {
    state.SkipWithError(err.ToString().c_str());
  } else {
    for (int i = 0; i < watchers; ++i) delivered.Recv();
    for (auto _ : state) {
      base::Error err = commitRow(row++);
      commits.push_back(Clock::now().time_since_epoch().count() - start.load());
      if (err) {
        state.SkipWithError(err.ToString().c_str());
        break;
      }
      for (int i = 0; i < watchers; ++i) latencies.push_back(*delivered.Recv());
    }
  }
  stop();
  for (auto& t : threads) t.join();
  (*st)->Close().IgnoreError();
  std::filesystem::remove_all(dir);

  if (latencies.empty()) return;
  auto at = [](std::vector<int64_t>& v, double q) {
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<size_t>(q * (v.size() - 1))]) / 1e3;
  };
  state.counters["p50_us"] = at(latencies, 0.50);
  state.counters["p99_us"] = at(latencies, 0.99);
  // The commit's own share (its call, which the deliveries may overtake).
  state.counters["commit_p50_us"] = at(commits, 0.50);
  state.counters["watchers"] = watchers;
}
BENCHMARK(BM_WatchLatency)->Arg(1)->Arg(8)->Iterations(3000)->UseRealTime();

}  // namespace
