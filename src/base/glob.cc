#include "base/glob.h"

#include <cstddef>

#include "base/utf8.h"

namespace base {

namespace {

// Reads one possibly escaped character of a class at the front of *p and
// advances past it. False when the class is malformed there: nothing left, an
// unescaped '-' or ']', a trailing backslash, invalid UTF-8, or nothing after
// the character (the class is never closed).
bool ClassChar(std::string_view* p, char32_t* out) {
  std::string_view s = *p;
  if (s.empty() || s[0] == '-' || s[0] == ']') return false;
  if (s[0] == '\\') {
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  const DecodedRune d = DecodeRune(s);
  if (!d.ok) return false;
  s.remove_prefix(static_cast<size_t>(d.width));
  if (s.empty()) return false;
  *out = d.rune;
  *p = s;
  return true;
}

// Walks a class whose '[' has been consumed, up to and past its ']'. With a
// character, reports whether the class accepts it. False when malformed.
bool ScanClass(std::string_view* p, const char32_t* c, bool* accepts) {
  std::string_view s = *p;
  bool negated = false;
  if (!s.empty() && s[0] == '^') {
    negated = true;
    s.remove_prefix(1);
  }
  bool matched = false;
  for (int n = 0;; ++n) {
    if (!s.empty() && s[0] == ']' && n > 0) {
      s.remove_prefix(1);
      break;
    }
    char32_t lo;
    if (!ClassChar(&s, &lo)) return false;
    char32_t hi = lo;
    if (s[0] == '-') {
      s.remove_prefix(1);
      if (!ClassChar(&s, &hi)) return false;
    }
    if (c != nullptr && lo <= *c && *c <= hi) matched = true;
  }
  *accepts = matched != negated;
  *p = s;
  return true;
}

bool ValidPattern(std::string_view p) {
  while (!p.empty()) {
    switch (p[0]) {
      case '\\':
        if (p.size() < 2) return false;
        p.remove_prefix(2);
        break;
      case '[': {
        p.remove_prefix(1);
        bool unused;
        if (!ScanClass(&p, nullptr, &unused)) return false;
        break;
      }
      default:
        p.remove_prefix(1);
    }
  }
  return true;
}

// Splits the pattern into leading stars and the chunk that runs up to the next
// star outside a class.
void ScanChunk(std::string_view* pattern, bool* star, std::string_view* chunk) {
  std::string_view p = *pattern;
  *star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    *star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  *chunk = p.substr(0, i);
  *pattern = p.substr(i);
}

// Matches a valid star-free chunk against the front of s; on success *rest is
// what is left of s.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  while (!chunk.empty()) {
    if (s.empty()) return false;
    switch (chunk[0]) {
      case '[': {
        const DecodedRune d = DecodeRune(s);
        s.remove_prefix(static_cast<size_t>(d.width));
        chunk.remove_prefix(1);
        bool accepts = false;
        if (!ScanClass(&chunk, &d.rune, &accepts) || !accepts) return false;
        break;
      }
      case '?': {
        if (s[0] == '/') return false;
        s.remove_prefix(static_cast<size_t>(DecodeRune(s).width));
        chunk.remove_prefix(1);
        break;
      }
      case '\\':
        chunk.remove_prefix(1);
        [[fallthrough]];
      default:
        if (chunk[0] != s[0]) return false;
        chunk.remove_prefix(1);
        s.remove_prefix(1);
    }
  }
  *rest = s;
  return true;
}

// Matching proper, on a pattern known to be valid. Each chunk is matched at
// the leftmost place its stars allow; stars never swallow a '/'.
bool Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(&pattern, &star, &chunk);
    if (star && chunk.empty()) {
      // A trailing star takes the rest of the name unless it holds a '/'.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view t;
    if (MatchChunk(chunk, name, &t) && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool found = false;
    if (star) {
      // The star takes whole characters, so a class never sees half of one.
      size_t w;
      for (size_t i = 0; i < name.size() && name[i] != '/'; i += w) {
        w = static_cast<size_t>(DecodeRune(name.substr(i)).width);
        if (MatchChunk(chunk, name.substr(i + w), &t)) {
          // The last chunk must take the rest of the name.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  if (!ValidPattern(pattern)) return ErrBadPattern();
  return Match(pattern, name);
}

}  // namespace base
