// The roaming profile: the process's one runtime factory. Its start-up
// registers the factory, makes "wsh" the transport of endpoints that name no
// protocol, and registers the runtime and listen flag groups on the
// process's command line. The factory parses the flags, configures the
// process logger, and gives the runtime an application cycle, the ListenSpec
// of the listen flags (with an address chooser that keeps
// every candidate), the debug tree under "__debug" guarded by the
// permissions flags' authorizer, and an empty settings publisher.
//
//   roaming::Init();                      // once, at start-up (InitModules)
//   auto [ctx, shutdown] = y42::Init();   // through the registered factory
//
// Its shutdown shuts its own services down (the application cycle), then
// the runtime's.
#ifndef X_REF_RUNTIME_FACTORIES_ROAMING_ROAMING_H_
#define X_REF_RUNTIME_FACTORIES_ROAMING_ROAMING_H_

#include <string>
#include <vector>

#include "y42/root.h"

namespace x::ref::runtime::factories::roaming {

// Module start-up; idempotent.
void Init();

// The factory.
::y42::FactoryResult NewRuntime(const ::y42::context::Ptr& ctx);

// The arguments (without the program name) that the factory parses in place
// of the process's own: a host that embeds the library gives none, so that
// nothing of its command line is taken for a flag. Call before Init.
void UseArgs(std::vector<std::string> args);

}  // namespace x::ref::runtime::factories::roaming

#endif  // X_REF_RUNTIME_FACTORIES_ROAMING_ROAMING_H_
