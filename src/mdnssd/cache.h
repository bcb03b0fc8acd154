// The cache of the records other hosts announced on one network interface.
//
// Records are keyed by their owner name (byte for byte, letter case
// included) and type code; the class is not compared, only its top bit (the
// multicast DNS cache-flush bit) means something here. A record stays at
// most kMaxCacheTtl seconds whatever it carries. Lookups hand out the cached
// record objects themselves with Ttl set to their remaining whole seconds.
//
//   rrCache cache(logLevel);
//   if (cache.Add(rr)) tellWatchers(rr);   // new, not a refresh
//   cache.Lookup("alpha.local.", dns::kTypeA, queue);
//   for (auto& gone : cache.CleanExpired()) tellWatchers(gone);
//
// No lock: the responder's main loop alone owns and calls each cache.
#ifndef MDNSSD_CACHE_H_
#define MDNSSD_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/time.h"
#include "mdnssd/dns/msg.h"

namespace mdnssd {

inline constexpr uint32_t kMaxCacheTtl = 4500;  // 75 minutes
inline constexpr uint16_t kCacheFlushBit = 0x8000;

struct rrCacheEntry {
  base::Time expires;
  std::shared_ptr<dns::RR> rr;  // null: a hole left by an expired record
};

// Puts the live records of `entries` on `rc` (waiting while it is full),
// each with Ttl set to its remaining whole seconds at `now`.
void sendRRs(const std::vector<rrCacheEntry>& entries, base::Time now,
             base::Chan<std::shared_ptr<dns::RR>>& rc);

class rrCache {
 public:
  // A null clock is the system clock. logLevel 2 or more logs every change.
  explicit rrCache(int logLevel, base::Clock* clock = nullptr);

  // Stores rr (capping its Ttl in the record itself): true when it became a
  // new entry, false when it replaced an equal cached record.
  bool Add(std::shared_ptr<dns::RR> rr);
  // Delivers the live records of name and rrtype (every type for 255) to
  // rc; does not close it.
  void Lookup(const std::string& name, uint16_t rrtype, base::Chan<std::shared_ptr<dns::RR>>& rc);
  // Removes and gives the records that expired. Lists and names left with
  // no record go too, so the cache's size follows its live records.
  std::vector<std::shared_ptr<dns::RR>> CleanExpired();

  // How many names are cached (tests see that cleaning frees them).
  size_t NameCount() const { return cache.size(); }

 private:
  using TypeMap = std::map<uint16_t, std::vector<rrCacheEntry>>;

  base::Time now() const { return clock_->Now(); }

  std::unordered_map<std::string, TypeMap> cache;
  const int logLevel;
  base::Clock* const clock_;
};

}  // namespace mdnssd

#endif  // MDNSSD_CACHE_H_
