// A flat mount table for tests: the methods the namespace client calls
// (Mount, Unmount, ResolveStep and the reserved __Glob) over one in-memory
// map of cleaned names. Served in the test process by a server of its own,
// or in a process of its own by the program tidestored/test_mount_table_main.cc,
// which prints "ENDPOINT=<name>" and then a line per change:
// "MOUNT <name> <server>" and "UNMOUNT <name> <server>".
//
//   auto disp = e2e::NewMountTableDispatcher("root");   // root and root:* may mount
//   auto mt = rpcimpl::WithNewDispatchingServer(ctx, "", disp, nullptr,
//                                               {std::make_shared<options::ServesMountTable>(true)});
//   // the mount table's rooted name: mt.server->Status().Endpoints[0].Name()
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_E2E_MOUNT_TABLE_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_E2E_MOUNT_TABLE_TESTUTIL_H_

#include <functional>
#include <memory>
#include <string>

#include "y42/rpc/model.h"

namespace x::ref::services::tidestore::server::e2e {

// Called after each change with its line ("MOUNT <name> <server>" or
// "UNMOUNT <name> <server>"), outside the table's lock.
using MountTableObserver = std::function<void(const std::string& line)>;

// The mount table at every suffix. An empty admit leaves the decision to the
// default authorizer (callers related to the server's own blessings);
// otherwise callers matching the blessing pattern admit get every tag.
std::shared_ptr<y42::rpc::Dispatcher> NewMountTableDispatcher(const std::string& admit = "",
                                                              MountTableObserver onChange = {});

}  // namespace x::ref::services::tidestore::server::e2e

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_E2E_MOUNT_TABLE_TESTUTIL_H_
