#include "base/glob.h"

#include <cstddef>

namespace base {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 character at the front of s (s not empty). An invalid or
// truncated sequence is one byte wide and decodes to kRuneError.
char32_t DecodeRune(std::string_view s, size_t* width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *width = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (s.size() < n) return kRuneError;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *width = n;
  return r;
}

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
  size_t w;
  char32_t r = DecodeRune(s, &w);
  if (r == kRuneError && w == 1) return false;
  s.remove_prefix(w);
  if (s.empty()) return false;
  *out = r;
  *p = s;
  return true;
}

// Walks a class whose '[' has been consumed, up to and past its ']'. With a
// character, reports whether the class accepts it. False when malformed.
bool ScanClass(std::string_view* p, const char32_t* c, bool* accepts) {
  std::string_view s = *p;
  bool negated = false;
  if (!s.empty() && (s[0] == '^' || s[0] == '!')) {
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
        size_t w;
        char32_t r = DecodeRune(s, &w);
        s.remove_prefix(w);
        chunk.remove_prefix(1);
        bool accepts = false;
        if (!ScanClass(&chunk, &r, &accepts) || !accepts) return false;
        break;
      }
      case '?': {
        if (s[0] == '/') return false;
        size_t w;
        DecodeRune(s, &w);
        s.remove_prefix(w);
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
        DecodeRune(name.substr(i), &w);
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

const Error& ErrBadPattern() {
  static const Error* const err = new Error(NewError("syntax error in pattern"));
  return *err;
}

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  if (!ValidPattern(pattern)) return ErrBadPattern();
  return Match(pattern, name);
}

}  // namespace base
