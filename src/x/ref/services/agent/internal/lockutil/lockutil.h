// Lock files: who holds a lock (machine, process id and the process as
// "ps" describes it), and whether that holder still exists.
//
// Content (version 1): "VERSION:1\n", "SYSTEM ID:<machine id>\n",
// "PID:<pid>\n", then what `ps -o pid,lstart,user,comm -p <pid>` writes
// (nothing when there is no ps). Version 0 files hold "VERSION:0\n" and the
// ps output alone; they are read, never written.
#ifndef X_REF_SERVICES_AGENT_INTERNAL_LOCKUTIL_LOCKUTIL_H_
#define X_REF_SERVICES_AGENT_INTERNAL_LOCKUTIL_LOCKUTIL_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace x::ref::services::agent::internal::lockutil {

// Creates dir/<prefix><unique suffix>, exclusively and readable by its owner
// only, writes this process's lock content into it and returns its path.
base::Result<std::string> CreateLockFile(const std::string& dir, const std::string& prefix);

// Whether the holder described by content still holds the lock. A holder on
// another machine, or one that cannot be identified, always does.
base::Result<bool> StillHeld(std::string_view content);

// This machine's identifier: /etc/machine-id, else /var/lib/dbus/machine-id
// (trimmed), else the modification time of /proc/1 in Unix nanoseconds.
base::Result<std::string> SystemID();

}  // namespace x::ref::services::agent::internal::lockutil

#endif  // X_REF_SERVICES_AGENT_INTERNAL_LOCKUTIL_LOCKUTIL_H_
