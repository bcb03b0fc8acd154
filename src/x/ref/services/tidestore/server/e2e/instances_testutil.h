// Store instances for tests of sync between processes: each a tidestored
// process with its own root directory and credentials (root:iN), listening
// on 127.0.0.1 port 0 and mounted as "iN" in one test mount table (a
// process of its own, which every principal of the test root may mount
// in), and a client in the test process for each, blessed root:iN:app.
// Every process is reaped when the fixture goes (or when a test stops or
// kills it); waits are on events: the endpoint line of a process, the
// mount table's line for a mount, the kernel's report of a stop.
//
//   e2e::Instances in(2);
//   ASSERT_FALSE(in.Start(1));                 // up, mounted as "i1"
//   tsapi::DatabaseClientStub db(y42::GetClient(in.Ctx(1)),
//                                naming::Join(in.Endpoint(1), util::EncodeId(dbId)));
//   spec.MountTables = {in.MountTable()};      // the table's rooted endpoint name
//   ASSERT_FALSE(in.PauseSync(1, dbId));
//   in.Suspend(2); ... in.Continue(2);         // SIGSTOP, SIGCONT
//   in.Kill(2);                                // SIGKILL, reaped
//   ASSERT_FALSE(in.Start(2));                 // again, on the same directories
//   in.Stop(2);
//   auto rows = in.StoredRows(2);              // what a stopped instance holds
//
// Options place the processes elsewhere than 127.0.0.1: each instance may
// be started through a launcher (nsenter into a network namespace, say) and
// listen on an address of its own.
//
// A test binary built with this helper gets the two programs' paths from
// CMake (E2E_FIXTURE_TESTS in src/CMakeLists.txt). PauseSync and ResumeSync
// return when the request is stored; the instance's store watcher carries
// it out after that.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_E2E_INSTANCES_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_E2E_INSTANCES_TESTUTIL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/child_testutil.h"
#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/server/e2e/credentials_testutil.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/context/context.h"
#include "y42/security/principal.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::store {
class Store;
}  // namespace x::ref::services::tidestore::store

namespace x::ref::services::tidestore::server::e2e {

// A managed key of a database's store (a row or a collection's
// permissions) with its current version and value.
struct storedValue {
  std::string version;
  std::string value;
  bool operator==(const storedValue&) const = default;
};
using storedRows = std::map<std::string, storedValue>;  // by store key

struct InstancesOptions {
  // The address the mount table listens on; instance i listens on
  // Address(i). Both take port 0.
  std::string mtAddress = "127.0.0.1";
  std::function<std::string(int)> Address = [](int) { return std::string("127.0.0.1"); };
  // The program and arguments that run tidestored's command line for
  // instance i; none: tidestored is run itself.
  std::function<std::vector<std::string>(int)> Launcher;
};

class Instances {
 public:
  // Instances 1..n, none started; the mount table runs (check Err()).
  explicit Instances(int n, InstancesOptions opts = {});
  ~Instances();
  Instances(const Instances&) = delete;
  Instances& operator=(const Instances&) = delete;

  // Why the mount table could not start; empty when it runs.
  const base::Error& Err() const { return err_; }
  testCredentials& Creds() { return creds_; }
  // The mount table's rooted endpoint name.
  const std::string& MountTable() const { return mt_; }

  // Starts instance i, on the directories of its earlier runs if any, with
  // the extra tidestored flags given, and waits for its endpoint and its
  // mount. Its service gives root:i<i> every right on first start.
  base::Error Start(int i, const std::vector<std::string>& flags = {});
  bool Running(int i) const;
  // The running instance's endpoint name; its mount name "i<i>"; its
  // store's root directory.
  std::string Endpoint(int i) const;
  static std::string Name(int i) { return "i" + std::to_string(i); }
  std::string RootDir(int i) const;
  // The context of instance i's client (root:i<i>:app), the mount table as
  // its namespace root; it lives as long as the fixture.
  const y42::context::Ptr& Ctx(int i) const;
  std::string Stderr(int i) const;
  // Waits until the running instance i's standard error holds text n
  // times (once, for WaitForStderr); false when it ends or a minute passes
  // first. CountStderr: how often it holds it now.
  bool WaitForStderr(int i, const std::string& text) { return WaitForStderrCount(i, text, 1); }
  bool WaitForStderrCount(int i, const std::string& text, size_t n);
  size_t CountStderr(int i, const std::string& text);
  // The running instance's process id; -1 when it does not run.
  pid_t Pid(int i) const;
  // A client context for another principal (a caller outside the
  // instances, say), the mount table as its namespace root; closed with the
  // fixture.
  y42::context::Ptr ClientAs(std::shared_ptr<y42::security::Principal> p);

  // Closes standard input (the instance stops cleanly) and reaps it: its
  // wait status.
  int Stop(int i);
  // SIGKILL, then reaps it.
  void Kill(int i);
  // SIGSTOP and SIGCONT; each returns once the kernel reports the change.
  base::Error Suspend(int i);
  base::Error Continue(int i);

  // The rows and collection permissions of the one database of the stopped
  // instance i, read from its store on disk.
  base::Result<storedRows> StoredRows(int i) const;
  // The store of that database itself, open; the caller closes it.
  base::Result<std::shared_ptr<store::Store>> OpenDbStore(int i) const;

  // PauseSync and ResumeSync of a database of instance i, by its client.
  base::Error PauseSync(int i, const y42::services::tidestore::Id& db);
  base::Error ResumeSync(int i, const y42::services::tidestore::Id& db);

  // Waits until the mount table printed a line for which match is true;
  // false when it ended first or none came within a minute.
  bool WaitForMountTable(const std::function<bool(const std::string&)>& match);
  // Waits until the running instance i is mounted under name.
  bool WaitForMount(const std::string& name, int i);

 private:
  struct instance {
    std::unique_ptr<base::testing::Child> proc;
    std::string endpoint;
    y42::context::Ptr ctx;
    std::function<void()> closeClient;
  };
  instance& at(int i);
  const instance& at(int i) const;

  const InstancesOptions opts_;
  tempDir dir_;
  testCredentials creds_;
  base::Error err_;
  y42::context::Ptr root_;
  y42::context::CancelFunc shutdown_;
  std::vector<instance> inst_;  // inst_[i - 1]
  std::vector<std::function<void()>> closeOthers_;
  std::unique_ptr<base::testing::Child> mtProc_;
  std::string mt_;
  std::thread mtReader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> mtLines_;  // guarded by mu_
  bool mtDone_ = false;               // guarded by mu_
};

// The rows of one collection of a database, as a watch from the current
// state delivers them (string values), each batch applied whole: a waiter
// never sees half a batch.
//
//   rowWatch w(in.Ctx(2), dbName, coll);
//   ASSERT_TRUE(w.WaitFor([](const rowWatch::rows& r) { return r.count("k"); }));
class rowWatch {
 public:
  using rows = std::map<std::string, std::string>;
  rowWatch(const y42::context::Ptr& ctx, const std::string& dbName,
           const y42::services::tidestore::Id& coll);
  ~rowWatch();
  rowWatch(const rowWatch&) = delete;
  rowWatch& operator=(const rowWatch&) = delete;

  // Why the watch could not start, or why its stream ended.
  base::Error Err();
  // Waits until done is true of the rows; false when the stream ended or
  // limit passed first.
  bool WaitFor(const std::function<bool(const rows&)>& done,
               std::chrono::milliseconds limit = std::chrono::minutes(1));
  rows Rows();
  // The keys each batch delivered by sync changed, in order.
  std::vector<std::vector<std::string>> SyncedBatches();

 private:
  y42::context::CancelFunc cancel_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  rows rows_;                                     // guarded by mu_
  std::vector<std::vector<std::string>> synced_;  // guarded by mu_
  base::Error err_;                               // guarded by mu_
  bool done_ = false;                             // guarded by mu_
};

}  // namespace x::ref::services::tidestore::server::e2e

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_E2E_INSTANCES_TESTUTIL_H_
