/*
 * Keeps text values by key, converts such a table to and from XML and base64 of zlib-compressed
 * XML, and holds one table for the whole process. That table is built on first use from data
 * compiled into the program and then given its toolchain entries. The free functions that read or
 * change it go through store() and its mutex, directly or by way of BuiltIn(). Init builds the
 * table early and registers the flag that prints it.
 */
#include "x/lib/metadata/metadata.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <pugixml.hpp>

#include "base/base64.h"
#include "base/error.h"
#include "base/fatal.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/utf8.h"

// The build's copy of the table (base64 of zlib-compressed compact XML);
// empty when the build supplies none.
#ifndef TS_METADATA_BUILTIN
#define TS_METADATA_BUILTIN ""
#endif

namespace x::lib::metadata {
namespace {

constexpr std::string_view kInitBuiltIn = TS_METADATA_BUILTIN;

// One character at s[i]: its code point and width; -1 and 1 for a byte that
// is not valid UTF-8.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  base::DecodedRune d = base::DecodeRune(s.substr(i));
  // Width 1 lets a caller step over the bad byte and try again at the next one.
  if (!d.ok) return {-1, 1};
  return {static_cast<int32_t>(d.rune), static_cast<size_t>(d.width)};
}

// The characters XML 1.0 allows; the gaps are most control characters, the surrogates, U+FFFE and
// U+FFFF.
bool inXMLCharRange(int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// XML character data for s: the markup characters, quotes, tab and line
// breaks as references, characters XML cannot hold as U+FFFD.
std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    switch (r) {
      case '&':
        out += "&amp;";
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
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // Each invalid byte is replaced separately, so the stray bytes FF FE become two U+FFFD.
        if (r < 0 || !inXMLCharRange(r)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  return out;
}

// A value that escaping would change reads better raw in a CDATA section,
// unless the section cannot carry it: "]]>" would end it, a carriage return
// would come back as a line feed, and characters XML cannot hold (invalid
// UTF-8 included) would make the document ill-formed; those values are
// escaped, the last ones replaced by U+FFFD.
bool xmlUseCDATASection(std::string_view v) {
  if (v.find("]]>") != std::string_view::npos || v.find('\r') != std::string_view::npos) {
    return false;
  }
  for (size_t i = 0; i < v.size();) {
    auto [r, n] = decodeRune(v, i);
    if (r < 0 || !inXMLCharRange(r)) return false;
    i += n;
  }
  // So "a<b" goes into a section, while "linux" and the empty string are written as they are.
  return escapeText(v) != v;
}

// Entries come out in key order, so equal tables give equal text. indent only adds white space
// between elements; what stands inside md is the same either way.
std::string toXML(const std::map<std::string, std::string, std::less<>>& entries, bool indent) {
  std::string out = "<metadata>";
  for (const auto& [k, v] : entries) {
    if (indent) out += "\n  ";
    // Tabs and line breaks in a key must go out as references: raw ones would be read back from an
    // attribute as spaces.
    out += "<md id=\"" + escapeText(k) + "\">";
    if (xmlUseCDATASection(v)) {
      // The line breaks around v are not part of the value: T::Insert trims them when FromXML
      // reads the text back, and it trimmed the stored value too.
      out += "<![CDATA[\n" + v + "\n  ]]>";
    } else {
      out += escapeText(v);
    }
    out += "</md>";
  }
  if (indent && !entries.empty()) out += "\n";
  return out + "</metadata>";
}

std::string zlibCompress(std::string_view in) {
  // compressBound gives the worst case, so the output cannot run out of room; compress2 then sets
  // size to the length used, and the string is cut to it.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) base::Fatal("metadata: zlib compress: " + std::string(zError(rc)));
  out.resize(size);
  return out;
}

base::Result<std::string> zlibDecompress(std::string_view in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::NewError("zlib: cannot start the decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  // Goes on while input remains or the buffer came back full, which may mean more output is
  // waiting. Z_OK with neither means the data stopped before the stream's end.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  // Copied before inflateEnd releases the stream's state.
  std::string msg = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return out;
  // Truncated data ends up here, and so does empty input, on which inflate can make no progress.
  if (rc == Z_OK || rc == Z_BUF_ERROR) return base::NewError("zlib: unexpected end of data");
  return base::NewError("zlib: " + (msg.empty() ? std::string(zError(rc)) : msg));
}

}  // namespace

std::string T::Insert(std::string_view key, std::string_view value) {
  // A new key gets an empty slot first, so the result is "" both for a new key and for one whose
  // value was empty.
  std::string& slot = entries_[std::string(key)];
  std::string old = std::move(slot);
  slot = std::string(base::TrimSpace(value));
  return old;
}

// An absent key and an empty value both give ""; the free function Lookup tells them apart.
std::string T::Lookup(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? "" : it->second;
}

std::string T::ToXML() const { return toXML(entries_, true); }

std::string T::ToBase64() const { return base::Base64Encode(zlibCompress(toXML(entries_, false))); }

base::Result<T> FromXML(std::string_view xml) {
  T t;
  if (xml.empty()) return t;
  pugi::xml_document doc;
  pugi::xml_parse_result r =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    return base::NewError("XML syntax error at byte " + std::to_string(r.offset) + ": " +
                          r.description());
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "metadata") {
    return base::NewError("expected element type <metadata> but have <" + std::string(root.name()) +
                          ">");
  }
  for (pugi::xml_node md : root.children("md")) {
    std::string value;
    // A value may be spread over text and CDATA nodes, which are joined in order: the text "a" and
    // a section holding "<b" give "a<b".
    for (pugi::xml_node c : md.children()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) value += c.value();
    }
    // A repeated id keeps its last value, and an md without an id is stored under the empty key.
    t.Insert(md.attribute("id").value(), value);
  }
  return t;
}

// Undoes ToBase64 step by step, and the first step to fail gives the error. Empty input is an
// empty table and not an error, which a build without data relies on.
base::Result<T> FromBase64(std::string_view b64) {
  if (b64.empty()) return T();
  base::Result<std::string> z = base::Base64Decode(b64);
  if (!z.ok()) return z.error();
  base::Result<std::string> xml = zlibDecompress(*z);
  if (!xml.ok()) return xml.error();
  return FromXML(*xml);
}

namespace internal {

// Bad data does not stop the program: err, if given, receives a report, and the table still gets
// its toolchain entries. Those go in last, so they replace entries of the same keys in the data.
T InitBuiltInFrom(std::string_view b64, std::string* err) {
  base::Result<T> t = FromBase64(b64);
  T out;
  if (t.ok()) {
    out = std::move(*t);
  } else if (err != nullptr) {
    *err = "\nmetadata: built-in initialization failed (" + t.error().ToString() +
           ") from base64 data: " + std::string(b64) + "\n";
  }
#if defined(__x86_64__)
  out.Insert(kToolchainArch, "amd64");
#elif defined(__aarch64__)
  out.Insert(kToolchainArch, "arm64");
#else
  out.Insert(kToolchainArch, "unknown");
#endif
  out.Insert(kToolchainOS, "linux");
#if defined(__clang__)
  out.Insert(kToolchainVersion, "clang " __clang_version__);
#else
  out.Insert(kToolchainVersion, "gcc " __VERSION__);
#endif
  return out;
}

}  // namespace internal

namespace {

struct Store {
  base::Mutex mu;
  T table GUARDED_BY(mu);
};

Store& store() {
  // Built once, even when threads race for the first call, and never deleted, so it stays usable
  // while the process exits.
  static Store* s = [] {
    auto* s = new Store();
    std::string err;
    T t = internal::InitBuiltInFrom(kInitBuiltIn, &err);
    if (!err.empty()) std::cerr << err << std::flush;
    // No other thread can reach s yet; the lock is held to keep the GUARDED_BY rule on table.
    base::MutexLock l(s->mu);
    s->table = std::move(t);
    return s;
  }();
  return *s;
}

class metadataFlag final : public base::FlagValue {
 public:
  // Does not return and ignores the value given. It prints the table as it stands at that moment,
  // so entries a program would insert later are not shown.
  base::Error Set(std::string_view) override {
    std::cout << ToXML() << "\n" << std::flush;
    std::exit(0);
  }
  std::string String() const override { return "<just specify -metadata to activate>"; }
  bool IsBoolFlag() const override { return true; }
};

}  // namespace

T BuiltIn() {
  Store& s = store();
  base::MutexLock l(s.mu);
  // The copy is made while the lock is held, so callers get a snapshot that later inserts do not
  // change.
  return s.table;
}

std::string Insert(const std::string& key, const std::string& value) {
  Store& s = store();
  base::MutexLock l(s.mu);
  return s.table.Insert(key, value);
}

std::string ToXML() { return BuiltIn().ToXML(); }

std::map<std::string, std::string> ToMap() { return BuiltIn().ToMap(); }

// Gives nullopt for an absent key and an empty string for a key with an empty value.
std::optional<std::string> Lookup(const std::string& key) {
  Store& s = store();
  base::MutexLock l(s.mu);
  std::map<std::string, std::string> m = s.table.ToMap();
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void RegisterMetadataFlag(base::FlagSet& fs) {
  // One flag object serves all calls and is never deleted, so the pointer handed to fs stays
  // valid.
  static auto* flag = new metadataFlag;
  fs.Var(flag, "metadata", "Displays metadata for the program and exits.");
}

void Init() {
  static std::once_flag once;
  // Repeated calls do nothing, so the flag is registered here only once. Calling store() first
  // makes a failure of the built-in data show up now and not at some later lookup.
  std::call_once(once, [] {
    store();
    RegisterMetadataFlag(base::CommandLine());
  });
}

}  // namespace x::lib::metadata
