// The responder: streams the log records an initiator lacks, in this
// instance's local log order, then this instance's knowledge.
#include "x/ref/services/tidestore/ysync/responder.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <queue>

#include "base/log_limit.h"
#include "x/ref/services/tidestore/server/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;

// An honest responder ends a quiet walk well before the initiator gives
// up on it.
static_assert(2 * maxQuietWalk <= maxExchangeStall);

base::Duration quietWalk() { return std::min(maxQuietWalk, exchangeStall() * 2 / 5); }

namespace {

using genRangeVector = std::map<uint64_t, genRange>;

// This device is the authority on its own log: an initiator that credits
// it with more than it has told anyone was misled (or this device's log
// went back), and is answered as one that knows nothing of this device.
void dropImpossibleClaim(ifc::GenVector& init, uint64_t self, uint64_t told) {
  auto it = init.find(self);
  if (it != init.end() && it->second > told) init.erase(it);
}

class responderState {
 public:
  responderState(syncService& s, const y42::context::Ptr& ctx, ifc::SyncGetDeltasServerCall& call,
                 std::string initiator, const responderLimits& limits)
      : s_(s),
        ctx_(ctx),
        call_(call),
        initiator_(std::move(initiator)),
        limits_(limits),
        lastSent_(std::chrono::steady_clock::now()) {}

  base::Error init(const ifc::DeltaReq& req);
  base::Error sendDeltasPerDatabase();
  // One line for a request refused for what it names, within the engine's
  // limit on lines about failing peers.
  void logRefusal(const base::Error& err);
  const tsapi::Id& dbId() const { return dbId_; }
  bool sg() const { return sg_; }
  const sgSet& sgIds() const { return sgIds_; }

 private:
  base::Error authorizeAndFilterSyncgroups();
  base::Error sendSgDeltas();
  base::Error sendDataDeltas();
  base::Error computeDataDeltas();
  void diffGenVectors(const ifc::GenVector& resp, const ifc::GenVector& init);
  // Answers false when the walk stopped short, quiet for limits_.quiet;
  // walkedTo_ then holds how far it got.
  base::Result<bool> filterAndSendDeltas(std::string_view prefix);
  // Lowers the knowledge about to be sent under key to what the walk
  // covered: the initiator holds, or was sent, every record of a device up
  // to walkedTo_, and every one up to what its request credited it with.
  void capToWalk(const std::string& key, const ifc::GenVector& asked);
  // Whether to leave the record out; Internal for an object id without key.
  base::Result<bool> filterLogRec(const LocalLogRec& rec, const std::vector<std::string>& prefixes);
  base::Result<ifc::LogRec> makeWireLogRec(const LocalLogRec& rec);
  base::Error sendGenVecs();
  base::Error send(ifc::DeltaResp item);

  syncService& s_;
  const y42::context::Ptr ctx_;
  ifc::SyncGetDeltasServerCall& call_;
  const std::string initiator_;
  const responderLimits limits_;
  // The request was refused for what it names; of the syncgroups it named,
  // how many are not held here (readErr_: the first failure other than a
  // missing one) and how many the caller may not read.
  bool refused_ = false;
  size_t unknown_ = 0;
  size_t notReadable_ = 0;
  base::Error readErr_;
  tsapi::Id dbId_;
  sgSet sgIds_;
  ifc::Knowledge initVecs_;
  bool sg_ = false;
  std::shared_ptr<swatch::Store> st_;
  genRangeVector diff_;
  ifc::Knowledge outVecs_;
  // Per key of outVecs_ in a data exchange, the initiator's vector it was
  // compared with.
  std::map<std::string, ifc::GenVector> asked_;
  // Of a walk that stopped short: per device not walked to the end, the
  // last generation walked past.
  std::map<uint64_t, uint64_t> walkedTo_;
  // When the walk last sent something (or began).
  std::chrono::steady_clock::time_point lastSent_;
};

base::Error responderState::init(const ifc::DeltaReq& req) {
  // The request's size is checked before anything it names is looked at.
  size_t named = 0;
  if (const auto* d = req.Get<ifc::DeltaReqData>()) named = d->Value.SgIds.size();
  if (const auto* g = req.Get<ifc::DeltaReqSgs>()) named = g->Value.Gvs.size();
  if (named > maxSyncgroupsPerDatabase) {
    refused_ = true;
    return yerror::ErrBadArg.New(ctx_, "request names more syncgroups than a database holds",
                                 static_cast<uint64_t>(named),
                                 static_cast<uint64_t>(maxSyncgroupsPerDatabase));
  }
  if (const auto* d = req.Get<ifc::DeltaReqData>()) {
    dbId_ = d->Value.DbId;
    sgIds_ = sgSet(d->Value.SgIds.begin(), d->Value.SgIds.end());
    initVecs_ = d->Value.Gvs;
    sg_ = false;
    return base::Error();
  }
  if (const auto* g = req.Get<ifc::DeltaReqSgs>()) {
    sg_ = true;
    dbId_ = g->Value.DbId;
    initVecs_ = g->Value.Gvs;
    for (const auto& [oid, _] : initVecs_) {
      base::Result<GroupId> gid = sgID(ctx_, oid);
      if (!gid.ok()) {
        refused_ = true;
        return yerror::ErrInternal.New(ctx_, gid.error());
      }
      sgIds_.insert(*gid);
    }
    return base::Error();
  }
  return yerror::ErrInternal.New(ctx_, "nil req");
}

base::Error responderState::sendDeltasPerDatabase() {
  ctx_->VI(3)->Infof("sync: sendDeltasPerDatabase: recvd %v: sgids %v, genvecs %v, sg %v", dbId_,
                     sgIds_, initVecs_, sg_);
  if (!s_.syncState().isDbSyncable(ctx_, dbId_)) {
    ctx_->VI(1)->Infof(
        "sync: sendDeltasPerDatabase: database not allowed to sync, skipping sync on db %v", dbId_);
    return ifc::ErrDbOffline.New(ctx_, dbId_);
  }
  if (base::Error err = authorizeAndFilterSyncgroups()) {
    ctx_->VI(4)->Infof("sync: sendDeltasPerDatabase: failed authorization, err %v", err);
    return err;
  }
  if (initVecs_.empty()) {
    refused_ = true;
    return yerror::ErrInternal.New(ctx_, "empty initiator generation vectors");
  }
  return sg_ ? sendSgDeltas() : sendDataDeltas();
}

base::Error responderState::authorizeAndFilterSyncgroups() {
  base::Result<std::shared_ptr<swatch::Store>> st = s_.getDbStore(ctx_, nullptr, dbId_);
  if (!st.ok()) return st.error();
  st_ = *st;
  std::set<std::string> allowed;
  for (auto it = sgIds_.begin(); it != sgIds_.end();) {
    const GroupId& gid = *it;
    // Nothing is logged per syncgroup: a request may name any ids, and is
    // logged once if it ends refused.
    base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx_, *st_, gid);
    base::Error err;
    if (!sg.ok()) {
      ++unknown_;
      if (yerror::IDOf(sg.error()) != yerror::ErrNoExist.ID && !readErr_) readErr_ = sg.error();
    } else {
      std::shared_ptr<const y42::security::Call> sec = call_.Security();
      err = sec ? server::util::internal::Authorize(ctx_, *sec, sg->Spec.Perms)
                : yerror::ErrNoAccess.New(ctx_, "no security call");
      if (err && yerror::IDOf(err) != yerror::ErrNoAccess.ID) return err;
      if (err) ++notReadable_;
    }
    if (!sg.ok() || err) {
      if (sg_) initVecs_.erase(sgOID(gid));
      it = sgIds_.erase(it);
      continue;
    }
    for (const tsapi::Id& c : sg->Spec.Collections) allowed.insert(toCollectionPrefixStr(c));
    ++it;
  }
  if (sg_) return base::Error();
  for (auto it = initVecs_.begin(); it != initVecs_.end();) {
    bool ok = std::any_of(allowed.begin(), allowed.end(),
                          [&](const std::string& a) { return it->first.starts_with(a); });
    it = ok ? std::next(it) : initVecs_.erase(it);
  }
  return base::Error();
}

void responderState::logRefusal(const base::Error& err) {
  if (!refused_ && !readErr_) return;
  int64_t suppressed = 0;
  if (!s_.peerLogs().allow(base::Now(), &suppressed)) return;
  if (suppressed > 0)
    ctx_->Errorf("sync: GetDeltas: %d lines about refused requests suppressed", suppressed);
  // Only the bounded parts of what the peer sent are shown.
  constexpr size_t kShown = 64;
  std::string from = initiator_.substr(0, kShown);
  if (initiator_.size() > kShown) from += "...";
  ctx_->Errorf(
      "sync: GetDeltas: refused a request from %q: %s (%d syncgroups unknown, %d not "
      "readable; read error %v)",
      from, yerror::IDOf(err), static_cast<uint64_t>(unknown_), static_cast<uint64_t>(notReadable_),
      readErr_);
}

base::Error responderState::sendSgDeltas() {
  base::Result<std::pair<ifc::Knowledge, uint64_t>> mine =
      s_.syncState().copyDbGenInfo(ctx_, dbId_, sgIds_);
  if (!mine.ok()) return mine.error();
  for (auto& [oid, gv] : initVecs_) {
    auto it = mine->first.find(oid);
    if (it == mine->first.end()) continue;
    auto own = it->second.find(s_.id());
    dropImpossibleClaim(gv, s_.id(), own == it->second.end() ? 0 : own->second);
    diff_.clear();
    diffGenVectors(it->second, gv);
    outVecs_[oid] = it->second;
    base::Result<bool> whole = filterAndSendDeltas(oid);
    if (!whole.ok()) return whole.error();
    if (!*whole) {
      // The syncgroups not yet walked are left out of the answer.
      capToWalk(oid, gv);
      break;
    }
  }
  return sendGenVecs();
}

base::Error responderState::sendDataDeltas() {
  if (base::Error err = computeDataDeltas()) return err;
  base::Result<bool> whole = filterAndSendDeltas(kDataLogPrefix);
  if (!whole.ok()) return whole.error();
  if (!*whole) {
    ctx_->VI(2)->Infof("sync: GetDeltas: answering %v in part: no record to send for %v", dbId_,
                       limits_.quiet);
    for (const auto& [k, asked] : asked_) capToWalk(k, asked);
  }
  return sendGenVecs();
}

void responderState::capToWalk(const std::string& key, const ifc::GenVector& asked) {
  for (auto& [dev, gen] : outVecs_[key]) {
    auto w = walkedTo_.find(dev);
    if (w == walkedTo_.end()) continue;  // walked to the end
    auto a = asked.find(dev);
    gen = std::min(gen, std::max(w->second, a == asked.end() ? 0 : a->second));
  }
}

base::Error responderState::computeDataDeltas() {
  base::Result<std::pair<ifc::Knowledge, uint64_t>> mine =
      s_.syncState().copyDbGenInfo(ctx_, dbId_, {});
  if (!mine.ok()) return mine.error();
  const ifc::Knowledge& respVecs = mine->first;
  uint64_t respGen = mine->second;
  for (auto& [_, v] : initVecs_) dropImpossibleClaim(v, s_.id(), respGen);
  walkOutermostPrefixes(
      initVecs_, respVecs,
      [&](const ifc::GenVector& v, const std::string& k, const ifc::GenVector& rv) {
        diffGenVectors(rv, v);
        outVecs_[k] = rv;
        asked_[k] = v;
      },
      [&](const std::string& p, const ifc::GenVector& v, const ifc::GenVector* covering) {
        ifc::GenVector rv = covering ? *covering : ifc::GenVector{{s_.id(), respGen}};
        diffGenVectors(rv, v);
        outVecs_[p] = std::move(rv);
        asked_[p] = v;
      });
  ctx_->VI(3)->Infof("sync: computeDataDeltas: %v: outvecs %v", dbId_, outVecs_);
  return base::Error();
}

void responderState::diffGenVectors(const ifc::GenVector& resp, const ifc::GenVector& init) {
  auto add = [&](uint64_t dev, uint64_t lo, uint64_t hi) {
    auto [it, fresh] = diff_.try_emplace(dev, genRange{.min = lo, .max = hi, .cur = lo});
    if (!fresh) {
      it->second.min = std::min(it->second.min, lo);
      it->second.max = std::max(it->second.max, hi);
    }
  };
  for (const auto& [dev, g] : init) {
    auto it = resp.find(dev);
    if (it != resp.end() && g < it->second) add(dev, g + 1, it->second);
  }
  for (const auto& [dev, r] : resp) {
    if (r > 0 && !init.contains(dev)) add(dev, 1, r);
  }
}

namespace {

// The records of one device's range of generations, in order, read by one
// scan held open for the whole exchange; generations without a record are
// skipped.
class logCursor {
 public:
  logCursor(store::StoreReader& st, std::string_view prefix, uint64_t dev, const genRange& r) {
    std::string limit = logRecKey(prefix, dev, r.max);
    limit.push_back('\0');
    s_ = st.Scan(logRecKey(prefix, dev, r.min), limit);
  }
  ~logCursor() { s_->Cancel(); }
  logCursor(const logCursor&) = delete;
  logCursor& operator=(const logCursor&) = delete;

  base::Result<std::optional<LocalLogRec>> next(const y42::context::Ptr& ctx) {
    if (!s_->Advance()) {
      if (base::Error err = s_->Err()) return err;
      return std::optional<LocalLogRec>();
    }
    base::Result<logRecKeyParts> parts = splitLogRecKey(ctx, s_->Key(&kbuf_));
    LocalLogRec rec;
    base::Error err = parts.ok() ? y42::yom::Decode(s_->Value(&vbuf_), &rec) : parts.error();
    if (err) return yerror::ErrInternal.New(ctx, err);
    return std::optional<LocalLogRec>(std::move(rec));
  }

 private:
  std::shared_ptr<store::Stream> s_;
  std::string kbuf_, vbuf_;
};

}  // namespace

base::Result<bool> responderState::filterAndSendDeltas(std::string_view prefix) {
  struct item {
    LocalLogRec rec;
    uint64_t dev;
  };
  auto later = [](const item& a, const item& b) { return a.rec.Pos > b.rec.Pos; };
  std::priority_queue<item, std::vector<item>, decltype(later)> heap(later);
  std::map<uint64_t, std::unique_ptr<logCursor>> cursors;
  for (auto it = diff_.begin(); it != diff_.end();) {
    if (tidestoreIdToName(it->first) == initiator_) {
      it = diff_.erase(it);
      continue;
    }
    it->second.cur = it->second.min;
    auto& cursor = cursors[it->first];
    cursor = std::make_unique<logCursor>(*st_, prefix, it->first, it->second);
    if (limits_.onRecord) limits_.onRecord();
    base::Result<std::optional<LocalLogRec>> rec = cursor->next(ctx_);
    if (!rec.ok()) return rec.error();
    if (!*rec) {
      cursors.erase(it->first);
      it = diff_.erase(it);
      continue;
    }
    heap.push({std::move(**rec), it->first});
    ++it;
  }
  std::vector<std::string> prefixes;
  if (!sg_) {
    for (const auto& [p, _] : initVecs_) prefixes.push_back(p);
  }
  while (!heap.empty()) {
    item top = heap.top();
    heap.pop();
    base::Result<bool> skip = false;
    if (!sg_) skip = filterLogRec(top.rec, prefixes);
    if (!skip.ok()) return skip.error();
    if (!*skip) {
      base::Result<ifc::LogRec> wire = makeWireLogRec(top.rec);
      if (!wire.ok()) return wire.error();
      if (base::Error err = send(ifc::DeltaRespRec{std::move(*wire)})) return err;
    }
    if (limits_.onRecord) limits_.onRecord();
    base::Result<std::optional<LocalLogRec>> next = cursors[top.dev]->next(ctx_);
    if (!next.ok()) return next.error();
    if (*next) {
      heap.push({std::move(**next), top.dev});
    } else {
      cursors.erase(top.dev);
      diff_.erase(top.dev);
    }
    // Every record below the one each device has in the heap was walked
    // past; heap order keeps what was sent in log order.
    if (!heap.empty() && std::chrono::steady_clock::now() - lastSent_ >= limits_.quiet.ToChrono()) {
      walkedTo_.clear();
      while (!heap.empty()) {
        const uint64_t gen = heap.top().rec.Metadata.Gen;
        walkedTo_[heap.top().dev] = gen == 0 ? 0 : gen - 1;
        heap.pop();
      }
      return false;
    }
  }
  return true;
}

base::Result<bool> responderState::filterLogRec(const LocalLogRec& rec,
                                                const std::vector<std::string>& prefixes) {
  base::Result<std::string> key = stripFirstKeyPart(ctx_, rec.Metadata.ObjId);
  if (!key.ok()) return key.error();
  bool matched = false;
  uint64_t maxgen = 0;
  for (const std::string& p : prefixes) {
    if (!key->starts_with(p)) continue;
    matched = true;
    const ifc::GenVector& gv = initVecs_.at(p);
    auto it = gv.find(rec.Metadata.Id);
    if (it != gv.end()) maxgen = std::max(maxgen, it->second);
  }
  return !matched || rec.Metadata.Gen <= maxgen;
}

base::Result<ifc::LogRec> responderState::makeWireLogRec(const LocalLogRec& rec) {
  ifc::LogRec wire;
  wire.Metadata = rec.Metadata;
  const ifc::LogRecMetadata& m = rec.Metadata;
  if (m.RecType != ifc::kNodeRec && m.RecType != ifc::kLinkRec) {
    return yerror::ErrInternal.New(ctx_, "unknown record type", static_cast<uint64_t>(m.RecType));
  }
  if (sg_) {
    base::Result<ifc::Syncgroup> sg = getSGDataEntryByOID(ctx_, *st_, m.ObjId, m.CurVers);
    if (!sg.ok()) return sg.error();
    base::Result<y42::yom::RawBytes> raw = y42::yom::RawBytesFromValue(*sg);
    if (!raw.ok()) return yerror::ErrInternal.New(ctx_, raw.error());
    wire.Value = std::move(*raw);
    return wire;
  }
  if (m.RecType == ifc::kNodeRec && !m.Delete) {
    if (m.CurVers.empty()) return yerror::ErrInternal.New(ctx_, "empty version", m.ObjId);
    std::string stored;
    if (base::Error err = swatch::GetAtVersion(ctx_, *st_, m.ObjId, &stored, m.CurVers)) {
      return err;
    }
    if (base::Error err = y42::yom::Decode(stored, &wire.Value)) {
      return yerror::ErrInternal.New(ctx_, err);
    }
  }
  return wire;
}

base::Error responderState::sendGenVecs() {
  ctx_->VI(3)->Infof("sync: sendGenVecs: sending genvecs %v", outVecs_);
  return send(ifc::DeltaRespGvs{outVecs_});
}

base::Error responderState::send(ifc::DeltaResp item) {
  base::Error err = call_.SendStream().Send(item);
  lastSent_ = std::chrono::steady_clock::now();
  return err;
}

}  // namespace

base::Result<ifc::DeltaFinalResp> serveDeltas(const y42::context::Ptr& ctx, syncService& s,
                                              ifc::SyncGetDeltasServerCall& call,
                                              const ifc::DeltaReq& req,
                                              const std::string& initiator,
                                              const responderLimits& limits) {
  opLog log(ctx, 2, "sync: GetDeltas: begin: from initiator %s",
            "sync: GetDeltas: end: from initiator %s", initiator);
  exchangeUnderWay counted;
  responderState rs(s, ctx, call, initiator, limits);
  base::Error err = rs.init(req);
  if (!err) err = rs.sendDeltasPerDatabase();
  if (err) {
    rs.logRefusal(err);
    return err;
  }
  ifc::DeltaFinalResp fin;
  // A data exchange also tells the initiator how well placed this store is
  // to keep the blobs of each syncgroup asked about; what cannot be read is
  // left out.
  if (!rs.sg()) {
    if (localblobstore::BlobStore* bst = s.BlobStore()) {
      addSyncgroupPriorities(ctx, *bst, rs.sgIds(), &fin.SgPriorities).IgnoreError();
    }
  }
  return fin;
}

base::Result<ifc::DeltaFinalResp> syncService::GetDeltas(const y42::context::Ptr& ctx,
                                                         ifc::SyncGetDeltasServerCall& call,
                                                         const ifc::DeltaReq& req,
                                                         const std::string& initiator) {
  return serveDeltas(ctx, *this, call, req, initiator, responderLimits{});
}

}  // namespace x::ref::services::tidestore::ysync
