// The permissions record that SyncgroupSpec carries, in the schema form of
// the access module ("yx/y42/security/access.Permissions"), which this
// module cannot reach yet. It holds the wire form only; once the access
// module is linked beside this one, types.h names access::Permissions instead
// and this file goes.
#ifndef Y42_SERVICES_TIDESTORE_ACCESS_STANDIN_H_
#define Y42_SERVICES_TIDESTORE_ACCESS_STANDIN_H_

#include <map>
#include <string>
#include <vector>

#include "y42/ydl/record.h"

namespace y42::services::tidestore::standin {

class BlessingPattern : public std::string {
 public:
  using std::string::string;
  BlessingPattern(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit
  YDL_NAMED(BlessingPattern, "yx/y42/security.BlessingPattern", std::string)
};

struct AccessList {
  std::vector<BlessingPattern> In;
  std::vector<std::string> NotIn;
  YDL_RECORD(AccessList, "yx/y42/security/access.AccessList", In, NotIn)
};

class Permissions : public std::map<std::string, AccessList> {
 public:
  using std::map<std::string, AccessList>::map;
  YDL_NAMED(Permissions, "yx/y42/security/access.Permissions", std::map<std::string, AccessList>)
};

}  // namespace y42::services::tidestore::standin

#endif  // Y42_SERVICES_TIDESTORE_ACCESS_STANDIN_H_
