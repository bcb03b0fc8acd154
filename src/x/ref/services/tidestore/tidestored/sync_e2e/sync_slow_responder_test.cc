// A slow device with a long log: two tidestored processes, the first holding
// many rows of a collection it shares through a syncgroup of its own and one
// row of a collection it shares with the second. The second joins while the
// first runs a quarter of the time (stopped and continued in turn, as a
// device that the system starves would be); the first answers the second's
// exchanges walking past every record the second does not ask for, and the
// second still gets the row.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
using server::e2e::rowWatch;

const tsapi::Id kShared{kApp, "c"};
const tsapi::Id kOwn{kApp, "own"};
const tsapi::Id kSg{kApp, "sg"};
const tsapi::Id kOwnSg{kApp, "ownsg"};

// The instances cut off a peer that sends nothing for this long (a fifth of
// what they do by default), so that a log the test writes in a minute or so
// is long enough: the first instance, running a quarter of the time, walks
// past its own rows for longer than that under the sanitizers, and its
// answers in parts still leave it quiet for less.
constexpr int kStallMs = 1000;
constexpr std::chrono::milliseconds kOn(100), kOff(300);
constexpr int kOwnRows = 12000;
constexpr int kRowsPerBatch = 500;
constexpr int kWriters = 2;
// Long keys make each record of the walk cost more.
const std::string kPad(200, 'p');

// Stops and continues an instance in turn until destroyed, so that it runs
// `on` of every `on + off`.
class dutyCycle {
 public:
  dutyCycle(server::e2e::Instances& in, int i, std::chrono::milliseconds on,
            std::chrono::milliseconds off)
      : t_([this, &in, i, on, off] {
          std::unique_lock<std::mutex> l(mu_);
          while (!done_) {
            err_ = in.Suspend(i);
            if (err_) break;
            cv_.wait_for(l, off, [&] { return done_; });
            err_ = in.Continue(i);
            if (err_) break;
            cv_.wait_for(l, on, [&] { return done_; });
          }
        }) {}
  // Leaves the instance running; the first error met, if any.
  base::Error Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (t_.joinable()) t_.join();
    return err_;
  }
  ~dutyCycle() { Stop().IgnoreError(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  base::Error err_;    // guarded by mu_ while the thread runs
  std::thread t_;
};

std::string tail(const std::string& log) {
  constexpr size_t kShown = 4096;
  return log.size() > kShown ? log.substr(log.size() - kShown) : log;
}

class SyncSlowResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(p_.In().Err());
    ASSERT_EQ(setenv("TIDESTORE_SYNC_STALL_MS", std::to_string(kStallMs).c_str(), 1), 0);
    ASSERT_OK(p_.StartAll(2));
    ASSERT_OK(p_.CreateDb(1, {kShared, kOwn}));
    ASSERT_OK(p_.CreateDb(2, {kShared}));
    ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kOwnSg, p_.Spec({kOwn}, {1}), {}));
    ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg, p_.Spec({kShared}, {1, 2}), {}));
  }

  void TearDown() override { unsetenv("TIDESTORE_SYNC_STALL_MS"); }

  syncPeers p_{2};
};

TEST_F(SyncSlowResponderTest, ANewMemberGetsTheRowFromASlowDeviceWithALongLog) {
  // The own rows, by a few writers at once.
  std::vector<std::thread> writers;
  std::vector<base::Error> errs(kWriters);
  const base::Time start = base::Now();
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int b = w; b * kRowsPerBatch < kOwnRows && !errs[w]; b += kWriters) {
        std::map<std::string, std::string> rows;
        for (int r = 0; r < kRowsPerBatch; ++r) {
          rows[kPad + std::to_string(b * kRowsPerBatch + r)] = "own";
        }
        errs[w] = p_.PutBatch(1, kOwn, rows);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (const base::Error& err : errs) ASSERT_OK(err);
  ASSERT_OK(p_.Put(1, kShared, "row", "shared"));
  std::printf("%d own rows written in %s\n", kOwnRows, base::Now().Sub(start).String().c_str());

  // The second joins with its sync paused, so that its first exchange meets
  // the first instance already slowed.
  ASSERT_OK(p_.In().PauseSync(2, kDb));
  ASSERT_OK(p_.Join(2, kSg));
  rowWatch w(p_.Ctx(2), p_.DbName(2), kShared);
  dutyCycle slow(p_.In(), 1, kOn, kOff);
  const base::Time joined = base::Now();
  ASSERT_OK(p_.In().ResumeSync(2, kDb));
  const bool arrived = w.WaitFor([](const rowWatch::rows& r) { return r.count("row") > 0; },
                                 std::chrono::seconds(150));
  ASSERT_OK(slow.Stop());
  EXPECT_TRUE(arrived) << "the row never reached the new member: " << errText(w.Err()) << "\n"
                       << tail(p_.In().Stderr(2));
  std::printf("the row reached the new member in %s\n", base::Now().Sub(joined).String().c_str());
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
