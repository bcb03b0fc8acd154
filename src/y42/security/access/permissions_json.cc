// The JSON text form of permissions.
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/utf8.h"
#include "y42/security/access/access.h"

namespace y42::security::access {
namespace {

// JSON string escaping that is also safe inside HTML: "<", ">" and "&" are
// escaped, as are U+2028 and U+2029, and each byte that is not valid UTF-8
// becomes \ufffd.
void AppendString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  while (!s.empty()) {
    // The cast to unsigned matters: as a signed char, bytes from 0x80 up would be negative and
    // pass the ASCII test below.
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        case '<':
          *out += "\\u003c";
          break;
        case '>':
          *out += "\\u003e";
          break;
        case '&':
          *out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    // From here s starts with a byte of 0x80 or more. The decoded width sets how far the loop
    // advances, for invalid input as well, so it must be at least 1 for the loop to end.
    base::DecodedRune r = base::DecodeRune(s);
    if (!r.ok) {
      *out += "\\ufffd";
    } else if (r.rune == 0x2028) {
      *out += "\\u2028";
    } else if (r.rune == 0x2029) {
      *out += "\\u2029";
    } else {
      // Other valid characters are copied as their original UTF-8 bytes, not escaped.
      out->append(s.substr(0, static_cast<size_t>(r.width)));
    }
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  out->push_back('"');
}

// An empty list is written as null, not []. ReadList turns null back into an empty list, so the
// round trip holds.
template <typename T>
void AppendList(std::string* out, const std::vector<T>& list) {
  if (list.empty()) {
    *out += "null";
    return;
  }
  out->push_back('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out->push_back(',');
    AppendString(out, list[i]);
  }
  out->push_back(']');
}

using nlohmann::json;

// An exact key wins over one that differs in case, whatever their order in the object. The sizes
// are compared first because std::equal is given no end for name. The pointer returned refers into
// obj and is valid only while obj lives.
const json* Member(const json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    const std::string& k = m.key();
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return &*m;
    }
  }
  return nullptr;
}

// An absent member and null both give an empty list. Any other kind than an array, or an element
// that is not a string, makes get_ref throw, which ReadPermissions catches.
template <typename T>
std::vector<T> ReadList(const json* v) {
  std::vector<T> out;
  if (v == nullptr || v->is_null()) return out;
  for (const json& e : v->get_ref<const json::array_t&>()) {
    out.push_back(T(e.get_ref<const std::string&>()));
  }
  return out;
}

}  // namespace

void WritePermissions(std::string* out, const Permissions* perms) {
  if (perms == nullptr) {
    *out += "null\n";
    return;
  }
  // Sorting and removing duplicates on the copy makes the text depend only on what the lists
  // contain: {"b","a","b"} and {"a","b"} give the same bytes.
  Permissions normalized = perms->Copy();
  normalized.Normalize();
  out->push_back('{');
  bool first = true;
  for (const auto& [tag, acl] : normalized) {  // std::map: ascending byte order
    if (!first) out->push_back(',');
    first = false;
    AppendString(out, tag);
    *out += ":{\"In\":";
    AppendList(out, acl.In);
    *out += ",\"NotIn\":";
    AppendList(out, acl.NotIn);
    out->push_back('}');
  }
  *out += "}\n";
}

base::Result<PermissionsPtr> ReadPermissions(std::string_view text) {
  // Covers the parse and each get_ref, including those inside ReadList, so malformed text and
  // values of the wrong kind both leave as an error result.
  try {
    // Extracting from a stream stops after one value, which is what lets trailing bytes pass;
    // json::parse over the whole text would reject them.
    std::istringstream in{std::string(text)};
    json doc;
    in >> doc;
    if (doc.is_null()) return PermissionsPtr();
    auto perms = std::make_shared<Permissions>();
    for (const auto& [tag, value] : doc.get_ref<const json::object_t&>()) {
      AccessList acl;
      // A null entry skips the member lookup but is still stored, so its tag exists with empty
      // lists that admit nobody.
      if (!value.is_null()) {
        // An access list must be an object: this throws the reader's type error.
        value.get_ref<const json::object_t&>();
        acl.In = ReadList<BlessingPattern>(Member(value, "In"));
        acl.NotIn = ReadList<std::string>(Member(value, "NotIn"));
      }
      (*perms)[tag] = std::move(acl);
    }
    // The map is filled while writable and handed out as pointer to const, with no writable
    // pointer left behind.
    return PermissionsPtr(std::move(perms));
  } catch (const json::exception& e) {
    return base::NewError(std::string("json: ") + e.what());
  }
}

}  // namespace y42::security::access
