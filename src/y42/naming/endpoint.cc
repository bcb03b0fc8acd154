/*
 * Converts endpoints to and from text. ParseEndpoint first tries the short host:port form and
 * otherwise splits the input at "@" into the numbered fields of version 6, the layout
 * VersionedString writes. Both directions must agree on field order and escaping: the address and
 * the routes are escaped, while blessing names are written as they are and may therefore spread
 * over several fields. The With methods return changed copies and leave the original endpoint
 * alone.
 */
#include "y42/naming/endpoint.h"

#include <charconv>

#include "base/fmt.h"
#include "y42/naming/naming.h"

namespace y42::naming {
namespace {

// Keeps empty pieces and returns at least one element, even for empty text, so ParseEndpoint may
// read fields[0] unchecked.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string JoinStrings(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The standard host:port split: true when the text splits.
bool SplitHostPort(std::string_view hp) {
  // The last colon starts the port, so an IPv6 host needs brackets: "[::1]:80" has "]" at 4 and
  // the colon at 5, while "::1:80" leaves colons in the host and fails. The port text is not
  // examined, which lets a trailing "#" through to ParseEndpoint.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = hp.substr(1, end - 1);
    if (hp.substr(1).find('[') != std::string_view::npos) return false;
    if (hp.substr(end + 1).find(']') != std::string_view::npos) return false;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos || host.find('%') != std::string_view::npos) {
      return false;
    }
    if (hp.find('[') != std::string_view::npos || hp.find(']') != std::string_view::npos) {
      return false;
    }
  }
  (void)host;
  return true;
}

// The short form "(pattern)@host:port" or "host:port": the blessing and the
// host and port; false when the input is not a short form.
bool MatchShortForm(std::string_view in, std::string* blessing, std::string* hostport) {
  size_t at = in.rfind('@');
  if (at == std::string_view::npos) {
    if (in.empty()) return false;
    blessing->clear();
    *hostport = std::string(in);
    return true;
  }
  // The group "(...)@" must end at the last "@", since the host part holds none.
  std::string_view rest = in.substr(at + 1);
  // A full form ending in "@@" leaves rest empty and is turned away here. For "(ab)@h:1", at is 4
  // and the group is the two characters from index 1.
  if (rest.empty() || at < 2 || in.front() != '(' || in[at - 1] != ')') return false;
  std::string_view group = in.substr(1, at - 2);
  if (group.find('\n') != std::string_view::npos) return false;
  *blessing = std::string(group);
  *hostport = std::string(rest);
  return true;
}

base::Error InvalidEndpoint() { return base::NewError("invalid endpoint string"); }

}  // namespace

std::string Endpoint::VersionedString(int /*version*/) const {
  std::vector<std::string> routes;
  routes.reserve(routes_.size());
  // A comma inside a route is escaped because the comma also separates routes.
  for (const std::string& r : routes_) routes.push_back(Escape(r, ","));
  return "@6@" + Protocol + "@" + Escape(Address, "@") + "@" + JoinStrings(routes, ",") + "@" +
         RoutingID.String() + "@" + (ServesMountTable ? "m" : "s") + "@" +
         JoinStrings(blessingNames_, ",") + "@@";
}

std::string Endpoint::Name() const { return JoinAddressName(String(), ""); }

Endpoint Endpoint::WithBlessingNames(std::vector<std::string> names) const {
  Endpoint e = *this;
  e.blessingNames_ = std::move(names);
  return e;
}

Endpoint Endpoint::WithRoutes(std::vector<std::string> routes) const {
  Endpoint e = *this;
  e.routes_ = std::move(routes);
  return e;
}

// A successful ParseEndpoint does not give a zero endpoint, since it leaves Address non-empty in
// both forms.
bool Endpoint::IsZero() const {
  return Protocol.empty() && Address.empty() && RoutingID == NullRoutingID && routes_.empty() &&
         blessingNames_.empty() && !ServesMountTable;
}

base::Result<Endpoint> ParseEndpoint(std::string_view input) {
  Endpoint ep;
  std::string blessing, hostport;
  if (MatchShortForm(input, &blessing, &hostport)) {
    if (!SplitHostPort(hostport)) return InvalidEndpoint();
    // In the short form a mount table is the default and a final "#" denies it: "h:1#" gives
    // address "h:1" with the flag false.
    if (hostport.ends_with('#')) {
      hostport.pop_back();
    } else {
      ep.ServesMountTable = true;
    }
    ep.Address = hostport;
    if (!blessing.empty()) ep.blessingNames_ = {blessing};
    return ep;
  }
  std::string_view s = input;
  // Only one "@@" is removed, so with no blessing names the text ends in "@" and yields an empty
  // seventh field, which adds no names.
  if (s.ends_with("@@")) s.remove_suffix(2);
  if (s.starts_with("@")) s.remove_prefix(1);
  std::vector<std::string_view> fields = SplitAll(s, '@');
  unsigned version = 0;
  std::string_view vf = fields[0];
  auto [ptr, ec] = std::from_chars(vf.data(), vf.data() + vf.size(), version);
  // The whole field must be a number of at most 16 bits: "6x" is invalid syntax, 70000 is out of
  // range.
  if (vf.empty() || ec != std::errc() || ptr != vf.data() + vf.size() || version > 0xFFFF) {
    return base::NewError(base::Sprintf("invalid version: strconv.ParseUint: parsing %q: %s", vf,
                                        ec == std::errc::result_out_of_range || version > 0xFFFF
                                            ? "value out of range"
                                            : "invalid syntax"));
  }
  // Six fields reach up to the mount table flag, so the indexes below stay in bounds; the names
  // are optional.
  if (version != 6 || fields.size() < 6) return InvalidEndpoint();
  ep.Protocol = std::string(fields[1]);
  auto [addr, ok] = Unescape(fields[2]);
  if (!ok) return base::NewError("invalid address: bad escape " + std::string(fields[2]));
  ep.Address = addr.empty() ? ":0" : addr;
  // Without this check, splitting an empty field would add one empty route.
  if (!fields[3].empty()) {
    for (std::string_view piece : SplitAll(fields[3], ',')) {
      auto [route, rok] = Unescape(piece);
      if (!rok) return base::NewError("invalid route: bad escape " + std::string(piece));
      ep.routes_.push_back(route);
    }
  }
  if (base::Error err = ep.RoutingID.FromString(fields[4])) {
    return base::NewError("invalid routing id: " + err.ToString());
  }
  // An empty flag counts as "m"; "l" is accepted and, like "s", leaves the flag false.
  if (fields[5].empty() || fields[5] == "m") {
    ep.ServesMountTable = true;
  } else if (fields[5] != "s" && fields[5] != "l") {
    return base::NewError("invalid mount table flag (" + std::string(fields[5]) + ")");
  }
  std::string names;
  // Puts back each "@" that the split took out of the names: fields "a" and "b,c" become "a@b,c",
  // hence the names "a@b" and "c".
  for (size_t i = 6; i < fields.size(); i++) {
    if (i > 6) names.push_back('@');
    names += fields[i];
  }
  if (!names.empty()) {
    for (std::string_view n : SplitAll(names, ',')) ep.blessingNames_.emplace_back(n);
  }
  return ep;
}

}  // namespace y42::naming
