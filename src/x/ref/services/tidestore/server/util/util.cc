/*
 * Authorizes callers against stored permissions, compares record versions as text and lists an
 * object's children for glob. The three Authorize overloads form a chain: plain permissions are
 * moved into shared ones, those are wrapped in an authorizer, and the last overload runs it and
 * turns a refusal into NoAccess. All four public listing functions end in one scan loop, which
 * differs only in how a name is cut from its key and whether it is escaped. Nothing here outlives
 * a call; store reads go through the caller's snapshot or transaction.
 */
#include "x/ref/services/tidestore/server/util/util.h"

#include <utility>

#include "x/ref/services/tidestore/common/keys.h"
#include "y42/naming/glob_reply.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server::util {

namespace yerror = ::y42::yerror;
namespace nameutil = ::y42::tidestore::util;

namespace internal {

base::Error Authorize(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      access::Permissions perms) {
  return Authorize(ctx, call, std::make_shared<const access::Permissions>(std::move(perms)));
}

base::Error Authorize(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      access::PermissionsPtr perms) {
  // The dereferenced temporary lives until this whole return expression ends, so the reference
  // stays valid during the check.
  return Authorize(ctx, call, *access::TypicalTagTypePermissionsAuthorizer(std::move(perms)));
}

base::Error Authorize(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      const y42::security::Authorizer& authz) {
  if (base::Error err = authz.Authorize(ctx, call)) {
    return yerror::New(yerror::ErrNoAccess, ctx, err);
  }
  return base::Error();
}

}  // namespace internal

base::Result<bool> ErrorToExists(const base::Error& err) {
  if (!err) return true;
  yerror::ID id = yerror::IDOf(err);
  // A refusal answers the same as a missing record, so a caller without access does not learn from
  // the result that the object is there.
  if (id == yerror::ErrNoExist.ID || id == yerror::ErrNoAccess.ID ||
      id == yerror::ErrNoExistOrNoAccess.ID) {
    return false;
  }
  return err;
}

std::string FormatVersion(uint64_t version) { return std::to_string(version); }

base::Error CheckVersion(const y42::context::Ptr& ctx, std::string_view presented,
                         uint64_t actual) {
  // Compares text and never parses the presented version, so malformed input is simply a mismatch.
  if (presented.empty() || presented == FormatVersion(actual)) return base::Error();
  return yerror::NewErrBadVersion(ctx);
}

namespace {

// The listing of both forms: raw names (escaped here, the prefix unescaped
// to scan) or names stored escaped (the second key part, used as they are).
base::Error globChildren(const y42::context::Ptr& ctx, GlobChildrenSender& sender,
                         const y42::glob::Element& matcher, store::SnapshotOrTransaction& sntx,
                         std::string_view prefix, bool stored_escaped) {
  std::string fixed = matcher.FixedPrefix().first;
  if (!stored_escaped) {
    base::Result<std::string> unescaped = nameutil::Decode(fixed);
    if (!unescaped.ok()) return yerror::New(yerror::ErrBadArg, ctx, unescaped.error());
    // Raw names are stored unescaped, so the scan bounds must be too: the pattern "a%2F*" scans
    // for names beginning "a/".
    fixed = std::move(*unescaped);
  }
  auto [start, limit] = common::ScanPrefixArgs(prefix, fixed);
  std::shared_ptr<store::Stream> s = sntx.Scan(start, limit);
  std::string keyBuf;
  while (s->Advance()) {
    std::string_view key = s->Key(&keyBuf);
    std::string name;
    if (stored_escaped) {
      // Skips the prefix and its separator, then stops at the next separator. With prefix "c" and
      // key "c", 0xFE, Id, 0xFE, the name is Id; without a further separator, find gives npos and
      // the whole rest is taken.
      std::string_view rest = key.substr(prefix.size() + 1);
      name = rest.substr(0, rest.find(common::kKeyPartSep));
    } else {
      // Takes the last key part, so "d", 0xFE, "x", 0xFE, "y" yields "y". Escaping comes before
      // the match because patterns are written against escaped names.
      size_t sep = key.rfind(common::kKeyPartSep);
      name = nameutil::Encode(sep == std::string_view::npos ? key : key.substr(sep + 1));
    }
    // The scan only narrows by the fixed prefix; the rest of the pattern is decided here.
    if (!matcher.Match(name)) continue;
    if (base::Error err = sender.SendName(name)) {
      s->Cancel();
      return err;
    }
  }
  // Advance also returns false on failure, so only Err tells a broken scan from a finished one.
  // Names already sent stand.
  if (base::Error err = s->Err()) sender.SendError("", err).IgnoreError();
  return base::Error();
}

}  // namespace

base::Error GlobChildren(const y42::context::Ptr& ctx, GlobChildrenSender& sender,
                         const y42::glob::Element& matcher, store::SnapshotOrTransaction& sntx,
                         std::string_view prefix) {
  return globChildren(ctx, sender, matcher, sntx, prefix, false);
}

base::Error GlobEncodedChildren(const y42::context::Ptr& ctx, GlobChildrenSender& sender,
                                const y42::glob::Element& matcher,
                                store::SnapshotOrTransaction& sntx, std::string_view prefix) {
  return globChildren(ctx, sender, matcher, sntx, prefix, true);
}

namespace {
// Sends a glob-children call's replies: a child's name, or a glob error.
class callSender final : public GlobChildrenSender {
 public:
  explicit callSender(y42::rpc::GlobChildrenServerCall& call) : call_(call) {}
  base::Error SendName(std::string_view name) override {
    return call_.SendStream().Send(
        y42::naming::GlobChildrenReply(y42::naming::GlobChildrenReplyName{std::string(name)}));
  }
  base::Error SendError(std::string_view name, const base::Error& err) override {
    return call_.SendStream().Send(y42::naming::GlobChildrenReply(
        y42::naming::GlobChildrenReplyError{y42::naming::GlobError{std::string(name), err}}));
  }

 private:
  // Borrowed: the call must outlive the sender, which the wrappers below ensure by keeping the
  // sender on their own stack.
  y42::rpc::GlobChildrenServerCall& call_;
};
}  // namespace

base::Error GlobChildren(const y42::context::Ptr& ctx, y42::rpc::GlobChildrenServerCall& call,
                         const y42::glob::Element& matcher, store::SnapshotOrTransaction& sntx,
                         std::string_view prefix) {
  callSender sender(call);
  return GlobChildren(ctx, sender, matcher, sntx, prefix);
}

base::Error GlobEncodedChildren(const y42::context::Ptr& ctx,
                                y42::rpc::GlobChildrenServerCall& call,
                                const y42::glob::Element& matcher,
                                store::SnapshotOrTransaction& sntx, std::string_view prefix) {
  callSender sender(call);
  return GlobEncodedChildren(ctx, sender, matcher, sntx, prefix);
}

}  // namespace x::ref::services::tidestore::server::util
