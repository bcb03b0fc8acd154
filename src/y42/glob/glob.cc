#include "y42/glob/glob.h"

#include "base/glob.h"

namespace y42::glob {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 character at the front of s: the character and its width
// in bytes. An invalid or truncated sequence reads as U+FFFD of width 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The cheap check Parse makes: not empty, no pending escape, no open class.
// Other malformed classes pass here and then match nothing.
bool ValidElement(std::string_view p) {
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

// Splits off the next chunk: a run of stars, then the text up to the next
// star outside a class.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view p) {
  bool star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < p.size(); i++) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) i++;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  return {star, p.substr(0, i), p.substr(i)};
}

// One character of a class, possibly escaped; false when the class is
// malformed there.
bool ClassChar(std::string_view* chunk, char32_t* r) {
  if (chunk->empty() || (*chunk)[0] == '-' || (*chunk)[0] == ']') return false;
  if ((*chunk)[0] == '\\') {
    chunk->remove_prefix(1);
    if (chunk->empty()) return false;
  }
  auto [c, n] = DecodeRune(*chunk);
  if (c == kRuneError && n == 1) return false;
  chunk->remove_prefix(n);
  if (chunk->empty()) return false;
  *r = c;
  return true;
}

enum class ChunkMatch { kMatch, kNoMatch, kBadPattern };

// Matches a chunk without stars at the front of s; on a match *rest is what
// is left of s. The whole chunk is scanned even after a mismatch, so that a
// malformed chunk is always reported as such.
ChunkMatch MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [c, n] = DecodeRune(s);
          r = c;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo;
          if (!ClassChar(&chunk, &lo)) return ChunkMatch::kBadPattern;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!ClassChar(&chunk, &hi)) return ChunkMatch::kBadPattern;
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkMatch::kBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch::kNoMatch;
  *rest = s;
  return ChunkMatch::kMatch;
}

bool MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest of the name, up to a separator.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view rest;
    const ChunkMatch m = MatchChunk(c.chunk, name, &rest);
    if (m == ChunkMatch::kBadPattern) return false;
    if (m == ChunkMatch::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    bool found = false;
    if (c.star) {
      // Let the star take one more byte at a time, never a separator.
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        const ChunkMatch m2 = MatchChunk(c.chunk, name.substr(i + 1), &rest);
        if (m2 == ChunkMatch::kMatch) {
          // The last chunk must take the whole name.
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          found = true;
          break;
        }
        if (m2 == ChunkMatch::kBadPattern) return false;
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

// Lexical clean of a relative path given as its elements: "." dropped, ".."
// removes the element before it when there is one that is not "..".
std::string CleanElements(const std::vector<std::string_view>& elems) {
  std::vector<std::string_view> out;
  for (std::string_view e : elems) {
    if (e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  if (out.empty()) return ".";
  std::string s;
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) s.push_back('/');
    s.append(out[i]);
  }
  return s;
}

}  // namespace

bool Element::Match(std::string_view name) const {
  if (never_match_) return false;
  if (always_match_) return true;
  return MatchPattern(pattern_, name);
}

std::pair<std::string, bool> Element::FixedPrefix() const {
  if (never_match_) return {"", true};
  if (always_match_) return {"", false};
  std::string prefix;
  bool escaped = false;
  std::string_view p = pattern_;
  while (!p.empty()) {
    auto [r, n] = DecodeRune(p);
    p.remove_prefix(n);
    if (escaped) {
      AppendRune(&prefix, r);
      escaped = false;
      continue;
    }
    if (r == '\\') {
      escaped = true;
    } else if (r == '*' || r == '?' || r == '[') {
      return {prefix, false};
    } else {
      AppendRune(&prefix, r);
    }
  }
  return {prefix, true};
}

Element Glob::Head() const {
  if (Len() == 0) return Element("", recursive_, !recursive_);
  return (*elems_)[start_];
}

Glob Glob::Tail() const {
  if (Len() <= 1) return Glob(nullptr, 0, recursive_, restricted_);
  return Glob(elems_, start_ + 1, recursive_, restricted_);
}

std::pair<std::vector<std::string>, Glob> Glob::SplitFixedElements() const {
  std::vector<std::string> prefix;
  Glob tail = *this;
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
  return CleanElements(parts);
}

base::Result<Glob> Parse(std::string_view pattern) {
  if (!pattern.empty() && pattern[0] == '/') return base::ErrBadPattern();
  if (pattern.empty()) return Glob();
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      break;
    }
    pieces.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  bool recursive = false;
  bool restricted = false;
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
