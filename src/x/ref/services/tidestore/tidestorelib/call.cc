/*
 * Builds the errors for a call refused before it reaches a server method: the library is not
 * started, or an output pointer is missing.
 */
#include "x/ref/services/tidestore/tidestorelib/call.h"

#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::tidestorelib {

namespace yerror = ::y42::yerror;

base::Error NotStarted() {
  return yerror::New(yerror::ErrBadState, nullptr, "tidestore library not started");
}

base::Error NullOutput(std::string_view function) {
  return yerror::New(yerror::ErrBadArg, nullptr, std::string(function) + ": null output pointer");
}

// Stops at the first null, so several missing outputs still give one error.
base::Error CheckOutputs(std::string_view function, std::initializer_list<const void*> outs) {
  for (const void* p : outs) {
    if (p == nullptr) return NullOutput(function);
  }
  return base::Error();
}

}  // namespace x::ref::services::tidestore::tidestorelib
