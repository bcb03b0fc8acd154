// The standard schema records of complex numbers, "math.Complex64" and
// "math.Complex128", bound to std::complex<float> and std::complex<double>:
// a complex field of a record travels as one of these records.
//
//   math::Init();                           // once, at start-up
//   struct Signal {
//     std::complex<double> Gain;            // travels as math.Complex128
//     YDL_RECORD(Signal, "yx/example.Signal", Gain)
//   };
//
// The parts are copied bit for bit; nothing is normalised. Such a record's
// text form shows a complex field as base's %v does: "{(1.5-2i)}".
#ifndef Y42_YDLROOT_MATH_COMPLEX_TYPES_H_
#define Y42_YDLROOT_MATH_COMPLEX_TYPES_H_

#include <complex>

#include "base/error.h"
#include "y42/ydl/record.h"

namespace y42::ydlroot::math {

struct Complex64 {
  float Real = 0;
  float Imag = 0;
  YDL_RECORD(Complex64, "math.Complex64", Real, Imag)
};

struct Complex128 {
  double Real = 0;
  double Imag = 0;
  YDL_RECORD(Complex128, "math.Complex128", Real, Imag)
};

// The conversions; none fails.
base::Error Complex64ToNative(const Complex64& wire, std::complex<float>* native);
base::Error Complex64FromNative(Complex64* wire, const std::complex<float>& native);
base::Error Complex128ToNative(const Complex128& wire, std::complex<double>* native);
base::Error Complex128FromNative(Complex128* wire, const std::complex<double>& native);

// Registers the two conversion pairs and the two records; idempotent and safe
// to call from any thread.
void Init();

}  // namespace y42::ydlroot::math

#endif  // Y42_YDLROOT_MATH_COMPLEX_TYPES_H_
