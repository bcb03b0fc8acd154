// The process's discovery factory: the table of plugin constructors by
// protocol name, and the lazy factory that builds the chosen plugins and
// the discovery instance at its first New.
//
//   base::Result<std::shared_ptr<discovery::Factory>> f = factory::New(ctx, {"mdns"});
//   std::shared_ptr<y42::discovery::T> d = (*f)->New(ctx).value();   // builds here
//   ...
//   (*f)->Shutdown();
#ifndef X_REF_LIB_DISCOVERY_FACTORY_FACTORY_H_
#define X_REF_LIB_DISCOVERY_FACTORY_FACTORY_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/plugin.h"
#include "y42/context/context_fwd.h"

namespace x::ref::lib::discovery::factory {

// Builds one plugin for the host name.
using pluginFactory = std::function<base::Result<std::shared_ptr<Plugin>>(
    const ::y42::context::Ptr& ctx, const std::string& host)>;
using pluginTable = std::map<std::string, pluginFactory>;

// A lazy factory over the given protocols (none: every protocol of the
// table, in its order). A protocol the table lacks fails at once with
// "discovery protocol %q is not supported"; nothing is built before the
// first New.
base::Result<std::shared_ptr<Factory>> New(const ::y42::context::Ptr& ctx,
                                           const std::vector<std::string>& protocols);

// The protocol names of the plugin table, in its order.
std::vector<std::string> Protocols();

// Replaces the plugin table, for tests and hosts that must not reach the
// host's own interfaces; returns the previous one. Factories made before
// keep the protocols they chose but build from the table in force at their
// first New.
pluginTable SetPluginFactoriesForTest(pluginTable table);

// Fills the plugin table with "ble" (the Bluetooth LE plugin over its
// built-in driver) and "mdns" (the multicast DNS plugin; with the variable
// TS_TEST_MDNS_PORT set, which test runs set, on loopback interfaces and
// that port, or "any" free one); idempotent.
void Init();

}  // namespace x::ref::lib::discovery::factory

#endif  // X_REF_LIB_DISCOVERY_FACTORY_FACTORY_H_
