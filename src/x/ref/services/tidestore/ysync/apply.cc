// Applying a peer's deltas: the first transaction stores what the stream
// brings (records, values, graph nodes, batches) without moving any head,
// committing each piece of a bounded size;
// the second detects and resolves conflicts, moves heads and current
// versions and merges the peer's knowledge. An object that the application
// writes meanwhile is left out of the second and pending (pending.cc has
// the rules of what is left out, how it is tied and when it is applied).
#include <fmt/format.h>

#include <algorithm>

#include "base/log_limit.h"
#include "base/select.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/advertise.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "x/ref/services/tidestore/ysync/signpost.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;
namespace access = ::y42::security::access;

namespace {

base::Error internalErr(const y42::context::Ptr& ctx, auto&&... params) {
  return yerror::ErrInternal.New(ctx, std::forward<decltype(params)>(params)...);
}

// Roughly what one record holds in memory.
uint64_t recBytes(const ifc::LogRecMetadata& md) {
  uint64_t n = 64 + md.ObjId.size() + md.CurVers.size();
  for (const std::string& p : md.Parents) n += p.size() + 16;
  return n;
}

// A value's encoded size: its bytes and its tables, without a copy.
uint64_t valueBytes(const y42::yom::RawBytes& v) {
  return v.Data.size() + 8 * (v.RefTypes.size() + v.AnyLengths.size());
}

// Every item counts, so that a stream of empty items also meets the cap.
uint64_t knowledgeBytes(const ifc::Knowledge& k) {
  uint64_t n = 16;
  for (const auto& [p, gv] : k) n += p.size() + 16 * (gv.size() + 1);
  return n;
}

// The collection prefix (encoded id and 0xFE) of a row or a collection's
// permissions, and whether it is the latter; Internal for any other key.
base::Result<std::pair<std::string, bool>> collectionOf(const y42::context::Ptr& ctx,
                                                        std::string_view oid) {
  std::string first = common::FirstKeyPart(oid);
  bool perms = first == common::CollectionPermsPrefix;
  if (!perms && first != common::RowPrefix) return internalErr(ctx, "invalid object id", oid);
  base::Result<std::string> rest = stripFirstKeyPart(ctx, oid);
  if (!rest.ok()) return rest.error();
  size_t sep = rest->find(common::kKeyPartSep);
  if (sep == std::string::npos) return internalErr(ctx, "invalid object id", oid);
  return std::pair{rest->substr(0, sep + 1), perms};
}

// Opens the record's batch at its first record, remembering its count;
// a later record of the batch must carry the same count.
base::Error countInBatch(const y42::context::Ptr& ctx, syncService& s, store::StoreReader& rd,
                         std::map<uint64_t, uint64_t>& batches, const ifc::LogRecMetadata& md) {
  if (md.BatchId == 0) return base::Error();
  auto [it, fresh] = batches.try_emplace(md.BatchId, md.BatchCount);
  if (fresh) {
    if (s.batches().startBatch(ctx, rd, md.BatchId) != md.BatchId) {
      batches.erase(it);
      return internalErr(ctx, "failed to create batch info");
    }
  } else if (it->second != md.BatchCount) {
    return internalErr(ctx, "inconsistent counts for tid", md.BatchId, it->second, md.BatchCount);
  }
  return base::Error();
}

// Whether got, a version of the creator's own, records no more than the
// outcome of its publish over parent: the status leaves PublishPending and
// at most one member (the store it was published to) joins; the rest is as
// it was.
bool isPublishOutcome(const ifc::Syncgroup& parent, const ifc::Syncgroup& got,
                      const std::string& writer) {
  if (got.Creator != writer || parent.Creator != writer) return false;
  if (parent.Status != ifc::SyncgroupStatus::PublishPending ||
      got.Status == ifc::SyncgroupStatus::PublishPending) {
    return false;
  }
  if (!(got.Id == parent.Id) || !(got.DbId == parent.DbId) ||
      got.SpecVersion != parent.SpecVersion || !(got.Spec == parent.Spec)) {
    return false;
  }
  size_t added = 0;
  for (const auto& [name, info] : got.Joiners) {
    auto it = parent.Joiners.find(name);
    if (it == parent.Joiners.end()) {
      ++added;
    } else if (!(it->second == info)) {
      return false;
    }
  }
  return added <= 1 && got.Joiners.size() == parent.Joiners.size() + added;
}

// The list of log keys that piece n of an exchange stored and that were
// not held before it.
std::string pieceKey(uint64_t exchange, uint64_t n) {
  return common::JoinKeyParts(
      {unappliedPrefix(), fmt::format("{:016x}", exchange), fmt::format("{:016x}", n)});
}

// Drops the records that pieces of failed exchanges stored and that no
// exchange applied, one piece per transaction: only the log record goes
// (its node and value stay, unreferenced by any head, and are written again
// when the record comes back). Exchanges of a database run one at a time,
// so every list found here is a failed one's.
base::Error discardUnapplied(const y42::context::Ptr& ctx,
                             const std::shared_ptr<swatch::Store>& st) {
  std::string start = unappliedPrefix();
  start.push_back(common::kKeyPartSep);
  const std::string limit = y42::tidestore::util::PrefixRangeLimit(start);
  std::vector<std::string> marks;
  std::string kbuf;
  std::shared_ptr<store::Stream> it = st->Scan(start, limit);
  while (it->Advance()) marks.emplace_back(it->Key(&kbuf));
  if (base::Error err = it->Err()) return err;
  for (const std::string& mark : marks) {
    base::Error err = store::RunInTransaction(st, [&](store::Transaction& tx) -> base::Error {
      std::vector<std::string> keys;
      if (base::Error err = store::Get(ctx, tx, mark, &keys)) {
        if (yerror::IDOf(err) == yerror::ErrNoExist.ID) return base::Error();
        // A list that cannot be read would stop every exchange for good.
        ctx->Errorf("sync: discardUnapplied: dropping the unreadable %q: %v", mark, err);
        keys.clear();
      }
      for (const std::string& k : keys) {
        if (base::Error err = tx.Delete(k)) return err;
      }
      return tx.Delete(mark);
    });
    if (err) return err;
    ctx->VI(2)->Infof("sync: discardUnapplied: dropped the records of %q", mark);
  }
  return base::Error();
}

// The generation of dev in v; 0 when absent.
uint64_t genOf(const ifc::GenVector& v, uint64_t dev) {
  auto it = v.find(dev);
  return it == v.end() ? 0 : it->second;
}

}  // namespace

void mergeGenVectors(ifc::GenVector& local, const ifc::GenVector& remote) {
  for (const auto& [dev, gen] : remote) {
    auto [it, fresh] = local.try_emplace(dev, gen);
    if (!fresh && it->second < gen) it->second = gen;
  }
}

std::string initiationState::logPrefix(std::string_view oid) const {
  return sg ? std::string(oid) : std::string(kDataLogPrefix);
}

// Records carry no signature: the device id in a record is the sender's
// word. The checks below therefore stop an honest peer whose rights went
// stale from writing here, not a peer that forges another device's id;
// relayed records keep the trust that members give each other.
base::Error initiationState::checkRec(const y42::context::Ptr& ctx, store::StoreReader& rd,
                                      const ifc::LogRec& rec) {
  const ifc::LogRecMetadata& md = rec.Metadata;
  syncService& s = *config.sync;
  if (md.Id == s.id()) {
    return internalErr(ctx, "received a record of this device", md.ObjId, md.Gen);
  }
  if (md.RecType != ifc::kNodeRec && md.RecType != ifc::kLinkRec) {
    return internalErr(ctx, "unknown log record type");
  }
  if (md.CurVers.empty()) return internalErr(ctx, "empty version", md.ObjId);
  // A time too near the end of time leaves no room to write above it.
  base::Result<bool> room = timeLeavesRoom(ctx, rd, md.ObjId, md.Parents, md.UpdTime);
  if (!room.ok()) return room.error();
  if (!*room) {
    return internalErr(ctx, "record time past the latest a version may carry", md.ObjId, md.CurVers,
                       md.UpdTime.RFC3339Nano());
  }
  if (md.RecType == ifc::kLinkRec && md.Parents.empty()) {
    return internalErr(ctx, "link record without parent", md.ObjId);
  }
  if (sg) {
    base::Result<GroupId> gid = sgID(ctx, md.ObjId);
    if (!gid.ok()) return gid.error();
    if (!config.sgIds.contains(*gid)) {
      return yerror::ErrNoAccess.New(ctx, "syncgroup not asked for", md.ObjId);
    }
    return base::Error();
  }
  base::Result<std::pair<std::string, bool>> coll = collectionOf(ctx, md.ObjId);
  if (!coll.ok()) return coll.error();
  const auto& [prefix, isPerms] = *coll;
  bool shared = std::any_of(config.sharedSgPfxs.begin(), config.sharedSgPfxs.end(),
                            [&](const auto& e) { return prefix.starts_with(e.first); });
  if (!shared) return yerror::ErrNoAccess.New(ctx, "object not shared", md.ObjId);

  if (tidestoreIdToName(md.Id) != config.peerName) return base::Error();
  // The peer's own write: its names need Write on the collection (Admin
  // for the permissions), by the permissions this store holds, else by the
  // latest ones this stream brought for a collection new here.
  access::Permissions perms;
  ifc::CollectionPerms held;
  std::string permsKey = common::JoinKeyParts({common::CollectionPermsPrefix, prefix});
  base::Error err = store::Get(ctx, rd, permsKey, &held);
  if (!err) {
    perms = held.GetPerms();
  } else if (yerror::IDOf(err) != store::ErrUnknownKey.ID &&
             yerror::IDOf(err) != yerror::ErrNoExist.ID) {
    return err;
  } else if (auto it = recvPerms_.find(prefix); it != recvPerms_.end()) {
    perms = it->second;
  } else if (isPerms && md.RecType == ifc::kNodeRec && !md.Delete) {
    ifc::CollectionPerms fresh;
    if (base::Error derr = rec.Value.ToValue(&fresh)) return internalErr(ctx, derr);
    perms = fresh.GetPerms();
  }
  if (!isAuthorizedForTag(perms, isPerms ? "Admin" : "Write", config.peerNames)) {
    return yerror::ErrNoAccess.New(ctx, "peer may not write", md.ObjId);
  }
  return base::Error();
}

base::Error initiationState::checkSgValue(const y42::context::Ptr& ctx, store::StoreReader& rd,
                                          const ifc::LogRecMetadata& md,
                                          const ifc::Syncgroup& got) {
  base::Result<GroupId> gid = sgID(ctx, md.ObjId);
  if (!gid.ok()) return gid.error();
  if (SgIdToGid(got.DbId, got.Id) != *gid || !(got.DbId == config.dbId)) {
    return internalErr(ctx, "syncgroup does not match its object id", md.ObjId);
  }
  if (got.Joiners.size() > config.caps.maxSgJoiners) {
    return internalErr(ctx, "too many joiners", md.ObjId,
                       static_cast<uint64_t>(got.Joiners.size()));
  }
  if (base::Error err = verifySyncgroup(ctx, &got)) return internalErr(ctx, err);
  base::Result<ifc::Syncgroup> held = getSyncgroupByGid(ctx, rd, *gid);
  if (held.ok() && !sameCollections(held->Spec.Collections, got.Spec.Collections)) {
    return internalErr(ctx, "syncgroup collections changed", md.ObjId);
  }
  if (md.RecType != ifc::kNodeRec || tidestoreIdToName(md.Id) != config.peerName) {
    return base::Error();
  }
  // A version the peer wrote itself is admitted by the version it derives
  // from (held here, or stored earlier in this stream), not by the one
  // current here: the peer's names need Admin in one of its parents, or the
  // version only records how the creator's publish went. A version without
  // parent is the creator's first, which joining took on trust; the creator
  // writes one only. A member that may only read cannot make itself admin.
  auto refuse = [&] {
    return yerror::ErrNoAccess.New(ctx, "peer may not change the syncgroup", md.ObjId);
  };
  if (md.Parents.empty()) {
    if (!held.ok() || held->Creator != config.peerName || got.Creator != config.peerName) {
      return refuse();
    }
    base::Result<std::string> root = firstVersion(ctx, md.ObjId);
    if (!root.ok()) return root.error();
    if (!root->empty() && *root != md.CurVers) return refuse();
    sgRoots_[md.ObjId] = md.CurVers;
    return base::Error();
  }
  for (const std::string& p : md.Parents) {
    base::Result<ifc::Syncgroup> parent = getSGDataEntryByOID(ctx, rd, md.ObjId, p);
    if (!parent.ok()) continue;
    if (isAuthorizedForTag(parent->Spec.Perms, access::Admin, config.peerNames) ||
        isPublishOutcome(*parent, got, config.peerName)) {
      return base::Error();
    }
  }
  return refuse();
}

base::Result<std::string> initiationState::firstVersion(const y42::context::Ptr& ctx,
                                                        const std::string& oid) {
  if (auto it = sgRoots_.find(oid); it != sgRoots_.end()) return it->second;
  // Versions that arrived by a join or a publish are stored without a log
  // record until it comes; the creator's first is the one version without
  // parent stored with one. One scan of the syncgroup's versions per
  // exchange, of what is committed: one stored in this stream is
  // remembered when it is taken.
  std::string start = nodeKey(oid, "");
  std::string limit = y42::tidestore::util::PrefixRangeLimit(start);
  std::string kbuf, vbuf;
  std::shared_ptr<store::Stream> it = config.st->Scan(start, limit);
  while (it->Advance()) {
    DagNode node;
    if (base::Error err = y42::yom::Decode(it->Value(&vbuf), &node)) {
      it->Cancel();
      return internalErr(ctx, err);
    }
    if (node.Parents.empty() && !node.Logrec.empty()) {
      std::string root(it->Key(&kbuf).substr(start.size()));
      // Found: the stream, cancelled, would report Canceled as its error.
      it->Cancel();
      sgRoots_[oid] = root;
      return root;
    }
  }
  if (base::Error err = it->Err()) return err;
  return std::string();
}

base::Error initiationState::recvAndProcessDeltas(const y42::context::Ptr& ctx,
                                                  deltaStream& stream) {
  syncService& s = *config.sync;
  // What failed exchanges stored and never applied is not held here: it
  // goes, to be fetched again.
  if (base::Error err = discardUnapplied(ctx, config.st)) return err;
  // What earlier exchanges left pending joins this one, so that what the
  // stream brings of those objects grafts onto what they brought.
  if (!sg) {
    if (base::Error err = loadPending(ctx)) return err;
  }
  // The stream is stored in pieces of a bounded size (caps), so that a
  // peer far behind costs memory in proportion to one of them, not to the
  // history it sends. A piece is read whole first and then stored in one
  // transaction (storePiece), which a local commit can make lose: it is
  // then stored again, alone. What one committed stays when a later one
  // fails, as all of it stays when the second transaction fails, but the
  // log keys it stored are listed with it (pieceKey) until the second
  // transaction applies them: the next exchange drops those that are still
  // listed, so that the peer's next stream brings them again and they are
  // not taken for held.
  const uint64_t exchange = s.rand64();
  std::vector<ifc::LogRec> piece;         // read, not yet stored
  std::vector<uint64_t> positions;        // each one's place in the log
  std::map<std::string, size_t> inPiece;  // log key -> its index in piece
  uint64_t pieceBytes = 0;
  auto flush = [&]() -> base::Error {
    if (piece.empty()) return base::Error();
    if (base::Error err = storePiece(ctx, exchange, piece, positions)) return err;
    piece.clear();
    positions.clear();
    inPiece.clear();
    pieceBytes = 0;
    return base::Error();
  };

  // By log prefix and device, the last generation this stream brought,
  // taken or skipped as held.
  std::map<std::pair<std::string, uint64_t>, uint64_t> lastGen;
  uint64_t nrecs = 0, nbytes = 0;
  while (stream.Advance()) {
    const ifc::DeltaResp& item = stream.Value();
    if (const auto* gvs = item.Get<ifc::DeltaRespGvs>()) {
      nbytes += knowledgeBytes(gvs->Value);
      if (nbytes > config.caps.maxBytes) return internalErr(ctx, "delta stream too large");
      remote = gvs->Value;
      continue;
    }
    const auto* r = item.Get<ifc::DeltaRespRec>();
    if (r == nullptr) continue;
    const ifc::LogRec& wire = r->Value;
    const ifc::LogRecMetadata& md = wire.Metadata;
    const std::string prefix = logPrefix(md.ObjId);
    std::string logKey = logRecKey(prefix, md.Id, md.Gen);
    // A record held here was applied (what failed exchanges left unapplied
    // was dropped as this one began), so it is never taken again, nor
    // counted as taken, whatever the request claimed: a peer answers a
    // claim beyond what it has written with its whole log, and a false
    // claim answered in parts lowers the claim below what is held. Each
    // device's records come in ascending generations, so that an answer
    // passes each held record once; one that comes again counts as a
    // record taken does.
    const uint64_t size = recBytes(md) + valueBytes(wire.Value);
    auto count = [&]() -> base::Error {
      nbytes += size;
      if (++nrecs > config.caps.maxRecords || nbytes > config.caps.maxBytes) {
        return internalErr(ctx, "delta stream too large", nrecs, nbytes);
      }
      return base::Error();
    };
    if (md.Id != s.id()) {
      const ifc::LogRecMetadata* held = nullptr;
      LocalLogRec stored;
      if (auto it = inPiece.find(logKey); it != inPiece.end()) {
        held = &piece[it->second].Metadata;
      } else if (base::Error herr = store::Get(ctx, *config.st, logKey, &stored); !herr) {
        held = &stored.Metadata;
      } else if (yerror::IDOf(herr) != yerror::ErrNoExist.ID) {
        return herr;
      }
      if (held != nullptr) {
        // One device's generation names one record: another under it is
        // a forgery, or a log that went back, and is not applied.
        if (!(*held == md)) {
          return internalErr(ctx, "record differs from the one held", md.ObjId, md.Id, md.Gen);
        }
        auto [last, first] = lastGen.try_emplace({prefix, md.Id}, md.Gen);
        if (!first && last->second >= md.Gen) {
          if (base::Error err = count()) return err;
        }
        last->second = std::max(last->second, md.Gen);
        continue;
      }
    }
    if (base::Error err = count()) return err;
    if (md.Id != s.id()) {
      // Taken now, it is held when it comes again in this stream, and
      // counts then.
      uint64_t& last = lastGen[{prefix, md.Id}];
      last = std::max(last, md.Gen);
    }
    if (piece.size() >= config.caps.recordsPerCommit || pieceBytes >= config.caps.bytesPerCommit) {
      if (base::Error err = flush()) return err;
    }
    pieceBytes += size;
    inPiece.emplace(std::move(logKey), piece.size());
    positions.push_back(s.syncState().reservePosInDbLog(ctx, config.dbId, sg ? md.ObjId : "", 1));
    piece.push_back(wire);
  }
  if (base::Error err = stream.Err()) return err;
  return flush();
}

base::Error initiationState::storePiece(const y42::context::Ptr& ctx, uint64_t exchange,
                                        const std::vector<ifc::LogRec>& piece,
                                        const std::vector<uint64_t>& positions) {
  syncService& s = *config.sync;
  // What taking the piece changes outside its transaction, as it was
  // before: a lost attempt leaves none of its own. Taking a record again
  // grafts as taking it once does, but an object the piece first touched
  // takes its head anew.
  const auto permsBefore = recvPerms_;
  const auto rootsBefore = sgRoots_;
  std::vector<std::string> touched;
  for (const ifc::LogRec& wire : piece) {
    if (!dagGraft.objGraft.contains(wire.Metadata.ObjId)) touched.push_back(wire.Metadata.ObjId);
  }
  std::map<uint64_t, uint64_t> batches;  // opened by the attempt, with their counts
  auto dropBatches = [&] {
    for (const auto& [btid, _] : batches) s.batches().dropBatch(btid);
    batches.clear();
  };
  store::internal::retryLoop loop(*config.st, ctx);
  for (int attempt = 1;; ++attempt) {
    if (base::Error err = loop.beforeAttempt()) return err;
    std::shared_ptr<swatch::Transaction> t = config.st->NewWatchableTransaction();
    std::string mark;
    base::Error err = [&]() -> base::Error {
      std::vector<std::string> fresh;  // log keys the piece stores
      for (size_t i = 0; i < piece.size(); ++i) {
        if (base::Error err = takeRec(ctx, *t, piece[i], positions[i], batches)) return err;
        fresh.push_back(logRecKey(logPrefix(piece[i].Metadata.ObjId), piece[i].Metadata.Id,
                                  piece[i].Metadata.Gen));
      }
      for (const auto& [btid, count] : batches) {
        if (base::Error err = s.batches().endBatch(ctx, *t, btid, count)) return err;
      }
      mark = pieceKey(exchange, pieceMarks_.size());
      if (base::Error err = store::Put(ctx, *t, mark, fresh)) return err;
      if (config.beforePieceCommit) config.beforePieceCommit(attempt);
      return t->Commit();
    }();
    if (!err) {
      batches.clear();
      pieceMarks_.push_back(std::move(mark));
      return base::Error();
    }
    (void)t->Abort();
    dropBatches();
    if (yerror::IDOf(err) != store::ErrConcurrentTransaction.ID) return err;
    if (attempt >= maxPieceAttempts) {
      ctx->Errorf(
          "sync: recvAndProcessDeltas: %v: a piece from peer %v lost %d attempts to local "
          "commits",
          config.dbId, config.peerName, static_cast<uint64_t>(attempt));
      return store::ErrConcurrentTransaction.New(ctx);
    }
    ctx->VI(3)->Infof(
        "sync: recvAndProcessDeltas: %v: a piece from peer %v lost to a local commit, attempt %d",
        config.dbId, config.peerName, static_cast<uint64_t>(attempt));
    recvPerms_ = permsBefore;
    sgRoots_ = rootsBefore;
    for (const std::string& oid : touched) dagGraft.objGraft.erase(oid);
    if (base::Error err = loop.afterLoss()) return err;
  }
}

base::Error initiationState::takeRec(const y42::context::Ptr& ctx, swatch::Transaction& t,
                                     const ifc::LogRec& wire, uint64_t pos,
                                     std::map<uint64_t, uint64_t>& batches) {
  syncService& s = *config.sync;
  const ifc::LogRecMetadata& md = wire.Metadata;
  if (base::Error err = checkRec(ctx, t, wire)) return err;
  std::optional<ifc::Syncgroup> sgv;
  if (sg) {
    sgv.emplace();
    if (base::Error err = wire.Value.ToValue(&*sgv)) return internalErr(ctx, err);
    if (base::Error err = checkSgValue(ctx, t, md, *sgv)) return err;
  }
  LocalLogRec rec;
  rec.Metadata = md;
  rec.Pos = pos;
  if (base::Error err = countInBatch(ctx, s, t, batches, md)) return err;
  ctx->VI(4)->Infof("sync: recvAndProcessDeltas: processing rec %v", rec);
  if (base::Error err = insertRecInLogAndDag(ctx, rec, md.BatchId, t)) return err;
  if (sg) {
    if (base::Error err = insertSgRecInDb(ctx, rec, *sgv, t)) return err;
  } else {
    if (base::Error err = insertRecInDb(ctx, rec, wire.Value, t)) return err;
    if (!md.Delete) {
      localblobstore::BlobStore* bst = s.BlobStore();
      if (bst == nullptr) return internalErr(ctx, "blob store closed");
      const blobRefEnv env{*bst, s.allMembers(), s.name()};
      if (base::Error err =
              processBlobRefs(ctx, env, config.dbId, config.peerName, false, config.allSgPfxs,
                              config.sharedSgPfxs, md, &wire.Value)) {
        return err;
      }
    }
    base::Result<std::pair<std::string, bool>> coll = collectionOf(ctx, md.ObjId);
    if (coll.ok() && coll->second && md.RecType == ifc::kNodeRec && !md.Delete) {
      ifc::CollectionPerms p;
      if (!wire.Value.ToValue(&p)) recvPerms_[coll->first] = p.GetPerms();
    }
  }
  updObjects[md.ObjId] = objConflictState{};
  if (!sg && md.BatchId != 0) recvBatches_[md.ObjId].insert(md.BatchId);
  return base::Error();
}

base::Error initiationState::insertRecInLogAndDag(const y42::context::Ptr& ctx,
                                                  const LocalLogRec& rec, uint64_t btid,
                                                  store::Transaction& t) {
  const ifc::LogRecMetadata& md = rec.Metadata;
  std::string prefix = logPrefix(md.ObjId);
  if (base::Error err = putLogRec(ctx, t, prefix, rec)) return err;
  std::string logKey = logRecKey(prefix, md.Id, md.Gen);
  syncService& s = *config.sync;
  switch (md.RecType) {
    case ifc::kNodeRec:
      return addNode(ctx, t, s.batches(), md.ObjId, md.CurVers, logKey, md.Delete, md.Parents, btid,
                     &dagGraft);
    case ifc::kLinkRec:
      if (md.Parents.empty()) return internalErr(ctx, "link record without parent", md.ObjId);
      return addParent(ctx, t, s.batches(), md.ObjId, md.CurVers, md.Parents[0], btid, &dagGraft);
    default:
      return internalErr(ctx, "unknown log record type");
  }
}

base::Error initiationState::insertRecInDb(const y42::context::Ptr& ctx, const LocalLogRec& rec,
                                           const y42::yom::RawBytes& value,
                                           swatch::Transaction& t) {
  const ifc::LogRecMetadata& md = rec.Metadata;
  if (md.RecType != ifc::kNodeRec || md.Delete) return base::Error();
  base::Result<std::string> bytes = y42::yom::Encode(value);
  if (!bytes.ok()) return bytes.error();
  return swatch::PutAtVersion(ctx, t, md.ObjId, *bytes, md.CurVers);
}

base::Error initiationState::insertSgRecInDb(const y42::context::Ptr& ctx, const LocalLogRec& rec,
                                             const ifc::Syncgroup& sgv, store::Transaction& t) {
  return setSGDataEntryByOID(ctx, t, rec.Metadata.ObjId, rec.Metadata.CurVers, sgv);
}

// The records of this device that the syncgroup exchange wrote (its links
// and the versions that keep every member) are told to peers once
// committed, each log cut at the exchange's own generation: a syncgroup
// operation whose transaction is still open holds a higher one. Every
// transaction that writes a syncgroup's log reads and moves its head, so
// that one which reserved a lower generation and has not committed by now
// never will.
base::Error initiationState::cutSgLogs(const y42::context::Ptr& ctx) {
  for (const auto& [oid, gen] : sgCuts_) {
    base::Result<GroupId> gid = sgID(ctx, oid);
    if (!gid.ok()) return gid.error();
    if (base::Error err =
            checkptSgLocalGen(ctx, config.sync->syncState(), config.dbId, *gid, gen)) {
      return err;
    }
  }
  return base::Error();
}

// The syncgroups learned in a metadata exchange are advertised as this
// store's own are, so neighbours find them here too.
base::Error initiationState::advertiseSyncgroups(const y42::context::Ptr& ctx) {
  syncService& s = *config.sync;
  std::shared_ptr<store::Snapshot> sn = config.st->NewSnapshot();
  struct release {
    store::Snapshot& sn;
    ~release() { (void)sn.Abort(); }
  } r{*sn};
  for (const auto& [oid, _] : updObjects) {
    base::Result<GroupId> gid = sgID(ctx, oid);
    if (!gid.ok()) return gid.error();
    base::Result<ifc::Syncgroup> sgv = getSyncgroupByGid(ctx, *sn, *gid);
    if (!sgv.ok()) return sgv.error();
    nhAdvertiser& adv = s.advertiser();
    base::MutexLock l(adv.lock());
    if (base::Error err = adv.advertiseSyncgroupInNeighborhood(*sgv)) return err;
  }
  return base::Error();
}

base::Error initiationState::processUpdatedObjects(const y42::context::Ptr& ctx) {
  syncService& s = *config.sync;
  // Whatever way the exchange ends, its generations no longer hold the cut.
  struct releaseGens {
    genHold& h;
    ~releaseGens() { h.release(); }
  } released{gens_};
  int lost = 0;  // attempts lost to commits that no object of the exchange made
  for (int attempt = 1;; ++attempt) {
    ctx->VI(4)->Infof("sync: processUpdatedObjects: begin: %d objects updated",
                      static_cast<uint64_t>(updObjects.size()));
    // An object that a local writer is changing right now would make the
    // attempt lose, and with it every other object: it waits.
    std::vector<std::string> oids;
    for (const auto& [oid, _] : updObjects) oids.push_back(oid);
    base::Result<std::set<std::string>> busy = busyObjects(ctx, oids);
    if (!busy.ok()) return busy.error();
    if (!busy->empty()) holdBack(*busy);
    holdBackLongFolds();
    if (config.beforeReads) config.beforeReads(attempt);
    seen_.clear();
    raced_.clear();
    tx = config.st->NewWatchableTransaction();
    swatch::SetTransactionFromSync(*tx);
    if (!sg) gens_ = s.syncState().holdDataGens(config.dbId);
    cr.gens = sg ? nullptr : &gens_;
    if (base::Error err = foldShares(ctx)) {
      (void)tx->Abort();
      return err;
    }
    base::Result<int> n = detectConflicts(ctx);
    if (!n.ok()) {
      (void)tx->Abort();
      return n.error();
    }
    ctx->VI(4)->Infof("sync: processUpdatedObjects: %d conflicts detected", *n);
    cr.tx = tx.get();
    cr.busy.clear();
    base::Error err = resolveConflicts(ctx, cr);
    if (err && (cr.busy.empty() || yerror::IDOf(err) != store::ErrConcurrentTransaction.ID)) {
      (void)tx->Abort();
      return err;
    }
    raced_.insert(cr.busy.begin(), cr.busy.end());
    if (!err) err = updateDbAndSyncSt(ctx);
    if (!err && config.beforeCommit) config.beforeCommit(attempt);
    if (!err) err = tx->Commit();
    if (!err) {
      if (!unapplied_.empty()) logUnapplied(ctx);
      if (!held_.empty()) {
        ctx->VI(2)->Infof(
            "sync: processUpdatedObjects: %v: %d objects left pending, written locally meanwhile "
            "or tied to one of %d rows folded in part",
            config.dbId, static_cast<uint64_t>(held_.size()),
            static_cast<uint64_t>(partFolds_.size()));
      }
      if (base::Error perr = s.syncState().putDbGenInfoRemote(ctx, config.dbId, sg, updLocal,
                                                              sg ? nullptr : &gens_)) {
        return perr;
      }
      if (sg) {
        if (base::Error cerr = cutSgLogs(ctx)) return cerr;
        if (base::Error aerr = advertiseSyncgroups(ctx)) return aerr;
      }
      ctx->VI(4)->Infof("sync: processUpdatedObjects: end: changes committed");
      return base::Error();
    }
    (void)tx->Abort();
    gens_.release();
    if (yerror::IDOf(err) != store::ErrConcurrentTransaction.ID) return err;
    // The objects that local writes changed under the attempt are left
    // pending, and the rest tried again at once; a loss that none of them
    // explains is tried again after a pause, a bounded number of times.
    std::set<std::string> changed = changedObjects(ctx);
    changed.insert(raced_.begin(), raced_.end());
    if (size_t held = changed.empty() ? 0 : holdBack(changed); held > 0) {
      ctx->VI(4)->Infof("sync: processUpdatedObjects: retry without %d objects changed locally",
                        static_cast<uint64_t>(held));
    } else {
      if (++lost >= config.caps.maxApplyAttempts) return err;
      ctx->VI(4)->Infof("sync: processUpdatedObjects: retry due to local mutations");
      if (config.onRetry) config.onRetry(attempt);
      bool closed = false;
      base::Select()
          .OnSignal(s.closed(), [&] { closed = true; })
          .After(config.caps.retryDelay)
          .Run();
      if (closed) return yerror::ErrCanceled.New(ctx, "sync is closed");
    }
    resetConflictResolutionState(cr);
  }
}

void initiationState::logUnapplied(const y42::context::Ptr& ctx) {
  int64_t held = 0;
  if (!config.sync->unappliedLog().allow(base::Now(), &held)) return;
  const auto& [oid, why] = *unapplied_.begin();
  ctx->Errorf(
      "sync: processUpdatedObjects: %v: %d objects from peer %v left at their local versions, "
      "their received versions cannot be applied; %q: %v (%d such reports held back)",
      config.dbId, static_cast<uint64_t>(unapplied_.size()), config.peerName, oid, why, held);
}

base::Result<int> initiationState::detectConflicts(const y42::context::Ptr& ctx) {
  int count = 0;
  unapplied_.clear();
  for (auto& [oid, st] : updObjects) {
    base::Result<conflictResult> c = conflictResult{};
    auto g = dagGraft.objGraft.find(oid);
    const graftInfo* gi = g == dagGraft.objGraft.end() ? nullptr : &g->second;
    if (pending_.contains(oid) && gi != nullptr && gi->newHeads.empty()) {
      // A pending object whose received versions a peer has since linked
      // under versions held here has nothing left to apply.
      base::Result<std::string> head = getHead(ctx, *tx, oid);
      if (!head.ok() && yerror::IDOf(head.error()) != yerror::ErrNoExist.ID) return head.error();
      c->oldHead = c->newHead = head.ok() ? *head : "";
    } else if (!sg && gi != nullptr && receivedBranches(*gi).size() > 1) {
      // More received branches than one conflict takes: they are folded
      // into one version first, which then meets the local one as a single
      // received branch would.
      base::Result<graftInfo> folded = foldRowBranches(ctx, oid, *gi);
      if (!folded.ok()) {
        c = base::Result<conflictResult>(folded.error());
      } else {
        graftMap one;
        one.objGraft[oid] = std::move(*folded);
        c = hasConflict(ctx, *tx, oid, &one);
      }
    } else {
      c = sg ? foldBranches(ctx, *tx, oid, &dagGraft) : hasConflict(ctx, *tx, oid, &dagGraft);
    }
    if (c.ok() && c->isConflict && !c->oldHead.empty() && !c->newHead.empty()) {
      // What exchanges grafted may miss an edge between the two heads, and
      // take a version and one under it for a conflict: a link between them
      // would close a cycle. The one under the other is no branch.
      base::Result<bool> behind = knownAncestor(ctx, *tx, oid, c->oldHead, c->newHead);
      if (!behind.ok()) return behind.error();
      base::Result<bool> ahead =
          *behind ? false : knownAncestor(ctx, *tx, oid, c->newHead, c->oldHead);
      if (!ahead.ok()) return ahead.error();
      if (*behind || *ahead) {
        c->isConflict = false;
        c->ancestor.clear();
        if (*ahead) c->newHead = c->oldHead;
      }
    }
    if (!c.ok() || (c->isConflict && (c->oldHead.empty() || c->newHead.empty()))) {
      // Heads that no resolution can choose between: none, or, of a
      // syncgroup (whose branches fold a pair at a time), more than one
      // conflict takes. The object keeps its
      // local version; the received versions stay in the graph and the log,
      // so the next version of it that arrives applies as usual. The
      // exchange goes on: failing it would hold back every later record.
      unapplied_[oid] = c.ok() ? "two received heads and no local one" : c.error().ToString();
      base::Result<std::string> head = getHead(ctx, *tx, oid);
      st = objConflictState{};
      st.oldHead = st.newHead = head.ok() ? *head : "";
      st.res.emplace();
      st.res->ty = resolutionType::pickLocal;
      continue;
    }
    st.isConflict = c->isConflict;
    st.newHead = c->newHead;
    st.oldHead = c->oldHead;
    st.ancestor = c->ancestor;
    if (st.isConflict) {
      ++count;
      continue;
    }
    st.res.emplace();
    st.res->ty = st.newHead == st.oldHead ? resolutionType::pickLocal : resolutionType::pickRemote;
  }
  return count;
}

base::Error initiationState::updateDbAndSyncSt(const y42::context::Ptr& ctx) {
  std::map<uint64_t, uint64_t> batches;
  auto deleted = [&](const std::string& oid, const std::string& vers) -> base::Result<bool> {
    if (vers.empty()) return true;
    base::Result<DagNode> node = getNode(ctx, *tx, oid, vers);
    if (!node.ok()) return node.error();
    return node->Deleted;
  };
  auto concurrent = [&] { return store::ErrConcurrentTransaction.New(ctx); };
  // Rows without value under a head that deletes them (or no head).
  std::set<std::string> valueless;
  sgCuts_.clear();
  for (auto& [oid, st] : updObjects) {
    if (base::Error err = updateLogAndDag(ctx, oid, batches)) return err;
    if (sg) {
      if (st.res->ty == resolutionType::createNew) {
        ifc::Syncgroup made;
        if (base::Error err = y42::yom::Decode(st.res->val, &made)) return internalErr(ctx, err);
        if (base::Error err =
                setSGDataEntryByOID(ctx, *tx, oid, st.res->rec->Metadata.CurVers, made)) {
          return err;
        }
      }
      continue;
    }
    base::Result<bool> oldDel = deleted(oid, st.oldHead);
    if (!oldDel.ok()) return oldDel.error();
    base::Result<std::string> cur = swatch::GetVersion(ctx, *tx, oid);
    seen_[oid] = {st.oldHead, cur.ok() ? *cur : std::string()};
    if (!*oldDel) {
      // No current version under a head that does not delete the row: the
      // application deleted it since the attempt chose it, a local write
      // like any other.
      if (!cur.ok() && yerror::IDOf(cur.error()) != store::ErrUnknownKey.ID) return cur.error();
      if (!cur.ok() || *cur != st.oldHead) {
        ctx->VI(4)->Infof("sync: updateDbAndSyncSt: concurrent updates %s %s",
                          cur.ok() ? *cur : std::string(), st.oldHead);
        raced_.insert(oid);
        return concurrent();
      }
    } else if (cur.ok() || yerror::IDOf(cur.error()) != store::ErrUnknownKey.ID) {
      ctx->VI(4)->Infof("sync: updateDbAndSyncSt: concurrent updates %s %s",
                        cur.ok() ? *cur : std::string(), st.oldHead);
      raced_.insert(oid);
      return concurrent();
    }
    if (*oldDel) valueless.insert(oid);
    const conflictResolution& res = *st.res;
    if (res.ty == resolutionType::pickLocal) continue;
    std::string newVers;
    bool newDel = false;
    if (res.ty == resolutionType::pickRemote) {
      newVers = st.newHead;
      base::Result<bool> d = deleted(oid, newVers);
      if (!d.ok()) return d.error();
      newDel = *d;
    } else {
      newVers = res.rec->Metadata.CurVers;
      newDel = res.rec->Metadata.Delete;
    }
    if (*oldDel && newDel) continue;
    if (!newDel) {
      if (res.ty == resolutionType::createNew) {
        ctx->VI(4)->Infof("sync: updateDbAndSyncSt: PutAtVersion %s %s", oid, newVers);
        if (base::Error err = swatch::PutAtVersion(ctx, *tx, oid, res.val, newVers)) return err;
      }
      ctx->VI(4)->Infof("sync: updateDbAndSyncSt: PutVersion %s %s", oid, newVers);
      if (base::Error err = swatch::PutVersion(ctx, *tx, oid, newVers)) return err;
    } else {
      ctx->VI(4)->Infof("sync: updateDbAndSyncSt: Deleting obj %s", oid);
      if (base::Error err = tx->Delete(oid)) return err;
    }
  }
  // A row without value that the application put and deleted again since
  // the attempt chose it, before its transaction began, shows only in the
  // change log: a local write all the same, left pending. A write after
  // the transaction began fails its commit.
  base::Result<std::set<std::string>> rewritten = deletedUnwatched(ctx, valueless);
  if (!rewritten.ok()) return rewritten.error();
  if (!rewritten->empty()) {
    ctx->VI(4)->Infof("sync: updateDbAndSyncSt: %d rows without value written meanwhile",
                      static_cast<uint64_t>(rewritten->size()));
    raced_.insert(rewritten->begin(), rewritten->end());
    return concurrent();
  }
  for (const auto& [btid, count] : batches) {
    if (base::Error err = config.sync->batches().endBatch(ctx, *tx, btid, count)) return err;
  }
  // What the stream stored is applied with this transaction, or left
  // pending.
  for (const std::string& mark : pieceMarks_) {
    if (base::Error err = tx->Delete(mark)) return err;
  }
  if (!sg) {
    if (base::Error err = updatePending(ctx)) return err;
  }
  return updateSyncSt(ctx);
}

base::Error initiationState::updateLogAndDag(const y42::context::Ptr& ctx, const std::string& oid,
                                             std::map<uint64_t, uint64_t>& batches) {
  auto it = updObjects.find(oid);
  if (it == updObjects.end()) return internalErr(ctx, "object state not found", oid);
  objConflictState& st = it->second;
  // An object left without a resolution (a deferred conflict) fails the
  // attempt; the next exchange brings it again.
  if (!st.res) return internalErr(ctx, "object without resolution", oid);
  const conflictResolution& res = *st.res;
  std::optional<LocalLogRec> rec;
  std::string head;
  switch (res.ty) {
    case resolutionType::pickLocal:
      if (st.isConflict) {
        rec = createLocalLinkLogRec(ctx, oid, st.oldHead, st.newHead, res.batchId, res.batchCount);
      }
      head = st.oldHead;
      break;
    case resolutionType::pickRemote:
      if (st.isAddedByCr) {
        ctx->Errorf(
            "sync: updateLogAndDag: pickRemote with obj %v added by conflict resolution, st %v, "
            "res %v",
            oid, st.newHead, static_cast<uint64_t>(res.ty));
        return internalErr(ctx, "pickRemote for an object added by conflict resolution", oid);
      }
      if (st.isConflict) {
        rec = createLocalLinkLogRec(ctx, oid, st.newHead, st.oldHead, res.batchId, res.batchCount);
      }
      head = st.newHead;
      break;
    case resolutionType::createNew:
      if (!res.rec) return internalErr(ctx, "new version without record", oid);
      rec = res.rec;
      head = res.rec->Metadata.CurVers;
      break;
    default:
      return internalErr(ctx, "invalid conflict resolution type", static_cast<uint64_t>(res.ty));
  }
  if (rec) {
    const ifc::LogRecMetadata& md = rec->Metadata;
    std::string prefix = logPrefix(oid);
    if (base::Error err = putLogRec(ctx, *tx, prefix, *rec)) return err;
    if (sg) sgCuts_[oid] = std::max(sgCuts_[oid], md.Gen);
    syncService& s = *config.sync;
    if (base::Error err = countInBatch(ctx, s, *tx, batches, md)) return err;
    base::Error err;
    if (md.RecType == ifc::kNodeRec) {
      err = addNode(ctx, *tx, s.batches(), oid, md.CurVers, logRecKey(prefix, md.Id, md.Gen),
                    md.Delete, md.Parents, 0, nullptr);
    } else if (md.RecType == ifc::kLinkRec && !md.Parents.empty()) {
      err = addParent(ctx, *tx, s.batches(), oid, md.CurVers, md.Parents[0], md.BatchId, nullptr);
    } else {
      err = internalErr(ctx, "unknown log record type");
    }
    if (err) return err;
  }
  if (head.empty()) return base::Error();
  return moveHead(ctx, *tx, oid, head);
}

LocalLogRec initiationState::createLocalLinkLogRec(const y42::context::Ptr& ctx,
                                                   const std::string& oid, const std::string& vers,
                                                   const std::string& par, uint64_t btid,
                                                   uint64_t btcnt) {
  ctx->VI(4)->Infof("sync: createLocalLinkLogRec: obj %s vers %s par %s", oid, vers, par);
  syncService& s = *config.sync;
  auto [gen, pos] = sg ? s.syncState().reserveGenAndPosInDbLog(ctx, config.dbId, oid, 1)
                       : s.syncState().reserveHeldGenAndPos(gens_, 1);
  LocalLogRec rec;
  rec.Metadata.Id = s.id();
  rec.Metadata.Gen = gen;
  rec.Metadata.RecType = ifc::kLinkRec;
  rec.Metadata.ObjId = oid;
  rec.Metadata.CurVers = vers;
  rec.Metadata.Parents = {par};
  rec.Metadata.UpdTime = base::Now();
  rec.Metadata.BatchId = btid;
  rec.Metadata.BatchCount = btcnt;
  rec.Pos = pos;
  return rec;
}

base::Error initiationState::updateSyncSt(const y42::context::Ptr& ctx) {
  syncService& s = *config.sync;
  base::Result<dbSyncStateInMem> mem = s.syncState().copyDbSyncStateInMem(ctx, config.dbId);
  if (!mem.ok()) return mem.error();
  DbSyncState ds;
  ds.GenVecs = mem->genvecs;
  ds.SgGenVecs = mem->sggenvecs;
  ifc::Knowledge& know = sg ? ds.SgGenVecs : ds.GenVecs;
  for (const auto& [p, peerVec] : remote) {
    // Only what was asked for: a prefix of the request or one inside it.
    bool asked = std::any_of(local.begin(), local.end(),
                             [&](const auto& e) { return p.starts_with(e.first); });
    if (!asked) continue;
    // A device is the authority on its own log. The peer's word on this
    // device past what this device has told is ignored...
    ifc::GenVector rv = peerVec;
    uint64_t told = mem->data.checkptGen;
    if (sg) {
      auto it = mem->sgs.find(p);
      told = it == mem->sgs.end() ? 0 : it->second.checkptGen;
    }
    if (genOf(rv, s.id()) > told) rv.erase(s.id());
    // ...and its word on itself replaces what is known here of it past that
    // (a third party's false claim): it has just sent every record of its
    // own that the request credited it with beyond it.
    auto peerSelf = std::find_if(rv.begin(), rv.end(), [&](const auto& e) {
      return tidestoreIdToName(e.first) == config.peerName;
    });
    for (auto& [lp, lv] : know) {
      if (!lp.starts_with(p)) continue;
      mergeGenVectors(lv, rv);
      if (peerSelf != rv.end()) lv[peerSelf->first] = peerSelf->second;
    }
    if (!know.contains(p)) know[p] = rv;
    if (!sg) continue;
    base::Result<GroupId> gid = sgID(ctx, p);
    if (!gid.ok()) return gid.error();
    base::Result<SgLocalState> ls = getSGIdEntry(ctx, *tx, *gid);
    if (!ls.ok()) return ls.error();
    if (ls->SyncPending) {
      int cmp = know[p].Compare(ls->PendingGenVec);
      ctx->VI(4)->Infof("sync: updateSyncSt: checking join pending %v, curgv %v, res %v",
                        ls->PendingGenVec, know[p], cmp);
      if (cmp != -1) {
        ls->SyncPending = false;
        if (base::Error err = setSGIdEntry(ctx, *tx, *gid, *ls)) return err;
      }
    }
  }
  for (auto& [_, gv] : know) gv.erase(s.id());
  updLocal = know;
  base::Result<DbSyncState> stored = getDbSyncState(ctx, *tx);
  if (stored.ok()) {
    ds.IsPaused = stored->IsPaused;
  } else if (yerror::IDOf(stored.error()) != yerror::ErrNoExist.ID) {
    return stored.error();
  }
  return putDbSyncState(ctx, *tx, ds);
}

}  // namespace x::ref::services::tidestore::ysync
