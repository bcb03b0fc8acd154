/*
 * Drives a group of store instances over RPC, acting on each as that instance's application, and
 * compares their stores on disk afterwards. Client stubs are built afresh for each call from the
 * instance's context and current endpoint, so the instances must be started first. Plain puts and
 * deletions take an optional batch handle, and the batch helpers all end in one loop that replays
 * the writes on a conflict. Reads of the stored rows come last, because they stop the instances.
 */
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"

#include <sys/wait.h>

#include <thread>

#include "base/fmt.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {

namespace tsapi = ::y42::services::tidestore;
namespace util = ::y42::tidestore::util;
namespace access = ::y42::security::access;
namespace yerror = ::y42::yerror;
using server::e2e::Instances;
using server::e2e::storedRows;
using server::e2e::testCredentials;

// Stops at the first failure and leaves the instances already started running.
base::Error syncPeers::StartAll(int n, const std::vector<std::string>& flags) {
  for (int i = 1; i <= n; ++i) {
    if (base::Error err = in_.Start(i, flags)) return err;
  }
  return base::Error();
}

std::string syncPeers::DbName(int i) const {
  return y42::naming::Join(in_.Endpoint(i), util::EncodeId(kDb));
}

tsapi::DatabaseClientStub syncPeers::Db(int i) const {
  return tsapi::DatabaseClientStub(y42::GetClient(Ctx(i)), DbName(i));
}

tsapi::CollectionClientStub syncPeers::Coll(int i, const tsapi::Id& c) const {
  return tsapi::CollectionClientStub(y42::GetClient(Ctx(i)),
                                     y42::naming::Join(DbName(i), util::EncodeId(c)));
}

// Write is granted apart from the rest: with writers {1} and all 3, instances 1 to 3 get Admin,
// Read and Resolve, but only instance 1 may write. A writer numbered above all gets Write alone.
access::Permissions syncPeers::CollPerms(const std::vector<int>& writers, int all) {
  access::Permissions p;
  for (int i = 1; i <= all; ++i) {
    p.Add(y42::security::BlessingPattern(testCredentials::InstanceName(i)),
          {access::Admin, access::Read, access::Resolve});
  }
  for (int i : writers) {
    p.Add(y42::security::BlessingPattern(testCredentials::InstanceName(i)), {access::Write});
  }
  return p.Normalize();
}

tsapi::SyncgroupSpec syncPeers::Spec(const std::vector<tsapi::Id>& cs,
                                     const std::vector<int>& readers) const {
  tsapi::SyncgroupSpec s;
  s.Description = "shared";
  s.Perms.Add(y42::security::BlessingPattern(testCredentials::InstanceName(1)), {access::Admin});
  for (int i : readers) {
    s.Perms.Add(y42::security::BlessingPattern(testCredentials::InstanceName(i)),
                {access::Read, access::Resolve});
  }
  s.Perms.Normalize();
  s.Collections = cs;
  s.MountTables = {in_.MountTable()};
  return s;
}

// Acts on instance i alone, so each instance that is to hold the database needs its own call. The
// permissions name at least three instances, even when fewer run. A failure midway leaves the
// database and the collections made so far in place.
base::Error syncPeers::CreateDb(int i, const std::vector<tsapi::Id>& colls) {
  access::Permissions dbPerms;
  for (int j = 1; j <= all_; ++j) {
    dbPerms.Add(y42::security::BlessingPattern(testCredentials::InstanceName(j)),
                {access::Admin, access::Read, access::Write, access::Resolve});
  }
  if (base::Error err = Db(i).Create(Ctx(i), std::nullopt, dbPerms.Normalize())) return err;
  for (const tsapi::Id& c : colls) {
    std::vector<int> writers;
    for (int j = 1; j <= all_; ++j) writers.push_back(j);
    if (base::Error err = Coll(i, c).Create(Ctx(i), {}, CollPerms(writers, all_))) return err;
  }
  return base::Error();
}

base::Error syncPeers::Join(int i, const tsapi::Id& sg) {
  // The join asks the admin within a short bound, which a loaded machine's
  // first connection can exceed; an application tries again.
  base::Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    err = Db(i)
              .JoinSyncgroup(Ctx(i), Instances::Name(1), {testCredentials::InstanceName(1)}, sg,
                             {.SyncPriority = 8})
              .error();
    // Only a failed join is tried again; success and every other error leave at once.
    if (yerror::IDOf(err) != tsapi::ErrSyncgroupJoinFailed.ID) return err;
  }
  return err;
}

base::Error syncPeers::Put(int i, const tsapi::Id& c, const std::string& key,
                           const std::string& value, const tsapi::BatchHandle& bh) {
  tsapi::RowClientStub row(y42::GetClient(Ctx(i)),
                           y42::naming::Join(DbName(i), util::EncodeId(c), util::Encode(key)));
  return row.Put(Ctx(i), bh, y42::yom::RawBytesFromValue(value).value());
}

// The map hands its rows over sorted by key, so "b" and "a" are put as "a", then "b". Where the
// order of writes matters, use PutBatchInOrder.
base::Error syncPeers::PutBatch(int i, const tsapi::Id& c,
                                const std::map<std::string, std::string>& rows) {
  return PutBatchInOrder(i, c, {rows.begin(), rows.end()});
}

base::Error syncPeers::Delete(int i, const tsapi::Id& c, const std::string& key,
                              const tsapi::BatchHandle& bh) {
  tsapi::RowClientStub row(y42::GetClient(Ctx(i)),
                           y42::naming::Join(DbName(i), util::EncodeId(c), util::Encode(key)));
  return row.Delete(Ctx(i), bh);
}

// A key listed twice is written twice, in turn. Every value is set here, even an empty one, so no
// entry becomes a deletion.
base::Error syncPeers::PutBatchInOrder(
    int i, const tsapi::Id& c, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<rowWrite> writes;
  writes.reserve(rows.size());
  for (const auto& [k, v] : rows) writes.push_back({k, v});
  return WriteBatch(i, c, writes);
}

base::Error syncPeers::WriteBatch(int i, const tsapi::Id& c, const std::vector<rowWrite>& writes) {
  base::Error err;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt opens a new batch and replays the writes from the first, since nothing of an
    // aborted or refused batch carries over.
    auto bh = Db(i).BeginBatch(Ctx(i), {});
    if (!bh.ok()) return bh.error();
    for (const rowWrite& w : writes) {
      // The test is whether a value is present, not whether it is empty: "" is put as a value.
      err = w.value ? Put(i, c, w.key, *w.value, *bh) : Delete(i, c, w.key, *bh);
      if (err) break;
    }
    if (err) {
      // The abort's own result is dropped so that err keeps the write's error, which decides below
      // whether to try again.
      Db(i).Abort(Ctx(i), *bh).IgnoreError();
    } else {
      err = Db(i).Commit(Ctx(i), *bh);
    }
    // The conflict can come from a write or from the commit; both are retried, up to 100 attempts
    // in all.
    if (yerror::IDOf(err) != tsapi::ErrConcurrentBatch.ID) return err;
  }
  return err;
}

bool syncPeers::AdminAt(int i, const tsapi::Id& sg, int n) const {
  auto got = Db(i).GetSyncgroupSpec(Ctx(i), sg);
  if (!got.ok()) return false;
  const access::Permissions& perms = std::get<0>(*got).Perms;
  auto admins = perms.find(access::Admin);
  return admins != perms.end() && admins->second.Includes({testCredentials::InstanceName(n)});
}

std::string syncPeers::DescriptionAt(int i, const tsapi::Id& sg) const {
  auto got = Db(i).GetSyncgroupSpec(Ctx(i), sg);
  return got.ok() ? std::get<0>(*got).Description : "";
}

tsapi::SyncgroupMembers syncPeers::MembersAt(int i, const tsapi::Id& sg) const {
  auto m = Db(i).GetSyncgroupMembers(Ctx(i), sg);
  return m.ok() ? *m : tsapi::SyncgroupMembers{};
}

// The change function runs once per attempt, up to five times, each time on a freshly read spec.
// It should therefore depend only on the spec it is given and not count its calls.
base::Error syncPeers::ChangeSpec(int i, const tsapi::Id& sg,
                                  const std::function<void(tsapi::SyncgroupSpec&)>& change) {
  base::Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto got = Db(i).GetSyncgroupSpec(Ctx(i), sg);
    if (!got.ok()) return got.error();
    auto [spec, version] = *got;
    change(spec);
    // Passing back the version read with the spec lets the instance refuse the write if the spec
    // has moved on since.
    err = Db(i).SetSyncgroupSpec(Ctx(i), sg, spec, version);
    if (yerror::IDOf(err) != yerror::ErrBadVersion.ID) return err;
  }
  return err;
}

// The condition is tested before the deadline, so it runs at least once, even with a zero limit.
// With a quick condition and a limit of 120 ms, the polls fall at about 0, 50, 100 and 150 ms, and
// the last can still succeed. A condition that blocks is not interrupted.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

base::Result<std::vector<storedRows>> syncPeers::StopAndRead(int n) {
  std::vector<storedRows> out;
  for (int i = 1; i <= n; ++i) {
    // Instances stopped earlier by the caller are skipped, and how they ended is not checked here.
    if (!in_.Running(i)) continue;
    const int status = in_.Stop(i);
    // This is a wait status, not an exit code: death by a signal fails the first test, a nonzero
    // exit the second.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return base::Errorf("instance %d ended with status %d", i, status);
    }
  }
  // Reading starts only after every instance has stopped, so no store still changes through sync
  // while another is read. Entry k of the result belongs to instance k + 1.
  for (int i = 1; i <= n; ++i) {
    base::Result<storedRows> rows = in_.StoredRows(i);
    if (!rows.ok()) return rows.error();
    out.push_back(std::move(*rows));
  }
  return out;
}

std::string syncPeers::StopAndCompare(int n) {
  auto stores = StopAndRead(n);
  if (!stores.ok()) return stores.error().ToString();
  // Needs n of at least 1, as the first store is the reference.
  const storedRows& first = (*stores)[0];
  std::string out;
  for (size_t i = 1; i < stores->size(); ++i) {
    const storedRows& other = (*stores)[i];
    // The loop below walks only instance 1's rows, so a row that only the other instance holds
    // shows up through this count. When the counts agree, an extra row there means one of instance
    // 1's is missing, which the loop finds.
    if (other.size() != first.size()) {
      out += base::Sprintf("\ninstance %d holds %d rows, instance 1 %d", i + 1, other.size(),
                           first.size());
    }
    // Counted per instance, so one that differs widely does not hide the differences of the next.
    int shown = 0;
    for (const auto& [k, v] : first) {
      auto it = other.find(k);
      if (it != other.end() && it->second == v) continue;
      out += base::Sprintf(
          "\ninstance %d differs from instance 1 at %q: %s %s | %s", i + 1, k, v.version, v.value,
          it == other.end() ? "<none>" : it->second.version + " " + it->second.value);
      if (++shown == 5) break;
    }
  }
  return out;
}

std::vector<std::string> RowKeys(const storedRows& rows, const tsapi::Id& c) {
  const std::string sep(1, common::kKeyPartSep);
  // The closing separator keeps out collections whose encoded id merely begins with this one's.
  const std::string prefix = std::string(common::RowPrefix) + sep + util::EncodeId(c) + sep;
  std::vector<std::string> out;
  for (const auto& [k, v] : rows) {
    if (k.starts_with(prefix)) out.push_back(k.substr(prefix.size()));
  }
  return out;
}

}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
