// The begin and end lines of a syncgroup or blob operation: the first when
// the operation starts, the second on every return, both with the same
// arguments and at the same verbosity.
//
//   opLog log(ctx, 2, "sync: GetBlob: begin br %v", "sync: GetBlob: end br %v", br);
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_OP_LOG_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_OP_LOG_H_

#include <cstdint>
#include <tuple>

#include "base/mutex.h"
#include "base/time.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::ysync {

template <typename... Args>
class opLog {
 public:
  // The arguments are kept by reference: they must outlive the log.
  opLog(const y42::context::Ptr& ctx, int level, const char* begin, const char* end,
        const Args&... args)
      : ctx_(ctx), level_(level), end_(end), args_(args...) {
    ctx_->VI(level_)->Infof(begin, args...);
  }
  ~opLog() {
    std::apply([this](const Args&... a) { ctx_->VI(level_)->Infof(end_, a...); }, args_);
  }
  opLog(const opLog&) = delete;
  opLog& operator=(const opLog&) = delete;

 private:
  const y42::context::Ptr& ctx_;
  const int level_;
  const char* const end_;
  const std::tuple<const Args&...> args_;
};

// The end line alone, at verbosity 2, for an operation whose begin line
// says more than its end line:
//
//   endLog end(ctx, "sync: CreateSyncgroup: end: %s", sgId);
template <typename... Args>
class endLog {
 public:
  // The arguments are kept by reference: they must outlive the log.
  endLog(const y42::context::Ptr& ctx, const char* format, const Args&... args)
      : ctx_(ctx), format_(format), args_(args...) {}
  ~endLog() {
    std::apply([this](const Args&... a) { ctx_->VI(2)->Infof(format_, a...); }, args_);
  }
  endLog(const endLog&) = delete;
  endLog& operator=(const endLog&) = delete;

 private:
  const y42::context::Ptr& ctx_;
  const char* const format_;
  const std::tuple<const Args&...> args_;
};

// Lets one line through per period and counts the lines it held back
// meanwhile: for error lines whose cause a peer can repeat at will.
//
//   uint64_t held;
//   if (limiter.allow(&held)) ctx->Errorf("... (%d more held back)", ..., held);
class logLimiter {
 public:
  explicit logLimiter(base::Duration period) : period_(period) {}
  logLimiter(const logLimiter&) = delete;
  logLimiter& operator=(const logLimiter&) = delete;

  // True when the line may be written now; *held is then the number of
  // lines held back since the last one let through.
  bool allow(uint64_t* held) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    base::Time now = base::Now();
    if (now < next_) {
      ++held_;
      return false;
    }
    next_ = now.Add(period_);
    *held = held_;
    held_ = 0;
    return true;
  }

 private:
  const base::Duration period_;
  base::Mutex mu_;
  base::Time next_ GUARDED_BY(mu_);
  uint64_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_OP_LOG_H_
