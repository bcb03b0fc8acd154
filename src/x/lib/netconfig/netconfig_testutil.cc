/*
 * Runs the command through /bin/sh with its standard error thrown away and turns a nonzero exit
 * status into nullopt.
 */
#include "x/lib/netconfig/netconfig_testutil.h"

#include "base/child_testutil.h"

namespace x::lib::netconfig::testing {

std::optional<std::string> RunCommand(const std::string& cmd) {
  base::testing::ChildResult r = base::testing::RunChild("/bin/sh", {"-c", cmd + " 2>/dev/null"});
  if (r.status != 0) return std::nullopt;
  return r.output;
}

}  // namespace x::lib::netconfig::testing
