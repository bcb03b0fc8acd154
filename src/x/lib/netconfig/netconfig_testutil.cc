#include "x/lib/netconfig/netconfig_testutil.h"

#include <cstdio>

namespace x::lib::netconfig::testing {

std::optional<std::string> RunCommand(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  return out;
}

}  // namespace x::lib::netconfig::testing
