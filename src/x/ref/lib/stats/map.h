// A map statistic: keyed values, each key also published as a child node
// of the map's name, which reads the key's entry.
//
//   auto mem = stats::NewMap("system/memstats");
//   mem->Set({{"Alloc", uint64_t{4096}}, {"NumGC", 3}});   // system/memstats/Alloc ...
//   mem->Incr("NumGC", 1);
//
// Lock order: the tree lock before the map's lock. Set and Incr release the
// map's lock before they publish key nodes; Delete takes the tree lock first.
#ifndef X_REF_LIB_STATS_MAP_H_
#define X_REF_LIB_STATS_MAP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/lib/stats/stats.h"

namespace x::ref::lib::stats {

namespace internal {
class MapValueWrapper;
}  // namespace internal

// One pair given to Map::Set: a key and a value of any type.
struct MapKeyValue {
  MapKeyValue(std::string key, base::Any value) : Key(std::move(key)), Value(std::move(value)) {}
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, base::Any>)
      MapKeyValue(std::string key, T&& value)  // NOLINT: a pair literal reads best
      : Key(std::move(key)), Value(std::forward<T>(value)) {}

  std::string Key;
  base::Any Value;
};

class Map final : public StatsObject, public std::enable_shared_from_this<Map> {
  struct Passkey {};

 public:
  Map(Passkey, std::string name) : name_(std::move(name)) {}

  // Writes the entries, all stamped with one reading of the clock (a later
  // pair with the same key wins), then publishes a node for every key that
  // has none. Values are stored as: bool as bool, signed integers of any
  // width as int64_t, unsigned ones as uint64_t, floats as double, text as
  // text, a base::Time as its text form. Any other value, or an empty Any,
  // is a programming error that stops the process.
  void Set(const std::vector<MapKeyValue>& kvs) EXCLUDES(mu_);

  // Adds the delta to a numeric entry (creating it as int64_t 0 first) and
  // returns the new value; an integer wraps, a float adds the delta as a
  // float. A bool or text entry is left as it is and the result is absent.
  StatsValue Incr(std::string_view key, int64_t delta) EXCLUDES(mu_);

  // Removes the entries and the keys' direct child nodes. A key containing
  // "/" was published deeper; that node stays and reads as absent.
  void Delete(const std::vector<std::string>& keys) EXCLUDES(mu_);

  // The keys in ascending byte order.
  std::vector<std::string> Keys() const EXCLUDES(mu_);

  // The map itself never changes and has no value: its key nodes do.
  base::Time LastUpdate() const override { return base::Time(); }
  StatsValue Value() const override { return StatsValue(); }

 private:
  friend class internal::MapValueWrapper;
  friend std::shared_ptr<Map> NewMap(std::string_view name);

  struct Entry {
    base::Time last_update;
    StatsValue value;
  };

  // The entry of the key; false when there is none.
  bool Read(std::string_view key, Entry* out) const EXCLUDES(mu_);
  // Gives every key without a node a wrapper node. Holds no lock of the
  // map's on entry.
  void Publish(const std::vector<std::string>& keys) EXCLUDES(mu_);

  const std::string name_;  // as the creator passed it
  mutable base::SharedMutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

// Registers a new, empty map at the name.
std::shared_ptr<Map> NewMap(std::string_view name);

}  // namespace x::ref::lib::stats

#endif  // X_REF_LIB_STATS_MAP_H_
