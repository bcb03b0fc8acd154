// The schema records of access control: the access tag, access lists and
// permissions (access lists by tag), apart from the authorizers, the JSON
// form and the errors (access.h). A header that only holds or passes
// permissions includes this one.
//
//   access::Permissions perms;
//   perms.Add("alice", {"Read", "Write"}).Blacklist("alice:guest", {"Read"});
//
// A permissions map is plain data; authorizers hold it as an immutable
// shared value (PermissionsPtr).
#ifndef Y42_SECURITY_ACCESS_TYPES_H_
#define Y42_SECURITY_ACCESS_TYPES_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/security/blessing_pattern.h"
#include "y42/ydl/record.h"

namespace y42::security {
class Call;
class Principal;
}  // namespace y42::security

namespace y42::security::access {

// An access tag, attached to methods as a method tag.
class Tag : public std::string {
 public:
  using std::string::string;
  Tag(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit, as a string
  YDL_NAMED(Tag, "yx/y42/security/access.Tag", std::string)
};

// The typical tags (access_records.cc): a constant built in every file that
// included this header would compile std::string's constructor in each.
extern const Tag Admin;
extern const Tag Read;
extern const Tag Write;
extern const Tag Debug;
extern const Tag Resolve;

struct AccessList {
  std::vector<BlessingPattern> In;
  std::vector<std::string> NotIn;

  // Admits names when, with every name some NotIn entry matches removed, some
  // In pattern matches what is left ("..." matches even nothing).
  bool Includes(const std::vector<std::string>& names) const;
  base::Error Authorize(const context::Ptr& ctx, const Call& call) const;
  // Nil when principal can enforce the list: no "..." beside other entries,
  // every In pattern valid and under a recognized root.
  base::Error Enforceable(const context::Ptr& ctx, const Principal& principal) const;

  YDL_RECORD(AccessList, "yx/y42/security/access.AccessList", In, NotIn)
};

class Permissions : public std::map<std::string, AccessList> {
 public:
  using std::map<std::string, AccessList>::map;

  // Each edits this map and returns it.
  Permissions& Add(const BlessingPattern& pattern, const std::vector<std::string>& tags);
  Permissions& Blacklist(const std::string& blessing, const std::vector<std::string>& tags);
  // No tags: every tag the map holds.
  Permissions& Clear(const std::string& blessingOrPattern, const std::vector<std::string>& tags);
  // Removes duplicates and sorts both lists of every tag.
  Permissions& Normalize();
  Permissions Copy() const;

  YDL_NAMED(Permissions, "yx/y42/security/access.Permissions", std::map<std::string, AccessList>)
};

using PermissionsPtr = std::shared_ptr<const Permissions>;

}  // namespace y42::security::access

#endif  // Y42_SECURITY_ACCESS_TYPES_H_
