/*
 * Runs the tracing flags through a FlagSet local to each test, so that no test sees values set by
 * another. Between them the tests cover what registration stores, what parsing writes into the
 * bound record, and what a refused value leaves behind.
 */
#include "x/ref/lib/flags/ytrace_flags.h"

#include <string>
#include <vector>

#include "base/flag.h"
#include "gtest/gtest.h"

namespace x::ref::lib::flags {
namespace {

TEST(YtraceFlagsTest, RegistersTheFiveFlagsWithTheirDefaults) {
  base::FlagSet fs("test");
  std::unique_ptr<YtraceFlags> f = CreateAndRegisterYtraceFlags(fs);
  EXPECT_EQ(*f, (YtraceFlags{0.0, true, 1024, 0, ""}));

  struct Want {
    const char* name;
    const char* default_value;
    const char* usage;
  };
  const Want want[] = {
      {"y42.ytrace.sample-rate", "0", "Rate (from 0.0 to 1.0) to sample ytrace traces."},
      {"y42.ytrace.dump-on-shutdown", "true",
       "If true, dump all stored traces on runtime shutdown."},
      {"y42.ytrace.cache-size", "1024", "The number of ytrace traces to store in memory."},
      {"y42.ytrace.v", "0", "The verbosity level of the log messages to be captured in traces"},
      {"y42.ytrace.collect-regexp", "",
       "Spans and annotations that match this regular expression will trigger trace "
       "collection."},
  };
  // The table below only finds flags that are missing or wrong; the count is what catches an extra
  // one.
  int count = 0;
  fs.VisitAll([&](const base::Flag&) { ++count; });
  EXPECT_EQ(count, 5);
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    const base::Flag* flag = fs.Lookup(w.name);
    // Stops here on a missing flag, because the next lines dereference the pointer.
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->default_value, w.default_value);
    EXPECT_EQ(flag->usage, w.usage);
  }
}

TEST(YtraceFlagsTest, ParseFillsTheRecord) {
  base::FlagSet fs("test");
  YtraceFlags f;
  RegisterYtraceFlags(fs, &f);
  // Mixes the accepted spellings: one dash with "=", the value as a separate argument, and two
  // dashes.
  ASSERT_TRUE(fs.Parse({"-y42.ytrace.sample-rate=0.25", "-y42.ytrace.dump-on-shutdown=false",
                        "-y42.ytrace.cache-size", "7", "-y42.ytrace.v=2",
                        "--y42.ytrace.collect-regexp=^Get"})
                  .ok());
  EXPECT_EQ(f, (YtraceFlags{0.25, false, 7, 2, "^Get"}));
}

TEST(YtraceFlagsTest, ValueThatIsNoNumberIsRefused) {
  base::FlagSet fs("test");
  YtraceFlags f;
  RegisterYtraceFlags(fs, &f);
  EXPECT_FALSE(fs.Set("y42.ytrace.cache-size", "many").ok());
  EXPECT_FALSE(fs.Set("y42.ytrace.sample-rate", "half").ok());
  // The refused values leave the defaults from registration in place, not zero or a partly parsed
  // number.
  EXPECT_EQ(f.CacheSize, 1024);
  EXPECT_EQ(f.SampleRate, 0.0);
}

}  // namespace
}  // namespace x::ref::lib::flags
