/*
 * Keeps a set of keyed values and shows each key as a node below the map's name in the statistics
 * tree. Set and Incr change the entries under the map's lock, release it, and then let Publish
 * create missing nodes under the tree lock. The nodes store no value; each read goes back to the
 * map through Read. Where both locks are held, the tree lock comes first, because a glob holds it
 * while reading values that need the map's lock.
 */
#include "x/ref/lib/stats/map.h"

#include "base/fatal.h"
#include "base/path.h"
#include "x/ref/lib/stats/repository.h"

namespace x::ref::lib::stats {
namespace internal {

// The node of one key: reads the map's entry each time.
class MapValueWrapper final : public StatsObject {
 public:
  // Sharing ownership lets a node that a reader still holds outlive its place in the tree. The map
  // keeps no pointer to its nodes, so no cycle arises.
  MapValueWrapper(std::shared_ptr<Map> m, std::string key)
      : m_(std::move(m)), key_(std::move(key)) {}

  base::Time LastUpdate() const override {
    Map::Entry e;
    // A key deleted meanwhile reads as the zero time here and as an absent value below.
    return m_->Read(key_, &e) ? e.last_update : base::Time();
  }
  StatsValue Value() const override {
    Map::Entry e;
    return m_->Read(key_, &e) ? e.value : StatsValue();
  }

 private:
  const std::shared_ptr<Map> m_;
  const std::string key_;
};

}  // namespace internal

namespace {

template <typename... Ts>
bool ConvertAs(const base::Any& a, StatsValue* out) {
  // The fold tries the types from left to right and stops at the first that matches; false means
  // none did and out is unchanged.
  return ((a.Is<Ts>() ? (*out = StatsValue(*a.Get<Ts>()), true) : false) || ...);
}

StatsValue Convert(const base::Any& a) {
  StatsValue v;
  if (ConvertAs<bool, char, signed char, short, int, long, long long, unsigned char, unsigned short,
                unsigned int, unsigned long, unsigned long long, float, double, std::string>(a,
                                                                                             &v)) {
    return v;
  }
  // A time is stored as text, so Incr cannot add to it.
  if (const base::Time* t = a.Get<base::Time>()) return t->String();
  base::Fatal("attempt to use an unsupported type as value");
}

}  // namespace

void Map::Set(const std::vector<MapKeyValue>& kvs) {
  const base::Time now = TimeNow();
  std::vector<Entry> converted;
  converted.reserve(kvs.size());
  // Conversion comes before the lock, so an unsupported type stops the process before any entry
  // has changed. All entries of one call share the same update time.
  for (const MapKeyValue& kv : kvs) converted.push_back(Entry{now, Convert(kv.Value)});
  std::vector<std::string> keys;
  {
    base::WriterLock l(mu_);
    for (size_t i = 0; i < kvs.size(); i++) {
      // When a key occurs twice in kvs, the later value wins.
      entries_.insert_or_assign(kvs[i].Key, std::move(converted[i]));
    }
    keys.reserve(entries_.size());
    // Collects all keys, not just those being set, so a node removed from the tree while its entry
    // remained comes back with the next Set.
    for (const auto& [key, e] : entries_) keys.push_back(key);
  }
  Publish(keys);
}

StatsValue Map::Incr(std::string_view key, int64_t delta) {
  const base::Time now = TimeNow();
  bool is_new = false;
  StatsValue result;
  {
    base::WriterLock l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      // A new key starts as a signed 0, so its first result is the delta itself.
      it = entries_.emplace(std::string(key), Entry{now, int64_t{0}}).first;
      is_new = true;
    }
    Entry& e = it->second;
    if (const int64_t* i = e.value.Get<int64_t>()) {
      // The unsigned detour makes overflow wrap: the largest int64 plus 1 becomes the smallest.
      e.value = static_cast<int64_t>(static_cast<uint64_t>(*i) + static_cast<uint64_t>(delta));
    } else if (const uint64_t* u = e.value.Get<uint64_t>()) {
      // Adding the delta's two's complement subtracts its magnitude, modulo 2^64.
      e.value = *u + static_cast<uint64_t>(delta);
    } else if (const double* d = e.value.Get<double>()) {
      e.value = *d + static_cast<double>(delta);
    } else {
      // A value that is not a number, such as a string, keeps its content and its update time.
      return StatsValue();
    }
    e.last_update = now;
    result = e.value;
  }
  if (is_new) Publish({std::string(key)});
  return result;
}

void Map::Delete(const std::vector<std::string>& keys) {
  internal::Repository& repo = internal::Repo();
  // Removed nodes are destroyed after both locks are released.
  std::vector<std::unique_ptr<internal::Node>> removed;
  // With both locks held, no holder of the tree lock can find a node here whose entry is already
  // gone.
  base::WriterLock tree(repo.mu);
  base::WriterLock l(mu_);
  internal::Node* node = repo.FindLocked(name_);
  for (const std::string& key : keys) {
    entries_.erase(key);
    // The map's own node may have left the tree; the entries are still erased.
    if (node == nullptr) continue;
    auto it = node->children.find(key);
    if (it != node->children.end()) {
      removed.push_back(std::move(it->second));
      node->children.erase(it);
    }
  }
}

std::vector<std::string> Map::Keys() const {
  base::ReaderLock l(mu_);
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& [key, e] : entries_) keys.push_back(key);
  return keys;
}

bool Map::Read(std::string_view key, Entry* out) const {
  base::ReaderLock l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  *out = it->second;
  return true;
}

void Map::Publish(const std::vector<std::string>& keys) {
  internal::Repository& repo = internal::Repo();
  std::vector<std::pair<std::string, std::string>> missing;  // (key, node name)
  {
    // The first pass needs only a reader lock, so updates of keys already in the tree do not block
    // its readers.
    base::ReaderLock l(repo.mu);
    for (const std::string& key : keys) {
      std::string node_name = base::JoinPath(name_, key);
      if (repo.FindLocked(node_name) == nullptr) missing.emplace_back(key, std::move(node_name));
    }
  }
  if (missing.empty()) return;
  // This requires a map owned by a shared_ptr, which is how NewMap creates it.
  std::shared_ptr<Map> self = shared_from_this();
  base::WriterLock l(repo.mu);
  for (auto& [key, node_name] : missing) {
    internal::Node* n = repo.FindOrCreateLocked(node_name);
    // The tree was unlocked between the passes, so another thread may have filled the node; an
    // object already there is kept.
    if (!n->object) n->object = std::make_shared<internal::MapValueWrapper>(self, key);
  }
}

std::shared_ptr<Map> NewMap(std::string_view name) {
  auto m = std::make_shared<Map>(Map::Passkey{}, std::string(name));
  internal::Register(name, m);
  return m;
}

}  // namespace x::ref::lib::stats
