#include "y42/naming/glob_reply.h"

#include <mutex>

#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/yerror/yerror.h"

namespace y42::naming {

YDL_DEFINE_RECORD(MountedServer);
YDL_DEFINE_RECORD(MountEntry);
YDL_DEFINE_RECORD(GlobError);
YDL_DEFINE_UNION(GlobReply);
YDL_DEFINE_UNION(GlobChildrenReply);

void RegisterGlobReplies() {
  static std::once_flag once;
  std::call_once(once, [] {
    ydl::NativeInit();
    ydlroot::time::Init();
    yerror::Init();
    ydl::Register<GlobReply>();
    ydl::Register<GlobChildrenReply>();
  });
}

}  // namespace y42::naming
