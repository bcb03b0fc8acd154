/*
 * Decides access from permission lists and queues the operations that announce a new syncgroup.
 * Checks of a remote caller go through an authorizer built from the lists, while the check of this
 * process matches its own blessing names against a list directly. The collection check reads
 * stored permissions and runs the single-tag check on each. The bootstrap only adds operations to
 * the transaction it is given, so committing or aborting is left to its caller.
 */
#include "x/ref/services/tidestore/ysync/sg_access.h"

#include <algorithm>
#include <memory>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/watchable/sync_ops.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"
#include "y42/tidestore/util/util.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace access = ::y42::security::access;
namespace security = ::y42::security;
namespace yerror = ::y42::yerror;

base::Error authorize(const y42::context::Ptr& ctx, const security::Call& call,
                      const server::interfaces::Syncgroup& sg) {
  // The authorizer gets its own copy of the permissions, so it does not depend on the lifetime of
  // sg.
  auto authz = access::TypicalTagTypePermissionsAuthorizer(
      std::make_shared<const access::Permissions>(sg.Spec.Perms));
  if (base::Error err = authz->Authorize(ctx, call)) {
    return yerror::ErrNoAccess.New(ctx, err);
  }
  return base::Error();
}

base::Error authorizeForTag(const y42::context::Ptr& ctx, const security::Call& call,
                            const access::Permissions& perms, std::string_view tag) {
  security::CallParams p;
  p.Copy(call);
  // Set after Copy so that this one tag replaces those copied from the call; the caller's own call
  // object stays unchanged.
  p.MethodTags = {y42::ydl::StringValue(access::TypicalTagType(), std::string(tag))};
  std::shared_ptr<const security::Call> tagged = security::NewCall(std::move(p));
  auto authz = access::TypicalTagTypePermissionsAuthorizer(
      std::make_shared<const access::Permissions>(perms));
  if (base::Error err = authz->Authorize(ctx, *tagged)) {
    return yerror::ErrNoAccess.New(ctx, err);
  }
  return base::Error();
}

bool isAuthorizedForTag(const access::Permissions& perms, std::string_view tag,
                        const std::vector<std::string>& names) {
  // A tag without a list refuses everyone, whatever names are passed.
  auto it = perms.find(std::string(tag));
  return it != perms.end() && it->second.Includes(names);
}

bool syncgroupAdmin(const y42::context::Ptr& ctx, const access::Permissions& perms) {
  std::shared_ptr<security::Principal> p = y42::GetPrincipal(ctx);
  if (!p) return false;
  std::vector<std::string> names;
  // Names are pooled across all peer patterns, so a blessing kept for any one peer is enough to
  // match the list.
  for (const auto& [pattern, blessings] : p->BlessingStore()->PeerBlessings()) {
    for (std::string& n : security::BlessingNames(*p, blessings)) names.push_back(std::move(n));
  }
  return isAuthorizedForTag(perms, access::Admin, names);
}

base::Error checkCollectionsReadable(const y42::context::Ptr& ctx, const security::Call* sec,
                                     store::StoreReader& st,
                                     const std::vector<tsapi::Id>& collections) {
  for (const tsapi::Id& c : collections) {
    server::interfaces::CollectionPerms perms;
    std::string key = common::JoinKeyParts(
        {common::CollectionPermsPrefix, y42::tidestore::util::EncodeId(c), ""});
    base::Error err = store::Get(ctx, st, key, &perms);
    if (err && yerror::IDOf(err) == yerror::ErrNoExist.ID) continue;  // nothing to share yet
    if (err) return err;
    // Tested only once stored permissions are found: a null sec still succeeds when the list is
    // empty or none of its collections are stored.
    if (!sec) return yerror::ErrNoAccess.New(ctx, "no security call");
    if (base::Error err = authorizeForTag(ctx, *sec, perms.GetPerms(), access::Read)) return err;
  }
  return base::Error();
}

base::Error bootstrapSyncgroup(const y42::context::Ptr& ctx, store::watchable::Transaction& tx,
                               const GroupId& gid, const std::vector<tsapi::Id>& collections) {
  if (collections.empty()) return yerror::ErrInternal.New(ctx, "no collections specified");
  const store::watchable::Options& opts = tx.St()->options();
  // Without managed prefixes the scan loops below would run zero times and report success with no
  // snapshot recorded.
  if (!opts.ManagedPrefixes || opts.ManagedPrefixes->empty()) {
    return yerror::ErrInternal.New(ctx, "store has no managed prefixes");
  }
  std::vector<std::string> prefixes;
  for (const tsapi::Id& c : collections) {
    // The closing separator ends the id, so a collection whose encoded id is "ab" is not matched
    // by the prefix for "a".
    prefixes.push_back(y42::tidestore::util::EncodeId(c) + common::kKeyPartSep);
  }
  if (base::Error err = watchable::AddSyncgroupOp(ctx, tx, gid, prefixes, false)) return err;
  // One scan runs per pair: 2 managed prefixes and 3 collections give 6 scans. An error returns at
  // once and leaves the operations already added in tx.
  for (const std::string& mp : *opts.ManagedPrefixes) {
    for (const std::string& cp : prefixes) {
      std::string start = common::JoinKeyParts({common::VersionPrefix, mp, cp});
      std::string limit = start;
      limit.push_back('\xff');  // every key that begins with start
      std::shared_ptr<store::Stream> s = tx.Scan(start, limit);
      std::string kb, vb;
      while (s->Advance()) {
        // Dropping the leading version part leaves a key that starts at the managed prefix.
        std::string key(common::StripFirstKeyPartOrDie(s->Key(&kb)));
        if (base::Error err = watchable::AddSyncSnapshotOp(ctx, tx, key, s->Value(&vb))) {
          s->Cancel();
          return err;
        }
      }
      // Advance also returns false on failure, so this tells a broken scan from a finished one.
      if (base::Error err = s->Err()) return err;
    }
  }
  return base::Error();
}

base::Error namesAuthorizer::Authorize(const y42::context::Ptr& ctx,
                                       const y42::security::Call& call) const {
  std::vector<std::string> names = y42::security::RemoteBlessingNames(ctx, &call).first;
  ctx->VI(4)->Infof("sync: Authorize: names %v", names);
  // Extra names do no harm: with A and B expected, a peer presenting A, B and C passes, while one
  // presenting only A is refused.
  for (const std::string& want : expNames_) {
    if (std::find(names.begin(), names.end(), want) == names.end()) {
      return yerror::ErrInternal.New(ctx, "server blessings changed");
    }
  }
  ctx->VI(4)->Infof("sync: Authorize: remote peer allowed");
  return base::Error();
}

}  // namespace x::ref::services::tidestore::ysync
