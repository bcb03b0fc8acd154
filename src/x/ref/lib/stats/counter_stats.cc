/*
 * Puts counters and histograms into the statistics tree through small adapter objects. A wrapper
 * shares ownership of the counter or histogram and answers for its main value; each Child holds
 * the wrapper and computes one windowed figure whenever it is read. The tables list the figures,
 * and RegisterSubtree turns a table into tree entries next to the wrapper. Nothing is copied at
 * registration, so updates made through the returned pointer show up at the next read.
 */
#include "x/ref/lib/stats/counter_stats.h"

#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "x/ref/lib/stats/repository.h"

namespace x::ref::lib::stats {
namespace {

// The time a figure with the given period reads as last updated.
base::Time FigureLastUpdate(base::Time parent_update, base::Duration period) {
  // A windowed figure can change with time alone, as old updates leave its window. With a
  // one-minute period and a parent updated at 12:00:00, a read at 12:00:30 gives 12:00:30 and a
  // read at 12:05:00 gives 12:01:00.
  const base::Time now = TimeNow();
  const base::Time end = parent_update.Add(period);
  return end.Before(now) ? end : now;
}

class CounterWrapper final : public StatsObject {
 public:
  explicit CounterWrapper(std::shared_ptr<counter::Counter> c) : c_(std::move(c)) {}

  base::Time LastUpdate() const override { return c_->LastUpdate(); }
  StatsValue Value() const override { return c_->Value(); }

  // Hands out a mutable counter from a const wrapper, because the Delta and Rate calls advance the
  // series while StatsObject's Value is const.
  counter::Counter& counter() const { return *c_; }

 private:
  const std::shared_ptr<counter::Counter> c_;
};

class HistogramWrapper final : public StatsObject {
 public:
  explicit HistogramWrapper(std::shared_ptr<histogram::Histogram> h) : h_(std::move(h)) {}

  base::Time LastUpdate() const override { return h_->LastUpdate(); }
  StatsValue Value() const override { return h_->Value(); }

  histogram::Histogram& histogram() const { return *h_; }

 private:
  const std::shared_ptr<histogram::Histogram> h_;
};

// One windowed figure of a counter or histogram wrapper W.
template <typename W>
class Child final : public StatsObject {
 public:
  using Figure = StatsValue (*)(const W& parent);

  // Sharing the parent keeps the wrapper, and through it the counter or histogram, alive for as
  // long as the figure exists.
  Child(std::shared_ptr<W> parent, base::Duration period, Figure value)
      : parent_(std::move(parent)), period_(period), value_(value) {}

  base::Time LastUpdate() const override {
    return FigureLastUpdate(parent_->LastUpdate(), period_);
  }
  StatsValue Value() const override { return value_(*parent_); }

 private:
  const std::shared_ptr<W> parent_;
  const base::Duration period_;
  const Figure value_;
};

template <typename W>
struct ChildSpec {
  const char* suffix;
  base::Duration period;
  typename Child<W>::Figure value;
};

// The period in a row only drives LastUpdate; the window itself is chosen by the method the lambda
// calls, so the two must be kept in step. The lambdas capture nothing, which lets them convert to
// the plain function pointer Figure.
constexpr ChildSpec<CounterWrapper> kCounterChildren[] = {
    {"/delta1h", base::Hour,
     [](const CounterWrapper& w) { return StatsValue(w.counter().Delta1h()); }},
    {"/delta10m", 10 * base::Minute,
     [](const CounterWrapper& w) { return StatsValue(w.counter().Delta10m()); }},
    {"/delta1m", base::Minute,
     [](const CounterWrapper& w) { return StatsValue(w.counter().Delta1m()); }},
    {"/rate1h", base::Hour,
     [](const CounterWrapper& w) { return StatsValue(w.counter().Rate1h()); }},
    {"/rate10m", 10 * base::Minute,
     [](const CounterWrapper& w) { return StatsValue(w.counter().Rate10m()); }},
    {"/rate1m", base::Minute,
     [](const CounterWrapper& w) { return StatsValue(w.counter().Rate1m()); }},
};

constexpr ChildSpec<HistogramWrapper> kHistogramChildren[] = {
    {"/delta1h", base::Hour,
     [](const HistogramWrapper& w) { return StatsValue(w.histogram().Delta1h()); }},
    {"/delta10m", 10 * base::Minute,
     [](const HistogramWrapper& w) { return StatsValue(w.histogram().Delta10m()); }},
    {"/delta1m", base::Minute,
     [](const HistogramWrapper& w) { return StatsValue(w.histogram().Delta1m()); }},
};

// Registers the wrapper at the name and its figures below it, all under one
// hold of the tree lock.
template <typename W, size_t N>
void RegisterSubtree(std::string_view name, std::shared_ptr<W> wrapper,
                     const ChildSpec<W> (&children)[N]) {
  internal::Repository& repo = internal::Repo();
  // Replaced objects are released after the lock.
  std::vector<std::shared_ptr<StatsObject>> replaced;
  // Room for the wrapper and its figures, 7 entries for a counter and 4 for a histogram, so the
  // vector does not grow under the lock.
  replaced.reserve(N + 1);
  // Must stay declared after the vector: locals are destroyed in reverse order, so the lock is
  // released before the replaced objects are let go.
  base::WriterLock l(repo.mu);
  replaced.push_back(repo.SetObjectLocked(name, wrapper));
  // The suffix carries its own slash, so the name "calls" gives "calls/delta1h".
  for (const ChildSpec<W>& spec : children) {
    replaced.push_back(
        repo.SetObjectLocked(std::string(name) + spec.suffix,
                             std::make_shared<Child<W>>(wrapper, spec.period, spec.value)));
  }
}

}  // namespace

std::shared_ptr<counter::Counter> NewCounter(std::string_view name) {
  auto c = counter::New();
  RegisterSubtree(name, std::make_shared<CounterWrapper>(c), kCounterChildren);
  return c;
}

std::shared_ptr<histogram::Histogram> NewHistogram(std::string_view name,
                                                   const histogram::Options& opts) {
  auto h = histogram::New(opts);
  // N is deduced from the table, so a row added there is registered without a change here.
  RegisterSubtree(name, std::make_shared<HistogramWrapper>(h), kHistogramChildren);
  return h;
}

}  // namespace x::ref::lib::stats
