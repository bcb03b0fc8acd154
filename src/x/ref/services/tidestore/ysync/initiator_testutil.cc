/*
 * Builds throwaway sync engines and the data they work on. Each instance ties a temporary
 * directory, a fake service, one database store and an engine together, and the free functions
 * write or read that store directly. The setup helpers work inside a transaction and stop with
 * base::Fatal on an error, so a test needs no checks of its own. Delta streams come from closures:
 * responderOpener runs a peer's responder to its end, gathers what it sent and passes the list to
 * itemsOpener, which replays it through a funcStream.
 */
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"

#include <stdlib.h>

#include <filesystem>
#include <utility>

#include "base/fatal.h"
#include "base/select.h"
#include "base/time.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
#include "y42/tidestore/util/util.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync::testing {

namespace ifc = server::interfaces;

instance::instance(std::shared_ptr<yclock::YClock> clock, y42::context::Ptr ctx,
                   std::shared_ptr<store::Store> inner) {
  Init();
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
  // and dir is taken from it only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "initiator.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) base::Fatal("instance: mkdtemp failed");
  dir = tmpl;
  svc = std::make_shared<fakeService>();
  st = svc->AddDb(dbId, std::move(inner));
  // The engine receives the service as a raw pointer, so svc must stay alive for as long as the
  // engine runs.
  base::Result<std::shared_ptr<syncService>> ns =
      New(ctx ? ctx : Ctx(), svc.get(), "memstore", dir, std::move(clock), false);
  if (!ns.ok()) base::Fatal("instance: " + ns.error().ToString());
  s = *ns;
  // New needs the service, so the service can be pointed at the engine only once New has returned.
  svc->sync = s;
}

instance::~instance() {
  // A test may have closed the engine already and left s null. Closing comes first, since the
  // directory removed below is the one the engine was opened on.
  if (s) Close(*s);
  svc->sync.reset();
  s.reset();
  // With an error code, a failed removal is ignored; the other overload would throw out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

GroupId addSharedSyncgroup(instance& in, const tsapi::Id& sgId,
                           const std::vector<tsapi::Id>& collections,
                           const access::Permissions& perms,
                           const std::vector<std::string>& joiners, std::optional<tsapi::Id> dbId) {
  tsapi::Id db = dbId.value_or(in.dbId);
  std::shared_ptr<store::watchable::Store> st = in.svc->AddDb(db);
  GroupId gid = SgIdToGid(db, sgId);
  ifc::Syncgroup sg;
  sg.Id = sgId;
  sg.DbId = db;
  sg.SpecVersion = "sv1";
  sg.Spec.Collections = collections;
  sg.Spec.Perms = perms;
  // The first joiner doubles as creator; without joiners a fixed name stands in.
  sg.Creator = joiners.empty() ? "creator" : joiners[0];
  sg.Status = ifc::SyncgroupStatus::Running;
  for (const std::string& j : joiners) sg.Joiners[j] = {};
  base::Error err = store::RunInTransaction(st, [&](store::Transaction& tx) -> base::Error {
    SgLocalState ls;
    ls.Watched = true;
    if (base::Error err = setSGIdEntry(Ctx(), tx, gid, ls)) return err;
    base::Result<std::string> head = getHead(Ctx(), tx, sgOID(gid));
    // With a head present, only the value stored at that version is overwritten and the graph
    // gains no node. Without one, the versioning call creates "v1".
    if (head.ok()) return setSGDataEntryByOID(Ctx(), tx, sgOID(gid), *head, sg);
    return updateSyncgroupVersioning(Ctx(), *in.s, tx, gid, "v1", false, {}, sg);
  });
  if (err) base::Fatal("addSharedSyncgroup: " + err.ToString());
  // The watch prefixes and the in-memory sync state are not part of the transaction, so they are
  // set only once it has committed.
  for (const tsapi::Id& c : collections)
    in.s->watchPrefixes().addWatchPrefix(db, toCollectionPrefixStr(c), gid);
  in.s->syncState().initSyncStateInMem(Ctx(), db, sgOID(gid));
  return gid;
}

void storeWithoutRanks(instance& in, const std::string& oid) {
  base::Error err = store::RunInTransaction(in.st, [&](store::Transaction& tx) -> base::Error {
    for (const std::string& prefix : {dagNodePrefix(), dagChildPrefix()}) {
      // The empty last part leaves a separator at the end, so a scan for object "a" does not pick
      // up the records of "ab".
      const std::string start = common::JoinKeyParts({prefix, oid, ""});
      // The records are copied out before any is changed, so the scan never runs over its own
      // edits. The copies are also needed because each step reuses the two buffers.
      std::vector<std::pair<std::string, std::string>> kvs;
      std::string kbuf, vbuf;
      std::shared_ptr<store::Stream> it =
          tx.Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
      while (it->Advance()) kvs.emplace_back(it->Key(&kbuf), it->Value(&vbuf));
      if (base::Error err = it->Err()) return err;
      for (const auto& [k, v] : kvs) {
        if (prefix == dagChildPrefix()) {
          if (base::Error err = tx.Delete(k)) return err;
          continue;
        }
        DagNode node;
        if (base::Error err = y42::yom::Decode(v, &node)) return err;
        node.Rank = 0;
        // What follows the scan start in a node's key is its version, so the node goes back under
        // the key it came from.
        if (base::Error err = setNode(Ctx(), tx, oid, k.substr(start.size()), node)) return err;
      }
    }
    return tx.Delete(rankedKey(oid));
  });
  if (err) base::Fatal("storeWithoutRanks: " + err.ToString());
}

base::Result<std::vector<std::string>> funcLink::identify(const y42::context::Ptr& ctx,
                                                          const connInfo& peer) {
  // Calling an empty std::function would throw, so an unset handler is turned into a connection
  // error first. The other two calls do the same.
  if (!onIdentify) return ifc::ErrConnFail.New(ctx, "no answer", peer.relName);
  return onIdentify(ctx, peer);
}

base::Result<ifc::TimeResp> funcLink::getTime(const y42::context::Ptr& ctx, const std::string& name,
                                              const ifc::TimeReq& req,
                                              const std::vector<std::string>& peerNames) {
  if (!onGetTime) return ifc::ErrConnFail.New(ctx, "no answer", name);
  return onGetTime(ctx, name, req, peerNames);
}

base::Result<std::unique_ptr<deltaStream>> funcLink::openDeltas(
    const y42::context::Ptr& ctx, const std::string& name, const ifc::DeltaReq& req,
    const std::vector<std::string>& peerNames) {
  if (!onOpenDeltas) return ifc::ErrConnFail.New(ctx, "no answer", name);
  return onOpenDeltas(ctx, name, req, peerNames);
}

deltaOpener itemsOpener(std::vector<ifc::DeltaResp> items, std::function<void()> onFinish) {
  return [items = std::move(items), onFinish](
             const y42::context::Ptr&,
             const ifc::DeltaReq&) -> base::Result<std::unique_ptr<deltaStream>> {
    // Each opening gets its own position, so an opener used twice replays from the first item both
    // times. The position sits behind a pointer because the closure's call operator is const. With
    // two items it goes 0, 1, 2, and the third Advance answers false.
    auto i = std::make_shared<size_t>(0);
    return std::unique_ptr<deltaStream>(std::make_unique<funcStream>(
        [items, i](ifc::DeltaResp* out) {
          if (*i >= items.size()) return false;
          *out = items[(*i)++];
          return true;
        },
        onFinish));
  };
}

deltaOpener responderOpener(instance& peer, std::string initiatorName, bool reader,
                            std::function<void()> onFinish, responderLimits limits) {
  // The peer is held by reference and its engine is looked up at each opening, so the instance
  // must outlive the opener and still be open then.
  return [&peer, initiatorName, reader, onFinish, limits](
             const y42::context::Ptr& ctx,
             const ifc::DeltaReq& req) -> base::Result<std::unique_ptr<deltaStream>> {
    deltasCall call(reader);
    // The responder finishes before the stream exists, so its failure shows up as a failed opening
    // and not through the stream's Err. The final response is used only for that check.
    base::Result<ifc::DeltaFinalResp> fin =
        serveDeltas(ctx, *peer.s, call, req, initiatorName, limits);
    if (!fin.ok()) return fin.error();
    // The responder sends its records, then its knowledge.
    std::vector<ifc::DeltaResp> items;
    for (ifc::LogRec& r : call.recs) items.emplace_back(ifc::DeltaRespRec{std::move(r)});
    for (ifc::Knowledge& k : call.gvs) items.emplace_back(ifc::DeltaRespGvs{std::move(k)});
    return itemsOpener(std::move(items), onFinish)(ctx, req);
  };
}

bool WaitForCommits(instance& in, base::Duration giveUp, const std::function<bool()>& done) {
  // The subscription starts before done is first asked, so a commit that lands between the two
  // still wakes the loop.
  auto [updates, cancel] = store::watchable::WatchUpdates(in.st);
  // The deadline is fixed once, so commits do not extend the wait: with giveUp at 5s, a commit
  // after 2s leaves 3s.
  const base::Time until = base::Now().Add(giveUp);
  bool over = false;
  while (!done() && !over) {
    base::Select()
        .Recv(updates, [](std::optional<bool>) {})
        .After(until.Sub(base::Now()), [&] { over = true; })
        .Run();
  }
  cancel();
  // Asked once more, so a condition that came true just as time ran out still counts. Hence done
  // must bear repeated calls.
  return done();
}

bool Pending(instance& in, const std::string& oid) {
  std::string v;
  // Get answers with an error when it finds no record, so the absence of an error means pending.
  return !in.st->Get(pendingKey(oid), &v);
}

std::set<std::string> VersionsUnder(instance& in, const std::string& oid, const std::string& head) {
  std::set<std::string> got;
  std::vector<std::string> todo{head};
  while (!todo.empty()) {
    const std::string v = todo.back();
    todo.pop_back();
    // The result set doubles as the visited set. If a head has two parents that share one parent,
    // the shared version is queued twice but expanded once, and four versions come back. An empty
    // version is dropped.
    if (v.empty() || !got.insert(v).second) continue;
    // A version whose node cannot be read stays in the result, but nothing is followed beyond it.
    if (base::Result<DagNode> n = getNode(Ctx(), *in.st, oid, v); n.ok()) {
      todo.insert(todo.end(), n->Parents.begin(), n->Parents.end());
    }
  }
  return got;
}

}  // namespace x::ref::services::tidestore::ysync::testing
