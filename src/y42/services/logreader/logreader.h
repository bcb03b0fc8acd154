// The RPC interface through which an authorized caller reads a log remotely,
// one entry (line) at a time, in the interface form of y42/rpc/interface.h.
#ifndef Y42_SERVICES_LOGREADER_LOGREADER_H_
#define Y42_SERVICES_LOGREADER_LOGREADER_H_

#include <cstdint>
#include <string>

#include "y42/rpc/interface.h"
#include "y42/security/access/types.h"
#include "y42/ydl/record.h"

namespace y42::services::logreader {

namespace access = security::access;

// One log line: its byte offset in the log, and its text without the line
// feed and without white space at either end.
struct LogEntry {
  int64_t Position = 0;
  std::string Line;
  YDL_RECORD(LogEntry, "yx/y42/services/logreader.LogEntry", Position, Line)
};

// A numEntries of -1 asks for every entry.
inline constexpr int32_t AllEntries = -1;

#define Y42_LOGREADER_LOGFILE(M, X)                                                               \
  M(X, Size, "// Size returns the number of bytes in the receiving object.", (access::Debug), (), \
    ((int64_t, )), NOSTREAM)                                                                      \
  M(X, ReadLog,                                                                                   \
    "// ReadLog receives up to numEntries log entries starting at the\n"                          \
    "// startPos offset (in bytes) in the receiving object. Each stream chunk\n"                  \
    "// contains one log entry.\n"                                                                \
    "//\n"                                                                                        \
    "// If follow is true, ReadLog will block and wait for more entries to\n"                     \
    "// arrive when it reaches the end of the file.\n"                                            \
    "//\n"                                                                                        \
    "// ReadLog returns the position where it stopped reading, i.e. the\n"                        \
    "// position where the next entry starts. This value can be used as\n"                        \
    "// startPos for successive calls to ReadLog.\n"                                              \
    "//\n"                                                                                        \
    "// The returned error will be EndOfFile if and only if ReadLog reached the\n"                \
    "// end of the file and no log entries were returned.",                                       \
    (access::Debug), ((int64_t, startPos), (int32_t, numEntries), (bool, follow)), ((int64_t, )), \
    STREAM(::y42::services::logreader::LogEntry, void))
YRPC_INTERFACE(LogFile, "yx/y42/services/logreader",
               "// LogFile can be used to access log files remotely.", (), Y42_LOGREADER_LOGFILE);

// Registers LogEntry and builds the description table; idempotent.
void Init();

}  // namespace y42::services::logreader

#endif  // Y42_SERVICES_LOGREADER_LOGREADER_H_
