/*
 * Splits a slash-separated pattern into elements and matches names against them one element at a
 * time. Parse checks the pieces and puts them in one vector, which every glob derived from that
 * parse shares. A walker alternates Head and Tail; Tail only moves a start index, so no element is
 * copied or changed. The recursive flags travel with each derived glob and decide what Head gives
 * once the elements are used up.
 */
#include "y42/glob/glob.h"

#include "base/glob.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace y42::glob {
namespace {

// The cheap check Parse makes: not empty, no pending escape, no open class.
// Other malformed classes pass here and then match nothing.
bool ValidElement(std::string_view p) {
  // Doubled and trailing slashes end here: "a//b" and "a/" both split into an empty piece.
  if (p.empty()) return false;
  bool escaped = false;
  bool in_class = false;
  for (char c : p) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    }
  }
  return !escaped && !in_class;
}

}  // namespace

bool Element::Match(std::string_view name) const {
  if (never_match_) return false;
  if (always_match_) return true;
  // A pattern that Parse let through but that is malformed matches nothing.
  base::Result<bool> m = base::GlobMatch(pattern_, name);
  return m.ok() && *m;
}

// Decodes rune by rune and stops at the first unescaped wildcard. The pattern ab\*c gives "ab*c"
// and true, while ab*c gives "ab" and false.
std::pair<std::string, bool> Element::FixedPrefix() const {
  if (never_match_) return {"", true};
  if (always_match_) return {"", false};
  std::string prefix;
  bool escaped = false;
  std::string_view p = pattern_;
  while (!p.empty()) {
    auto [r, n, ok] = base::DecodeRune(p);
    p.remove_prefix(static_cast<size_t>(n));
    if (escaped) {
      base::AppendRune(&prefix, r);
      escaped = false;
      continue;
    }
    if (r == '\\') {
      escaped = true;
    } else if (r == '*' || r == '?' || r == '[') {
      return {prefix, false};
    } else {
      base::AppendRune(&prefix, r);
    }
  }
  return {prefix, true};
}

Element Glob::Head() const {
  // Exactly one of the two flags is set, so the empty pattern text never reaches GlobMatch.
  if (Len() == 0) return Element("", recursive_, !recursive_);
  return (*elems_)[start_];
}

Glob Glob::Tail() const {
  // A used-up glob is its own tail, so callers may go on taking tails without start_ running past
  // the vector.
  if (Len() <= 1) return Glob(nullptr, 0, recursive_, restricted_);
  return Glob(elems_, start_ + 1, recursive_, restricted_);
}

std::pair<std::vector<std::string>, Glob> Glob::SplitFixedElements() const {
  std::vector<std::string> prefix;
  Glob tail = *this;
  // The length test is what ends the loop for a literal pattern: the head of an empty,
  // non-recursive glob also reports itself as fixed.
  while (tail.Len() > 0) {
    auto [text, fixed] = tail.Head().FixedPrefix();
    if (!fixed) break;
    prefix.push_back(std::move(text));
    tail = tail.Tail();
  }
  return {std::move(prefix), std::move(tail)};
}

std::string Glob::String() const {
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < Len(); i++) parts.push_back((*elems_)[start_ + i].pattern());
  if (recursive_) parts.push_back(restricted_ ? "***" : "...");
  if (parts.empty()) return "";
  // Only the text is cleaned. "a/../b" prints as "b" but still has three elements to match.
  return base::CleanPath(base::Join(parts, "/"));
}

base::Result<Glob> Parse(std::string_view pattern) {
  if (!pattern.empty() && pattern[0] == '/') return base::ErrBadPattern();
  if (pattern.empty()) return Glob();
  std::vector<std::string_view> pieces = base::Split(pattern, '/');
  bool recursive = false;
  bool restricted = false;
  // Only the last piece can be a recursive mark, and it is removed before the elements are built.
  if (pieces.back() == "...") {
    pieces.pop_back();
    recursive = true;
  } else if (pieces.back() == "***") {
    pieces.pop_back();
    recursive = true;
    restricted = true;
  }
  auto elems = std::make_shared<std::vector<Element>>();
  elems->reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (!ValidElement(p)) return base::ErrBadPattern();
    elems->push_back(Element(std::string(p), false, false));
  }
  if (elems->empty()) return Glob(nullptr, 0, recursive, restricted);
  return Glob(std::move(elems), 0, recursive, restricted);
}

}  // namespace y42::glob
