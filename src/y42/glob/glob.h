// Glob patterns over "/"-separated names: one element matcher per name
// element, with shell-style wildcards inside an element and an optional
// recursive tail ("..." or the restricted "***") that matches any number of
// further elements, zero included.
//
//   base::Result<glob::Glob> g = glob::Parse("a/b*/...");
//   if (!g.ok()) return g.error();
//   if (g->Head().Match("a")) Walk(child, g->Tail());
//
// Parsed globs and elements are immutable and may be shared between threads;
// Tail and SplitFixedElements make new globs over the same elements.
#ifndef Y42_GLOB_GLOB_H_
#define Y42_GLOB_GLOB_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace y42::glob {

class Glob;
base::Result<Glob> Parse(std::string_view pattern);

// One pattern element. Parsed elements hold a non-empty, validated pattern;
// only Glob::Head makes the two special elements that match every name or
// none.
class Element {
 public:
  // Whether the whole name element matches. A pattern that turns out
  // malformed while matching (an empty class, a range without an upper end)
  // matches nothing.
  bool Match(std::string_view name) const;

  // The literal prefix of the pattern with its escapes removed, and whether
  // the whole element is literal.
  std::pair<std::string, bool> FixedPrefix() const;

  const std::string& pattern() const { return pattern_; }
  bool always_match() const { return always_match_; }
  bool never_match() const { return never_match_; }

 private:
  friend class Glob;
  friend base::Result<Glob> Parse(std::string_view pattern);

  Element(std::string pattern, bool always_match, bool never_match)
      : pattern_(std::move(pattern)), always_match_(always_match), never_match_(never_match) {}

  std::string pattern_;
  bool always_match_ = false;
  bool never_match_ = false;
};

// A parsed pattern. The default glob has no elements and is not recursive:
// it matches only the starting point itself.
class Glob {
 public:
  Glob() = default;

  // The number of elements.
  size_t Len() const { return elems_ ? elems_->size() - start_ : 0; }
  // True when there are no elements and the glob is not recursive.
  bool Empty() const { return Len() == 0 && !recursive_; }
  bool Recursive() const { return recursive_; }
  // Set with Recursive when the tail is "***": a walker that honours it stops
  // recursing at servers that are not mount tables once no elements are left.
  bool Restricted() const { return restricted_; }

  // The first element; without elements, one that matches every name when the
  // glob is recursive and none otherwise.
  Element Head() const;
  // The glob without its first element, with the same flags.
  Glob Tail() const;

  // The wholly literal leading elements as texts, and the glob after them.
  std::pair<std::vector<std::string>, Glob> SplitFixedElements() const;

  // The pattern as text, cleaned lexically as a slash-separated path.
  std::string String() const;

 private:
  friend base::Result<Glob> Parse(std::string_view pattern);

  Glob(std::shared_ptr<const std::vector<Element>> elems, size_t start, bool recursive,
       bool restricted)
      : elems_(std::move(elems)), start_(start), recursive_(recursive), restricted_(restricted) {}

  // Shared by every glob derived from one parse; elements from start_ on.
  std::shared_ptr<const std::vector<Element>> elems_;
  size_t start_ = 0;
  bool recursive_ = false;
  bool restricted_ = false;
};

// Parses a pattern. A leading "/", an empty element, a trailing escape and an
// unclosed class all fail with the bad-pattern error (base::ErrBadPattern(),
// text "syntax error in pattern"). The empty pattern gives the empty glob.
base::Result<Glob> Parse(std::string_view pattern);

}  // namespace y42::glob

#endif  // Y42_GLOB_GLOB_H_
