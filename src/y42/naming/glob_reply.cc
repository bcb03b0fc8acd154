/*
 * Holds the schema definitions of the mount and glob types, builds object names from a mount
 * entry, and turns namespace options into the flag bits of a mount request. RegisterGlobReplies
 * registers the types once, after starting the modules they build on.
 */
#include "y42/naming/glob_reply.h"

#include <mutex>

#include "y42/naming/namespace_opt.h"
#include "y42/naming/naming.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/yerror/yerror.h"

namespace y42::naming {

YDL_DEFINE_RECORD(MountedServer);
YDL_DEFINE_RECORD(MountEntry);
YDL_DEFINE_RECORD(GlobError);
YDL_DEFINE_UNION(GlobReply);
YDL_DEFINE_UNION(GlobChildrenReply);
YDL_DEFINE_NAMED(MountFlag);

std::vector<std::string> MountEntry::Names() const {
  std::vector<std::string> names;
  names.reserve(Servers.size());
  for (const MountedServer& s : Servers) names.push_back(JoinAddressName(s.Server, Name));
  return names;
}

MountFlag MountFlagsOf(const NamespaceOpts& opts) {
  uint32_t flags = 0;
  for (const auto& o : opts) {
    // An option whose Value is false fails all three tests and adds nothing, as does a null
    // pointer. Replace true, mount table false and leaf true give 1 | 4 = 5.
    if (const auto* r = dynamic_cast<const ReplaceMount*>(o.get()); r && r->Value) {
      flags |= MountFlagReplace;
    } else if (const auto* m = dynamic_cast<const ServesMountTable*>(o.get()); m && m->Value) {
      flags |= MountFlagMountTable;
    } else if (const auto* l = dynamic_cast<const IsLeaf*>(o.get()); l && l->Value) {
      flags |= MountFlagLeaf;
    }
  }
  return flags;
}

void RegisterGlobReplies() {
  static std::once_flag once;
  std::call_once(once, [] {
    ydl::NativeInit();
    ydlroot::time::Init();
    yerror::Init();
    ydl::Register<GlobReply>();
    ydl::Register<GlobChildrenReply>();
    ydl::Register<MountFlag>();
  });
}

}  // namespace y42::naming
