#include "x/ref/lib/stats/counter/counter.h"

#include "x/ref/lib/stats/counter/clock.h"
#include "x/ref/lib/stats/counter/series_set.h"

namespace x::ref::lib::stats::counter {

Counter::Counter() : ts_(internal::MakeSeriesSet(TimeNow())) {}

base::Time Counter::AdvanceLocked() {
  const base::Time now = TimeNow();
  for (internal::TimeSeries& ts : ts_) ts.AdvanceTo(now, ts.head_value());
  return now;
}

void Counter::Set(int64_t value) {
  base::WriterLock l(mu_);
  last_update_ = AdvanceLocked();
  for (internal::TimeSeries& ts : ts_) ts.set_head_value(value);
}

void Counter::Incr(int64_t delta) {
  base::WriterLock l(mu_);
  last_update_ = AdvanceLocked();
  for (internal::TimeSeries& ts : ts_) {
    ts.set_head_value(static_cast<int64_t>(static_cast<uint64_t>(ts.head_value()) +
                                           static_cast<uint64_t>(delta)));
  }
}

int64_t Counter::Value() const {
  base::ReaderLock l(mu_);
  return ts_[2].head_value();
}

base::Time Counter::LastUpdate() const {
  base::ReaderLock l(mu_);
  return last_update_;
}

int64_t Counter::DeltaOf(int series) {
  base::WriterLock l(mu_);
  AdvanceLocked();
  return ts_[series].Delta();
}

double Counter::RateOf(int series) {
  base::WriterLock l(mu_);
  AdvanceLocked();
  return ts_[series].Rate();
}

void Counter::Reset() {
  base::WriterLock l(mu_);
  const base::Time now = TimeNow();
  for (internal::TimeSeries& ts : ts_) ts.Reset(now);
}

std::shared_ptr<Counter> New() { return std::make_shared<Counter>(); }

}  // namespace x::ref::lib::stats::counter
