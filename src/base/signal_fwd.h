// base::SignalPtr without base::Signal (signal.h): for a header that only
// hands signals on, as a return type or a field, and waits on none.
#ifndef BASE_SIGNAL_FWD_H_
#define BASE_SIGNAL_FWD_H_

#include <memory>

namespace base {

class Signal;
using SignalPtr = std::shared_ptr<Signal>;

}  // namespace base

#endif  // BASE_SIGNAL_FWD_H_
