/*
 * Registers the error record and its retry code once, after native set-up has run.
 */
#include "y42/ydl/wire_error.h"

#include <mutex>

#include "y42/ydl/native.h"

namespace y42::ydl {

void WireErrorInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    NativeInit();
    Register<WireError>();
    Register<WireRetryCode>();
  });
}

}  // namespace y42::ydl
