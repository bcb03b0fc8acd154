/*
 * Defines the LogEntry record and the LogFile interface out of line, and provides their one-time
 * setup, in which the entry type and the access module come before LogFileDesc().
 */
#include "y42/services/logreader/logreader.h"

#include <mutex>

#include "y42/rpc/errors.h"
#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"
#include "y42/ydl/record_impl.h"
#include "y42/yom/init.h"

namespace y42::services::logreader {

YDL_DEFINE_RECORD(LogEntry);
YRPC_DEFINE_INTERFACE(LogFile, Y42_LOGREADER_LOGFILE);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yom::Init();
    ydl::Register<LogEntry>();
    rpc::Init();
    security::access::Init();
    (void)LogFileDesc();
  });
}

}  // namespace y42::services::logreader
