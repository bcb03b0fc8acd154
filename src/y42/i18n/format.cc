#include "y42/i18n/format.h"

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

void AppendWithColons(std::string& out, const std::string& text, bool leading, bool trailing) {
  if (!text.empty() && leading) out += ": ";
  out += text;
  if (!text.empty() && trailing) out += ':';
}

// `text(i)` gives the default text form of parameter i (0-based) of n.
template <typename TextFn>
std::string Format(std::string_view format, size_t n, TextFn text) {
  std::string out, prefix;
  std::vector<bool> named(n, false);
  bool rest_seen = false, rest_leading = false, rest_trailing = false;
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
      prefix += out;
      out.clear();
      rest_seen = true;
      rest_leading = d.leading;
      rest_trailing = d.trailing;
      continue;
    }
    std::string param = "?";
    if (d.number >= 1 && d.number <= n) {
      param = text(d.number - 1);
      named[d.number - 1] = true;
    }
    AppendWithColons(out, param, d.leading, d.trailing);
  }
  if (!rest_seen) return out;
  std::string joined;
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    if (named[i]) continue;
    if (!first) joined += ' ';
    first = false;
    joined += text(i);
  }
  AppendWithColons(prefix, joined, rest_leading, rest_trailing);
  return prefix + out;
}

}  // namespace

std::string FormatParams(std::string_view format, base::FmtArgs params) {
  return Format(format, params.size(),
                [&](size_t i) { return base::SprintfArgs("%v", params.subspan(i, 1)); });
}

std::string FormatParams(std::string_view format, std::span<const base::Any> params) {
  return Format(format, params.size(), [&](size_t i) {
    // Text, the common parameter, prints as itself.
    if (const std::string* s = params[i].Get<std::string>()) return *s;
    return base::Sprint(params[i]);
  });
}

}  // namespace y42::i18n
