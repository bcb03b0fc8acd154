/*
 * Lays out the store keys of the sync engine's records and wraps typed reads and writes around
 * them. The fixed prefixes start with the part "y" and a letter per kind; object ids, versions,
 * devices and generations are appended to them. Getters return the store's error, except that
 * getGenMark takes a missing record as 0. A syncgroup is reached in steps: its id gives an object
 * id, the head record of that object gives a version, and both together key the data. InitTypes
 * registers the record types defined here.
 */
#include "x/ref/services/tidestore/ysync/keys.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "y42/tidestore/util/util.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record_impl.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;
using common::JoinKeyParts;

// These seven types are the ones InitTypes registers; a type added here needs its line there too.
YDL_DEFINE_RECORD(SyncData);
YDL_DEFINE_RECORD(DbSyncState);
YDL_DEFINE_RECORD(LocalLogRec);
YDL_DEFINE_RECORD(SgLocalState);
YDL_DEFINE_RECORD(DagNode);
YDL_DEFINE_RECORD(BatchInfo);
YDL_DEFINE_RECORD(PendingObject);

namespace {

// The check of the slot takes no lock. It relies on the call_once in the macro below to keep two
// threads from filling the same slot.
const std::string& fixed(std::initializer_list<std::string_view> parts, const std::string** slot) {
  // Built once, kept for the process: watchers may run while it exits.
  if (*slot == nullptr) *slot = new std::string(JoinKeyParts(parts));
  return **slot;
}

// Accepts only the spelling that formatting a number produces, so each device has one valid key
// part: "0" and "70" pass, "07" and the empty string do not. Comparing p with the end refuses
// trailing characters as in "12x", and a value beyond 64 bits fails through ec.
bool parseDec(std::string_view s, uint64_t* v) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// Takes exactly the 16 lower-case hex digits that logRecKey writes. The loop is needed because
// from_chars would also accept upper case, which would give one generation several keys. Sixteen
// digits cannot overflow 64 bits.
bool parseGen(std::string_view s, uint64_t* v) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Each use defines a function with its own slot and once flag. The key is built on the first call,
// and the returned reference stays valid because the string is never deleted.
#define TS_FIXED_KEY(fn, ...)                               \
  const std::string& fn() {                                 \
    static const std::string* k = nullptr;                  \
    static std::once_flag once;                             \
    std::call_once(once, [] { fixed({__VA_ARGS__}, &k); }); \
    return *k;                                              \
  }
// The second part must differ between kinds, or their records would mix in a scan. dbssKey and
// resMarkKey are used below as complete keys, with nothing appended.
TS_FIXED_KEY(dagNodePrefix, "y", "a")
TS_FIXED_KEY(dagHeadPrefix, "y", "b")
TS_FIXED_KEY(dagBatchPrefix, "y", "c")
TS_FIXED_KEY(dbssKey, "y", "d")
TS_FIXED_KEY(dagChildPrefix, "y", "e")
TS_FIXED_KEY(genMarkPrefix, "y", "g")
TS_FIXED_KEY(sgIdPrefix, "y", "i")
TS_FIXED_KEY(logPrefix, "y", "l")
TS_FIXED_KEY(pendingPrefix, "y", "p")
TS_FIXED_KEY(dagRankPrefix, "y", "r")
TS_FIXED_KEY(sgDataPrefix, "y", "s")
TS_FIXED_KEY(unappliedPrefix, "y", "u")
TS_FIXED_KEY(resMarkKey, "y", "w", "rm")
#undef TS_FIXED_KEY

std::string pendingKey(std::string_view oid) {
  return common::JoinKeyParts({pendingPrefix(), oid});
}

std::string logRecKey(std::string_view prefix, uint64_t device, uint64_t gen) {
  // Written out by hand into one buffer: the store watcher makes one of these
  // for every record it stores.
  constexpr char kSep = common::kKeyPartSep;
  const std::string& lp = logPrefix();
  char dev[20];  // any uint64_t in decimal
  char* devEnd = std::to_chars(dev, dev + sizeof dev, device).ptr;
  std::string out;
  // The exact length: 16 for the generation and 3 for the separators, so the appends below do not
  // reallocate.
  out.reserve(lp.size() + prefix.size() + (devEnd - dev) + 16 + 3);
  out.append(lp).push_back(kSep);
  out.append(prefix).push_back(kSep);
  out.append(dev, devEnd).push_back(kSep);
  static constexpr char kHex[] = "0123456789abcdef";
  // The loop runs 16 times whatever the value, so generations are zero-padded and their byte order
  // in the store is their numeric order. Generation 9 ends in "09" and 16 in "10", whereas
  // unpadded decimal would sort "16" before "9".
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(gen >> shift) & 0xf]);
  return out;
}

// The result has no separator at its end. Used as a bare string prefix, the one for device 1 would
// also match the keys of device 12.
std::string logRecsPerDeviceScanPrefix(std::string_view prefix, uint64_t device) {
  return JoinKeyParts({logPrefix(), prefix, fmt::format("{}", device)});
}

base::Result<logRecKeyParts> splitLogRecKey(const y42::context::Ptr& ctx, std::string_view key) {
  // "y" "l" <prefix, one or more parts> <device> <gen>
  std::vector<std::string> parts = common::SplitKeyParts(key);
  logRecKeyParts out;
  // Device and generation are taken from the end because the prefix may itself hold separators.
  // Five parts are the least possible: two fixed, one of prefix, device and generation. The size
  // is tested first so that the indexing after it stays in range.
  if (parts.size() < 5 || parts[0] != kSyncPrefix || parts[1] != "l" ||
      !parseDec(parts[parts.size() - 2], &out.device) || !parseGen(parts.back(), &out.gen)) {
    return yerror::ErrInternal.New(ctx, "invalid logrec key", std::string(key));
  }
  std::vector<std::string> prefix(parts.begin() + 2, parts.end() - 2);
  out.prefix = JoinKeyParts(prefix);
  return out;
}

base::Error putLogRec(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view prefix,
                      const LocalLogRec& rec) {
  // The key comes from the record's own metadata, so the two cannot disagree. Another record with
  // the same prefix, device and generation goes to the same key.
  return store::Put(ctx, tx, logRecKey(prefix, rec.Metadata.Id, rec.Metadata.Gen), rec);
}

base::Result<LocalLogRec> getLogRecByKey(const y42::context::Ptr& ctx, store::StoreReader& st,
                                         std::string_view key) {
  LocalLogRec rec;
  if (base::Error err = store::Get(ctx, st, key, &rec)) return err;
  return rec;
}

base::Result<LocalLogRec> getLogRec(const y42::context::Ptr& ctx, store::StoreReader& st,
                                    std::string_view prefix, uint64_t device, uint64_t gen) {
  return getLogRecByKey(ctx, st, logRecKey(prefix, device, gen));
}

base::Error putDbSyncState(const y42::context::Ptr& ctx, store::Transaction& tx,
                           const DbSyncState& ds) {
  return store::Put(ctx, tx, dbssKey(), ds);
}

base::Result<DbSyncState> getDbSyncState(const y42::context::Ptr& ctx, store::StoreReader& st) {
  DbSyncState ds;
  if (base::Error err = store::Get(ctx, st, dbssKey(), &ds)) return err;
  return ds;
}

std::string genMarkKey(std::string_view prefix) { return JoinKeyParts({genMarkPrefix(), prefix}); }

base::Result<uint64_t> getGenMark(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view prefix) {
  uint64_t mark = 0;
  base::Error err = store::Get(ctx, st, genMarkKey(prefix), &mark);
  // Only a missing record counts as mark 0. Other errors are passed on, so a failed read is not
  // mistaken for a fresh start.
  if (err && yerror::IDOf(err) != yerror::ErrNoExist.ID) return err;
  return mark;
}

base::Error raiseGenMark(const y42::context::Ptr& ctx, store::Transaction& tx,
                         std::string_view prefix, uint64_t mark) {
  base::Result<uint64_t> have = getGenMark(ctx, tx, prefix);
  if (!have.ok()) return have.error();
  // The mark never goes down: with 7 stored, 5 writes nothing and 9 replaces it. A mark of 0 over
  // a missing record writes nothing either, as the two read the same.
  if (*have >= mark) return base::Error();
  return store::Put(ctx, tx, genMarkKey(prefix), mark);
}

base::Result<std::string> getResMark(const y42::context::Ptr& ctx, store::StoreReader& st) {
  // The marker is stored as Bytes, so this type and the one in setResMark have to change together.
  y42::ydl::Bytes m;
  if (base::Error err = store::Get(ctx, st, resMarkKey(), &m)) return err;
  return std::string(m);
}

base::Error setResMark(const y42::context::Ptr& ctx, store::Transaction& tx,
                       std::string_view marker) {
  return store::Put(ctx, tx, resMarkKey(), y42::ydl::Bytes(std::string(marker)));
}

std::string toRowKey(std::string_view collectionAndRow) {
  // The argument is already a collection and a row joined by a separator, and it goes in
  // unchanged.
  return JoinKeyParts({common::RowPrefix, collectionAndRow});
}

std::string toCollectionPrefixStr(const tsapi::Id& collection) {
  std::string p = y42::tidestore::util::EncodeId(collection);
  // The closing separator ends the collection's part, so the prefix does not match a collection
  // whose encoded id merely begins the same way.
  p.push_back(common::kKeyPartSep);
  return p;
}

// Cuts at the first separator only and keeps later ones, so it gives back what toRowKey was
// handed. An id without a separator is an error, while one with nothing after it gives an empty
// string.
base::Result<std::string> stripFirstKeyPart(const y42::context::Ptr& ctx, std::string_view oid) {
  size_t at = oid.find(common::kKeyPartSep);
  if (at == std::string_view::npos) {
    return yerror::ErrInternal.New(ctx, "invalid object id", std::string(oid));
  }
  return std::string(oid.substr(at + 1));
}

std::string sgOID(const GroupId& gid) { return JoinKeyParts({sgDataPrefix(), gid}); }

base::Result<GroupId> sgID(const y42::context::Ptr& ctx, std::string_view oid) {
  std::vector<std::string> parts = common::SplitKeyParts(oid);
  // Exactly three parts are required, so a data key from sgDataKeyByOID, which carries a version
  // as a fourth, is refused.
  if (parts.size() != 3 || parts[0] != kSyncPrefix || parts[1] != "s") {
    return yerror::ErrInternal.New(ctx, fmt::format("invalid sgoid {}", oid));
  }
  return GroupId(parts[2]);
}

std::string sgDataKeyByOID(std::string_view oid, std::string_view version) {
  return JoinKeyParts({oid, version});
}

base::Result<SgLocalState> getSGIdEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                        const GroupId& gid) {
  SgLocalState ls;
  if (base::Error err = store::Get(ctx, st, JoinKeyParts({sgIdPrefix(), gid}), &ls)) return err;
  return ls;
}

base::Error setSGIdEntry(const y42::context::Ptr& ctx, store::Transaction& tx, const GroupId& gid,
                         const SgLocalState& state) {
  return store::Put(ctx, tx, JoinKeyParts({sgIdPrefix(), gid}), state);
}

base::Result<ifc::Syncgroup> getSGDataEntryByOID(const y42::context::Ptr& ctx,
                                                 store::StoreReader& st, std::string_view oid,
                                                 std::string_view version) {
  ifc::Syncgroup sg;
  if (base::Error err = store::Get(ctx, st, sgDataKeyByOID(oid, version), &sg)) return err;
  return sg;
}

base::Error setSGDataEntryByOID(const y42::context::Ptr& ctx, store::Transaction& tx,
                                std::string_view oid, std::string_view version,
                                const ifc::Syncgroup& sg) {
  return store::Put(ctx, tx, sgDataKeyByOID(oid, version), sg);
}

base::Result<ifc::Syncgroup> getSyncgroupByGid(const y42::context::Ptr& ctx, store::StoreReader& st,
                                               const GroupId& gid) {
  std::string oid = sgOID(gid);
  std::string version;
  // A syncgroup without a head record yields the store's error here, before any data is looked up.
  if (base::Error err = store::Get(ctx, st, JoinKeyParts({dagHeadPrefix(), oid}), &version)) {
    return err;
  }
  return getSGDataEntryByOID(ctx, st, oid, version);
}

// Visits syncgroups until fn answers true. Failures are only logged, so a caller cannot tell a
// complete pass from a partial one.
void forEachSyncgroup(const y42::context::Ptr& ctx, store::StoreReader& st,
                      const std::function<bool(const GroupId&, const ifc::Syncgroup&)>& fn) {
  std::string start = sgIdPrefix();
  start.push_back(common::kKeyPartSep);
  std::string limit = y42::tidestore::util::PrefixRangeLimit(start);
  // The ids are gathered first, so no other read and no call of fn falls between two steps of the
  // scan.
  std::vector<GroupId> gids;
  std::string kbuf;
  auto s = st.Scan(start, limit);
  while (s->Advance()) {
    std::string_view k = s->Key(&kbuf);
    std::string_view gid = k.substr(start.size());
    // An id must be a single part that is not empty; other keys in the range are logged and passed
    // over.
    if (gid.empty() || gid.find(common::kKeyPartSep) != std::string_view::npos) {
      ctx->Errorf("sync: forEachSyncgroup: invalid syncgroup ID %s", std::string(k));
      continue;
    }
    gids.emplace_back(std::string(gid));
  }
  // A scan that breaks off does not end the call: the ids found until then are still visited.
  if (base::Error err = s->Err()) {
    ctx->Errorf("sync: forEachSyncgroup: scan failed: %v", err);
  }
  for (const GroupId& gid : gids) {
    base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx, st, gid);
    // One unreadable syncgroup is skipped so that the rest are still visited.
    if (!sg.ok()) {
      ctx->Errorf("sync: forEachSyncgroup: cannot get syncgroup %s: %v", std::string(gid),
                  sg.error());
      continue;
    }
    if (fn(gid, *sg)) return;
  }
}

void InitTypes() {
  static std::once_flag once;
  // Callers may come repeatedly and from several threads: the first registers the types, and those
  // arriving meanwhile wait until it is done.
  std::call_once(once, [] {
    y42::ydl::NativeInit();
    server::interfaces::Init();
    y42::ydl::Register<SyncData>();
    y42::ydl::Register<DbSyncState>();
    y42::ydl::Register<LocalLogRec>();
    y42::ydl::Register<SgLocalState>();
    y42::ydl::Register<DagNode>();
    y42::ydl::Register<BatchInfo>();
    y42::ydl::Register<PendingObject>();
  });
}

}  // namespace x::ref::services::tidestore::ysync
