/*
 * Matches, checks and derives blessing patterns, which are colon-separated names with an optional
 * closing "$". Matching and validation first reduce a pattern to a core without the "$" and a flag
 * that says whether longer names may match. The remaining code builds non-extendable patterns from
 * a given one, or takes a pattern out of a "__(...)" group in a name.
 */
#include "y42/security/pattern.h"

#include "y42/naming/naming.h"
#include "y42/security/certificate.h"

namespace y42::security {
namespace {

struct Core {
  std::string_view core;
  bool extendable;
};

// The core is a view into p, so p's text must outlive it. "a:b:$" gives "a:b", not extendable;
// "a:b" gives itself, extendable.
Core CoreOf(std::string_view p) {
  if (p == "$") return {"", false};
  if (p.ends_with(":$")) return {p.substr(0, p.size() - 2), false};
  return {p, true};
}

bool Matches(const Core& c, std::string_view name) {
  if (name == c.core) return true;
  // The separator test keeps "a:b" from matching "a:bc" while "a:b:c" passes; the size test makes
  // that index valid.
  return c.extendable && name.size() > c.core.size() && name.starts_with(c.core) &&
         name[c.core.size()] == ':';
}

}  // namespace

std::pair<std::string_view, std::string_view> splitBlessing(std::string_view b) {
  size_t i = b.find(':');
  if (i == std::string_view::npos) return {b, {}};
  return {b.substr(0, i), b.substr(i + 1)};
}

bool BlessingPattern::IsValid() const {
  if (empty()) return false;
  if (*this == AllPrincipals) return true;
  std::string_view core = CoreOf(*this).core;
  // Checked up front because splitBlessing gives an empty rest for "a:" just as for "a", so the
  // loop would miss the empty last part.
  if (core.ends_with(':')) return false;
  while (!core.empty()) {
    auto [first, rest] = splitBlessing(core);
    if (validateExtension(first)) return false;
    core = rest;
  }
  return true;
}

bool BlessingPattern::MatchedBy(const std::vector<std::string>& names) const {
  if (empty() || !IsValid()) return false;
  if (*this == AllPrincipals) return true;
  Core c = CoreOf(*this);
  // The pattern "$" is valid but has an empty core; returning here keeps it from matching an empty
  // name.
  if (c.core.empty()) return false;
  for (const std::string& n : names) {
    if (Matches(c, n)) return true;
  }
  return false;
}

bool BlessingPattern::MatchedBy(std::string_view name) const {
  return MatchedBy(std::vector<std::string>{std::string(name)});
}

BlessingPattern BlessingPattern::MakeNonExtendable() const {
  if (empty() || *this == "$") return BlessingPattern("$");
  if (ends_with(":$")) return *this;
  return BlessingPattern(*this + ":$");
}

std::vector<BlessingPattern> BlessingPattern::PrefixPatterns() const {
  if (*this == "$") return {BlessingPattern("$")};
  std::vector<std::string_view> parts;
  std::string_view s = *this;
  for (;;) {
    size_t i = s.find(':');
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  // The full name is left to the final push of *this: "a:b:c" gives "a:$", "a:b:$", "a:b:c", and
  // "a:b:$" gives "a:$", "a:b:$".
  size_t drop = parts.back() == "$" ? 2 : 1;
  size_t keep = parts.size() >= drop ? parts.size() - drop : 0;
  std::vector<BlessingPattern> out;
  std::string prefix;
  for (size_t i = 0; i < keep; i++) {
    if (i) prefix += ":";
    prefix += parts[i];
    out.push_back(BlessingPattern(prefix).MakeNonExtendable());
  }
  out.push_back(*this);
  return out;
}

std::pair<BlessingPattern, std::string> SplitPatternName(std::string_view name) {
  bool rooted = name.starts_with('/');
  auto [address, relative] = naming::SplitAddressName(name);
  if (!rooted) relative = std::string(name);
  // "^__\(([^)]*)\)($|/)(.*)": group 3 runs to the first line break.
  std::string_view r = relative;
  // For "__(a:b)/x", close is 6, the pattern "a:b" and the rest "x". Unless a closed group is
  // followed by "/" or the end, the name comes back unchanged with an empty pattern.
  if (!r.starts_with("__(")) return {BlessingPattern(), std::string(name)};
  size_t close = r.find(')', 3);
  if (close == std::string_view::npos) return {BlessingPattern(), std::string(name)};
  std::string_view after = r.substr(close + 1);
  if (!after.empty() && after.front() != '/') return {BlessingPattern(), std::string(name)};
  std::string_view rest = after.empty() ? after : after.substr(1);
  rest = rest.substr(0, rest.find('\n'));
  BlessingPattern pattern(std::string(r.substr(3, close - 3)));
  std::string out = naming::Clean(rest);
  if (rooted) out = naming::JoinAddressName(address, out);
  return {pattern, out};
}

}  // namespace y42::security
