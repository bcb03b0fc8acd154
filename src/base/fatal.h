// base::Fatal: a programming error that stops the process. It must be
// unreachable from outside input; bad input always gets an error instead.
#ifndef BASE_FATAL_H_
#define BASE_FATAL_H_

#include <string_view>

namespace base {

// Writes the message and the current stack to standard error, then aborts.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace base

#endif  // BASE_FATAL_H_
