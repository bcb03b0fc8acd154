// The runtime's trace store: decides which traces are collected and keeps
// the span records of the collected ones in memory, at most CacheSize traces,
// dropping the least recently used.
//
// A trace is collected when its root span is sampled at SampleRate, when a
// span name or an annotation matches CollectRegexp (an unanchored search),
// or when ForceCollect or Merge asks for it. Traces that are not collected
// cost one table look-up per span event and no memory. The all-zero trace
// identifier means "no trace" and is never collected, whoever asks.
//
// Threads and locks: one mutex, held for the whole of every operation (the
// random draw and the pattern matches included), so each operation is atomic
// with respect to the others. Records are handed out as copies made under it.
#ifndef X_REF_RUNTIME_INTERNAL_YTRACE_STORE_H_
#define X_REF_RUNTIME_INTERNAL_YTRACE_STORE_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/lib/flags/ytrace_flags.h"
#include "y42/uniqueid/random_generator.h"
#include "y42/ytrace/ytrace.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace x::ref::runtime::internal::ytrace {

class span;

// What a store takes from its surroundings; tests replace each.
struct StoreOptions {
  // The clock of span starts, annotations and ends. Null: the system clock.
  base::Clock* clock = nullptr;
  // A uniform draw from [0, 1) for sampling, called with the store's lock
  // held. Null: a generator of the store's own, seeded from the system.
  std::function<double()> rand;
  // The generator of span and trace identifiers. Null: uniqueid::Random().
  // Must outlive the store.
  y42::uniqueid::RandomGenerator* ids = nullptr;
};

class Store final : public y42::ytrace::Store {
 public:
  // Use NewStore.
  Store(const ::x::ref::lib::flags::YtraceFlags& opts, std::unique_ptr<re2::RE2> collect_regexp,
        StoreOptions options);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // y42::ytrace::Store. TraceRecord always answers: the empty record (zero
  // Id, no spans) for a trace that is not collected.
  void ForceCollect(const y42::uniqueid::Id& trace_id, int level) override EXCLUDES(mu_);
  void Merge(const y42::ytrace::Response& response) override EXCLUDES(mu_);
  std::optional<y42::ytrace::TraceRecord> TraceRecord(const y42::uniqueid::Id& trace_id) override
      EXCLUDES(mu_);
  std::vector<y42::ytrace::TraceRecord> TraceRecords() override EXCLUDES(mu_);

  // Used by the runtime's spans and manager.

  // The span was created: collects its trace when it is a sampled root span
  // or its name matches, and records it when the trace is collected.
  void start(const span& s) EXCLUDES(mu_);
  // Annotation of a span; a matching message collects the trace.
  void annotate(const span& s, std::string_view message) EXCLUDES(mu_);
  // The span ended (again).
  void finish(const span& s) EXCLUDES(mu_);
  // The trace's collection level; 0 when it is not collected.
  int logLevel(const y42::uniqueid::Id& trace_id) EXCLUDES(mu_);
  // TraceFlagsCollect when the trace is collected, else 0.
  y42::ytrace::TraceFlags flags(const y42::uniqueid::Id& trace_id) EXCLUDES(mu_);

  // The present time on the store's clock.
  base::Time now() const { return clock_->Now(); }
  // A fresh span or trace identifier.
  base::Result<y42::uniqueid::Id> newID() const;

  // The options the store was made with.
  const ::x::ref::lib::flags::YtraceFlags& opts() const { return opts_; }

 private:
  // One collected trace.
  struct traceStore {
    y42::uniqueid::Id id;
    int level = 0;  // set at creation, never changed
    // The recorded spans in the order they were first recorded, and the
    // index of each span identifier in it.
    std::vector<y42::ytrace::SpanRecord> spans;
    std::unordered_map<y42::uniqueid::Id, size_t> index;
  };
  // Most recently used first.
  using Ring = std::list<traceStore>;

  // The entry of a collected trace, or null.
  traceStore* lookupLocked(const y42::uniqueid::Id& trace_id) REQUIRES(mu_);
  // Collects the trace (a held one keeps its level and place) and returns
  // its entry; null when nothing can be held (cache size 0, or the all-zero
  // identifier).
  traceStore* forceCollectLocked(const y42::uniqueid::Id& trace_id, int level) REQUIRES(mu_);
  void moveToFrontLocked(traceStore* ts) REQUIRES(mu_);
  // The span's record in the trace, made when missing.
  static y42::ytrace::SpanRecord& record(traceStore* ts, const span& s);
  static y42::ytrace::TraceRecord copyOf(const traceStore& ts);
  bool matches(std::string_view text) const;
  bool sampled() REQUIRES(mu_);

  // Constant after construction.
  const ::x::ref::lib::flags::YtraceFlags opts_;
  const std::unique_ptr<re2::RE2> collect_regexp_;  // null when no pattern is set
  const int default_level_;
  const size_t cache_size_;  // a negative option counts as 0
  base::Clock* const clock_;
  y42::uniqueid::RandomGenerator* const ids_;  // null: uniqueid::Random()
  const std::function<double()> rand_;         // null: rng_

  base::Mutex mu_;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  Ring ring_ GUARDED_BY(mu_);
  std::unordered_map<y42::uniqueid::Id, Ring::iterator> traces_ GUARDED_BY(mu_);
};

using StorePtr = std::shared_ptr<Store>;

// A store for the tracing options. Fails with the compile error when
// CollectRegexp is not a valid regular expression.
base::Result<StorePtr> NewStore(const ::x::ref::lib::flags::YtraceFlags& opts,
                                StoreOptions options = {});

}  // namespace x::ref::runtime::internal::ytrace

#endif  // X_REF_RUNTIME_INTERNAL_YTRACE_STORE_H_
