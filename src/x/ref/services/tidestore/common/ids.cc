/*
 * Escapes names so that each fits in one element of an object name, and turns ids into that form
 * and back. EncodeId joins its two fields with a comma and escapes the result as a whole, so
 * DecodeId has to undo the escapes before it looks for the comma. PrefixRangeLimit stands apart
 * and works on raw bytes.
 */
#include "x/ref/services/tidestore/common/ids.h"

#include "base/fmt.h"

namespace x::ref::services::tidestore::common {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return base::Errorf("failed to decode component name: %s", s);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EncodeId(const Id& id) { return Encode(id.Blessing + "," + id.Name); }

base::Result<Id> DecodeId(std::string_view s) {
  base::Result<std::string> text = Decode(s);
  if (!text.ok()) return text.error();
  // Later commas stay in the name: "a,b,c" gives blessing "a" and name "b,c".
  size_t comma = text->find(',');
  if (comma == std::string::npos) return base::Errorf("failed to decode id: %s", s);
  return Id{text->substr(0, comma), text->substr(comma + 1)};
}

std::string PrefixRangeLimit(std::string_view prefix) {
  std::string limit(prefix);
  while (!limit.empty()) {
    // 0xFF cannot be raised within its byte, so it is dropped and the byte before it is raised
    // instead.
    if (static_cast<uint8_t>(limit.back()) == 0xFF) {
      limit.pop_back();
    } else {
      limit.back() = static_cast<char>(static_cast<uint8_t>(limit.back()) + 1);
      break;
    }
  }
  return limit;
}

}  // namespace x::ref::services::tidestore::common
