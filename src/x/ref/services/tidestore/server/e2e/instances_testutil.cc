/*
 * Runs a mount table and several tidestored processes as children of the test and gives the test a
 * client for each instance. The constructor starts the mount table and a thread that collects its
 * output; Start then launches an instance, reads its endpoint and waits for the matching mount
 * line in that output. The collected lines are shared under mu_, and cv_ wakes the waiters. Once
 * an instance is stopped, StoredRows reads its database straight from disk. rowWatch uses the same
 * pattern of a reader thread with a lock and condition variable to follow a collection's rows.
 */
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/database.h"
#include "y42/tidestore/tidestore.h"
#include "y42/tidestore/util/util.h"

namespace x::ref::services::tidestore::server::e2e {

namespace tsapi = ::y42::services::tidestore;

namespace {

constexpr auto kMountWait = std::chrono::minutes(1);

}  // namespace

Instances::Instances(int n, InstancesOptions opts)
    : opts_(std::move(opts)), creds_(dir_.path), inst_(static_cast<size_t>(n)) {
  StartModules();
  std::tie(root_, shutdown_) = y42::context::RootContext();
  // The mount table gets a persistent principal of its own, root:mt. A failure here or below is
  // kept in err_, which Start returns before doing anything else.
  auto creds = creds_.Dir("mt");
  if (!creds.ok()) {
    err_ = creds.error();
    return;
  }
  mtProc_ = std::make_unique<base::testing::Child>(
      TS_PROGRAM_TEST_MOUNT_TABLE,
      std::vector<std::string>{std::string("--admit=") + kTestRoot, "--y42.credentials=" + *creds,
                               "--y42.tcp.protocol=tcp",
                               "--y42.tcp.address=" + opts_.mtAddress + ":0"});
  mt_ = ReadEndpoint(*mtProc_);
  if (mt_.empty()) {
    err_ = base::Errorf("the mount table did not start: %s", mtProc_->Stderr());
    return;
  }
  // The thread starts only after ReadEndpoint has returned, so the two never compete for lines.
  // ReadLine runs without mu_, so waiters can search the collected lines while the thread blocks
  // on the pipe.
  mtReader_ = std::thread([this] {
    while (std::optional<std::string> line = mtProc_->ReadLine()) {
      std::lock_guard<std::mutex> l(mu_);
      mtLines_.push_back(std::move(*line));
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> l(mu_);
    mtDone_ = true;
    cv_.notify_all();
  });
}

Instances::~Instances() {
  // Instances and clients go first, while the mount table they use is still up. The reader thread
  // uses mtProc_ and ends only when the output does, so the input is closed, then the thread
  // joined, and only then is the process stopped. The root context that the clients' contexts
  // derive from is shut down last.
  for (size_t i = 1; i <= inst_.size(); ++i) {
    instance& in = inst_[i - 1];
    if (in.proc) in.proc->Stop();
    if (in.closeClient) in.closeClient();
  }
  for (auto& close : closeOthers_) close();
  // Closing its input ends the mount table, and so its output.
  if (mtProc_) mtProc_->CloseInput();
  if (mtReader_.joinable()) mtReader_.join();
  if (mtProc_) mtProc_->Stop();
  if (shutdown_) shutdown_();
}

Instances::instance& Instances::at(int i) {
  // Instances count from 1: with two of them, 1 and 2 are valid, while 0 and 3 end the test. inst_
  // is never resized, so the returned reference holds as long as the fixture.
  if (i < 1 || static_cast<size_t>(i) > inst_.size()) base::Fatal("Instances: no such instance");
  return inst_[static_cast<size_t>(i) - 1];
}

const Instances::instance& Instances::at(int i) const {
  return const_cast<Instances*>(this)->at(i);
}

bool Instances::WaitForMountTable(const std::function<bool(const std::string&)>& match) {
  std::unique_lock<std::mutex> l(mu_);
  size_t seen = 0;
  // The search starts at the first line ever collected, so a line printed before the call counts
  // too. seen persists between wakeups, so each line is tested once; it stops on the matching
  // line, which leaves it below the size. If the output ended without a match, seen equals the
  // size and the result is false. match runs with mu_ held, so it must not call back into
  // WaitForMountTable.
  return cv_.wait_for(l, kMountWait, [&] {
    for (; seen < mtLines_.size(); ++seen) {
      if (match(mtLines_[seen])) return true;
    }
    return mtDone_;
  }) && seen < mtLines_.size();
}

bool Instances::WaitForMount(const std::string& name, int i) {
  // The table holds the server as mounted: the endpoint without its root.
  std::string server = Endpoint(i);
  if (server.starts_with("/")) server.erase(0, 1);
  // The line includes the endpoint, so a mount left in the output by an earlier run under another
  // endpoint does not satisfy the wait.
  const std::string mounted = "MOUNT " + name + " " + server;
  return WaitForMountTable([&](const std::string& line) { return line == mounted; });
}

base::Error Instances::Start(int i, const std::vector<std::string>& flags) {
  if (err_) return err_;
  instance& in = at(i);
  if (in.proc) return base::Errorf("instance %d runs already", i);
  auto creds = creds_.InstanceDir(i);
  if (!creds.ok()) return creds.error();
  const std::string me = testCredentials::InstanceName(i);
  // For instance 1 this gives {"Admin":{"In":["root:i1"]}, ...} with the same list for all five
  // tags. The name has to match the blessing that InstanceDir stores in the credentials.
  const std::string perms = R"({"Admin":{"In":[")" + me + R"("]},"Read":{"In":[")" + me +
                            R"("]},"Write":{"In":[")" + me + R"("]},"Resolve":{"In":[")" + me +
                            R"("]},"Debug":{"In":[")" + me + R"("]}})";
  std::vector<std::string> args = {
      "--root-dir=" + RootDir(i),    "--y42.credentials=" + *creds,
      "--y42.tcp.protocol=tcp",      "--y42.tcp.address=" + opts_.Address(i) + ":0",
      "--y42.namespace.root=" + mt_, "--name=" + Name(i),
      "--skip-publish-in-nh",        "--y42.permissions.literal=" + perms};
  args.insert(args.end(), flags.begin(), flags.end());
  std::string program = TS_PROGRAM_TIDESTORED;
  if (opts_.Launcher) {
    std::vector<std::string> launcher = opts_.Launcher(i);
    if (launcher.empty()) return base::Errorf("instance %d: an empty launcher", i);
    // The program goes in front of its flags and the launcher's own arguments in front of that. A
    // launcher {"nsenter", "--net=x"} therefore runs nsenter with --net=x, the tidestored path,
    // --root-dir=... and the rest.
    args.insert(args.begin(), program);
    args.insert(args.begin(), launcher.begin() + 1, launcher.end());
    program = launcher[0];
  }
  in.proc = std::make_unique<base::testing::Child>(program, args);
  in.endpoint = ReadEndpoint(*in.proc);
  // No endpoint means the output ended early. The error text is taken before the process object is
  // dropped, and clearing proc lets Start be tried again.
  if (in.endpoint.empty()) {
    std::string err = in.proc->Stderr();
    in.proc->Stop();
    in.proc.reset();
    return base::Errorf("instance %d did not start: %s", i, err);
  }
  if (!WaitForMount(Name(i), i)) {
    std::string lines;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const std::string& line : mtLines_) lines += line + "\n";
    }
    return base::Errorf("instance %d (%s) was not mounted; the mount table printed:\n%s%s", i,
                        in.endpoint, lines, in.proc->Stderr());
  }
  // The client is made on the first successful start and kept over restarts, so a context from
  // Ctx(i) stays usable after Stop or Kill and another Start.
  if (!in.ctx) {
    auto app = creds_.App(i);
    if (!app.ok()) return app.error();
    std::tie(in.ctx, in.closeClient) = WithCallStack(root_, *app, {mt_});
  }
  return base::Error();
}

// This tells whether a process is held, not whether it is alive: one that exited by itself still
// counts as running until Stop or Kill reaps it.
bool Instances::Running(int i) const { return at(i).proc != nullptr; }

// Stop and Kill leave this value alone, so between runs it still names the previous endpoint.
std::string Instances::Endpoint(int i) const { return at(i).endpoint; }

std::string Instances::RootDir(int i) const { return dir_.path + "/ts" + std::to_string(i); }

const y42::context::Ptr& Instances::Ctx(int i) const { return at(i).ctx; }

std::string Instances::Stderr(int i) const {
  const instance& in = at(i);
  return in.proc ? in.proc->Stderr() : "";
}

bool Instances::WaitForStderrCount(int i, const std::string& text, size_t n) {
  instance& in = at(i);
  return in.proc && in.proc->WaitForStderrCount(text, n, kMountWait);
}

size_t Instances::CountStderr(int i, const std::string& text) {
  instance& in = at(i);
  return in.proc ? in.proc->CountStderr(text) : 0;
}

pid_t Instances::Pid(int i) const {
  const instance& in = at(i);
  return in.proc ? in.proc->pid() : -1;
}

base::Result<std::shared_ptr<store::Store>> Instances::OpenDbStore(int i) const {
  // leveldb locks its directory to one process, so the instance has to be stopped first.
  if (Running(i)) return base::Errorf("instance %d runs", i);
  // The database's store: the one leveldb directory under apps/ (the
  // directory's name holds a random suffix).
  const std::string dbDir = RootDir(i) + "/apps";
  std::string found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dbDir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory() && it->path().filename() == "leveldb") {
      if (!found.empty()) return base::Errorf("instance %d: more than one database", i);
      found = it->path().string();
    }
  }
  if (found.empty()) return base::Errorf("instance %d: no database store under %s", i, dbDir);
  return store::util::OpenStore("leveldb", found, {});
}

base::Result<storedRows> Instances::StoredRows(int i) const {
  auto st = OpenDbStore(i);
  if (!st.ok()) return st.error();
  // Each managed key's version is under "v", its value under the key and
  // that version.
  namespace common = ::x::ref::services::tidestore::common;
  const std::string sep(1, common::kKeyPartSep);
  const std::string vp = std::string(common::VersionPrefix) + sep;
  storedRows out;
  base::Error err;
  {
    // The scan covers the version entries only. An entry vp + K holding version "5" leads to a Get
    // of K + sep + "5" for the value. The inner block releases the stream before the store is
    // closed.
    std::shared_ptr<store::Stream> s = (*st)->Scan(vp, std::string(common::VersionPrefix) + "\xff");
    std::string k, v;
    while (s->Advance()) {
      std::string key(s->Key(&k).substr(vp.size()));
      // Other managed keys have versions as well; only rows and collection permissions belong in
      // the result.
      if (!key.starts_with(std::string(common::RowPrefix) + sep) &&
          !key.starts_with(std::string(common::CollectionPermsPrefix) + sep)) {
        continue;
      }
      storedValue sv{std::string(s->Value(&v)), ""};
      if ((err = (*st)->Get(key + sep + sv.version, &sv.value))) break;
      out.emplace(std::move(key), std::move(sv));
    }
    if (!err) err = s->Err();
  }
  // The store is closed even after a failed read, and the read's error takes precedence over the
  // one from closing.
  base::Error closeErr = (*st)->Close();
  if (err) return err;
  if (closeErr) return closeErr;
  return out;
}

y42::context::Ptr Instances::ClientAs(std::shared_ptr<y42::security::Principal> p) {
  auto [ctx, close] = WithCallStack(root_, std::move(p), {mt_});
  closeOthers_.push_back(std::move(close));
  return ctx;
}

int Instances::Stop(int i) {
  instance& in = at(i);
  // -1 stands for no process. Dropping proc after the reaping is what lets Start and OpenDbStore
  // accept the instance again.
  if (!in.proc) return -1;
  int status = in.proc->Stop();
  in.proc.reset();
  return status;
}

void Instances::Kill(int i) {
  instance& in = at(i);
  if (!in.proc) return;
  in.proc->Kill();
  in.proc.reset();
}

base::Error Instances::Suspend(int i) {
  instance& in = at(i);
  if (!in.proc) return base::Errorf("instance %d is not running", i);
  return in.proc->Suspend();
}

base::Error Instances::Continue(int i) {
  instance& in = at(i);
  if (!in.proc) return base::Errorf("instance %d is not running", i);
  return in.proc->Continue();
}

base::Error Instances::PauseSync(int i, const tsapi::Id& db) {
  // The name is built on the endpoint, so the call does not depend on the mount table. Ctx(i) is
  // set by the first successful Start, which must come before this.
  tsapi::DatabaseClientStub stub(
      y42::GetClient(Ctx(i)), y42::naming::Join(Endpoint(i), y42::tidestore::util::EncodeId(db)));
  return stub.PauseSync(Ctx(i));
}

base::Error Instances::ResumeSync(int i, const tsapi::Id& db) {
  tsapi::DatabaseClientStub stub(
      y42::GetClient(Ctx(i)), y42::naming::Join(Endpoint(i), y42::tidestore::util::EncodeId(db)));
  return stub.ResumeSync(Ctx(i));
}

rowWatch::rowWatch(const y42::context::Ptr& ctx, const std::string& dbName, const tsapi::Id& coll) {
  // A cancellable child context lets the destructor end this watch without affecting the caller's
  // ctx.
  auto [wctx, cancel] = y42::context::WithCancel(ctx);
  cancel_ = cancel;
  tsapi::DatabaseClientStub db(y42::GetClient(ctx), dbName);
  auto call = db.WatchPatterns(wctx, y42::services::watch::ResumeMarker(),
                               {{coll.Blessing, coll.Name, "%"}});
  if (!call.ok()) {
    err_ = call.error();
    // With done_ set, WaitFor returns at once instead of waiting out its limit. No lock is needed
    // because no reader thread exists yet.
    done_ = true;
    return;
  }
  reader_ = std::thread([this, call = std::move(*call)] {
    auto& in = call->RecvStream();
    std::vector<std::pair<std::string, std::optional<std::string>>> batch;
    bool fromSync = false;
    base::Error err;
    while (in.Advance()) {
      auto c = y42::tidestore::ToWatchChange(in.Value());
      if (!c.ok()) {
        err = c.error();
        break;
      }
      std::optional<std::string> value;
      if (c->ChangeType != y42::tidestore::ChangeTypeDelete) {
        value.emplace();
        if ((err = c->Value(&*value))) break;
      }
      batch.emplace_back(c->Row, std::move(value));
      fromSync = fromSync || c->FromSync;
      // Changes collect in batch until one arrives without Continued, and then all are applied
      // under one lock. If a put of k1 is Continued and a delete of k2 follows as the last, no
      // waiter sees k1 while k2 is still there. One change from sync marks the whole batch as
      // synced, and its key list includes deleted rows.
      if (c->Continued) continue;
      std::lock_guard<std::mutex> l(mu_);
      std::vector<std::string> keys;
      for (auto& [k, v] : batch) {
        keys.push_back(k);
        if (v) {
          rows_[k] = std::move(*v);
        } else {
          rows_.erase(k);
        }
      }
      if (fromSync) synced_.push_back(std::move(keys));
      batch.clear();
      fromSync = false;
      cv_.notify_all();
    }
    // A decoding error that broke the loop is kept; otherwise the stream tells why it ended.
    // Changes of an unfinished batch are dropped.
    if (!err) err = in.Err();
    std::lock_guard<std::mutex> l(mu_);
    err_ = err;
    done_ = true;
    cv_.notify_all();
  });
}

rowWatch::~rowWatch() {
  // Cancelling ends the stream and so the reader's loop; a join without it could wait forever.
  if (cancel_) cancel_();
  if (reader_.joinable()) reader_.join();
}

base::Error rowWatch::Err() {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

bool rowWatch::WaitFor(const std::function<bool(const rows&)>& done,
                       std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  bool ok = false;
  // ok is kept apart because the wait also succeeds when the stream has ended. done is tried
  // first, so rows that already satisfy it count even then. It runs with mu_ held and must not
  // call Rows(), Err() or SyncedBatches() on this watch, which would deadlock.
  cv_.wait_for(l, limit, [&] { return (ok = done(rows_)) || done_; });
  return ok;
}

rowWatch::rows rowWatch::Rows() {
  std::lock_guard<std::mutex> l(mu_);
  return rows_;
}

std::vector<std::vector<std::string>> rowWatch::SyncedBatches() {
  std::lock_guard<std::mutex> l(mu_);
  return synced_;
}

}  // namespace x::ref::services::tidestore::server::e2e
