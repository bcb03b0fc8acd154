// A bounded multimap in recency order: entries with equal keys coexist, the
// oldest entry is evicted first, and a lookup takes the entry out (a caller
// that wants to keep it puts it back). Not safe for concurrent use.
//
//   Cache<base::Error> c(100);
//   c.Put("k", err);
//   std::optional<base::Error> e = c.Get("k");   // now gone from the cache
#ifndef X_REF_SERVICES_AGENT_INTERNAL_LRU_LRU_H_
#define X_REF_SERVICES_AGENT_INTERNAL_LRU_LRU_H_

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace x::ref::services::agent::internal::lru {

template <typename V>
class Cache {
 public:
  explicit Cache(size_t capacity) : capacity_(capacity) {}

  struct Evicted {
    std::string key;
    V value;
  };

  // Adds an entry as the newest, first evicting the oldest when the cache is
  // full; returns the evicted entry.
  std::optional<Evicted> Put(std::string key, V value) {
    std::optional<Evicted> evicted;
    if (l_.size() >= capacity_ && !l_.empty()) {
      auto oldest = std::prev(l_.end());
      // The oldest entry of all is also the oldest of its key.
      auto k = m_.find(oldest->first);
      k->second.pop_back();
      if (k->second.empty()) m_.erase(k);
      evicted = Evicted{std::move(oldest->first), std::move(oldest->second)};
      l_.erase(oldest);
    }
    l_.emplace_front(key, std::move(value));
    m_[std::move(key)].push_front(l_.begin());
    return evicted;
  }

  // Takes the newest entry of key out of the cache.
  std::optional<V> Get(const std::string& key) {
    auto k = m_.find(key);
    if (k == m_.end()) return std::nullopt;
    auto e = k->second.front();
    k->second.pop_front();
    if (k->second.empty()) m_.erase(k);
    V v = std::move(e->second);
    l_.erase(e);
    return v;
  }

  size_t Size() const { return l_.size(); }

 private:
  using Entries = std::list<std::pair<std::string, V>>;  // newest first
  Entries l_;
  std::map<std::string, std::list<typename Entries::iterator>, std::less<>> m_;
  size_t capacity_;
};

}  // namespace x::ref::services::agent::internal::lru

#endif  // X_REF_SERVICES_AGENT_INTERNAL_LRU_LRU_H_
