/*
 * Maintains a bounded map from record key to latest version and decoded permissions, fed from two
 * sides. The commit observer calls committed, which overwrites and advances gen_, while learn only
 * fills gaps from reads. One lock guards both map and counter, so no commit can slip between
 * learn's check of gen_ and its insert.
 */
#include "x/ref/services/tidestore/server/perms_versions.h"

#include <utility>

#include "x/ref/services/tidestore/store/watchable/watchable.h"

namespace x::ref::services::tidestore::server {

std::shared_ptr<permsVersions> permsVersions::Attach(store::watchable::Store& st,
                                                     std::string prefix) {
  auto pv = std::make_shared<permsVersions>();
  // The store keeps the cache as long as it lives.
  st.AddCommitObserver(std::move(prefix), [pv](std::string_view key, std::string_view version) {
    pv->committed(key, version);
  });
  return pv;
}

std::optional<permsVersions::known> permsVersions::find(std::string_view key) const {
  base::ReaderLock l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, which stays usable after the lock is released and the entry changes.
  return it->second;
}

uint64_t permsVersions::generation() const {
  base::ReaderLock l(mu_);
  return gen_;
}

void permsVersions::learn(std::string_view key, std::string_view version,
                          std::optional<decodedPerms> perms, uint64_t gen) {
  base::WriterLock l(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // What was read of that version holds whenever the read was.
    if (it->second.version == version && !it->second.perms.has_value()) {
      it->second.perms = std::move(perms);
    }
    return;
  }
  // If gen was taken at 4 and a commit has since made gen_ 5, the read is dropped, even when that
  // commit touched another key: there is one counter for all.
  if (gen != gen_) return;
  insertLocked(key, known{std::string(version), std::move(perms)});
}

void permsVersions::committed(std::string_view key, std::string_view version) {
  base::WriterLock l(mu_);
  ++gen_;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = known{std::string(version), std::nullopt};
    return;
  }
  insertLocked(key, known{std::string(version), std::nullopt});
}

void permsVersions::insertLocked(std::string_view key, known k) {
  // Both callers have found the key absent, so emplace always inserts. At 4096 entries the map is
  // emptied first and ends up holding one.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.emplace(std::string(key), std::move(k));
}

size_t permsVersions::sizeForTest() const {
  base::ReaderLock l(mu_);
  return entries_.size();
}

}  // namespace x::ref::services::tidestore::server
