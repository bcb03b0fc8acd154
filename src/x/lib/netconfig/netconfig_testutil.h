// Helpers of the network tests.
#ifndef X_LIB_NETCONFIG_NETCONFIG_TESTUTIL_H_
#define X_LIB_NETCONFIG_NETCONFIG_TESTUTIL_H_

#include <optional>
#include <string>

namespace x::lib::netconfig::testing {

// Runs a shell command (the ip tool) and returns its standard output;
// nullopt when it cannot run or fails. The child is reaped before return.
std::optional<std::string> RunCommand(const std::string& cmd);

}  // namespace x::lib::netconfig::testing

#endif  // X_LIB_NETCONFIG_NETCONFIG_TESTUTIL_H_
