/*
 * Converts collection ids to and from their escaped text, and checks ids and row keys. Decode
 * undoes Encode, and EncodeId and DecodeId put the "blessing,name" form on top of them.
 * ParseCollectionRowPair chains these steps, splitting, decoding and then validating, so its
 * callers get an id that has passed ValidateId. PrefixRangeLimit stands apart and works on plain
 * bytes. The functions keep no state between calls.
 */
#include "y42/tidestore/util/util.h"

#include <vector>

#include "base/fmt.h"
#include "y42/security/types.h"
#include "y42/yerror/yerror.h"

namespace y42::tidestore::util {
namespace {

// No id blessing and no row key may hold these: the key layout joins key
// parts with 0xFE.
const std::vector<std::string> kReservedBytes = {"\xfc", "\xfd", "\xfe", "\xff"};

bool containsAnyOf(std::string_view s, const std::vector<std::string>& subs) {
  for (const std::string& sub : subs) {
    if (s.find(sub) != std::string_view::npos) return true;
  }
  return false;
}

// Gives -1 for a character that is no hex digit. Both cases are accepted, though Encode writes
// capitals only.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares ASCII ranges, so the result does not depend on the locale.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// kIdNameRegexp, by hand: a letter, then letters, digits and underscores.
bool matchesIdName(std::string_view name) {
  // The empty test must come first, since name[0] is read right after it.
  if (name.empty() || !isLetter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace

// Escaping '%' as well as '/' is what makes the text reversible: "a/b" becomes "a%2Fb", while a
// literal "%2F" becomes "%252F".
std::string Encode(std::string_view s) {
  if (s.find_first_of("%/") == std::string_view::npos) return std::string(s);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, in which each byte grows to three.
  out.reserve(s.size() * 3);
  for (char c : s) {
    if (c == '%' || c == '/') {
      out += '%';
      out += kHex[static_cast<uint8_t>(c) >> 4];
      out += kHex[static_cast<uint8_t>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> Decode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The bounds tests give -1 for an escape cut off by the end of the text, so "%2" fails just
    // like "%zz".
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return base::Errorf("failed to decode component name: %s", s);
    // For "%2F" this is 2 * 16 + 15 = 47, the slash.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EncodeId(const Id& id) {
  std::string text;
  text.reserve(id.Blessing.size() + 1 + id.Name.size());
  text.append(id.Blessing).append(",").append(id.Name);
  return Encode(text);
}

base::Result<Id> DecodeId(std::string_view s) {
  base::Result<std::string> text = Decode(s);
  if (!text.ok()) return text.error();
  // The first comma divides, so a later one ends up in the name, where ValidateId refuses it.
  size_t comma = text->find(',');
  if (comma == std::string::npos) return base::Errorf("failed to decode id: %s", s);
  Id id;
  id.Blessing = text->substr(0, comma);
  id.Name = text->substr(comma + 1);
  return id;
}

base::Error ValidateId(const Id& id) {
  if (id.Blessing.empty()) return base::NewError("Id blessing cannot be empty");
  // A length equal to the limit is still accepted.
  if (id.Blessing.size() > kMaxBlessingLen) {
    return base::Errorf("Id blessing %q exceeds %d bytes", id.Blessing, kMaxBlessingLen);
  }
  if (id.Name.empty()) return base::NewError("Id name cannot be empty");
  if (id.Name.size() > kMaxNameLen) {
    return base::Errorf("Id name %q exceeds %d bytes", id.Name, kMaxNameLen);
  }
  if (!security::BlessingPattern(id.Blessing).IsValid()) {
    return base::Errorf("Id blessing %q is not a valid blessing pattern", id.Blessing);
  }
  if (containsAnyOf(id.Blessing, kReservedBytes)) {
    return base::Errorf("Id blessing %q contains a reserved byte (one of %q)", id.Blessing,
                        kReservedBytes);
  }
  // The check is done by hand while the message quotes kIdNameRegexp, so the two must change
  // together.
  if (!matchesIdName(id.Name)) {
    return base::Errorf("Id name %q does not satisfy regex %q", id.Name, kIdNameRegexp);
  }
  return base::Error();
}

base::Error ValidateRowKey(std::string_view key) {
  if (key.empty()) return base::NewError("row key cannot be empty");
  if (containsAnyOf(key, kReservedBytes)) {
    return base::Errorf("row key %q contains a reserved byte (one of %q)", key, kReservedBytes);
  }
  return base::Error();
}

base::Result<CollectionRow> ParseCollectionRowPair(const context::Ptr& ctx,
                                                   std::string_view pattern) {
  // Encoded ids have their slashes escaped, so the first raw slash is the border. The row after it
  // is taken as it stands, without decoding.
  size_t slash = pattern.find('/');
  if (slash == std::string_view::npos) {
    return yerror::New(yerror::ErrBadArg, ctx, std::string(pattern));
  }
  std::string_view encoded = pattern.substr(0, slash);
  std::string_view row = pattern.substr(slash + 1);
  base::Result<Id> id = DecodeId(encoded);
  base::Error err = id.ok() ? ValidateId(*id) : id.error();
  if (err) return yerror::New(services::tidestore::ErrInvalidName, ctx, std::string(encoded), err);
  // An empty row is let through, although ValidateRowKey would refuse it; callers that need a row
  // must check.
  if (!row.empty()) {
    if (base::Error rerr = ValidateRowKey(row)) {
      return yerror::New(services::tidestore::ErrInvalidName, ctx, std::string(row), rerr);
    }
  }
  return CollectionRow{std::move(*id), std::string(row)};
}

// Gives the smallest string above those starting with prefix: "ab" gives "ac". An empty result,
// from an empty prefix or one of 0xFF bytes only, means there is no such bound.
std::string PrefixRangeLimit(std::string_view prefix) {
  std::string limit(prefix);
  while (!limit.empty()) {
    if (static_cast<uint8_t>(limit.back()) == 0xFF) {
      // 0xFF cannot be raised, so it is dropped and the byte before it is raised instead: "a\xff"
      // gives "b".
      limit.pop_back();
    } else {
      limit.back() = static_cast<char>(static_cast<uint8_t>(limit.back()) + 1);
      break;
    }
  }
  return limit;
}

}  // namespace y42::tidestore::util
