// The per-severity writers of the leveled logger. In this system each one
// sends the lines of a record to the host platform's log service: one service
// entry per text line, with the priority of the writer's severity and the
// logger's name as the tag.
#ifndef TIERLOG_PLATFORM_WRITER_H_
#define TIERLOG_PLATFORM_WRITER_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "tierlog/settings.h"

namespace tierlog {

class Log;

// A writer of the leveled logger. Called only under the logger's output
// mutex, so an implementation needs no lock of its own.
class flushSyncWriter {
 public:
  virtual ~flushSyncWriter() = default;

  virtual base::Error Flush() = 0;
  virtual base::Error Sync() = 0;
  // Writes the bytes; returns how many were taken.
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// The service priority of a severity: 4 for INFO (and below), 5 WARNING,
// 6 ERROR, 7 FATAL (and above).
int32_t PlatformPriority(Severity s);

// The platform writer of `severity` for `logger`, tagged with its name.
std::unique_ptr<flushSyncWriter> newFlushSyncWriter(const Log& logger, Severity severity);

// The platform writer for an explicit tag (what newFlushSyncWriter builds).
std::unique_ptr<flushSyncWriter> newPlatformWriter(std::string_view tag, Severity severity);

}  // namespace tierlog

#endif  // TIERLOG_PLATFORM_WRITER_H_
