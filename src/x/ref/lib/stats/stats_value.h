// The value of a statistic: absent, or exactly one of a signed or unsigned
// 64-bit integer, a 64-bit float, a boolean, a text or a histogram snapshot.
// Which kind a statistic yields is fixed by the kind of statistic.
//
//   StatsValue v = int64_t{5};              // signed 64-bit
//   StatsValue w = uint8_t{7};              // unsigned 64-bit
//   if (const int64_t* n = v.Get<int64_t>()) ...
//   base::Sprint(v);                        // "5"
#ifndef X_REF_LIB_STATS_STATS_VALUE_H_
#define X_REF_LIB_STATS_STATS_VALUE_H_

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/fmt.h"
#include "x/ref/services/stats/histogram_value.h"

namespace x::ref::lib::stats {

class StatsValue {
 public:
  // In the order of the variant's alternatives.
  enum class Kind { kAbsent, kInt64, kUint64, kFloat64, kBool, kString, kHistogram };

  // The absent value.
  StatsValue() = default;

  // Numbers of any width widen to their 64-bit kind.
  template <typename T>
  requires std::same_as<T, bool> StatsValue(T v)
      : v_(std::in_place_type<bool>, v) {}  // NOLINT: implicit
  template <std::signed_integral T>
  StatsValue(T v) : v_(std::in_place_type<int64_t>, v) {}  // NOLINT: implicit
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) StatsValue(T v)
      : v_(std::in_place_type<uint64_t>, v) {}  // NOLINT: implicit
  template <std::floating_point T>
  StatsValue(T v) : v_(std::in_place_type<double>, static_cast<double>(v)) {}       // NOLINT
  StatsValue(std::string v) : v_(std::in_place_type<std::string>, std::move(v)) {}  // NOLINT
  StatsValue(std::string_view v) : v_(std::in_place_type<std::string>, v) {}        // NOLINT
  StatsValue(const char* v) : v_(std::in_place_type<std::string>, v) {}             // NOLINT
  StatsValue(x::ref::services::stats::HistogramValue v)                             // NOLINT
      : v_(std::in_place_type<x::ref::services::stats::HistogramValue>, std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsAbsent() const { return v_.index() == 0; }

  // The held value when it is a T (int64_t, uint64_t, double, bool,
  // std::string or HistogramValue), else nullptr.
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }

  // Formats as the held value under every verb; absent prints "<nil>".
  base::FmtArg AsFmtArg() const;
  // The text form: the default form (%v) of the held value.
  std::string ToString() const;

  friend bool operator==(const StatsValue&, const StatsValue&) = default;

 private:
  std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string,
               x::ref::services::stats::HistogramValue>
      v_;
};

}  // namespace x::ref::lib::stats

#endif  // X_REF_LIB_STATS_STATS_VALUE_H_
