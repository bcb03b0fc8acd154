// base::LogLimit lets through at most kPerSecond log lines about failing
// peers in each second, so that peers that fail by the thousand cannot
// flood the log, and counts the lines held back:
//
//   int64_t suppressed = 0;
//   if (limit.allow(base::Now(), &suppressed)) {
//     if (suppressed > 0) ctx->Errorf("%d lines about failed peers suppressed", suppressed);
//     ctx->Errorf("...");
//   }
#ifndef BASE_LOG_LIMIT_H_
#define BASE_LOG_LIMIT_H_

#include <cstdint>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace base {

class LogLimit {
 public:
  static constexpr int kPerSecond = 10;
  // True when a line may be written at now; then *suppressed is how many
  // were held back since the last line let through.
  bool allow(Time now, int64_t* suppressed) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (now.Sub(windowStart_) >= Second || now < windowStart_) {
      windowStart_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ >= kPerSecond) {
      ++held_;
      return false;
    }
    ++inWindow_;
    *suppressed = held_;
    held_ = 0;
    return true;
  }

 private:
  Mutex mu_;
  Time windowStart_ GUARDED_BY(mu_);
  int inWindow_ GUARDED_BY(mu_) = 0;
  int64_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace base

#endif  // BASE_LOG_LIMIT_H_
