/*
 * Answers a name from the longest stored key that covers it, and evicts entries when a new key
 * would overfill the map. remember splits a resolved name into a key and a remainder; lookup does
 * the reverse, cutting elements off the name until a key matches and returning what it cut as the
 * entry's Name. Expiry is judged on use, against the injected clock: lookup refuses a stale entry
 * but leaves it stored, while cleaner and isNotMT erase what they find expired.
 */
#include "x/ref/runtime/internal/naming/namespace/cache.h"

#include <algorithm>
#include <utility>

#include "y42/context/context.h"
#include "y42/naming/errors.h"
#include "y42/naming/naming.h"

namespace x::ref::runtime::internal::naming::namespace_ {

namespace {

// One element moves from the end of the prefix to the front of the suffix;
// the cut is never at the first character, so "/mt:1" is the shortest
// prefix of a rooted name.
void backup(std::string& prefix, std::string& suffix) {
  // "/mt:1/a/b" becomes "/mt:1/a" with "b", then "/mt:1" with "a/b". There the only slash is at 0,
  // so the whole prefix moves over and the empty prefix ends lookup's loop.
  size_t slash = prefix.rfind('/');
  if (slash != std::string::npos && slash != 0) {
    suffix = ynaming::Join(prefix.substr(slash + 1), suffix);
    prefix.resize(slash);
  } else {
    suffix = ynaming::Join(prefix, suffix);
    prefix.clear();
  }
}

std::string serversText(const ynaming::MountEntry& e) {
  std::string out = "[";
  for (size_t i = 0; i < e.Servers.size(); ++i) {
    if (i > 0) out += " ";
    out += e.Servers[i].Server;
  }
  return out + "]";
}

}  // namespace

// One expired server makes the whole entry stale; a deadline equal to now is still live.
bool isStale(base::Time now, const ynaming::MountEntry& e) {
  return std::any_of(e.Servers.begin(), e.Servers.end(),
                     [&](const ynaming::MountedServer& s) { return s.Deadline.Time.Before(now); });
}

ttlCache::ttlCache(base::Clock* clock)
    : clock_(clock != nullptr ? clock : base::SystemClock()), rng_(std::random_device{}()) {}

size_t ttlCache::size() const {
  base::MutexLock l(mu_);
  return entries_.size();
}

void ttlCache::cleaner() {
  base::Time now = clock_->Now();
  // Stops as soon as the size is below kCleanTo, so some stale entries may stay.
  for (auto it = entries_.begin(); it != entries_.end() && entries_.size() >= kCleanTo;) {
    it = isStale(now, it->second) ? entries_.erase(it) : std::next(it);
  }
  if (entries_.size() < kCleanTo) return;
  // Dropping uniformly random entries one by one until fewer than kCleanTo
  // remain removes a uniformly random subset of that size: choose it in one
  // pass (a partial shuffle) rather than walking the map once per drop.
  std::vector<std::map<std::string, ynaming::MountEntry>::iterator> all;
  all.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) all.push_back(it);
  // With 3500 entries left, 3500 - 2999 = 501 are dropped, leaving 2999.
  size_t drop = entries_.size() - (kCleanTo - 1);
  for (size_t i = 0; i < drop; ++i) {
    // Picking from i onwards never returns to an erased slot, and erasing from a std::map leaves
    // the other iterators valid.
    std::uniform_int_distribution<size_t> pick(i, all.size() - 1);
    std::swap(all[i], all[pick(rng_)]);
    entries_.erase(all[i]);
  }
}

void ttlCache::remember(const y42::context::Ptr&, const std::string& prefix,
                        ynaming::MountEntry& entry) {
  std::string clean = ynaming::Clean(prefix);
  entry.Name = ynaming::Clean(entry.Name);
  std::string key = ynaming::TrimSuffix(clean, entry.Name);
  // Name is left unset because lookup fills it in for each caller.
  ynaming::MountEntry value;
  value.Servers = entry.Servers;
  value.ServesMountTable = entry.ServesMountTable;
  base::MutexLock l(mu_);
  // Overwriting an existing key does not grow the map, so only a new key triggers cleaning.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) cleaner();
  entries_[key] = std::move(value);
}

base::Result<ynaming::MountEntry> ttlCache::lookup(const y42::context::Ptr& ctx,
                                                   const std::string& name) {
  std::string prefix = ynaming::Clean(name);
  std::string suffix;
  base::MutexLock l(mu_);
  base::Time now = clock_->Now();
  while (!prefix.empty()) {
    auto it = entries_.find(prefix);
    if (it != entries_.end()) {
      // Leads to ErrNoSuchName below; a later remember under the same key replaces the entry.
      if (isStale(now, it->second)) break;
      ynaming::MountEntry e = it->second;
      if (ctx != nullptr && ctx->V(2)) {
        ctx->Infof("namespace cache %s -> %v %s", name, serversText(e), e.Name);
      }
      e.Name = suffix;
      return e;
    }
    backup(prefix, suffix);
  }
  return ynaming::ErrNoSuchName.New(nullptr, name);
}

void ttlCache::forget(const y42::context::Ptr&, const std::vector<std::string>& names) {
  base::MutexLock l(mu_);
  for (const std::string& n : names) {
    std::string p = ynaming::Clean(n);
    // Keys are sorted, so those beginning with p form one run that starts at lower_bound.
    for (auto it = entries_.lower_bound(p); it != entries_.end() && it->first.starts_with(p);) {
      it = entries_.erase(it);
    }
  }
}

void ttlCache::setNotMT(const std::string& server) {
  if (server.find("@@") != std::string::npos) return;
  base::MutexLock l(mu_);
  // Marking a server again restarts its time.
  notMT_[server] = clock_->Now().Add(kNotMTFor);
}

bool ttlCache::isNotMT(const std::string& server) {
  if (server.find("@@") != std::string::npos) return false;
  base::MutexLock l(mu_);
  auto it = notMT_.find(server);
  if (it == notMT_.end()) return false;
  // The mark still holds at the exact moment of its expiry.
  if (!clock_->Now().After(it->second)) return true;
  notMT_.erase(it);
  return false;
}

base::Result<ynaming::MountEntry> nullCache::lookup(const y42::context::Ptr&,
                                                    const std::string& name) {
  return ynaming::ErrNoSuchName.New(nullptr, name);
}

}  // namespace x::ref::runtime::internal::naming::namespace_
