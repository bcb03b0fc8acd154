// String functions: Str, Atoi, Atof, HtmlEscape, HtmlUnescape, Lowercase,
// Uppercase, Type, Split, Sprintf, StrCat, StrIndex, StrLastIndex, StrRepeat,
// StrReplace, Trim, TrimLeft, TrimRight, RuneCount.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/time_layout.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "y42/query/engine/internal/conversions/conversions.h"
#include "y42/query/engine/internal/query_functions/functions_internal.h"
#include "y42/query/engine/internal/query_functions/html_entities.h"
#include "y42/query/tideql/errors.h"
#include "y42/ydl/convert.h"

namespace y42::query::engine::internal::query_functions::internal {

namespace qp = query_parser;
namespace conv = conversions;
namespace tideql = y42::query::tideql;

// Implements the string functions of the query language, along with the operand constructors and
// text conversion that the other function files also use. A typical function turns its arguments
// into text with TextOf, returns the first conversion error, computes on the local copy and wraps
// the result in a new operand. The off argument is stamped on that operand as its source offset,
// though str and split use the offset of their first argument instead. Arguments are indexed
// without a count check, so callers must supply as many as the function reads. Positions are
// counted in bytes, whereas trimming and splitting on an empty separator work on whole characters.
OperandPtr NewString(std::string s, int64_t off) {
  auto o = std::make_shared<qp::Operand>();
  o->Type = qp::OperandString;
  o->Str = std::move(s);
  o->Off = off;
  return o;
}

OperandPtr NewInt(int64_t v, int64_t off) {
  auto o = std::make_shared<qp::Operand>();
  o->Type = qp::OperandInt;
  o->Int = v;
  o->Off = off;
  return o;
}

OperandPtr NewFloat(double v, int64_t off) {
  auto o = std::make_shared<qp::Operand>();
  o->Type = qp::OperandFloat;
  o->Float = v;
  o->Off = off;
  return o;
}

OperandPtr NewBool(bool v, int64_t off) {
  auto o = std::make_shared<qp::Operand>();
  o->Type = qp::OperandBool;
  o->Bool = v;
  o->Off = off;
  return o;
}

// Only builds the error; each caller compares its own size with kMaxResultBytes. The function name
// passed in becomes the prefix of the message.
base::Error TooLong(std::string_view function) {
  return base::NewError(std::string(function) + ": result longer than " +
                        std::to_string(kMaxResultBytes) + " bytes");
}

// ConvertValueToString decides which operand types are accepted, and its error is passed on
// unchanged. The caller receives its own string, so views into it last as long as the caller's
// local result.
base::Result<std::string> TextOf(const OperandPtr& o) {
  base::Result<OperandPtr> s = conv::ConvertValueToString(o);
  if (!s.ok()) return s.error();
  return (*s)->Str;
}

namespace {}  // namespace

// Formats non-string operands here rather than through TextOf. The result keeps the offset of the
// argument, not that of the call.
base::Result<OperandPtr> str(datasource::Database&, int64_t, const Args& args) {
  const OperandPtr& a = args[0];
  if (a->Type == qp::OperandString) return conv::ConvertValueToString(a);
  std::string s;
  switch (a->Type) {
    case qp::OperandBool:
      s = a->Bool ? "true" : "false";
      break;
    case qp::OperandFloat:
      s = qp::FormatFloat(a->Float);
      break;
    case qp::OperandInt:
      s = std::to_string(a->Int);
      break;
    case qp::OperandTime:
      s = qp::FormatTimeDefault(a->Time);
      break;
    case qp::OperandObject:
      // A value that is itself a type yields the name of that type instead of its general
      // rendering.
      if (a->Object->Kind() == ydl::Kind::kTypeObject) {
        s = a->Object->TypeObject()->Name();
      } else {
        s = a->Object->String();
      }
      break;
    // Operand types not listed, nil among them, leave s empty and so give an empty string rather
    // than an error.
    default:
      break;
  }
  return NewString(std::move(s), a->Off);
}

// Takes string operands only and does not go through TextOf, so a number is rejected rather than
// converted to text and parsed back.
base::Result<OperandPtr> atoi(datasource::Database&, int64_t off, const Args& args) {
  if (args[0]->Type != qp::OperandString) return base::NewError("Cannot convert operand to int.");
  base::Result<int64_t> v = base::Atoi(args[0]->Str);
  if (!v.ok()) return v.error();
  return NewInt(*v, off);
}

// Checks the whole text against a strict decimal grammar before from_chars sees it, because
// from_chars would accept a valid prefix and ignore what follows.
base::Result<OperandPtr> atof(datasource::Database&, int64_t off, const Args& args) {
  if (args[0]->Type != qp::OperandString) {
    return base::NewError("Cannot convert operand to float.");
  }
  const std::string& s = args[0]->Str;
  // Quotes the original argument, sign included, not the shortened view t that the parser works
  // on.
  auto fail = [&](const char* why) {
    return base::NewError("strconv.ParseFloat: parsing " + base::Quote(s) + ": " + why);
  };
  // The words for infinity and NaN are matched first, in any letter case, since the digit scan
  // below would reject them. Infinity may carry a sign; NaN may not.
  std::string lower = base::ToLower(s);
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") {
    return NewFloat(std::numeric_limits<double>::infinity(), off);
  }
  if (lower == "-inf" || lower == "-infinity") {
    return NewFloat(-std::numeric_limits<double>::infinity(), off);
  }
  if (lower == "nan") return NewFloat(std::numeric_limits<double>::quiet_NaN(), off);
  // Optional sign, digits with at most one point (at least one digit),
  // optional exponent with digits.
  std::string_view t = s;
  bool neg = false;
  // from_chars does not accept a leading plus, so the sign is removed here and applied again at
  // the end. That also lets -0 produce negative zero.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Digits on both sides of the point share one count, so 5. and .5 pass while a lone point fails.
  // A second point ends the scan and is caught by the end-of-text check.
  size_t i = 0, ndigits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      ++ndigits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (ndigits == 0) return fail("invalid syntax");
  // An exponent mark must be followed by at least one digit after its optional sign, so 1e and 1e+
  // are both invalid.
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    size_t start = j;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    if (j == start) return fail("invalid syntax");
    i = j;
  }
  // Anything left over, such as the x in 1.5x, makes the whole text invalid.
  if (i != t.size()) return fail("invalid syntax");
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large is an error, not an infinity.
    bool tiny = false;
    size_t e = t.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-') tiny = true;
    if (!tiny) return fail("value out of range");
    v = 0;
  } else if (r.ec != std::errc()) {
    return fail("invalid syntax");
  }
  return NewFloat(neg ? -v : v, off);
}

// Escapes in one pass, so the ampersands that it writes are not escaped again. Going byte by byte
// suits UTF-8, because the five special characters are ASCII and cannot occur inside a multi-byte
// sequence.
base::Result<OperandPtr> htmlEscapeFunc(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  std::string out;
  for (char c : *s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return NewString(std::move(out), off);
}

namespace {

// Replacements for numeric references 0x80 to 0x9F, indexed by the code minus 0x80, so the order
// and the 32 entries must stay. Reference 128 takes entry 0, which is 0x20AC.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Tests ASCII ranges directly, so the result does not depend on the locale and bytes above 0x7F
// end an entity name.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes the reference at s[src] == '&'; returns the index after it.
size_t UnescapeEntity(std::string_view s, size_t src, std::string* out) {
  // Each return is greater than src, which is what makes the loop in htmlUnescapeFunc advance.
  size_t j = src + 1;
  if (j >= s.size()) {
    out->push_back('&');
    return j;
  }
  if (s[j] == '#') {
    ++j;
    // Returning src + 1 after writing only the ampersand leaves the number sign to be copied by
    // the caller as ordinary text.
    if (j >= s.size()) {
      out->push_back('&');
      return src + 1;
    }
    bool hex = false;
    if (s[j] == 'x' || s[j] == 'X') {
      hex = true;
      ++j;
    }
    int64_t x = 0;
    size_t start = j;
    while (j < s.size()) {
      char c = s[j];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        break;
      }
      ++j;
      // Once x passes 0x10FFFF it is no longer updated, yet the digits are still consumed. The
      // largest value reached is 0x10FFFF * 16 + 15 = 17825791, so a long run of digits cannot
      // overflow, and the range check below still sees a value that is too large.
      if (x <= 0x10FFFF) x = x * (hex ? 16 : 10) + d;
    }
    // No digits followed the prefix, so this is no reference and only the ampersand is written.
    if (j == start) {
      out->push_back('&');
      return src + 1;
    }
    // The closing semicolon is optional for numeric references and is swallowed when present.
    if (j < s.size() && s[j] == ';') ++j;
    char32_t r;
    if (x >= 0x80 && x <= 0x9F) {
      r = kWindows1252[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      r = base::kRuneError;
    } else {
      r = static_cast<char32_t>(x);
    }
    base::AppendRune(out, r);
    return j;
  }
  while (j < s.size() && IsAlnum(s[j])) ++j;
  // The semicolon becomes part of the name, so the lookup can tell the forms with and without it
  // apart.
  if (j < s.size() && s[j] == ';') ++j;
  std::string_view name = s.substr(src + 1, j - src - 1);
  if (!name.empty()) {
    if (auto text = LookupEntity(name)) {
      out->append(*text);
      return j;
    }
    // The full name was not found, so shorter prefixes are tried, longest first, down to two
    // characters. Dropping the last character also removes any semicolon, which is why the bound
    // concerns names without one. For the name notit; the prefixes run from notit downwards, and
    // if not is in the table, the caller copies it; as plain text.
    size_t max_len = name.size() - 1;
    if (max_len > kLongestEntityWithoutSemicolon) max_len = kLongestEntityWithoutSemicolon;
    for (size_t k = max_len; k > 1; --k) {
      if (auto text = LookupEntity(name.substr(0, k))) {
        out->append(*text);
        return src + 1 + k;
      }
    }
  }
  // Nothing matched, so the ampersand and the scanned name are copied verbatim. The run holds no
  // second ampersand, so no later reference is skipped.
  out->append(s.substr(src, j - src));
  return j;
}

}  // namespace

// Decoded text goes straight to out and is not scanned again, so text that was escaped twice loses
// only one level.
base::Result<OperandPtr> htmlUnescapeFunc(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  std::string out;
  for (size_t i = 0; i < s->size();) {
    if ((*s)[i] == '&') {
      i = UnescapeEntity(*s, i, &out);
    } else {
      out.push_back((*s)[i++]);
    }
  }
  return NewString(std::move(out), off);
}

base::Result<OperandPtr> lowerCase(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  return NewString(base::ToLower(*s), off);
}

base::Result<OperandPtr> upperCase(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  return NewString(base::ToUpper(*s), off);
}

// Only object operands carry a type to report. When that type is of kind kTypeObject its String
// form is returned, otherwise its Name.
base::Result<OperandPtr> typeFunc(datasource::Database& db, int64_t off, const Args& args) {
  const OperandPtr& a = args[0];
  if (a->Type != qp::OperandObject) {
    return tideql::NewErrFunctionTypeInvalidArg(db.GetContext(), a->Off);
  }
  const ydl::Type* t = a->Object->Type();
  if (t->Kind() == ydl::Kind::kTypeObject) return NewString(t->String(), off);
  return NewString(t->Name(), off);
}

// Accepts a field whose first segment is v and does not look at later segments, so v.a passes as
// well. The tests are ordered so that Column and its first segment are read only once they are
// known to exist. An empty Error means success.
base::Error typeFuncFieldCheck(datasource::Database& db, int64_t, const Args& args) {
  const OperandPtr& a = args[0];
  if (a->Type == qp::OperandField && a->Column && !a->Column->Segments.empty() &&
      a->Column->Segments[0].Value == "v") {
    return {};
  }
  return tideql::NewErrArgMustBeField(db.GetContext(), a->Off);
}

base::Result<OperandPtr> split(datasource::Database&, int64_t, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  base::Result<std::string> sep = TextOf(args[1]);
  if (!sep.ok()) return sep.error();
  std::vector<std::string> pieces;
  std::string_view rest = *s;
  // An empty separator is found at position 0 each time and would never advance the other loop, so
  // this case cuts one decoded character per piece. Empty text then gives no pieces, whereas with
  // a real separator it gives one empty piece.
  if (sep->empty()) {
    while (!rest.empty() && pieces.size() < kMaxSplitPieces) {
      base::DecodedRune d = base::DecodeRune(rest);
      pieces.emplace_back(rest.substr(0, static_cast<size_t>(d.width)));
      rest.remove_prefix(static_cast<size_t>(d.width));
    }
  } else {
    for (;;) {
      // Both loops stop at the limit, so memory stays bounded before the error below is returned.
      if (pieces.size() >= kMaxSplitPieces) break;
      size_t p = rest.find(*sep);
      // The text after the last separator is a piece even when empty: a,b, split on a comma gives
      // a, b and an empty string.
      if (p == std::string_view::npos) {
        pieces.emplace_back(rest);
        break;
      }
      pieces.emplace_back(rest.substr(0, p));
      rest.remove_prefix(p + sep->size());
    }
  }
  if (pieces.size() >= kMaxSplitPieces) {
    return base::NewError("Split: more than " + std::to_string(kMaxSplitPieces) + " pieces");
  }
  auto o = std::make_shared<qp::Operand>();
  o->Type = qp::OperandObject;
  o->Object = std::make_shared<ydl::Value>(ydl::ValueOf(pieces));
  o->Off = args[0]->Off;
  return o;
}

base::Result<OperandPtr> strCat(datasource::Database&, int64_t off, const Args& args) {
  std::string out;
  for (const OperandPtr& a : args) {
    base::Result<std::string> s = TextOf(a);
    if (!s.ok()) return s.error();
    // The size is tested before appending, so out never grows past the limit.
    if (out.size() + s->size() > static_cast<size_t>(kMaxResultBytes)) return TooLong("StrCat");
    out += *s;
  }
  return NewString(std::move(out), off);
}

// Gives a byte offset, or -1 when the text is absent. Searching for a after one two-byte character
// returns 2. An empty search text is found at 0.
base::Result<OperandPtr> strIndex(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  base::Result<std::string> sub = TextOf(args[1]);
  if (!sub.ok()) return sub.error();
  size_t p = s->find(*sub);
  return NewInt(p == std::string::npos ? -1 : static_cast<int64_t>(p), off);
}

// As strIndex, but from the end; an empty search text is found at the full byte length.
base::Result<OperandPtr> strLastIndex(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  base::Result<std::string> sub = TextOf(args[1]);
  if (!sub.ok()) return sub.error();
  size_t p = s->rfind(*sub);
  return NewInt(p == std::string::npos ? -1 : static_cast<int64_t>(p), off);
}

base::Result<OperandPtr> strRepeat(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  base::Result<OperandPtr> n = conv::ConvertValueToInt(args[1]);
  if (!n.ok()) return n.error();
  int64_t count = (*n)->Int;
  // Besides settling the trivial cases, this keeps an empty string from causing a division by zero
  // in the next check.
  if (count <= 0 || s->empty()) return NewString("", off);
  // Dividing the limit avoids a product that could overflow. With a limit of 100 and 30 bytes of
  // text, 100 / 30 is 3, so three copies pass and four are refused.
  if (count > kMaxResultBytes / static_cast<int64_t>(s->size())) return TooLong("StrRepeat");
  std::string out;
  out.reserve(s->size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out += *s;
  return NewString(std::move(out), off);
}

// Replaces the first occurrence only: X to Y in aXbX gives aYbX. An empty search text matches at
// 0, so the new text is put in front.
base::Result<OperandPtr> strReplace(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  base::Result<std::string> old_s = TextOf(args[1]);
  if (!old_s.ok()) return old_s.error();
  base::Result<std::string> new_s = TextOf(args[2]);
  if (!new_s.ok()) return new_s.error();
  std::string out = *s;
  size_t p = out.find(*old_s);
  if (p != std::string::npos) out.replace(p, old_s->size(), *new_s);
  return NewString(std::move(out), off);
}

namespace {

// Returns a view into the caller's text. An undecodable byte stops the trimming and is kept.
std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (!d.ok || !base::IsUnicodeSpace(d.rune)) break;
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // Find the start of the last character.
    size_t start = s.size() - 1;
    // Steps back over UTF-8 continuation bytes, looking at no more than four bytes in all, the
    // longest encoding. For the three-byte space U+3000 it moves back two places to the lead byte.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(start));
    // The decoded character must cover the tail exactly. A letter followed by a stray continuation
    // byte decodes with width 1 against a tail of 2, so trimming stops there.
    if (!d.ok || static_cast<size_t>(d.width) != s.size() - start ||
        !base::IsUnicodeSpace(d.rune)) {
      break;
    }
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

base::Result<OperandPtr> trim(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  // The views point into s, so the result is copied into a new string before s goes away.
  return NewString(std::string(TrimRightSpace(TrimLeftSpace(*s))), off);
}

base::Result<OperandPtr> trimLeft(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  return NewString(std::string(TrimLeftSpace(*s)), off);
}

base::Result<OperandPtr> trimRight(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  return NewString(std::string(TrimRightSpace(*s)), off);
}

// Counts characters with the same function that Pad uses for widths, unlike lenFunc, which counts
// the bytes of a string.
base::Result<OperandPtr> runeCount(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> s = TextOf(args[0]);
  if (!s.ok()) return s.error();
  return NewInt(base::RuneCount(*s), off);
}

}  // namespace y42::query::engine::internal::query_functions::internal
