/*
 * Translates LIKE-style patterns, where '%' stands for a run of characters and '_' for one, into
 * anchored RE2 expressions. Parsing walks the pattern once, gathers plain text into a literal, and
 * flushes it quoted into the expression at each wildcard and at the end. The resulting Pattern
 * owns the compiled regex and also keeps the text before the first wildcard. Matching first
 * replaces invalid UTF-8 in the text, as parsing does in the pattern.
 */
#include "y42/query/pattern/pattern.h"

#include <re2/re2.h>

#include <mutex>

#include "base/fmt.h"
#include "base/utf8.h"

namespace y42::query::pattern {

constexpr yerror::Package kPkg{"yx/y42/query/pattern"};
const yerror::ErrorDef<> ErrIllegalEscapeChar{
    kPkg, "IllegalEscapeChar", yerror::NoRetry,
    "{1:}{2:} '%' and '_' cannot be used as escape characters"};
const yerror::ErrorDef<std::string> ErrInvalidEscape{
    kPkg, "InvalidEscape", yerror::NoRetry,
    "{1:}{2:} only '%', '_', and the escape character are allowed to be escaped, "
    "found '\\{3}'"};

// Later calls do nothing, so each error is registered once even when several threads start
// together.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll({&ErrIllegalEscapeChar, &ErrInvalidEscape});
  });
}

namespace {

// Text with every invalid UTF-8 byte replaced by U+FFFD.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (d.ok) {
      out.append(s.substr(0, static_cast<size_t>(d.width)));
    } else {
      base::AppendRune(&out, base::kRuneError);
    }
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return out;
}

// Lets MatchString skip building a copy when the text is already well formed.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (!d.ok) return false;
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return true;
}

// Going byte by byte is enough: the special characters are all ASCII, and no byte of a multi-byte
// UTF-8 sequence is. "a.b" becomes "a\.b".
void AppendQuoted(std::string* expr, std::string_view literal) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) expr->push_back('\\');
    expr->push_back(c);
  }
}

}  // namespace

Pattern::Pattern(std::unique_ptr<re2::RE2> regex, std::string fixed_prefix, bool no_wildcards)
    : regex_(std::move(regex)), fixedPrefix_(std::move(fixed_prefix)), noWildcards_(no_wildcards) {}

Pattern::~Pattern() = default;

const std::string& Pattern::Expression() const { return regex_->pattern(); }

bool Pattern::MatchString(std::string_view s) const {
  if (ValidUTF8(s)) return re2::RE2::FullMatch(s, *regex_);
  return re2::RE2::FullMatch(Sanitize(s), *regex_);
}

base::Result<std::shared_ptr<const Pattern>> Parse(std::string_view pattern) {
  return ParseWithEscapeChar(pattern, U'\\');
}

// With '\' as escape, "a\%b_c%" gives the expression "^a%b.c.*?$" and the fixed prefix "a%b". An
// escChar of 0 turns escaping off.
base::Result<std::shared_ptr<const Pattern>> ParseWithEscapeChar(std::string_view pattern,
                                                                 char32_t escChar) {
  if (escChar == U'%' || escChar == U'_') return NewErrIllegalEscapeChar(nullptr);
  std::string expr = "^";
  std::string literal, fixed_prefix;
  bool found_wildcard = false, escaping = false;
  for (std::string_view rest = pattern; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    rest.remove_prefix(static_cast<size_t>(d.width));
    char32_t c = d.rune;  // kRuneError for an invalid byte
    if (escaping) {
      if (c == U'%' || c == U'_' || c == escChar) {
        base::AppendRune(&literal, c);
        escaping = false;
        continue;
      }
      std::string one;
      base::AppendRune(&one, c);
      return NewErrInvalidEscape(nullptr, one);
    }
    if (c == U'%' || c == U'_') {
      AppendQuoted(&expr, literal);
      // Only the first wildcard ends the prefix, which holds the unescaped text, not its
      // regex-quoted form.
      if (!found_wildcard) {
        fixed_prefix = literal;
        found_wildcard = true;
      }
      literal.clear();
      expr += c == U'%' ? ".*?" : ".";
    } else if (escChar != 0 && c == escChar) {
      escaping = true;
    } else {
      base::AppendRune(&literal, c);
    }
  }
  // The pattern ended right after an escape character, as in "ab\".
  if (escaping) return NewErrInvalidEscape(nullptr, "<end>");
  AppendQuoted(&expr, literal);
  // Without a wildcard the whole pattern is the prefix.
  if (!found_wildcard) fixed_prefix = literal;
  expr += "$";
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(expr, opts);
  if (!re->ok()) {
    return yerror::New(yerror::ErrInternal, nullptr,
                       base::Sprintf("failed to compile pattern %q (regular expression %q): %v",
                                     std::string(pattern), expr, re->error()));
  }
  return std::shared_ptr<const Pattern>(
      std::make_shared<Pattern>(std::move(re), std::move(fixed_prefix), !found_wildcard));
}

}  // namespace y42::query::pattern
