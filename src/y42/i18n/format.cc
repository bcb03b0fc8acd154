#include "y42/i18n/format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace y42::i18n {
namespace {

// One directive at the start of `s` (which begins with "{").
struct Directive {
  bool ok = false;
  bool rest = false;      // "_" rather than a number
  bool leading = false;   // colon after "{"
  bool trailing = false;  // colon before "}"
  uint64_t number = 0;    // saturates at kTooLarge
  size_t length = 0;      // bytes from "{" to "}" inclusive
};

constexpr uint64_t kTooLarge = UINT64_MAX;

Directive Parse(std::string_view s) {
  Directive d;
  size_t i = 1;
  if (i < s.size() && s[i] == ':') {
    d.leading = true;
    ++i;
  }
  if (i < s.size() && s[i] == '_') {
    d.rest = true;
    ++i;
  } else {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      uint64_t digit = s[i] - '0';
      d.number = d.number > (kTooLarge - 1 - digit) / 10 ? kTooLarge : d.number * 10 + digit;
      ++i;
    }
    if (i == start) return d;
  }
  if (i < s.size() && s[i] == ':') {
    d.trailing = true;
    ++i;
  }
  if (i >= s.size() || s[i] != '}') return d;
  d.ok = true;
  d.length = i + 1;
  return d;
}

// Which parameters a directive names: a bit each for the first 64, a vector
// beyond (formats that name that many are rare).
class Named {
 public:
  explicit Named(size_t n) {
    if (n > 64) big_.assign(n, false);
  }
  void Set(size_t i) {
    if (big_.empty()) {
      small_ |= uint64_t{1} << i;
    } else {
      big_[i] = true;
    }
  }
  bool Has(size_t i) const { return big_.empty() ? (small_ >> i) & 1 : big_[i]; }

 private:
  uint64_t small_ = 0;
  std::vector<bool> big_;
};

// Removes what was appended to out from `at` when the text appended after
// `text_at` is empty; else adds the trailing colon when asked.
void CloseColons(std::string& out, size_t at, size_t text_at, bool trailing) {
  if (out.size() == text_at) {
    out.resize(at);
  } else if (trailing) {
    out += ':';
  }
}

// `append(out, i)` appends the default text form of parameter i (0-based)
// of n. The texts go straight into the result; the rest directive's text is
// appended last and rotated into its place.
template <typename AppendFn>
std::string Format(std::string_view format, size_t n, AppendFn append) {
  std::string out;
  out.reserve(format.size() + 64);
  Named named(n);
  bool rest_seen = false, rest_leading = false, rest_trailing = false;
  size_t rest_at = 0;
  while (!format.empty()) {
    size_t brace = format.find('{');
    if (brace == std::string_view::npos) {
      out.append(format);
      break;
    }
    out.append(format.substr(0, brace));
    format.remove_prefix(brace);
    Directive d = Parse(format);
    if (!d.ok) {
      out += '{';
      format.remove_prefix(1);
      continue;
    }
    format.remove_prefix(d.length);
    if (d.rest) {
      // Only the last one receives the parameters.
      rest_seen = true;
      rest_at = out.size();
      rest_leading = d.leading;
      rest_trailing = d.trailing;
      continue;
    }
    const size_t at = out.size();
    if (d.leading) out += ": ";
    const size_t text_at = out.size();
    if (d.number >= 1 && d.number <= n) {
      append(out, d.number - 1);
      named.Set(d.number - 1);
    } else {
      out += '?';
    }
    CloseColons(out, at, text_at, d.trailing);
  }
  if (!rest_seen) return out;
  const size_t end = out.size();
  if (rest_leading) out += ": ";
  const size_t text_at = out.size();
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    if (named.Has(i)) continue;
    if (!first) out += ' ';
    first = false;
    append(out, i);
  }
  CloseColons(out, end, text_at, rest_trailing);
  std::rotate(out.begin() + static_cast<std::ptrdiff_t>(rest_at),
              out.begin() + static_cast<std::ptrdiff_t>(end), out.end());
  return out;
}

}  // namespace

std::string FormatParams(std::string_view format, base::FmtArgs params) {
  return Format(format, params.size(), [&](std::string& out, size_t i) {
    out += base::SprintfArgs("%v", params.subspan(i, 1));
  });
}

std::string FormatParams(std::string_view format, std::span<const base::Any> params) {
  return Format(format, params.size(), [&](std::string& out, size_t i) {
    // Text, the common parameter, prints as itself.
    if (const std::string* s = params[i].Get<std::string>()) {
      out += *s;
    } else {
      out += base::Sprint(params[i]);
    }
  });
}

}  // namespace y42::i18n
