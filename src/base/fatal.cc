/*
 * Prints the message and up to 64 stack frames, then aborts.
 */
#include "base/fatal.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace base {

void Fatal(std::string_view message) {
  // The precision bounds the read, as a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
