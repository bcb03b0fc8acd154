// Path-style glob matching of one name against one pattern.
//
//   pattern:  { term }
//   term:     '*'         any run of characters other than '/'
//             '?'         one character (UTF-8), not '/'
//             '[' [ '^' ] { range } ']'   one character of the class
//                                         ('^' negates it; '!' is an
//                                         ordinary character)
//             c           the character c (c != '*', '?', '\\', '[')
//             '\\' c      the character c
//   range:    c           (c != '\\', '-', ']')
//             '\\' c
//             lo '-' hi   lo <= c <= hi
//
// The pattern must match the whole name. A malformed pattern (an unclosed
// class, an empty class, a trailing backslash, a range without an end) is the
// error "syntax error in pattern", wherever in the pattern the fault lies,
// even past the point where matching failed. Callers that filter names treat
// that error as "matches nothing".
#ifndef BASE_GLOB_H_
#define BASE_GLOB_H_

#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {

// Whether `name` matches `pattern`, or the bad-pattern error.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// The process-wide bad-pattern error, text "syntax error in pattern",
// compared by identity.
inline const SingletonError ErrBadPattern{"syntax error in pattern"};

}  // namespace base

#endif  // BASE_GLOB_H_
