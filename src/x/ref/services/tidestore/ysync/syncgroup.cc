/*
 * Stores syncgroups as versioned records and guards what may enter them. A syncgroup is found by a
 * digest of its database and group ids; under that digest lie one local-state entry and one data
 * entry per version, while a version graph names the current head. Creating or joining goes
 * through addSyncgroup, which checks the record, writes the local state and then shares the path
 * of later updates: data entry, optional log record, graph node, new head. The writes to the
 * database store go into the caller's transaction, so they take effect together when it commits.
 */
#include "x/ref/services/tidestore/ysync/syncgroup.h"

#include <openssl/sha.h>

#include <set>
#include <tuple>

#include "base/base64.h"
#include "base/fmt.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/yclock/yclock.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "y42/naming/naming.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace ifc = server::interfaces;
namespace util = ::y42::tidestore::util;
namespace yerror = ::y42::yerror;
using common::JoinKeyParts;

// The 32 digest bytes encode to 44 characters, the last of them one '=' of padding; stripping it
// leaves 43.
std::string digest64(std::string_view b) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), digest);
  std::string b64 =
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// Depends on nothing but the two ids, so stores agree on it without exchanging it. The database id
// comes first; another order or encoding would give other identifiers and orphan the stored keys.
GroupId SgIdToGid(const tsapi::Id& dbId, const tsapi::Id& sgId) {
  return GroupId(digest64(y42::naming::Join(util::EncodeId(dbId), util::EncodeId(sgId))));
}

// An empty gid gives the common start of these keys, which checkRoomForSyncgroup uses as its scan
// prefix.
std::string sgIdKey(std::string_view gid) { return JoinKeyParts({"y", "i", gid}); }
std::string sgDataKey(std::string_view gid, std::string_view version) {
  return JoinKeyParts({"y", "s", gid, version});
}
std::string sgJoinedByKey(std::string_view gid, std::string_view callerDigest) {
  return JoinKeyParts({"y", "j", gid, callerDigest});
}
base::Result<bool> hasSGIdEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                std::string_view gid) {
  return store::Exists(ctx, st, sgIdKey(gid));
}

base::Result<bool> hasSGDataEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view gid, std::string_view version) {
  return store::Exists(ctx, st, sgDataKey(gid, version));
}

base::Error getSGDataEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                           std::string_view gid, std::string_view version, ifc::Syncgroup* sg) {
  return store::Get(ctx, st, sgDataKey(gid, version), sg);
}

base::Result<std::string> getSyncgroupVersion(const y42::context::Ptr& ctx, store::StoreReader& st,
                                              const GroupId& gid) {
  return getHead(ctx, st, sgOID(gid));
}

namespace {

// BadState once the database holds maxSyncgroupsPerDatabase syncgroups.
base::Error checkRoomForSyncgroup(const y42::context::Ptr& ctx, store::StoreReader& st) {
  // Counts local-state entries, of which a syncgroup has one however many versions it has. The
  // bound is tested before Advance, so at most maxSyncgroupsPerDatabase entries are read: with
  // 1023 present there is room for one more, with 1024 there is none.
  std::string start = sgIdKey("");
  auto scan = st.Scan(start, util::PrefixRangeLimit(start));
  size_t n = 0;
  while (n < maxSyncgroupsPerDatabase && scan->Advance()) ++n;
  scan->Cancel();
  if (n < maxSyncgroupsPerDatabase) return base::Error();
  return yerror::ErrBadState.New(ctx, "database holds the most syncgroups it may",
                                 static_cast<uint64_t>(maxSyncgroupsPerDatabase));
}

}  // namespace

// The number is not zero-padded, so 255 gives "ff": versions differ in length and their text says
// nothing about their order.
std::string newSyncgroupVersion(syncService& s) { return base::Sprintf("%x", s.rand64()); }

base::Error addSyncgroup(const y42::context::Ptr& ctx, syncService& s,
                         store::watchable::Transaction& tx, const std::string& version,
                         bool creator, const std::string& remotePublisher,
                         const ifc::GenVector& genvec, const logSlot& slot,
                         const ifc::Syncgroup& sg) {
  if (base::Error err = verifySyncgroup(ctx, &sg)) return err;
  GroupId gid = SgIdToGid(sg.DbId, sg.Id);
  base::Result<bool> known = hasSGIdEntry(ctx, tx, gid);
  if (!known.ok()) return known.error();
  // Tested before the room check, so adding a known syncgroup to a full database answers Exist
  // rather than BadState.
  if (*known) return yerror::ErrExist.New(ctx, "group id already exists");
  if (base::Error err = checkRoomForSyncgroup(ctx, tx)) return err;

  // This store's first standing as a keeper of the syncgroup's blobs: its
  // own device type, at that distance, when it is a joiner; else, as a
  // store that is published to, device type 0 at distance 1.
  localblobstore::PerSyncgroup psg;
  psg.Priority.Distance = 1.0F;
  if (auto me = sg.Joiners.find(s.name()); me != sg.Joiners.end()) {
    psg.Priority.DevType = me->second.BlobDevType;
    psg.Priority.Distance = static_cast<float>(me->second.BlobDevType);
  }
  localblobstore::BlobStore* bst = s.BlobStore();
  if (bst == nullptr) return yerror::ErrBadState.New(ctx, "sync is closed");
  // This goes to the blob store and not through tx, so aborting the transaction does not take it
  // back. Adding the same gid again sets the entry anew.
  if (base::Error err = bst->SetPerSyncgroup(ctx, gid, psg)) return err;

  SgLocalState state;
  state.RemotePublisher = remotePublisher;
  // Only a creator starts with nothing pending; any other store is marked as still waiting, with
  // genvec kept beside the mark.
  state.SyncPending = !creator;
  state.PendingGenVec = genvec;
  // An empty remotePublisher means the syncgroup was added by a local create or join, which counts
  // as the first local joiner. A store that got it from a publisher starts at 0.
  state.NumLocalJoiners = remotePublisher.empty() ? 1 : 0;
  if (base::Error err = setSGIdEntry(ctx, tx, gid, state)) return err;

  base::Result<bool> atVersion = hasSGDataEntry(ctx, tx, gid, version);
  if (!atVersion.ok()) return atVersion.error();
  if (*atVersion) return yerror::ErrExist.New(ctx, "group id version already exists");
  // The creator flag doubles as withLog: without it the first version gets a graph node but no log
  // record, and slot goes unused.
  return updateSyncgroupVersioning(ctx, s, tx, gid, version, creator, slot, sg);
}

base::Error updateSyncgroupVersioning(const y42::context::Ptr& ctx, syncService& s,
                                      store::Transaction& tx, const GroupId& gid,
                                      std::string version, bool withLog, const logSlot& slot,
                                      const ifc::Syncgroup& sg) {
  // Settled before anything is written, because the data entry, log record, graph node and head
  // must all name the same version.
  if (version.empty()) version = newSyncgroupVersion(s);
  std::string oid = sgOID(gid);
  if (base::Error err = setSGDataEntryByOID(ctx, tx, oid, version, sg)) return err;
  std::vector<std::string> parents;
  // Read before setHead below, or the version would become its own parent. With head "a1" and new
  // version "b2", the parents are {"a1"} and the head moves to "b2". NoExist means a first
  // version, which has no parents; other errors end the update.
  base::Result<std::string> head = getHead(ctx, tx, oid);
  if (head.ok()) {
    parents.push_back(*head);
  } else if (yerror::IDOf(head.error()) != yerror::ErrNoExist.ID) {
    return head.error();
  }
  std::string logKey;
  if (withLog) {
    if (base::Error err = addSyncgroupLogRec(ctx, s, tx, oid, version, parents, slot)) return err;
    // Must be built from the same oid, id and generation that addSyncgroupLogRec puts in the
    // record, since the node finds its record by this key. It stays empty without a log.
    logKey = logRecKey(oid, slot.id, slot.gen);
  }
  if (base::Error err =
          addNode(ctx, tx, s.batches(), oid, version, logKey, false, parents, 0, nullptr)) {
    return err;
  }
  return setHead(ctx, tx, oid, version);
}

base::Error addSyncgroupLogRec(const y42::context::Ptr& ctx, syncService& s, store::Transaction& tx,
                               std::string_view oid, std::string_view version,
                               const std::vector<std::string>& parents, const logSlot& slot) {
  // An engine without a clock of its own falls back to the system clock.
  store::watchable::Clock* clock = s.clock() ? s.clock().get() : store::watchable::SystemClock();
  base::Result<base::Time> now = clock->Now();
  if (!now.ok()) return now.error();
  // Above its parent's, as every new version (see dag.h).
  now = timeAbove(ctx, tx, oid, parents, *now);
  if (!now.ok()) return now.error();
  LocalLogRec rec;
  rec.Metadata.Id = slot.id;
  rec.Metadata.Gen = slot.gen;
  rec.Metadata.RecType = ifc::kNodeRec;
  rec.Metadata.ObjId = std::string(oid);
  rec.Metadata.CurVers = std::string(version);
  rec.Metadata.Parents = parents;
  rec.Metadata.UpdTime = *now;
  rec.Pos = slot.pos;
  return putLogRec(ctx, tx, oid, rec);
}

base::Error checkptSgLocalGen(const y42::context::Ptr& ctx, syncStateTable& state,
                              const tsapi::Id& dbId, const GroupId& gid, uint64_t upTo) {
  return state.checkptLocalGen(ctx, dbId, sgSet{gid}, upTo);
}

// In the message, {3} and {4} are the two typed parameters, so callers pass the syncgroup id first
// and the limit second.
const yerror::ErrorDef<tsapi::Id, int64_t> ErrTooManyMembers{
    yerror::Package{"yx/x/ref/services/tidestore/ysync"}, "TooManyMembers", yerror::NoRetry,
    "{1:}{2:} syncgroup {3} has too many members (limit {4}){:_}"};

base::Error setMember(const y42::context::Ptr& ctx, ifc::Syncgroup& sg, const std::string& name,
                      const tsapi::SyncgroupMemberInfo& info, bool receiver) {
  // A listed name skips the bound, so its entry can be replaced even when the list is full.
  if (sg.Joiners.count(name) == 0) {
    // The publish adds its receiver once it is answered: joins meanwhile
    // must leave it an entry, or its outcome could not be recorded.
    const bool keepOne = !receiver && sg.Status == ifc::SyncgroupStatus::PublishPending &&
                         !sg.Spec.PublishTidestoreName.empty();
    // With 511 members and a publish pending to a named store, another joiner is refused (511 + 1
    // >= 512), while the receiver still fits (511 + 0 < 512) and becomes the 512th.
    if (sg.Joiners.size() + (keepOne ? 1 : 0) >= maxSyncgroupMembers) {
      return ErrTooManyMembers.New(ctx, sg.Id, static_cast<int64_t>(maxSyncgroupMembers));
    }
  }
  sg.Joiners[name] = info;
  return base::Error();
}

namespace {

base::Error badArg(const y42::context::Ptr& ctx, std::string text) {
  return yerror::ErrBadArg.New(ctx, std::move(text));
}

}  // namespace

base::Error verifySyncgroup(const y42::context::Ptr& ctx, const ifc::Syncgroup* sg) {
  if (sg == nullptr) return badArg(ctx, "group information not specified");
  // The ids are checked before the member count, so a TooManyMembers error carries a valid
  // syncgroup id.
  if (base::Error err = util::ValidateId(sg->Id)) {
    return badArg(ctx, base::Sprintf("invalid sg id: %v", err));
  }
  if (base::Error err = util::ValidateId(sg->DbId)) {
    return badArg(ctx, base::Sprintf("invalid db id: %v", err));
  }
  if (sg->Creator.empty()) return badArg(ctx, "creator id not specified");
  if (sg->SpecVersion.empty()) return badArg(ctx, "group version not specified");
  if (sg->Joiners.empty()) return badArg(ctx, "group has no joiners");
  // Strictly greater, unlike in setMember, which tests before it adds: a record with exactly 512
  // members is valid.
  if (sg->Joiners.size() > maxSyncgroupMembers) {
    return ErrTooManyMembers.New(ctx, sg->Id, static_cast<int64_t>(maxSyncgroupMembers));
  }
  return verifySyncgroupSpec(ctx, &sg->Spec);
}

base::Error verifySyncgroupSpec(const y42::context::Ptr& ctx, const tsapi::SyncgroupSpec* spec) {
  if (spec == nullptr) return badArg(ctx, "group spec not specified");
  if (spec->Collections.empty()) return badArg(ctx, "group has no collections specified");
  // Keyed by blessing and name together, so equal names under different blessings are distinct
  // collections.
  std::set<std::tuple<std::string, std::string>> distinct;
  for (const tsapi::Id& c : spec->Collections) {
    if (util::ValidateId(c)) {
      return badArg(
          ctx, base::Sprintf("group has an invalid collection id {%s %s}", c.Blessing, c.Name));
    }
    distinct.emplace(c.Blessing, c.Name);
  }
  // A repeated id adds nothing to the set: {A, B, A} leaves 2 entries against 3 listed. This runs
  // after the loop, so an invalid id is reported ahead of a duplicate.
  if (distinct.size() != spec->Collections.size()) {
    return badArg(ctx, "group has duplicate collections specified");
  }
  return base::Error();
}

// Compares by blessing and name, so {A, B, A} equals {B, A}, and two empty lists are equal.
bool sameCollections(const std::vector<tsapi::Id>& a, const std::vector<tsapi::Id>& b) {
  auto asSet = [](const std::vector<tsapi::Id>& ids) {
    std::set<std::tuple<std::string, std::string>> s;
    for (const tsapi::Id& id : ids) s.emplace(id.Blessing, id.Name);
    return s;
  };
  return asSet(a) == asSet(b);
}

}  // namespace x::ref::services::tidestore::ysync
