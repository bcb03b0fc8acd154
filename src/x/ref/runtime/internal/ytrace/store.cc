/*
 * Collects traces and their span records behind one mutex. Span events arrive through start,
 * annotate and finish: each looks the trace up, the first two may begin collecting it, and a held
 * trace gets the event written to the span's record and moves to the front of ring_. traces_ maps
 * identifiers to positions in ring_, so an entry must enter and leave both together. Methods whose
 * names end in Locked expect mu_ to be held already.
 */
#include "x/ref/runtime/internal/ytrace/store.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/error.h"
#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/runtime/internal/ytrace/span.h"

namespace x::ref::runtime::internal::ytrace {
namespace {

namespace yt = ::y42::ytrace;
namespace uniqueid = ::y42::uniqueid;
namespace apilog = ::x::ref::lib::apilog;

// Saturates instead of wrapping: with a 32-bit int, 3000000000 becomes 2147483647.
int ClampLevel(int64_t level) {
  return static_cast<int>(
      std::clamp<int64_t>(level, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

Store::Store(const lib::flags::YtraceFlags& opts, std::unique_ptr<re2::RE2> collect_regexp,
             StoreOptions options)
    : opts_(opts),
      collect_regexp_(std::move(collect_regexp)),
      default_level_(ClampLevel(opts.LogLevel)),
      // A negative size would leave nothing to trim against; it holds nothing.
      cache_size_(opts.CacheSize > 0 ? static_cast<size_t>(opts.CacheSize) : 0),
      clock_(options.clock != nullptr ? options.clock : base::SystemClock()),
      ids_(options.ids),
      rand_(std::move(options.rand)),
      rng_(std::random_device{}()) {}

// Defined here because destroying collect_regexp_ needs the full RE2 type, which the header only
// forward-declares.
Store::~Store() = default;

base::Result<StorePtr> NewStore(const lib::flags::YtraceFlags& opts, StoreOptions options) {
  std::unique_ptr<re2::RE2> re;
  if (!opts.CollectRegexp.empty()) {
    re2::RE2::Options re_opts;
    // The compile error goes back to the caller, so RE2 need not log it as well.
    re_opts.set_log_errors(false);
    re = std::make_unique<re2::RE2>(opts.CollectRegexp, re_opts);
    if (!re->ok()) return base::NewError(re->error());
  }
  return std::make_shared<Store>(opts, std::move(re), std::move(options));
}

base::Result<uniqueid::Id> Store::newID() const {
  return ids_ != nullptr ? ids_->NewID() : uniqueid::Random();
}

bool Store::matches(std::string_view text) const {
  return collect_regexp_ != nullptr && re2::RE2::PartialMatch(text, *collect_regexp_);
}

bool Store::sampled() {
  const double rate = opts_.SampleRate;
  // Written as a negation so that a NaN rate also samples nothing.
  if (!(rate > 0)) return false;
  if (rate >= 1) return true;
  // At rate 0.25 a draw of 0.1 collects the trace and a draw of 0.25 does not.
  double draw = rand_ ? rand_() : std::uniform_real_distribution<double>(0, 1)(rng_);
  return draw < rate;
}

Store::traceStore* Store::lookupLocked(const uniqueid::Id& trace_id) {
  auto it = traces_.find(trace_id);
  return it == traces_.end() ? nullptr : &*it->second;
}

Store::traceStore* Store::forceCollectLocked(const uniqueid::Id& trace_id, int level) {
  // The all-zero identifier is what every caller without tracing sends;
  // collecting it would gather unrelated requests into one trace.
  if (trace_id.YDLIsZero()) return nullptr;
  if (traceStore* ts = lookupLocked(trace_id)) return ts;
  if (cache_size_ == 0) return nullptr;
  ring_.push_front(traceStore{trace_id, level, {}, {}});
  traces_.emplace(trace_id, ring_.begin());
  // The new entry is at the front and cache_size_ is at least 1 here, so trimming from the back
  // cannot remove it: with size 2 and ring B, A, adding C gives C, B, A and drops A.
  while (traces_.size() > cache_size_) {
    // The map entry goes first, since its key is read from the ring entry about to be destroyed.
    traces_.erase(ring_.back().id);
    ring_.pop_back();
  }
  return &ring_.front();
}

void Store::moveToFrontLocked(traceStore* ts) {
  auto it = traces_.find(ts->id);
  // splice relinks the list node without copying it, so ts and the iterator in traces_ stay valid.
  ring_.splice(ring_.begin(), ring_, it->second);
}

yt::SpanRecord& Store::record(traceStore* ts, const span& s) {
  // The present size is the index a new record will take. emplace leaves a known identifier's
  // index alone, so later events reach the same record; the returned reference holds only until
  // spans next grows.
  auto [it, inserted] = ts->index.emplace(s.ID(), ts->spans.size());
  if (inserted) {
    yt::SpanRecord r;
    r.Id = s.ID();
    r.Parent = s.Parent();
    r.Name = s.name();
    r.Start = s.start();
    ts->spans.push_back(std::move(r));
  }
  return ts->spans[it->second];
}

yt::TraceRecord Store::copyOf(const traceStore& ts) {
  yt::TraceRecord r;
  r.Id = ts.id;
  r.Spans = ts.spans;
  return r;
}

void Store::start(const span& s) {
  base::MutexLock lock(&mu_);
  traceStore* ts = lookupLocked(s.Trace());
  if (ts == nullptr) {
    // Only a root span takes part in sampling; a child span can start collection here only by its
    // name.
    if ((s.IsRoot() && sampled()) || matches(s.name())) {
      ts = forceCollectLocked(s.Trace(), default_level_);
    }
  }
  if (ts == nullptr) return;
  record(ts, s);
  moveToFrontLocked(ts);
}

void Store::annotate(const span& s, std::string_view message) {
  base::MutexLock lock(&mu_);
  traceStore* ts = lookupLocked(s.Trace());
  // The matching message is itself recorded below, but annotations made before collection began
  // are not recovered.
  if (ts == nullptr && matches(message)) ts = forceCollectLocked(s.Trace(), default_level_);
  if (ts == nullptr) return;
  record(ts, s).Annotations.push_back(yt::Annotation{clock_->Now(), std::string(message)});
  moveToFrontLocked(ts);
}

void Store::finish(const span& s) {
  base::MutexLock lock(&mu_);
  traceStore* ts = lookupLocked(s.Trace());
  if (ts == nullptr) return;
  // Ending a span does not start collection, though in a held trace a span first seen here still
  // gets a record with its original start time; a repeated call overwrites End.
  record(ts, s).End = clock_->Now();
  moveToFrontLocked(ts);
}

int Store::logLevel(const uniqueid::Id& trace_id) {
  base::MutexLock lock(&mu_);
  traceStore* ts = lookupLocked(trace_id);
  return ts == nullptr ? 0 : ts->level;
}

yt::TraceFlags Store::flags(const uniqueid::Id& trace_id) {
  base::MutexLock lock(&mu_);
  return lookupLocked(trace_id) == nullptr ? yt::TraceFlags() : yt::TraceFlagsCollect;
}

void Store::ForceCollect(const uniqueid::Id& trace_id, int level) {
  auto done = apilog::LogCallf(nullptr, "id=");
  {
    // The inner block releases mu_ before done runs, which keeps the call logging outside the
    // lock.
    base::MutexLock lock(&mu_);
    forceCollectLocked(trace_id, level);
  }
  done(nullptr, "");
}

void Store::Merge(const yt::Response& response) {
  auto done = apilog::LogCallf(nullptr, "t=");
  {
    base::MutexLock lock(&mu_);
    const uniqueid::Id& id = response.Trace.Id;
    traceStore* ts = (response.Flags & yt::TraceFlagsCollect) != 0
                         ? forceCollectLocked(id, default_level_)
                         : lookupLocked(id);
    if (ts != nullptr) {
      for (const yt::SpanRecord& r : response.Trace.Spans) {
        // A span already recorded here keeps its local record, and an identifier repeated within
        // the response is taken once.
        auto [it, inserted] = ts->index.emplace(r.Id, ts->spans.size());
        if (inserted) ts->spans.push_back(r);
      }
    }
  }
  done(nullptr, "");
}

std::optional<yt::TraceRecord> Store::TraceRecord(const uniqueid::Id& trace_id) {
  auto done = apilog::LogCallf(nullptr, "id=");
  yt::TraceRecord out;
  {
    base::MutexLock lock(&mu_);
    if (traceStore* ts = lookupLocked(trace_id)) out = copyOf(*ts);
  }
  done(nullptr, "");
  return out;
}

std::vector<yt::TraceRecord> Store::TraceRecords() {
  auto done = apilog::LogCall(nullptr);
  std::vector<yt::TraceRecord> out;
  {
    base::MutexLock lock(&mu_);
    out.reserve(ring_.size());
    // Follows the ring, so the most recently used trace comes first in the result.
    for (const traceStore& ts : ring_) out.push_back(copyOf(ts));
  }
  done(nullptr);
  return out;
}

}  // namespace x::ref::runtime::internal::ytrace
