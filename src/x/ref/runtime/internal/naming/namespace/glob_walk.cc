// Glob through mount tables. Each Glob call runs one loop thread, which owns
// the walk's bookkeeping and its reply stream, and one task thread per
// mount-table entry asked: the task calls "__Glob" on the entry (the RPC
// client chooses among its servers) and queues every item of the answer for
// the loop. The loop reports the entries that match the whole pattern and
// follows those that serve a mount table with the rest of the pattern.
//
// Ending. A walk ends when every task has reported back, or early when the
// caller's context ends (or a reply finds the stream closed). Ending early,
// the loop cancels the walk's context (which ends the calls in progress),
// closes its queue (which ends tasks waiting to queue), joins every task and
// only then closes the reply stream, so no thread of a walk waits for a
// reader that has gone, and none outlives the stream's close by more than
// its own return. The loop joins each task as soon as its last item arrives.
//
// Threads and state: everything in `walk` is constant once the loop starts,
// except the visited set (its own mutex) and the channels. The loop alone
// touches its table of running tasks and writes the reply stream.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/runtime/internal/naming/namespace/common.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/naming/errors.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"

namespace x::ref::runtime::internal::naming::namespace_ {

namespace options = ::y42::options;
namespace context = ::y42::context;
namespace ydl = ::y42::ydl;
namespace glob = ::y42::glob;
namespace apilog = ::x::ref::lib::apilog;

namespace {

// Room in the loop's queue and in the reply stream.
constexpr size_t kQueueSize = 100;

// One unit of work of a walk: an entry to report or ask, or an error that a
// server reported as an item.
struct task {
  glob::Glob pattern;                    // sent with "__Glob" to me's servers
  std::optional<ynaming::GlobError> er;  // an error item of a server's answer
  // The name reached so far, relative to the walk's prefix, and the servers
  // that serve it.
  std::optional<ynaming::MountEntry> me;
  base::Error error;  // how this task's call ended
  int depth = 0;      // answers on the way from the first task to this one
};

// An item of the loop's queue: a task made from an answer, or the last word
// of the task thread `ended` (with its task when its call failed).
struct queued {
  std::optional<task> t;
  uint64_t ended = 0;
};

// The servers a walk has asked, each with the pattern text it was asked;
// shared by the walk's tasks.
class tracks {
 public:
  // True when any of the servers was asked with the pattern before; records
  // every one of them either way.
  bool beenThereDoneThat(const std::vector<ynaming::MountedServer>& servers,
                         const std::string& pattern) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    bool found = false;
    for (const ynaming::MountedServer& s : servers) {
      std::string key = ynaming::JoinAddressName(s.Server, "") + "!" + pattern;
      found = !places_.insert(std::move(key)).second || found;
    }
    return found;
  }

 private:
  base::Mutex mu_;
  std::set<std::string> places_ GUARDED_BY(mu_);
};

// What the loop and the tasks of one walk share.
struct walk {
  // Derived from the caller's; the loop cancels it when the walk ends.
  context::Ptr ctx;
  std::shared_ptr<y42::rpc::Client> client;
  y42::rpc::CallOpts callOpts;
  y42::rpc::CallOpts rootOpts;  // of the first task: the name's blessing pattern
  glob::Glob pattern;
  std::string prefix;  // put before every name reported
  int maxRecursiveGlobDepth = 0;
  tracks visited;
  base::Chan<queued> queue{kQueueSize};
};

// The number of elements of a name.
int depth(const std::string& name) {
  std::string n = ynaming::Clean(name);
  size_t b = n.find_first_not_of('/');
  if (b == std::string::npos) return 0;
  size_t e = n.find_last_not_of('/');
  int d = 1;
  for (size_t i = b; i <= e; ++i) d += n[i] == '/';
  return d;
}

// Calls "__Glob" on t's entry and queues every item of the answer; returns
// how the call ended.
base::Error queueAnswer(walk& w, const task& t, const context::Ptr& ctx,
                        const y42::rpc::CallOpts& opts, std::string pattern) {
  const ynaming::MountEntry& me = *t.me;
  base::Result<std::shared_ptr<y42::rpc::ClientCall>> call =
      w.client->StartCall(ctx, "", "__Glob", {ydl::ReflectValue::Of(pattern)}, opts);
  if (!call.ok()) return call.error();
  for (;;) {
    ynaming::GlobReply reply;
    base::Error err = (*call)->Recv(ydl::ReflectValue::Of(reply));
    if (err == base::EndOfStream()) break;
    if (err) return err;
    task next;
    next.depth = t.depth + 1;
    if (const auto* e = reply.Get<ynaming::GlobReplyEntry>()) {
      next.me = ynaming::MountEntry{ynaming::Join(me.Name, e->Value.Name), e->Value.Servers,
                                    e->Value.ServesMountTable, e->Value.IsLeaf};
    } else if (const auto* e = reply.Get<ynaming::GlobReplyError>()) {
      // The server names the failure from its own root; the caller knows
      // the place only by its path from the walk's start.
      next.er = ynaming::GlobError{ynaming::Join(me.Name, e->Value.Name), e->Value.Error};
    }
    // Past the fixed elements only the recursion limit ends a walk.
    if (t.pattern.Len() == 0 && next.depth > w.maxRecursiveGlobDepth) continue;
    // The queue closes only when the walk ended early: nobody reads on.
    if (!w.queue.Send(queued{std::move(next)})) return context::Err(w.ctx);
  }
  return (*call)->Finish({});
}

// Asks t's entry with t's pattern, unless one of its servers was asked with
// it already; returns how the call ended.
base::Error askServer(walk& w, const task& t) {
  const ynaming::MountEntry& me = *t.me;
  std::string pattern = t.pattern.String();
  logV(w.ctx, 2, "globAtServer(%v, %v)", entryText(me), pattern);
  if (me.Servers.empty()) return base::Error();
  // Mount tables that mount each other would lead the walk round for ever.
  if (w.visited.beenThereDoneThat(me.Servers, pattern)) return base::Error();
  ynaming::MountEntry target = me;
  target.Name.clear();  // the servers glob from their own root
  y42::rpc::CallOpts opts = t.depth == 0 ? w.rootOpts : w.callOpts;
  opts.push_back(std::make_shared<options::Preresolved>(std::move(target)));
  auto [ctx, cancel] = withTimeout(w.ctx);
  base::Error err = queueAnswer(w, t, ctx, opts, std::move(pattern));
  cancel();
  return err;
}

void globAtServer(walk& w, task t, uint64_t id) {
  t.error = askServer(w, t);
  queued last{std::nullopt, id};
  if (t.error) last.t = std::move(t);
  w.queue.Send(std::move(last));
}

// The loop of one walk; it owns the reply stream and closes it last.
class loop {
 public:
  loop(std::shared_ptr<walk> w, context::CancelFunc cancel, base::Chan<ynaming::GlobReply> replies)
      : w_(std::move(w)), cancel_(std::move(cancel)), replies_(std::move(replies)) {}

  void run(task first) {
    if (handle(std::move(first))) {
      while (!running_.empty()) {
        if (context::Err(w_->ctx)) break;
        std::optional<queued> item;
        base::Select()
            .Recv(w_->queue, [&](std::optional<queued> q) { item = std::move(q); })
            .OnSignal(context::Done(w_->ctx))
            .Run();
        if (!item.has_value()) break;  // the context ended
        if (!take(std::move(*item))) break;
      }
    }
    cancel_();
    w_->queue.Close();
    for (auto& [id, t] : running_) t.Join();
    replies_.Close();
  }

 private:
  // False when the walk ends early.
  bool take(queued item) {
    if (item.ended != 0) {
      auto it = running_.find(item.ended);
      it->second.Join();
      running_.erase(it);
      if (!item.t.has_value() || notAnMT(item.t->error)) return true;
      // The call failed: report it under the name of the entry asked.
      return send(ynaming::GlobReplyError{
          ynaming::GlobError{ynaming::Join(w_->prefix, item.t->me->Name), item.t->error}});
    }
    return handle(std::move(*item.t));
  }

  bool handle(task t) {
    if (t.er.has_value()) {
      return send(ynaming::GlobReplyError{
          ynaming::GlobError{ynaming::Join(w_->prefix, t.er->Name), t.er->Error}});
    }
    const ynaming::MountEntry& me = *t.me;
    glob::Glob suffix = w_->pattern;
    for (int d = depth(me.Name); d > 0; --d) suffix = suffix.Tail();
    if (suffix.Len() == 0 && t.depth != 0) {
      ynaming::MountEntry reply = me;
      reply.Name = ynaming::Join(w_->prefix, me.Name);
      if (!send(ynaming::GlobReplyEntry{std::move(reply)})) return false;
    }
    if (!me.ServesMountTable && suffix.Len() == 0 && (!suffix.Recursive() || suffix.Restricted())) {
      return true;
    }
    t.pattern = std::move(suffix);
    uint64_t id = ++lastId_;
    running_.emplace(id, base::Go("globAtServer", [w = w_, t = std::move(t), id]() mutable {
                       globAtServer(*w, std::move(t), id);
                     }));
    return true;
  }

  // False when the reader has gone: its context ended or it closed the
  // stream.
  bool send(ynaming::GlobReply reply) {
    if (context::Err(w_->ctx)) return false;
    bool sent = false;
    base::Select()
        .Send(replies_, std::move(reply), [&](bool ok) { sent = ok; })
        .OnSignal(context::Done(w_->ctx))
        .Run();
    return sent;
  }

  const std::shared_ptr<walk> w_;
  const context::CancelFunc cancel_;
  base::Chan<ynaming::GlobReply> replies_;
  std::map<uint64_t, base::Task> running_;
  uint64_t lastId_ = 0;
};

}  // namespace

base::Result<base::Chan<ynaming::GlobReply>> Namespace::Glob(const context::Ptr& ctx,
                                                             const std::string& pattern,
                                                             const ynaming::NamespaceOpts& opts) {
  auto done = apilog::LogCallf(ctx, "pattern=%.10s...,opts...=%v", pattern, opts);
  base::Result<base::Chan<ynaming::GlobReply>> out = startGlob(ctx, pattern, opts);
  done(ctx, "");
  return out;
}

base::Result<base::Chan<ynaming::GlobReply>> Namespace::startGlob(
    const context::Ptr& ctx, const std::string& pattern, const ynaming::NamespaceOpts& opts) {
  rootEntry root = rootMountEntry(pattern);
  if (root.entry.Servers.empty()) return ynaming::ErrNoMountTable.New(ctx);
  base::Result<glob::Glob> g = glob::Parse(root.entry.Name);
  if (!g.ok()) return g.error();
  base::Result<std::shared_ptr<y42::rpc::Client>> client = clientOf(ctx);
  if (!client.ok()) return client.error();

  auto w = std::make_shared<walk>();
  auto [walkCtx, cancel] = context::WithCancel(ctx);
  w->ctx = walkCtx;
  w->client = *client;
  w->callOpts = getCallOpts(opts);
  w->rootOpts = withServerPattern(w->callOpts, root.pattern);
  w->pattern = *g;
  if (root.rooted) w->prefix = root.entry.Servers.front().Server;
  w->maxRecursiveGlobDepth = maxRecursiveGlobDepth_;

  task first;
  first.me = std::move(root.entry);
  first.me->Name.clear();
  first.pattern = *g;
  base::Chan<ynaming::GlobReply> replies(kQueueSize);
  // The loop holds all it uses and ends on its own (see above), so nothing
  // waits for it.
  base::Go("globLoop", [l = std::make_shared<loop>(w, cancel, replies), first]() mutable {
    l->run(std::move(first));
  }).Detach();
  return replies;
}

}  // namespace x::ref::runtime::internal::naming::namespace_
