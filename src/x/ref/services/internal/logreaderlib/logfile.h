// The log reader's objects: one per looked-up name below the debug tree's
// "logs" (the empty name is the root, listing the priorities). They read no
// file: every call runs the host's log tool and reads its standard output.
//
//   auto obj = logreaderlib::NewLogFileService("", "Warning");  // the default tool
//   // ReadLog(0, 2, false) runs `<tool> -d *:W` and streams two entries
//
// The tool is started directly, never through a shell, with the priority
// filter as one argument of its own; every tool started is killed (or, for
// Size, allowed to finish) and waited for before the call returns.
#ifndef X_REF_SERVICES_INTERNAL_LOGREADERLIB_LOGFILE_H_
#define X_REF_SERVICES_INTERNAL_LOGREADERLIB_LOGFILE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "y42/rpc/call_model.h"
#include "y42/services/logreader/logreader.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::internal::logreaderlib {

// The host's log tool, used when no other is given.
inline constexpr const char* kDefaultLogTool = "/system/bin/ringdump";

// Parameter: the cause.
extern const y42::yerror::ErrorDef<base::Error> errOperationFailed;
// Parameter: the object's name.
extern const y42::yerror::ErrorDef<std::string> errNoSizeForPriority;

// Replaces the process's log tool (empty: back to kDefaultLogTool), for a
// host whose tool lives elsewhere and for tests with a fake tool. Returns the
// tool it replaced. Safe from any thread; objects made before keep theirs.
std::string SetLogTool(std::string path);
// The process's log tool.
std::string LogTool();

// A log object named `name`, reading through the tool at `tool` (empty: the
// process's). Holds nothing else; made anew for every lookup.
class hostosLogFile final : public y42::services::logreader::LogFileServerMethods,
                            public y42::rpc::ChildrenGlobber {
 public:
  hostosLogFile(std::string tool, std::string name)
      : tool_(tool.empty() ? LogTool() : std::move(tool)), name_(std::move(name)) {}

  // The bytes the log buffers hold; known only for the root (0) and the
  // "V" priority (the tool's "-g" report).
  base::Result<int64_t> Size(const y42::context::Ptr& ctx,
                             const y42::rpc::ServerCall& call) override;
  base::Result<int64_t> ReadLog(const y42::context::Ptr& ctx,
                                y42::services::logreader::LogFileReadLogServerCall& call,
                                const int64_t& startPos, const int32_t& numEntries,
                                const bool& follow) override;
  // ReadLog's work, sending to `out`; also gives the position when it
  // fails. `caller` names the caller in the log lines.
  std::pair<int64_t, base::Error> readLog(const y42::context::Ptr& ctx,
                                          y42::rpc::Sender<y42::services::logreader::LogEntry>& out,
                                          std::vector<std::string> caller, int64_t startPos,
                                          int32_t numEntries, bool follow);
  // Lists the priorities below the root; nothing below a priority.
  base::Error GlobChildren__(const y42::context::Ptr& ctx, y42::rpc::GlobChildrenServerCall& call,
                             const y42::glob::Element* matcher) override;

 private:
  const std::string tool_;
  const std::string name_;
};

// The served log object named `suffix`; `root` is the path of the host's
// log tool, empty for the process's (LogTool()).
y42::rpc::Object NewLogFileService(const std::string& root, const std::string& suffix);

// Registers the errors and builds the interface table; idempotent.
void Init();

}  // namespace x::ref::services::internal::logreaderlib

#endif  // X_REF_SERVICES_INTERNAL_LOGREADERLIB_LOGFILE_H_
