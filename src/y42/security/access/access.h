// Access lists grouped by access tag (permissions), their JSON text form and
// the authorizers built on them. The records themselves are in types.h.
//
//   access::Permissions perms;
//   perms.Add("alice", {"Read", "Write"}).Blacklist("alice:guest", {"Read"});
//   auto shared = std::make_shared<const access::Permissions>(std::move(perms));
//   auto authz = access::TypicalTagTypePermissionsAuthorizer(shared);
//   base::Error err = authz->Authorize(ctx, call);   // by the method's access tag
//
//   std::string json;
//   access::WritePermissions(&json, shared.get());   // {"Read":{"In":["alice"],...}}
//
// A permissions map is plain data. Authorizers hold it as an immutable shared
// value: whoever wants to change permissions edits a copy and builds a new
// authorizer, so that an authorizer in use never sees its map change. For
// the same reason WritePermissions normalises a copy, not the caller's map.
// An absent map (a null pointer) differs from an empty one only in JSON
// (null versus {}).
#ifndef Y42_SECURITY_ACCESS_ACCESS_H_
#define Y42_SECURITY_ACCESS_ACCESS_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "y42/context/context_fwd.h"
#include "y42/security/access/types.h"
#include "y42/security/types.h"
#include "y42/ydl/record.h"
#include "y42/yerror/yerror_fwd.h"

namespace y42::security {
class Authorizer;
}  // namespace y42::security

namespace y42::security::access {

// The type of Tag.
const ydl::Type* TypicalTagType();

// Appends the compact JSON of a normalised copy of perms (null when absent)
// and a line feed.
void WritePermissions(std::string* out, const Permissions* perms);
// Reads one JSON value from the front of json; bytes after it are ignored.
// null gives an absent map (nullptr). Errors are the JSON reader's.
base::Result<PermissionsPtr> ReadPermissions(std::string_view json);

// Authorizers deciding by the method's single tag of tagType (kind string).
base::Result<std::shared_ptr<const Authorizer>> PermissionsAuthorizer(PermissionsPtr perms,
                                                                      const ydl::Type* tagType);
std::shared_ptr<const Authorizer> TypicalTagTypePermissionsAuthorizer(PermissionsPtr perms);
// Reads the file anew at every call.
base::Result<std::shared_ptr<const Authorizer>> PermissionsAuthorizerFromFile(
    std::string filename, const ydl::Type* tagType);

// The caveat kind met by calls whose method carries one of its tags.
const CaveatDescriptor& AccessTagCaveat();

// "yx/y42/security/access." and the name, every action NoRetry.
extern const yerror::ErrorDef<> TooBig;
extern const yerror::ErrorDef<std::vector<std::string>, std::vector<RejectedBlessing>, std::string>
    NoPermissions;
extern const yerror::ErrorDef<std::vector<std::string>, std::vector<RejectedBlessing>>
    AccessListMatch;
extern const yerror::ErrorDef<std::vector<std::string>> UnenforceablePatterns;
extern const yerror::ErrorDef<> InvalidOpenAccessList;
extern const yerror::ErrorDef<std::vector<std::string>, std::vector<std::string>>
    AccessTagCaveatValidation;
extern const yerror::ErrorDef<std::string, std::string> errTagNeedsString;
extern const yerror::ErrorDef<std::string, std::string, std::string> errNoMethodTags;
extern const yerror::ErrorDef<std::string, std::string, std::string, std::vector<std::string>>
    errMultipleMethodTags;
extern const yerror::ErrorDef<base::Error> errCantReadPermissionsFromFile;

base::Error NewErrNoPermissions(const context::Ptr& ctx, const std::vector<std::string>& valid,
                                const std::vector<RejectedBlessing>& rejected,
                                const std::string& tag);
base::Error NewErrAccessListMatch(const context::Ptr& ctx, const std::vector<std::string>& valid,
                                  const std::vector<RejectedBlessing>& rejected);
base::Error NewErrUnenforceablePatterns(const context::Ptr& ctx,
                                        const std::vector<BlessingPattern>& rejected);
base::Error NewErrInvalidOpenAccessList(const context::Ptr& ctx);
base::Error NewErrAccessTagCaveatValidation(const context::Ptr& ctx,
                                            const std::vector<std::string>& methodTags,
                                            const std::vector<Tag>& caveatTags);

// Module start-up, after the security module's. Idempotent.
void Init();

}  // namespace y42::security::access

#endif  // Y42_SECURITY_ACCESS_ACCESS_H_
