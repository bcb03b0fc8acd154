/*
 * Converts between std::complex values and their wire records by copying the real and imaginary
 * parts, and hands these converters to ydl. The converters check nothing and dereference their
 * pointers directly, so callers must pass non-null ones. Init does the registration under a once
 * flag, so a concurrent caller returns only after it is complete.
 */
#include "y42/ydlroot/math/complex_types.h"

#include <mutex>

#include "y42/ydl/native.h"

namespace y42::ydlroot::math {

base::Error Complex64ToNative(const Complex64& wire, std::complex<float>* native) {
  *native = std::complex<float>(wire.Real, wire.Imag);
  return base::Error();
}

base::Error Complex64FromNative(Complex64* wire, const std::complex<float>& native) {
  wire->Real = native.real();
  wire->Imag = native.imag();
  return base::Error();
}

base::Error Complex128ToNative(const Complex128& wire, std::complex<double>* native) {
  *native = std::complex<double>(wire.Real, wire.Imag);
  return base::Error();
}

base::Error Complex128FromNative(Complex128* wire, const std::complex<double>& native) {
  wire->Real = native.real();
  wire->Imag = native.imag();
  return base::Error();
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ydl::NativeInit();
    ydl::RegisterNative<Complex128, std::complex<double>>(&Complex128ToNative,
                                                          &Complex128FromNative);
    ydl::RegisterNative<Complex64, std::complex<float>>(&Complex64ToNative, &Complex64FromNative);
    // The records follow their conversions. The TypeOf results are dropped, so those calls count
    // only for their side effects.
    ydl::Register<Complex64>();
    ydl::Register<Complex128>();
    (void)ydl::TypeOf<Complex64>();
    (void)ydl::TypeOf<Complex128>();
  });
}

}  // namespace y42::ydlroot::math
