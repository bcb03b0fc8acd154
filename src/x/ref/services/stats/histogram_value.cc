#include "x/ref/services/stats/histogram_value.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <sstream>

namespace x::ref::services::stats {
namespace {

// "%.2f" as the project prints it: not-a-number and infinities by name.
std::string Fixed2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

// One "#" per ten percent. Bucket counts above Count (never in a snapshot of
// a histogram, but possible in a record from elsewhere) are capped so that a
// bogus record cannot ask for an unbounded bar.
int BarLength(double percent) {
  const double n = percent * 0.1 + 0.5;
  if (!(n > 0)) return 0;
  if (n > 100) return 100;
  return static_cast<int>(n);
}

}  // namespace

void HistogramValue::Print(std::ostream& w) const {
  const double avg = static_cast<double>(Sum) / static_cast<double>(Count);
  w << fmt::format("Count: {}  Min: {}  Max: {}  Avg: {}\n", Count, Min, Max, Fixed2(avg));
  w << std::string(60, '-') << "\n";
  if (Count <= 0) return;

  int bound_width = 3;  // the width of "inf"
  if (!Buckets.empty()) {
    bound_width = std::max<int>(bound_width, fmt::formatted_size("{}", Buckets.back().LowBound));
  }
  const int count_width = static_cast<int>(fmt::formatted_size("{}", Count));
  const double factor = 100.0 / static_cast<double>(Count);

  int64_t running = 0;
  for (size_t i = 0; i < Buckets.size(); i++) {
    const HistogramBucket& b = Buckets[i];
    std::string line = fmt::format("[{:>{}}, ", b.LowBound, bound_width);
    if (i + 1 < Buckets.size()) {
      line += fmt::format("{:>{}})", Buckets[i + 1].LowBound, bound_width);
    } else {
      line += fmt::format("{:>{}})", "inf", bound_width);
    }
    running = static_cast<int64_t>(static_cast<uint64_t>(running) + static_cast<uint64_t>(b.Count));
    const double percent = static_cast<double>(b.Count) * factor;
    line += fmt::format("  {:>{}}  {:5.1f}%  {:5.1f}%", b.Count, count_width, percent,
                        static_cast<double>(running) * factor);
    line += fmt::format("  {}\n", std::string(BarLength(percent), '#'));
    w << line;
  }
}

std::string HistogramValue::String() const {
  std::ostringstream out;
  Print(out);
  return out.str();
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    y42::ydl::NativeInit();
    y42::ydl::Register<HistogramValue>();  // and HistogramBucket with it
  });
}

}  // namespace x::ref::services::stats
