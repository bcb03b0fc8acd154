// Forward declarations of the error definitions, for a header that only
// declares its module's errors (extern const yerror::ErrorDef<...> ErrX;). Code
// that makes, wraps or compares errors includes yerror.h.
#ifndef Y42_YERROR_YERROR_FWD_H_
#define Y42_YERROR_YERROR_FWD_H_

namespace y42::yerror {

struct IDAction;
struct ErrorDefBase;
template <typename... Params>
class ErrorDef;
class E;

}  // namespace y42::yerror

#endif  // Y42_YERROR_YERROR_FWD_H_
