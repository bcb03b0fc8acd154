// The replies of glob requests and the mount entries they carry: a mount
// table's entry for a name, an error met while globbing, and the unions a
// glob method sends. Records of the schema (y42/ydl/record.h); naming::Init
// registers them.
#ifndef Y42_NAMING_GLOB_REPLY_H_
#define Y42_NAMING_GLOB_REPLY_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "y42/ydl/record.h"
#include "y42/ydlroot/time/time_types.h"

namespace y42::naming {

// One server of a mount entry and when its mount expires.
struct MountedServer {
  std::string Server;
  ydlroot::time::Deadline Deadline;
  YDL_RECORD(MountedServer, "yx/y42/naming.MountedServer", Server, Deadline)
};

// A name's entry in a mount table.
struct MountEntry {
  std::string Name;
  std::vector<MountedServer> Servers;
  bool ServesMountTable = false;
  bool IsLeaf = false;

  // The object names of the servers, in order: each server's address joined
  // with Name (JoinAddressName).
  std::vector<std::string> Names() const;

  YDL_RECORD(MountEntry, "yx/y42/naming.MountEntry", Name, Servers, ServesMountTable, IsLeaf)
};

// An error met while globbing the object Name.
struct GlobError {
  std::string Name;
  base::Error Error;
  YDL_RECORD(GlobError, "yx/y42/naming.GlobError", Name, Error)
};

YDL_UNION(GlobReply, "yx/y42/naming.GlobReply", (Entry, MountEntry), (Error, GlobError));
YDL_UNION(GlobChildrenReply, "yx/y42/naming.GlobChildrenReply", (Name, std::string),
          (Error, GlobError));

// Registers the records above (after the type system's standard ones);
// idempotent and thread-safe.
void RegisterGlobReplies();

}  // namespace y42::naming

#endif  // Y42_NAMING_GLOB_REPLY_H_
