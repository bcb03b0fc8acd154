// security::BlessingPattern alone: the record that access lists and other
// schema records hold, without the rest of the security records (types.h).
//
//   security::BlessingPattern p("alice:...");
//   p.MatchedBy("alice:phone");  // true
#ifndef Y42_SECURITY_BLESSING_PATTERN_H_
#define Y42_SECURITY_BLESSING_PATTERN_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "y42/ydl/record.h"

namespace y42::security {

// A blessing name used as a pattern (pattern.h has its operations).
class BlessingPattern : public std::string {
 public:
  using std::string::string;
  BlessingPattern(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit
  // Whether any of the names matches the pattern; an invalid pattern
  // matches nothing, "..." everything (the empty list included).
  bool MatchedBy(const std::vector<std::string>& names) const;
  bool MatchedBy(std::string_view name) const;
  bool IsValid() const;
  BlessingPattern MakeNonExtendable() const;
  std::vector<BlessingPattern> PrefixPatterns() const;
  YDL_NAMED(BlessingPattern, "yx/y42/security.BlessingPattern", std::string)
};

}  // namespace y42::security

#endif  // Y42_SECURITY_BLESSING_PATTERN_H_
