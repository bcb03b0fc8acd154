/*
 * Ties the ytrace command-line settings to one record: every flag writes straight into its field,
 * so parsing `fs` later changes the record the caller already holds.
 */
#include "x/ref/lib/flags/ytrace_flags.h"

namespace x::ref::lib::flags {

void RegisterYtraceFlags(base::FlagSet& fs, YtraceFlags* flags) {
  fs.DoubleVar(&flags->SampleRate, "y42.ytrace.sample-rate", 0.0,
               "Rate (from 0.0 to 1.0) to sample ytrace traces.");
  fs.BoolVar(&flags->DumpOnShutdown, "y42.ytrace.dump-on-shutdown", true,
             "If true, dump all stored traces on runtime shutdown.");
  fs.Int64Var(&flags->CacheSize, "y42.ytrace.cache-size", 1024,
              "The number of ytrace traces to store in memory.");
  fs.Int64Var(&flags->LogLevel, "y42.ytrace.v", 0,
              "The verbosity level of the log messages to be captured in traces");
  fs.StringVar(&flags->CollectRegexp, "y42.ytrace.collect-regexp", "",
               "Spans and annotations that match this regular expression will trigger trace "
               "collection.");
}

std::unique_ptr<YtraceFlags> CreateAndRegisterYtraceFlags(base::FlagSet& fs) {
  // The flags hold pointers into this record. It lives on the heap, so its address stays the same
  // when ownership moves to the caller.
  auto flags = std::make_unique<YtraceFlags>();
  RegisterYtraceFlags(fs, flags.get());
  return flags;
}

}  // namespace x::ref::lib::flags
