// The initiator: pulls from one peer, per database, first the syncgroup
// metadata and then the data this instance lacks, and applies what arrives
// in two transactions (records, values and graph nodes first, committed in
// pieces of a bounded size; then heads, current versions and knowledge,
// leaving pending for a later exchange the objects that local writes
// change meanwhile).
//
//   base::Result<initiationConfig> cfg =
//       newInitiationConfig(ctx, s, dbId, peerSgs, peerName, maxDeltaCaps());
//   if (base::Error err = filterSyncgroups(ctx, *cfg, peerBlessingNames)) return err;
//   if (base::Error err = getDeltas(ctx, *cfg, /*sg=*/true, opener)) return err;
//   return getDeltas(ctx, *cfg, /*sg=*/false, opener);
//
// Each record a peer sends is checked before it is stored, and no answer
// of a peer stops the process: every fault fails the exchange.
// Internal to the engine; runs on the syncer thread and holds no lock of
// its own.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_INITIATOR_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_INITIATOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/conflict_resolution.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/peer_link.h"
#include "x/ref/services/tidestore/ysync/peer_manager.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/types.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::ysync {

class syncService;

// The longest an exchange waits for the peer's next step (the call's
// start, a stream item, the final result) before it is cut off as failed.
// The syncer talks to one peer at a time, so this is also the longest one
// slow peer holds up the exchanges with every other. An honest responder
// is never quiet that long, however long the log it walks: it answers in
// parts (maxQuietWalk, responder.h), and each exchange goes on from the
// last one's knowledge.
inline constexpr base::Duration maxExchangeStall = 5 * base::Second;
// The stall bound in force: maxExchangeStall, unless the process's
// environment sets TIDESTORE_SYNC_STALL_MS to a number of milliseconds
// (from 1 to 600000; read once). Tests that run tidestored processes set it
// lower, so that a device shows as slow on a log they can write in seconds.
base::Duration exchangeStall();

// The most versions one attempt of the second transaction makes folding
// received branches, over all the rows it applies. Until it commits, the
// attempt holds each fold's writes in its transaction (about 3 KB a fold),
// and the commit copies them into leveldb's batch and memtable (about 3 KB
// more), while a peer can send as many first versions as a stream's
// records (maxRecords): folded in one attempt, some 7 GB. Rows whose folds
// do not fit stay pending, with everything tied to them, for the next
// pass, which the attempt's commit wakes the store watcher into; a row of
// more branches folds a share a pass into what is already folded and
// settles in ceil(branches / maxFoldsPerAttempt) passes, each holding some
// 20 MB.
inline constexpr size_t maxFoldsPerAttempt = 4096;

// The limits a peer's stream meets, in the first transaction and (the
// folds) in the second.
struct deltaCaps {
  uint64_t maxRecords = 1 << 20;
  uint64_t maxBytes = 256ull << 20;  // values, ids, versions and vectors
  // What one transaction of the stream holds before it commits and the
  // stream goes on in a new one.
  uint64_t recordsPerCommit = 1000;
  uint64_t bytesPerCommit = 4ull << 20;       // counted as maxBytes is
  size_t maxSgJoiners = maxSyncgroupMembers;  // per received syncgroup version
  // Attempts of the second transaction that lose to a commit no object of
  // the exchange can be named for, each after retryDelay. An attempt that
  // loses to local writes of objects it applies is tried again at once
  // without them (and what must be applied with them): they are left
  // pending, and each later exchange of the database tries them again.
  int maxApplyAttempts = 10;
  base::Duration retryDelay = base::Second;
  base::Duration stallTimeout = exchangeStall();
  // The most versions one attempt makes folding received branches, over
  // all its rows (maxFoldsPerAttempt); tests set fewer.
  size_t maxFolds = maxFoldsPerAttempt;
};
inline deltaCaps maxDeltaCaps() { return deltaCaps{}; }
// Attempts at storing one piece of a stream that lose to local commits
// before the exchange fails. A piece is stored in one short transaction,
// and a loop that keeps losing takes the store's turn (store/turn.h), so a
// local writer makes it lose a few times at most.
inline constexpr int maxPieceAttempts = 20;

// Opens GetDeltas on the peer with the request; the stream lives until ctx
// ends. The seam where tests and fuzz targets feed an exchange any stream.
using deltaOpener = std::function<base::Result<std::unique_ptr<deltaStream>>(
    const y42::context::Ptr& ctx, const server::interfaces::DeltaReq& req)>;

// One database's pass with one peer.
struct initiationConfig {
  std::string peerName;                // the peer's sync name ("%x" of its device id)
  std::vector<std::string> peerNames;  // its blessing names, sorted
  sgSet sgIds;
  sgPrefixes sharedSgPfxs;
  sgPrefixes allSgPfxs;
  syncService* sync = nullptr;
  tsapi::Id dbId;
  std::shared_ptr<server::interfaces::Database> db;
  std::shared_ptr<store::watchable::Store> st;
  deltaCaps caps;
  // Called before each retry of the second transaction, with the attempt
  // that failed (tests let the store watcher catch up here).
  std::function<void(int)> onRetry;
  // Called once each attempt of the second transaction has chosen the
  // objects it applies, before its first read (tests write locally here).
  std::function<void(int)> beforeReads;
  // Called once each attempt of the second transaction has read what it
  // applies, before its commit (tests write locally here).
  std::function<void(int)> beforeCommit;
  // Called once each attempt at storing a piece of the stream has taken
  // it, before its commit, with the attempt's number (tests write locally
  // here).
  std::function<void(int)> beforePieceCommit;
};

// One exchange.
class initiationState {
 public:
  initiationState(initiationConfig& config, bool sg);

  base::Error prepareSGDeltaReq(const y42::context::Ptr& ctx);
  base::Error prepareDataDeltaReq(const y42::context::Ptr& ctx);
  // The first transaction: reads the whole stream, stored in pieces of at
  // most caps.recordsPerCommit records and caps.bytesPerCommit bytes.
  base::Error recvAndProcessDeltas(const y42::context::Ptr& ctx, deltaStream& stream);
  // The second transaction, with its retries.
  base::Error processUpdatedObjects(const y42::context::Ptr& ctx);
  // An exchange without a peer: the second transaction over what earlier
  // exchanges left pending (nothing when none is).
  base::Error applyPending(const y42::context::Ptr& ctx);
  base::Error advertiseSyncgroups(const y42::context::Ptr& ctx);
  // Tells peers of the records of this device that the committed syncgroup
  // exchange wrote.
  base::Error cutSgLogs(const y42::context::Ptr& ctx);

  initiationConfig& config;
  const bool sg;
  server::interfaces::Knowledge local;
  server::interfaces::Knowledge remote;
  server::interfaces::Knowledge updLocal;
  graftMap dagGraft;
  // What conflict resolution shares with the exchange; updObjects is its
  // map of every object the exchange touched.
  crState cr;
  objConflictMap& updObjects;
  server::interfaces::DeltaReq req;
  std::shared_ptr<store::watchable::Transaction> tx;

 private:
  friend class initiationTestPeer;
  std::string logPrefix(std::string_view oid) const;
  base::Error checkRec(const y42::context::Ptr& ctx, store::StoreReader& rd,
                       const server::interfaces::LogRec& rec);
  base::Error checkSgValue(const y42::context::Ptr& ctx, store::StoreReader& rd,
                           const server::interfaces::LogRecMetadata& md,
                           const server::interfaces::Syncgroup& sg);
  // The syncgroup's first version, the one its creator stored with a log
  // record; empty when none is stored here.
  base::Result<std::string> firstVersion(const y42::context::Ptr& ctx, const std::string& oid);
  // Stores one piece of the stream (records read, with their places in the
  // log) in one transaction, again while local commits make it lose, at
  // most maxPieceAttempts times.
  base::Error storePiece(const y42::context::Ptr& ctx, uint64_t exchange,
                         const std::vector<server::interfaces::LogRec>& piece,
                         const std::vector<uint64_t>& positions);
  // Checks and stores one received record in t; batches holds those t opened.
  base::Error takeRec(const y42::context::Ptr& ctx, store::watchable::Transaction& t,
                      const server::interfaces::LogRec& wire, uint64_t pos,
                      std::map<uint64_t, uint64_t>& batches);
  base::Error insertRecInLogAndDag(const y42::context::Ptr& ctx, const LocalLogRec& rec,
                                   uint64_t btid, store::Transaction& t);
  base::Error insertRecInDb(const y42::context::Ptr& ctx, const LocalLogRec& rec,
                            const y42::yom::RawBytes& value, store::watchable::Transaction& t);
  base::Error insertSgRecInDb(const y42::context::Ptr& ctx, const LocalLogRec& rec,
                              const server::interfaces::Syncgroup& sg, store::Transaction& t);
  // The objects left pending by earlier exchanges, taken into this one
  // with what they grafted.
  base::Error loadPending(const y42::context::Ptr& ctx);
  // Leaves out of the attempts of this exchange the objects whose local
  // versions change under them, with every object that must be applied
  // together with one of them; how many of those received versions.
  size_t holdBack(const std::set<std::string>& oids);
  // The objects of oids whose current version a local write has changed
  // and the store watcher not yet put in the graph: applying them now would
  // lose to the writer.
  base::Result<std::set<std::string>> busyObjects(const y42::context::Ptr& ctx,
                                                  const std::vector<std::string>& oids);
  // Of rows known to have no value, those a local write the store watcher
  // has not yet taken deletes (all of them when the watcher is far behind).
  base::Result<std::set<std::string>> deletedUnwatched(const y42::context::Ptr& ctx,
                                                       const std::set<std::string>& valueless);
  // After an attempt lost its commit: the objects it applied whose head or
  // current version has changed since it read them.
  std::set<std::string> changedObjects(const y42::context::Ptr& ctx);
  // Stores the held back objects as pending and drops the pending records of
  // the objects applied.
  base::Error updatePending(const y42::context::Ptr& ctx);
  // Folds the received branches of g (two or more) into one version, in
  // the attempt's transaction (pending.cc), the earliest writers first and
  // at most caps.maxFolds of them; the graft with that one as its received
  // head, beside the branches left for the next pass.
  base::Result<graftInfo> foldRowBranches(const y42::context::Ptr& ctx, const std::string& oid,
                                          const graftInfo& g);
  // Of the objects to apply, those with more received branches than one
  // attempt folds: held back, each folded in part by every attempt.
  void holdBackLongFolds();
  // Folds a share of each object of partFolds_ in the attempt's
  // transaction, into partFolded_.
  base::Error foldShares(const y42::context::Ptr& ctx);
  base::Result<int> detectConflicts(const y42::context::Ptr& ctx);
  // One error line (rate-limited) for the objects left unapplied.
  void logUnapplied(const y42::context::Ptr& ctx);
  base::Error updateDbAndSyncSt(const y42::context::Ptr& ctx);
  base::Error updateLogAndDag(const y42::context::Ptr& ctx, const std::string& oid,
                              std::map<uint64_t, uint64_t>& batches);
  LocalLogRec createLocalLinkLogRec(const y42::context::Ptr& ctx, const std::string& oid,
                                    const std::string& vers, const std::string& par, uint64_t btid,
                                    uint64_t btcnt);
  base::Error updateSyncSt(const y42::context::Ptr& ctx);

  // The current attempt's hold on the data log's generations that its links
  // and resolutions take (none in the syncgroup exchange).
  genHold gens_;
  // Collection permissions received in this stream, by collection prefix,
  // for collections that this store does not hold yet.
  std::map<std::string, y42::security::access::Permissions> recvPerms_;
  // The objects that the attempt leaves at their local versions, with why.
  std::map<std::string, std::string> unapplied_;
  // The keys of the lists of log keys that the pieces of the stream stored
  // (see apply.cc); the second transaction removes them.
  std::vector<std::string> pieceMarks_;
  // By syncgroup object id, the first version as stored here with its log
  // record, once looked up.
  std::map<std::string, std::string> sgRoots_;
  // Of the data exchange: by object, the batches its received records came
  // in, which tie it to the other objects of those batches.
  std::map<std::string, std::set<uint64_t>> recvBatches_;
  // The pending records taken in (loadPending), by object.
  std::map<std::string, PendingObject> pending_;
  // The objects held back from the attempts of this exchange.
  std::set<std::string> held_;
  // The held back objects that each attempt folds in part
  // (holdBackLongFolds), and the graft the current attempt's share leaves
  // each of them, which its pending record keeps.
  std::set<std::string> partFolds_;
  std::map<std::string, graftInfo> partFolded_;
  // What the current attempt read of each object it applies: its head and
  // current version (empty: none).
  std::map<std::string, std::pair<std::string, std::string>> seen_;
  // The objects the current attempt found changed under it.
  std::set<std::string> raced_;
  // By syncgroup object id, the last generation of this device's records
  // that the current attempt wrote in its log.
  std::map<std::string, uint64_t> sgCuts_;
};

// The heads of g that its received versions brought: all but the one it
// was grafted on.
std::set<std::string> receivedBranches(const graftInfo& g);

// The local vector merges the remote one: each device's entry becomes the
// higher of the two.
void mergeGenVectors(server::interfaces::GenVector& local,
                     const server::interfaces::GenVector& remote);

base::Result<initiationConfig> newInitiationConfig(const y42::context::Ptr& ctx, syncService& s,
                                                   const tsapi::Id& dbId,
                                                   const sgMemberInfo& peerSgs,
                                                   const std::string& peerName, deltaCaps caps);
// Keeps the syncgroups the peer has joined and may read, and their prefixes.
base::Error filterSyncgroups(const y42::context::Ptr& ctx, initiationConfig& cfg,
                             std::vector<std::string> names);
// One exchange: the request, the call, both transactions.
base::Error getDeltas(const y42::context::Ptr& ctx, initiationConfig& cfg, bool sg,
                      const deltaOpener& open);
// One database's pass: configuration, filtering, both exchanges.
base::Error getDBDeltas(const y42::context::Ptr& ctx, syncService& s, const tsapi::Id& dbId,
                        const sgMemberInfo& peerSgs, const std::string& peerName,
                        const std::vector<std::string>& peerNames, const deltaOpener& open,
                        deltaCaps caps = maxDeltaCaps());

// The peer's answers at the first of its names that answers: its direct
// addresses if it has any, else its mount tables, each joined with
// "%%sync"; peer keeps the names from that one on. A name that fails with
// anything but NoAccess or GetTimeFailed counts as unreachable (ConnFail)
// and the next is tried; Internal when the peer has no names.
// getTimeAtPeer gives each name's call at most stall.
base::Result<server::interfaces::TimeResp> getTimeAtPeer(const y42::context::Ptr& ctx,
                                                         peerLink& link, connInfo& peer,
                                                         const std::vector<std::string>& peerNames,
                                                         const server::interfaces::TimeReq& req,
                                                         base::Duration stall);
base::Result<std::unique_ptr<deltaStream>> openDeltasAtPeer(
    const y42::context::Ptr& ctx, peerLink& link, connInfo& peer,
    const std::vector<std::string>& peerNames, const server::interfaces::DeltaReq& req);
// The pass over each database of info, with the peer identified by names;
// the first ConnFail ends it, another error is remembered and the next
// database tried.
base::Error getDeltasFromPeerDbs(const y42::context::Ptr& ctx, syncService& s, connInfo peer,
                                 const std::vector<std::string>& names, const memberInfo& info,
                                 peerLink& link, deltaCaps caps = maxDeltaCaps());
// The pass with one peer, identified by names, over every database it
// shares with this instance.
base::Error getDeltasFromPeer(const y42::context::Ptr& ctx, syncService& s, const connInfo& peer,
                              const std::vector<std::string>& names, peerLink& link);

// Applies the objects of the database that exchanges left pending and that
// nothing writes now (pending.cc), whether a peer can be reached or not;
// objects still written stay pending, and a row of more branches than
// caps.maxFolds is folded a share a pass. Answers whether to try again later
// without a new local commit: an exchange held the engine's exchange lock,
// or the attempt failed.
bool applyPendingRows(const y42::context::Ptr& ctx, syncService& s, const tsapi::Id& dbId,
                      const std::shared_ptr<store::watchable::Store>& st,
                      deltaCaps caps = maxDeltaCaps());

// One pass of the syncer: the peer pm picks (none usable: nothing
// happens), its names, the clock exchange (each call bounded by
// clockStall) and, unless the peer could not be reached, the delta pull;
// pm then hears how the pass went.
void syncerPass(const y42::context::Ptr& ctx, syncService& s, peerManager& pm, peerLink& link,
                base::Duration clockStall = exchangeStall());

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_INITIATOR_H_
