#include "mdnssd/log.h"

#include <cstdio>
#include <string>

#include "base/time.h"
#include "base/time_layout.h"

namespace mdnssd {

void logLine(std::string_view text) {
  std::string line = base::FormatTime(base::Now().Local(), "2006/01/02 15:04:05");
  line += ' ';
  line += text;
  line += '\n';
  // One write per line, so lines of several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace mdnssd
