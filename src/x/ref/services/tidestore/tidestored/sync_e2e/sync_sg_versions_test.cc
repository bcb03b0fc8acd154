// Syncgroup versions written by members whose rights changed, between
// three tidestored processes (blessed root:iN, each application
// root:iN:app): a member made admin by a hand-over that another member was
// stopped over, a creator whose own blessing is not an admin, and an admin
// whose Admin was taken away while it wrote a version of its own. After
// each, the versions are taken everywhere and an honest member's next row
// reaches the others. Each case has a syncgroup and a collection of its
// own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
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

// The longest a row or a syncgroup version takes to spread here; it only
// detects a hang (the sanitized suite runs at twice the processor count).
constexpr std::chrono::seconds kSpread(60);

class SyncSgVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.StartAll(3));
    for (int i = 1; i <= 3; ++i) ASSERT_OK(p_.CreateDb(i, {kA, kB, kC}));
  }

  // A syncgroup over c, administered by the instances admins, read by the
  // instances readers.
  tsapi::SyncgroupSpec SpecOf(const tsapi::Id& c, const std::vector<int>& admins,
                              const std::vector<int>& readers) {
    tsapi::SyncgroupSpec s = p_.Spec({c}, readers);
    access::Permissions perms;
    for (int i : admins) {
      perms.Add(y42::security::BlessingPattern(testCredentials::InstanceName(i)), {access::Admin});
    }
    for (int i : readers) {
      perms.Add(y42::security::BlessingPattern(testCredentials::InstanceName(i)),
                {access::Read, access::Resolve});
    }
    s.Perms = perms.Normalize();
    return s;
  }

  static bool Eventually(const std::function<bool()>& cond) {
    return sync_e2e::Eventually(cond, kSpread);
  }

  // Instance from writes a row of c; it reaches every instance of to.
  // Returns how long that took.
  base::Duration Row(int from, const std::vector<int>& to, const tsapi::Id& c,
                     const std::string& key) {
    std::vector<std::unique_ptr<rowWatch>> watches;
    for (int i : to) watches.push_back(std::make_unique<rowWatch>(p_.Ctx(i), p_.DbName(i), c));
    base::Time start = base::Now();
    base::Error err = p_.Put(from, c, key, "honest");
    EXPECT_FALSE(err) << err.ToString();
    for (size_t j = 0; j < to.size(); ++j) {
      bool arrived =
          watches[j]->WaitFor([&](const rowWatch::rows& r) { return r.count(key) > 0; }, kSpread);
      EXPECT_TRUE(arrived) << "instance " << from << "'s row " << key << " did not reach instance "
                           << to[j] << ": " << errText(watches[j]->Err()) << "\n"
                           << p_.In().Stderr(to[j]).substr(0, 4096);
    }
    return base::Now().Sub(start);
  }

  const tsapi::Id kA{kApp, "a"}, kB{kApp, "b"}, kC{kApp, "c"};
  const tsapi::Id kSgA{kApp, "sga"}, kSgB{kApp, "sgb"}, kSgC{kApp, "sgc"};
  syncPeers p_{3};
};

TEST_F(SyncSgVersionsTest, VersionsOfMembersWhoseRightsChangedAreTaken) {
  struct row {
    const char* name;
    std::function<void(base::Duration*)> run;  // the case; how long its honest row took
  } rows[] = {
      // Instance 1 hands Admin over to instance 2 while instance 3 is
      // stopped, and instance 2 then changes the syncgroup itself; with
      // instance 1 gone, instance 3 back learns both from instance 2.
      {"an admin hand-over that a member was stopped over",
       [&](base::Duration* took) {
         ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSgA, SpecOf(kA, {1}, {1, 2, 3}), {}));
         ASSERT_OK(p_.Join(2, kSgA));
         ASSERT_OK(p_.Join(3, kSgA));
         ASSERT_TRUE(Eventually([&] { return p_.MembersAt(2, kSgA).size() == 3; }));
         p_.In().Stop(3);
         ASSERT_OK(p_.ChangeSpec(1, kSgA, [&](tsapi::SyncgroupSpec& s) {
           s.Perms = SpecOf(kA, {2}, {1, 2, 3}).Perms;
         }));
         ASSERT_TRUE(Eventually([&] { return p_.AdminAt(2, kSgA, 2); }));
         ASSERT_OK(p_.ChangeSpec(2, kSgA, [](tsapi::SyncgroupSpec& s) { s.Description = "by 2"; }));
         p_.In().Stop(1);
         ASSERT_OK(p_.In().Start(3));
         *took = Row(2, {3}, kA, "a-from-2");
         ASSERT_FALSE(HasFailure());
         ASSERT_TRUE(Eventually([&] { return p_.DescriptionAt(3, kSgA) == "by 2"; }));
         ASSERT_OK(p_.In().Start(1));
       }},
      // Instance 1 creates a syncgroup that instance 2 administers and
      // publishes it there; instance 3 joins at instance 2.
      {"a creator whose own blessing is not an admin",
       [&](base::Duration* took) {
         tsapi::SyncgroupSpec spec = SpecOf(kB, {2}, {1, 2, 3});
         spec.PublishTidestoreName = Instances::Name(2);
         ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSgB, spec, {}));
         ASSERT_TRUE(Eventually([&] { return p_.MembersAt(1, kSgB).size() == 2; }));
         ASSERT_OK(p_.Db(2).JoinSyncgroup(p_.Ctx(2), "", {}, kSgB, {}).error());
         *took = Row(1, {2}, kB, "b-from-1");
         ASSERT_FALSE(HasFailure());
         // Instance 2 admits joiners once it caught up with the creator.
         ASSERT_TRUE(Eventually([&] {
           return !p_.Db(3)
                       .JoinSyncgroup(p_.Ctx(3), Instances::Name(2),
                                      {testCredentials::InstanceName(2)}, kSgB, {})
                       .error();
         }));
         Row(3, {1, 2}, kB, "b-from-3");
         ASSERT_FALSE(HasFailure());
       }},
      // Instance 2 takes Admin from instance 1 while instance 1 is
      // stopped; instance 1, back while instance 2 is stopped, changes the
      // syncgroup by the Admin it held.
      {"an admin whose Admin was taken away meanwhile",
       [&](base::Duration* took) {
         ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSgC, SpecOf(kC, {1, 2}, {1, 2}), {}));
         ASSERT_OK(p_.Join(2, kSgC));
         Row(1, {2}, kC, "c-before");
         ASSERT_FALSE(HasFailure());
         p_.In().Stop(1);
         ASSERT_OK(p_.ChangeSpec(2, kSgC, [&](tsapi::SyncgroupSpec& s) {
           s.Perms = SpecOf(kC, {2}, {1, 2}).Perms;
         }));
         p_.In().Stop(2);
         ASSERT_OK(p_.In().Start(1));
         ASSERT_OK(p_.ChangeSpec(1, kSgC, [](tsapi::SyncgroupSpec& s) { s.Description = "by 1"; }));
         ASSERT_OK(p_.In().Start(2));
         *took = Row(1, {2}, kC, "c-from-1");
         ASSERT_FALSE(HasFailure());
         // Both versions are taken, and both ends agree on the syncgroup.
         ASSERT_TRUE(Eventually([&] {
           return p_.DescriptionAt(2, kSgC) == p_.DescriptionAt(1, kSgC) &&
                  p_.AdminAt(2, kSgC, 1) == p_.AdminAt(1, kSgC, 1);
         }));
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    base::Duration took;
    r.run(&took);
    if (HasFailure()) return;
    std::printf("%s: the honest row took %s\n", r.name, took.String().c_str());
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
