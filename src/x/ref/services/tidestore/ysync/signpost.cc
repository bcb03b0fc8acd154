/*
 * Turns the blob references found in row values into location hints and ownership shares in the
 * blob store, and trims those hints for a requester. On the write side processBlobRefs rules out
 * values by type, decodes the rest, collects their references, maps the row's key to syncgroups
 * and hands a signpost per blob to addToBlobSignpost, which merges it with the stored one. On the
 * read side filterSignpost changes just the signpost it is given. The stored records are shared,
 * and addToBlobSignpost takes the blob's lock itself, so processBlobRefs lets go of it before that
 * call.
 */
#include "x/ref/services/tidestore/ysync/signpost.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/fmt.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/ysync/keyed_lock.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/security/access/types.h"
#include "y42/ydl/native.h"
#include "y42/ydl/type.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace ifc = server::interfaces;
namespace ydl = ::y42::ydl;
namespace yerror = ::y42::yerror;

ifc::LocationData peerLocationData(bool isServer, bool isProxy) {
  return ifc::LocationData{.WhenSeen = base::Now(), .IsProxy = isProxy, .IsServer = isServer};
}

bool locationLess(const peerAndLocData& a, const peerAndLocData& b) {
  if (a.locData.IsServer != b.locData.IsServer) return a.locData.IsServer;
  if (a.locData.IsProxy != b.locData.IsProxy) return a.locData.IsProxy;
  // The operands are swapped to put the later time first. Equal hints give false both ways, as
  // std::sort requires.
  return b.locData.WhenSeen < a.locData.WhenSeen;
}

void mergeSignposts(ifc::Signpost* target, const ifc::Signpost& source) {
  target->SgIds.insert(source.SgIds.begin(), source.SgIds.end());
  for (const auto& [peer, loc] : source.Locations) {
    auto it = target->Locations.find(peer);
    if (it == target->Locations.end()) {
      target->Locations.emplace(peer, loc);
    } else if (it->second.WhenSeen < loc.WhenSeen) {
      // The whole hint is replaced, flags included, so a later plain hint also takes away a server
      // mark.
      it->second = loc;
    }
  }
  if (target->Locations.size() <= maxLocationsInSignpost) return;
  std::vector<peerAndLocData> all;
  for (const auto& [peer, loc] : target->Locations) all.push_back({peer, loc});
  std::sort(all.begin(), all.end(), locationLess);
  // With six locations, indexes 4 and 5 are erased from the map; the vector holds copies, so
  // erasing does not disturb it.
  for (size_t i = maxLocationsInSignpost; i < all.size(); ++i) target->Locations.erase(all[i].peer);
}

base::Error addToBlobSignpost(const y42::context::Ptr& ctx, localblobstore::BlobStore& bst,
                              const tsapi::BlobRef& br, const ifc::Signpost& sp) {
  // Held until return, so that no other holder of this lock can change the record between the read
  // and the write.
  keyedLock::Guard g = blobRecordLocks().Lock(&bst, br);
  ifc::Signpost stored;
  if (!bst.GetSignpost(ctx, br, &stored)) {
    mergeSignposts(&stored, sp);
    return bst.SetSignpost(ctx, br, stored);
  }
  return bst.SetSignpost(ctx, br, sp);
}

void filterSignpost(const y42::context::Ptr&, const std::vector<std::string>& names,
                    const syncgroupVisitor& visit, ifc::Signpost* sp) {
  std::set<std::string> keep;
  visit([&](const tsapi::Id&, const GroupId& gid, const ifc::Syncgroup& sg) {
    // Ids that the visit does not reach are left in SgIds, but they vouch for no location.
    if (sp->SgIds.count(gid) == 0) return;
    bool visible =
        !sg.Spec.IsPrivate || isAuthorizedForTag(sg.Spec.Perms, y42::security::access::Read, names);
    if (!visible) sp->SgIds.erase(gid);
    for (const auto& [peer, loc] : sp->Locations) {
      // A server is kept for a listed syncgroup even if that syncgroup is hidden; when no listed
      // syncgroup is visited, servers go too.
      if (loc.IsServer) {
        keep.insert(peer);
        continue;
      }
      auto j = sg.Joiners.find(peer);
      if (j != sg.Joiners.end() && (visible || j->second.BlobDevType == 0)) keep.insert(peer);
    }
  });
  // Erasing waits for the end of the visit, since a later syncgroup may vouch for a peer that an
  // earlier one did not.
  for (auto it = sp->Locations.begin(); it != sp->Locations.end();) {
    it = keep.count(it->first) ? std::next(it) : sp->Locations.erase(it);
  }
}

std::set<tsapi::BlobRef> extractBlobRefs(const ydl::Value& v) {
  std::set<tsapi::BlobRef> refs;
  extractBlobRefsInternal(v, &refs);
  return refs;
}

bool extractBlobRefsInternal(const ydl::Value& v, std::set<tsapi::BlobRef>* refs) {
  if (!v.IsValid()) return false;
  switch (v.Kind()) {
    case ydl::Kind::kAny:
    case ydl::Kind::kOptional:
      // The answer is true whatever is inside, even nothing, because the any in the next element
      // may hold another type; the inner result is ignored.
      extractBlobRefsInternal(v.Elem(), refs);
      return true;
    case ydl::Kind::kString:
      if (v.Type() != ydl::TypeOf<tsapi::BlobRef>()) return false;
      // An empty reference is not recorded, yet true is still returned, as the result speaks of
      // the type.
      if (!v.RawString().empty()) refs->insert(tsapi::BlobRef(v.RawString()));
      return true;
    case ydl::Kind::kArray:
    case ydl::Kind::kList: {
      // Elements share one type: after the first that cannot hold a
      // reference, none can, unless they are held by an any.
      bool found = false;
      for (int64_t i = 0, n = v.Len(); i < n; ++i) {
        if (!extractBlobRefsInternal(v.Index(i), refs)) break;
        found = true;
      }
      return found;
    }
    case ydl::Kind::kSet: {
      bool found = false;
      for (const ydl::Value& k : v.Keys()) {
        if (!extractBlobRefsInternal(k, refs)) break;
        found = true;
      }
      return found;
    }
    case ydl::Kind::kMap: {
      // Keys and values are ruled out separately: for a map from string to BlobRef the first key
      // ends the key side, and the values are still walked.
      bool found = false, keysDone = false, valuesDone = false;
      for (const ydl::Value& k : v.Keys()) {
        if (keysDone && valuesDone) break;
        if (!keysDone) {
          if (extractBlobRefsInternal(k, refs)) {
            found = true;
          } else {
            keysDone = true;
          }
        }
        if (!valuesDone) {
          if (extractBlobRefsInternal(v.MapIndex(k), refs)) {
            found = true;
          } else {
            valuesDone = true;
          }
        }
      }
      return found;
    }
    case ydl::Kind::kStruct: {
      bool found = false;
      for (int64_t i = 0, n = v.Type()->NumField(); i < n; ++i) {
        if (extractBlobRefsInternal(v.StructField(i), refs)) found = true;
      }
      return found;
    }
    case ydl::Kind::kUnion:
      extractBlobRefsInternal(v.UnionField().second, refs);
      return true;
    default:
      return false;
  }
}

namespace {

// Whether a value of type t can hold a blob reference: t reaches an any
// (which may hold one) or the reference type itself.
bool mayHoldBlobRefsUncached(const ydl::Type* t) {
  if (t->ContainsKind(ydl::WalkReachable, ydl::Kind::kAny)) return true;
  return t->ContainsKind(ydl::WalkReachable, ydl::Kind::kString) &&
         t->ContainsType(ydl::WalkReachable, {ydl::TypeOf<tsapi::BlobRef>()});
}

// As above, remembered per thread: the store watcher asks it of every value
// it takes in, and a database's rows have few types. Types are interned and
// immortal, so their addresses stay valid keys.
bool mayHoldBlobRefs(const ydl::Type* t) {
  constexpr size_t kMaxTypes = 1024;
  thread_local std::unordered_map<const ydl::Type*, bool> known;
  auto it = known.find(t);
  if (it != known.end()) return it->second;
  // Emptying the map at the limit bounds its memory and costs nothing but time: the answer depends
  // on the type alone.
  if (known.size() >= kMaxTypes) known.clear();
  bool may = mayHoldBlobRefsUncached(t);
  known.emplace(t, may);
  return may;
}

sgSet syncgroupsOf(std::string_view appKey, const sgPrefixes& prefixes) {
  sgSet out;
  for (const auto& [prefix, sgs] : prefixes) {
    // A key shorter than the prefix yields a shorter piece and does not match. A row under several
    // prefixes gets the union of their syncgroups.
    if (appKey.substr(0, prefix.size()) == prefix) out.insert(sgs.begin(), sgs.end());
  }
  return out;
}

}  // namespace

base::Error processBlobRefs(const y42::context::Ptr& ctx, const blobRefEnv& env,
                            const tsapi::Id& dbId, const std::string& peer, bool isCreator,
                            const sgPrefixes& allSgPrefixes, const sgPrefixes& sharedSgPrefixes,
                            const ifc::LogRecMetadata& md, const y42::yom::RawBytes* value) {
  // Most values cannot hold a reference at all; their type tells, without
  // decoding them.
  const bool none = value == nullptr || (value->Type != nullptr && !mayHoldBlobRefs(value->Type));
  // Then there is nothing to do, nor, unless verbose, to log.
  if (none && !ctx->V(4)) return base::Error();
  const std::string src = tidestoreIdToName(md.Id);
  const std::string& objid = md.ObjId;
  opLog log(ctx, 4, "sync: processBlobRefs: begin: objid %s, peer %s, src %s",
            "sync: processBlobRefs: end: objid %s, peer %s, src %s", objid, peer, src);

  if (none) return base::Error();
  ydl::Value v;
  if (value->ToValue(&v)) return base::Error();
  std::set<tsapi::BlobRef> refs = extractBlobRefs(v);
  if (refs.empty()) return base::Error();

  // The key is looked at only now that a reference was found, so a key without a separator is no
  // error on a value without references.
  size_t sep = objid.find(common::kKeyPartSep);
  if (sep == std::string::npos) {
    return yerror::ErrInternal.New(ctx, base::Sprintf("processBlobRefs: invalid key %q", objid));
  }
  std::string_view appKey = std::string_view(objid).substr(sep + 1);
  sgSet sgs = syncgroupsOf(appKey, allSgPrefixes);
  sgSet shared = syncgroupsOf(appKey, sharedSgPrefixes);

  for (const tsapi::BlobRef& br : refs) {
    ctx->VI(4)->Infof("sync: processBlobRefs: found blobref %v, sgs %v", br, sgs);
    ifc::Signpost sp;
    bool peerIsServer = !env.members.syncgroupsWithServer(dbId, peer, sgs).empty();
    sp.Locations[peer] = peerLocationData(peerIsServer, false);
    bool srcIsServer = peerIsServer;
    if (src != peer) {
      srcIsServer = !env.members.syncgroupsWithServer(dbId, src, sgs).empty();
      sp.Locations[src] = peerLocationData(srcIsServer, false);
    }
    sp.SgIds = sgs;

    bool proxy = false;
    if (!isCreator) {
      // Having the row in {A, B} but sharing only {B} with the peer gives 1 < 2, so this store
      // links the two sides. Comparing sizes relies on the shared syncgroups being among sgs.
      proxy = shared.size() < sgs.size();
    } else {
      ifc::Signpost stored;
      // This guard ends with the block, before addToBlobSignpost locks the same blob.
      keyedLock::Guard g = blobRecordLocks().Lock(&env.bst, br);
      if (!env.bst.GetSignpost(ctx, br, &stored) && !stored.SgIds.empty()) {
        // With {A} stored and the row in {A, B}, B is new to the blob, so this store offers itself
        // as a proxy.
        proxy = std::any_of(sgs.begin(), sgs.end(),
                            [&](const GroupId& g) { return stored.SgIds.count(g) == 0; });
      }
    }
    if (proxy) {
      bool selfIsServer = env.self == peer ? peerIsServer
                          : env.self == src
                              ? srcIsServer
                              : !env.members.syncgroupsWithServer(dbId, env.self, sgs).empty();
      // If self is also the peer or the source, this overwrites its plain entry with one marked as
      // a proxy.
      sp.Locations[env.self] = peerLocationData(selfIsServer, true);
    }
    if (base::Error err = addToBlobSignpost(ctx, env.bst, br, sp)) return err;
  }

  if (!isCreator) return base::Error();
  for (const tsapi::BlobRef& br : refs) {
    {
      // Opening a reader is the test for holding the blob; it is closed again before the lock is
      // taken.
      auto r = env.bst.NewBlobReader(ctx, br);
      if (!r.ok()) continue;  // not held here
      (*r)->Close().IgnoreError();
    }
    keyedLock::Guard g = blobRecordLocks().Lock(&env.bst, br);
    localblobstore::BlobMetadata bmd;
    bool changed = false;
    if (env.bst.GetBlobMetadata(ctx, br, &bmd)) {
      bmd = localblobstore::BlobMetadata();
      bmd.Referenced = bmd.Accessed = base::Now();
      changed = true;
    }
    for (const GroupId& gid : sgs) {
      // emplace leaves an existing count alone: a syncgroup at 1 share stays at 1, and just the
      // missing ones get initialBlobOwnerShares.
      if (bmd.OwnerShares.emplace(gid, initialBlobOwnerShares).second) changed = true;
    }
    if (changed) {
      if (base::Error err = env.bst.SetBlobMetadata(ctx, br, bmd)) return err;
    }
  }
  return base::Error();
}

}  // namespace x::ref::services::tidestore::ysync
