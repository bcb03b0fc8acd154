/*
 * Implements the operations on slash-separated names with plain string scans. The joins run Clean
 * last, on what they have built, while splitting and trimming run it first so that they need not
 * deal with repeated slashes. Escape and Unescape work byte by byte and do not clean; the
 * name-element functions are thin wrappers around them.
 */
#include "y42/naming/naming.h"

namespace y42::naming {
namespace {

// The text cut at the first `sep`: the whole text and "" when it is absent.
std::pair<std::string_view, std::string_view> splitIntoTwo(std::string_view s,
                                                           std::string_view sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), s.substr(i + sep.size())};
}

// The value of a hex digit in either case, or -1 for another character, which Unescape takes as a
// bad escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Clean(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // Runs are already collapsed, so at most one slash is left at the end: "a//b/" is "a/b/" by now
  // and becomes "a/b".
  if (out != "/" && !out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string Join(const std::vector<std::string>& elems) {
  size_t first = 0;
  while (first < elems.size() && elems[first].empty()) first++;
  // Only leading empty elements were skipped. One in the middle makes a double slash that Clean
  // removes: "a", "", "b" give "a//b", then "a/b".
  std::string joined;
  for (size_t i = first; i < elems.size(); i++) {
    if (i > first) joined.push_back('/');
    joined += elems[i];
  }
  return Clean(joined);
}

std::string JoinAddressName(std::string_view address, std::string_view name) {
  while (!address.empty() && address.front() == '/') address.remove_prefix(1);
  if (address.empty()) return Clean(name);
  if (name.empty()) return Clean("/" + std::string(address));
  return Clean("/" + std::string(address) + "/" + std::string(name));
}

std::pair<std::string, std::string> SplitAddressName(std::string_view name) {
  std::string clean = Clean(name);
  if (clean.empty() || clean.front() != '/') return {"", clean};
  std::string_view rest = std::string_view(clean).substr(1);
  if (rest.empty()) return {"", ""};
  if (rest.front() == '@') {
    // The cut drops the closing "@@", which is put back below: "@6@tcp@h:1@@@m@@@/a" splits into
    // "@6@tcp@h:1@@@m@" and "a". If nothing was cut, the whole rest is the address.
    auto [addr, suffix] = splitIntoTwo(rest, "@@/");
    if (addr.size() == rest.size()) return {std::string(rest), ""};
    return {std::string(addr) + "@@", std::string(suffix)};
  }
  if (rest.front() == '(') {
    // The pattern may hold slashes, so the first "/" is sought only after ")@". In "(a/b)@h:1/x/y"
    // the suffix is "x/y", and 13 - 3 - 1 = 9 characters remain for the address.
    std::string_view suffix = splitIntoTwo(rest, ")@").second;
    suffix = splitIntoTwo(suffix, "/").second;
    if (suffix.empty()) return {std::string(rest), ""};
    return {std::string(rest.substr(0, rest.size() - suffix.size() - 1)), std::string(suffix)};
  }
  auto [addr, suffix] = splitIntoTwo(rest, "/");
  return {std::string(addr), std::string(suffix)};
}

std::string TrimSuffix(std::string_view name_in, std::string_view suffix_in) {
  std::string name = Clean(name_in);
  std::string suffix = Clean(suffix_in);
  if (name == suffix) return "";
  if (suffix.size() >= name.size()) return name;
  if (!suffix.empty() && suffix.front() == '/') return name;
  if (name.ends_with(suffix)) {
    std::string_view before = std::string_view(name).substr(0, name.size() - suffix.size());
    // The match must begin at an element border, so "a/bc" keeps its "c". Taking "a" from "/a"
    // would leave just the root, so that name comes back whole.
    if (before.ends_with('/')) {
      if (before == "/") return name;
      return std::string(before.substr(0, before.size() - 1));
    }
  }
  return name;
}

std::string Escape(std::string_view text, std::string_view special) {
  auto is_special = [&](char c) { return c == '%' || special.find(c) != std::string_view::npos; };
  bool any = false;
  for (char c : text) any = any || is_special(c);
  if (!any) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (!is_special(c)) {
      out.push_back(c);
      continue;
    }
    // char may be signed; without the cast a byte from 0x80 up could give a negative index into
    // kHex.
    unsigned char b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::pair<std::string, bool> Unescape(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return {std::string(text), true};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two digits must follow the "%": for "%4", i is 0 and the size 2, so the escape is bad.
    if (i + 2 >= text.size()) return {std::string(text), false};
    int hi = HexVal(text[i + 1]), lo = HexVal(text[i + 2]);
    if (hi < 0 || lo < 0) return {std::string(text), false};
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps over the digits, so a decoded "%" does not start another escape: "%2541" gives "%41".
    i += 2;
  }
  return {out, true};
}

std::string EncodeAsNameElement(std::string_view text) { return Escape(text, "/"); }

std::pair<std::string, bool> DecodeFromNameElement(std::string_view element) {
  return Unescape(element);
}

}  // namespace y42::naming
