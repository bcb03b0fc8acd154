#include "x/ref/services/tidestore/server/util/util.h"

#include <utility>

#include "x/ref/services/tidestore/common/keys.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server::util {

namespace yerror = ::y42::yerror;
namespace nameutil = ::y42::tidestore::util;

namespace internal {

base::Error Authorize(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      access::Permissions perms) {
  auto authz = access::TypicalTagTypePermissionsAuthorizer(
      std::make_shared<const access::Permissions>(std::move(perms)));
  if (base::Error err = authz->Authorize(ctx, call)) {
    return yerror::New(yerror::ErrNoAccess, ctx, err);
  }
  return base::Error();
}

}  // namespace internal

base::Result<bool> ErrorToExists(const base::Error& err) {
  if (!err) return true;
  yerror::ID id = yerror::IDOf(err);
  if (id == yerror::ErrNoExist.ID || id == yerror::ErrNoAccess.ID ||
      id == yerror::ErrNoExistOrNoAccess.ID) {
    return false;
  }
  return err;
}

std::string FormatVersion(uint64_t version) { return std::to_string(version); }

base::Error CheckVersion(const y42::context::Ptr& ctx, std::string_view presented,
                         uint64_t actual) {
  if (presented.empty() || presented == FormatVersion(actual)) return base::Error();
  return yerror::NewErrBadVersion(ctx);
}

base::Error GlobChildren(const y42::context::Ptr& ctx, GlobChildrenSender& sender,
                         const y42::glob::Element& matcher, store::SnapshotOrTransaction& sntx,
                         std::string_view prefix) {
  base::Result<std::string> unescaped = nameutil::Decode(matcher.FixedPrefix().first);
  if (!unescaped.ok()) return yerror::New(yerror::ErrBadArg, ctx, unescaped.error());
  auto [start, limit] = common::ScanPrefixArgs(prefix, *unescaped);
  std::shared_ptr<store::Stream> s = sntx.Scan(start, limit);
  std::string keyBuf;
  while (s->Advance()) {
    std::string_view key = s->Key(&keyBuf);
    size_t sep = key.rfind(common::kKeyPartSep);
    std::string name = nameutil::Encode(sep == std::string_view::npos ? key : key.substr(sep + 1));
    if (!matcher.Match(name)) continue;
    if (base::Error err = sender.SendName(name)) {
      s->Cancel();
      return err;
    }
  }
  if (base::Error err = s->Err()) sender.SendError("", err).IgnoreError();
  return base::Error();
}

}  // namespace x::ref::services::tidestore::server::util
