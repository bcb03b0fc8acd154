/*
 * Keeps DNS records by name and then by type, each with the time it expires. Add replaces a record
 * that has the same data or stores a new one, Lookup sends the records still alive with their
 * remaining lifetime, and CleanExpired takes out those past their time. Cleaning leaves null holes
 * in a list that still has live records, so code walking a list must skip null entries, and Add
 * fills holes again.
 */
#include "mdnssd/cache.h"

#include <iterator>
#include <utility>

#include "mdnssd/log.h"

namespace mdnssd {

namespace {

// Whether a cached record holds the same data as a new one, judged by the
// new record's kind: kinds whose data is not compared (and records of
// another kind under the same type code) are never the same.
bool sameData(dns::RR& fresh, dns::RR& cached) {
  if (auto* n = dynamic_cast<dns::RR_A*>(&fresh)) {
    auto* o = dynamic_cast<dns::RR_A*>(&cached);
    return o != nullptr && o->A == n->A;
  }
  if (auto* n = dynamic_cast<dns::RR_AAAA*>(&fresh)) {
    auto* o = dynamic_cast<dns::RR_AAAA*>(&cached);
    return o != nullptr && o->AAAA == n->AAAA;
  }
  if (auto* n = dynamic_cast<dns::RR_TXT*>(&fresh)) {
    auto* o = dynamic_cast<dns::RR_TXT*>(&cached);
    return o != nullptr && o->Txt == n->Txt;
  }
  if (auto* n = dynamic_cast<dns::RR_PTR*>(&fresh)) {
    auto* o = dynamic_cast<dns::RR_PTR*>(&cached);
    return o != nullptr && o->Ptr == n->Ptr;
  }
  if (auto* n = dynamic_cast<dns::RR_SRV*>(&fresh)) {
    auto* o = dynamic_cast<dns::RR_SRV*>(&cached);
    return o != nullptr && o->Priority == n->Priority && o->Weight == n->Weight &&
           o->Port == n->Port && o->Target == n->Target;
  }
  return false;
}

}  // namespace

rrCache::rrCache(int logLevel, base::Clock* clock)
    : logLevel(logLevel), clock_(clock != nullptr ? clock : base::SystemClock()) {}

// True means the data was not in the cache before, false that an entry with the same data was
// replaced and so got a new expiry.
bool rrCache::Add(std::shared_ptr<dns::RR> rr) {
  dns::RR_Header& h = rr->Header();
  TypeMap& types = cache[h.Name];
  // The flush empties the list for this name and type before the search below, so a record with
  // this bit is always appended and reported as new.
  if ((h.Class & kCacheFlushBit) != 0) {
    if (logLevel >= 2) logLine("cache flush for " + dns::String(*rr));
    types[h.Rrtype].clear();
  }
  // h refers into the record itself, so the caller's record carries the lowered TTL too. It must
  // happen before the expiry is computed from it.
  if (h.Ttl > kMaxCacheTtl) h.Ttl = kMaxCacheTtl;
  rrCacheEntry entry{now().Add(base::Second * static_cast<int64_t>(h.Ttl)), rr};

  std::vector<rrCacheEntry>& list = types[h.Rrtype];
  rrCacheEntry* hole = nullptr;
  for (rrCacheEntry& e : list) {
    if (e.rr == nullptr) {
      // Only remembers the first hole: the search has to go on, since the same data may sit
      // further along and would otherwise be stored twice.
      if (hole == nullptr) hole = &e;
      continue;
    }
    if (sameData(*rr, *e.rr)) {
      if (logLevel >= 2) {
        logLine("replacing cached entry for " + dns::String(*e.rr) + " with " + dns::String(*rr));
      }
      e = std::move(entry);
      return false;
    }
  }
  if (hole != nullptr) {
    if (logLevel >= 2) logLine("adding cached entry for " + dns::String(*rr) + " (in a hole)");
    *hole = std::move(entry);
  } else {
    if (logLevel >= 2) logLine("adding cached entry for " + dns::String(*rr) + " (append)");
    list.push_back(std::move(entry));
  }
  return true;
}

void sendRRs(const std::vector<rrCacheEntry>& entries, base::Time now,
             base::Chan<std::shared_ptr<dns::RR>>& rc) {
  for (const rrCacheEntry& e : entries) {
    if (e.rr == nullptr) continue;
    base::Duration left = e.expires.Sub(now);
    if (left <= base::Duration()) continue;
    // Writes into the shared record, not a copy. The value comes from the fixed expiry, so
    // repeated lookups do not shorten it twice; fractions are cut, so 1.5 seconds left reads as 1.
    e.rr->Header().Ttl = static_cast<uint32_t>(left / base::Second);
    rc.Send(e.rr);
  }
}

void rrCache::Lookup(const std::string& name, uint16_t rrtype,
                     base::Chan<std::shared_ptr<dns::RR>>& rc) {
  // Uses find and not the index operator, so that asking for an unknown name does not create an
  // entry for it.
  auto it = cache.find(name);
  if (it == cache.end()) return;
  base::Time t = now();
  if (rrtype == dns::kTypeANY) {
    for (const auto& [type, list] : it->second) sendRRs(list, t, rc);
    return;
  }
  auto list = it->second.find(rrtype);
  if (list != it->second.end()) sendRRs(list->second, t, rc);
}

std::vector<std::shared_ptr<dns::RR>> rrCache::CleanExpired() {
  std::vector<std::shared_ptr<dns::RR>> expired;
  base::Time t = now();
  for (auto name = cache.begin(); name != cache.end();) {
    TypeMap& types = name->second;
    for (auto type = types.begin(); type != types.end();) {
      bool live = false;
      for (rrCacheEntry& e : type->second) {
        if (e.rr == nullptr) continue;
        // Strictly later: an entry exactly at its expiry stays until a later pass, though sendRRs
        // already withholds it.
        if (t.After(e.expires)) {
          expired.push_back(std::move(e.rr));
          e.rr = nullptr;
        } else {
          live = true;
        }
      }
      // A list with nothing but holes is dropped whole. erase returns the next iterator, which is
      // why the loop header has no increment.
      type = live ? std::next(type) : types.erase(type);
    }
    name = types.empty() ? cache.erase(name) : std::next(name);
  }
  return expired;
}

}  // namespace mdnssd
