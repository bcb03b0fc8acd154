// The program's build metadata: a table of text keys and values describing
// the build, the platform and the protocol versions that modules add while
// they start, in an XML form and as base64 of zlib-compressed XML.
//
//   metadata::Insert("y42.RPCVersionMax", "14");      // the process's table
//   std::string xml = metadata::ToXML();
//   // <metadata>
//   //   <md id="y42.RPCVersionMax">14</md>
//   // </metadata>
//
//   metadata::T t;
//   t.Insert("build.Manifest", "<manifest/>");        // written as CDATA
//   base::Result<metadata::T> back = metadata::FromBase64(t.ToBase64());
//
// Values are stored trimmed of surrounding white space. A value that XML
// escaping would change is written "<![CDATA[\n" value "\n  ]]>", unless a
// CDATA section cannot carry it ("]]>", a carriage return, or a character
// XML cannot hold, which escaping replaces by U+FFFD): it is escaped then.
// Entries are written in byte order of their keys.
//
// A T takes no lock. The process's table (BuiltIn) is filled at start-up and
// guarded by a lock of its own, so the free functions may run on any thread.
#ifndef X_LIB_METADATA_METADATA_H_
#define X_LIB_METADATA_METADATA_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/flag.h"
#include "base/result.h"

namespace x::lib::metadata {

class T {
 public:
  // Stores value, trimmed; returns the previous value ("" when none).
  std::string Insert(std::string_view key, std::string_view value);
  // The value, "" when the key is absent.
  std::string Lookup(std::string_view key) const;
  // A copy of the entries (empty for an empty table).
  std::map<std::string, std::string> ToMap() const { return {entries_.begin(), entries_.end()}; }
  // The indented XML form (String is the same).
  std::string ToXML() const;
  std::string String() const { return ToXML(); }
  // The compact XML, zlib-compressed at the default level, in standard base64.
  std::string ToBase64() const;

  friend bool operator==(const T&, const T&) = default;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// A table from its XML form; empty input gives an empty table. The root must
// be "metadata"; each "md" child gives its "id" and its character data, a
// later key replacing an earlier one.
base::Result<T> FromXML(std::string_view xml);
// A table from its base64 form; empty input gives an empty table.
base::Result<T> FromBase64(std::string_view b64);

// The process's table, as start-up left it so far: the build's copy, the
// toolchain keys and what modules inserted.
T BuiltIn();
// The same operations on the process's table.
std::string Insert(const std::string& key, const std::string& value);
std::string ToXML();
std::map<std::string, std::string> ToMap();
// The value of a key of the process's table, or nullopt when it has none.
std::optional<std::string> Lookup(const std::string& key);

// The keys this module adds at start.
inline constexpr char kToolchainArch[] = "toolchain.Arch";
inline constexpr char kToolchainOS[] = "toolchain.OS";
inline constexpr char kToolchainVersion[] = "toolchain.Version";

// Registers the "metadata" switch on fs: given with any value (or none), it
// writes the indented XML of the process's table and a line break to
// standard output and ends the process with status 0.
void RegisterMetadataFlag(base::FlagSet& fs);

// Module start: fills the process's table and registers the switch on the
// process's flag set. Idempotent.
void Init();

namespace internal {
// Decodes a build's base64 copy into a table for start-up; on failure writes
// "\nmetadata: built-in initialization failed (<err>) from base64 data:
// <text>\n" to err and gives an empty table. The toolchain keys are added.
T InitBuiltInFrom(std::string_view b64, std::string* err);
}  // namespace internal

}  // namespace x::lib::metadata

#endif  // X_LIB_METADATA_METADATA_H_
