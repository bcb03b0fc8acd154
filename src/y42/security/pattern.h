// Blessing patterns (the class is in types.h): validity, matching, the
// non-extendable and prefix forms, and the pattern element of object names.
//
//   BlessingPattern("alice").MatchedBy({"alice:phone"})   // true
//   BlessingPattern("alice:$").MatchedBy({"alice:phone"}) // false
//   BlessingPattern("...").MatchedBy({})                  // true
//   SplitPatternName("__(alice)/x")                        // {"alice", "x"}
//
// Patterns are validated when they are matched, never when they are read:
// an invalid pattern simply matches nothing.
#ifndef Y42_SECURITY_PATTERN_H_
#define Y42_SECURITY_PATTERN_H_

#include <string>
#include <string_view>
#include <utility>

#include "y42/security/types.h"

namespace y42::security {

inline constexpr std::string_view AllPrincipals = "...";
inline constexpr std::string_view ChainSeparator = ":";
inline constexpr std::string_view NoExtension = "$";

// The text before the first ":" and the text after it.
std::pair<std::string_view, std::string_view> splitBlessing(std::string_view blessing);

// The pattern of an object name "__(pattern)/rest" (after the address of a
// rooted name) and the name without that element; otherwise the empty
// pattern and the name unchanged.
std::pair<BlessingPattern, std::string> SplitPatternName(std::string_view name);

}  // namespace y42::security

#endif  // Y42_SECURITY_PATTERN_H_
