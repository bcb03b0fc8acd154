#include "x/lib/metadata/metadata.h"

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace x::lib::metadata {
namespace {

struct Store {
  base::Mutex mu;
  std::map<std::string, std::string> entries GUARDED_BY(mu);
};

Store& store() {
  static Store* s = new Store();
  return *s;
}

}  // namespace

void Insert(const std::string& key, const std::string& value) {
  Store& s = store();
  base::MutexLock l(&s.mu);
  s.entries[key] = value;
}

std::optional<std::string> Lookup(const std::string& key) {
  Store& s = store();
  base::MutexLock l(&s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> ToMap() {
  Store& s = store();
  base::MutexLock l(&s.mu);
  return s.entries;
}

}  // namespace x::lib::metadata
