// Two admins admitting members at the same moment, and changing the spec
// at the same moment, between five tidestored processes (blessed root:iN,
// each application root:iN:app), as applications would: instance 1 creates
// a syncgroup and makes instance 2, which joined it, an admin too; then
// instance 3 joins at 1 while 4 joins at 2, and 1 and 2 each change the
// description while 5 joins at 2. Every join succeeds; in the end every
// instance lists all five members, holds every instance's row and one
// spec, and no pass of any instance fails any more. The same holds when
// the admin that admitted a joiner is killed right after the join and
// started again later.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "y42/security/access/access.h"
#include "y42/services/tidestore/database.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
namespace access = ::y42::security::access;
namespace yerror = ::y42::yerror;
using server::e2e::Instances;
using server::e2e::rowWatch;
using server::e2e::testCredentials;

constexpr int kN = 5;
// The longest the instances take to agree; it only detects a hang (the
// sanitized suite runs at twice the processor count).
constexpr std::chrono::seconds kSpread(90);
// A failed pass is logged with this text (initiator at verbosity 2), and
// every database's pass ends with the other (op_log at verbosity 2).
const char kPassFailed[] = "sync: syncerWork: pass with peer";
const char kPassEnded[] = "sync: getDBDeltas: end";
const std::vector<std::string> kFlags = {"--vmodule=initiator=2,op_log=2"};

class SyncAdminsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.StartAll(kN, kFlags));
    for (int i = 1; i <= kN; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
  }

  static bool Eventually(const std::function<bool()>& cond) {
    return sync_e2e::Eventually(cond, kSpread);
  }
  // What is left until deadline; none once it passed.
  static std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  }
  // Instance i joins at instance admin, trying again as an application
  // does while no admin answers.
  base::Error JoinAt(int i, int admin) {
    base::Error err;
    for (int attempt = 0; attempt < 5; ++attempt) {
      err = p_.Db(i)
                .JoinSyncgroup(p_.Ctx(i), Instances::Name(admin),
                               {testCredentials::InstanceName(admin)}, kSg, {.SyncPriority = 8})
                .error();
      if (yerror::IDOf(err) != tsapi::ErrSyncgroupJoinFailed.ID) return err;
    }
    return err;
  }
  // Runs the calls at once; their errors, in order.
  static std::vector<base::Error> AtOnce(const std::vector<std::function<base::Error()>>& calls) {
    std::vector<base::Error> errs(calls.size());
    std::vector<std::thread> threads;
    for (size_t j = 0; j < calls.size(); ++j) {
      threads.emplace_back([&, j] { errs[j] = calls[j](); });
    }
    for (std::thread& t : threads) t.join();
    return errs;
  }

  // What each instance holds, for a failure's message.
  std::string State() {
    std::string out;
    for (int i = 1; i <= kN; ++i) {
      out += "instance " + std::to_string(i) + ": " + std::to_string(p_.MembersAt(i, kSg).size()) +
             " members, description " + p_.DescriptionAt(i, kSg) + "\n";
    }
    return out;
  }

  // Instance 1 creates the syncgroup, every instance may read it, and
  // makes instance 2, which joined it, an admin too. Each joiner (3, 4 and
  // 5) reaches an admin once first, for a syncgroup that does not exist, so
  // that the joins that follow meet no connection set-up and reach both
  // admins at the same moment.
  void TwoAdmins() {
    std::vector<int> all;
    for (int i = 1; i <= kN; ++i) all.push_back(i);
    ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg, p_.Spec({kColl}, all), {}));
    ASSERT_OK(JoinAt(2, 1));
    ASSERT_OK(p_.ChangeSpec(1, kSg, [](tsapi::SyncgroupSpec& s) {
      s.Perms.Add(y42::security::BlessingPattern(testCredentials::InstanceName(2)),
                  {access::Admin});
      s.Perms.Normalize();
    }));
    // Instance 2 admits joiners once it holds the version that made it admin.
    ASSERT_TRUE(Eventually([&] { return p_.AdminAt(2, kSg, 2); })) << State();
    for (auto [joiner, admin] : {std::pair{3, 1}, {4, 2}, {5, 2}}) {
      base::Error err =
          p_.Db(joiner)
              .JoinSyncgroup(p_.Ctx(joiner), Instances::Name(admin),
                             {testCredentials::InstanceName(admin)}, {kApp, "none"}, {})
              .error();
      ASSERT_EQ(yerror::IDOf(err), tsapi::ErrSyncgroupJoinFailed.ID) << errText(err);
    }
  }

  // Every instance writes a row; then every joiner ends listed at every
  // store, with one spec everywhere, and every row reaches every store, all
  // within kSpread; and no pass fails any more.
  void ExpectConverged() {
    std::vector<std::unique_ptr<rowWatch>> watches;
    for (int i = 1; i <= kN; ++i) {
      watches.push_back(std::make_unique<rowWatch>(p_.Ctx(i), p_.DbName(i), kColl));
    }
    for (int i = 1; i <= kN; ++i) ASSERT_OK(p_.Put(i, kColl, "from-" + std::to_string(i), "row"));
    const auto deadline = std::chrono::steady_clock::now() + kSpread;
    EXPECT_TRUE(sync_e2e::Eventually(
        [&] {
          for (int i = 1; i <= kN; ++i) {
            if (p_.MembersAt(i, kSg).size() != static_cast<size_t>(kN) ||
                p_.DescriptionAt(i, kSg) != p_.DescriptionAt(1, kSg))
              return false;
          }
          return true;
        },
        Left(deadline)))
        << State();
    for (int i = 1; i <= kN; ++i) {
      bool arrived = watches[i - 1]->WaitFor(
          [&](const rowWatch::rows& r) {
            for (int j = 1; j <= kN; ++j) {
              if (r.count("from-" + std::to_string(j)) == 0) return false;
            }
            return true;
          },
          Left(deadline));
      EXPECT_TRUE(arrived) << "instance " << i << " lacks a row: " << errText(watches[i - 1]->Err())
                           << "\n"
                           << State();
    }
    ASSERT_FALSE(HasFailure()) << p_.In().Stderr(3).substr(0, 8192);

    // No pass fails any more: each instance's next passes, a few with each
    // peer, all succeed (counted once the passes under way at the agreement
    // ended).
    for (int i = 1; i <= kN; ++i) {
      ASSERT_TRUE(p_.In().WaitForStderrCount(i, kPassEnded, p_.In().CountStderr(i, kPassEnded) + 2))
          << "instance " << i << " stopped passing";
      const size_t failed = p_.In().CountStderr(i, kPassFailed);
      const size_t ended = p_.In().CountStderr(i, kPassEnded);
      ASSERT_TRUE(p_.In().WaitForStderrCount(i, kPassEnded, ended + 3 * (kN - 1)))
          << "instance " << i << " stopped passing";
      const std::string err = p_.In().Stderr(i);
      EXPECT_EQ(p_.In().CountStderr(i, kPassFailed), failed)
          << "instance " << i << ": " << err.substr(err.size() > 8192 ? err.size() - 8192 : 0);
    }
  }

  const tsapi::Id kColl{kApp, "c"};
  const tsapi::Id kSg{kApp, "sg"};
  syncPeers p_{kN};
};

TEST_F(SyncAdminsTest, ConcurrentJoinsAndSpecChangesKeepEveryMember) {
  ASSERT_NO_FATAL_FAILURE(TwoAdmins());
  std::vector<base::Error> errs =
      AtOnce({[&] { return JoinAt(3, 1); }, [&] { return JoinAt(4, 2); }});
  for (const base::Error& err : errs) EXPECT_FALSE(err) << err.ToString();
  errs = AtOnce(
      {[&] {
         return p_.ChangeSpec(1, kSg, [](tsapi::SyncgroupSpec& s) { s.Description = "by 1"; });
       },
       [&] {
         return p_.ChangeSpec(2, kSg, [](tsapi::SyncgroupSpec& s) { s.Description = "by 2"; });
       },
       [&] { return JoinAt(5, 2); }});
  for (const base::Error& err : errs) EXPECT_FALSE(err) << err.ToString();
  ASSERT_FALSE(HasFailure()) << State();

  ExpectConverged();
}

// Instance 3 joins at admin 1 while admin 2 changes the description and 4
// joins at 2; right after that, 1 is killed, likely before it told anyone
// of 3, while 5 joins at 2, and 3 passes with the others a few times. Once
// 1 is started again, every store converges: 3 is listed everywhere, its
// rows and everyone's reach every store, and no pass fails any more.
TEST_F(SyncAdminsTest, AJoinerWhoseAdminIsKilledConvergesOnItsReturn) {
  ASSERT_NO_FATAL_FAILURE(TwoAdmins());
  std::vector<base::Error> errs = AtOnce(
      {[&] { return JoinAt(3, 1); },
       [&] {
         return p_.ChangeSpec(2, kSg, [](tsapi::SyncgroupSpec& s) { s.Description = "by 2"; });
       },
       [&] { return JoinAt(4, 2); }});
  for (const base::Error& err : errs) EXPECT_FALSE(err) << err.ToString();
  p_.In().Kill(1);
  ASSERT_OK(JoinAt(5, 2));
  ASSERT_TRUE(p_.In().WaitForStderrCount(3, kPassEnded, p_.In().CountStderr(3, kPassEnded) + 6));
  ASSERT_OK(p_.In().Start(1, kFlags));
  ASSERT_FALSE(HasFailure()) << State();
  ExpectConverged();
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
