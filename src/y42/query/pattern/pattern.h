// LIKE patterns: '%' stands for any run of characters, '_' for exactly one,
// the escape character makes the next '%', '_' or escape character literal,
// and every other character stands for itself. A pattern compiles to a
// regular expression anchored at both ends, and reports its fixed prefix
// (the literal text before the first wildcard).
//
//   base::Result<std::shared_ptr<const pattern::Pattern>> p =
//       pattern::ParseWithEscapeChar("ab!%c%", U'!');
//   (*p)->MatchString("ab%cdef");          // true
//   auto [prefix, no_wildcards] = (*p)->FixedPrefix();  // "ab%c", false
//
// Text is read as UTF-8; a byte that is not valid UTF-8 reads as U+FFFD, in
// patterns and in matched strings alike. Neither wildcard matches a line
// feed. Patterns are immutable and may be shared between threads.
#ifndef Y42_QUERY_PATTERN_PATTERN_H_
#define Y42_QUERY_PATTERN_PATTERN_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace y42::query::pattern {

// Their English formats are in pattern.cc; Init registers them in this order.
extern const yerror::ErrorDef<> ErrIllegalEscapeChar;
extern const yerror::ErrorDef<std::string> ErrInvalidEscape;

inline base::Error NewErrIllegalEscapeChar(const context::Ptr& ctx) {
  return ErrIllegalEscapeChar.New(ctx);
}
inline base::Error NewErrInvalidEscape(const context::Ptr& ctx, std::string_view escaped) {
  return ErrInvalidEscape.New(ctx, escaped);
}

class Pattern {
 public:
  Pattern(std::unique_ptr<re2::RE2> regex, std::string fixed_prefix, bool no_wildcards);
  ~Pattern();

  // Whether the whole of s matches.
  bool MatchString(std::string_view s) const;
  // The fixed prefix and whether the pattern has no wildcard.
  std::pair<std::string, bool> FixedPrefix() const { return {fixedPrefix_, noWildcards_}; }
  // The regular expression text, e.g. "^a.*?b.c$".
  const std::string& Expression() const;

 private:
  std::unique_ptr<re2::RE2> regex_;
  std::string fixedPrefix_;
  bool noWildcards_;
};

// ParseWithEscapeChar with the backslash.
base::Result<std::shared_ptr<const Pattern>> Parse(std::string_view pattern);
// escChar 0 means no escape character. '%' or '_' as escape character fails
// with IllegalEscapeChar; a bad or final escape with InvalidEscape.
base::Result<std::shared_ptr<const Pattern>> ParseWithEscapeChar(std::string_view pattern,
                                                                 char32_t escChar);

// Registers the two errors; once per process, thread-safe.
void Init();

}  // namespace y42::query::pattern

#endif  // Y42_QUERY_PATTERN_PATTERN_H_
