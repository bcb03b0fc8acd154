// Integer and text statistics, set by their owners on their own schedule.
//
//   std::shared_ptr<stats::Integer> open = stats::NewInteger("store/open");
//   open->Incr(1);
//
// Updates take only the object's own lock, never the tree lock, so they are
// cheap enough for hot paths.
#ifndef X_REF_LIB_STATS_TYPES_H_
#define X_REF_LIB_STATS_TYPES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/lib/stats/stats.h"

namespace x::ref::lib::stats {

// A signed 64-bit integer; 0 and never updated at first.
class Integer final : public StatsObject {
 public:
  // Stores the value / adds the delta (wrapping), and stamps the time.
  void Set(int64_t value) EXCLUDES(mu_);
  void Incr(int64_t delta) EXCLUDES(mu_);

  base::Time LastUpdate() const override EXCLUDES(mu_);
  // A signed 64-bit integer.
  StatsValue Value() const override EXCLUDES(mu_);

 private:
  mutable base::SharedMutex mu_;
  base::Time last_update_ GUARDED_BY(mu_);
  int64_t value_ GUARDED_BY(mu_) = 0;
};

// A text; empty and never updated at first.
class String final : public StatsObject {
 public:
  // Stores the text and stamps the time.
  void Set(std::string value) EXCLUDES(mu_);

  base::Time LastUpdate() const override EXCLUDES(mu_);
  // A text.
  StatsValue Value() const override EXCLUDES(mu_);

 private:
  mutable base::SharedMutex mu_;
  base::Time last_update_ GUARDED_BY(mu_);
  std::string value_ GUARDED_BY(mu_);
};

// Register a new statistic at the name, replacing any object there (whoever
// holds the old one may keep using it; nobody reads it any more).
std::shared_ptr<Integer> NewInteger(std::string_view name);
std::shared_ptr<String> NewString(std::string_view name);

}  // namespace x::ref::lib::stats

#endif  // X_REF_LIB_STATS_TYPES_H_
