// The tracing flags: "y42.ytrace.sample-rate", "y42.ytrace.dump-on-shutdown",
// "y42.ytrace.cache-size", "y42.ytrace.v" and "y42.ytrace.collect-regexp",
// and the record their values fill.
//
//   auto ytrace = flags::CreateAndRegisterYtraceFlags(base::CommandLine());
//   ...parse...
//   ...then x::ref::runtime::internal::ytrace::Init(root, *ytrace)
#ifndef X_REF_LIB_FLAGS_YTRACE_FLAGS_H_
#define X_REF_LIB_FLAGS_YTRACE_FLAGS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/flag.h"

namespace x::ref::lib::flags {

// The tracing flag values. A value-initialised record is all zero; the
// flags' defaults come from registering them.
struct YtraceFlags {
  double SampleRate = 0;        // fraction of new root spans whose trace is collected
  bool DumpOnShutdown = false;  // write the stored traces to stderr at shutdown
  int64_t CacheSize = 0;        // the number of collected traces kept
  int64_t LogLevel = 0;         // verbosity of the log lines recorded in traces
  std::string CollectRegexp;    // spans and annotations matching it collect their trace

  friend bool operator==(const YtraceFlags&, const YtraceFlags&) = default;
};

// Registers the five tracing flags on `fs`, bound to the fields of `*flags`,
// which are set to the flags' defaults (0, true, 1024, 0, empty). `*flags`
// must stay alive as long as `fs` may be parsed or set.
void RegisterYtraceFlags(base::FlagSet& fs, YtraceFlags* flags);

// As RegisterYtraceFlags, for a new record that the flags fill. The caller
// owns it and keeps it alive as long as `fs` may be parsed or set.
std::unique_ptr<YtraceFlags> CreateAndRegisterYtraceFlags(base::FlagSet& fs);

}  // namespace x::ref::lib::flags

#endif  // X_REF_LIB_FLAGS_YTRACE_FLAGS_H_
