// The program's build metadata: a process-wide map from key to text, filled
// while the modules start (the protocol version range, for one) and read by
// the runtime when it reports what the program is.
//
//   metadata::Insert("y42.RPCVersionMax", "14");
//   std::optional<std::string> v = metadata::Lookup("y42.RPCVersionMax");
//
// Safe to use from any thread; the map is never destroyed.
#ifndef X_LIB_METADATA_METADATA_H_
#define X_LIB_METADATA_METADATA_H_

#include <map>
#include <optional>
#include <string>

namespace x::lib::metadata {

// Adds or replaces one entry.
void Insert(const std::string& key, const std::string& value);
// The value of a key, or nullopt when it has none.
std::optional<std::string> Lookup(const std::string& key);
// A copy of every entry, ordered by key.
std::map<std::string, std::string> ToMap();

}  // namespace x::lib::metadata

#endif  // X_LIB_METADATA_METADATA_H_
