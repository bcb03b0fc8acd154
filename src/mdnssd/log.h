// The module's own log: plain lines on standard error, each after the local
// date and time ("2026/12/15 08:30:00 text"), apart from the process log so
// that a busy network shows in one place.
#ifndef MDNSSD_LOG_H_
#define MDNSSD_LOG_H_

#include <string_view>

namespace mdnssd {

void logLine(std::string_view text);

}  // namespace mdnssd

#endif  // MDNSSD_LOG_H_
